// `za-anpr mmc-backend`: the settings file it reads and writes in a
// temporary HOME, and the live switch against a loopback server stand-in.
#include <gtest/gtest.h>

#include "common/json.h"
#include "cli/mmc_backend_command.h"
#include "console_run.h"
#include "fixtures/http_stub.h"
#include "fixtures/temp_home.h"
#include "settings/server_config.h"
#include "settings/settings.h"

namespace zantrel::cli {
namespace {

namespace fs = std::filesystem;
using cli::test::console;
using testkit::ScopedEnv;
using testkit::ScriptedResponse;
using testkit::StubServer;

// No ANPR_ variable of the caller's environment leaks in.
struct Backend : ::testing::Test {
  testkit::TempHome home;
  ScopedEnv backend_env{"ANPR_MMC_BACKEND", std::nullopt};
  ScopedEnv enabled_env{"ANPR_MMC_ENABLED", std::nullopt};
  ScopedEnv secret_env{"ANPR_MMC_SECRET", std::nullopt};
  ScopedEnv port_env{"ANPR_PORT", std::nullopt};
  StubServer server;

  fs::path file() const { return home.zantrel_dir() / "server_config.yaml"; }
  std::string port() const { return std::to_string(server.port()); }
  // Reloads the file from disk on every call, so each check sees what the command actually wrote
  // rather than anything it holds in memory.
  Json saved_mmc() const { return settings::load_config(file()).tree()["mmc"]; }
  // Scripts the stub's answer to the PUT that the live switch sends; the table-driven test calls
  // this again before each run so that every case gets its own response.
  void answer(ScriptedResponse response) { server.on("PUT", "/api/mmc/backend", std::move(response)); }
};

// Tags the body as JSON; the cases that use other content types build their ScriptedResponse by
// hand.
ScriptedResponse json_answer(int status, const std::string& body) {
  return {.status = status, .body = body, .content_type = "application/json"};
}

// Expected when the previous backend was cloud; this also covers a home with no settings file yet,
// where the prior value reported is 'cloud'.
const std::string kSetLocalFromCloud =
    "\n\u2705 MMC backend set to 'local' in server_config.yaml (was 'cloud').\n";

// The file says cloud but the variable says local, and the report shows local, so the variable
// outranks the file when showing the backend; showing writes nothing and contacts no server.
TEST_F(Backend, ShowsTheEffectiveBackendAndWritesNothing) {
  testkit::write_file(file(), "mmc:\n  backend: cloud\n");
  ScopedEnv env("ANPR_MMC_BACKEND", "local");
  const test::Ran r = console({"mmc-backend"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "\nCurrent MMC backend: local\nSwitch with: za-anpr mmc-backend <cloud|local>\n");
  EXPECT_EQ(testkit::read_file(file()), "mmc:\n  backend: cloud\n");
  EXPECT_TRUE(server.requests().empty());
}

// Choosing a backend also flips enabled from false to true, and the explicit --port wins over the
// port 8123 stored in the file.
TEST_F(Backend, SwitchWritesBothKeysThenAsksTheServer) {
  testkit::write_file(file(), "server:\n  port: 8123\nmmc:\n  enabled: false\n  backend: cloud\n");
  answer(json_answer(200, R"({"success": true, "backend": "local", "available": true})"));
  const test::Ran r = console({"mmc-backend", "local", "--host", "127.0.0.1", "--port", port()});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, kSetLocalFromCloud + "   \u21BB Live server switched to 'local' (no restart needed).\n");
  const Json mmc = saved_mmc();
  EXPECT_EQ(mmc["backend"], "local");
  EXPECT_EQ(mmc["enabled"], true);
  EXPECT_EQ(settings::load_config(file()).tree()["server"]["port"], 8123);  // the rest stays

  // Exactly one PUT reaches the stub, and its body carries only the requested backend name.
  const auto requests = server.requests("PUT", "/api/mmc/backend");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].body, R"({"backend": "local"})");
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json");

  // The same value again: still written, still sent.
  const test::Ran again = console({"mmc-backend", "local", "--port", port()});
  EXPECT_EQ(again.out, "\n\u2705 MMC backend set to 'local' in server_config.yaml (was 'local').\n"
                       "   \u21BB Live server switched to 'local' (no restart needed).\n");
  // Counts every recorded request: one from the first switch plus one from this repeat.
  EXPECT_EQ(server.requests().size(), 2u);
}

