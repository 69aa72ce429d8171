// Pictures, decoding, mode conversion, crops and encoding.
#include "imaging/picture.h"

#include <opencv2/imgproc.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>
#include <system_error>
#include <vector>

#include "common/errors.h"
#include "imaging/codecs.h"

namespace zantrel::imaging {

namespace {

// The trailing 0 is reached only for a Mode value outside the three enumerators; mat_type_of and
// the constructors rely on it to refuse such a value, since no array has zero channels.
int channels_of(Mode m) {
  switch (m) {
    case Mode::L: return 1;
    case Mode::RGB: return 3;
    case Mode::RGBA: return 4;
  }
  return 0;
}

int mat_type_of(Mode m) { return CV_8UC(channels_of(m)); }

// Rows of `pixels` with a new type of the same size, for the given mode.
cv::Mat new_rows(int width, int height, Mode m) {
  // Negative sizes are clamped to zero, so the result is at worst an empty array of the mode's
  // type and never one with negative dimensions.
  return cv::Mat(std::max(height, 0), std::max(width, 0), mat_type_of(m));
}

}  // namespace

const char* mode_name(Mode m) {
  switch (m) {
    case Mode::L: return "L";
    case Mode::RGB: return "RGB";
    case Mode::RGBA: return "RGBA";
  }
  return "?";
}

Filter filter_from_code(int code) {
  // The accepted range is exactly the enumerators' values 0..5, which is what makes the cast below
  // valid; 6 or -1 throw with the list of valid numbers.
  if (code < 0 || code > 5) {
    throw ValueError("Unknown resampling filter (" + std::to_string(code) +
                     "). Use 0 (nearest), 1 (Lanczos), 2 (bilinear), 3 (bicubic), 4 (box) or 5 (Hamming)");
  }
  return static_cast<Filter>(code);
}

Picture::Picture(int width, int height, Mode mode) : mode_(mode) {
  // Zero is allowed and gives an empty picture; note that cv::Mat::create takes rows (height)
  // first.
  if (width < 0 || height < 0) throw ValueError("picture width and height must not be negative");
  pixels_.create(height, width, mat_type_of(mode));
  pixels_.setTo(cv::Scalar::all(0));
}

Picture::Picture(cv::Mat pixels, Mode mode) : pixels_(std::move(pixels)), mode_(mode) {
  // The array is taken as it is, sharing its pixels with the caller's cv::Mat; depth, channel
  // count and dimension count are checked against the mode, and nothing else is.
  if (pixels_.depth() != CV_8U || pixels_.channels() != channels_of(mode) || pixels_.dims > 2) {
    throw ValueError(std::string("pixel array does not fit mode ") + mode_name(mode));
  }
}

Picture Picture::clone() const { return Picture(pixels_.clone(), mode_); }

// ---------------------------------------------------------------- decoding

void check_pixel_limit(std::int64_t width, std::int64_t height) {
  // Both at most 2^31: the product cannot overflow.
  if (width > 0 && height > 0 && width * height > kMaxImagePixels) {
    // Non-positive sizes pass this check untouched (detail::check_size refuses them first for
    // decoders). Example: 20000 x 10000 = 200000000 pixels, above 178956970, so this throws.
    throw ValueError("Image size (" + std::to_string(width) + " x " + std::to_string(height) + " = " +
                     std::to_string(width * height) + " pixels) exceeds limit of " + std::to_string(kMaxImagePixels) +
                     " pixels, could be decompression bomb DOS attack.");
  }
}

namespace detail {

void check_size(int64_t width, int64_t height) {
  // Sizes beyond int are refused because cv::Mat dimensions are int. This is NotAPicture, while
  // the pixel limit below stays a plain ValueError, so decode_file_bytes rewrites only the first
  // into a message naming the file.
  if (width <= 0 || height <= 0 || width > std::numeric_limits<int>::max() ||
      height > std::numeric_limits<int>::max()) {
    throw NotAPicture("cannot identify image file: invalid image size");
  }
  check_pixel_limit(width, height);
}

void put_row(const uint8_t* s, Order from, int width, uint8_t* d, Order to) {
  const bool from_grey = from == Order::Grey;
  // ci is the source's bytes per pixel: 1 for Grey, 4 for the orders with alpha, else 3.
  const int ci = from_grey ? 1 : (from == Order::Rgba || from == Order::Bgra) ? 4 : 3;
  if (to == Order::Grey) {
    // Grey rows given in colour have R = G = B: the red sample is the grey.
    const int r = from_grey ? 0 : (from == Order::Bgr || from == Order::Bgra) ? 2 : 0;
    // Grey to Grey is a straight copy of width bytes.
    if (from_grey) {
      std::memcpy(d, s, static_cast<std::size_t>(width));
    } else {
      for (int x = 0; x < width; ++x, s += ci) d[x] = s[r];
    }
    return;
  }
  const int co = (to == Order::Rgba || to == Order::Bgra) ? 4 : 3;
  // Grey into colour repeats the sample into all three colour bytes and, for a four-channel
  // target, writes an opaque alpha of 255.
  if (from_grey) {
    for (int x = 0; x < width; ++x, d += co) {
      d[0] = d[1] = d[2] = s[x];
      if (co == 4) d[3] = 255;
    }
    return;
  }
  // A swap is needed when exactly one side is in blue-first order. Example: Rgba to Bgr gives swap
  // true, ci 4, co 3, so d = s[2], s[1], s[0] and the alpha is dropped.
  const bool swap = (from == Order::Bgr || from == Order::Bgra) != (to == Order::Bgr || to == Order::Bgra);
  // Same order and same channel count is a plain copy of width * ci bytes.
  if (!swap && ci == co) {
    std::memcpy(d, s, static_cast<std::size_t>(width) * ci);
    return;
  }
  for (int x = 0; x < width; ++x, s += ci, d += co) {
    d[0] = s[swap ? 2 : 0];
    d[1] = s[1];
    d[2] = s[swap ? 0 : 2];
    // Alpha is copied when the source has it, else set opaque.
    if (co == 4) d[3] = ci == 4 ? s[3] : 255;
  }
}

}  // namespace detail

namespace {

using detail::NotAPicture;
using detail::Target;

const uint8_t* bytes_of(const void* data, std::size_t size) {
  // Null or empty input is refused before any signature test, so each is_* check gets at least one
  // byte.
  if (data == nullptr || size == 0) throw NotAPicture("cannot identify image file: no data");
  return static_cast<const uint8_t*>(data);
}

// The signature tests run in a fixed order and the first match decides; probe() below keeps the
// same order. The TIFF, WebP and GIF modules are opened only when their signature matches, and a
// module that cannot be opened throws a plain ValueError, not NotAPicture.
detail::Decoded decode_as(const void* data, std::size_t size, Target target, detail::PixelMemory* memory = nullptr) {
  const uint8_t* p = bytes_of(data, size);
  if (detail::is_jpeg(p, size)) return detail::decode_jpeg(p, size, target, memory);
  if (detail::is_png(p, size)) return detail::decode_png(p, size, target, memory);
  if (detail::is_bmp(p, size)) return detail::decode_bmp(p, size, target, memory);
  if (detail::is_tiff(p, size)) return detail::tiff_codec().decode(p, size, target, memory);
  if (detail::is_webp(p, size)) return detail::webp_codec().decode(p, size, target, memory);
  if (detail::is_gif(p, size)) return detail::gif_codec().decode(p, size, target, memory);
  if (detail::is_pnm(p, size)) return detail::decode_pnm(p, size, target, memory);
  throw NotAPicture("cannot identify image file: unknown format");
}

// A picture file, open for reading: only a regular file (after following
// links), at most kMaxImageFileBytes. Opened without blocking (a FIFO would
// wait for a writer) and checked on the open descriptor, so the file cannot
// be swapped for another between the check and the read.
class PictureFile {
 public:
  explicit PictureFile(const std::filesystem::path& path) : path_(path) {
    // O_NONBLOCK keeps open() from waiting on a FIFO with no writer; such a file is then refused
    // by the S_ISREG test on the same descriptor.
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd_ < 0)
      throw ValueError("cannot open image file (" + std::generic_category().message(errno) + "): " + path.string());
    struct stat st {};
    if (::fstat(fd_, &st) != 0) fail("cannot read image file: ");
    // fail() closes the descriptor itself because a constructor that throws never runs the
    // destructor.
    if (!S_ISREG(st.st_mode)) fail("cannot read image file (not a regular file): ");
    // The size is checked before any buffer is allocated for the bytes.
    if (static_cast<std::uintmax_t>(st.st_size) > kMaxImageFileBytes)
      fail("cannot read image file (larger than " + std::to_string(kMaxImageFileBytes) + " bytes): ");
    size_ = static_cast<std::size_t>(st.st_size);
  }
  ~PictureFile() { ::close(fd_); }
  PictureFile(const PictureFile&) = delete;
  PictureFile& operator=(const PictureFile&) = delete;

