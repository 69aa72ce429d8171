// A JPEG file kept as it came, less its metadata: a walk over the file's
// segments that copies the picture's own and drops the rest. Nothing is
// decoded; the compressed data between markers is copied as it is.
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "imaging/picture.h"

namespace zantrel::imaging {
namespace {

constexpr uint8_t kSoi = 0xD8, kEoi = 0xD9, kSos = 0xDA, kApp0 = 0xE0, kApp2 = 0xE2, kApp14 = 0xEE,
                  kApp15 = 0xEF, kCom = 0xFE;

bool starts_with(std::string_view segment_data, std::string_view tag) {
  return segment_data.size() >= tag.size() && segment_data.substr(0, tag.size()) == tag;
}

// Frame markers other than SOF0..SOF2 (lossless, hierarchical, arithmetic
// coding) are pictures a viewer may not show: those are encoded instead.
bool is_frame(uint8_t m) { return m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC; }
bool is_plain_frame(uint8_t m) { return m == 0xC0 || m == 0xC1 || m == 0xC2; }

// A standalone marker (no length follows): TEM and the restart markers.
bool is_standalone(uint8_t m) { return m == 0x01 || (m >= 0xD0 && m <= 0xD7); }

}  // namespace

std::optional<std::string> jpeg_without_metadata(std::string_view jpeg, int width, int height) {
  const auto* data = reinterpret_cast<const uint8_t*>(jpeg.data());
  const size_t size = jpeg.size();
  if (size < 4 || data[0] != 0xFF || data[1] != kSoi) return std::nullopt;
  std::string out;
  out.reserve(size);
  out.append(jpeg.substr(0, 2));
  bool frame_seen = false;
  size_t pos = 2;
  while (true) {
    // A marker: 0xFF, possibly more 0xFF fill bytes, then its code.
    if (pos >= size || data[pos] != 0xFF) return std::nullopt;
    while (pos < size && data[pos] == 0xFF) ++pos;
    if (pos >= size) return std::nullopt;
    const uint8_t marker = data[pos++];
    if (marker == kEoi) {
      if (!frame_seen) return std::nullopt;
      out += "\xFF\xD9";
      return out;  // anything after the end of the picture is left out
    }
    if (marker == 0x00 || marker == kSoi) return std::nullopt;
    if (is_standalone(marker)) {
      out += '\xFF';
      out += static_cast<char>(marker);
      continue;
    }
    if (pos + 2 > size) return std::nullopt;
    const size_t length = (size_t{data[pos]} << 8) | data[pos + 1];
    if (length < 2 || pos + length > size) return std::nullopt;
    const std::string_view body = jpeg.substr(pos + 2, length - 2);
    const std::string_view segment = jpeg.substr(pos - 2, length + 2);
    pos += length;

    if (marker == kApp0) {
      // JFIF: version, units and densities kept, the thumbnail left out.
      if (starts_with(body, std::string_view("JFIF\0", 5)) && body.size() >= 12) {
        out += std::string_view("\xFF\xE0\x00\x10", 4);
        out += body.substr(0, 12);
        out += std::string_view("\x00\x00", 2);
      }
      continue;
    }
    if (marker == kApp2) {
      if (starts_with(body, std::string_view("ICC_PROFILE\0", 12))) out += segment;
      continue;
    }
    if (marker == kApp14) {
      if (starts_with(body, "Adobe")) out += segment;
      continue;
    }
    if ((marker > kApp0 && marker <= kApp15) || marker == kCom) continue;
    if (is_frame(marker)) {
      // precision, height, width, components
      if (!is_plain_frame(marker) || frame_seen || body.size() < 6) return std::nullopt;
      const auto* f = reinterpret_cast<const uint8_t*>(body.data());
      const int frame_height = (f[1] << 8) | f[2], frame_width = (f[3] << 8) | f[4];
      if (f[0] != 8 || frame_height != height || frame_width != width || (f[5] != 1 && f[5] != 3))
        return std::nullopt;
      frame_seen = true;
    }
    out += segment;
    if (marker == kSos) {
      if (!frame_seen) return std::nullopt;
      // The entropy-coded data runs to the next marker that is neither a
      // stuffed 0xFF00 nor a restart marker.
      const size_t start = pos;
      while (true) {
        const void* ff = std::memchr(data + pos, 0xFF, size - pos);
        if (!ff) return std::nullopt;
        pos = static_cast<size_t>(static_cast<const uint8_t*>(ff) - data);
        if (pos + 1 >= size) return std::nullopt;
        const uint8_t next = data[pos + 1];
        if (next == 0x00 || (next >= 0xD0 && next <= 0xD7)) {
          pos += 2;
          continue;
        }
        if (next == 0xFF) {  // fill bytes before a marker, or stray padding
          size_t run = pos + 1;
          while (run < size && data[run] == 0xFF) ++run;
          // Fill bytes before a stuffed zero are not JPEG: libjpeg reads
          // them one way or another depending on how many bytes follow the
          // scan, so the copy, which ends sooner, could decode to other
          // pixels. Such a picture is encoded instead.
          if (run < size && data[run] == 0x00) return std::nullopt;
          if (run < size && data[run] >= 0xD0 && data[run] <= 0xD7) {
            pos = run + 1;
            continue;
          }
        }
        break;
      }
      out.append(jpeg.substr(start, pos - start));
    }
  }
}

}  // namespace zantrel::imaging
