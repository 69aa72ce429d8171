// `za-anpr read` cost split into its stages: building the two models (once
// per run), then per image decoding, the pipeline and drawing + saving. 20 pictures of 1920x1080, the convolutional detector
// fixture (realistic compute) and a scripted recogniser, served from a local
// model-service stand-in into a temporary HOME.
#include <chrono>
#include <cstdio>
#include <vector>

#include "cli/draw.h"
#include "cli/model_factory.h"
#include "cli/read_command.h"
#include "fixtures/anpr_models.h"
#include "fixtures/detector_models.h"
#include "fixtures/model_service.h"
#include "fixtures/temp_home.h"
#include "imaging/picture.h"
#include "pipeline/pipeline.h"

using namespace zantrel;
using Clock = std::chrono::steady_clock;

namespace {
double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }
}  // namespace

int main(int argc, char** argv) {
  const int images = argc > 1 ? std::atoi(argv[1]) : 20;
  testkit::TempHome home;
  testkit::ModelService service;
  testkit::serve_v16_pipeline_models(service);
  service.add(testkit::detector_v16_remote_name("640p_fp32"), testkit::conv_detector_model_bytes(640));
  testkit::TempDir dir;

  std::vector<std::string> paths;
  // A photo-like picture: smooth gradients with mild sensor noise.
  cv::Mat m(1080, 1920, CV_8UC3), noise(1080, 1920, CV_8UC3);
  for (int y = 0; y < m.rows; ++y)
    for (int x = 0; x < m.cols; ++x) m.at<cv::Vec3b>(y, x) = cv::Vec3b(x * 200 / 1920, y * 200 / 1080, (x + y) % 200);
  cv::randu(noise, cv::Scalar::all(0), cv::Scalar::all(24));
  m += noise;
  const std::string jpeg = imaging::encode_jpeg(imaging::from_bgr(m), 90);
  for (int i = 0; i < images; ++i) {
    paths.push_back((dir / ("img" + std::to_string(i) + ".jpg")).string());
    testkit::write_file(paths.back(), jpeg);
  }
  // The first build downloads; a run's build is a cache hit.
  cli::use_console_threads();
  cli::make_detector("v16", "640p_fp32", "cpu");
  auto t = Clock::now();
  auto det = cli::make_detector("v16", "640p_fp32", "cpu");
  auto ocr = cli::make_recogniser("v16", "fp32", "univ", "cpu");
  const double build = ms_since(t);
  const auto font = cli::get_cli_font(16);

  double decode = 0, pipe = 0, draw = 0;
  for (const auto& path : paths) {
    t = Clock::now();
    cv::Mat bgr = cli::load_for_recognition(path);
    decode += ms_since(t);

    t = Clock::now();
    const Json result = zantrel_anpr_from_cv2(det.get(), ocr.get(), bgr);
    pipe += ms_since(t);

    t = Clock::now();
    Json plates = Json::array();
    for (const auto& r : result["results"])
      plates.push_back(Json{{"ocr_text", r["ocr"]}, {"ocr_conf", 1.0}, {"bbox", r["ltrb"]}});
    cli::draw_results_onto(bgr, plates, *font);
    cli::save_image(dir / "out.jpg", bgr);
    draw += ms_since(t);
  }
  const double n = images;
  std::printf("za-anpr read, %d images of 1920x1080, ms\n", images);
  std::printf("  model build once (detector + recogniser, cache hit): %8.2f\n", build);
  std::printf("per image:\n");
  std::printf("  decode:                                         %8.2f\n", decode / n);
  std::printf("  pipeline (detector + recogniser):               %8.2f\n", pipe / n);
  std::printf("  drawing + JPEG save:                            %8.2f\n", draw / n);
  std::printf("  total:                                          %8.2f\n", (decode + pipe + draw) / n);
  return 0;
}
