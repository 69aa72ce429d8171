// The batch tensor of the generation recognisers against goldens made once
// by data/make_preprocess_golden.py (python3-pil + python3-numpy).
#include <gtest/gtest.h>

#include <cstring>

#include "fixtures/temp_home.h"
#include "recognition/generations/plate_ocr_v14.h"
#include "recognition/generations/plate_ocr_v15.h"
#include "recognition/generations/plate_ocr_v16.h"
#include "recogniser_support.h"

using namespace zantrel;
using ocrgen_test::RecogniserTest;

namespace {

// Must match the script: value (x*x*3 + y*17 + c*85 + x*y) % 256 at row y, column x, channel c.
cv::Mat pattern(int width, int height) {
  cv::Mat m(height, width, CV_8UC3);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      for (int c = 0; c < 3; ++c) m.at<cv::Vec3b>(y, x)[c] = static_cast<uint8_t>((x * x * 3 + y * 17 + c * 85 + x * y) % 256);
  return m;
}

std::vector<float> golden(const std::string& name) {
  const std::string bytes = testkit::read_file(std::string(ZANTREL_OCRGEN_TEST_DATA) + "/" + name);
  std::vector<float> out(bytes.size() / sizeof(float));
  std::memcpy(out.data(), bytes.data(), out.size() * sizeof(float));
  return out;
}

// Bit-for-bit comparison, reporting the first difference.
void expect_same_bits(const std::vector<float>& got, const std::vector<float>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    uint32_t a, b;
    std::memcpy(&a, &got[i], 4);
    std::memcpy(&b, &want[i], 4);
    ASSERT_EQ(a, b) << "element " << i << ": " << got[i] << " vs " << want[i];
  }
}

}  // namespace

TEST_F(RecogniserTest, PreparationMatchesTheGoldenTensors) {
  auto config = scripted_config();
  config.input_size = {8, 24};
  serve_scripted(14, "pico_fp32", config);
  serve_scripted(15, "pico_fp32", config);
  config.mean = {0.1, 5.0, -3.0};  // generation 16 must ignore these
  config.std = {7.0, 0.01, 2.0};
  serve_scripted(16, "fp32", config);

  const std::vector<cv::Mat> crops = {pattern(37, 13), pattern(11, 5)};
  expect_same_bits(za_anpr_ocr_v16("fp32", "univ")->preprocess_batch(crops), golden("preprocess_plain.bin"));
  const auto normed = golden("preprocess_meanstd.bin");
  expect_same_bits(za_anpr_ocr_v14("pico_fp32", "univ")->preprocess_batch(crops), normed);
  expect_same_bits(za_anpr_ocr_v15("pico_fp32", "univ")->preprocess_batch(crops), normed);
}
