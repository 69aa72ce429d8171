// The float32 math both recogniser families decode with, bit for bit against
// goldens made with python3-numpy: data/make_softmax_golden.py (exp, pairwise
// sums, softmax) and data/make_softmax_rows_golden.py (rows of 37 scores).
#include "inference/float32_math.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include "common/errors.h"
#include "fixtures/temp_home.h"

using namespace zantrel;

namespace {

// Test data is read from the directory the build passes in as ZANTREL_INFERENCE_TEST_DATA.
std::string data_path(const std::string& name) { return std::string(ZANTREL_INFERENCE_TEST_DATA) + "/" + name; }

// Reads a raw file of native-order float32 values; the integer division drops any trailing bytes
// that do not make a whole float.
std::vector<float> floats(const std::string& name) {
  const std::string bytes = testkit::read_file(data_path(name));
  std::vector<float> out(bytes.size() / sizeof(float));
  std::memcpy(out.data(), bytes.data(), out.size() * sizeof(float));
  return out;
}

// The bit pattern of a float, so that comparisons tell apart values that == would call equal, such
// as 0 and -0, and match a NaN against the same NaN.
uint32_t bits(float f) {
  uint32_t u;
  std::memcpy(&u, &f, 4);
  return u;
}

// The golden text stores each float as the hex of its bits, so no decimal rounding enters the
// expected values.
float from_bits(const std::string& hex) {
  const uint32_t u = static_cast<uint32_t>(std::stoul(hex, nullptr, 16));
  float f;
  std::memcpy(&f, &u, sizeof f);
  return f;
}

// Takes the next n hex words of the line, in order, as floats.
std::vector<float> read_floats(std::istringstream& in, size_t n) {
  std::vector<float> out(n);
  std::string w;
  for (auto& v : out) {
    in >> w;
    v = from_bits(w);
  }
  return out;
}

}  // namespace

// The two files hold rows of 37 scores back to back; each row is softmaxed on its own, and every
// output is compared by its bits.
TEST(DecodingArithmetic, SoftmaxMatchesTheArrayLibraryBitForBit) {
  const auto in = floats("softmax_in.bin");
  const auto want = floats("softmax_out.bin");
  constexpr int64_t width = 37;
  ASSERT_EQ(in.size(), want.size());
  // A size that is not a multiple of the width would mean that the last row is cut short.
  ASSERT_EQ(in.size() % width, 0u);
  std::vector<float> got(width);
  for (std::size_t row = 0; row * width < in.size(); ++row) {
    softmax_f32(in.data() + row * width, width, got.data());
    for (int64_t j = 0; j < width; ++j)
      ASSERT_EQ(bits(got[j]), bits(want[row * width + j])) << "row " << row << " id " << j;
  }
}

// On a tie the first index wins (1, not 2); a NaN at index 2 is returned even though 0.9 comes
// after it; exp of minus infinity is exactly 0.
TEST(DecodingArithmetic, ArgmaxAndExpEdges) {
  const float ties[] = {0.25f, 0.5f, 0.5f, 0.1f};
  EXPECT_EQ(argmax_f32(ties, 4), 1);
  const float with_nan[] = {0.25f, 0.5f, NAN, 0.9f};
  EXPECT_EQ(argmax_f32(with_nan, 4), 2);
  EXPECT_EQ(exp_f32(-std::numeric_limits<float>::infinity()), 0.0f);
  EXPECT_EQ(exp_f32(0.0f), 1.0f);
}

// Lines read "exp x y", "sum n a1..an want" or "softmax n x1..xn y1..yn", and other kinds are
// skipped; the counts at the end keep a short or misparsed golden file from passing with few
// checks.
TEST(Softmax, MatchesTheGoldenFloat32ExpSumsAndSoftmaxBitForBit) {
  std::ifstream f(data_path("softmax_golden.txt"));
  ASSERT_TRUE(f) << "golden file missing";
  std::string line;
  int exps = 0, sums = 0, softmaxes = 0;
  while (std::getline(f, line)) {
    std::istringstream in(line);
    std::string kind;
    in >> kind;
    if (kind == "exp") {
      const auto xy = read_floats(in, 2);
      const float got = exp_f32(xy[0]);
      EXPECT_EQ(std::memcmp(&got, &xy[1], sizeof got), 0) << "exp(" << xy[0] << ") = " << got << ", want " << xy[1];
      ++exps;
    } else if (kind == "sum") {
      size_t n;
      in >> n;
      const auto a = read_floats(in, n);
      const float want = read_floats(in, 1)[0];
      // Compared with ==, not by bits, unlike exp.
      EXPECT_EQ(pairwise_sum(a.data(), n), want) << "n = " << n;
      ++sums;
    } else if (kind == "softmax") {
      size_t n;
      in >> n;
      const auto x = read_floats(in, n);
      const auto want = read_floats(in, n);
      EXPECT_EQ(softmax_f32(x), want) << "n = " << n;
      ++softmaxes;
    }
  }
  EXPECT_GT(exps, 2000);
  EXPECT_GT(sums, 20);
  EXPECT_EQ(softmaxes, 5);
}

// Scores of 1000 and 0 must give exactly 1 and 0, with no infinity or NaN from exp(1000); an empty
// row throws ValueError.
TEST(Softmax, EdgeCases) {
  EXPECT_EQ(softmax_f32(std::vector<float>{0, 0}), (std::vector<float>{0.5f, 0.5f}));
  EXPECT_EQ(softmax_f32(std::vector<float>{1000, 0}), (std::vector<float>{1.0f, 0.0f}));
  EXPECT_EQ(softmax_f32(std::vector<float>(4, 7.5f)), std::vector<float>(4, 0.25f));
  EXPECT_THROW(softmax_f32(std::vector<float>{}), ValueError);
}