  // The size the file had when it was opened.
  std::size_t size() const { return size_; }

  // Reads the file into `into` (room for size() bytes); returns the bytes
  // read, fewer when the file shrank meanwhile.
  std::size_t read(char* into) const {
    // EINTR restarts the read; n == 0 means the file ended early. At most size_ bytes are read, so
    // growth after open is ignored. Example: 1000 bytes at open, 600 left now, returns 600.
    std::size_t got = 0;
    while (got < size_) {
      const ssize_t n = ::read(fd_, into + got, size_ - got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0)
        throw ValueError("cannot read image file (" + std::generic_category().message(errno) + "): " + path_.string());
      if (n == 0) break;
      got += static_cast<std::size_t>(n);
    }
    return got;
  }

 private:
  [[noreturn]] void fail(const std::string& text) {
    ::close(fd_);
    throw ValueError(text + path_.string());
  }

  // Held by reference: the path passed in must outlive the object.
  const std::filesystem::path& path_;
  int fd_ = -1;
  std::size_t size_ = 0;
};

// Only NotAPicture is rewritten into a ValueError naming the path; the pixel limit and module
// errors pass through with their own text.
detail::Decoded decode_file_bytes(const char* bytes, std::size_t size, const std::filesystem::path& path,
                                  Target target, detail::PixelMemory* memory = nullptr) {
  try {
    return decode_as(bytes, size, target, memory);
  } catch (const NotAPicture&) {
    throw ValueError("cannot identify image file: " + path.string());
  }
}

detail::Decoded load_as(const std::filesystem::path& path, Target target) {
  const PictureFile file(path);
  // The buffer is not zero-filled; only the count read() returns is passed on, so bytes past it
  // never reach a decoder. A zero-byte file gives count 0, which bytes_of refuses.
  const auto bytes = std::make_unique_for_overwrite<char[]>(file.size());
  return decode_file_bytes(bytes.get(), file.read(bytes.get()), path, target);
}

// Grows `block` to at least `size` bytes (its old content is not kept).
template <typename T>
T* room(std::unique_ptr<T[]>& block, std::size_t& capacity, std::size_t size) {
  // The old block is freed before the new one is taken, so both are never held at once. At least
  // one byte is allocated, so the pointer is never null even for size 0, while capacity records
  // the size asked for. Example: 3 MB then 2 MB reuses the block; a later 5 MB replaces it.
  if (capacity < size || !block) {
    block.reset();
    block = std::make_unique_for_overwrite<T[]>(std::max<std::size_t>(size, 1));
    capacity = size;
  }
  return block.get();
}

}  // namespace

