/*
 * Tests the pipeline's three entry points (OpenCV matrix, picture, image file) with fakes for the
 * detector, the recogniser and the vehicle-attribute client. The fakes return scripted detections
 * and readings, count their calls and record what they receive. That lets the tests check record
 * contents, key order, crop sizes and bytes, edge clamping, the generation-14 batch path and error
 * texts. The second half calls enrich_mmc directly. It checks how a client's answer, or its
 * failure, is merged into the plate records and the output's top-level keys.
 */
#include "pipeline/pipeline.h"
#include "pipeline/pipeline_detail.h"

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include <filesystem>
#include <functional>
#include <tuple>

#include "common/errors.h"
#include "fixtures/picture_files.h"
#include "fixtures/temp_home.h"

using namespace zantrel;
using pipeline_detail::enrich_mmc;

namespace fs = std::filesystem;

namespace {

// Returns its fixed detections and counts calls. It keeps the pointer to the pixels it was given,
// so a test can check that the caller's matrix reached it without a copy.
class FakeDetector : public DetectorModel {
 public:
  explicit FakeDetector(std::vector<Detection> d = {}) : detections(std::move(d)) {}
  std::vector<Detection> detector(const cv::Mat& image) override {
    ++calls;
    seen_data = image.data;
    return detections;
  }
  std::string type_name() const override { return "fake_detector"; }
  std::vector<Detection> detections;
  int calls = 0;
  const uint8_t* seen_data = nullptr;
};

// predict numbers its readings P1, P2, … with confidence 90 plus that count, so the order of calls
// shows in the output. Both paths record each crop's width and height, and predict also records
// the crop's first byte, or -1 when empty. predict_batch answers B0, B1, … with confidence 80 plus
// the index, stopping at batch_limit. type_name returns the constructor's name, which the pipeline
// uses to choose the batch path.
class FakeOcr : public OcrModel {
 public:
  explicit FakeOcr(std::string name = "fake_ocr_v16") : name_(std::move(name)) {}
  PlateReading predict(const imaging::Picture& p) override {
    ++single_calls;
    sizes.emplace_back(p.width(), p.height());
    first_bytes.push_back(p.empty() ? -1 : p.data()[0]);
    return {"P" + std::to_string(single_calls), 90 + single_calls};
  }
  std::vector<PlateReading> predict_batch(const std::vector<cv::Mat>& plates) override {
    ++batch_calls;
    std::vector<PlateReading> out;
    for (const auto& m : plates) sizes.emplace_back(m.cols, m.rows);
    for (size_t i = 0; i < plates.size() && static_cast<int>(i) < batch_limit; ++i)
      out.push_back({"B" + std::to_string(i), 80 + static_cast<int>(i)});
    return out;
  }
  std::string type_name() const override { return name_; }
  int single_calls = 0, batch_calls = 0, batch_limit = 1000;
  std::vector<std::pair<int, int>> sizes;
  std::vector<int> first_bytes;

 private:
  std::string name_;
};

// The reply comes from the answer function, so each test scripts a success, a failure or an odd
// shape. The last queries are kept for comparison.
class FakeClient : public VehicleAttributeClient {
 public:
  std::function<Json(const Json&)> answer;
  Json enrich(const cv::Mat&, const Json& queries) override {
    ++calls;
    last_queries = queries;
    return answer(queries);
  }
  int calls = 0;
  Json last_queries;
};

// Pixel (x, y) holds (x % 256, y % 256, (x + y) % 256). So a crop's first blue byte equals its
// left column: a crop starting at column 10, row 20 begins with 10.
cv::Mat test_image(int w = 640, int h = 480) {
  cv::Mat m(h, w, CV_8UC3);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) m.at<cv::Vec3b>(y, x) = cv::Vec3b(x % 256, y % 256, (x + y) % 256);
  return m;
}

