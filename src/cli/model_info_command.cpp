/*
 * Prints a fixed catalogue of the detector, OCR, region and back-end choices for read, plus usage
 * examples. Nothing in it depends on the arguments or on which models are installed.
 */
#include "cli/model_info_command.h"

#include <algorithm>
#include <string>
#include <utility>

#include "common/console.h"
#include "common/version.h"

namespace zantrel::cli {

void cmd_model_info(const Namespace&) {
  // Both rules are 55 characters wide: the heavy one goes under the title, and the light one goes
  // under each section heading.
  const std::string heavy(55, '='), light(55, '-');
  print_line(std::string("\nZantrel ANPR v") + package_version() + " — Model Info");
  print_line(heavy);
  print_line("\n★ V16 MODELS (Default, Recommended)");
  print_line(light);
  print_line("\n  Detector (--detector-version v16):");
  for (const char* e : {"320p_fp32", "640p_fp32 (default)"}) print_line(std::string("    • ") + e);
  print_line("\n  OCR (--ocr-version v16):");
  for (const char* e : {"fp32 (default)", "int8"}) print_line(std::string("    • ") + e);
  // A "-" entry in these lists stands for the light rule, so separators can sit inline among the
  // text lines.
  for (const char* l : {"\n\n  V14 DETECTOR MODELS (--detector-version v14)", "-", "  Sizes: pico, micro, small, medium, large",
                        "  Resolutions: 640p, 320p", "  Precision: fp32, fp16", "  Format: {size}_{resolution}_{precision}",
                        "  Example: --detector-model medium_640p_fp32", "\n\n  V15 OCR MODELS (--ocr-version v15)", "-",
                        "  Sizes: pico, micro, small, medium, large", "  Precision: fp32, int8", "  Format: {size}_{precision}",
                        "  Example: --ocr-model small_fp32", "\n\n  V14 OCR MODELS (--ocr-version v14)", "-",
                        "  Sizes: pico, micro, small, medium, large", "  Precision: fp32", "  Format: {size}_fp32",
                        "  Example: --ocr-model small_fp32", "\n\nRegions (--region)", "-"})
    print_line(std::string(l) == "-" ? light : std::string(l));
  // Each row pairs a region code with the description printed beside it.
  const std::pair<const char*, const char*> regions[] = {
      {"eup", "Europe+ (EU, ex-USSR, Asia, Africa, Oceania, UK)"},
      {"na", "North America (US, CA, MX)"},
      {"kr", "Korea"},
      {"cn", "China"},
      {"jp", "Japan"},
      {"univ", "Universal (default)"}};
  for (const auto& [code, name] : regions) {
    std::string c = code;
    // Codes are padded to at least eight characters so the names line up. For example "eup" gets
    // five spaces, and after the four-space indent and one more blank its name starts in column
    // 13. A longer code would be left unpadded.
    c.resize(std::max<size_t>(c.size(), 8), ' ');
    print_line("    " + c + " " + name);
  }
  // This second list follows the region table and ends the output with the alias note, the back
  // ends and the examples, using the same "-" convention.
  for (const char* l : {"  Also accepts 2-letter codes (de, us, au) or names (germany, korea)", "\n\nBackends (--backend)", "-",
                        "    cpu        Default, all platforms", "    cuda       NVIDIA GPU (requires onnxruntime-gpu)",
                        "    directml   Windows GPU (requires onnxruntime-directml)", "\n\nExamples", "-",
                        "  za-anpr photo.jpg", "  za-anpr photo.jpg --region kr",
                        "  za-anpr photo.jpg --detector-model 320p_fp32 --ocr-model fp32", "  za-anpr photo.jpg --backend cuda",
                        "  za-anpr *.jpg --json results.json"})
    print_line(std::string(l) == "-" ? light : std::string(l));
}

const Command& model_info_command() {
  // The row sets only the name, the help and the run function; every other field keeps the Command
  // default.
  static constexpr Command row{
      .name = "model-info", .help = "Show available models, regions, and backends", .run = cmd_model_info};
  return row;
}

}  // namespace zantrel::cli
