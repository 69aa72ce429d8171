#pragma once
// The floors' JPEG decoding: libjpeg-turbo straight to BGR rows, with one
// decompressor, the file's bytes and the BGR array kept from picture to
// picture. Written apart from the picture layer (which it is measured
// against), on libjpeg's own defaults; errors end the program.
#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <vector>

#include <jpeglib.h>
#include <opencv2/core.hpp>

namespace zantrel::bench {

class FloorJpegReader {
 public:
  FloorJpegReader() {
    cinfo_.err = jpeg_std_error(&err_);
    jpeg_create_decompress(&cinfo_);
  }
  ~FloorJpegReader() { jpeg_destroy_decompress(&cinfo_); }
  FloorJpegReader(const FloorJpegReader&) = delete;
  FloorJpegReader& operator=(const FloorJpegReader&) = delete;

  // The BGR array of a JPEG file; valid until the next call.
  const cv::Mat& read(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    const std::size_t size = static_cast<std::size_t>(in.tellg());
    if (file_.size() < size) file_.resize(size);
    in.seekg(0);
    in.read(reinterpret_cast<char*>(file_.data()), static_cast<std::streamsize>(size));
    return decode(file_.data(), size);
  }

  // The BGR array of JPEG bytes; valid until the next call.
  const cv::Mat& decode(const unsigned char* data, std::size_t size) {
    jpeg_mem_src(&cinfo_, data, static_cast<unsigned long>(size));
    jpeg_read_header(&cinfo_, TRUE);
    cinfo_.out_color_space = JCS_EXT_BGR;
    jpeg_start_decompress(&cinfo_);
    const int height = static_cast<int>(cinfo_.output_height), width = static_cast<int>(cinfo_.output_width);
    const std::size_t bytes = static_cast<std::size_t>(height) * width * 3;
    if (pixels_.size() < bytes) pixels_.resize(bytes);
    bgr_ = cv::Mat(height, width, CV_8UC3, pixels_.data());
    while (cinfo_.output_scanline < cinfo_.output_height) {
      JSAMPROW rows[8];
      const int first = static_cast<int>(cinfo_.output_scanline);
      const int count = std::min(8, height - first);
      for (int i = 0; i < count; ++i) rows[i] = bgr_.ptr<uint8_t>(first + i);
      jpeg_read_scanlines(&cinfo_, rows, static_cast<JDIMENSION>(count));
    }
    jpeg_finish_decompress(&cinfo_);
    return bgr_;
  }

 private:
  jpeg_decompress_struct cinfo_{};
  jpeg_error_mgr err_{};
  std::vector<unsigned char> file_, pixels_;
  cv::Mat bgr_;
};

}  // namespace zantrel::bench
