// Pictures, modes, crops, decoding errors and encoding round trips.
#include <gtest/gtest.h>

#include <thread>

#include "common/errors.h"
#include "fixtures/crafted_pictures.h"
#include "imaging/picture.h"

namespace zantrel::imaging {
namespace {

// Fills every channel with (x*7 + y*13 + c*50) % 256, going through stride() so row padding is
// never written; neighbouring pixels and channels always differ, e.g. x=1, y=1, c=2 gives 7+13+100
// = 120.
Picture gradient(int w, int h, Mode mode) {
  Picture p(w, h, mode);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      for (int c = 0; c < p.channels(); ++c)
        p.data()[y * p.stride() + x * p.channels() + c] = static_cast<uint8_t>((x * 7 + y * 13 + c * 50) % 256);
  return p;
}

// Five RGBA pixels of 4 bytes give a 20-byte stride, and a new picture starts all zero.
TEST(Picture, ModesSizesAndSharing) {
  Picture p(5, 3, Mode::RGBA);
  EXPECT_EQ(p.width(), 5);
  EXPECT_EQ(p.height(), 3);
  EXPECT_EQ(p.channels(), 4);
  EXPECT_EQ(p.stride(), 20u);
  EXPECT_EQ(cv::countNonZero(p.mat().reshape(1)), 0);
  // A plain copy shares the pixel memory while clone() owns its own, so the write of 9 shows
  // through the first and not the second.
  Picture shared = p;
  Picture copy = p.clone();
  p.data()[0] = 9;
  EXPECT_EQ(shared.data()[0], 9);
  EXPECT_EQ(copy.data()[0], 0);
  EXPECT_STREQ(mode_name(Mode::L), "L");
  EXPECT_STREQ(mode_name(Mode::RGBA), "RGBA");
  // A Mat whose channel count or depth does not fit the mode is refused, not converted.
  EXPECT_THROW(Picture(cv::Mat(2, 2, CV_8UC3), Mode::L), ValueError);
  EXPECT_THROW(Picture(cv::Mat(2, 2, CV_16UC3), Mode::RGB), ValueError);
}

// Codes 0 to 5 each name one filter; any other code throws rather than falling back to a default.
TEST(Picture, FilterCodes) {
  EXPECT_EQ(filter_from_code(0), Filter::Nearest);
  EXPECT_EQ(filter_from_code(1), Filter::Lanczos);
  EXPECT_EQ(filter_from_code(2), Filter::Bilinear);
  EXPECT_EQ(filter_from_code(3), Filter::Bicubic);
  EXPECT_EQ(filter_from_code(4), Filter::Box);
  EXPECT_EQ(filter_from_code(5), Filter::Hamming);
  EXPECT_THROW(filter_from_code(9), ValueError);
  EXPECT_THROW(filter_from_code(-1), ValueError);
}

TEST(Convert, RgbaDropsAlphaWithoutCompositingAndGreyRepeats) {
  Picture rgba(2, 1, Mode::RGBA);
  // The first pixel has alpha 0; its colour still comes through unchanged, which shows that alpha
  // is dropped rather than composited onto a background.
  const uint8_t px[] = {10, 20, 30, 0, 200, 100, 50, 128};
  std::copy(std::begin(px), std::end(px), rgba.data());
  const Picture rgb = convert(rgba, Mode::RGB);
  EXPECT_EQ(std::vector<uint8_t>(rgb.data(), rgb.data() + 6), (std::vector<uint8_t>{10, 20, 30, 200, 100, 50}));

  Picture grey(2, 1, Mode::L);
  grey.data()[0] = 7;
  grey.data()[1] = 250;
  const Picture g3 = convert(grey, Mode::RGB);
  EXPECT_EQ(std::vector<uint8_t>(g3.data(), g3.data() + 6), (std::vector<uint8_t>{7, 7, 7, 250, 250, 250}));
  const Picture g4 = convert(grey, Mode::RGBA);
  // Converting to RGBA from a mode without alpha adds a fully opaque alpha of 255.
  EXPECT_EQ(g4.data()[3], 255);
  EXPECT_EQ(convert(rgb, Mode::RGBA).data()[3], 255);
  // The same mode shares the pixels.
  EXPECT_EQ(convert(rgb, Mode::RGB).data(), rgb.data());
}

TEST(Convert, BgrArraysBothWays) {
  const Picture rgb = gradient(4, 3, Mode::RGB);
  const cv::Mat bgr = to_bgr(rgb);
  ASSERT_EQ(bgr.type(), CV_8UC3);
  // Only channels 0 and 2 trade places between the RGB picture and the BGR Mat.
  EXPECT_EQ(bgr.at<cv::Vec3b>(1, 2)[0], rgb.mat().at<cv::Vec3b>(1, 2)[2]);
  EXPECT_EQ(bgr.at<cv::Vec3b>(1, 2)[2], rgb.mat().at<cv::Vec3b>(1, 2)[0]);
  const Picture back = from_bgr(bgr);
  EXPECT_EQ(back.mode(), Mode::RGB);
  EXPECT_EQ(cv::norm(back.mat(), rgb.mat(), cv::NORM_INF), 0.0);
  // Grey and RGBA become three-channel BGR.
  EXPECT_EQ(to_bgr(gradient(4, 3, Mode::L)).type(), CV_8UC3);
  const Picture rgba = gradient(4, 3, Mode::RGBA);
  EXPECT_EQ(cv::norm(to_bgr(rgba), to_bgr(convert(rgba, Mode::RGB)), cv::NORM_INF), 0.0);
  // from_bgr takes three-channel Mats only; four-channel and single-channel input both throw.
  EXPECT_THROW(from_bgr(cv::Mat(2, 2, CV_8UC4)), ValueError);
  EXPECT_THROW(from_bgr(cv::Mat(2, 2, CV_8UC1)), ValueError);
}

TEST(Crop, EmptyAndInvertedBoxes) {
  const Picture p = gradient(10, 8, Mode::RGB);
  // The arguments are left, top, right, bottom: right equals left here, so the crop is 0 wide and
  // 7 - 2 = 5 high, and it is still accepted.
  const Picture empty = crop(p, 3, 2, 3, 7);
  EXPECT_EQ(empty.width(), 0);
  EXPECT_EQ(empty.height(), 5);
  EXPECT_EQ(empty.mode(), Mode::RGB);
  EXPECT_TRUE(empty.empty());
  // A box with right before left, or bottom before top, throws.
  EXPECT_THROW(crop(p, 5, 0, 4, 3), ValueError);
  EXPECT_THROW(crop(p, 0, 5, 3, 4), ValueError);
  // A crop owns its pixels.
  Picture c = crop(p, 1, 1, 4, 4);
  // p.stride() + 3 is channel 0 of pixel (1, 1), the crop's first byte; writing a different value
  // there would change p as well if the crop shared its rows.
  c.data()[0] = 255 - p.data()[p.stride() + 3];
  EXPECT_NE(c.data()[0], p.data()[p.stride() + 3]);
}

TEST(Decode, GarbageAndMissingFilesGiveClearErrors) {
  EXPECT_THROW(decode(std::string("this is not a picture at all")), ValueError);
  EXPECT_THROW(decode(std::string()), ValueError);
  EXPECT_THROW(decode(nullptr, 0), ValueError);
  // A PNG cut short.
  const std::string png = encode_png(gradient(30, 20, Mode::RGB));
  // The first 40 bytes of the PNG, far short of its pixel data.
  EXPECT_THROW(decode(png.substr(0, 40)), ValueError);
  try {
    load("/nonexistent/folder/picture.png");
    FAIL();
  } catch (const ValueError& e) {
    // The error for a missing file names the path it tried.
    EXPECT_NE(std::string(e.what()).find("picture.png"), std::string::npos);
  }
}

TEST(Decode, SixteenBitGreyKeepsItsHighByte) {
  // Clipping 16-bit samples to 0..255 (as one reference library does) would
  // turn most of such a picture white; the high byte keeps the picture.
  const std::vector<uint16_t> samples = {77, 255, 1077, 65535};
  const std::string files[] = {testkit::png_file(4, 1, 16, 0, testkit::png_rows_16bit(4, 1, 1, samples)),
                               testkit::tiff_file(4, 1, 1, 16, 1, testkit::le_16bit(samples))};
  for (const std::string& bytes : files) {
    const Picture p = convert(decode(bytes), Mode::RGB);
    // Each value is the high byte of its sample: 77 and 255 give 0, 1077 >> 8 gives 4, 65535 >> 8
    // gives 255.
    const uint8_t expected[4] = {0, 0, 4, 255};
    for (int x = 0; x < 4; ++x)
      for (int c = 0; c < 3; ++c) EXPECT_EQ(p.mat().at<cv::Vec3b>(0, x)[c], expected[x]) << bytes.substr(0, 3) << " " << x;
  }
}

TEST(Encode, PngRoundTripsEveryMode) {
  for (Mode m : {Mode::L, Mode::RGB, Mode::RGBA}) {
    const Picture p = gradient(17, 9, m);
    // PNG is lossless, so each mode must come back with the same mode and identical bytes.
    const Picture back = decode(encode_png(p));
    EXPECT_EQ(back.mode(), m);
    EXPECT_EQ(cv::norm(back.mat(), p.mat(), cv::NORM_INF), 0.0) << mode_name(m);
  }
}

TEST(Encode, JpegKeepsChannelOrderAndQualityMatters) {
  // A flat red picture must come back red, not blue.
  Picture red(32, 16, Mode::RGB);
  cv::Mat pixels = red.mat();  // shares the rows
  // Channel 0 of an RGB picture is red, so a swapped channel order would bring back about 20 in
  // px[0] and 220 in px[2].
  pixels.setTo(cv::Scalar(220, 30, 20));
  const Picture back = decode(encode_jpeg(red, 90));
  EXPECT_EQ(back.mode(), Mode::RGB);
  EXPECT_EQ(back.width(), 32);
  EXPECT_EQ(back.height(), 16);
  const cv::Vec3b px = back.mat().at<cv::Vec3b>(8, 16);
  EXPECT_NEAR(px[0], 220, 3);
  EXPECT_NEAR(px[1], 30, 3);
  EXPECT_NEAR(px[2], 20, 3);

  const Picture busy = gradient(64, 64, Mode::RGB);
  // On a busy picture a lower quality must give a smaller file.
  EXPECT_LT(encode_jpeg(busy, 10).size(), encode_jpeg(busy, 95).size());
  const std::string grey = encode_jpeg(gradient(16, 16, Mode::L), 80);
  EXPECT_EQ(decode(grey).mode(), Mode::L);

  // JPEG takes neither alpha, quality outside 0 to 100, nor a crop of width 0.
  EXPECT_THROW(encode_jpeg(gradient(4, 4, Mode::RGBA), 80), ValueError);
  EXPECT_THROW(encode_jpeg(busy, 101), ValueError);
  EXPECT_THROW(encode_jpeg(busy, -1), ValueError);
  EXPECT_THROW(encode_jpeg(crop(busy, 3, 3, 3, 9), 80), ValueError);
}

// A thread keeps the weights of its last few resizes: more sizes than it
// keeps, visited over and over in turn, give the pixels of resizes made on
// threads that have kept nothing.
TEST(Resize, KeptWeightsGiveThePixelsOfFreshOnes) {
  const cv::Mat source = gradient(97, 61, Mode::RGB).mat();
  struct Target {
    int width, height;
    Filter filter;
  };
  std::vector<Target> targets;
  // 40 sizes: more kernels than a thread keeps.
  for (int i = 0; i < 40; ++i) targets.push_back({20 + 7 * i, 15 + 3 * i, i % 2 ? Filter::Lanczos : Filter::Bicubic});
  std::vector<cv::Mat> expected;
  for (const Target& t : targets) {
    cv::Mat out;
    // Each expected result is made on a new thread that has resized nothing before.
    std::thread([&] { out = resize(source, t.width, t.height, t.filter); }).join();
    expected.push_back(out);
  }
  // Three passes over all 40 targets in turn, so every result after the first pass comes from a
  // thread that has already resized many other sizes.
  for (int round = 0; round < 3; ++round) {
    for (std::size_t i = 0; i < targets.size(); ++i) {
      const cv::Mat out = resize(source, targets[i].width, targets[i].height, targets[i].filter);
      ASSERT_EQ(cv::norm(out, expected[i], cv::NORM_INF), 0.0) << "round " << round << ", target " << i;
    }
  }
}

TEST(Resize, RefusesEmptyTargetsAndSources) {
  const Picture p = gradient(8, 8, Mode::RGB);
  // Zero or negative target sizes, an empty source and a 16-bit Mat all throw.
  EXPECT_THROW(resize(p, 0, 5, Filter::Bilinear), ValueError);
  EXPECT_THROW(resize(p, 5, -1, Filter::Lanczos), ValueError);
  EXPECT_THROW(resize(crop(p, 2, 2, 2, 6), 5, 5, Filter::Bilinear), ValueError);
  EXPECT_THROW(resize(cv::Mat(4, 4, CV_16UC3), 2, 2, Filter::Bilinear), ValueError);
}

TEST(Resize, SameSizeIsAnExactCopy) {
  // Even RGBA, which a premultiplied round trip would change.
  const Picture p = gradient(9, 7, Mode::RGBA);
  // Every filter code from 0 to 5: the result is a new buffer holding exactly the source's bytes.
  for (int f = 0; f <= 5; ++f) {
    const Picture q = resize(p, 9, 7, filter_from_code(f));
    EXPECT_NE(q.data(), p.data());
    EXPECT_EQ(cv::norm(q.mat(), p.mat(), cv::NORM_INF), 0.0);
  }
}

TEST(Thumbnail, FitsAndNeverEnlarges) {
  const Picture big = gradient(1920, 1080, Mode::RGB);
  // 1920 x 1080 must fit a 480 x 480 box; width is the tighter side, with a scale of 480 / 1920 =
  // 0.25, giving 480 x 270.
  const Picture t = thumbnail(big, 480, 480, Filter::Lanczos);
  EXPECT_EQ(t.width(), 480);
  EXPECT_EQ(t.height(), 270);
  const Picture small = gradient(300, 200, Mode::RGB);
  // 300 x 200 already fits inside the box, so its size is kept and the picture is not enlarged.
  const Picture same = thumbnail(small, 480, 480, Filter::Lanczos);
  EXPECT_EQ(same.width(), 300);
  EXPECT_EQ(same.height(), 200);
  // A box of width 0 is refused.
  EXPECT_THROW(thumbnail_size(10, 10, 0, 5), ValueError);
}

}  // namespace
}  // namespace zantrel::imaging