Detection det(double x1, double y1, double x2, double y2, double score) {
  Detection d;
  d.box = {x1, y1, x2, y2};
  d.score = score;
  return d;
}

}  // namespace

TEST(Pipeline, FourModesAndRecordKeyOrder) {
  const cv::Mat img = test_image();
  // The score 0.29 goes through float, landing just below 0.29; times 100 that is 28.99…, and
  // ltrb_conf 28 shows it is truncated, not rounded. The fractional corners likewise truncate to
  // [10, 20, 110, 60].
  FakeDetector d({det(10.9, 20.2, 110.7, 60.1, static_cast<float>(0.29)), det(300, 200, 400, 250, 1.0)});
  FakeOcr r;

  const Json both = zantrel_anpr_from_cv2(&d, &r, img);
  EXPECT_EQ(dump_compact(both["results"]),
            R"([{"ocr": "P1", "ocr_conf": 91, "ltrb": [10, 20, 110, 60], "ltrb_conf": 28}, )"
            R"({"ocr": "P2", "ocr_conf": 92, "ltrb": [300, 200, 400, 250], "ltrb_conf": 100}])");
  std::vector<std::string> keys;
  for (const auto& [k, v] : both.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"results", "ltrb_proc_sec", "ocr_proc_sec"}));
  // The first crop is 110 - 10 = 100 wide and 60 - 20 = 40 tall, measured from the truncated
  // corners.
  EXPECT_EQ(r.sizes[0], std::make_pair(100, 40));
  // The crop's bytes reach the recogniser as they are (B first).
  EXPECT_EQ(r.first_bytes[0], img.at<cv::Vec3b>(20, 10)[0]);

  // With no recogniser each box still gets a record, with empty text, a float 0.0 confidence and
  // zero OCR time.
  const Json det_only = zantrel_anpr_from_cv2(&d, nullptr, img);
  EXPECT_EQ(dump_compact(det_only["results"][0]), R"({"ocr": "", "ocr_conf": 0.0, "ltrb": [10, 20, 110, 60], "ltrb_conf": 28})");
  EXPECT_EQ(det_only["ocr_proc_sec"].get<double>(), 0.0);

  FakeOcr whole;
  // With no detector the whole picture is one box, [0, 0, 640, 480] with confidence 100, read
  // once; the detection time is zero.
  const Json ocr_only = zantrel_anpr_from_cv2(nullptr, &whole, img);
  EXPECT_EQ(dump_compact(ocr_only["results"]), R"([{"ocr": "P1", "ocr_conf": 91, "ltrb": [0, 0, 640, 480], "ltrb_conf": 100}])");
  EXPECT_EQ(ocr_only["ltrb_proc_sec"].get<double>(), 0.0);

  try {
    // Passing neither model is refused with a TypeError before any work.
    zantrel_anpr_from_cv2(nullptr, nullptr, img);
    FAIL();
  } catch (const TypeError& e) {
    EXPECT_STREQ(e.what(), "First arg must be a detector or OCR model");
  }
}

// The second list holds boxes whose crops are empty: 10.2 to 10.9 truncates to zero width, and 50
// to 40 runs backwards. Either way there are no records, no recogniser call, no client call, and
// only the three base keys.
TEST(Pipeline, NothingFoundOrAllCropsEmptySkipsRecogniserAndClient) {
  const cv::Mat img = test_image();
  FakeClient client;
  client.answer = [](const Json&) { return Json::object(); };
  for (const auto& dets : {std::vector<Detection>{}, std::vector<Detection>{det(10.2, 5, 10.9, 50, 0.9),
                                                                            det(50, 50, 40, 60, 0.9)}}) {
    FakeDetector d(dets);
    FakeOcr r;
    const Json out = zantrel_anpr_from_cv2(&d, &r, img, &client);
    EXPECT_TRUE(out["results"].empty());
    EXPECT_EQ(out["ocr_proc_sec"].get<double>(), 0.0);
    EXPECT_EQ(out.size(), 3u);
    EXPECT_EQ(r.single_calls, 0);
  }
  EXPECT_EQ(client.calls, 0);
}

