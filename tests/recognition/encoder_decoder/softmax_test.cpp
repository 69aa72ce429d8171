/*
 * Checks the float32 exp, pairwise sum and softmax helpers against a golden text file bit for bit,
 * then softmax edge cases, provider ordering and the tagged console line. Each golden line starts
 * with a kind word followed by floats written as hexadecimal bit patterns, which from_bits turns
 * back into floats without any rounding. The counts checked at the end confirm that the file was
 * read through and not just opened.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include "inference/float32_math.h"
#include "recognition/encoder_decoder/engine.h"

namespace zantrel::plate_ocr {
namespace {

float from_bits(const std::string& hex) {
  // stoul with base 16 parses the hexadecimal pattern, and memcpy reinterprets its 32 bits as a
  // float.
  const uint32_t u = static_cast<uint32_t>(std::stoul(hex, nullptr, 16));
  float f;
  std::memcpy(&f, &u, sizeof f);
  return f;
}

std::vector<float> read_floats(std::istringstream& in, size_t n) {
  std::vector<float> out(n);
  std::string w;
  for (auto& v : out) {
    in >> w;
    v = from_bits(w);
  }
  return out;
}

// Golden values made by data/make_softmax_golden.py with the numeric library
// the recogniser's models were validated with.
TEST(Softmax, MatchesTheGoldenFloat32ExpSumsAndSoftmaxBitForBit) {
  std::ifstream f(std::string(ZANTREL_ENCDEC_TEST_DATA) + "/softmax_golden.txt");
  ASSERT_TRUE(f) << "golden file missing";
  std::string line;
  int exps = 0, sums = 0, softmaxes = 0;
  while (std::getline(f, line)) {
    std::istringstream in(line);
    std::string kind;
    in >> kind;
    if (kind == "exp") {
      const auto xy = read_floats(in, 2);
      const float got = zantrel::exp_f32(xy[0]);
      // memcmp compares bit patterns, so signed zeros and NaNs must match exactly, which == would
      // not require.
      EXPECT_EQ(std::memcmp(&got, &xy[1], sizeof got), 0) << "exp(" << xy[0] << ") = " << got << ", want " << xy[1];
      ++exps;
    } else if (kind == "sum") {
      size_t n;
      in >> n;
      const auto a = read_floats(in, n);
      // A sum line has a count n, n addends, and then the expected total.
      const float want = read_floats(in, 1)[0];
      EXPECT_EQ(zantrel::pairwise_sum(a.data(), n), want) << "n = " << n;
      ++sums;
    } else if (kind == "softmax") {
      size_t n;
      in >> n;
      const auto x = read_floats(in, n);
      const auto want = read_floats(in, n);
      // A softmax line has n inputs followed by n expected outputs, compared element by element.
      EXPECT_EQ(detail::softmax(x), want) << "n = " << n;
      ++softmaxes;
    }
  }
  // Minimum counts guard against a truncated or wrongly formatted golden file passing with few
  // checks.
  EXPECT_GT(exps, 2000);
  EXPECT_GT(sums, 20);
  EXPECT_EQ(softmaxes, 5);
}

TEST(Softmax, EdgeCases) {
  EXPECT_EQ(detail::softmax(std::vector<float>{0, 0}), (std::vector<float>{0.5f, 0.5f}));
  // A gap of 1000 must still give exactly 1 and 0, even though exp(1000) on its own overflows a
  // float.
  EXPECT_EQ(detail::softmax(std::vector<float>{1000, 0}), (std::vector<float>{1.0f, 0.0f}));
  EXPECT_EQ(detail::softmax(std::vector<float>(4, 7.5f)), std::vector<float>(4, 0.25f));
  // An empty input throws rather than returning an empty vector.
  EXPECT_THROW(detail::softmax(std::vector<float>{}), Error);
}

TEST(ProviderList, FixedOrderOfWhatIsOffered) {
  using V = std::vector<std::string>;
  EXPECT_EQ(detail::provider_list({"CPUExecutionProvider"}), V{"CPUExecutionProvider"});
  // Of what is offered, CUDA is placed ahead of CPU and DirectML is kept.
  EXPECT_EQ(detail::provider_list({"CPUExecutionProvider", "CUDAExecutionProvider"}),
            (V{"CUDAExecutionProvider", "CPUExecutionProvider"}));
  EXPECT_EQ(detail::provider_list({"DmlExecutionProvider", "CPUExecutionProvider"}),
            (V{"DmlExecutionProvider", "CPUExecutionProvider"}));
  // TensorRT is offered but dropped from the list.
  EXPECT_EQ(detail::provider_list({"TensorrtExecutionProvider", "CUDAExecutionProvider", "CPUExecutionProvider"}),
            (V{"CUDAExecutionProvider", "CPUExecutionProvider"}));
}

TEST(PrintOcr, OneRedTaggedLine) {
  testing::internal::CaptureStdout();
  detail::print_ocr("Model ready for inference");
  // Colour code 91 opens the line and code 0 closes it, before the newline.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "\033[91m[OCR] Model ready for inference\033[0m\n");
}

}  // namespace
}  // namespace zantrel::plate_ocr
