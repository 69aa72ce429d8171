#include "cli/read_command.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cstdio>
#include <fstream>
#include <map>
#include <vector>

#include "cli/defaults.h"
#include "cli/draw.h"
#include "cli/model_factory.h"
#include "common/ascii.h"
#include "common/console.h"
#include "common/errors.h"
#include "common/files.h"
#include "common/text_format.h"
#include "imaging/picture.h"
#include "inference/onnx_runtime.h"
#include "pipeline/pipeline.h"

namespace fs = std::filesystem;

namespace zantrel::cli {

const std::set<std::string> ALLOWED_IMAGE_EXTENSIONS{".jpg", ".jpeg", ".png", ".bmp", ".tiff", ".tif"};

namespace {

// The results file replaces an older one whole and keeps its permissions.
void write_results_file(const fs::path& target, const std::string& bytes) {
  WriteOptions options;
  options.keep_permissions = true;
  options.follow_symlinks = false;
  options.sync = false;
  try {
    write_file_atomically(target, bytes, options);
  } catch (const FileError& e) {
    throw RuntimeError("cannot write " + target.string() + ": " + e.code().message());
  }
}

// Where the results file goes. Links are resolved, so a results file reached
// through a link is replaced where it lies and the link stays.
fs::path results_file_target(const std::string& json_path) {
  std::error_code ec;
  const fs::path absolute = fs::absolute(json_path, ec);
  if (ec) return fs::path(json_path);
  fs::path target = fs::weakly_canonical(absolute, ec);
  if (ec) target = absolute.lexically_normal();
  return target;
}

// ---- The command ----

// The order in which a directory is searched for each suffix.
const std::vector<std::string> kSearchOrder{".jpg", ".jpeg", ".png", ".bmp", ".tiff", ".tif"};

void add_read_arguments(Parser& read) {
  using std::string;
  read.add_argument({.dest = "input", .nargs = Nargs::OneOrMore, .help = "Input image file(s) or directory"});
  read.add_argument({.flags = {"--detector-model"},
                     .dest = "detector_model",
                     .default_value = string(defaults::kDetectorModel),
                     .help = "Detector model (v16: 320p_fp32, 640p_fp32)"});
  read.add_argument({.flags = {"--ocr-model"},
                     .dest = "ocr_model",
                     .default_value = string(defaults::kOcrModel),
                     .help = "OCR model (v16: fp32, int8)"});
  read.add_argument({.flags = {"--region"},
                     .dest = "region",
                     .default_value = string(defaults::kRegion),
                     .help = "Region (eup/na/kr/cn/jp/univ or country code)"});
  read.add_argument({.flags = {"--detector-version"},
                     .dest = "detector_version",
                     .default_value = string(defaults::kGeneration),
                     .choices = {"v14", "v16"},
                     .help = "Detector version (default: " + string(defaults::kGeneration) + ")"});
  read.add_argument({.flags = {"--ocr-version"},
                     .dest = "ocr_version",
                     .default_value = string(defaults::kGeneration),
                     .choices = {"v14", "v15", "v16"},
                     .help = "OCR version (default: " + string(defaults::kGeneration) + ")"});
  read.add_argument({.flags = {"--backend"},
                     .dest = "backend",
                     .default_value = string(defaults::kBackend),
                     .choices = {"cpu", "cuda", "directml"},
                     .help = "Backend (default: " + string(defaults::kBackend) + ")"});
  read.add_argument({.flags = {"--confidence"},
                     .dest = "confidence",
                     .kind = Kind::Number,
                     .default_value = defaults::kConfidence,
                     .help = "Min confidence threshold (default: " + format_float(defaults::kConfidence) + ")"});
  read.add_argument({.flags = {"--output"}, .dest = "output", .help = "Save annotated image"});
  read.add_argument({.flags = {"--json"}, .dest = "json", .help = "Save results as JSON"});
}

// Entries of a folder whose names end with `suffix` (case-sensitive), in
// listing order; hidden entries are left out, as a shell pattern would.
std::vector<fs::path> folder_matches(const fs::path& dir, const std::string& suffix) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || name[0] == '.') continue;
    if (name.size() >= suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
      out.push_back(it->path());
  }
  return out;
}

// An --output value that ends with a path separator names a folder, which
// need not exist yet.
bool names_folder(const std::string& output) {
  return !output.empty() && (output.back() == '/' || output.back() == fs::path::preferred_separator);
}

