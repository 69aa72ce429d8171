// Catalogues and download entry points: every catalogue name maps to its
// remote files, the removals happen once, the comparison is exact, and every
// failure is the entry's own ValueError.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "common/errors.h"
#include "console_capture.h"
#include "fixtures/model_service.h"
#include "fixtures/temp_home.h"
#include "models/anpr_models.h"

namespace fs = std::filesystem;
namespace m = zantrel::models;
using namespace zantrel::testkit;
using m::test::capture;

namespace {

using Paths = std::vector<std::string>;
using Entry = std::function<Paths(const std::string&)>;

// Wraps a downloader that returns one path so that it returns a one-element Paths. Single-file
// detector entries and multi-file recogniser entries can then run through the same loops. The
// function pointer is captured by value.
Entry single(std::string (*f)(const std::string&)) {
  return [f](const std::string& name) { return Paths{f(name)}; };
}

// One downloader family and what it must do. A catalogue name N maps to the remote files prefix +
// N + suffix, one for each suffix, in suffix order. `failure` is the exact ValueError text for a
// name the family rejects.
struct Family {
  std::string label;
  Entry entry;
  // Compared to expected_names with EXPECT_EQ, so the count and the order of names must both
  // match.
  const std::vector<std::string>& catalogue;
  std::vector<std::string> expected_names;
  // May begin with a folder such as "v15/". That folder then appears both in the remote name and
  // under data_dir() in the returned local path.
  std::string prefix;
  std::vector<std::string> suffixes;
  std::string failure;
};

// For example, the ocr family with the name "eu" must fetch "zantrel_anpr_r_eu_configure.dat",
// "..._decoder_model.dat", "..._encoder_model.dat" and "..._preprocessor_config.dat", in that
// order.
std::vector<Family> families() {
  return {
      {"detector", single(m::download_anpr_detector_model), m::detector_models(),
       {"v10_nano", "v10_small", "v10_middle", "v10_large", "v10_xlarge", "v11_nano", "v11_small", "v11_middle",
        "v11_large", "v13_nano", "v13_small", "v13_middle", "v13_large"},
       "zantrel_anpr_d_", {".dat"}, "Operation failed (dadm)"},
      {"ocr", m::download_anpr_ocr_model, m::ocr_models(),
       {"eu", "kr", "euplus", "univ", "v11_eu", "v11_kr", "v11_euplus", "v11_univ", "v11_cn", "v11_jp", "v13_univ",
        "v13_euplus", "v13_eu", "v13_kr", "v13_cn", "test", "test_eu", "test_kr", "test_euplus", "test_univ",
        "test_cn", "test_jp"},
       "zantrel_anpr_r_",
       {"_configure.dat", "_decoder_model.dat", "_encoder_model.dat", "_preprocessor_config.dat"},
       "Operation failed (daom)"},
      {"detector_v14", single(m::download_anpr_detector_v14_model), m::detector_v14_models(),
       {"pico_320p_fp32", "pico_320p_fp16", "micro_320p_fp32", "micro_320p_fp16", "small_320p_fp32",
        "small_320p_fp16", "medium_320p_fp32", "medium_320p_fp16", "large_320p_fp32", "large_320p_fp16",
        "pico_640p_fp32", "pico_640p_fp16", "micro_640p_fp32", "micro_640p_fp16", "small_640p_fp32",
        "small_640p_fp16", "medium_640p_fp32", "medium_640p_fp16", "large_640p_fp32", "large_640p_fp16"},
       "zantrel_anpr_d_v14_", {".dat"}, "Download failed (dadmv14)"},
      {"ocr_v14", m::download_anpr_ocr_v14_model, m::ocr_v14_models(),
       {"pico_fp32", "micro_fp32", "small_fp32", "medium_fp32", "large_fp32"},
       "zantrel_anpr_r_v14_", {".dat", "_config.dat"}, "Download failed (daomv14)"},
      {"ocr_v15", m::download_anpr_ocr_v15_model, m::ocr_v15_models(),
       {"pico_fp32", "pico_int8", "micro_fp32", "micro_int8", "small_fp32", "small_int8", "medium_fp32",
        "medium_int8", "large_fp32", "large_int8"},
       "v15/zantrel_anpr_r_v15_", {".dat", "_config.dat"}, "Download failed (daomv15)"},
      {"detector_v16", single(m::download_anpr_detector_v16_model), m::detector_v16_models(),
       {"320p_fp32", "640p_fp32"}, "v16/zantrel_anpr_d_v16_", {".dat"}, "Download failed (dadmv16)"},
      {"ocr_v16", m::download_anpr_ocr_v16_model, m::ocr_v16_models(), {"fp32", "int8"},
       "v16/zantrel_anpr_r_v16_", {".dat", "_config.dat"}, "Download failed (daomv16)"},
  };
}

class Catalogue : public ::testing::Test {
 protected:
  // The members are built in declaration order before this body runs, so `service` already exists
  // when its fallback is installed.
  Catalogue() {
    // Every file exists on the service; its body names it.
    service.stub().fallback([](const RecordedRequest& r) {
      ScriptedResponse s;
      // The body equals the request path, e.g. "/models/zantrel_anpr_d_v10_nano.dat". Reading a
      // downloaded file back therefore shows which remote file it came from.
      s.body = r.path;
      s.headers.emplace_back("Last-Modified", kDefaultLastModified);
      return s;
    });
  }
  // Downloads land here. RemovalsHappenOnce deletes this folder before each case, so every
  // successful case has to fetch its files again.
  fs::path data_dir() const { return home.zantrel_dir() / "zantrel_anpr_data"; }
  // The remote names fetched (GET) since the last clear, in order.
  std::vector<std::string> fetched() {
    std::vector<std::string> names;
    // Only GET requests count, so a HEAD that probes a file without fetching it does not show up.
    // The leading "/models/" (8 characters) is cut off, leaving names such as
    // "v16/zantrel_anpr_d_v16_320p_fp32.dat".
    for (const auto& r : service.stub().requests())
      if (r.method == "GET") names.push_back(r.path.substr(std::string("/models/").size()));
    return names;
  }
  // Calls an entry and returns its ValueError text ("" when it succeeded).
  static std::string failure_of(const Entry& entry, const std::string& name) {
    std::string text;
    // Only ValueError is caught. Any other exception escapes and fails the test, so an entry must
    // report bad names with exactly this type.
    capture([&] {
      try {
        entry(name);
      } catch (const zantrel::ValueError& e) {
        text = e.what();
      }
    });
    return text;
  }

