// A JPEG file kept as it came, less its metadata: a walk over the file's
// segments that copies the picture's own and drops the rest. Nothing is
// decoded; the compressed data between markers is copied as it is.
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

namespace {

// The pieces of the kept file, in order, appended to `text` when there is
// one, else listed in `out`: true when the data is a JPEG that can be kept
// (see picture.h). Listed pieces that follow each other in `jpeg` are
// joined; beyond `max_pieces` of them, false with `too_many`.
bool kept_pieces(std::string_view jpeg, int width, int height, std::size_t max_pieces,
                 std::vector<std::string_view>& out, std::string* text, bool& too_many) {
  struct Pieces {
    std::vector<std::string_view>& list;
    std::string* text;
    std::size_t max;
    bool& too_many;
    void push_back(std::string_view piece) {
      if (text) {
        text->append(piece);
        return;
      }
      if (!list.empty() && list.back().data() + list.back().size() == piece.data()) {
        list.back() = std::string_view(list.back().data(), list.back().size() + piece.size());
        return;
      }
      if (list.size() >= max) {
        too_many = true;
        return;
      }
      list.push_back(piece);
    }
  } pieces{out, text, max_pieces, too_many};
  too_many = false;
  const auto* data = reinterpret_cast<const uint8_t*>(jpeg.data());
  const size_t size = jpeg.size();
  if (size < 4 || data[0] != 0xFF || data[1] != kSoi) return false;
  pieces.push_back(jpeg.substr(0, 2));
  bool frame_seen = false;
  size_t pos = 2;
  while (true) {
    // A marker: 0xFF, possibly more 0xFF fill bytes, then its code.
    if (pos >= size || data[pos] != 0xFF) return false;
    while (pos < size && data[pos] == 0xFF) ++pos;
    if (pos >= size) return false;
    const uint8_t marker = data[pos++];
    if (marker == kEoi) {
      if (!frame_seen) return false;
      pieces.push_back(std::string_view("\xFF\xD9", 2));
      return !too_many;  // anything after the end of the picture is left out
    }
    if (marker == 0x00 || marker == kSoi) return false;
    if (is_standalone(marker)) {
      pieces.push_back(jpeg.substr(pos - 2, 2));  // 0xFF and the code (fill bytes are 0xFF)
      if (too_many) return false;
      continue;
    }
    if (pos + 2 > size) return false;
    const size_t length = (size_t{data[pos]} << 8) | data[pos + 1];
    if (length < 2 || pos + length > size) return false;
    const std::string_view body = jpeg.substr(pos + 2, length - 2);
    const std::string_view segment = jpeg.substr(pos - 2, length + 2);
    pos += length;

    if (marker == kApp0) {
      // JFIF: version, units and densities kept, the thumbnail left out.
      if (starts_with(body, std::string_view("JFIF\0", 5)) && body.size() >= 12) {
        pieces.push_back(std::string_view("\xFF\xE0\x00\x10", 4));
        pieces.push_back(body.substr(0, 12));
        pieces.push_back(std::string_view("\x00\x00", 2));
      }
      continue;
    }
    if (marker == kApp2) {
      if (starts_with(body, std::string_view("ICC_PROFILE\0", 12))) pieces.push_back(segment);
      continue;
    }
    if (marker == kApp14) {
      if (starts_with(body, "Adobe")) pieces.push_back(segment);
      continue;
    }
    if ((marker > kApp0 && marker <= kApp15) || marker == kCom) continue;
    if (is_frame(marker)) {
      // precision, height, width, components
      if (!is_plain_frame(marker) || frame_seen || body.size() < 6) return false;
      const auto* f = reinterpret_cast<const uint8_t*>(body.data());
      const int frame_height = (f[1] << 8) | f[2], frame_width = (f[3] << 8) | f[4];
      if (f[0] != 8 || frame_height != height || frame_width != width || (f[5] != 1 && f[5] != 3))
        return false;
      frame_seen = true;
    }
    pieces.push_back(segment);
    if (too_many) return false;
    if (marker == kSos) {
      if (!frame_seen) return false;
      // The entropy-coded data runs to the next marker that is neither a
      // stuffed 0xFF00 nor a restart marker.
      const size_t start = pos;
      while (true) {
        const void* ff = std::memchr(data + pos, 0xFF, size - pos);
        if (!ff) return false;
        pos = static_cast<size_t>(static_cast<const uint8_t*>(ff) - data);
        if (pos + 1 >= size) return false;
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
          if (run < size && data[run] == 0x00) return false;
          if (run < size && data[run] >= 0xD0 && data[run] <= 0xD7) {
            pos = run + 1;
            continue;
          }
        }
        break;
      }
      pieces.push_back(jpeg.substr(start, pos - start));
    }
  }
}

}  // namespace

std::optional<std::string> jpeg_without_metadata(std::string_view jpeg, int width, int height) {
  std::vector<std::string_view> unused;
  std::string out;
  out.reserve(jpeg.size());
  bool too_many = false;
  if (kept_pieces(jpeg, width, height, 0, unused, &out, too_many)) return out;
  return std::nullopt;
}

std::optional<std::vector<std::string_view>> jpeg_without_metadata_pieces(std::string_view jpeg, int width,
                                                                         int height, std::size_t max_pieces) {
  std::vector<std::string_view> pieces;
  bool too_many = false;
  if (kept_pieces(jpeg, width, height, max_pieces, pieces, nullptr, too_many)) return pieces;
  return std::nullopt;
}

}  // namespace zantrel::imaging