fs::path output_target(const std::string& output, const fs::path& image, size_t image_count) {
  std::error_code ec;
  const bool is_dir = names_folder(output) || fs::is_directory(output, ec);
  if (is_dir) return fs::path(output) / ("detected_" + image.filename().string());
  if (image_count == 1) return fs::path(output);
  const fs::path out(output);
  return out.parent_path() / ("detected_" + image.stem().string() + out.extension().string());
}

// Refuses, before any image is read or anything written, a run whose results
// file or annotated copies would land on one of its input images: the same
// file, by its name, through a link or as a hard link. Only stat is used, so
// special files are never opened here.
void refuse_outputs_over_inputs(const std::vector<fs::path>& images, const std::string& output,
                                const std::string& json_path, const fs::path& json_target) {
  std::map<std::pair<dev_t, ino_t>, const fs::path*> inputs;
  struct stat st {};
  for (const auto& image : images)
    if (::stat(image.c_str(), &st) == 0) inputs.emplace(std::pair{st.st_dev, st.st_ino}, &image);
  auto check = [&](const fs::path& target, const std::string& option) {
    if (::stat(target.c_str(), &st) != 0) return;
    const auto it = inputs.find({st.st_dev, st.st_ino});
    if (it == inputs.end()) return;
    print_line("Error: " + escape_controls(option) + " would overwrite the input image " +
               escape_controls(it->second->string()) + "; nothing was written");
    throw CommandExit{1};
  };
  if (!json_path.empty()) check(json_target, "--json " + json_path);
  if (!output.empty())
    for (const auto& image : images) check(output_target(output, image, images.size()), "--output " + output);
}

}  // namespace

