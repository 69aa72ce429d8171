// `za-anpr server …` against the real za-anpr-server with the fixture
// models on a free port: start in the background, the reports, region,
// detect, logs, list and stop, one after the other as a user would.
#include <gtest/gtest.h>

#include <regex>

#include "cli/server_command.h"
#include "common/version.h"
#include "console_run.h"
#include "fixtures/anpr_models.h"
#include "fixtures/model_service.h"
#include "fixtures/recogniser_models.h"
#include "net/http_client.h"
#include "service/health.h"
#include "service/service_test_support.h"

namespace zantrel::cli {
namespace {

namespace fs = std::filesystem;
using cli::test::console;

class ServerEndToEnd : public service::test::ServiceTest {
 protected:
  testkit::ModelService models_;
  testkit::ScopedEnv verbose_{"ZANTREL_VERBOSE", std::nullopt};
  testkit::TempDir images_{"zantrel-e2e"};

  void SetUp() override {
    ServiceTest::SetUp();
    testkit::serve_v16_pipeline_models(models_);
    // The same recogniser, with a national mapping for kr, so that a region
    // change shows: it reads "AB12" (ids 4, 5, 8, 9, then the end id).
    const auto vocab = testkit::scripted_vocab();
    const int ids[] = {4, 5, 8, 9, 3};
    const int64_t steps = 5, width = static_cast<int64_t>(vocab.size());
    std::vector<float> scores(steps * width, -std::numeric_limits<float>::infinity());
    for (int64_t step = 0; step < steps; ++step) scores[step * width + ids[step]] = 0.0f;
    testkit::RecogniserConfig config;
    config.vocab = nlohmann::ordered_json(vocab);
    config.national_mappings = {{"kr", {4, 5, 8, 9}}};
    testkit::serve_recogniser(models_, 16, "fp32", testkit::scripted_recogniser_model(steps, width, scores),
                              config.text());
    clock_->real_fraction = 0.1;
  }
  std::string port() const { return std::to_string(port_); }
  // Every line of `out` must match the pattern of its place.
  static void expect_lines(const std::string& out, const std::vector<std::string>& patterns) {
    const auto got = lines(out);
    ASSERT_EQ(got.size(), patterns.size()) << out;
    for (std::size_t i = 0; i < got.size(); ++i)
      EXPECT_TRUE(std::regex_match(got[i], std::regex(patterns[i]))) << "line " << i << ": " << got[i];
  }
};

TEST_F(ServerEndToEnd, CommandsAgainstARealServer) {
  const std::string url = "http://127\\.0\\.0\\.1:" + port();
  const std::string version = std::regex_replace(package_version(), std::regex(R"(\.)"), "\\.");

  test::Ran r = console({"server", "start", "-d"});
  ASSERT_EQ(r.status, 0) << r.out;
  const std::string pid = std::regex_replace(pid_file_text().value_or("?"), std::regex(R"(\s)"), "");
  expect_lines(r.out, {"Starting server \\(PID: " + pid + "\\)\\.\\.\\.", R"(  Loading models\.* done!)",
                       "  Dashboard: " + url, "  API Docs:  " + url + "/docs", "  Logs:      .*server\\.log"});

  // Asked again while it runs, in the background or the foreground: the
  // server asked for is there, so both say so and end with status 0.
  for (const std::vector<std::string>& again : {std::vector<std::string>{"server", "start", "-d"},
                                                 std::vector<std::string>{"server", "start"}}) {
    const test::Ran twice = console(again);
    EXPECT_EQ(twice.status, 0) << twice.out;
    EXPECT_EQ(twice.out, "Server already running (PID: " + pid + ")\nURL: http://127.0.0.1:" + port() + "\n");
  }
  EXPECT_EQ(pid_file_text().value_or("?").find(pid), 0u) << "the running server is left as it was";

  // The health monitor starts right after the ready line.
  ASSERT_TRUE(service::test::eventually([&] {
    try {
      return parse_json(http::send({.url = "http://127.0.0.1:" + port() + "/api/health?detailed=true"}).body)
          .contains("health_check");
    } catch (const std::exception&) {
      return false;
    }
  }));
  r = console({"server", "status"});
  expect_lines(r.out, {"Server running \\(PID: " + pid + "\\)", "  URL: " + url, "  Version:  " + version,
                       "  Detector: v16 \\(" + version + "\\)", "  OCR:      v16", "  Region:   univ",
                       "  Threads:  4", "  Requests: 0", "  Errors:   0", R"(  Uptime:   [\d.]+[smh])",
                       "  Health:   OK", R"(  Memory:   \d+ MB)", "  MMC:      Unavailable"});

  r = console({"server", "health", "--port", port()});
  expect_lines(r.out, {"Status:    ok", "Version:   " + version, "SDK:       " + version, "Detector:  v16",
                       "OCR:       v16", "Region:    univ", "Threads:   4", "Requests:  0", "Errors:    0",
                       R"(Uptime:    [\d.]+[smh])", "Healthy:   Yes", R"(Memory:    \d+ MB)", "MMC:       Unavailable"});

  r = console({"server", "mmc", "--port", port()});
  EXPECT_EQ(r.out, "MMC:       Unavailable\nNote:      MMC requires internet. Restart server when online.\n");

  const std::string picture = testkit::car_picture_png();
  testkit::write_file(images_ / "a.jpg", picture);  // the server looks at the bytes, not the name
  testkit::write_file(images_ / "b.png", picture);
  r = console({"server", "detect", (images_ / "a.jpg").string(), (images_ / "b.png").string(), "--mmc", "--port",
               port()});
  const std::string plate = std::string("    ") + testkit::kPlateText + " \\(100%\\)";
  expect_lines(r.out, {R"(  a\.jpg: 2 plate\(s\)  \[\d+\.\d\ds\])", plate, plate,
                       R"(  b\.png: 2 plate\(s\)  \[\d+\.\d\ds\])", plate, plate, "", "Total: 2 images processed"});

  r = console({"server", "region", "korea", "--port", port()});
  EXPECT_EQ(r.out, "Region changed: univ \u2192 korea\n");
  r = console({"server", "region", "--port", port()});
  EXPECT_EQ(r.out, "Region:    korea\nAvailable: univ, euplus, eu, exussr, asia, africa, oceania, na, korea, china, "
                   "japan, + 80 country codes\n");

  // The last three lines of the log (the server may append more meanwhile).
  r = console({"server", "logs", "-n", "3"});
  EXPECT_EQ(lines(r.out).size(), 3u) << r.out;
  const std::string log = testkit::read_file(home_.zantrel_dir() / "logs" / "server.log");
  const auto at = log.find(r.out);
  ASSERT_NE(at, std::string::npos) << r.out;
  EXPECT_TRUE(at == 0 || log[at - 1] == '\n');

  r = console({"server", "list"});
  expect_lines(r.out, {"", R"(  #   PID      Port    Version    Uptime    )",
                       "  1   " + pid + " +" + port() + " +" + version + " +\\S+ +\\* \\(current\\)", "",
                       "1 ANPR server\\(s\\) running\\. \\* = matches current config\\."});

  r = console({"server", "stop"});
  EXPECT_EQ(r.out, "Server stopped (PID: " + pid + ", port " + port() + ")\n");
  EXPECT_FALSE(service::_is_anpr_server(port_));
  r = console({"server", "status"});
  EXPECT_TRUE(r.out.starts_with("Server is not running\n")) << r.out;
}

TEST_F(ServerEndToEnd, StartStopsWaitingWhenTheModelsFailToLoad) {
  // The model service has none of the files: the server logs the failure at
  // once, and the start says so instead of waiting two minutes.
  clock_->real_fraction = 1;
  const std::string gone = models_.base_url() + "gone/";
  testkit::ScopedEnv base("ZANTREL_MODEL_BASE_URL", gone);
  const auto began = std::chrono::steady_clock::now();
  const test::Ran r = console({"server", "start", "-d"});
  const auto took = std::chrono::steady_clock::now() - began;
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_LT(took, std::chrono::seconds(5)) << r.out;
  const std::string detector = "v16/zantrel_anpr_d_v16_640p_fp32.dat";
  const auto got = lines(r.out);
  ASSERT_GE(got.size(), 6u) << r.out;
  EXPECT_TRUE(std::regex_match(got[1], std::regex(R"(  Loading models\.*)"))) << got[1];
  EXPECT_EQ(got[2], "Error: the server could not load its models. From its log:");
  // The cause the server wrote on standard error, then its log line.
  EXPECT_NE(r.out.find("\n  Model file " + detector + " could not be fetched: 404 Client Error for url: " + gone +
                       detector + "\n"),
            std::string::npos)
      << r.out;
  EXPECT_TRUE(std::regex_match(got[got.size() - 3],
                               std::regex(R"(  \[[\d:]+\] \[x\] Failed to load models: Model load failed \(dv16\): Model file )" +
                                          std::regex_replace(detector, std::regex(R"([./])"), R"(\$&)") +
                                          R"( could not be fetched: 404 Client Error for url: .*)")))
      << r.out;
  EXPECT_EQ(got[got.size() - 2], "  The server runs on without models; stop it with: za-anpr server stop");
  EXPECT_TRUE(std::regex_match(got.back(), std::regex(R"(  Logs:  .*server\.log)"))) << got.back();

  // It runs on without models, and stops as it says.
  EXPECT_TRUE(service::_is_anpr_server(port_));
  EXPECT_EQ(console({"server", "stop"}).status, 0);
}

}  // namespace
}  // namespace zantrel::cli
