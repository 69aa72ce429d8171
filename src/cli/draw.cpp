/*
 * Draws plate records onto a BGR picture: each "bbox" becomes a two-pixel green frame, with a
 * green band above it (or below, when there is no room) holding "text (confidence)" in black.
 * Label text goes through Font. TrueTypeFont walks glyphs with FreeType and blends each glyph's
 * coverage into the pixels, while BuiltinFont uses OpenCV's Hershey font. load_first_font gives
 * each candidate file its own FreeType library and hands library and face to the font, which frees
 * both. draw_results clones the image and delegates to draw_results_onto.
 */
#include "cli/draw.h"

#include <ft2build.h>
#include FT_FREETYPE_H

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>

#include "common/errors.h"
#include "common/text_format.h"

namespace zantrel::cli {
namespace {

// Decodes UTF-8 into code points (invalid bytes become U+FFFD).
std::vector<char32_t> utf8_decode(const std::string& s) {
  std::vector<char32_t> out;
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = s[i];
    // Sequence length comes from the lead byte: below 0x80 one byte, 110xxxxx two, 1110xxxx three,
    // 11110xxx four. A stray continuation byte, or a sequence cut off by the end, becomes one
    // U+FFFD and the scan moves on by a single byte. Example: 0xC3 0xA9 gives (0x03 << 6) | 0x29 =
    // U+00E9.
    int len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (len == 0 || i + len > s.size()) {
      out.push_back(0xFFFD);
      ++i;
      continue;
    }
    char32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
    for (int k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    out.push_back(cp);
    i += len;
  }
  return out;
}

void blend(cv::Mat& bgr, int x, int y, const cv::Scalar& colour, int coverage) {
  if (x < 0 || y < 0 || x >= bgr.cols || y >= bgr.rows || coverage <= 0) return;
  auto& px = bgr.at<cv::Vec3b>(y, x);
  for (int c = 0; c < 3; ++c) {
    // Per-channel weighted mix with rounding: coverage 255 gives the colour, and a background of 0
    // mixed with colour 255 at coverage 128 gives (0*127 + 255*128 + 127) / 255 = 128.
    const int v = (px[c] * (255 - coverage) + static_cast<int>(colour[c]) * coverage + 127) / 255;
    px[c] = static_cast<uint8_t>(v);
  }
}

class TrueTypeFont : public Font {
 public:
  TrueTypeFont(FT_Library lib, FT_Face face) : lib_(lib), face_(face) {}
  // The font owns both handles; the face is released before the library it was created from.
  ~TrueTypeFont() override {
    FT_Done_Face(face_);
    FT_Done_FreeType(lib_);
  }

  // Calls fn per rendered glyph with the bitmap's left edge and its top measured down from the
  // ascender line, so y = 0 is the text's top anchor. The pen runs in 26.6 fixed point and gains
  // kerning between known glyphs. A glyph that fails to load is skipped without advancing. A last
  // call with y = INT32_MIN passes the end pen rounded up: 650 gives (650 + 63) >> 6 = 11.
  template <typename Fn>
  void walk(const std::string& text, Fn&& fn) const {
    const int ascender = static_cast<int>(face_->size->metrics.ascender >> 6);
    long pen = 0;  // 26.6
    FT_UInt previous = 0;
    for (char32_t cp : utf8_decode(text)) {
      const FT_UInt index = FT_Get_Char_Index(face_, cp);
      if (previous && index && FT_HAS_KERNING(face_)) {
        FT_Vector k;
        if (FT_Get_Kerning(face_, previous, index, FT_KERNING_DEFAULT, &k) == 0) pen += k.x;
      }
      if (FT_Load_Glyph(face_, index, FT_LOAD_DEFAULT | FT_LOAD_RENDER) == 0) {
        const FT_GlyphSlot g = face_->glyph;
        fn(static_cast<int>(pen >> 6) + g->bitmap_left, ascender - g->bitmap_top, g->bitmap);
        pen += g->advance.x;
      }
      previous = index;
    }
    fn(static_cast<int>((pen + 63) >> 6), INT32_MIN, FT_Bitmap{});
  }