// The signature order must match decode_as so that probe and decode agree on the format of the
// same bytes.
ImageHeader probe(const void* data, std::size_t size) {
  const uint8_t* p = bytes_of(data, size);
  if (detail::is_jpeg(p, size)) return detail::probe_jpeg(p, size);
  if (detail::is_png(p, size)) return detail::probe_png(p, size);
  if (detail::is_bmp(p, size)) return detail::probe_bmp(p, size);
  if (detail::is_tiff(p, size)) return detail::tiff_codec().probe(p, size);
  if (detail::is_webp(p, size)) return detail::webp_codec().probe(p, size);
  if (detail::is_gif(p, size)) return detail::gif_codec().probe(p, size);
  if (detail::is_pnm(p, size)) return detail::probe_pnm(p, size);
  throw NotAPicture("cannot identify image file: unknown format");
}

ImageHeader probe(std::string_view bytes) { return probe(bytes.data(), bytes.size()); }

Picture decode(const void* data, std::size_t size) {
  // The Picture constructor checks the decoder's array against the mode it reported.
  detail::Decoded d = decode_as(data, size, Target::Picture);
  return Picture(std::move(d.pixels), d.mode);
}

Picture decode(std::string_view bytes) { return decode(bytes.data(), bytes.size()); }

// The mode is discarded: a Target::Bgr decode always gives a three-channel BGR array.
cv::Mat decode_bgr(const void* data, std::size_t size) { return decode_as(data, size, Target::Bgr).pixels; }

cv::Mat decode_bgr(std::string_view bytes) { return decode_bgr(bytes.data(), bytes.size()); }

Picture load(const std::filesystem::path& path) {
  detail::Decoded d = load_as(path, Target::Picture);
  return Picture(std::move(d.pixels), d.mode);
}

cv::Mat load_bgr(const std::filesystem::path& path) { return load_as(path, Target::Bgr).pixels; }

// The file bytes and the decoded pixels each have their own block, grown independently by room().
struct DecodeBuffers::Memory final : detail::PixelMemory {
  std::unique_ptr<char[]> bytes;
  std::size_t bytes_capacity = 0;
  std::unique_ptr<uint8_t[]> pixels;
  std::size_t pixels_capacity = 0;

