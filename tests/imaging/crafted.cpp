/*
 * Builds image files byte by byte for the imaging tests: PNG, TIFF, BMP, and a JPEG whose header
 * states a size other than its data. Small writers append big-endian or little-endian integers to
 * a string. PNG chunks add their length and a zlib CRC32. Callers supply already laid-out pixel
 * bytes: PNG rows with their filter byte, and raw TIFF strip and BMP pixel data.
 */
#include "crafted.h"

#include <zlib.h>

#include <stdexcept>

#include "imaging/picture.h"

namespace zantrel::imaging::testing {

namespace {

// Appends the four bytes of v, most significant first, as PNG requires.
void be32(std::string& out, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out += static_cast<char>((v >> s) & 0xFF);
}
// Appends only the low 16 bits of v, low byte first. Higher bits are discarded.
void le16(std::string& out, uint32_t v) {
  out += static_cast<char>(v & 0xFF);
  out += static_cast<char>((v >> 8) & 0xFF);
}
void le32(std::string& out, uint32_t v) {
  le16(out, v & 0xFFFF);
  le16(out, v >> 16);
}

// Writes the data length (excluding the type), then type plus data, then the CRC32 of type plus
// data, so a decoder checking the CRC accepts the chunk.
std::string chunk(const std::string& type, const std::string& data) {
  std::string out;
  be32(out, static_cast<uint32_t>(data.size()));
  const std::string body = type + data;
  out += body;
  be32(out, static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(body.data()), body.size())));
  return out;
}

}  // namespace

// rows must already hold each row's filter byte followed by its samples. The header ends with
// three zero bytes for the remaining IHDR fields.
std::string png_file(uint32_t width, uint32_t height, int depth, int color_type, const std::string& rows) {
  std::string ihdr;
  be32(ihdr, width);
  be32(ihdr, height);
  ihdr += static_cast<char>(depth);
  ihdr += static_cast<char>(color_type);
  ihdr += std::string(3, '\0');
  // compressBound gives the worst-case size. compress writes the actual size back, and idat is
  // shrunk to it afterwards.
  uLongf size = compressBound(rows.size());
  std::string idat(size, '\0');
  if (compress(reinterpret_cast<Bytef*>(idat.data()), &size, reinterpret_cast<const Bytef*>(rows.data()),
               rows.size()) != Z_OK) {
    throw std::runtime_error("deflate failed");
  }
  idat.resize(size);
  return std::string("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", ihdr) + chunk("IDAT", idat) + chunk("IEND", "");
}

// Prefixes each row with filter byte 0 and writes each sample high byte first. For width 2 and 3
// channels a row is 1 + 12 bytes. samples.at throws if fewer than width * height * channels values
// are given.
std::string png_rows_16bit(int width, int height, int channels, const std::vector<uint16_t>& samples) {
  std::string rows;
  for (int y = 0; y < height; ++y) {
    rows += '\0';
    for (int i = 0; i < width * channels; ++i) {
      const uint16_t v = samples.at(static_cast<std::size_t>(y) * width * channels + i);
      rows += static_cast<char>(v >> 8);
      rows += static_cast<char>(v & 0xFF);
    }
  }
  return rows;
}

// Writes one uncompressed little-endian strip directly after the 8-byte header, then a nine-entry
// directory, with the entries in ascending tag order.
std::string tiff_file(uint32_t width, uint32_t height, int samples, int bits, int photometric,
                      const std::string& data) {
  // Header, the strip, then the directory; BitsPerSample lives after it.
  std::string out = "II*";
  out += '\0';
  // The directory offset must be even, so odd data gets one pad byte. For example, 5 data bytes
  // put the directory at 8 + 5 + 1 = 14.
  const uint32_t ifd = static_cast<uint32_t>(8 + data.size() + (data.size() & 1));
  le32(out, ifd);
  out += data;
  if (data.size() & 1) out += '\0';
  struct Entry {
    uint16_t tag, type;
    uint32_t count, value;
  };
  const uint32_t entries = 9;
  // The overflow area follows the entry count (2), nine 12-byte entries and the 4-byte
  // next-directory offset.
  const uint32_t extra = ifd + 2 + entries * 12 + 4;  // where BitsPerSample goes when it has several values
  const std::vector<Entry> table = {
      {256, 4, 1, width},
      {257, 4, 1, height},
      {258, 3, static_cast<uint32_t>(samples), samples <= 2 ? static_cast<uint32_t>(bits | (samples == 2 ? bits << 16 : 0)) : extra},
      {259, 3, 1, 1},
      {262, 3, 1, static_cast<uint32_t>(photometric)},
      {273, 4, 1, 8},
      {277, 3, 1, static_cast<uint32_t>(samples)},
      {278, 4, 1, height},
      {279, 4, 1, static_cast<uint32_t>(data.size())},
  };
  le16(out, entries);
  for (const Entry& e : table) {
    le16(out, e.tag);
    le16(out, e.type);
    le32(out, e.count);
    le32(out, e.value);
  }
  // A zero next-directory offset marks this as the only directory.
  le32(out, 0);
  if (samples > 2) {
    for (int s = 0; s < samples; ++s) le16(out, static_cast<uint32_t>(bits));
  }
  return out;
}

// Packs samples low byte first, the order the "II" TIFF header declares.
std::string le_16bit(const std::vector<uint16_t>& samples) {
  std::string out;
  for (uint16_t v : samples) le16(out, v);
  return out;
}

// The pixel data offset 54 is the two headers together. The data is appended unpadded, so callers
// must supply rows already in BMP layout, and the signed height is written as given.
std::string bmp_file(int32_t width, int32_t height, const std::string& data) {
  std::string out = "BM";
  le32(out, static_cast<uint32_t>(54 + data.size()));
  le32(out, 0);
  le32(out, 54);
  le32(out, 40);
  le32(out, static_cast<uint32_t>(width));
  le32(out, static_cast<uint32_t>(height));
  le16(out, 1);
  le16(out, 24);
  le32(out, 0);
  le32(out, static_cast<uint32_t>(data.size()));
  le32(out, 2835);
  le32(out, 2835);
  le32(out, 0);
  le32(out, 0);
  return out + data;
}

std::string jpeg_claiming(int width, int height) {
  // Encodes a real 16 x 16 greyscale JPEG and then overwrites only the dimensions in its first
  // baseline frame header, so the file states a different size than its data holds. Sizes above
  // 65535 keep only their low 16 bits.
  std::string jpeg = encode_jpeg(Picture(16, 16, Mode::L), 75);
  // The baseline frame header: FF C0, length, precision, height, width.
  const std::size_t sof = jpeg.find("\xFF\xC0");
  if (sof == std::string::npos) throw std::runtime_error("no frame header");
  jpeg[sof + 5] = static_cast<char>(height >> 8);
  jpeg[sof + 6] = static_cast<char>(height & 0xFF);
  jpeg[sof + 7] = static_cast<char>(width >> 8);
  jpeg[sof + 8] = static_cast<char>(width & 0xFF);
  return jpeg;
}

}  // namespace zantrel::imaging::testing