TEST(Pipeline, BoxesPastTheEdgeAreClampedNotWrapped) {
  const cv::Mat img = test_image(640, 480);
  // Left edge at -3.7: the crop keeps columns 0..99; ltrb keeps the raw -3.
  FakeDetector d({det(-3.7, -1.0, 100, 50, 0.5), det(600, 400, 700, 500, 0.5)});
  FakeOcr r;
  const Json out = zantrel_anpr_from_cv2(&d, &r, img);
  ASSERT_EQ(out["results"].size(), 2u);
  EXPECT_EQ(dump_compact(out["results"][0]["ltrb"]), "[-3, -1, 100, 50]");
  // The crop is clamped to columns 0..99 and rows 0..49, so it starts at pixel (0, 0), while the
  // record keeps the raw corners.
  EXPECT_EQ(r.sizes[0], std::make_pair(100, 50));
  EXPECT_EQ(r.first_bytes[0], img.at<cv::Vec3b>(0, 0)[0]);
  EXPECT_EQ(dump_compact(out["results"][1]["ltrb"]), "[600, 400, 700, 500]");
  // 600..700 by 400..500 on a 640 x 480 picture clamps to 40 columns and 80 rows.
  EXPECT_EQ(r.sizes[1], std::make_pair(40, 80));
}

TEST(Pipeline, GenerationFourteenGetsAllCropsInOneCall) {
  const cv::Mat img = test_image();
  // The middle box is zero wide, so only two crops go into the single batch call. B1 then belongs
  // to the third box, which shows readings align with the kept crops, not with all detections.
  FakeDetector d({det(0, 0, 50, 20, 0.9), det(30, 30, 30, 40, 0.8), det(100, 100, 180, 130, 0.7)});
  // A name holding V14 in either case, or just v14 below, selects the batch path; a v15 name does
  // not.
  FakeOcr r("za_anpr_ocr_V14_base");
  const Json out = zantrel_anpr_from_cv2(&d, &r, img);
  EXPECT_EQ(r.batch_calls, 1);
  EXPECT_EQ(r.single_calls, 0);
  ASSERT_EQ(out["results"].size(), 2u);
  EXPECT_EQ(out["results"][0]["ocr"], "B0");
  EXPECT_EQ(dump_compact(out["results"][1]["ltrb"]), "[100, 100, 180, 130]");
  EXPECT_EQ(out["results"][1]["ocr"], "B1");

  // Fewer readings than crops: the boxes without a reading get no record.
  FakeOcr short_reader("v14");
  // One reading for two crops yields one record; the box without a reading is dropped.
  short_reader.batch_limit = 1;
  EXPECT_EQ(zantrel_anpr_from_cv2(&d, &short_reader, img)["results"].size(), 1u);

  EXPECT_FALSE(pipeline_detail::is_v14_ocr(FakeOcr("za_anpr_ocr_v15_base")));
}

// The detector sees the caller's own data pointer, so the matrix entry does not copy the pixels.
TEST(Pipeline, ArrayEntrySharesTheCallersPixels) {
  const cv::Mat img = test_image();
  FakeDetector d({det(1, 1, 20, 20, 0.5)});
  zantrel_anpr_from_cv2(&d, nullptr, img);
  EXPECT_EQ(d.seen_data, img.data);
}

