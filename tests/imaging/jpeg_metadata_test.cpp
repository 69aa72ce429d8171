// A JPEG kept less its metadata: which segments go, which stay byte for
// byte, and which files are refused (to be encoded instead).
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "imaging/picture.h"

namespace zantrel::imaging {
namespace {

// A 40 x 24 JPEG as our encoder writes it: SOI, a 16-byte JFIF header
// without thumbnail, tables, frame, scan, EOI.
std::string plain_jpeg() {
  cv::Mat bgr(24, 40, CV_8UC3);
  for (int y = 0; y < bgr.rows; ++y)
    for (int x = 0; x < bgr.cols; ++x) bgr.at<cv::Vec3b>(y, x) = cv::Vec3b(x * 6, y * 10, (x + y) * 4);
  return encode_bgr(bgr, ".jpg", 85);
}

std::string segment(uint8_t marker, const std::string& body) {
  const size_t length = body.size() + 2;
  return std::string{'\xFF', static_cast<char>(marker), static_cast<char>(length >> 8),
                     static_cast<char>(length & 0xFF)} +
         body;
}

constexpr size_t kAfterJfif = 2 + 18;  // SOI and the 16-byte JFIF segment

// `plain` with segments put in after its JFIF header (and optionally in
// place of it) and bytes after its end.
std::string dressed(const std::string& plain, const std::string& segments, const std::string& trailing = "",
                    bool drop_jfif = false) {
  return plain.substr(0, drop_jfif ? 2 : kAfterJfif) + segments + plain.substr(kAfterJfif) + trailing;
}

size_t frame_offset(const std::string& jpeg) { return jpeg.find("\xFF\xC0"); }

// The pieces of a kept file joined, or none.
std::optional<std::string> joined_pieces(std::string_view jpeg, int width, int height, std::size_t max_pieces = 64) {
  const auto pieces = jpeg_without_metadata_pieces(jpeg, width, height, max_pieces);
  if (!pieces) return std::nullopt;
  std::string out;
  for (std::string_view piece : *pieces) out.append(piece);
  return out;
}

TEST(JpegWithoutMetadata, MetadataGoesThePictureStaysByteForByte) {
  const std::string plain = plain_jpeg();
  ASSERT_EQ(plain.substr(2, 4), std::string("\xFF\xE0\x00\x10", 4));
  const std::string exif = segment(0xE1, std::string("Exif\0\0", 6) + "GPSLatitude 51.5 N; camera serial 123");
  const std::string xmp = segment(0xE1, "http://ns.adobe.com/xap/1.0/\0<x:xmpmeta>owner</x:xmpmeta>");
  const std::string iptc = segment(0xED, "Photoshop 3.0\0 caption");
  const std::string comment = segment(0xFE, "taken at home");
  const std::string mpf = segment(0xE2, std::string("MPF\0", 4) + "second picture index");
  const std::string icc = segment(0xE2, std::string("ICC_PROFILE\0\x01\x01", 14) + "profile bytes");
  const std::string adobe = segment(0xEE, std::string("Adobe\0\x64\0\0\0\0\x01", 12));
  const std::string jfif_thumb =
      segment(0xE0, std::string("JFIF\0\x01\x02\x01\x00\x48\x00\x48\x01\x01", 14) + "rgb");
  const std::string jfif_no_thumb = segment(0xE0, std::string("JFIF\0\x01\x02\x01\x00\x48\x00\x48\0\0", 14));

  struct Case {
    const char* what;
    std::string in, expected;
  };
  const Case cases[] = {
      {"as our encoder writes it", plain, plain},
      {"EXIF, XMP, IPTC, comment, second-picture index",
       dressed(plain, exif + xmp + iptc + comment + mpf), plain},
      {"an appended video after the end", dressed(plain, exif, std::string("\0\0\0\x18" "ftypmp42", 12)), plain},
      {"ICC profile and Adobe segment kept", dressed(plain, exif + icc + adobe + comment), dressed(plain, icc + adobe)},
      {"JFIF thumbnail left out", dressed(plain, jfif_thumb, "", true), dressed(plain, jfif_no_thumb, "", true)},
      {"no JFIF header", dressed(plain, exif, "", true), plain.substr(0, 2) + plain.substr(kAfterJfif)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto kept = jpeg_without_metadata(c.in, 40, 24);
    ASSERT_TRUE(kept.has_value());
    EXPECT_TRUE(*kept == c.expected);
    // The pieces the server writes without a copy make the same bytes.
    EXPECT_EQ(joined_pieces(c.in, 40, 24), c.expected);
    // The picture decodes to the same pixels.
    EXPECT_EQ(cv::norm(decode_bgr(*kept), decode_bgr(plain), cv::NORM_INF), 0.0);
  }
}

TEST(JpegWithoutMetadata, FilesThatAreNotKeptAsTheyAre) {
  const std::string plain = plain_jpeg();
  const size_t frame = frame_offset(plain);
  ASSERT_NE(frame, std::string::npos);
  auto with_byte = [&](size_t at, char value) {
    std::string changed = plain;
    changed[at] = value;
    return changed;
  };
  // Bytes put in at the start of the compressed data, after the scan header.
  const size_t scan = plain.find("\xFF\xDA");
  ASSERT_NE(scan, std::string::npos);
  const size_t data = scan + 2 + ((static_cast<uint8_t>(plain[scan + 2]) << 8) | static_cast<uint8_t>(plain[scan + 3]));
  auto in_scan = [&](const std::string& bytes) { return plain.substr(0, data) + bytes + plain.substr(data); };
  struct Case {
    const char* what;
    std::string data;
    int width, height;
  };
  const Case cases[] = {
      {"another size", plain, 40, 25},
      {"another width", plain, 24, 24},
      {"cut short (no end marker)", plain.substr(0, plain.size() - 2), 40, 24},
      {"cut in the scan", plain.substr(0, plain.size() / 2), 40, 24},
      {"arithmetic coding", with_byte(frame + 1, '\xC9'), 40, 24},
      {"lossless", with_byte(frame + 1, '\xC3'), 40, 24},
      {"12-bit samples", with_byte(frame + 4, 12), 40, 24},
      {"four components (CMYK)", with_byte(frame + 9, 4), 40, 24},
      {"a segment longer than the file", plain.substr(0, 4) + "\xFF\xFF" + plain.substr(6), 40, 24},
      // Decoders read it in more than one way (libjpeg-turbo by how much
      // data follows the scan), so a shorter copy could show other pixels.
      {"fill bytes before a stuffed zero in the scan", in_scan(std::string("\xFF\xFF\x00", 3)), 40, 24},
      {"not a JPEG", "\x89PNG\r\n\x1a\n", 40, 24},
      {"empty", "", 40, 24},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(jpeg_without_metadata(c.data, c.width, c.height).has_value());
    EXPECT_FALSE(joined_pieces(c.data, c.width, c.height).has_value());
  }
  // A progressive frame is kept, and so are a stuffed zero and fill bytes
  // before a restart marker.
  EXPECT_TRUE(jpeg_without_metadata(with_byte(frame + 1, '\xC2'), 40, 24).has_value());
  EXPECT_TRUE(jpeg_without_metadata(in_scan(std::string("\xFF\x00", 2)), 40, 24).has_value());
  EXPECT_TRUE(jpeg_without_metadata(in_scan(std::string("\xFF\xFF\xD0", 3)), 40, 24).has_value());
}

// A file of many small pieces (restart markers with fill bytes between the
// segments: each piece of two bytes) is no cheaper to write in pieces: past
// the limit the pieces are refused, while the copy keeps the same bytes.
TEST(JpegWithoutMetadata, ManyPiecesAreRefusedAsPiecesAndKeptAsACopy) {
  const std::string plain = plain_jpeg();
  std::string markers, kept_markers;
  for (int i = 0; i < 100; ++i) {
    markers += std::string("\xFF\xFF\xD0", 3);
    kept_markers += std::string("\xFF\xD0", 2);
  }
  const std::string many = dressed(plain, markers);
  const std::string expected = dressed(plain, kept_markers);
  EXPECT_EQ(jpeg_without_metadata(many, 40, 24), expected);
  EXPECT_FALSE(jpeg_without_metadata_pieces(many, 40, 24, 64).has_value());
  EXPECT_EQ(joined_pieces(many, 40, 24, 1000), expected);
  // Without fill bytes the markers follow each other in the upload and join
  // the pieces around them: as many pieces as the plain file has.
  const auto together = jpeg_without_metadata_pieces(dressed(plain, kept_markers), 40, 24, 64);
  const auto alone = jpeg_without_metadata_pieces(plain, 40, 24, 64);
  ASSERT_TRUE(together.has_value() && alone.has_value());
  EXPECT_EQ(together->size(), alone->size());
}

}  // namespace
}  // namespace zantrel::imaging
