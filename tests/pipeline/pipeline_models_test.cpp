// The pipeline on real generation-16 models fetched from the model-service
// stand-in, and with the cloud vehicle-attribute client against its stand-in.
#include <gtest/gtest.h>

#include <functional>
#include <utility>

#include "common/errors.h"
#include "detection/v16/detector_v16.h"
#include "fixtures/anpr_models.h"
#include "fixtures/http_stub.h"
#include "fixtures/model_service.h"
#include "fixtures/temp_home.h"
#include "pipeline/pipeline.h"
#include "recognition/generations/plate_ocr_v16.h"
#include "vehicle_attributes/cloud/mmc_cloud.h"

using namespace zantrel;
using namespace zantrel::testkit;

namespace {

struct ModelsTest : ::testing::Test {
  TempHome home;
  ModelService service;
  TempDir dir;
  std::string car;

  void SetUp() override {
    serve_v16_pipeline_models(service);
    car = (dir / "car.png").string();
    write_file(car, car_picture_png());
  }
};

std::string results_text(const Json& r) { return dump_compact(r["results"]); }

}  // namespace

TEST_F(ModelsTest, ImageFileWithGeneration16Models) {
  auto det = za_anpr_detector_v16("640p_fp32");
  auto ocr = za_anpr_ocr_v16(std::string("fp32"), std::string("univ"));
  const Json out = zantrel_anpr_from_image_file(det.get(), ocr.get(), car);
  EXPECT_EQ(results_text(out),
            R"([{"ocr": "AB12", "ocr_conf": 100, "ltrb": [480, 315, 800, 405], "ltrb_conf": 87}, )"
            R"({"ocr": "AB12", "ocr_conf": 100, "ltrb": [240, 517, 400, 562], "ltrb_conf": 75}])");
  std::vector<std::string> keys;
  for (const auto& [k, v] : out.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"results", "ltrb_proc_sec", "ocr_proc_sec"}));
  EXPECT_TRUE(out["ltrb_proc_sec"].is_number_float());
  EXPECT_GE(out["ocr_proc_sec"].get<double>(), 0.0);
}

TEST_F(ModelsTest, CloudClientFillsVehicleAttributes) {
  StubServer cloud;
  ScopedEnv url("ZANTREL_MMC_URL", cloud.url() + "/v1/mmc/anpr");
  ScriptedResponse answer;
  answer.content_type = "application/json";
  answer.body = R"({"results": [
      {"mmc_make": "Kia", "mmc_make_conf": 0.91, "mmc_color": "red", "mmc_color_conf": 0.8},
      {"mmc_make": "BMW", "mmc_make_conf": 0.7, "mmc_color": "blue", "mmc_color_conf": 0.6}],
    "mmc_model_sec": 0.12, "mmc_request_sec": 0.2, "mmc_daily_limit": 1000, "mmc_calls_today": 7,
    "mmc_request_id": "req-9"})";
  cloud.on("POST", "/v1/mmc/anpr", answer);

  auto det = za_anpr_detector_v16("640p_fp32");
  auto ocr = za_anpr_ocr_v16(std::string("fp32"), std::string("univ"));
  za_anpr_mmc client(std::string("user"), std::string("sig"));
  const Json out = zantrel_anpr_from_image_file(det.get(), ocr.get(), car, &client);

  EXPECT_EQ(out["results"][0]["mmc_make"], "Kia");
  EXPECT_EQ(out["results"][1]["mmc_color"], "blue");
  EXPECT_EQ(out["mmc_calls_today"], 7);
  EXPECT_EQ(out["mmc_request_id"], "req-9");
  EXPECT_FALSE(out.contains("mmc_error"));
  EXPECT_FALSE(out.contains("_client_sec"));

  // The service saw both plates as fractions of the picture.
  const auto reqs = cloud.requests("POST", "/v1/mmc/anpr");
  ASSERT_EQ(reqs.size(), 1u);
  ASSERT_NE(reqs[0].part("anpr_results"), nullptr);
  EXPECT_EQ(reqs[0].part("anpr_results")->content,
            R"({"results": [{"ocr": "AB12", "ltrb": [0.375, 0.4375, 0.625, 0.5625]}, )"
            R"({"ocr": "AB12", "ltrb": [0.1875, 0.7181, 0.3125, 0.7806]}]})");

  // A service out of quota fails nothing: the reason lands in mmc_error.
  ScriptedResponse quota;
  quota.status = 429;
  cloud.on("POST", "/v1/mmc/anpr", quota);
  const Json limited = zantrel_anpr_from_image_file(det.get(), ocr.get(), car, &client);
  EXPECT_EQ(limited["mmc_error"], "Daily quota exceeded");
  EXPECT_EQ(limited["results"].size(), 2u);
}

TEST_F(ModelsTest, AModelThatCannotBeFetchedSaysWhichFromWhereAndWhy) {
  // The first run of a program whose model service lacks a model (404) or
  // fails (503): the error it catches names the file, the address and the
  // status, not standard error alone.
  ScriptedResponse failing;
  failing.status = 503;
  const std::string detector = "v16/zantrel_anpr_d_v16_320p_fp32.dat";
  for (const char* method : {"HEAD", "GET"}) service.stub().on(method, "/models/" + detector, failing);
  const std::string recogniser = "v16/zantrel_anpr_r_v16_int8.dat";
  const std::pair<std::function<void()>, std::string> cases[] = {
      {[] { za_anpr_detector_v16("320p_fp32"); },
       "Model load failed (dv16): Model file " + detector + " could not be fetched: 503 Server Error for url: " +
           service.base_url() + detector},
      {[] { za_anpr_ocr_v16(std::string("int8"), std::string("univ")); },
       "Load failed (rv16): Model file " + recogniser + " could not be fetched: 404 Client Error for url: " +
           service.base_url() + recogniser},
  };
  for (const auto& [make, text] : cases) {
    try {
      make();
      ADD_FAILURE() << text;
    } catch (const RuntimeError& e) {
      EXPECT_EQ(std::string(e.what()), text);
    }
  }
}
