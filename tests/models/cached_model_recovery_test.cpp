// A cached model file that cannot be loaded (cut short or damaged on disk,
// its ".last_modified" stamp still matching the service) is removed by the
// loader that failed on it, so the next use fetches it again instead of
// failing on it for ever; standard error says which file and why.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "detection/legacy/legacy_detector.h"
#include "detection/v16/detector_v16.h"
#include "fixtures/anpr_models.h"
#include "fixtures/encoder_decoder_models.h"
#include "fixtures/legacy_detector_models.h"
#include "fixtures/model_service.h"
#include "fixtures/temp_home.h"
#include "models/anpr_models.h"
#include "recognition/encoder_decoder/plate_ocr.h"
#include "recognition/generations/plate_ocr_v16.h"

namespace fs = std::filesystem;
using namespace zantrel;
using namespace zantrel::testkit;

namespace {

std::string half(const std::string& bytes) { return bytes.substr(0, bytes.size() / 2); }
std::string garbage(const std::string&) { return "this is no model at all"; }

struct Case {
  const char* name;
  std::function<void(ModelService&)> serve;
  std::string damaged;                                // remote name of the file damaged in the cache
  std::function<std::string(const std::string&)> damage;
  std::function<void()> build;                        // loads the models; throws when it cannot
};

TEST(CachedModelRecovery, FileThatCannotBeLoadedIsRemovedAndFetchedAgain) {
  const auto v16 = [](ModelService& s) { serve_v16_pipeline_models(s); };
  const auto encoder_decoder = [](ModelService& s) {
    ScriptedOcrModels m({"A", "B"}, 4);
    m.at(1, {{m.id("A"), 1.0f}});
    m.serve(s, "kr", 8, 1);
  };
  const auto legacy = [](ModelService& s) {
    s.add(legacy_detector_remote_name("v10_nano"),
          legacy_v10_v11_model_bytes({LegacyCandidate::constant({64, 64, 320, 128, 0.9f, 3})}));
  };
  const auto detector_v16 = [] { za_anpr_detector_v16("640p_fp32"); };
  const auto ocr_v16 = [] { za_anpr_ocr_v16(std::string("fp32"), std::string("univ")); };
  const auto ocr_kr = [] { plate_ocr::za_anpr_ocr ocr("kr"); };
  const auto legacy_v10 = [] { za_anpr_detector det("v10_nano"); };
  const Case cases[] = {
      {"generation-16 detector, model cut short", v16, "v16/zantrel_anpr_d_v16_640p_fp32.dat", half, detector_v16},
      {"generation-16 recogniser, model damaged", v16, "v16/zantrel_anpr_r_v16_fp32.dat", garbage, ocr_v16},
      {"generation-16 recogniser, configuration cut short", v16, "v16/zantrel_anpr_r_v16_fp32_config.dat", half,
       ocr_v16},
      {"encoder-decoder, decoder damaged", encoder_decoder, "zantrel_anpr_r_kr_decoder_model.dat", garbage, ocr_kr},
      {"encoder-decoder, encoder cut short", encoder_decoder, "zantrel_anpr_r_kr_encoder_model.dat", half, ocr_kr},
      {"encoder-decoder, configuration cut short", encoder_decoder, "zantrel_anpr_r_kr_configure.dat", half, ocr_kr},
      {"encoder-decoder, preprocessor configuration damaged", encoder_decoder,
       "zantrel_anpr_r_kr_preprocessor_config.dat", garbage, ocr_kr},
      {"legacy detector, model cut short", legacy, "zantrel_anpr_d_v10_nano.dat", half, legacy_v10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempHome home;
    ModelService service;
    c.serve(service);
    const fs::path cache = home.zantrel_dir() / "zantrel_anpr_data";
    const fs::path file = cache / c.damaged;
    const fs::path stamp = file.string() + ".last_modified";

    ScopedEnv quiet("ZANTREL_VERBOSE", std::nullopt);
    testing::internal::CaptureStdout();
    c.build();  // a first, good fetch
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(fs::exists(stamp));
    const std::string good = read_file(file);
    write_file(file, c.damage(good));  // damaged on disk; the stamp still matches the service
    std::vector<std::string> others;   // the other cached files of the family
    for (const auto& e : fs::recursive_directory_iterator(cache))
      if (e.is_regular_file() && e.path() != file && e.path() != stamp) others.push_back(e.path().string());

    // Which file and why reach standard error whatever the verbosity.
    testing::internal::CaptureStderr();
    EXPECT_ANY_THROW(c.build());
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(fs::exists(file));
    EXPECT_FALSE(fs::exists(stamp));
    for (const auto& other : others) EXPECT_TRUE(fs::exists(other)) << other << " was removed too";
    EXPECT_NE(said.find("Removed cached file " + file.string() + ": it could not be loaded ("), std::string::npos)
        << said;

    // The next use fetches the file again and loads.
    const std::size_t fetched = service.stub().requests("GET", "/models/" + c.damaged).size();
    ScopedEnv quiet_again("ZANTREL_VERBOSE", std::nullopt);
    testing::internal::CaptureStdout();
    EXPECT_NO_THROW(c.build());
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(read_file(file), good);
    EXPECT_EQ(service.stub().requests("GET", "/models/" + c.damaged).size(), fetched + 1);
  }
}

TEST(CachedModelRecovery, OnlyFilesInsideTheCacheAreEverRemoved) {
  TempHome home;
  TempDir elsewhere;
  const fs::path cache = home.zantrel_dir() / "zantrel_anpr_data";
  const std::string own = (elsewhere / "my_model.onnx").string();
  const std::string climbing = (cache / ".." / "settings.dat").string();
  const std::string inside = (cache / "v16" / "model.dat").string();
  for (const std::string& path : {own, climbing, inside}) {
    write_file(path, "bytes");
    write_file(path + ".last_modified", "stamp");
  }
  for (const std::string& path : {own, climbing, std::string(), cache.string()})
    models::discard_cached_file(path, "test");
  EXPECT_TRUE(fs::exists(own));
  EXPECT_TRUE(fs::exists(climbing));
  EXPECT_TRUE(fs::exists(own + ".last_modified"));
  EXPECT_TRUE(fs::is_directory(cache));
  models::discard_cached_file(inside, "test");
  EXPECT_FALSE(fs::exists(inside));
  EXPECT_FALSE(fs::exists(inside + ".last_modified"));
}

}  // namespace
