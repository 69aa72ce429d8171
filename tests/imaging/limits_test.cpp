// The size limit on pictures (decompression bombs are refused from their
// header), damaged files (refused as soon as the damage is met, never filled
// in) and the rules for which files are read as pictures at all.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <future>

#include "common/errors.h"
#include "fixtures/crafted_pictures.h"
#include "fixtures/errors.h"
#include "fixtures/picture_files.h"
#include "fixtures/temp_home.h"
#include "imaging/picture.h"

namespace zantrel::imaging::testing {
namespace {

namespace fs = std::filesystem;
using namespace testkit;

// ------------------------------------------------------------ size limit and damaged files

// Runs `fn` in a child process whose address space may grow by at most
// `headroom` bytes past its size now; returns what `fn` returned, or why the
// child did not finish. (Sanitizer builds reserve their shadow memory lazily,
// so they run without the limit.)
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kPlainAllocator = false;
#else
constexpr bool kPlainAllocator = true;
#endif

std::string in_limited_child(std::size_t headroom, const std::function<std::string()>& fn) {
  int fds[2];
  if (pipe(fds) != 0) return "pipe failed";
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    long pages = 0;
    std::ifstream("/proc/self/statm") >> pages;
    const rlim_t limit = static_cast<rlim_t>(pages) * sysconf(_SC_PAGESIZE) + headroom;
    const rlimit rl{limit, limit};
    setrlimit(RLIMIT_AS, &rl);
#endif
    std::string out;
    try {
      out = fn();
    } catch (const Error& e) {
      out = std::string(e.kind()) + ": " + e.what();
    } catch (const std::exception& e) {
      out = std::string("other exception: ") + e.what();
    }
    (void)!write(fds[1], out.data(), out.size());
    _exit(0);
  }
  close(fds[1]);
  std::string out;
  char buf[512];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status)) return "child ended by signal " + std::to_string(WTERMSIG(status));
  return out;
}

// A picture with structure enough for every codec to have real data to cut.
Picture test_picture(int w, int h) {
  Picture p(w, h, Mode::RGB);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      uint8_t* d = p.data() + y * p.stride() + 3 * x;
      d[0] = static_cast<uint8_t>(x * 4);
      d[1] = static_cast<uint8_t>(y * 5 + (x * 7) % 13);
      d[2] = static_cast<uint8_t>((x ^ y) * 3);
    }
  return p;
}

// The same with 64 colours, for GIF.
Picture few_colour_picture() {
  Picture p = test_picture(64, 48);
  for (int y = 0; y < p.height(); ++y)
    for (int x = 0; x < p.width() * 3; ++x) p.data()[y * p.stride() + x] &= 0xC0;
  return p;
}

std::string cut(const std::string& bytes, double part) {
  return bytes.substr(0, static_cast<std::size_t>(static_cast<double>(bytes.size()) * part));
}

// `bytes` with `insert` placed at `at` (a fraction of the size).
std::string with_inserted(std::string bytes, double at, const std::string& insert) {
  return bytes.insert(static_cast<std::size_t>(static_cast<double>(bytes.size()) * at), insert);
}

// A GIF of a small picture whose screen and frame claim width x height.
std::string gif_claiming(int width, int height) {
  std::string gif = gif_file(few_colour_picture());
  const std::size_t table = std::size_t{3} << ((static_cast<uint8_t>(gif[10]) & 7) + 1);
  const std::size_t frame = 13 + table;  // the image descriptor: ',' left top width height
  if (gif.at(frame) != ',') throw std::runtime_error("no image descriptor after the colour table");
  for (std::size_t at : {std::size_t{6}, frame + 5}) {
    gif[at] = static_cast<char>(width & 0xFF);
    gif[at + 1] = static_cast<char>(width >> 8);
    gif[at + 2] = static_cast<char>(height & 0xFF);
    gif[at + 3] = static_cast<char>(height >> 8);
  }
  return gif;
}

// A lossless WebP of a small picture whose header claims width x height
// (14 bits each, less one, after the VP8L signature byte).
std::string webp_claiming(int width, int height) {
  std::string webp = webp_file(test_picture(16, 16), true);
  if (webp.compare(12, 4, "VP8L") != 0) throw std::runtime_error("not a VP8L file");
  uint32_t bits = 0;
  for (int i = 0; i < 4; ++i) bits |= uint32_t{static_cast<uint8_t>(webp[21 + i])} << (8 * i);
  bits = (bits & ~0x0FFFFFFFu) | static_cast<uint32_t>(width - 1) | (static_cast<uint32_t>(height - 1) << 14);
  for (int i = 0; i < 4; ++i) webp[21 + i] = static_cast<char>(bits >> (8 * i));
  return webp;
}

