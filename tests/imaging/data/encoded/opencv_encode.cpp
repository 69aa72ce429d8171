// The encoded files in this folder: what OpenCV 4.6's image writers (Debian
// 12) made of a test pattern with their default settings. The picture
// layer's own encoders must give the same bytes. Made once; not built:
//   g++ -std=c++20 opencv_encode.cpp -I/usr/include/opencv4 -lopencv_core \
//       -lopencv_imgcodecs -o /tmp/opencv_encode && /tmp/opencv_encode .
// The pattern is pattern() in tests/imaging/formats_test.cpp.
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include <fstream>
#include <random>
#include <string>
#include <vector>

cv::Mat pattern(int w, int h, int channels, unsigned seed) {
  cv::Mat m(h, w, CV_8UC(channels));
  std::mt19937 rng(seed);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      for (int c = 0; c < channels; ++c)
        m.ptr<uint8_t>(y)[x * channels + c] =
            static_cast<uint8_t>(((x * (c + 1) * 3 + y * 5) % 256 + static_cast<int>(rng() % 40)) % 256);
  return m;
}

int main(int, char** argv) {
  const std::string dir = argv[1];
  auto save = [&](const std::string& name, const cv::Mat& m, const std::string& ext) {
    std::vector<uchar> bytes;
    cv::imencode(ext, m, bytes);
    std::ofstream(dir + "/" + name, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  };
  const cv::Mat bgr = pattern(40, 160, 3, 3), grey = pattern(40, 160, 1, 103), bgra = pattern(40, 160, 4, 203);
  save("bgr.png", bgr, ".png");
  save("bgr.bmp", bgr, ".bmp");
  save("bgr.tif", bgr, ".tiff");
  save("grey.png", grey, ".png");
  save("bgra.png", bgra, ".png");
}
