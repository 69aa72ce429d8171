// scripts/try-it as a user runs it: the test models served on loopback, the
// sample picture read, the server started with them; then Ctrl-C (SIGINT to
// the whole process group, as a terminal sends it) stops everything.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <regex>
#include <string>
#include <thread>

#include "common/json.h"
#include "common/process.h"
#include "fixtures/temp_home.h"
#include "net/http_client.h"
#include "scripts/answers.h"

using namespace zantrel;
using namespace zantrel::testkit;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

std::string text_of(const fs::path& file) { return fs::exists(file) ? read_file(file) : std::string(); }

TEST(TryIt, ReadsTheSampleServesTheModelsAndStopsOnCtrlC) {
  TempHome home;  // the script moves HOME into its work folder; this is a safety net
  TempDir work;
  const fs::path out = work / "out.txt";
  process::Child script = process::spawn(
      {"bash", ZANTREL_TRY_IT_SCRIPT, "--build", ZANTREL_BUILD_DIR, "--work", (work / "run").string()},
      {.env = {{"ZANTREL_MODEL_BASE_URL", std::nullopt}, {"ZANTREL_VERBOSE", std::nullopt}},
       .new_session = true,
       .in = process::Stream::null(),
       .out = process::Stream::truncate_to(out),
       .err = process::Stream::to_stdout()});

  const auto deadline = std::chrono::steady_clock::now() + 120s;
  while (text_of(out).find("Press Ctrl-C to stop.") == std::string::npos) {
    ASSERT_TRUE(script.running()) << text_of(out);
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << text_of(out);
    std::this_thread::sleep_for(50ms);
  }
  const std::string said = text_of(out);

  // The sample's plates, read by za-anpr.
  EXPECT_NE(said.find("\n2 plates: AB12 (1.00), AB12 (1.00)\n  \u2192 Saved: detected_plates.png\n"), std::string::npos)
      << said;
  EXPECT_NE(said.find("\nTotal: 2 plates from 1 images\n"), std::string::npos) << said;
  EXPECT_TRUE(fs::exists(work / "run" / "annotated" / "detected_plates.png"));

  // The server, with its models, at the addresses printed.
  std::smatch m;
  ASSERT_TRUE(std::regex_search(said, m, std::regex(R"(  Dashboard: (http://127\.0\.0\.1:\d+)/\n)"))) << said;
  const std::string server = m[1];
  EXPECT_NE(said.find("  API docs:  " + server + "/docs\n"), std::string::npos) << said;
  EXPECT_NE(said.find("  MCP:       " + server + "/mcp\n"), std::string::npos) << said;
  const http::Response health = http::send({.url = server + "/api/health"});
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(parse_json(health.body)["models_loaded"], true) << health.body;
  const http::Response dashboard = http::send({.url = server + "/"});
  EXPECT_EQ(dashboard.status, 200);
  EXPECT_NE(dashboard.header("content-type").find("text/html"), std::string::npos);
  const std::string models = text_of(work / "run" / "models.url").substr(0, text_of(work / "run" / "models.url").find('\n'));
  ASSERT_TRUE(answers(models + "v16/zantrel_anpr_d_v16_640p_fp32.dat")) << models;

  // Ctrl-C: everything it started stops, and so does the script.
  ASSERT_TRUE(script.signal_group(SIGINT));
  const auto status = script.wait_for(60s);
  ASSERT_TRUE(status) << text_of(out);
  EXPECT_EQ(status->exit_code(), 130) << text_of(out);
  EXPECT_FALSE(answers(server + "/api/health"));
  EXPECT_FALSE(answers(models + "v16/zantrel_anpr_d_v16_640p_fp32.dat"));
  EXPECT_NE(text_of(work / "run" / "server.log").find("Server shutting down"), std::string::npos);
}

}  // namespace
