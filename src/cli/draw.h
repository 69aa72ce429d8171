#pragma once
// Drawing of read plates onto a picture: a green frame per plate and a label
// band with the text and its confidence.
#include <opencv2/core.hpp>

#include <memory>
#include <string>

#include "common/json.h"

namespace zantrel::cli {

// A label font: TrueType through FreeType, or the built-in Hershey font when
// no TrueType file can be loaded.
class Font {
 public:
  virtual ~Font() = default;
  struct Box {
    int left, top, right, bottom;
  };
  // Bounding box of text drawn with its top-left (ascender) anchor at (0, 0).
  virtual Box bbox(const std::string& text) const = 0;
  // Draws text in colour (BGR) with its top-left anchor at (x, y), blending
  // anti-aliased edges; pixels outside the picture are clipped.
  virtual void draw(cv::Mat& bgr, int x, int y, const std::string& text, const cv::Scalar& colour) const = 0;
  virtual bool is_truetype() const = 0;
};

// The label font for this platform at the given pixel size: the first of
// the platform's font files that loads, else the built-in font.
std::unique_ptr<Font> get_cli_font(int font_size = 16);
// The first loadable font among the given files, else the built-in font.
std::unique_ptr<Font> load_first_font(const std::vector<std::string>& paths, int font_size);

// Draws the plates (records with "bbox", "ocr_text", "ocr_conf") onto a copy
// of the BGR image and returns it; the input is left unchanged. A record
// without a four-number "bbox" throws ValueError.
cv::Mat draw_results(const cv::Mat& image, const Json& results);
cv::Mat draw_results(const cv::Mat& image, const Json& results, const Font& font);
// The same drawing onto the image itself (no copy). On a failure the image
// may be partly drawn.
void draw_results_onto(cv::Mat& image, const Json& results, const Font& font);

}  // namespace zantrel::cli