  // Left starts at 0, so the box always includes the anchor, while top and bottom come from the
  // first inked glyph. Empty text gives {0, 0, 0, 0}, and spaces widen the box only through the
  // end pen.
  Box bbox(const std::string& text) const override {
    Box b{0, 0, 0, 0};
    bool any = false;
    walk(text, [&](int x, int y, const FT_Bitmap& bm) {
      if (y == INT32_MIN) {  // end of text: the pen position bounds the width
        b.right = std::max(b.right, x);
        return;
      }
      if (bm.width == 0 || bm.rows == 0) return;
      const int x1 = x + static_cast<int>(bm.width), y1 = y + static_cast<int>(bm.rows);
      if (!any) {
        b.top = y;
        b.bottom = y1;
        any = true;
      }
      b.left = std::min(b.left, x);
      b.right = std::max(b.right, x1);
      b.top = std::min(b.top, y);
      b.bottom = std::max(b.bottom, y1);
    });
    return b;
  }

  void draw(cv::Mat& bgr, int ox, int oy, const std::string& text, const cv::Scalar& colour) const override {
    walk(text, [&](int x, int y, const FT_Bitmap& bm) {
      if (y == INT32_MIN) return;
      for (unsigned r = 0; r < bm.rows; ++r)
        for (unsigned c = 0; c < bm.width; ++c)
          blend(bgr, ox + x + static_cast<int>(c), oy + y + static_cast<int>(r), colour,
                bm.buffer[r * bm.pitch + c]);
    });
  }

  bool is_truetype() const override { return true; }

 private:
  FT_Library lib_;
  FT_Face face_;
};

// OpenCV's built-in stroke font, used when no TrueType file is available.
class BuiltinFont : public Font {
 public:
  explicit BuiltinFont(int size) : scale_(size / 30.0) {}
  Box bbox(const std::string& text) const override {
    int baseline = 0;
    const cv::Size s = cv::getTextSize(text, cv::FONT_HERSHEY_SIMPLEX, scale_, 1, &baseline);
    return {0, 0, s.width, s.height + baseline};
  }
  void draw(cv::Mat& bgr, int x, int y, const std::string& text, const cv::Scalar& colour) const override {
    int baseline = 0;
    const cv::Size s = cv::getTextSize(text, cv::FONT_HERSHEY_SIMPLEX, scale_, 1, &baseline);
    // putText anchors at the left end of the baseline, so adding the text height puts the top of
    // the text at y.
    cv::putText(bgr, text, cv::Point(x, y + s.height), cv::FONT_HERSHEY_SIMPLEX, scale_, colour, 1, cv::LINE_AA);
  }
  bool is_truetype() const override { return false; }

