#pragma once
// The picture layer: decoded pictures with a mode, conversions, crops,
// resampling that matches the numbers the models were trained on, thumbnails
// and encoding.
//
// Image arrays (what the pipeline passes around) are cv::Mat of type CV_8UC3
// in BGR order, height x width x 3.
//
// Formats: JPEG, PNG, BMP, TIFF, WebP, GIF and PNM (PBM, PGM, PPM), each
// through its own library (libjpeg-turbo, libpng, libtiff, libwebp, giflib;
// BMP and PNM are read here), so a program that reads pictures loads nothing
// for formats it never sees. WebP, GIF and PNM are read only.
// Decoding and encoding keep no shared state: any number of threads may
// decode and encode at once.
#include <opencv2/core.hpp>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zantrel::imaging {

enum class Mode { L, RGB, RGBA };

// Resampling filters, by the numbers callers pass in configuration files.
enum class Filter { Nearest = 0, Lanczos = 1, Bilinear = 2, Bicubic = 3, Box = 4, Hamming = 5 };

const char* mode_name(Mode m);  // "L", "RGB", "RGBA"

// The filter for a configuration number 0..5; ValueError for any other.
Filter filter_from_code(int code);

// A decoded picture: contiguous 8-bit rows, channels in R, G, B(, A) order
// (one channel for L). Copies share pixels (like cv::Mat); clone() copies.
class Picture {
 public:
  Picture() = default;
  Picture(int width, int height, Mode mode);            // zero-filled
  Picture(cv::Mat pixels, Mode mode);                    // takes rows as they are (must match mode)

  int width() const { return pixels_.cols; }
  int height() const { return pixels_.rows; }
  Mode mode() const { return mode_; }
  int channels() const { return pixels_.channels(); }
  bool empty() const { return pixels_.empty(); }

  uint8_t* data() { return pixels_.data; }
  const uint8_t* data() const { return pixels_.data; }
  std::size_t stride() const { return pixels_.step; }  // bytes per row

  const cv::Mat& mat() const { return pixels_; }  // the pixels in the picture's channel order
  Picture clone() const;

 private:
  cv::Mat pixels_;
  Mode mode_ = Mode::RGB;
};

// ---------------------------------------------------------------- limits

// Pictures of more pixels than this are refused from their header, before
// any pixel memory is taken (a small file can claim a picture of gigabytes:
// a decompression bomb). The figure is the common image libraries' own limit.
inline constexpr std::int64_t kMaxImagePixels = 178'956'970;

// Image files larger than this (256 MiB) are refused before they are read.
inline constexpr std::uintmax_t kMaxImageFileBytes = std::uintmax_t{256} << 20;

enum class Format { Jpeg, Png, Bmp, Tiff, Webp, Gif, Pnm };

struct ImageHeader {
  Format format;
  int width;
  int height;
};

// The format and size of a picture from its header alone: nothing is
// decoded, so it is cheap on any upload (a GIF's records are read up to its
// first frame, whose place may widen the picture). ValueError ("cannot
// identify image file...") for data that is not a picture of a format above.
ImageHeader probe(const void* data, std::size_t size);
ImageHeader probe(std::string_view bytes);

// ValueError ("Image size (W x H = N pixels) exceeds limit of 178956970
// pixels, could be decompression bomb DOS attack.") when width x height is
// above kMaxImagePixels. Every decode below checks it from the header.
void check_pixel_limit(std::int64_t width, std::int64_t height);

// ---------------------------------------------------------------- decoding

// Decoding. EXIF orientation is not applied (TIFF's own orientation tag is);
// palette pictures become RGB (or RGBA when they carry transparency: PNG,
// GIF), 16-bit samples keep their high byte, grey stays L, grey+alpha becomes
// RGBA (PNG; a grey TIFF stays L). WebP is RGB or RGBA; of a GIF or an
// animated WebP the first frame is read. Throws ValueError for data that is
// not a picture of the formats above, or is too large (see
// check_pixel_limit), and for damaged data ("cannot identify image file:
// ..."): a file cut short before its last row, a corrupt stream, a TIFF strip
// shorter than it says -- a picture is never made up of rows that could not
// be read.
Picture decode(const void* data, std::size_t size);
Picture decode(std::string_view bytes);

// The BGR array straight from the bytes: exactly the pixels of
// to_bgr(convert(decode(bytes), Mode::RGB)) (alpha dropped, grey repeated),
// without the detour through a picture.
cv::Mat decode_bgr(const void* data, std::size_t size);
cv::Mat decode_bgr(std::string_view bytes);

// A picture file: decode() / decode_bgr() of its bytes. Only regular files
// are read (links are followed); a FIFO, a device, a folder or a file larger
// than kMaxImageFileBytes gets a ValueError naming the path, as does a file
// that cannot be opened or is not a picture. Opening never blocks.
Picture load(const std::filesystem::path& path);
cv::Mat load_bgr(const std::filesystem::path& path);

// Memory that one thread reuses for the pictures it decodes one after the
// other (the files of a folder, say): the file's bytes and the BGR array.
// Each grows when a picture needs more and is otherwise reused as it is,
// never zero-filled; it is given back when the buffers end. Not for several
// threads at once.
class DecodeBuffers {
 public:
  DecodeBuffers();
  ~DecodeBuffers();
  DecodeBuffers(const DecodeBuffers&) = delete;
  DecodeBuffers& operator=(const DecodeBuffers&) = delete;

 private:
  // The two decoders below write into the memory.
  friend cv::Mat decode_bgr(const void* data, std::size_t size, DecodeBuffers& buffers);
  friend cv::Mat load_bgr(const std::filesystem::path& path, DecodeBuffers& buffers);
  struct Memory;
  std::unique_ptr<Memory> memory_;
};

