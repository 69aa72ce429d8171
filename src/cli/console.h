#pragma once
// The za-anpr command: argument tree, dispatch and the local commands.
#include <filesystem>
#include <iosfwd>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "cli/argparse.h"
#include <opencv2/core.hpp>

#include "common/json.h"

namespace zantrel::cli {

// Image suffixes the command reads (lower case, with the dot).
extern const std::set<std::string> ALLOWED_IMAGE_EXTENSIONS;

// "Zantrel ANPR CLI v" + package version.
std::string version_text();

// The whole argument tree.
Parser build_parser();

// Inserts "read" in front of a first argument that looks like an image path
// (args exclude the program name).
std::vector<std::string> apply_implied_read(std::vector<std::string> args);

// Parses a command line (without the program name), implied read included.
std::variant<Namespace, ParseExit> parse_command_line(std::vector<std::string> args, std::ostream& out,
                                                      std::ostream& err);

// Runs the command line and returns the exit status. Help and usage errors
// go to out/err; commands print on standard output.
int run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

// Entry of the za-anpr program.
int console_main(int argc, char** argv);

// Commands.
void cmd_version(const Namespace& args);
void cmd_model_info(const Namespace& args);
void cmd_read(const Namespace& args);

// A command that ends the process with a status of its own.
struct CommandExit {
  int status;
};

// Absolute path with links and dot components resolved, or none for a
// missing path or a file with another suffix.
std::optional<std::filesystem::path> validate_file_path(const std::string& input);

// Reads one image with freshly built models; returns the plates as console
// records {"ocr_text", "ocr_conf", "bbox", "bbox_conf"} with fractional
// confidences. Failures are reported with a short text (ValueError).
Json process_image(const std::string& image_path, const Namespace& args);

// Confidence as a fraction: values above 1 are percents and are divided by 100.
Json normalise_confidence(const Json& value);

// Saves a BGR picture in the format its suffix names.
void save_image(const std::filesystem::path& path, const cv::Mat& bgr);

}  // namespace zantrel::cli
