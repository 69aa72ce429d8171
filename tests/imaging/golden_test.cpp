// Byte-for-byte equality with the reference library's outputs.
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>

#include "goldens.h"
#include "imaging/picture.h"
#include "imaging/resample_kernels.h"

namespace zantrel::imaging::testing {

// ------------------------------------------------------------ golden files

std::string Goldens::path(const std::string& file) { return std::string(ZANTREL_IMAGING_DATA) + "/" + file; }

// Reads goldens.bin whole into blob_ and splits each line of goldens.txt into whitespace-separated
// words, skipping blank lines, so every later lookup works on word columns rather than raw text.
Goldens::Goldens() {
  std::ifstream bin(path("goldens.bin"), std::ios::binary);
  blob_.assign(std::istreambuf_iterator<char>(bin), std::istreambuf_iterator<char>());
  std::ifstream txt(path("goldens.txt"));
  std::string text;
  while (std::getline(txt, text)) {
    std::istringstream in(text);
    GoldenLine line;
    for (std::string w; in >> w;) line.words.push_back(w);
    if (!line.words.empty()) all_.push_back(line);
  }
  // This must come after all_ is filled, because lines() filters all_. A source line reads "src
  // NAME MODE W H OFFSET SIZE", and emplace keeps the first picture if a name repeats.
  for (const auto& l : lines("src")) sources_.emplace(l.at(1), picture(l, 3, 4, 5, mode_from_name(l.at(2))));
}

const Goldens& Goldens::get() {
  // A function-local static is built once, on the first call, so every test shares one parsed copy
  // of the files.
  static const Goldens g;
  return g;
}

// Copies out the lines whose first word equals kind, in file order. An unknown kind gives an empty
// vector, which the tests' ASSERT_GT size checks catch.
std::vector<GoldenLine> Goldens::lines(const std::string& kind) const {
  std::vector<GoldenLine> out;
  for (const auto& l : all_)
    if (l.at(0) == kind) out.push_back(l);
  return out;
}

Picture Goldens::picture(const GoldenLine& line, std::size_t w_col, std::size_t h_col, std::size_t off_col,
                         Mode mode) const {
  Picture p(line.num(w_col), line.num(h_col), mode);
  // The size column sits right after the offset column. The blob holds rows packed with no
  // padding; for example a 40 x 24 RGB picture has row = 120 and needs size 2880.
  const std::size_t off = std::stoul(line.at(off_col)), size = std::stoul(line.at(off_col + 1));
  const std::size_t row = static_cast<std::size_t>(p.width()) * p.channels();
  EXPECT_EQ(size, row * p.height());
  EXPECT_LE(off + size, blob_.size());
  // Copies row by row because the picture's stride can be wider than width times channels.
  for (int y = 0; y < p.height(); ++y) std::copy_n(blob_.data() + off + y * row, row, p.data() + y * p.stride());
  return p;
}

// Any name other than these four spellings, unknown ones included, falls through to RGB.
Mode mode_from_name(const std::string& name) {
  if (name == "L" || name == "l") return Mode::L;
  if (name == "RGBA" || name == "rgba") return Mode::RGBA;
  return Mode::RGB;
}

long first_difference(const Picture& a, const Picture& b) {
  // A shape mismatch returns 0, the same as a difference at the very first byte, so only -1 means
  // equal.
  if (a.width() != b.width() || a.height() != b.height() || a.channels() != b.channels()) return 0;
  const std::size_t row = static_cast<std::size_t>(a.width()) * a.channels();
  for (int y = 0; y < a.height(); ++y) {
    for (std::size_t i = 0; i < row; ++i) {
      // The index counts packed bytes and ignores stride padding; in a 10-wide RGB picture, byte 2
      // of row 1 gives 1 * 30 + 2 = 32.
      if (a.mat().ptr<uint8_t>(y)[i] != b.mat().ptr<uint8_t>(y)[i]) return static_cast<long>(y * row + i);
    }
  }
  return -1;
}

namespace {

// Uses the prefix before the first underscore, so "rgba_x" gives RGBA; a name with no underscore
// is read whole.
Mode source_mode(const std::string& src) { return mode_from_name(src.substr(0, src.find('_'))); }

// ------------------------------------------------------------ resize

// The resampler has vector loops and plain ones (for processors without
// AVX2): both must give the reference bytes.
class GoldenResize : public ::testing::TestWithParam<bool> {
 protected:
  // A true parameter forces the plain loops, and false keeps the vector ones.
  void SetUp() override { detail::force_plain_loops(GetParam()); }
  // Resets to the vector loops, so tests that run afterwards are not left on the plain path.
  void TearDown() override { detail::force_plain_loops(false); }
};

TEST_P(GoldenResize, EveryFilterModeAndSizeMatchesTheReference) {
  const auto& g = Goldens::get();
  const auto cases = g.lines("resize");
  ASSERT_GT(cases.size(), 400u);
  std::set<std::string> seen;
  // Kept arrays for every case in turn, whatever their sizes and modes.
  cv::Mat out, scratch;
  // A resize line reads "resize SRC FILTER W H OFFSET SIZE"; W and H are both the target size and
  // the expected picture's size.
  for (const auto& c : cases) {
    const std::string& src = c.at(1);
    const Filter f = filter_from_code(c.num(2));
    const Picture want = g.picture(c, 3, 4, 5, source_mode(src));
    const Picture got = resize(g.source(src), c.num(3), c.num(4), f);
    EXPECT_EQ(first_difference(got, want), -1)
        << src << " " << g.source(src).width() << "x" << g.source(src).height() << " -> " << c.num(3) << "x"
        << c.num(4) << " filter " << c.num(2);
    if (want.mode() != Mode::RGBA) {  // arrays are resized without premultiplying
      // out and scratch are reused across cases of every size and mode, so this also checks that
      // reused arrays are reshaped correctly.
      resize_into(g.source(src).mat(), c.num(3), c.num(4), f, out, scratch);
      EXPECT_EQ(first_difference(Picture(out, want.mode()), want), -1)
          << "into kept arrays: " << src << " -> " << c.num(3) << "x" << c.num(4) << " filter " << c.num(2);
    }
    // The key is the mode prefix plus the filter code word, so the count below shows that every
    // mode met every filter.
    seen.insert(src.substr(0, src.find('_')) + "/" + c.at(2));
  }
  EXPECT_EQ(seen.size(), 18u);  // three modes by six filters
}

TEST_P(GoldenResize, ThumbnailPixelsMatchTheReferenceIncludingTheReduceStep) {
  const auto& g = Goldens::get();
  const auto cases = g.lines("thumb");
  ASSERT_GT(cases.size(), 50u);
  for (const auto& c : cases) {
    const std::string& src = c.at(1);
    // The expected picture starts at column 5 because columns 3 and 4 hold the box the thumbnail
    // must fit in, not its result size.
    const Picture want = g.picture(c, 5, 6, 7, source_mode(src));
    const Picture got = thumbnail(g.source(src), c.num(3), c.num(4), filter_from_code(c.num(2)));
    EXPECT_EQ(first_difference(got, want), -1)
        << src << " into " << c.num(3) << "x" << c.num(4) << " filter " << c.num(2);
  }
}

// Names the instances "Vector" for false and "Plain" for true.
INSTANTIATE_TEST_SUITE_P(Loops, GoldenResize, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "Plain" : "Vector"; });

TEST(GoldenArrays, ArraysResizeLikePicturesAndRoisNeedNoCopy) {
  const auto& g = Goldens::get();
  const Picture& src = g.source("rgb_a");
  // A BGR array cut out of a wider one: rows are not contiguous.
  cv::Mat wide(src.height(), src.width() + 9, CV_8UC3, cv::Scalar(7, 7, 7));
  cv::Mat roi = wide(cv::Rect(4, 0, src.width(), src.height()));
  // Fills the middle of wide, leaving 4 columns of sevens on the left and 5 on the right, so
  // reading past the region would change the result.
  to_bgr(src).copyTo(roi);
  ASSERT_FALSE(roi.isContinuous());
  // Codes 0 to 5 cover the six filters counted in the resize test.
  for (int f = 0; f <= 5; ++f) {
    const cv::Mat got = resize(roi, 19, 33, filter_from_code(f));
    const Picture want = resize(src, 19, 33, filter_from_code(f));
    EXPECT_EQ(first_difference(from_bgr(got), want), -1) << "filter " << f;
  }
}

// ------------------------------------------------------------ thumbnails

TEST(GoldenThumbnail, SizesMatchTheReference) {
  const auto& g = Goldens::get();
  for (const auto& c : g.lines("tsize")) {
    // Columns 1 to 4 are the source size and the box; 5 and 6 are the expected size.
    const cv::Size s = thumbnail_size(c.num(1), c.num(2), c.num(3), c.num(4));
    EXPECT_EQ(s, cv::Size(c.num(5), c.num(6)))
        << c.num(1) << "x" << c.num(2) << " into " << c.num(3) << "x" << c.num(4);
  }
  // 1920 x 1080 into 480 x 480: the width limits the scale to 480 / 1920 = 0.25, which gives 480 x
  // 270.
  EXPECT_EQ(thumbnail_size(1920, 1080, 480, 480), cv::Size(480, 270));
}

// ------------------------------------------------------------ crops, luma

TEST(GoldenCrop, BoxesInsideAndOutsideThePicture) {
  const auto& g = Goldens::get();
  for (const auto& c : g.lines("crop")) {
    const std::string& src = c.at(1);
    const Picture want = g.picture(c, 6, 7, 8, source_mode(src));
    const Picture got = crop(g.source(src), c.num(2), c.num(3), c.num(4), c.num(5));
    // Sizes are checked on their own because first_difference reports a size mismatch only as
    // index 0.
    EXPECT_EQ(got.width(), want.width());
    EXPECT_EQ(got.height(), want.height());
    EXPECT_EQ(first_difference(got, want), -1)
        << src << " box " << c.num(2) << "," << c.num(3) << "," << c.num(4) << "," << c.num(5);
  }
}

TEST(GoldenConvert, LumaMatchesTheReference) {
  const auto& g = Goldens::get();
  for (const auto& c : g.lines("luma")) {
    // A luma line reads "luma SRC W H OFFSET SIZE", and the expected picture is always grey.
    const Picture want = g.picture(c, 2, 3, 4, Mode::L);
    EXPECT_EQ(first_difference(convert(g.source(c.at(1)), Mode::L), want), -1) << c.at(1);
  }
}

// ------------------------------------------------------------ decoding

TEST(GoldenDecode, LosslessFilesGiveTheReferenceRgb) {
  const auto& g = Goldens::get();
  // Each file's expected decoded mode. The reference pixels are stored as RGB whatever the mode,
  // so each decoded picture is converted to RGB before comparing.
  const std::map<std::string, Mode> modes = {
      {"rgb.png", Mode::RGB},   {"rgba.png", Mode::RGBA},          {"grey.png", Mode::L},
      {"grey_alpha.png", Mode::RGBA}, {"palette.png", Mode::RGB}, {"palette_trns.png", Mode::RGBA},
      {"rgb16.png", Mode::RGB}};
  for (const auto& [file, mode] : modes) {
    const auto lines = g.lines("decoded");
    const auto it = std::find_if(lines.begin(), lines.end(), [&](const GoldenLine& l) { return l.at(1) == file; });
    ASSERT_NE(it, lines.end()) << file;
    const Picture want = g.picture(*it, 3, 4, 5, Mode::RGB);
    const Picture got = load(Goldens::path(file));
    EXPECT_EQ(got.mode(), mode) << file;
    EXPECT_EQ(first_difference(convert(got, Mode::RGB), want), -1) << file;
  }
}

TEST(GoldenDecode, ExifRotatedJpegKeepsItsStoredOrientation) {
  const auto& g = Goldens::get();
  const Picture got = load(Goldens::path("exif_rotated.jpg"));
  EXPECT_EQ(got.mode(), Mode::RGB);
  EXPECT_EQ(got.width(), 40);
  EXPECT_EQ(got.height(), 24);
  // Both decoders use the system libjpeg with its default IDCT and
  // upsampling, so the pixels are the reference's exactly.
  const auto lines = g.lines("decoded");
  const auto it = std::find_if(lines.begin(), lines.end(),
                               [](const GoldenLine& l) { return l.at(1) == "exif_rotated.jpg"; });
  ASSERT_NE(it, lines.end());
  const Picture want = g.picture(*it, 3, 4, 5, Mode::RGB);
  EXPECT_EQ(first_difference(got, want), -1);
}

// ------------------------------------------------------------ encoding

TEST(GoldenEncode, JpegBytesEqualTheReferenceAtItsDefaultSettings) {
  const auto& g = Goldens::get();
  const auto cases = g.lines("jpeg");
  ASSERT_EQ(cases.size(), 4u);
  for (const auto& c : cases) {
    // A jpeg line names the source, the quality and, in column 3, the reference file holding the
    // expected bytes.
    std::ifstream in(Goldens::path(c.at(3)), std::ios::binary);
    const std::string want((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A missing reference file reads as empty, and would otherwise surface only as a confusing
    // byte mismatch.
    ASSERT_FALSE(want.empty()) << c.at(3);
    EXPECT_TRUE(encode_jpeg(g.source(c.at(1)), c.num(2)) == want) << c.at(3);
  }
}

}  // namespace
}  // namespace zantrel::imaging::testing
