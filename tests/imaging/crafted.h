#pragma once
// Picture files made byte by byte, so a test can state exactly what a file
// claims (a header far larger than its data, 16-bit samples, ...).
#include <cstdint>
#include <string>
#include <vector>

namespace zantrel::imaging::testing {

// A PNG: signature, IHDR (no interlace), IDAT holding `rows` (each row led
// by its filter byte) deflated, IEND.
std::string png_file(uint32_t width, uint32_t height, int depth, int color_type, const std::string& rows);
// 16-bit samples (row by row, `channels` per pixel) as PNG rows.
std::string png_rows_16bit(int width, int height, int channels, const std::vector<uint16_t>& samples);

// An uncompressed little-endian TIFF, one strip of `data`.
std::string tiff_file(uint32_t width, uint32_t height, int samples, int bits, int photometric,
                      const std::string& data);
// 16-bit samples as little-endian bytes.
std::string le_16bit(const std::vector<uint16_t>& samples);

// A BMP (40-byte header, 24 bits) claiming width x height, with `data` after
// the header.
std::string bmp_file(int32_t width, int32_t height, const std::string& data);

// A small JPEG whose frame header is changed to claim width x height.
std::string jpeg_claiming(int width, int height);

}  // namespace zantrel::imaging::testing
