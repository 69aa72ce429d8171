// WebP, GIF and PNM against the same pictures in PNG: pixel for pixel for the
// lossless forms, within the codec's tolerance for lossy WebP. Every file is
// read from bytes, from a file and into kept buffers, as a picture and as the
// BGR array, and probed. The files are made here from the pictures (libwebp,
// giflib and the test kit's PNM writer).
#include <gtest/gtest.h>

#include <opencv2/core.hpp>

#include <cmath>

#include "fixtures/errors.h"
#include "fixtures/picture_files.h"
#include "fixtures/temp_home.h"
#include "goldens.h"
#include "imaging/picture.h"

namespace zantrel::imaging::testing {
namespace {

using namespace testkit;

bool same_array(const cv::Mat& a, const cv::Mat& b) {
  return a.size() == b.size() && a.type() == b.type() && (a.empty() || cv::norm(a, b, cv::NORM_INF) == 0);
}

// A picture with every kind of sample: ramps, noise, hard edges; RGBA adds
// alpha 0, half and whole.
Picture rich(int w, int h, Mode mode) {
  Picture p(w, h, mode);
  const int ch = p.channels();
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      uint8_t* d = p.data() + y * p.stride() + x * ch;
      const int noise = (x * 7919 + y * 104729) % 23;
      d[0] = static_cast<uint8_t>(x * 255 / (w - 1));
      if (ch >= 3) {
        d[1] = static_cast<uint8_t>((y * 255 / (h - 1) + noise) % 256);
        d[2] = static_cast<uint8_t>(x > w / 2 ? 240 : 20 + noise);
      }
      if (ch == 4) d[3] = static_cast<uint8_t>(y < h / 4 ? 0 : y < h / 2 ? 128 : 255);
    }
  return p;
}

// A smooth picture (ramps), as photographs are where lossy coding is meant.
Picture smooth(int w, int h, Mode mode) {
  Picture p = rich(w, h, mode);
  const int ch = p.channels();
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      uint8_t* d = p.data() + y * p.stride() + x * ch;
      d[1] = static_cast<uint8_t>(y * 255 / (h - 1));
      d[2] = static_cast<uint8_t>((d[0] + d[1]) / 2);
    }
  return p;
}

// 256 colours at most (8 x 8 x 4), for GIF; RGBA marks a block transparent
// (alpha 0 over black: a GIF keeps one colour for all its transparent pixels).
Picture few_colours(int w, int h, Mode mode) {
  Picture p(w, h, mode);
  const int ch = p.channels();
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      uint8_t* d = p.data() + y * p.stride() + x * ch;
      const bool clear = ch == 4 && x < w / 3 && y < h / 2;
      d[0] = clear ? 0 : static_cast<uint8_t>(x * 8 / w * 36);
      d[1] = clear ? 0 : static_cast<uint8_t>(y * 8 / h * 36);
      d[2] = clear ? 0 : static_cast<uint8_t>((x + y) % 4 * 85);
      if (ch == 4) d[3] = clear ? 0 : 255;
    }
  return p;
}

// The decoded picture of `bytes` against `expected` (what its PNG decodes
// to): same mode and, at `min_psnr` 0, the same pixels, else a peak
// signal-to-noise ratio of at least that. Every way of reading the file
// agrees with the first, and the probe gives the format and size.
void expect_reads_as(const std::string& bytes, const Picture& expected, Format format, double min_psnr = 0) {
  const Picture png = decode(encode_png(expected));
  const Picture got = decode(bytes);
  ASSERT_EQ(got.mode(), png.mode()) << mode_name(got.mode());
  if (min_psnr == 0) {
    EXPECT_EQ(first_difference(got, png), -1);
  } else {
    ASSERT_EQ(got.mat().size(), png.mat().size());
    EXPECT_GE(cv::PSNR(got.mat(), png.mat()), min_psnr);
  }
  const cv::Mat bgr = decode_bgr(bytes);
  EXPECT_TRUE(same_array(bgr, to_bgr(convert(got, Mode::RGB))));
  DecodeBuffers buffers;
  EXPECT_TRUE(same_array(decode_bgr(bytes.data(), bytes.size(), buffers), bgr));
  TempDir dir;
  write_file(dir / "picture", bytes);
  EXPECT_TRUE(same_array(load_bgr(dir / "picture"), bgr));
  EXPECT_TRUE(same_array(load_bgr(dir / "picture", buffers), bgr));
  EXPECT_EQ(first_difference(load(dir / "picture"), got), -1);
  const ImageHeader h = probe(bytes);
  EXPECT_EQ(h.format, format);
  EXPECT_EQ(h.width, expected.width());
  EXPECT_EQ(h.height, expected.height());
}