// Each unreadable path raises ValueError naming the path and the cause. The detector is never
// called.
TEST(Pipeline, FileEntryRefusesUnreadableFilesNamingThePathAndTheCause) {
  testkit::TempDir dir;
  testkit::write_file(dir / "junk.jpg", "not an image");
  fs::create_directory(dir / "folder.png");
  const std::pair<std::string, std::string> cases[] = {
      {"missing.png", "cannot open image file (No such file or directory)"},
      {"junk.jpg", "cannot identify image file"},
      {"folder.png", "cannot read image file (not a regular file)"},
  };
  FakeDetector d;
  for (const auto& [name, cause] : cases) {
    const std::string path = (dir / name).string();
    try {
      zantrel_anpr_from_image_file(&d, nullptr, path);
      ADD_FAILURE() << path;
    } catch (const ValueError& e) {
      EXPECT_EQ(std::string(e.what()), "Failed to load image " + path + ": " + cause);
    }
  }
  EXPECT_EQ(d.calls, 0);
}

TEST(Pipeline, EmptyImagesAreRefused) {
  FakeDetector d({det(1, 1, 20, 20, 0.5)});
  FakeOcr r;
  const cv::Mat no_rows(0, 5, CV_8UC3);
  // The message gives width x height, so a matrix 5 columns wide with no rows reads 5 x 0. Every
  // mode is checked before any model runs.
  const std::tuple<DetectorModel*, OcrModel*, cv::Mat, std::string> cases[] = {
      {&d, &r, cv::Mat(), "Image is empty: 0 x 0 pixels"},
      {&d, nullptr, cv::Mat(), "Image is empty: 0 x 0 pixels"},
      {nullptr, &r, cv::Mat(), "Image is empty: 0 x 0 pixels"},
      {&d, &r, no_rows, "Image is empty: 5 x 0 pixels"},
  };
  for (const auto& [detector, recogniser, image, text] : cases) {
    try {
      zantrel_anpr_from_cv2(detector, recogniser, image);
      ADD_FAILURE() << text;
    } catch (const ValueError& e) {
      EXPECT_EQ(std::string(e.what()), text);
    }
  }
  try {
    zantrel_anpr_from_pil(&d, &r, imaging::Picture());
    ADD_FAILURE() << "empty picture";
  } catch (const ValueError& e) {
    EXPECT_EQ(std::string(e.what()), "Image is empty: 0 x 0 pixels");
  }
  // Empty input is refused before the detector or the recogniser sees anything.
  EXPECT_EQ(d.calls, 0);
  EXPECT_EQ(r.single_calls + r.batch_calls, 0);
}