// 8000 x 8000 in one tile of 2^20 rows: a tile of 25 GB.
std::string tiff_with_a_tall_tile() {
  TiffSpec spec;
  spec.width = spec.height = 8000;
  spec.tile_width = 8000;
  spec.tile_height = 1u << 20;
  spec.compression = 8;
  spec.pieces = {deflated(std::string(3000, 'a'))};
  return tiff_file(spec);
}

// The TIFF a hostile upload sent: deflate, 13000 x 13000 RGB in one strip of
// 100 bytes cut from its stream.
std::string tiff_with_a_cut_strip() {
  TiffSpec spec;
  spec.width = spec.height = 13000;
  spec.compression = 8;
  spec.pieces = {deflated(std::string(1 << 20, '\0')).substr(0, 100)};
  return tiff_file(spec);
}

constexpr std::size_t kHeadroom = std::size_t{256} << 20;  // a 20000 x 20000 picture needs 1.2 GB

TEST(SizeLimit, BombsAreRefusedFromTheHeaderWithoutTakingTheMemory) {
  // A few hundred bytes each that claim a picture of 400 million pixels
  // (WebP 16384 x 16384, its largest).
  const std::string grey_rows(20001, '\0');  // one row: filter byte and zeros
  const std::vector<std::pair<std::string, std::string>> files = {
      {"bomb.png", png_file(20000, 20000, 8, 2, grey_rows)},
      {"bomb.jpg", jpeg_claiming(20000, 20000)},
      {"bomb.bmp", bmp_file(20000, 20000, std::string(64, '\0'))},
      {"bomb.tif", tiff_file(20000, 20000, 3, 8, 2, std::string(64, '\0'))},
      {"bomb.gif", gif_claiming(20000, 20000)},
      {"bomb.pnm", "P6\n20000 20000\n255\n" + std::string(64, '\0')},
      {"bomb.webp", webp_claiming(16384, 16384)},
  };
  testkit::TempDir dir;
  for (const auto& [name, bytes] : files) {
    SCOPED_TRACE(name);
    EXPECT_LT(bytes.size(), 4096u);
    const ImageHeader h = probe(bytes);
    const int side = name == "bomb.webp" ? 16384 : 20000;
    EXPECT_EQ(h.width, side);
    EXPECT_EQ(h.height, side);
    const std::string bomb = "ValueError: Image size (" + std::to_string(side) + " x " + std::to_string(side) + " = " +
                             std::to_string(int64_t{side} * side) +
                             " pixels) exceeds limit of 178956970 pixels, could be decompression bomb DOS attack.";
    testkit::write_file(dir / name, bytes);
    EXPECT_EQ(in_limited_child(kHeadroom, [&] { return (decode(bytes), std::string("decoded")); }), bomb);
    EXPECT_EQ(in_limited_child(kHeadroom, [&] { return (decode_bgr(bytes), std::string("decoded")); }), bomb);
    EXPECT_EQ(in_limited_child(kHeadroom, [&] { return (load(dir / name), std::string("decoded")); }), bomb);
    EXPECT_EQ(in_limited_child(kHeadroom, [&] { return (load_bgr(dir / name), std::string("decoded")); }), bomb);
  }
}

TEST(SizeLimit, TheLimitIsThePixelCount) {
  EXPECT_NO_THROW(check_pixel_limit(kMaxImagePixels, 1));
  EXPECT_NO_THROW(check_pixel_limit(13000, 13765));
  EXPECT_EQ(failure_of([] { check_pixel_limit(kMaxImagePixels + 1, 1); }).kind, "ValueError");
  EXPECT_EQ(failure_of([] { check_pixel_limit(13000, 13766); }).message,
            "Image size (13000 x 13766 = 178958000 pixels) exceeds limit of 178956970 pixels, could be "
            "decompression bomb DOS attack.");
}

struct DamagedCase {
  const char* what;
  std::string bytes;
};