// ------------------------------------------------------------ WebP

TEST(WebP, LosslessAndLossyAgainstPng) {
  const Picture rgb = rich(61, 37, Mode::RGB), rgba = rich(61, 37, Mode::RGBA);
  const Picture photo = smooth(61, 37, Mode::RGB), photo_rgba = smooth(61, 37, Mode::RGBA);
  struct Case {
    const char* what;
    std::string bytes;
    const Picture& expected;
    double min_psnr;
  };
  const Case cases[] = {
      {"lossless RGB", webp_file(rgb, true), rgb, 0},
      {"lossless RGBA (colours under alpha 0 kept)", webp_file(rgba, true), rgba, 0},
      // Lossy: the colours within the codec's loss (alpha is coded losslessly).
      {"lossy RGB at 95", webp_file(photo, false, 95), photo, 38},
      {"lossy RGB at 50", webp_file(photo, false, 50), photo, 30},
      {"lossy RGBA at 95", webp_file(photo_rgba, false, 95), photo_rgba, 38},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    expect_reads_as(c.bytes, c.expected, Format::Webp, c.min_psnr);
  }
}

TEST(WebP, AnAnimationGivesItsFirstFrame) {
  const Picture first = few_colours(40, 30, Mode::RGB), second = rich(40, 30, Mode::RGB);
  const std::string bytes = animated_webp_file({first, second});
  const Picture got = decode(bytes);
  EXPECT_EQ(first_difference(convert(got, Mode::RGB), first), -1);
  EXPECT_TRUE(same_array(decode_bgr(bytes), to_bgr(first)));
  EXPECT_EQ(probe(bytes).width, 40);
}

// ------------------------------------------------------------ GIF

TEST(Gif, EveryLayoutAgainstPng) {
  const Picture rgb = few_colours(53, 41, Mode::RGB), rgba = few_colours(53, 41, Mode::RGBA);
  GifOptions interlaced;
  interlaced.interlaced = true;
  GifOptions local;
  local.local_table = true;
  GifOptions two_frames;
  two_frames.second_frame = few_colours(53, 41, Mode::RGB).clone();
  cv::Mat second = two_frames.second_frame->mat();
  second.setTo(cv::Scalar(0, 0, 0));  // all black: nothing of it may show
  struct Case {
    const char* what;
    std::string bytes;
    const Picture& expected;
  };
  const Case cases[] = {
      {"RGB", gif_file(rgb), rgb},
      {"interlaced", gif_file(rgb, interlaced), rgb},
      {"local colour table", gif_file(rgb, local), rgb},
      {"transparent colour: RGBA", gif_file(rgba), rgba},
      {"interlaced with transparency", gif_file(rgba, interlaced), rgba},
      {"two frames: the first", gif_file(rgb, two_frames), rgb},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    expect_reads_as(c.bytes, c.expected, Format::Gif);
  }
}