  cv::Mat array(int height, int width, int type) override {
    // Example: 1080 x 1920 at CV_8UC3 needs 1080 * 1920 * 3 = 6220800 bytes. The cv::Mat does not
    // own this memory, so an array from an earlier call is left pointing at a freed block once a
    // larger picture regrows it.
    const std::size_t size = static_cast<std::size_t>(height) * static_cast<std::size_t>(width) * CV_ELEM_SIZE(type);
    return cv::Mat(height, width, type, room(pixels, pixels_capacity, size));
  }
};

DecodeBuffers::DecodeBuffers() : memory_(std::make_unique<Memory>()) {}
// Defaulted here, where Memory is a complete type, as std::unique_ptr needs for its deleter.
DecodeBuffers::~DecodeBuffers() = default;

cv::Mat decode_bgr(const void* data, std::size_t size, DecodeBuffers& buffers) {
  // Only the pixel block is used; the caller's data is read in place, so the bytes block stays
  // untouched.
  return decode_as(data, size, Target::Bgr, buffers.memory_.get()).pixels;
}

cv::Mat load_bgr(const std::filesystem::path& path, DecodeBuffers& buffers) {
  DecodeBuffers::Memory& m = *buffers.memory_;
  const PictureFile file(path);
  // The file's bytes go into the reused byte block, and the decoded pixels into the pixel block of
  // the same Memory.
  char* bytes = room(m.bytes, m.bytes_capacity, file.size());
  return decode_file_bytes(bytes, file.read(bytes), path, Target::Bgr, &m).pixels;
}

// ---------------------------------------------------------------- modes

Picture convert(const Picture& picture, Mode mode) {
  // Same mode returns a copy of the Picture that shares its pixels, not a clone.
  if (picture.mode() == mode) return picture;
  const int w = picture.width(), h = picture.height();
  cv::Mat out = new_rows(w, h, mode);
  const int ci = picture.channels(), co = channels_of(mode);
  for (int y = 0; y < h; ++y) {
    const uint8_t* s = picture.mat().ptr<uint8_t>(y);
    uint8_t* d = out.ptr<uint8_t>(y);
    if (mode == Mode::L) {
      // ITU-R 601-2 luma in 16-bit fixed point, rounded.
      for (int x = 0; x < w; ++x, s += ci) {
        // The weights sum to 65536, so white (255, 255, 255) gives (255 * 65536 + 32768) >> 16 =
        // 255; adding 0x8000 rounds to nearest. Only s[0..2] are read, so an RGBA source's alpha
        // is ignored.
        d[x] = static_cast<uint8_t>((s[0] * 19595u + s[1] * 38470u + s[2] * 7471u + 0x8000u) >> 16);
      }
    } else if (ci == 1) {  // L -> RGB / RGBA: grey repeated
      for (int x = 0; x < w; ++x, d += co) {
        d[0] = d[1] = d[2] = s[x];
        if (co == 4) d[3] = 255;
      }
    } else {  // RGB <-> RGBA: alpha dropped without compositing, or opaque
      for (int x = 0; x < w; ++x, s += ci, d += co) {
        d[0] = s[0];
        d[1] = s[1];
        d[2] = s[2];
        if (co == 4) d[3] = 255;
      }
    }
  }
  return Picture(out, mode);
}

cv::Mat to_bgr(const Picture& picture) {
  cv::Mat bgr(picture.height(), picture.width(), CV_8UC3);
  // An empty picture returns the zero-size array without calling cvtColor.
  if (picture.empty()) return bgr;
  switch (picture.mode()) {
    case Mode::L: cv::cvtColor(picture.mat(), bgr, cv::COLOR_GRAY2BGR); break;
    case Mode::RGB: cv::cvtColor(picture.mat(), bgr, cv::COLOR_RGB2BGR); break;
    case Mode::RGBA: cv::cvtColor(picture.mat(), bgr, cv::COLOR_RGBA2BGR); break;
  }
  return bgr;
}

Picture from_bgr(const cv::Mat& bgr) {
  if (bgr.type() != CV_8UC3 || bgr.dims != 2) {
    throw ValueError("expected an 8-bit array of height x width x 3 (BGR)");
  }
  cv::Mat rgb(bgr.rows, bgr.cols, CV_8UC3);
  // The result is a new array, so the picture shares no memory with `bgr`.
  if (!bgr.empty()) cv::cvtColor(bgr, rgb, cv::COLOR_BGR2RGB);
  return Picture(rgb, Mode::RGB);
}

// ---------------------------------------------------------------- crops

