// The picture layer on the bytes of one format (ZANTREL_FUZZ_FORMAT, a name
// of imaging::Format; fuzz/CMakeLists.txt makes one target per format): the
// header probe, decoding to a picture and straight to BGR, and for JPEG the
// copy without metadata. Besides crashes and sanitizer findings it checks
// what the layer promises:
//   - failures are ValueError (anything else thrown ends the run);
//   - a decoded picture was probed before, with its format and size;
//   - decode_bgr gives exactly to_bgr(convert(decode(bytes), RGB)), and
//     fails when decode fails; so does decode_bgr into DecodeBuffers that
//     earlier inputs left as they left them;
//   - a JPEG without its metadata decodes to the same pixels.
// Inputs another format's probe claims are left to that target (-1 keeps
// them out of this corpus).
#include <cstdint>
#include <cstring>
#include <optional>

#include "common/errors.h"
#include "fuzz_support.h"
#include "imaging/picture.h"

using namespace zantrel;
using namespace zantrel::imaging;
using zantrel::fuzz::check;

namespace {

constexpr Format kFormat = Format::ZANTREL_FUZZ_FORMAT;

// Larger pictures are only probed: within kMaxImagePixels they are legal,
// and decoding one under the sanitizers takes seconds, which would slow the
// search without reaching other code.
constexpr int64_t kMaxFuzzPixels = int64_t{1} << 20;

bool same_pixels(const cv::Mat& a, const cv::Mat& b) {
  if (a.size() != b.size() || a.type() != b.type()) return false;
  const std::size_t row = static_cast<std::size_t>(a.cols) * a.elemSize();
  for (int y = 0; y < a.rows; ++y)
    if (std::memcmp(a.ptr(y), b.ptr(y), row) != 0) return false;
  return true;
}

template <class F>
auto value_or_none(F&& f) -> std::optional<decltype(f())> {
  try {
    return f();
  } catch (const ValueError&) {
    return std::nullopt;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const auto header = value_or_none([&] { return probe(data, size); });
  if (header) {
    check(header->width > 0 && header->height > 0, "probe gave an empty size");
    if (header->format != kFormat) return -1;
    if (int64_t{header->width} * header->height > kMaxFuzzPixels) return 0;
  }

  const auto picture = value_or_none([&] { return decode(data, size); });
  const auto bgr = value_or_none([&] { return decode_bgr(data, size); });
  check(picture.has_value() == bgr.has_value(), "decode and decode_bgr disagree on whether this is a picture");
  static DecodeBuffers buffers;  // kept from input to input, as a reading thread keeps them
  const auto reused = value_or_none([&] { return decode_bgr(data, size, buffers); });
  check(reused.has_value() == bgr.has_value(), "decode_bgr into kept buffers disagrees on whether this is a picture");
  if (!picture) return 0;
  check(same_pixels(*reused, *bgr), "decode_bgr into kept buffers gives other pixels");

  check(header.has_value(), "decoded a picture whose header the probe refused");
  check(header->format == kFormat, "decoded as another format than the probe said");
  check(picture->width() == header->width && picture->height() == header->height,
        "decoded size differs from the probed size");
  check(same_pixels(*bgr, to_bgr(convert(*picture, Mode::RGB))),
        "decode_bgr differs from to_bgr(convert(decode(bytes), RGB))");

  if constexpr (kFormat == Format::Jpeg) {
    const auto kept = jpeg_without_metadata({reinterpret_cast<const char*>(data), size}, picture->width(),
                                            picture->height());
    if (kept) {
      check(kept->size() <= size, "the JPEG without metadata is larger than the file");
      const auto again = value_or_none([&] { return decode(*kept); });
      check(again.has_value(), "the JPEG without metadata does not decode");
      check(again->mode() == picture->mode() && same_pixels(again->mat(), picture->mat()),
            "the JPEG without metadata decodes to other pixels");
    }
  }
  return 0;
}
