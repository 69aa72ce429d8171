// The README's quick start as a new user runs it: the commands are read from
// the fenced `sh` blocks of its "Quick start" section and run by bash, in a
// fresh folder with a temporary HOME, against the test models served on
// 127.0.0.1. The first block is the two set-up commands, which CI runs anyway
// (.ci/run); the test checks that .ci/run runs exactly those and skips them.
//
// What the test changes in the commands, and nothing else:
//   - the value of `export ZANTREL_MODEL_BASE_URL=...` becomes the address of
//     the test models (served by this test);
//   - the server's address 127.0.0.1:8000 becomes 127.0.0.1:<a free port>,
//     and ANPR_PORT=<that port> is set, so `za-anpr server start/stop` use it;
//   - ANPR_MMC_ENABLED=false: no vehicle-attribute service is asked.
// The folder holds `build` (a link to the build folder, so the README's
// `$PWD/build/bin` finds the programs) and `plates.png`, the test models'
// sample picture.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/files.h"
#include "common/json.h"
#include "common/process.h"
#include "fixtures/anpr_models.h"
#include "fixtures/model_service.h"
#include "fixtures/temp_home.h"
#include "net/http_client.h"
#include "scripts/answers.h"

using namespace zantrel;
using namespace zantrel::testkit;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

struct Block {
  std::string lang;
  std::vector<std::string> lines;
};

// The text of the section headed `heading` ("## Quick start") up to the next
// heading of the same level.
std::string section(const std::string& markdown, const std::string& heading) {
  const std::size_t start = markdown.find("\n" + heading + "\n");
  if (start == std::string::npos) return {};
  const std::size_t end = markdown.find("\n## ", start + heading.size() + 1);
  return markdown.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// The fenced blocks of a markdown text, lines joined where they end in a
// backslash (a command continued on the next line).
std::vector<Block> fenced_blocks(const std::string& text) {
  std::vector<Block> blocks;
  std::istringstream in(text);
  std::string line;
  Block* open = nullptr;
  while (std::getline(in, line)) {
    if (line.rfind("```", 0) == 0) {
      if (open) {
        open = nullptr;
      } else {
        blocks.push_back({line.substr(3), {}});
        open = &blocks.back();
      }
      continue;
    }
    if (!open) continue;
    if (!open->lines.empty() && open->lines.back().ends_with("\\")) {
      open->lines.back().pop_back();
      open->lines.back() += line;
    } else {
      open->lines.push_back(line);
    }
  }
  return blocks;
}

// A command line without its trailing comment and blanks.
std::string command_of(const std::string& line) {
  std::string command = line;
  const std::size_t comment = command.find("  #");
  if (comment != std::string::npos) command.erase(comment);
  while (!command.empty() && command.back() == ' ') command.pop_back();
  return command;
}

// The commands of .ci/run: its lines that are not comments, shell options or
// the change to the project folder.
std::vector<std::string> ci_commands() {
  std::vector<std::string> commands;
  std::istringstream in(testkit::read_file(fs::path(ZANTREL_SOURCE_DIR) / ".ci" / "run"));
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#' || line.rfind("set ", 0) == 0 || line.rfind("cd ", 0) == 0) continue;
    commands.push_back(line);
  }
  return commands;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string script;
  for (const auto& line : lines) script += line + "\n";
  return script;
}