Picture crop(const Picture& picture, int left, int top, int right, int bottom) {
  if (right < left) throw ValueError("Coordinate 'right' is less than 'left'");
  if (bottom < top) throw ValueError("Coordinate 'lower' is less than 'upper'");
  // Widths are computed in 64 bits because right - left can overflow int. Example: left =
  // -2147483648 and right = 2147483647 give 4294967295, which is refused.
  const int64_t w64 = int64_t{right} - left, h64 = int64_t{bottom} - top;
  if (w64 > std::numeric_limits<int>::max() || h64 > std::numeric_limits<int>::max()) {
    throw ValueError("crop box too large");
  }
  const int w = static_cast<int>(w64), h = static_cast<int>(h64);
  // The part of the box inside the picture.
  const int x0 = std::clamp(left, 0, picture.width()), x1 = std::clamp(right, 0, picture.width());
  const int y0 = std::clamp(top, 0, picture.height()), y1 = std::clamp(bottom, 0, picture.height());
  // An empty box gives a zero-size picture even when it lies outside the picture.
  if (w == 0 || h == 0) return Picture(w, h, picture.mode());
  // A box fully inside is a cloned ROI, so the rows are contiguous and not shared with the source.
  if (x0 == left && y0 == top && x1 == right && y1 == bottom) {
    return Picture(picture.mat()(cv::Rect(x0, y0, w, h)).clone(), picture.mode());
  }
  Picture out(w, h, picture.mode());  // zero-filled
  // Example: a 100 x 100 picture with box (-10, -10, 50, 50) gives a 60 x 60 result whose source
  // part (0, 0)..(50, 50) lands at (10, 10). A box wholly outside copies nothing and stays all
  // zeros.
  if (x1 > x0 && y1 > y0) {
    picture.mat()(cv::Rect(x0, y0, x1 - x0, y1 - y0))
        .copyTo(out.mat()(cv::Rect(x0 - left, y0 - top, x1 - x0, y1 - y0)));
  }
  return out;
}

// ---------------------------------------------------------------- encoding

std::string encode_jpeg(const Picture& picture, int quality) {
  // Quality and emptiness are checked before the mode, so an RGBA picture with a bad quality gets
  // the quality error.
  if (quality < 0 || quality > 100) throw ValueError("JPEG quality must be 0..100");
  if (picture.empty()) throw ValueError("cannot write an empty picture");
  switch (picture.mode()) {
    case Mode::L: return detail::encode_jpeg(picture.mat(), detail::Order::Grey, quality);
    case Mode::RGB: return detail::encode_jpeg(picture.mat(), detail::Order::Rgb, quality);
    case Mode::RGBA: break;
  }
  throw ValueError("cannot write mode RGBA as JPEG");
}

std::string encode_png(const Picture& picture) {
  if (picture.empty()) throw ValueError("cannot write an empty picture");
  switch (picture.mode()) {
    case Mode::L: return detail::encode_png(picture.mat(), detail::Order::Grey);
    case Mode::RGB: return detail::encode_png(picture.mat(), detail::Order::Rgb);
    case Mode::RGBA: return detail::encode_png(picture.mat(), detail::Order::Rgba);
  }
  // Reached only for a Mode value outside the enumerators.
  return {};
}

std::string encode_bgr(const cv::Mat& bgr, std::string_view suffix, int jpeg_quality) {
  std::string ext(suffix);
  // Lowercased so that ".JPG" and ".Tiff" are accepted; the error message still shows the suffix
  // as given.
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const bool jpeg = ext == ".jpg" || ext == ".jpeg";
  // The suffix is checked before the array, so an unknown suffix is reported even for an invalid
  // array.
  if (!jpeg && ext != ".png" && ext != ".bmp" && ext != ".tif" && ext != ".tiff") {
    throw ValueError("unknown file extension: " + std::string(suffix));
  }
  if (bgr.type() != CV_8UC3 || bgr.dims != 2) throw ValueError("expected an 8-bit array of height x width x 3 (BGR)");
  if (bgr.empty()) throw ValueError("cannot write an empty picture");
  if (jpeg) {
    if (jpeg_quality < 0 || jpeg_quality > 100) throw ValueError("JPEG quality must be 0..100");
    return detail::encode_jpeg(bgr, detail::Order::Bgr, jpeg_quality);
  }
  if (ext == ".png") return detail::encode_png(bgr, detail::Order::Bgr);
  if (ext == ".bmp") return detail::encode_bmp(bgr, detail::Order::Bgr);
  // Only ".tif" and ".tiff" reach here; the TIFF module is opened on first use.
  return detail::tiff_codec().encode(bgr, detail::Order::Bgr);
}

}  // namespace zantrel::imaging