TEST(Pipeline, FileAndPictureEntriesGiveTheSameBgrForEveryMode) {
  testkit::TempDir dir;
  cv::Mat bgr = test_image(64, 48);
  cv::Mat grey, bgra;
  cv::extractChannel(bgr, grey, 1);
  cv::Mat alpha(bgr.rows, bgr.cols, CV_8UC1, cv::Scalar(7));
  cv::merge(std::vector<cv::Mat>{bgr, alpha}.data(), 2, bgra);
  cv::Mat channels[4];
  cv::split(bgr, channels);
  cv::Mat four[] = {channels[0], channels[1], channels[2], alpha};
  // Rebuilds the BGRA matrix from the three colour planes plus a constant alpha of 7; every
  // decoder must drop that alpha.
  cv::merge(four, 4, bgra);
  cv::Mat rgba;
  cv::cvtColor(bgra, rgba, cv::COLOR_BGRA2RGBA);
  testkit::write_file(dir / "rgb.png", imaging::encode_bgr(bgr, ".png", 75));
  testkit::write_file(dir / "rgba.png", imaging::encode_png(imaging::Picture(rgba, imaging::Mode::RGBA)));
  testkit::write_file(dir / "grey.png", imaging::encode_png(imaging::Picture(grey, imaging::Mode::L)));
  // The formats the picture layer reads only, alike.
  const imaging::Picture few = testkit::in_256_colours(imaging::from_bgr(bgr));
  testkit::write_file(dir / "rgb.webp", testkit::webp_file(imaging::from_bgr(bgr), true));
  testkit::write_file(dir / "rgba.webp", testkit::webp_file(imaging::Picture(rgba, imaging::Mode::RGBA), true));
  testkit::write_file(dir / "few.gif", testkit::gif_file(few));
  testkit::write_file(dir / "rgb.ppm", testkit::pnm_file(imaging::from_bgr(bgr), 6));
  testkit::write_file(dir / "grey.pgm", testkit::pnm_file(imaging::Picture(grey, imaging::Mode::L), 5));

  // Clones the matrix it receives, so the pixels can be compared after the entry point returns.
  struct Capture : DetectorModel {
    cv::Mat seen;
    std::vector<Detection> detector(const cv::Mat& image) override {
      seen = image.clone();
      return {};
    }
    std::string type_name() const override { return "capture"; }
  };
  auto via_file = [&](const std::string& name) {
    Capture c;
    zantrel_anpr_from_image_file(&c, nullptr, (dir / name).string());
    return c.seen;
  };
  auto same = [](const cv::Mat& a, const cv::Mat& b) {
    // Equal only when size and type match and the largest absolute difference is zero, so any
    // lossy step fails.
    return a.size() == b.size() && a.type() == b.type() && cv::norm(a, b, cv::NORM_INF) == 0;
  };
  EXPECT_TRUE(same(via_file("rgb.png"), bgr));
  EXPECT_TRUE(same(via_file("rgba.png"), bgr));
  cv::Mat grey3;
  // Grey files must come back as three equal channels.
  cv::merge(std::vector<cv::Mat>{grey, grey, grey}, grey3);
  EXPECT_TRUE(same(via_file("grey.png"), grey3));
  EXPECT_TRUE(same(via_file("rgb.webp"), bgr));
  EXPECT_TRUE(same(via_file("rgba.webp"), bgr));
  EXPECT_TRUE(same(via_file("few.gif"), imaging::to_bgr(few)));
  EXPECT_TRUE(same(via_file("rgb.ppm"), bgr));
  EXPECT_TRUE(same(via_file("grey.pgm"), grey3));

  Capture c;
  // The picture entry given an RGBA picture yields the same BGR as the file entry.
  zantrel_anpr_from_pil(&c, nullptr, imaging::load(dir / "rgba.png"));
  EXPECT_TRUE(same(c.seen, bgr));
}

// ---- vehicle-attribute merge ----

namespace {
// Builds records shaped like the pipeline's: empty text gets a float 0.0 confidence and read text
// gets 95; every box confidence is 90.
Json plates_of(std::initializer_list<std::pair<std::string, Json>> specs) {
  Json out = Json::array();
  for (const auto& [text, ltrb] : specs) {
    Json r = Json::object();
    r["ocr"] = text;
    r["ocr_conf"] = text.empty() ? Json(0.0) : Json(95);
    r["ltrb"] = ltrb;
    r["ltrb_conf"] = 90;
    out.push_back(r);
  }
  return out;
}
Json base_output() {
  return Json::parse(R"({"results": [], "ltrb_proc_sec": 0.01, "ocr_proc_sec": 0.02})");
}
}  // namespace

