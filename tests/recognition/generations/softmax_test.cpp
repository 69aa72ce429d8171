// Decoding arithmetic against goldens made by data/make_preprocess_golden.py
// with python3-numpy: float32 softmax (exp, pairwise sum) to the bit.
#include <gtest/gtest.h>

#include <cstring>

#include "fixtures/temp_home.h"
#include "recognition/generations/ocr_v1x_base_impl.h"

using namespace zantrel::ocr::v1x_detail;

namespace {

// Reads the golden file as raw floats in host byte order; integer division drops any trailing
// bytes that do not fill a whole float.
std::vector<float> floats(const std::string& name) {
  const std::string bytes = zantrel::testkit::read_file(std::string(ZANTREL_OCRGEN_TEST_DATA) + "/" + name);
  std::vector<float> out(bytes.size() / sizeof(float));
  std::memcpy(out.data(), bytes.data(), out.size() * sizeof(float));
  return out;
}

// Comparing bit patterns makes any last-bit difference fail the test, where a float comparison
// could hide it.
uint32_t bits(float f) {
  uint32_t u;
  std::memcpy(&u, &f, 4);
  return u;
}

}  // namespace

TEST(DecodingArithmetic, SoftmaxMatchesTheArrayLibraryBitForBit) {
  const auto in = floats("softmax_in.bin");
  const auto want = floats("softmax_out.bin");
  // Each row holds 37 scores, and both files must hold whole rows of equal count.
  constexpr int64_t width = 37;
  ASSERT_EQ(in.size(), want.size());
  ASSERT_EQ(in.size() % width, 0u);
  std::vector<float> got(width);
  for (std::size_t row = 0; row * width < in.size(); ++row) {
    softmax_f32(in.data() + row * width, width, got.data());
    for (int64_t j = 0; j < width; ++j)
      ASSERT_EQ(bits(got[j]), bits(want[row * width + j])) << "row " << row << " id " << j;
  }
}

TEST(DecodingArithmetic, ArgmaxAndExpEdges) {
  const float ties[] = {0.25f, 0.5f, 0.5f, 0.1f};
  // On a tie, the first maximum wins, giving index 1.
  EXPECT_EQ(argmax(ties, 4), 1);
  const float with_nan[] = {0.25f, 0.5f, NAN, 0.9f};
  // A NaN wins over the larger 0.9 that follows it, giving index 2.
  EXPECT_EQ(argmax(with_nan, 4), 2);
  EXPECT_EQ(exp_f32(-std::numeric_limits<float>::infinity()), 0.0f);
  EXPECT_EQ(exp_f32(0.0f), 1.0f);
}