  TempHome home;
  ModelService service;
  // Keeps ZANTREL_VERBOSE at "0" and ZANTREL_ANPR_SKIP_UPDATE unset for as long as the fixture
  // lives.
  ScopedEnv verbose{"ZANTREL_VERBOSE", "0"};
  ScopedEnv skip{"ZANTREL_ANPR_SKIP_UPDATE", std::nullopt};
};

// For each family: the catalogue must list exactly the expected names. Each name must then fetch
// its remote files in suffix order and return the matching local paths. Each file must hold the
// body the stub served for it.
TEST_F(Catalogue, EveryNameMapsToItsRemoteFiles) {
  for (const auto& family : families()) {
    SCOPED_TRACE(family.label);
    EXPECT_EQ(family.catalogue, family.expected_names);
    for (const auto& name : family.catalogue) {
      SCOPED_TRACE(name);
      // Cleared per name, so fetched() sees only the requests made by this one call.
      service.stub().clear_requests();
      Paths paths;
      capture([&] { paths = family.entry(name); });
      std::vector<std::string> remote;
      Paths expected_paths;
      for (const auto& suffix : family.suffixes) {
        remote.push_back(family.prefix + name + suffix);
        expected_paths.push_back((data_dir() / remote.back()).string());
      }
      EXPECT_EQ(fetched(), remote);
      EXPECT_EQ(paths, expected_paths);
      // The loop stops at the shorter list, so a wrong count, already reported just above, cannot
      // index past the end of `paths`.
      for (std::size_t i = 0; i < remote.size() && i < paths.size(); ++i)
        EXPECT_EQ(read_file(paths[i]), "/models/" + remote[i]);
    }
  }
}

// The v14 detector strips at most one leading "v14_" and at most one trailing ".dat", and then
// matches the rest exactly. So "v14_v14_small_640p_fp16" leaves "v14_small_640p_fp16", which is
// not in the catalogue, and fails. Case changes, spaces, other extensions and "" fail too. The
// ocr_v16 case "fp32.dat" fails, and "v14_pico_fp32" fails for ocr_v14.
TEST_F(Catalogue, RemovalsHappenOnceAndTheComparisonIsExact) {
  const auto v14 = single(m::download_anpr_detector_v14_model);
  const auto v16 = single(m::download_anpr_detector_v16_model);
  struct Case {
    Entry entry;
    std::string name;
    std::vector<std::string> remote;  // empty: must fail with `failure`
    std::string failure;
  };
  // The one remote file that all accepted v14 spellings must resolve to.
  const std::string v14_file = "zantrel_anpr_d_v14_small_640p_fp16.dat";
  const std::vector<Case> cases = {
      {v14, "small_640p_fp16", {v14_file}, ""},
      {v14, "v14_small_640p_fp16", {v14_file}, ""},
      {v14, "small_640p_fp16.dat", {v14_file}, ""},
      {v14, "v14_small_640p_fp16.dat", {v14_file}, ""},
      {v14, "v14_v14_small_640p_fp16", {}, "Download failed (dadmv14)"},
      {v14, "small_640p_fp16.dat.dat", {}, "Download failed (dadmv14)"},
      {v14, "V14_small_640p_fp16", {}, "Download failed (dadmv14)"},
      {v14, "Small_640p_fp16", {}, "Download failed (dadmv14)"},
      {v14, " small_640p_fp16", {}, "Download failed (dadmv14)"},
      {v14, "small_640p_fp16 ", {}, "Download failed (dadmv14)"},
      {v14, "small_640p_fp16.engine", {}, "Download failed (dadmv14)"},
      {v14, "", {}, "Download failed (dadmv14)"},
      {v16, "v16_640p_fp32.dat", {"v16/zantrel_anpr_d_v16_640p_fp32.dat"}, ""},
      {v16, "640p_fp32_trt.engine", {}, "Download failed (dadmv16)"},
      {v16, "v16_", {}, "Download failed (dadmv16)"},
      {m::download_anpr_ocr_v16_model, "v16_", {}, "Download failed (daomv16)"},
      {m::download_anpr_ocr_v16_model, "v16_fp32",
       {"v16/zantrel_anpr_r_v16_fp32.dat", "v16/zantrel_anpr_r_v16_fp32_config.dat"}, ""},
      {m::download_anpr_ocr_v16_model, "fp32.dat", {}, "Download failed (daomv16)"},
      {m::download_anpr_ocr_v16_model, "v16_v16_fp32", {}, "Download failed (daomv16)"},
      {m::download_anpr_ocr_v14_model, "v14_pico_fp32", {}, "Download failed (daomv14)"},
      {m::download_anpr_ocr_v15_model, "v15_pico_fp32", {}, "Download failed (daomv15)"},
      {m::download_anpr_ocr_v15_model, "pico_int8",
       {"v15/zantrel_anpr_r_v15_pico_int8.dat", "v15/zantrel_anpr_r_v15_pico_int8_config.dat"}, ""},
      {m::download_anpr_ocr_model, "test_cn",
       {"zantrel_anpr_r_test_cn_configure.dat", "zantrel_anpr_r_test_cn_decoder_model.dat",
        "zantrel_anpr_r_test_cn_encoder_model.dat", "zantrel_anpr_r_test_cn_preprocessor_config.dat"},
       ""},
      {m::download_anpr_ocr_model, "v13_jp", {}, "Operation failed (daom)"},
      {m::download_anpr_ocr_model, "", {}, "Operation failed (daom)"},
      {single(m::download_anpr_detector_model), "v11_xlarge", {}, "Operation failed (dadm)"},
      {single(m::download_anpr_detector_model), "v10_nano.dat", {}, "Operation failed (dadm)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starting from an empty data folder means a case that succeeds must show its files as fresh
    // GETs.
    fs::remove_all(data_dir());
    service.stub().clear_requests();
    EXPECT_EQ(failure_of(c.entry, c.name), c.failure);
    EXPECT_EQ(fetched(), c.remote);
    // A rejected name must cause no request at all, HEAD included, so the name is checked before
    // any network access.
    if (c.remote.empty()) {
      EXPECT_TRUE(service.stub().requests().empty());
    }
  }
}

// The encoder file answers 404. The other three files are still fetched in order, the missing one
// gets exactly one HEAD and no GET, and the call ends with the family's ValueError.
TEST_F(Catalogue, AMissingFileFailsTheCallAfterTheOthersAreFetched) {
  ScriptedResponse missing;
  missing.status = 404;
  service.stub().on("GET", "/models/zantrel_anpr_r_eu_encoder_model.dat", missing);
  EXPECT_EQ(failure_of(m::download_anpr_ocr_model, "eu"), "Operation failed (daom)");
  EXPECT_EQ(fetched(), (std::vector<std::string>{"zantrel_anpr_r_eu_configure.dat", "zantrel_anpr_r_eu_decoder_model.dat",
                                                 "zantrel_anpr_r_eu_preprocessor_config.dat"}));
  EXPECT_EQ(service.stub().requests("HEAD", "/models/zantrel_anpr_r_eu_encoder_model.dat").size(), 1u);
  // The internal twin, asked while the 404 is still in place, returns an empty result instead of
  // throwing.
  EXPECT_TRUE(m::internal_download_anpr_ocr_model("eu").empty());

  // A generation recogniser whose model file is missing still fetches its
  // configuration; the configuration stays cached for the next call.
  service.stub().clear_requests();
  // Here only the model file is missing. The config is still fetched and kept on disk, and no
  // model file is written.
  service.stub().on("GET", "/models/v16/zantrel_anpr_r_v16_int8.dat", missing);
  EXPECT_EQ(failure_of(m::download_anpr_ocr_v16_model, "int8"), "Download failed (daomv16)");
  EXPECT_EQ(fetched(), std::vector<std::string>{"v16/zantrel_anpr_r_v16_int8_config.dat"});
  EXPECT_TRUE(fs::exists(data_dir() / "v16/zantrel_anpr_r_v16_int8_config.dat"));
  EXPECT_FALSE(fs::exists(data_dir() / "v16/zantrel_anpr_r_v16_int8.dat"));
}

// Each internal twin returns "" or an empty vector for a name outside its catalogue. Examples are
// "xlarge" for v16 and "pico_int8" for ocr_v14, whose catalogue has only fp32 names.
TEST_F(Catalogue, TwinsAnswerFailuresWithEmptyResults) {
  EXPECT_EQ(m::internal_download_anpr_detector_model(""), "");
  EXPECT_EQ(m::internal_download_anpr_detector_model_v14("v14_"), "");
  EXPECT_EQ(m::internal_download_anpr_detector_v16_model("xlarge"), "");
  EXPECT_TRUE(m::internal_download_anpr_ocr_v14_model("pico_int8").empty());
  EXPECT_TRUE(m::internal_download_anpr_ocr_v15_model("").empty());
  // None of the rejected names above reached the service.
  EXPECT_TRUE(service.stub().requests().empty());
  std::string path;
  // The twin accepts the "v14_" prefix and the ".dat" suffix together, and returns the local path
  // of the fetched file.
  capture([&] { path = m::internal_download_anpr_detector_model_v14("v14_pico_320p_fp32.dat"); });
  EXPECT_EQ(path, (data_dir() / "zantrel_anpr_d_v14_pico_320p_fp32.dat").string());
}

}  // namespace