std::optional<fs::path> validate_file_path(const std::string& input) {
  try {
    std::error_code ec;
    const fs::path resolved = fs::canonical(input, ec);
    if (ec) return std::nullopt;
    const auto status = fs::status(resolved, ec);
    if (ec) return std::nullopt;
    if (fs::is_regular_file(status) && !ALLOWED_IMAGE_EXTENSIONS.count(ascii_lower(resolved.extension().string())))
      return std::nullopt;
    return resolved;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

Json normalise_confidence(const Json& value) {
  // Integers are percents (1 means 1 %, not a fraction of 1); real numbers
  // above 1 are percents too, others are fractions already.
  if (value.is_number_integer()) return value.get<double>() / 100.0;
  if (value.is_number() && value.get<double>() > 1) return value.get<double>() / 100.0;
  return value;
}

namespace {

const char* const kFallbackText = "Failed to process image. Please check your configuration.";

// The console's short text for a failure of region conversion, model
// building or recognition.
ImageFailure console_failure(const std::exception& e) {
  const std::string text = e.what();
  if (text.find("Unsupported region") != std::string::npos) return ImageFailure(text, text);
  for (const char* tag : {"Download failed", "dadmv14", "daomv14", "daomv15", "dadmv16", "daomv16"})
    if (text.find(tag) != std::string::npos) return ImageFailure("Model download failed.", text);
  return ImageFailure(kFallbackText, text);
}

}  // namespace

ReadModels::ReadModels(const Namespace& args)
    : detector_model_(args.str("detector_model", defaults::kDetectorModel)),
      ocr_model_(args.str("ocr_model", defaults::kOcrModel)),
      region_(args.str("region", defaults::kRegion)),
      ocr_version_(args.str("ocr_version", defaults::kGeneration)),
      detector_version_(args.str("detector_version", defaults::kGeneration)),
      backend_(args.str("backend", defaults::kBackend)) {
  // The model factories call the DirectML back end "dml".
  if (backend_ == "directml") backend_ = "dml";
}

void ReadModels::ensure_built() {
  if (build_failure_) throw *build_failure_;
  if (detector_ && recogniser_) return;
  try {
    const std::string internal_region = internal_region_for(region_);
    detector_ = make_detector(detector_version_, detector_model_, backend_);
    recogniser_ = make_recogniser(ocr_version_, ocr_model_, internal_region, backend_);
  } catch (const std::exception& e) {
    detector_.reset();
    recogniser_.reset();
    build_failure_ = std::make_unique<ImageFailure>(console_failure(e));
    throw *build_failure_;
  }
}

Json ReadModels::recognise(const cv::Mat& bgr) {
  ensure_built();
  try {
    const Json result = zantrel_anpr_from_cv2(detector_.get(), recogniser_.get(), bgr);
    Json plates = Json::array();
    if (!result.is_object() || !result.contains("results")) return plates;
    for (const auto& r : result["results"]) {
      Json p = Json::object();
      p["ocr_text"] = r.contains("ocr") ? r["ocr"] : Json("");
      p["ocr_conf"] = normalise_confidence(r.contains("ocr_conf") ? r["ocr_conf"] : Json(0));
      p["bbox"] = r.contains("ltrb") ? r["ltrb"] : Json::array();
      p["bbox_conf"] = normalise_confidence(r.contains("ltrb_conf") ? r["ltrb_conf"] : Json(0));
      plates.push_back(std::move(p));
    }
    return plates;
  } catch (const std::exception& e) {
    throw console_failure(e);
  }
}

namespace {

// Whatever the file's name holds, an unreadable picture gets the fallback
// text (the cause goes to standard error).
template <typename Load>
cv::Mat load_or_fail(Load load) {
  try {
    return load();
  } catch (const std::exception& e) {
    throw ImageFailure(kFallbackText, e.what());
  }
}

}  // namespace

cv::Mat load_for_recognition(const fs::path& image) {
  return load_or_fail([&] { return imaging::load_bgr(image); });
}

int console_ort_threads() { return std::min(ort::usable_processors(), defaults::kOrtThreads); }

void use_console_threads() {
  ort::set_intra_op_threads(console_ort_threads());
  // Picture work stays on the calling thread: for one picture at a time,
  // OpenCV's worker pool costs processor time and gains no speed.
  cv::setNumThreads(0);
}

Json process_image(const std::string& image_path, const Namespace& args) {
  ReadModels models(args);
  // Models first: a model failure is reported before the file is read.
  models.ensure_built();
  return models.recognise(load_for_recognition(image_path));
}

void save_image(const fs::path& path, const cv::Mat& bgr) {
  // Encoded by the suffix, straight from the BGR array (JPEG at quality 75).
  const std::string bytes = imaging::encode_bgr(bgr, path.extension().string(), 75);
  errno = 0;
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  if (f) f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (f) f.close();
  if (!f) throw ValueError("cannot write " + path.string() + ": " + std::strerror(errno ? errno : EIO));
}

void cmd_read(const Namespace& args) {
  const std::vector<std::string> inputs = args.list("input");
  const double confidence = args.number("confidence", defaults::kConfidence);
  const std::string output = args.str("output");
  const std::string json_path = args.str("json");

  // Paths are resolved and stat-ed, never opened, while the list is built:
  // a FIFO or device among them cannot stall the command here.
  std::vector<fs::path> images;
  std::set<fs::path> seen;
  auto add = [&](const fs::path& p) {
    // A file reached twice (named twice, or found by both suffix cases on a
    // case-insensitive file system) is read once.
    std::error_code ec;
    fs::path key = fs::weakly_canonical(p, ec);
    if (ec) key = p;
    if (seen.insert(key).second) images.push_back(p);
  };
  for (const auto& input : inputs) {
    const auto resolved = validate_file_path(input);
    if (!resolved) {
      print_line("Skip: " + escape_controls(input));
      continue;
    }
    std::error_code ec;
    if (fs::is_regular_file(*resolved, ec)) {
      add(*resolved);
    } else if (fs::is_directory(*resolved, ec)) {
      for (const auto& suffix : kSearchOrder) {
        for (const auto& p : folder_matches(*resolved, suffix)) add(p);
        for (const auto& p : folder_matches(*resolved, ascii_upper(suffix))) add(p);
      }
    }
  }
  if (images.empty()) {
    print_line("No valid files");
    throw CommandExit{1};
  }

  const fs::path json_target = json_path.empty() ? fs::path() : results_file_target(json_path);
  refuse_outputs_over_inputs(images, output, json_path, json_target);

  const std::string detector_model = args.str("detector_model", defaults::kDetectorModel);
  const std::string ocr_model = args.str("ocr_model", defaults::kOcrModel);
  const std::string count = std::to_string(images.size());
  if (detector_model.rfind("v14_", 0) == 0)
    print_line("Processing " + count + " images | " + detector_model + " (" + args.str("backend", defaults::kBackend) + ")/" +
               ocr_model + " | Conf: " + format_float(confidence));
  else
    print_line("Processing " + count + " images | " + detector_model + "/" + ocr_model +
               " | Conf: " + format_float(confidence));

  // Every requested output that could not be written fails the run (status
  // 1), each with its path and reason on standard error.
  bool output_failed = false;
  if (names_folder(output)) {
    std::error_code ec;
    fs::create_directories(output, ec);
    if (ec) {
      print_error_line("cannot create the folder " + escape_controls(output) + ": " + ec.message());
      output_failed = true;
    }
  }

  use_console_threads();
  ReadModels models(args);
  // One picture at a time: each is decoded into the memory of the one before.
  imaging::DecodeBuffers decode_buffers;
  std::unique_ptr<Font> font;  // loaded at the first annotated copy
  Json all = Json::array();
  size_t processed = 0;
  for (const auto& image : images) {
    // Names are shown with control characters escaped: a name cannot forge
    // a line or steer the terminal.
    const std::string name = escape_controls(image.filename().string());
    print_raw(name + ": ");
    try {
      // The models are built (or their failure recalled) before the file is
      // read, so a model failure is what every image reports.
      models.ensure_built();
      // One decode per image: recognition and the annotated copy share it.
      cv::Mat bgr = load_or_fail([&] { return imaging::load_bgr(image, decode_buffers); });
      const Json plates = models.recognise(bgr);
      Json kept = Json::array();
      for (const auto& p : plates) {
        const Json& c = p.contains("ocr_conf") ? p["ocr_conf"] : Json(0);
        if (c.is_number() && c.get<double>() >= confidence) {
          Json k = p;
          k["filename"] = image.string();
          kept.push_back(k);
          all.push_back(std::move(k));
        }
      }
      if (!kept.empty()) {
        std::string line = std::to_string(kept.size()) + " plates: ";
        for (size_t i = 0; i < kept.size(); ++i) {
          const Json& k = kept[i];
          const std::string text = k.contains("ocr_text") && k["ocr_text"].is_string() ? k["ocr_text"].get<std::string>() : "N/A";
          const double c = k.contains("ocr_conf") && k["ocr_conf"].is_number() ? k["ocr_conf"].get<double>() : 0.0;
          line += (i ? ", " : "") + text + " (" + format_fixed(c, 2) + ")";
        }
        print_line(line);
      } else {
        print_line("No plates");
      }
      // The image was read; a failed annotated copy below does not undo that.
      ++processed;

      if (!output.empty()) {
        const fs::path target = output_target(output, image, images.size());
        try {
          if (!font) font = get_cli_font(16);
          draw_results_onto(bgr, kept, *font);
          save_image(target, bgr);
          print_line("  → Saved: " + escape_controls(target.filename().string()));
        } catch (const std::exception& e) {
          print_line("Error: " + escape_controls(e.what()));
          const std::string why = e.what();
          print_error_line(escape_controls(why.find(target.string()) != std::string::npos
                                               ? why
                                               : "cannot write " + target.string() + ": " + why));
          output_failed = true;
        }
      }
    } catch (const ImageFailure& e) {
      print_line(std::string("Error: ") + e.what());
      // The result line keeps its short text; the cause goes to standard error.
      if (e.cause() != e.what()) print_error_line(name + ": " + escape_controls(e.cause()));
    } catch (const std::exception& e) {
      print_line("Error: " + escape_controls(e.what()));
    }
  }

  if (!json_path.empty()) {
    try {
      write_results_file(json_target, dump_pretty_ascii(all));
      print_line("\nResults saved to: " + escape_controls(json_target.string()));
    } catch (const std::exception& e) {
      print_line("\nError: Failed to save JSON results");
      print_error_line("Failed to save JSON results: " + escape_controls(e.what()));
      output_failed = true;
    }
  }
  print_line("\nTotal: " + std::to_string(all.size()) + " plates from " + count + " images");
  // Not one image could be read, or a requested output is missing: a failed
  // run, not a success.
  if (processed == 0 || output_failed) throw CommandExit{1};
}

const Command& read_command() {
  // No help line of its own: "read" shows only among the sub-command names.
  // Its name is not reserved: a file or folder named "read" is an input.
  static constexpr Command row{
      .name = "read", .listed = false, .reserved_name = false, .add_arguments = add_read_arguments, .run = cmd_read};
  return row;
}

}  // namespace zantrel::cli
