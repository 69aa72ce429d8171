// The size limit on pictures (decompression bombs are refused from their
// header) and the rules for which files are read as pictures at all.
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
#include "crafted.h"
#include "fixtures/errors.h"
#include "fixtures/temp_home.h"
#include "imaging/picture.h"

namespace zantrel::imaging::testing {
namespace {

namespace fs = std::filesystem;
using testkit::failure_of;

// ------------------------------------------------------------ size limit

// Runs `fn` in a child process whose address space may grow by at most
// `headroom` bytes past its size now; returns what `fn` returned, or why the
// child did not finish. (Sanitizer builds reserve their shadow memory lazily,
// so they run without the limit.)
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

constexpr std::size_t kHeadroom = std::size_t{256} << 20;  // a 20000 x 20000 picture needs 1.2 GB

TEST(SizeLimit, BombsAreRefusedFromTheHeaderWithoutTakingTheMemory) {
  const std::string bomb =
      "ValueError: Image size (20000 x 20000 = 400000000 pixels) exceeds limit of 178956970 pixels, "
      "could be decompression bomb DOS attack.";
  // A few hundred bytes each that claim a picture of 400 million pixels.
  const std::string grey_rows(20001, '\0');  // one row: filter byte and zeros
  const std::vector<std::pair<std::string, std::string>> files = {
      {"bomb.png", png_file(20000, 20000, 8, 2, grey_rows)},
      {"bomb.jpg", jpeg_claiming(20000, 20000)},
      {"bomb.bmp", bmp_file(20000, 20000, std::string(64, '\0'))},
      {"bomb.tif", tiff_file(20000, 20000, 3, 8, 2, std::string(64, '\0'))},
  };
  testkit::TempDir dir;
  for (const auto& [name, bytes] : files) {
    SCOPED_TRACE(name);
    EXPECT_LT(bytes.size(), 4096u);
    const ImageHeader h = probe(bytes);
    EXPECT_EQ(h.width, 20000);
    EXPECT_EQ(h.height, 20000);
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
      {"missing.png", "cannot open image file: "},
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