TEST(VehicleAttributeMerge, QueriesFillsAndAnswerKeys) {
  // The image is 1000 wide and 500 tall. So [100, 50, 300, 150] is sent as [0.1, 0.1, 0.3, 0.3],
  // and [1, 0, 3, 5] as [0.001, 0.0, 0.003, 0.01].
  const cv::Mat img(500, 1000, CV_8UC3, cv::Scalar(0, 0, 0));
  Json plates = plates_of({{"", Json::array({100, 50, 300, 150})},
                           {"AB123", Json::array({1, 0, 3, 5})},
                           {"", Json::array({0, 0, 10, 10})}});
  Json out = base_output();
  FakeClient client;
  client.answer = [](const Json&) {
    return Json::parse(R"({"results": [
        {"mmc_make": "Audi", "mmc_make_conf": 0.9, "mmc_plate": "XY99", "mmc_plate_conf": 0.876},
        {"mmc_make": "BMW", "mmc_plate": "ZZ1", "mmc_plate_conf": 0.5}],
      "mmc_backend": "local", "_client_sec": 0.5, "mmc_request_id": "r-1",
      "mmc_model_sec": 0.25, "mmc_daily_limit": 100, "mmc_calls_today": 3, "mmc_request_sec": 0.3})");
  };
  enrich_mmc(client, img, plates, out);
  EXPECT_EQ(client.calls, 1);
  EXPECT_EQ(dump_compact(client.last_queries),
            R"([{"ocr": "", "ltrb": [0.1, 0.1, 0.3, 0.3]}, {"ocr": "AB123", "ltrb": [0.001, 0.0, 0.003, 0.01]}, )"
            R"({"ocr": "", "ltrb": [0.0, 0.0, 0.01, 0.02]}])");
  // A plate with no text takes the answer's mmc_plate. mmc_plate_conf 0.876 becomes ocr_conf 87.6
  // percent.
  EXPECT_EQ(plates[0]["ocr"], "XY99");
  EXPECT_EQ(plates[0]["ocr_conf"].get<double>(), 87.6);
  EXPECT_EQ(plates[0]["mmc_make"], "Audi");
  EXPECT_EQ(plates[1]["ocr"], "AB123");  // a read text stays
  EXPECT_EQ(plates[1]["ocr_conf"], 95);
  EXPECT_EQ(plates[1]["mmc_plate"], "ZZ1");
  EXPECT_FALSE(plates[2].contains("mmc_make"));  // no answer entry for the third plate
  // The mmc_ fields are copied in a fixed order, not the answer's order. mmc_backend and
  // _client_sec are not copied.
  EXPECT_EQ(dump_compact(out),
            R"({"results": [], "ltrb_proc_sec": 0.01, "ocr_proc_sec": 0.02, "mmc_model_sec": 0.25, )"
            R"("mmc_request_sec": 0.3, "mmc_daily_limit": 100, "mmc_calls_today": 3, "mmc_request_id": "r-1"})");
}

// Each case gives one plate with no text. An empty mmc_plate leaves it empty, and mmc_plate alone
// sets the text but keeps confidence 0.0. An answer's own ocr wins over mmc_plate, 0.5 becomes
// 50.0, answer entries beyond the plates are ignored, and an answer without results changes
// nothing. None of these is an error.
TEST(VehicleAttributeMerge, FillInEdgeCases) {
  const cv::Mat img(3, 3, CV_8UC3);
  struct Case {
    const char* answer;
    const char* ocr;
    const char* conf;
  } cases[] = {
      {R"({"results": [{"mmc_plate": ""}]})", "", "0.0"},
      {R"({"results": [{"mmc_plate": "Q1"}]})", "Q1", "0.0"},
      {R"({"results": [{"ocr": "FROMANSWER", "mmc_plate": "Q1"}]})", "FROMANSWER", "0.0"},
      {R"({"results": [{"mmc_plate": "Q1", "mmc_plate_conf": 0.5}, {"mmc_plate": "extra"}]})", "Q1", "50.0"},
      {R"({"mmc_model_sec": 1.5})", "", "0.0"},
  };
  for (const auto& c : cases) {
    Json plates = plates_of({{"", Json::array({1, 1, 2, 2})}});
    Json out = base_output();
    FakeClient client;
    client.answer = [&](const Json&) { return Json::parse(c.answer); };
    enrich_mmc(client, img, plates, out);
    EXPECT_EQ(plates[0]["ocr"], c.ocr) << c.answer;
    EXPECT_EQ(dump_compact(plates[0]["ocr_conf"]), c.conf) << c.answer;
    EXPECT_FALSE(out.contains("mmc_error")) << c.answer;
  }
}