// Only a JSON object whose success is true counts as switched; the name printed is the server's
// "backend" if present, otherwise the requested one. Every other answer gives the warning line,
// and the exit status stays 0 either way.
TEST_F(Backend, EachLiveSwitchOutcomeHasItsLine) {
  const std::string switched = "   \u21BB Live server switched to '";
  const std::string failed = "   \u26A0\uFE0F  Live switch reported failure; check server logs.\n";
  struct Case {
    std::string name;
    ScriptedResponse response;
    std::string line;
  } cases[] = {
      {"switched", json_answer(200, R"({"success": true, "backend": "local"})"), switched + "local' (no restart needed).\n"},
      {"no backend in the answer", json_answer(200, R"({"success": true})"), switched + "local' (no restart needed).\n"},
      {"the server's own name", json_answer(200, R"({"success": true, "backend": "cloud"})"),
       switched + "cloud' (no restart needed).\n"},
      {"success false", json_answer(200, R"({"success": false, "backend": "local"})"), failed},
      {"success missing", json_answer(200, R"({"backend": "local"})"), failed},
      {"success as an empty text", json_answer(200, R"({"success": "", "backend": "local"})"), failed},
      {"refused with 400", json_answer(400, R"({"detail": "backend must be 'cloud' or 'local'"})"), failed},
      {"failed with 500", {.status = 500, .body = "Internal Server Error", .content_type = "text/plain"}, failed},
      {"not JSON", {.status = 200, .body = "<html>hello</html>", .content_type = "text/html"}, failed},
      {"JSON but not an object", json_answer(200, "[true]"), failed},
  };
  // The cases share one home, so each run sees the file left by the one before it.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    answer(c.response);
    const test::Ran r = console({"mmc-backend", "local", "--port", port()});
    EXPECT_EQ(r.status, 0);
    // For the first case no file exists yet, so the prior value is cloud; after that each case
    // finds 'local', written by the previous iteration.
    EXPECT_EQ(r.out, "\n\u2705 MMC backend set to 'local' in server_config.yaml (was '" +
                         std::string(&c == &cases[0] ? "cloud" : "local") + "').\n" + c.line);
    EXPECT_EQ(saved_mmc()["backend"], "local");
  }

  // Nothing listening: the change waits for the next start.
  const int closed = StubServer::closed_port();
  // An unreachable server is not an error: the file is still updated and the message names the
  // host and port that were tried.
  const test::Ran r = console({"mmc-backend", "cloud", "--host", "localhost", "--port", std::to_string(closed)});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "\n\u2705 MMC backend set to 'cloud' in server_config.yaml (was 'local').\n"
                   "   (No running server on localhost:" + std::to_string(closed) +
                   " \u2014 change applies on next `za-anpr server start`.)\n");
  EXPECT_EQ(saved_mmc()["backend"], "cloud");
}

// The secret, the port and enabled are set only through variables, and none of their values may be
// copied into the saved file.
TEST_F(Backend, EnvironmentValuesStayOutOfTheFile) {
  ScopedEnv secret("ANPR_MMC_SECRET", "s3cret-from-env");
  ScopedEnv port_value("ANPR_PORT", "9911");
  ScopedEnv enabled("ANPR_MMC_ENABLED", "true");
  testkit::write_file(file(), "mmc:\n  enabled: false\n");
  const test::Ran r = console({"mmc-backend", "local", "--port", port()});
  EXPECT_EQ(r.status, 0);
  const std::string text = testkit::read_file(file());
  EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;
  EXPECT_EQ(text.find("9911"), std::string::npos) << text;
  // Masking with perms::all keeps only the permission bits, so the file must be readable and
  // writable by its owner alone (0600).
  EXPECT_EQ((fs::status(file()).permissions() & fs::perms::all), fs::perms::owner_read | fs::perms::owner_write);

  // The chosen keys land in the file even where a variable holds the same
  // value (enabled above; backend here).
  ScopedEnv backend("ANPR_MMC_BACKEND", "cloud");
  // Both the variable and the argument say cloud, and the key must still be written.
  const test::Ran cloud = console({"mmc-backend", "cloud", "--port", port()});
  EXPECT_EQ(cloud.status, 0);
  // What the file holds, with none of the variables in force.
  ScopedEnv no_backend("ANPR_MMC_BACKEND", std::nullopt);
  ScopedEnv no_enabled("ANPR_MMC_ENABLED", std::nullopt);
  ScopedEnv no_secret("ANPR_MMC_SECRET", std::nullopt);
  EXPECT_EQ(saved_mmc()["backend"], "cloud");
  EXPECT_EQ(saved_mmc()["enabled"], true);
  // The secret key is present but empty, showing that the variable's secret was never copied into
  // the file.
  EXPECT_EQ(saved_mmc()["api_secret"], "");
}