std::vector<DamagedCase> damaged_files() {
  const Picture p = test_picture(64, 48);
  const cv::Mat bgr = to_bgr(p);
  const std::string jpeg = encode_jpeg(p, 90), png = encode_png(p);
  const std::string lossy = webp_file(p, false, 90), lossless = webp_file(p, true);
  const std::string gif = gif_file(few_colour_picture()), pnm = pnm_file(p, 6);
  std::string bad_crc = png;
  bad_crc[bad_crc.find("IDAT") + 40] ^= 0x55;  // the chunk's checksum no longer fits

  auto rows = [&](int n) {  // n rows of the picture as TIFF strip data
    return std::string(reinterpret_cast<const char*>(p.data()), static_cast<std::size_t>(n) * p.stride());
  };
  TiffSpec short_deflate;  // a whole deflate stream of 10 rows for a strip of 48
  short_deflate.width = 64;
  short_deflate.height = 48;
  short_deflate.compression = 8;
  short_deflate.pieces = {deflated(rows(10))};
  TiffSpec beyond_the_file = short_deflate;  // a strip that claims more bytes than follow it
  beyond_the_file.pieces = {deflated(rows(48))};
  beyond_the_file.byte_counts = {static_cast<uint32_t>(beyond_the_file.pieces[0].size() + 5000)};
  TiffSpec cut_tile;  // 32 x 32 in four tiles, the last one cut
  cut_tile.width = cut_tile.height = 32;
  cut_tile.tile_width = cut_tile.tile_height = 16;
  cut_tile.pieces = {std::string(768, 'a'), std::string(768, 'b'), std::string(768, 'c'), std::string(768, 'd')};
  cut_tile.byte_counts = {768, 768, 768, 768 + 300};
  TiffSpec overflowing_tiles;  // tile row of 8 x 2^15 x 2^31 x 32768 bytes: 2^64, which wraps to 0
  overflowing_tiles.width = 1u << 18;
  overflowing_tiles.height = 1;
  overflowing_tiles.tile_width = 1u << 15;
  overflowing_tiles.tile_height = 1u << 31;
  overflowing_tiles.samples = 32768;
  overflowing_tiles.compression = 8;
  overflowing_tiles.pieces.assign(8, deflated(std::string(4096, 'a')));
  TiffSpec short_plain = short_deflate;  // uncompressed, half its rows
  short_plain.compression = 1;
  short_plain.pieces = {rows(24)};

  return {
      {"JPEG cut in its data", cut(jpeg, 0.6)},
      {"JPEG with an end marker inside its data", with_inserted(jpeg, 0.7, "\xFF\xD9")},
      {"PNG cut in its data", cut(png, 0.6)},
      {"PNG whose data checksum fails", bad_crc},
      {"PNG whose data ends before the last row", png_file(64, 48, 8, 2, std::string(10 * (1 + 64 * 3), '\0'))},
      {"BMP cut in its rows", cut(encode_bgr(bgr, ".bmp", 75), 0.6)},
      {"TIFF cut in its strips", cut(encode_bgr(bgr, ".tif", 75), 0.6)},
      {"TIFF deflate strip that ends before its rows", tiff_file(short_deflate)},
      {"TIFF strip that claims more bytes than the file holds", tiff_file(beyond_the_file)},
      {"TIFF tile that claims more bytes than the file holds", tiff_file(cut_tile)},
      {"TIFF uncompressed strip of half its rows", tiff_file(short_plain)},
      {"TIFF tiles whose row size overflows 64 bits", tiff_file(overflowing_tiles)},
      {"lossy WebP cut", cut(lossy, 0.6)},
      {"lossless WebP cut", cut(lossless, 0.6)},
      {"animated WebP cut", cut(animated_webp_file({p, test_picture(64, 48)}), 0.4)},
      {"GIF cut in its frame", cut(gif, 0.6)},
      {"GIF without a frame", std::string("GIF89a\x01\x00\x01\x00\x00\x00\x00;", 13)},
      {"PNM raw rows cut", cut(pnm, 0.6)},
      {"PNM text sample that is no number", "P2 2 1 255 1 x\n"},
      {"PNM text samples cut", "P3 2 1 255 1 2 3 4\n"},
      {"PNM sample above the maximum value", "P2 2 1 15 1 16\n"},
      {"PNM raw sample above the maximum value", std::string("P5 2 1 15\n\x01\xc8", 12)},
      {"PNM maximum value 0", "P2 1 1 0 0\n"},
      {"PNM maximum value above 65535", "P2 1 1 65536 0\n"},
      {"PNM header without its end", "P5 1 1 255"},
  };
}

TEST(DamagedFiles, FailThePictureAsTheyAreMet) {
  testkit::TempDir dir;
  DecodeBuffers buffers;
  for (const DamagedCase& c : damaged_files()) {
    SCOPED_TRACE(c.what);
    const auto f = failure_of([&] { decode(c.bytes); });
    EXPECT_EQ(f.kind, "ValueError");
    EXPECT_EQ(f.message.rfind("cannot identify image file: ", 0), 0u) << f.message;
    EXPECT_EQ(failure_of([&] { decode_bgr(c.bytes); }).message, f.message);
    EXPECT_EQ(failure_of([&] { decode_bgr(c.bytes.data(), c.bytes.size(), buffers); }).message, f.message);
    testkit::write_file(dir / "damaged", c.bytes);
    EXPECT_EQ(failure_of([&] { load_bgr(dir / "damaged", buffers); }).message,
              "cannot identify image file: " + (dir / "damaged").string());
  }
}

