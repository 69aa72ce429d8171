// Frame and label geometry of the annotated images.
#include <gtest/gtest.h>

#include "cli/draw.h"
#include "common/errors.h"

using namespace zantrel;
using namespace zantrel::cli;

namespace {

// A font whose every label measures 40 x 12 and draws nothing, so band
// geometry can be checked to the pixel.
class BoxFont : public Font {
 public:
  Box bbox(const std::string&) const override { return {0, 3, 40, 15}; }
  void draw(cv::Mat&, int x, int y, const std::string&, const cv::Scalar&) const override { anchors.emplace_back(x, y); }
  bool is_truetype() const override { return false; }
  mutable std::vector<std::pair<int, int>> anchors;
};

cv::Mat grey(int w = 200, int h = 120) { return cv::Mat(h, w, CV_8UC3, cv::Scalar(128, 128, 128)); }

bool green(const cv::Mat& m, int x, int y) { return m.at<cv::Vec3b>(y, x) == cv::Vec3b(0, 255, 0); }
bool untouched(const cv::Mat& m, int x, int y) { return m.at<cv::Vec3b>(y, x) == cv::Vec3b(128, 128, 128); }

Json plate(int x1, int y1, int x2, int y2, const char* text = "AB1", double conf = 0.97) {
  return Json{{"ocr_text", text}, {"ocr_conf", conf}, {"bbox", {x1, y1, x2, y2}}, {"bbox_conf", 0.9}};
}

}  // namespace

TEST(DrawResults, FrameIsTwoPixelsInwardWithInclusiveCorners) {
  const cv::Mat in = grey();
  BoxFont font;
  const cv::Mat out = draw_results(in, Json::array({plate(50, 60, 150, 100)}), font);
  // Rows 60, 61 and 99, 100; columns 50, 51 and 149, 150.
  for (int x = 50; x <= 150; ++x) {
    EXPECT_TRUE(green(out, x, 60) && green(out, x, 61) && green(out, x, 99) && green(out, x, 100)) << x;
  }
  for (int y = 60; y <= 100; ++y) EXPECT_TRUE(green(out, 50, y) && green(out, 51, y) && green(out, 149, y) && green(out, 150, y));
  EXPECT_TRUE(untouched(out, 52, 62));
  EXPECT_TRUE(untouched(out, 148, 98));
  EXPECT_TRUE(untouched(out, 151, 80));
  EXPECT_TRUE(untouched(out, 100, 101));
  // The input is left as it was.
  EXPECT_TRUE(untouched(in, 50, 60));
}

TEST(DrawResults, LabelBandAboveOrInsideTheBox) {
  BoxFont font;
  // Far from the top: band rows y1-15-th .. y1-5, columns x1 .. x1+tw; text anchor (x1, y1-10-th).
  const cv::Mat far = draw_results(grey(), Json::array({plate(20, 60, 120, 100)}), font);
  const int th = 12, tw = 40;
  EXPECT_TRUE(green(far, 20, 60 - 15 - th));
  EXPECT_TRUE(green(far, 20 + tw, 60 - 5));
  EXPECT_TRUE(untouched(far, 20 + tw + 1, 50));
  EXPECT_TRUE(untouched(far, 20, 60 - 16 - th));
  EXPECT_TRUE(untouched(far, 30, 60 - 4));
  EXPECT_EQ(font.anchors.back(), std::make_pair(20, 60 - 10 - th));

  // Near the top (y1 = 5): band rows y1+5 .. y1+15+th, text at (x1, y1+10).
  const cv::Mat near = draw_results(grey(), Json::array({plate(20, 5, 120, 100)}), font);
  EXPECT_TRUE(green(near, 30, 10));
  EXPECT_TRUE(green(near, 30, 20 + th));
  EXPECT_TRUE(untouched(near, 30, 21 + th));
  EXPECT_EQ(font.anchors.back(), std::make_pair(20, 15));

  // y1 - 10 exactly equal to the text height: inside the box (the test is strict).
  draw_results(grey(), Json::array({plate(20, 10 + th, 120, 100)}), font);
  EXPECT_EQ(font.anchors.back(), std::make_pair(20, 10 + th + 10));
}

TEST(DrawResults, EmptyListAndBadRecords) {
  const cv::Mat in = grey();
  const cv::Mat out = draw_results(in, Json::array());
  EXPECT_EQ(cv::norm(in, out, cv::NORM_INF), 0);
  EXPECT_NE(out.data, in.data);
  EXPECT_THROW(draw_results(in, Json::array({Json{{"ocr_text", "X"}}})), ValueError);
  EXPECT_THROW(draw_results(in, Json::array({Json{{"bbox", {1, 2, 3}}}})), ValueError);
}

TEST(DrawResults, TrueTypeTextIsBlackInsideTheBand) {
  auto font = get_cli_font(16);
  const auto box = font->bbox("AB123CD (0.97)");
  EXPECT_GT(box.right - box.left, 50);
  EXPECT_GT(box.bottom - box.top, 8);
  const cv::Mat out = draw_results(grey(300, 120), Json::array({plate(10, 60, 200, 110, "AB123CD", 0.97)}), *font);
  int black = 0;
  for (int y = 0; y < 60; ++y)
    for (int x = 10; x < 10 + box.right; ++x) black += out.at<cv::Vec3b>(y, x) == cv::Vec3b(0, 0, 0);
  EXPECT_GT(black, 20);
}

TEST(DrawResults, MissingFontFilesFallBackToTheBuiltInFont) {
  auto font = load_first_font({"/nonexistent/a.ttf", "/etc/hostname"}, 16);
  EXPECT_FALSE(font->is_truetype());
  const auto box = font->bbox("N/A (0.00)");
  EXPECT_GT(box.right, 0);
  const cv::Mat out = draw_results(grey(), Json::array({Json{{"bbox", {10, 60, 100, 100}}}}), *font);
  EXPECT_TRUE(green(out, 10, 60));
}