TEST(ReadmeQuickStart, CommandsRunAsWrittenWithTheTestModels) {
  const std::string readme = testkit::read_file(fs::path(ZANTREL_SOURCE_DIR) / "README.md");
  const std::string quick_start = section(readme, "## Quick start");
  ASSERT_FALSE(quick_start.empty()) << "README.md has no \"## Quick start\" section";
  std::vector<Block> commands, outputs;
  for (Block& block : fenced_blocks(quick_start)) (block.lang == "sh" ? commands : outputs).push_back(std::move(block));
  ASSERT_GE(commands.size(), 2u);

  // The set-up block is what CI runs.
  std::vector<std::string> setup;
  for (const auto& line : commands[0].lines) setup.push_back(command_of(line));
  EXPECT_EQ(setup, ci_commands());

  // The user's commands, with the documented substitutions.
  ModelService models;
  serve_v16_pipeline_models(models);
  const process::RunResult free_port =
      process::run({fs::path(ZANTREL_BUILD_DIR) / "bin" / "za-anpr-test-models", "--free-port"}, {});
  ASSERT_EQ(free_port.status.exit_code(), 0) << free_port.err;
  const std::string port = free_port.out.substr(0, free_port.out.find('\n'));
  const std::string server = "http://127.0.0.1:" + port;

  std::vector<std::string> before_stop, from_stop;
  int model_lines = 0;
  for (std::size_t b = 1; b < commands.size(); ++b) {
    for (std::string line : commands[b].lines) {
      if (line.rfind("export ZANTREL_MODEL_BASE_URL=", 0) == 0) {
        line = "export ZANTREL_MODEL_BASE_URL=" + models.base_url();
        ++model_lines;
      }
      line = std::regex_replace(line, std::regex(R"(127\.0\.0\.1:8000)"), "127.0.0.1:" + port);
      const bool stop = line.rfind("za-anpr server stop", 0) == 0;
      (stop || !from_stop.empty() ? from_stop : before_stop).push_back(line);
    }
  }
  ASSERT_EQ(model_lines, 1) << "the quick start sets ZANTREL_MODEL_BASE_URL once";
  ASSERT_FALSE(from_stop.empty()) << "the quick start stops the server it started";
  // Nothing but loopback is ever addressed.
  const std::string script = joined(before_stop) + joined(from_stop);
  const std::regex url(R"(https?://([^/:\s'"]+))");
  for (std::sregex_iterator it(script.begin(), script.end(), url), end; it != end; ++it)
    ASSERT_EQ((*it)[1].str(), "127.0.0.1") << script;

  TempHome home;
  TempDir work;
  fs::create_directory_symlink(ZANTREL_BUILD_DIR, work / "build");
  zantrel::write_file_atomically(work / "plates.png", sample_plates_png());
  const process::EnvChanges env = {{"ANPR_PORT", port},
                                   {"ANPR_MMC_ENABLED", "false"},
                                   {"ZANTREL_MODEL_BASE_URL", std::nullopt},
                                   {"ZANTREL_VERBOSE", std::nullopt},
                                   {"ZANTREL_SERVER_PROGRAM", std::nullopt},
                                   {"ZANTREL_ANPR_SKIP_UPDATE", std::nullopt}};
  auto run_part = [&](const std::vector<std::string>& lines) {
    return process::run({"bash", "-c", "set -euo pipefail\n" + joined(lines)},
                        {.env = env, .cwd = work.path(), .in = process::Stream::null(), .merge_stderr = true,
                         .timeout = process::Seconds(240)});
  };
  // Whatever happens below, a server the commands started is stopped.
  struct StopServer {
    std::function<void()> stop;
    ~StopServer() { stop(); }
  } cleanup{[&] {
    if (answers(server + "/api/health")) run_part({"build/bin/za-anpr server stop"});
  }};

  const process::RunResult started = run_part(before_stop);
  ASSERT_FALSE(started.timed_out) << started.out;
  ASSERT_EQ(started.status.exit_code(), 0) << started.out;

  // `read` printed the sample's plates, as the README shows them.
  std::string result_line, total_line;
  for (const Block& block : outputs)
    for (const auto& line : block.lines) {
      if (line.rfind("plates.png: ", 0) == 0) result_line = line.substr(std::string("plates.png: ").size());
      if (line.rfind("Total: ", 0) == 0) total_line = line;
    }
  ASSERT_EQ(result_line, "2 plates: AB12 (1.00), AB12 (1.00)") << "the README's sample output of read";
  EXPECT_NE(started.out.find(result_line + "\n"), std::string::npos) << started.out;
  EXPECT_NE(started.out.find("\n" + total_line + "\n"), std::string::npos) << started.out;

  // The server answers at the address printed, with its models and the dashboard.
  EXPECT_NE(started.out.find("  Dashboard: " + server + "\n"), std::string::npos) << started.out;
  const http::Response health = http::send({.url = server + "/api/health"});
  EXPECT_EQ(health.status, 200);
  const Json state = parse_json(health.body);
  EXPECT_EQ(state["server_id"], "zantrel-anpr") << health.body;
  EXPECT_EQ(state["models_loaded"], true) << health.body;
  const http::Response dashboard = http::send({.url = server + "/"});
  EXPECT_EQ(dashboard.status, 200);
  EXPECT_NE(dashboard.header("content-type").find("text/html"), std::string::npos);
  EXPECT_NE(dashboard.body.find("<html"), std::string::npos);

  // The MCP endpoint answered the README's initialize.
  EXPECT_NE(started.out.find("event: message\ndata: {\"jsonrpc\":\"2.0\",\"id\":1,\"result\":"), std::string::npos)
      << started.out;
  EXPECT_NE(started.out.find("\"serverInfo\":{\"name\":\"zantrel-anpr\""), std::string::npos) << started.out;

  // The stop ends the server (in a shell with the same exports, as the
  // user's shell still has them).
  std::vector<std::string> later;
  for (const auto& line : before_stop)
    if (line.rfind("export ", 0) == 0) later.push_back(line);
  later.insert(later.end(), from_stop.begin(), from_stop.end());
  const process::RunResult stopped = run_part(later);
  EXPECT_EQ(stopped.status.exit_code(), 0) << stopped.out;
  EXPECT_NE(stopped.out.find("Server stopped"), std::string::npos) << stopped.out;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (answers(server + "/api/health") && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(answers(server + "/api/health"));
}

}  // namespace