 private:
  double scale_;
};

// An inclusive rectangle, clipped to the picture.
void fill_rect(cv::Mat& bgr, int x0, int y0, int x1, int y1, const cv::Scalar& colour) {
  if (x1 < x0) std::swap(x0, x1);
  if (y1 < y0) std::swap(y0, y1);
  x0 = std::max(x0, 0);
  y0 = std::max(y0, 0);
  x1 = std::min(x1, bgr.cols - 1);
  y1 = std::min(y1, bgr.rows - 1);
  if (x0 > x1 || y0 > y1) return;
  bgr(cv::Rect(x0, y0, x1 - x0 + 1, y1 - y0 + 1)).setTo(colour);
}

// An outline `width` pixels thick drawn inward from the inclusive box.
void outline_rect(cv::Mat& bgr, int x0, int y0, int x1, int y1, const cv::Scalar& colour, int width) {
  if (x1 < x0) std::swap(x0, x1);
  if (y1 < y0) std::swap(y0, y1);
  // Ring i is drawn inset by i pixels; once the rings would cross, the loop stops, leaving a thin
  // box filled rather than overdrawn.
  for (int i = 0; i < width; ++i) {
    const int a = x0 + i, b = y0 + i, c = x1 - i, d = y1 - i;
    if (a > c || b > d) break;
    fill_rect(bgr, a, b, c, b, colour);
    fill_rect(bgr, a, d, c, d, colour);
    fill_rect(bgr, a, b, a, d, colour);
    fill_rect(bgr, c, b, c, d, colour);
  }
}

int truncate_to_int(const Json& v) {
  if (!v.is_number()) throw ValueError("bbox values must be numbers");
  // Truncates toward zero: 12.9 gives 12 and -0.7 gives 0.
  return static_cast<int>(std::trunc(v.get<double>()));
}

}  // namespace

std::unique_ptr<Font> load_first_font(const std::vector<std::string>& paths, int font_size) {
  for (const auto& path : paths) {
    FT_Library lib = nullptr;
    // A library that will not start ends the search with the built-in font.
    if (FT_Init_FreeType(&lib) != 0) break;
    FT_Face face = nullptr;
    if (FT_New_Face(lib, path.c_str(), 0, &face) == 0) {
      // A pixel width of 0 tells FreeType to match the height, so font_size sets both.
      if (FT_Set_Pixel_Sizes(face, 0, static_cast<FT_UInt>(font_size)) == 0)
        return std::make_unique<TrueTypeFont>(lib, face);
      FT_Done_Face(face);
    }
    FT_Done_FreeType(lib);
  }
  return std::make_unique<BuiltinFont>(font_size);
}

std::unique_ptr<Font> get_cli_font(int font_size) {
#if defined(_WIN32)
  return load_first_font({"C:/Windows/Fonts/arial.ttf", "C:/Windows/Fonts/consola.ttf"}, font_size);
#elif defined(__APPLE__)
  return load_first_font({"/System/Library/Fonts/Helvetica.ttc", "/System/Library/Fonts/SFNSMono.ttf"}, font_size);
#else
  return load_first_font({"/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf",
                          "/usr/share/fonts/truetype/liberation/LiberationSans-Regular.ttf"},
                         font_size);
#endif
}

cv::Mat draw_results(const cv::Mat& image, const Json& results) {
  // Loads a 16-pixel font afresh on every call.
  return draw_results(image, results, *get_cli_font(16));
}

cv::Mat draw_results(const cv::Mat& image, const Json& results, const Font& font) {
  cv::Mat out = image.clone();
  draw_results_onto(out, results, font);
  return out;
}

void draw_results_onto(cv::Mat& out, const Json& results, const Font& font) {
  const cv::Scalar green(0, 255, 0), black(0, 0, 0);
  for (const auto& r : results) {
    // Only the first four bbox entries are read; any extra ones are ignored.
    if (!r.contains("bbox") || !r["bbox"].is_array() || r["bbox"].size() < 4)
      throw ValueError("Plate record without a bbox of four values");
    const Json& b = r["bbox"];
    const int x1 = truncate_to_int(b[0]), y1 = truncate_to_int(b[1]);
    const int x2 = truncate_to_int(b[2]), y2 = truncate_to_int(b[3]);
    outline_rect(out, x1, y1, x2, y2, green, 2);

    const std::string text = r.contains("ocr_text") && r["ocr_text"].is_string() ? r["ocr_text"].get<std::string>() : "N/A";
    const double conf = r.contains("ocr_conf") && r["ocr_conf"].is_number() ? r["ocr_conf"].get<double>() : 0.0;
    const std::string label = text + " (" + format_fixed(conf, 2) + ")";
    const Font::Box box = font.bbox(label);
    const int tw = box.right - box.left, th = box.bottom - box.top;
    // Band placement for label height th: above the box when y1 - 10 exceeds th, else below it.
    // With th = 14 and y1 = 100, yt = 90 and the band spans rows 71 to 95. With y1 = 20, yt = 44
    // and the band spans rows 25 to 49.
    const int yt = (y1 - 10 > th) ? y1 - 10 : y1 + th + 10;
    // The band is filled before the text is drawn, so the black glyphs blend onto green.
    fill_rect(out, x1, yt - th - 5, x1 + tw, yt + 5, green);
    font.draw(out, x1, yt - th, label, black);
  }
}

}  // namespace zantrel::cli
