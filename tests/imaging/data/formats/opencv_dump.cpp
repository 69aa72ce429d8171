// What the picture layer made of a file when it decoded through OpenCV's
// image codecs: cv::imdecode(IMREAD_UNCHANGED), 16-bit samples cut to their
// high byte, then the mode's RGB (alpha dropped, grey repeated).
//   opencv_dump OUT_DIR FILE...   writes OUT_DIR/<name>.txt ("MODE W H" or
//   "error") and OUT_DIR/<name>.rgb. Used once by make_formats.py; not built.
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

int main(int argc, char** argv) {
  const std::filesystem::path out = argv[1];
  std::filesystem::create_directories(out);
  for (int i = 2; i < argc; ++i) {
    const std::filesystem::path file = argv[i];
    std::ifstream in(file, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::string name = file.filename().string();
    std::ofstream txt(out / (name + ".txt"));
    cv::Mat img;
    try {
      img = cv::imdecode(cv::Mat(1, static_cast<int>(bytes.size()), CV_8U, const_cast<char*>(bytes.data())),
                         cv::IMREAD_UNCHANGED);
    } catch (const cv::Exception&) {
    }
    if (img.empty() || (img.depth() != CV_8U && img.depth() != CV_16U)) {
      txt << "error\n";
      continue;
    }
    if (img.depth() == CV_16U) {  // the high byte of each sample
      cv::Mat eight(img.size(), CV_8UC(img.channels()));
      for (int y = 0; y < img.rows; ++y)
        for (int x = 0; x < img.cols * img.channels(); ++x) eight.ptr<uint8_t>(y)[x] = img.ptr<uint16_t>(y)[x] >> 8;
      img = eight;
    }
    const char* mode = img.channels() == 1 ? "L" : img.channels() == 3 ? "RGB" : "RGBA";
    cv::Mat rgb;
    if (img.channels() == 1) cv::cvtColor(img, rgb, cv::COLOR_GRAY2RGB);
    if (img.channels() == 3) cv::cvtColor(img, rgb, cv::COLOR_BGR2RGB);
    if (img.channels() == 4) cv::cvtColor(img, rgb, cv::COLOR_BGRA2RGB);
    txt << mode << " " << rgb.cols << " " << rgb.rows << "\n";
    std::ofstream raw(out / (name + ".rgb"), std::ios::binary);
    for (int y = 0; y < rgb.rows; ++y) raw.write(reinterpret_cast<const char*>(rgb.ptr(y)), rgb.cols * 3);
  }
}