// A file with no settings_format mark is rewritten in format 2: the old default limits are dropped
// so that they read back as unset, while the port and the new backend are kept.
TEST_F(Backend, AnEarlierReleasesFileKeepsFollowingTheOpenFileLimit) {
  // An earlier release wrote every key, 1024 and 256 among them (its
  // defaults, which followed the open-file limit), and no format mark.
  testkit::write_file(file(), "server:\n  port: 8123\n  max_connections: 1024\n  max_event_streams: 256\n"
                              "mmc:\n  enabled: true\n  backend: cloud\n");
  const test::Ran r = console({"mmc-backend", "local", "--port", port()});
  EXPECT_EQ(r.status, 0);
  const std::string text = testkit::read_file(file());
  // The format mark is written first, ahead of the server section.
  EXPECT_TRUE(text.starts_with("settings_format: 2\nserver:\n")) << text;
  const settings::Settings saved = settings::parse_settings(settings::load_config(file()));
  EXPECT_EQ(saved.server.max_connections.get(), std::nullopt);
  EXPECT_EQ(saved.server.max_event_streams.get(), std::nullopt);
  EXPECT_EQ(saved.server.port.get(), 8123);
  EXPECT_EQ(saved.mmc.backend.get(), "local");
}

// The unclosed bracket makes the YAML unparseable; the command must exit 1, print a warning and
// then an error, leave the bytes untouched and never contact the server.
TEST_F(Backend, ASettingsFileThatFailedToLoadIsNeverReplaced) {
  const std::string broken = "server:\n  port: [8000\nmmc:\n  api_secret: keep-me\n";
  testkit::write_file(file(), broken);
  const test::Ran r = console({"mmc-backend", "local", "--port", port()});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.out.starts_with("Warning: Could not load " + file().string() + ": ")) << r.out;
  EXPECT_NE(r.out.find("\nError: Refusing to overwrite " + file().string()), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("MMC backend set"), std::string::npos) << r.out;
  EXPECT_EQ(testkit::read_file(file()), broken);
  EXPECT_TRUE(server.requests().empty());
}

// The parser is case-sensitive and exits 2, while a direct call lower-cases the name first, so
// 'Local' is accepted there and 'edge' is not.
TEST_F(Backend, OtherNamesAreRefused) {
  // Through the parser: exact choices only.
  const test::Ran parsed = console({"mmc-backend", "LOCAL"});
  EXPECT_EQ(parsed.status, 2);
  EXPECT_NE(parsed.err.find("invalid choice: 'LOCAL' (choose from 'cloud', 'local')"), std::string::npos) << parsed.err;

  // Called directly: lower-cased, then checked.
  Namespace args;
  // Rejected before any file is created or any request is sent.
  args.set("backend", std::string("edge"));
  testing::internal::CaptureStdout();
  cmd_mmc_backend(args);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "\u2717 backend must be 'cloud' or 'local'\n");
  EXPECT_FALSE(fs::exists(file()));

  args.set("backend", std::string("Local"));
  // The port is stored as long long, the type the command reads it as; no host is set, so the
  // default host is used.
  args.set("port", static_cast<long long>(server.port()));
  answer(json_answer(200, R"({"success": true})"));
  testing::internal::CaptureStdout();
  cmd_mmc_backend(args);
  // The home still has no file, so the prior value is reported as cloud, and the stub's answer
  // names no backend, so the requested 'local' is echoed.
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            kSetLocalFromCloud + "   \u21BB Live server switched to 'local' (no restart needed).\n");
}

}  // namespace
}  // namespace zantrel::cli