long peak_rss_kb() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

TEST(DamagedFiles, ALargePictureWithLittleDataFailsBeforeItsPixelsCostMemory) {
  // Within the pixel limit, with a few hundred bytes of data each: decoding
  // stops where the data does, having touched little of the picture's memory
  // (8000 x 8000 x 3 is 192 MB, 13000 x 13000 x 3 is 507 MB).
  const std::vector<DamagedCase> cases = {
      {"JPEG", jpeg_claiming(8000, 8000)},
      {"PNG", png_file(8000, 8000, 8, 2, std::string(1 + 8000 * 3, '\0'))},
      {"BMP", bmp_file(8000, 8000, std::string(300, '\0'))},
      {"TIFF", tiff_with_a_cut_strip()},
      {"TIFF tile far taller than the picture", tiff_with_a_tall_tile()},
      {"WebP", webp_claiming(8000, 8000)},
      {"GIF", gif_claiming(8000, 8000)},
      {"PNM", "P6\n8000 8000\n255\n" + std::string(300, '\0')},
  };
  for (const DamagedCase& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_LT(c.bytes.size(), 2000u);
    const ImageHeader h = probe(c.bytes);
    EXPECT_GE(int64_t{h.width} * h.height, 8000 * 8000);
    for (bool bgr : {false, true}) {
      const std::string outcome = in_limited_child(std::size_t{1} << 30, [&] {
        const long before = peak_rss_kb();
        std::string failure;
        try {
          if (bgr) {
            decode_bgr(c.bytes);
          } else {
            decode(c.bytes);
          }
          failure = "decoded";
        } catch (const ValueError& e) {
          failure = std::string(e.what()).substr(0, 28);
        }
        // The sanitizer's allocator fills what calloc gives (the C library
        // knows fresh pages are zero), so only a plain build shows the memory.
        const bool little = !kPlainAllocator || peak_rss_kb() - before < 64 * 1024;
        return failure + (little ? ", little memory" : ", much memory");
      });
      EXPECT_EQ(outcome, "cannot identify image file: , little memory") << (bgr ? "BGR" : "picture");
    }
  }
}

// ------------------------------------------------------------ which files are read

TEST(ImageFiles, OnlyRegularFilesOfAtMostTheSizeLimitAreRead) {
  testkit::TempDir dir;
  const std::string png = encode_png(Picture(6, 4, Mode::RGB));
  testkit::write_file(dir / "car.png", png);
  fs::create_symlink(dir / "car.png", dir / "link.png");
  fs::create_symlink("/dev/zero", dir / "z.png");
  fs::create_directory(dir / "folder.png");
  {
    std::ofstream(dir / "huge.png", std::ios::binary) << png;
    fs::resize_file(dir / "huge.png", kMaxImageFileBytes + 1);  // sparse: no disk taken
  }
  ASSERT_EQ(mkfifo((dir / "cam.png").c_str(), 0600), 0);

  // A link to a picture is read through.
  EXPECT_EQ(load(dir / "link.png").width(), 6);
  EXPECT_EQ(load_bgr(dir / "link.png").cols, 6);

  const std::vector<std::pair<std::string, std::string>> refused = {
      {"z.png", "cannot read image file (not a regular file): "},
      {"folder.png", "cannot read image file (not a regular file): "},
      {"huge.png", "cannot read image file (larger than 268435456 bytes): "},
      {"cam.png", "cannot read image file (not a regular file): "},
      {"missing.png", "cannot open image file (No such file or directory): "},
  };
  for (const auto& [name, text] : refused) {
    const fs::path path = dir / name;
    for (bool bgr : {false, true}) {
      SCOPED_TRACE(name + (bgr ? " (BGR)" : ""));
      auto read = [path, bgr]() -> std::string {
        if (bgr) {
          load_bgr(path);
        } else {
          load(path);
        }
        return "read";
      };
      // A FIFO must not block: with no writer, an ordinary open waits for ever.
      auto pending = std::async(std::launch::async, [&] { return in_limited_child(kHeadroom, read); });
      if (pending.wait_for(std::chrono::seconds(20)) == std::future_status::timeout) {
        const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK);  // lets the reader go
        if (fd >= 0) ::close(fd);
        ADD_FAILURE() << "reading blocked";
      }
      EXPECT_EQ(pending.get(), "ValueError: " + text + path.string());
    }
  }
}

}  // namespace
}  // namespace zantrel::imaging::testing