// A RuntimeError's message is stored bare, while ValueError and TypeError are prefixed with their
// kind. An answer or result entry that is not an object becomes a TypeError text. An mmc_error
// sent by the service is kept: as is if text, otherwise as compact JSON. The plate's own text is
// never changed.
TEST(VehicleAttributeMerge, FailuresBecomeErrorText) {
  const cv::Mat img(10, 10, CV_8UC3);
  struct Case {
    std::function<Json(const Json&)> answer;
    const char* error;
  } cases[] = {
      {[](const Json&) -> Json { throw RuntimeError("Daily quota exceeded"); }, "Daily quota exceeded"},
      {[](const Json&) -> Json { throw ValueError("Empty ANPR results"); }, "ValueError: Empty ANPR results"},
      {[](const Json&) -> Json { throw TypeError("bad"); }, "TypeError: bad"},
      {[](const Json&) { return Json::array(); }, "TypeError: vehicle-attribute answer is not a record"},
      {[](const Json&) { return Json::parse(R"({"results": [5]})"); }, "TypeError: vehicle-attribute result is not a record"},
      // An error the service sent together with results is reported, not dropped.
      {[](const Json&) { return Json::parse(R"({"results": [{"mmc_make": "Kia"}], "mmc_error": "partial failure"})"); },
       "partial failure"},
      // An error of another kind than text is still reported, in its JSON text form.
      {[](const Json&) { return Json::parse(R"({"results": [], "mmc_error": {"code": "quota"}})"); },
       R"({"code": "quota"})"},
      {[](const Json&) { return Json::parse(R"({"results": [], "mmc_error": true})"); }, "true"},
  };
  for (const auto& c : cases) {
    Json plates = plates_of({{"AB1", Json::array({1, 1, 5, 5})}});
    Json out = base_output();
    FakeClient client;
    client.answer = c.answer;
    enrich_mmc(client, img, plates, out);
    ASSERT_TRUE(out.contains("mmc_error"));
    EXPECT_EQ(out["mmc_error"], c.error);
    EXPECT_EQ(plates[0]["ocr"], "AB1");
  }
  // Before the client is called: a plate without a box.
  Json plates = Json::parse(R"([{"ocr": "X"}])");
  Json out = base_output();
  FakeClient client;
  client.answer = [](const Json&) { return Json::object(); };
  // A plate lacking ltrb fails while the queries are built, so the client is never called and the
  // error reads as a KeyError.
  enrich_mmc(client, img, plates, out);
  EXPECT_EQ(client.calls, 0);
  EXPECT_EQ(out["mmc_error"], "KeyError: 'ltrb'");
}

// Answer values of the wrong kind are skipped one by one, without any error. A text ltrb or
// ocr_conf, a numeric mmc_make, a text confidence, a text mmc_model_sec and a numeric request id
// are all dropped. The text mmc_model is kept.
TEST(VehicleAttributeMerge, ValuesOfTheWrongKindAreNotCopied) {
  const cv::Mat img(10, 10, CV_8UC3);
  Json plates = plates_of({{"", Json::array({1, 1, 5, 5})}});
  Json out = base_output();
  FakeClient client;
  client.answer = [](const Json&) {
    return Json::parse(R"({"results": [{"ltrb": "oops", "ocr_conf": "high", "mmc_make": 5, "mmc_model": "Golf",
                                         "mmc_model_conf": "x"}], "mmc_model_sec": "slow", "mmc_request_id": 7})");
  };
  enrich_mmc(client, img, plates, out);
  EXPECT_EQ(dump_compact(plates[0]["ltrb"]), "[1, 1, 5, 5]");
  EXPECT_EQ(dump_compact(plates[0]["ocr_conf"]), "0.0");
  EXPECT_FALSE(plates[0].contains("mmc_make"));
  EXPECT_FALSE(plates[0].contains("mmc_model_conf"));
  EXPECT_EQ(plates[0]["mmc_model"], "Golf");
  EXPECT_FALSE(out.contains("mmc_model_sec"));
  EXPECT_FALSE(out.contains("mmc_request_id"));
  EXPECT_FALSE(out.contains("mmc_error"));
}