// decode_bgr() / load_bgr() into the buffers: the same pixels and errors.
// The array lies in the buffers' memory (TIFF pictures turned by their
// orientation tag or of 16-bit samples, and animated WebP, excepted: they get
// their own) and stays valid until the next call with the same buffers or
// their end; the caller may draw on it.
cv::Mat decode_bgr(const void* data, std::size_t size, DecodeBuffers& buffers);
cv::Mat load_bgr(const std::filesystem::path& path, DecodeBuffers& buffers);

// Mode conversion: to RGB drops alpha without compositing and repeats grey;
// to L uses the ITU-R 601-2 luma transform (L = R*299/1000 + G*587/1000 + B*114/1000,
// in 16-bit fixed point, rounded); to RGBA adds an opaque alpha. Converting to
// the picture's own mode gives the picture itself (pixels shared).
Picture convert(const Picture& picture, Mode mode);

// The H x W x 3 BGR array and back. from_bgr gives an RGB picture.
cv::Mat to_bgr(const Picture& picture);       // new array (channel reversal)
Picture from_bgr(const cv::Mat& bgr);         // CV_8UC3 required, else ValueError

// Crop to the box [left, right) x [top, bottom). Parts of the box outside the
// picture are filled with zeros (alpha included); an empty box (right == left
// or bottom == top) gives an empty picture of that size; an inverted box
// (right < left or bottom < top) throws ValueError.
Picture crop(const Picture& picture, int left, int top, int right, int bottom);

// Resize with a filter in the separable convolution form whose support
// widens when shrinking (support = filter support x max(scale, 1)): a
// horizontal pass first into an 8-bit intermediate, then a vertical pass;
// a pass whose size does not change is skipped. RGBA is premultiplied
// around the resize (not for Nearest). Nearest takes source column
// floor(x0 + 0.5*scale + x*scale), the sum built up step by step as the
// reference does. A picture resized to its own size is copied. Width and
// height must be at least 1 (ValueError otherwise, also for an empty source).
Picture resize(const Picture& picture, int width, int height, Filter filter);

// The same resize straight on a BGR (or any 8-bit 1/3/4-channel) array; all
// channels are resized alike (no premultiplying). Non-contiguous arrays (ROIs)
// are fine.
cv::Mat resize(const cv::Mat& pixels, int width, int height, Filter filter);

// The same resize into `out`, for callers that resize many pictures and
// keep the arrays: `out` is made with cv::Mat::create (reused when it has
// the size and type already) and must not share memory with `pixels`;
// `scratch` holds the horizontal pass, grown when needed.
void resize_into(const cv::Mat& pixels, int width, int height, Filter filter, cv::Mat& out, cv::Mat& scratch);

// Size a thumbnail of the picture fitting inside max_width x max_height
// would have (aspect ratio kept; never enlarged).
cv::Size thumbnail_size(int width, int height, int max_width, int max_height);
// Shrinks to thumbnail_size with the given filter (default bicubic), the way
// the reference library's thumbnail does: when the picture is at least four
// times the target size it is first reduced by an integer factor (box
// average), then resized. A picture that already fits is returned as is.
Picture thumbnail(const Picture& picture, int max_width, int max_height, Filter filter = Filter::Bicubic);

// JPEG bytes at the given quality (0..100): baseline, 4:2:0 chroma
// subsampling, standard Huffman tables, a JFIF header. L pictures are written
// grey; RGBA must be converted first (ValueError otherwise, also for an empty
// picture or a quality out of range).
std::string encode_jpeg(const Picture& picture, int quality);
// PNG bytes (lossless), for saved outputs that ask for it.
std::string encode_png(const Picture& picture);

// A BGR array (CV_8UC3) encoded by the file suffix it is saved under
// (".jpg"/".jpeg" at `jpeg_quality`, ".png", ".bmp", ".tif"/".tiff"; any
// letter case), with no channel swap on the way. BMP is 24-bit bottom-up,
// TIFF is LZW with the horizontal predictor. ValueError ("unknown file
// extension: ...") for other suffixes, and for an empty or non-BGR array.
std::string encode_bgr(const cv::Mat& bgr, std::string_view suffix, int jpeg_quality);

// The bytes of a JPEG file as they may be kept for the picture decoded from
// it, without the file's metadata. Left out: EXIF and XMP (camera, owner,
// time, GPS position, orientation, embedded previews), IPTC and Photoshop
// blocks, comments, every other application segment, and anything after the
// end of the picture (appended videos, further pictures). Kept byte for
// byte: the tables and the compressed picture itself, the ICC colour profile
// and the Adobe colour-transform segment, which say how its colours are
// read; the JFIF header is kept without its thumbnail. None when the data is
// not a whole (ending in its end marker) 8-bit Huffman-coded JPEG -- baseline,
// extended or progressive -- of one or three components and exactly
// width x height pixels: such a picture is to be encoded instead. Since the
// orientation tag is left out, viewers show the rows as stored, as the
// picture layer decodes them.
std::optional<std::string> jpeg_without_metadata(std::string_view jpeg, int width, int height);
// The same, as the pieces of that file in order (spans of `jpeg` and of
// constant bytes), for a caller that writes them out without a copy; none
// also when it would take more than `max_pieces` pieces.
std::optional<std::vector<std::string_view>> jpeg_without_metadata_pieces(std::string_view jpeg, int width,
                                                                         int height, std::size_t max_pieces);

}  // namespace zantrel::imaging
