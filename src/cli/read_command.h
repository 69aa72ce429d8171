#pragma once
// `za-anpr read`: plates from local image files, printed per image, with
// optional annotated copies and one JSON results file.
#include <filesystem>
#include <optional>
#include <set>
#include <string>

#include <opencv2/core.hpp>

#include "cli/commands.h"
#include "common/json.h"

namespace zantrel::cli {

// Image suffixes the command reads (lower case, with the dot).
extern const std::set<std::string> ALLOWED_IMAGE_EXTENSIONS;

// Runs the command; throws CommandExit{1} when no input yields an image.
void cmd_read(const Namespace& args);

const Command& read_command();

// Absolute path with links and dot components resolved, or none for a
// missing path or a file with another suffix.
std::optional<std::filesystem::path> validate_file_path(const std::string& input);

// Reads one image with freshly built models; returns the plates as console
// records {"ocr_text", "ocr_conf", "bbox", "bbox_conf"} with fractional
// confidences. Failures are reported with a short text (ValueError).
Json process_image(const std::string& image_path, const Namespace& args);

// Confidence as a fraction: integers and real numbers above 1 are percents
// and are divided by 100.
Json normalise_confidence(const Json& value);

// Saves a BGR picture in the format its suffix names.
void save_image(const std::filesystem::path& path, const cv::Mat& bgr);

}  // namespace zantrel::cli
