// Writes the seeds of a picture target whose format has no files among the
// test pictures (WebP, GIF, PNM: the picture layer reads them but does not
// write them): the small test pictures of tests/imaging/data in that format,
// through the test kit's writers, in the forms the decoder tells apart.
//
//   make_picture_seeds FORMAT PICTURES FOLDER    (FORMAT: webp, gif or pnm)
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include "fixtures/picture_files.h"
#include "imaging/picture.h"

using namespace zantrel;
using imaging::Mode;
using imaging::Picture;
namespace kit = zantrel::testkit;

namespace {

Picture read_picture(const std::filesystem::path& file, Mode mode) {
  return imaging::convert(imaging::load(file), mode);
}

// Alpha either 0 or 255 over colours cut to 256, so that a GIF holds it.
Picture gif_ready(const Picture& rgba) {
  Picture out = rgba.clone();
  const Picture few = kit::in_256_colours(imaging::convert(rgba, Mode::RGB));
  for (int y = 0; y < out.height(); ++y) {
    uint8_t* d = out.data() + y * out.stride();
    const uint8_t* s = few.data() + y * few.stride();
    for (int x = 0; x < out.width(); ++x, d += 4, s += 3) {
      d[0] = s[0];
      d[1] = s[1];
      d[2] = s[2];
      d[3] = d[3] < 128 ? 0 : 255;
    }
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: " << argv[0] << " webp|gif|pnm PICTURES FOLDER\n";
    return 2;
  }
  const std::string format = argv[1];
  const std::filesystem::path pictures = argv[2], folder = argv[3];
  std::filesystem::create_directories(folder);

  // Each seed is made on its own: one the writer refuses is reported and
  // left out, the others are still written.
  int written = 0, failed = 0;
  auto put = [&](const std::string& name, const std::function<std::string()>& make) {
    try {
      std::ofstream(folder / name, std::ios::binary) << make();
      ++written;
    } catch (const std::exception& e) {
      std::cerr << "make_picture_seeds: " << name << ": " << e.what() << "\n";
      ++failed;
    }
  };

  try {
    const Picture rgb = read_picture(pictures / "rgb.png", Mode::RGB);
    const Picture rgba = read_picture(pictures / "rgba.png", Mode::RGBA);
    const Picture grey = read_picture(pictures / "grey.png", Mode::L);
    const Picture palette = read_picture(pictures / "palette.png", Mode::RGB);
    const Picture palette_trns = read_picture(pictures / "palette_trns.png", Mode::RGBA);

    if (format == "webp") {
      put("rgb_lossless.webp", [&] { return kit::webp_file(rgb, true); });
      put("rgb_q30.webp", [&] { return kit::webp_file(rgb, false, 30); });
      put("rgb_q90.webp", [&] { return kit::webp_file(rgb, false, 90); });
      put("rgba_lossless.webp", [&] { return kit::webp_file(rgba, true); });
      put("rgba_q75.webp", [&] { return kit::webp_file(rgba, false, 75); });
      put("grey_q75.webp", [&] { return kit::webp_file(imaging::convert(grey, Mode::RGB), false, 75); });
      put("animated.webp", [&] { return kit::animated_webp_file({rgba, imaging::convert(palette, Mode::RGBA)}); });
    } else if (format == "gif") {
      const Picture few = kit::in_256_colours(rgb);
      const Picture clear = gif_ready(rgba);
      put("palette.gif", [&] { return kit::gif_file(palette); });
      put("palette_trns.gif", [&] { return kit::gif_file(palette_trns); });
      put("rgb_256.gif", [&] { return kit::gif_file(few); });
      put("rgb_256_interlaced.gif", [&] { return kit::gif_file(few, {.interlaced = true}); });
      put("rgba_local_table.gif", [&] { return kit::gif_file(clear, {.local_table = true}); });
      put("on_screen.gif", [&] {
        return kit::gif_file(palette, {.left = 5, .top = 3, .screen_width = 50, .screen_height = 33, .background = 2});
      });
      put("two_frames.gif", [&] { return kit::gif_file(palette, {.second_frame = few}); });
    } else if (format == "pnm") {
      const Picture grey_rgb = imaging::convert(grey, Mode::RGB);
      put("p1.pbm", [&] { return kit::pnm_file(grey, 1); });
      put("p1_comments.pbm", [&] { return kit::pnm_file(grey, 1, 1, true); });
      put("p2.pgm", [&] { return kit::pnm_file(grey, 2); });
      put("p2_15_comments.pgm", [&] { return kit::pnm_file(grey, 2, 15, true); });
      put("p3.ppm", [&] { return kit::pnm_file(rgb, 3); });
      put("p3_65535.ppm", [&] { return kit::pnm_file(grey_rgb, 3, 65535); });
      put("p4.pbm", [&] { return kit::pnm_file(grey, 4); });
      put("p5.pgm", [&] { return kit::pnm_file(grey, 5); });
      put("p5_65535.pgm", [&] { return kit::pnm_file(grey, 5, 65535); });
      put("p5_1000_comments.pgm", [&] { return kit::pnm_file(grey, 5, 1000, true); });
      put("p6.ppm", [&] { return kit::pnm_file(rgb, 6); });
      put("p6_65535.ppm", [&] { return kit::pnm_file(rgb, 6, 65535); });
    } else {
      std::cerr << "make_picture_seeds: no seeds for the format " << format << "\n";
      return 2;
    }
  } catch (const std::exception& e) {
    std::cerr << "make_picture_seeds: " << e.what() << "\n";
    return 1;
  }
  std::cout << written << " " << format << " seeds in " << folder.string() << "\n";
  return failed == 0 ? 0 : 1;
}