TEST(Gif, AFrameOnALargerScreenSitsOnTheBackground) {
  const Picture frame = few_colours(20, 10, Mode::RGB);
  GifOptions o;
  o.left = 5;
  o.top = 3;
  o.screen_width = 32;
  o.screen_height = 16;
  o.background = 1;  // the colour of the frame's second palette entry
  // The expected screen: the background colour, the frame at its place.
  const uint8_t* bg = frame.data() + frame.channels();  // the second colour met, at (1, 0)
  ASSERT_NE(std::vector<uint8_t>(bg, bg + 3), std::vector<uint8_t>(frame.data(), frame.data() + 3));
  Picture screen(32, 16, Mode::RGB);
  cv::Mat rows = screen.mat();  // the same pixels
  rows.setTo(cv::Scalar(bg[0], bg[1], bg[2]));
  frame.mat().copyTo(rows(cv::Rect(5, 3, 20, 10)));
  expect_reads_as(gif_file(frame, o), screen, Format::Gif);

  // A frame beyond the screen widens the picture.
  o.screen_width = 8;
  o.screen_height = 4;
  const std::string wide = gif_file(frame, o);
  EXPECT_EQ(probe(wide).width, 25);
  EXPECT_EQ(probe(wide).height, 13);
  const Picture got = decode(wide);
  EXPECT_EQ(first_difference(crop(got, 5, 3, 25, 13), frame), -1);
}

// ------------------------------------------------------------ PNM

TEST(Pnm, EveryKindAgainstPng) {
  const Picture rgb = rich(29, 17, Mode::RGB);
  const Picture grey = convert(rgb, Mode::L);
  Picture bitmap = grey.clone();
  for (int y = 0; y < bitmap.height(); ++y)
    for (int x = 0; x < bitmap.width(); ++x) bitmap.data()[y * bitmap.stride() + x] = (x * y) % 3 ? 255 : 0;
  struct Case {
    const char* what;
    std::string bytes;
    const Picture& expected;
  };
  const Case cases[] = {
      {"P1 plain bitmap", pnm_file(bitmap, 1), bitmap},
      {"P4 raw bitmap", pnm_file(bitmap, 4), bitmap},
      {"P2 plain grey", pnm_file(grey, 2), grey},
      {"P5 raw grey", pnm_file(grey, 5), grey},
      {"P3 plain RGB", pnm_file(rgb, 3), rgb},
      {"P6 raw RGB", pnm_file(rgb, 6), rgb},
      {"P5 16-bit", pnm_file(grey, 5, 65535), grey},
      {"P6 16-bit", pnm_file(rgb, 6, 65535), rgb},
      {"P3 16-bit", pnm_file(rgb, 3, 65535), rgb},
      {"P6 10-bit (scaled back)", pnm_file(rgb, 6, 1023), rgb},
      {"P2 12-bit with comments", pnm_file(grey, 2, 4095, true), grey},
      {"P4 with comments", pnm_file(bitmap, 4, 1, true), bitmap},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    expect_reads_as(c.bytes, c.expected, Format::Pnm);
  }
}

TEST(Pnm, SamplesBecomeEightBits) {
  struct Case {
    std::string file;
    std::vector<uint8_t> grey;
  };
  const Case cases[] = {
      // Scaled to 0..255, rounded.
      {"P2 4 1 15 0 7 8 15\n", {0, 119, 136, 255}},
      {"P2 3 1 1 0 1 1\n", {0, 255, 255}},
      {"P2 3 1 1000 0 500 999\n", {0, 128, 255}},
      // A maximum of 65535 keeps the high byte (as 16-bit PNG and TIFF do).
      {std::string("P5 3 1 65535\n\x00\xff\x7f\xff\xff\x00", 19), {0, 127, 255}},
      // Plain bitmap digits need no white space; 1 is black.
      {"P1\n4 1\n1001\n", {0, 255, 255, 0}},
      // Only the first picture of a file is read.
      {"P2 2 1 255 9 10\nP2 2 1 255 1 1\n", {9, 10}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const Picture p = decode(c.file);
    ASSERT_EQ(p.mode(), Mode::L);
    ASSERT_EQ(p.width(), static_cast<int>(c.grey.size()));
    EXPECT_EQ(std::vector<uint8_t>(p.data(), p.data() + p.width()), c.grey);
  }
}

}  // namespace
}  // namespace zantrel::imaging::testing
