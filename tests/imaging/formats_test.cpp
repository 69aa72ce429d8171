// The format decoders and encoders against what OpenCV's image codecs gave
// (data/formats, data/encoded), and the BGR decode.
#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>

#include "common/errors.h"
#include "fixtures/crafted_pictures.h"
#include "fixtures/errors.h"
#include "fixtures/temp_home.h"
#include "goldens.h"
#include "imaging/picture.h"

namespace zantrel::imaging::testing {
namespace {

namespace fs = std::filesystem;
using testkit::failure_of;

std::string data_file(const std::string& name) { return testkit::read_file(Goldens::path(name)); }

bool same_array(const cv::Mat& a, const cv::Mat& b) {
  return a.size() == b.size() && a.type() == b.type() && (a.empty() || cv::norm(a, b, cv::NORM_INF) == 0);
}

// ------------------------------------------------------------ decoding

struct FormatCase {
  std::string file;
  bool error = false;
  std::string mode;
  int width = 0, height = 0;
  Picture rgb;  // the expected pixels, converted to RGB
};

std::vector<FormatCase> format_cases() {
  const std::string blob = data_file("formats/formats.bin");
  std::ifstream txt(Goldens::path("formats/formats.txt"));
  std::vector<FormatCase> out;
  for (std::string line; std::getline(txt, line);) {
    std::istringstream in(line);
    FormatCase c;
    in >> c.file >> c.mode;
    if (c.mode == "error") {
      c.error = true;
    } else {
      std::size_t offset = 0, size = 0;
      in >> c.width >> c.height >> offset >> size;
      c.rgb = Picture(c.width, c.height, Mode::RGB);
      EXPECT_EQ(size, static_cast<std::size_t>(c.width) * c.height * 3);
      for (int y = 0; y < c.height; ++y) {
        std::copy_n(blob.data() + offset + static_cast<std::size_t>(y) * c.width * 3, c.width * 3,
                    c.rgb.data() + y * c.rgb.stride());
      }
    }
    out.push_back(std::move(c));
  }
  return out;
}

Format format_of(const std::string& file) {
  const std::string ext = file.substr(file.rfind('.'));
  return ext == ".jpg" ? Format::Jpeg : ext == ".png" ? Format::Png : ext == ".bmp" ? Format::Bmp : Format::Tiff;
}

TEST(GoldenFormats, EveryVariantDecodesAsBeforeInBothLayouts) {
  const auto cases = format_cases();
  ASSERT_GT(cases.size(), 55u);
  // Kept memory for every case in turn: larger and smaller pictures, other
  // formats and damaged files between them.
  DecodeBuffers buffers;
  for (const FormatCase& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string bytes = data_file("formats/" + c.file);
    const fs::path path = Goldens::path("formats/" + c.file);
    if (c.error) {
      EXPECT_EQ(failure_of([&] { decode(bytes); }).kind, "ValueError");
      EXPECT_EQ(failure_of([&] { decode_bgr(bytes); }).kind, "ValueError");
      EXPECT_EQ(failure_of([&] { decode_bgr(bytes.data(), bytes.size(), buffers); }).kind, "ValueError");
      const auto f = failure_of([&] { load_bgr(path); });
      EXPECT_EQ(f.message, "cannot identify image file: " + path.string());
      EXPECT_EQ(failure_of([&] { load_bgr(path, buffers); }).message, f.message);
      continue;
    }
    const Picture got = decode(bytes);
    EXPECT_STREQ(mode_name(got.mode()), c.mode.c_str());
    EXPECT_EQ(first_difference(convert(got, Mode::RGB), c.rgb), -1);
    // The BGR array straight from the file is the picture's, channel for channel.
    const cv::Mat bgr = decode_bgr(bytes);
    EXPECT_TRUE(same_array(bgr, to_bgr(c.rgb)));
    EXPECT_TRUE(same_array(load_bgr(path), bgr));
    EXPECT_TRUE(same_array(decode_bgr(bytes.data(), bytes.size(), buffers), bgr));
    EXPECT_TRUE(same_array(load_bgr(path, buffers), bgr));
    EXPECT_EQ(load(path).mode(), got.mode());
    const ImageHeader h = probe(bytes);
    EXPECT_EQ(h.format, format_of(c.file));
    EXPECT_EQ(h.width, c.width);
    EXPECT_EQ(h.height, c.height);
  }
}

TEST(GoldenFormats, ThePictureLayerFilesGiveTheSameBgrAsTheirPictures) {
  for (const char* file : {"rgb.png", "rgba.png", "grey.png", "grey_alpha.png", "palette.png", "palette_trns.png",
                           "rgb16.png", "exif_rotated.jpg", "encoded_l_a_q80.jpg", "encoded_rgb_big_q35.jpg"}) {
    const Picture p = load(Goldens::path(file));
    EXPECT_TRUE(same_array(load_bgr(Goldens::path(file)), to_bgr(convert(p, Mode::RGB)))) << file;
  }
}

// ------------------------------------------------------------ TIFF layouts

// A picture whose every pixel differs from its neighbours (so a misplaced
// row, tile or plane shows).
Picture varied(int w, int h, Mode mode) {
  Picture p(w, h, mode);
  const int ch = p.channels();
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      for (int c = 0; c < ch; ++c)
        p.data()[y * p.stride() + x * ch + c] = static_cast<uint8_t>(x * 5 + y * 11 + c * 70 + (x * y) % 7);
  return p;
}

// The samples of `p` as TIFF pieces: strips of `rows` rows, or tiles of
// tw x th (zeros past the picture's edges); all samples of a pixel together,
// or (`planes`) every sample in strips or tiles of its own, plane after plane.
std::vector<std::string> tiff_pieces(const Picture& p, bool planes, uint32_t rows, uint32_t tw = 0, uint32_t th = 0) {
  const int ch = p.channels();
  auto sample = [&](uint32_t x, uint32_t y, int c) -> char {
    if (x >= static_cast<uint32_t>(p.width()) || y >= static_cast<uint32_t>(p.height())) return 0;
    return static_cast<char>(p.data()[y * p.stride() + x * ch + c]);
  };
  std::vector<std::string> out;
  for (int plane = 0; plane < (planes ? ch : 1); ++plane) {
    const int first = planes ? plane : 0, end = planes ? plane + 1 : ch;
    const uint32_t piece_w = tw > 0 ? tw : static_cast<uint32_t>(p.width()), piece_h = tw > 0 ? th : rows;
    for (uint32_t y0 = 0; y0 < static_cast<uint32_t>(p.height()); y0 += piece_h)
      for (uint32_t x0 = 0; x0 < static_cast<uint32_t>(p.width()); x0 += piece_w) {
        std::string piece;
        const uint32_t h = tw > 0 ? th : std::min(rows, static_cast<uint32_t>(p.height()) - y0);
        for (uint32_t y = y0; y < y0 + h; ++y)
          for (uint32_t x = x0; x < x0 + piece_w; ++x)
            for (int c = first; c < end; ++c) piece += sample(x, y, c);
        out.push_back(std::move(piece));
      }
  }
  return out;
}

// Strips of several rows, tiles across and down (cut by the right and bottom
// edges), samples in planes of their own, YCbCr in subsampled blocks, and a
// strip taller than the rows converted at once: each reads as the picture
// it holds, as a picture and as the BGR array.
TEST(TiffLayouts, StripsTilesPlanesAndBlocksReadAsThePictureTheyHold) {
  const Picture rgb = varied(40, 37, Mode::RGB), grey = varied(40, 37, Mode::L), rgba = varied(40, 37, Mode::RGBA);
  auto spec_of = [](const Picture& p, int photometric, std::vector<std::string> pieces) {
    testkit::TiffSpec s;
    s.width = static_cast<uint32_t>(p.width());
    s.height = static_cast<uint32_t>(p.height());
    s.samples = p.channels();
    s.photometric = photometric;
    s.pieces = std::move(pieces);
    if (p.channels() == 4) s.short_tags.push_back({338, {1}});  // associated alpha: stored as it is
    return s;
  };
  const std::pair<uint16_t, std::vector<uint32_t>> separate{284, {2}};

  testkit::TiffSpec strips = spec_of(rgb, 2, tiff_pieces(rgb, false, 5));
  strips.rows_per_strip = 5;  // the last strip holds 2 rows
  testkit::TiffSpec strip_planes = spec_of(rgba, 2, tiff_pieces(rgba, true, 8));
  strip_planes.rows_per_strip = 8;
  strip_planes.short_tags.push_back(separate);
  testkit::TiffSpec tiles = spec_of(rgb, 2, tiff_pieces(rgb, false, 0, 16, 16));  // 3 x 3 tiles
  tiles.tile_width = tiles.tile_height = 16;
  testkit::TiffSpec tile_planes = spec_of(rgb, 2, tiff_pieces(rgb, true, 0, 16, 32));
  tile_planes.tile_width = 16;
  tile_planes.tile_height = 32;
  tile_planes.short_tags.push_back(separate);
  testkit::TiffSpec grey_tiles = spec_of(grey, 1, tiff_pieces(grey, false, 0, 32, 16));
  grey_tiles.tile_width = 32;
  grey_tiles.tile_height = 16;

  // YCbCr subsampled 2 x 2: four luma samples then Cb and Cr for each block;
  // neutral chroma, so the picture is the luma in every channel.
  const Picture luma = varied(40, 36, Mode::L);
  std::string blocks;
  for (int y = 0; y < luma.height(); y += 2)
    for (int x = 0; x < luma.width(); x += 2) {
      for (int dy = 0; dy < 2; ++dy)
        for (int dx = 0; dx < 2; ++dx) blocks += static_cast<char>(luma.data()[(y + dy) * luma.stride() + x + dx]);
      blocks += "\x80\x80";
    }
  testkit::TiffSpec ycbcr = spec_of(convert(luma, Mode::RGB), 6, {blocks});
  ycbcr.short_tags.push_back({530, {2, 2}});

  // 4096 pixels wide: 1024 rows are converted at a time, the strip has 1100.
  const Picture wide = varied(4096, 1100, Mode::RGB);
  testkit::TiffSpec tall = spec_of(wide, 2, {testkit::deflated(tiff_pieces(wide, false, 1100)[0])});
  tall.compression = 8;

  // 24000 x 16 in tiles of 1024 x 1024: a row of tiles holds 75 MB for 1.2 MB
  // of picture, as an encoder's usual tile size gives a short picture.
  const Picture strip_of = varied(24000, 16, Mode::RGB);
  std::vector<std::string> big_tiles = tiff_pieces(strip_of, false, 0, 1024, 1024);
  for (std::string& tile : big_tiles) tile = testkit::deflated(tile);
  testkit::TiffSpec short_in_big_tiles = spec_of(strip_of, 2, std::move(big_tiles));
  short_in_big_tiles.tile_width = short_in_big_tiles.tile_height = 1024;
  short_in_big_tiles.compression = 8;

  struct Case {
    const char* what;
    testkit::TiffSpec spec;
    const Picture& expected;
  };
  const Picture luma_rgb = convert(luma, Mode::RGB);
  const Case cases[] = {
      {"strips of 5 rows", strips, rgb},
      {"RGBA strips in planes", strip_planes, rgba},
      {"tiles cut by both edges", tiles, rgb},
      {"tiles in planes", tile_planes, rgb},
      {"grey tiles", grey_tiles, grey},
      {"YCbCr 2 x 2 blocks", ycbcr, luma_rgb},
      {"a strip taller than one conversion", tall, wide},
      {"a short picture in large tiles", short_in_big_tiles, strip_of},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string bytes = testkit::tiff_file(c.spec);
    const Picture got = decode(bytes);
    ASSERT_EQ(got.mode(), c.expected.mode()) << mode_name(got.mode());
    EXPECT_EQ(first_difference(got, c.expected), -1);
    EXPECT_TRUE(same_array(decode_bgr(bytes), to_bgr(convert(c.expected, Mode::RGB))));
  }
}

// A fax strip whose data ends after 16 of its 100 rows: libtiff's decoder
// reports the strip whole, and the rows it never reached are white (zero
// samples, white-is-zero), whatever the memory held before.
TEST(TiffLayouts, AFaxStripThatEndsEarlyLeavesItsOtherRowsWhite) {
  testkit::TiffSpec fax;
  fax.width = 57;
  fax.height = 100;
  fax.samples = 1;
  fax.bits = 1;
  fax.photometric = 0;
  fax.compression = 4;
  fax.pieces = {std::string(2, '\xFF')};  // in group 4 an all-white row is one bit "1"
  const std::string bytes = testkit::tiff_file(fax);
  for (int round = 0; round < 3; ++round) {
    {  // leave freed memory of the strip's size full of ones behind
      std::vector<std::unique_ptr<uint8_t[]>> dirty;
      for (int i = 0; i < 8; ++i) {
        dirty.push_back(std::make_unique<uint8_t[]>(800));
        std::memset(dirty.back().get(), 0x55, 800);
      }
    }
    const Picture got = decode(bytes);
    ASSERT_EQ(got.mode(), Mode::L);
    EXPECT_EQ(cv::countNonZero(got.mat() != 255), 0) << "round " << round;
    EXPECT_EQ(cv::countNonZero(decode_bgr(bytes).reshape(1) != 255), 0) << "round " << round;
  }
}

TEST(Decode, OtherFormatsAndGarbageAreNotPictures) {
  const std::vector<std::string> not_pictures = {
      "GIF89a\x01\x00\x01\x00\x00\x00\x00;", "RIFF\x1a\x00\x00\x00WEBPVP8 ", "P6\n1 1\n", "BM", "II*",
      std::string("\xFF\xD8\xFF", 3), std::string("\x89PNG\r\n\x1a\n", 8), "P7\nWIDTH 1\n", "GIF90a",
      "<svg xmlns=\"http://www.w3.org/2000/svg\"/>", "RIFF\x1a\x00\x00\x00WAVEfmt "};
  for (const std::string& bytes : not_pictures) {
    const auto f = failure_of([&] { decode(bytes); });
    EXPECT_EQ(f.kind, "ValueError") << bytes;
    EXPECT_EQ(f.message.rfind("cannot identify image file", 0), 0u) << f.message;
    EXPECT_EQ(failure_of([&] { decode_bgr(bytes); }).kind, "ValueError");
    EXPECT_EQ(failure_of([&] { probe(bytes); }).kind, "ValueError");
  }
}

// ------------------------------------------------------------ encoding

// The pattern data/encoded/opencv_encode.cpp encoded.
cv::Mat pattern(int w, int h, int channels, unsigned seed) {
  cv::Mat m(h, w, CV_8UC(channels));
  std::mt19937 rng(seed);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      for (int c = 0; c < channels; ++c)
        m.ptr<uint8_t>(y)[x * channels + c] =
            static_cast<uint8_t>(((x * (c + 1) * 3 + y * 5) % 256 + static_cast<int>(rng() % 40)) % 256);
  return m;
}

TEST(GoldenEncode, PngBmpAndTiffBytesEqualOpenCvsWriters) {
  const cv::Mat bgr = pattern(40, 160, 3, 3), grey = pattern(40, 160, 1, 103), bgra = pattern(40, 160, 4, 203);
  EXPECT_TRUE(encode_bgr(bgr, ".png", 75) == data_file("encoded/bgr.png"));
  EXPECT_TRUE(encode_bgr(bgr, ".bmp", 75) == data_file("encoded/bgr.bmp"));
  EXPECT_TRUE(encode_bgr(bgr, ".tif", 75) == data_file("encoded/bgr.tif"));
  EXPECT_TRUE(encode_bgr(bgr, ".TIFF", 75) == data_file("encoded/bgr.tif"));
  EXPECT_TRUE(encode_png(from_bgr(bgr)) == data_file("encoded/bgr.png"));
  EXPECT_TRUE(encode_png(Picture(grey, Mode::L)) == data_file("encoded/grey.png"));
  cv::Mat rgba;
  cv::cvtColor(bgra, rgba, cv::COLOR_BGRA2RGBA);
  EXPECT_TRUE(encode_png(Picture(rgba, Mode::RGBA)) == data_file("encoded/bgra.png"));
}

TEST(Encode, BySuffixFromBgrArrays) {
  const cv::Mat bgr = pattern(31, 17, 3, 9);
  // JPEG from the array is the picture's JPEG (no channel swap changes it).
  EXPECT_TRUE(encode_bgr(bgr, ".jpg", 75) == encode_jpeg(from_bgr(bgr), 75));
  EXPECT_TRUE(encode_bgr(bgr, ".JPEG", 90) == encode_jpeg(from_bgr(bgr), 90));
  for (const char* lossless : {".png", ".bmp", ".tif", ".tiff"}) {
    EXPECT_TRUE(same_array(decode_bgr(encode_bgr(bgr, lossless, 75)), bgr)) << lossless;
  }
  // A region of a wider array (rows not contiguous) is written as itself.
  const cv::Mat wide = pattern(50, 17, 3, 9);
  const cv::Mat roi = wide(cv::Rect(7, 0, 31, 17));
  EXPECT_TRUE(same_array(decode_bgr(encode_bgr(roi, ".bmp", 75)), roi.clone()));
  EXPECT_EQ(failure_of([&] { encode_bgr(bgr, ".gif", 75); }).message, "unknown file extension: .gif");
  EXPECT_EQ(failure_of([&] { encode_bgr(bgr, "", 75); }).message, "unknown file extension: ");
  EXPECT_EQ(failure_of([&] { encode_bgr(cv::Mat(4, 4, CV_8UC4), ".png", 75); }).kind, "ValueError");
  EXPECT_EQ(failure_of([&] { encode_bgr(cv::Mat(0, 0, CV_8UC3), ".png", 75); }).kind, "ValueError");
  EXPECT_EQ(failure_of([&] { encode_bgr(bgr, ".jpg", 101); }).kind, "ValueError");
}

TEST(DecodeBuffers, PicturesTakeTheKeptMemoryWhichGrowsOnlyWhenNeeded) {
  const auto jpeg = [](int w, int h) { return encode_bgr(pattern(w, h, 3, 5), ".jpg", 90); };
  const std::string large = jpeg(64, 48), small = jpeg(20, 10), larger = jpeg(80, 60);
  DecodeBuffers buffers;
  const cv::Mat a = decode_bgr(large.data(), large.size(), buffers).clone();
  const uint8_t* kept = decode_bgr(large.data(), large.size(), buffers).data;
  // A smaller picture lands in the same memory; a larger one gets more.
  const cv::Mat b = decode_bgr(small.data(), small.size(), buffers);
  EXPECT_EQ(b.data, kept);
  EXPECT_TRUE(same_array(b, decode_bgr(small)));
  const cv::Mat c = decode_bgr(larger.data(), larger.size(), buffers);
  EXPECT_TRUE(same_array(c, decode_bgr(larger)));
  EXPECT_TRUE(same_array(decode_bgr(large.data(), large.size(), buffers), a));
  // A damaged file leaves the buffers usable.
  const std::string cut = large.substr(0, 20);
  EXPECT_EQ(failure_of([&] { decode_bgr(cut.data(), cut.size(), buffers); }).kind, "ValueError");
  EXPECT_TRUE(same_array(decode_bgr(small.data(), small.size(), buffers), decode_bgr(small)));
}

}  // namespace
}  // namespace zantrel::imaging::testing
