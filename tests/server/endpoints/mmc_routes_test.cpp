// Vehicle-attribute status and back-end switch on a real server: the cloud
// branch with its quota figures, refusals, and the on-device back end with
// the fake llama-server.
#include <gtest/gtest.h>

#include "common/yaml.h"
#include "endpoint_app.h"
#include "fixtures/fake_llama.h"
#include "fixtures/http_stub.h"
#include "server/endpoints/registry.h"
#include "settings/settings.h"
#include "vehicle_attributes/local/mmc_local.h"

namespace fs = std::filesystem;

namespace zantrel::server::test {
namespace {

constexpr const char* kUsage = "Use /api/anpr/mmc endpoints for MMC enrichment, /api/anpr for local-only detection.";

void routes(web::RouteTable& r, Services& services) { families::mmc(r, services); }

Json status(const EndpointApp& app) { return parse_json(app.get("/api/mmc/status").body); }

// The vehicle-attribute set-up with `backend`, the cloud client's service
// (and so its usage address) at `service`.
void set_up(Services& services, const std::string& backend, const std::string& service) {
  testkit::ScopedEnv url("ZANTREL_MMC_URL", service + "/v1/mmc/anpr");
  settings::ServerConfig config = services.config.copy();
  config["mmc"]["enabled"] = true;
  config["mmc"]["backend"] = backend;
  services.mmc.set_up(config, MmcCredentials{"user", "sig"});
}

TEST(MmcStatus, CloudFiguresAndTheLocalBranch) {
  EndpointApp app(routes);
  EXPECT_EQ(status(app), (Json{{"available", false}, {"backend", "cloud"}, {"usage", kUsage}, {"quota_exhausted", false},
                               {"mmc_calls_today", 0}, {"mmc_daily_limit", 0}, {"mmc_remaining", 0}}));

  // With a usage address and an account, every status request asks the service.
  testkit::StubServer service;
  service.on("GET", "/v1/mmc/usage",
             testkit::ScriptedResponse{.body = R"({"mmc_calls_today": 40, "mmc_daily_limit": 1000})",
                                       .content_type = "application/json"});
  set_up(app.services(), "cloud", service.url());
  EXPECT_EQ(status(app), (Json{{"available", true}, {"backend", "cloud"}, {"usage", kUsage}, {"quota_exhausted", false},
                               {"mmc_calls_today", 40}, {"mmc_daily_limit", 1000}, {"mmc_remaining", 960}}));
  EXPECT_EQ(service.requests("GET", "/v1/mmc/usage").size(), 1u);

  // More calls than the limit, quota used up.
  service.on("GET", "/v1/mmc/usage",
             testkit::ScriptedResponse{.body = R"({"mmc_calls_today": 1200, "mmc_daily_limit": 1000})",
                                       .content_type = "application/json"});
  app.services().mmc.mark_quota_exhausted();
  const Json exhausted = status(app);
  EXPECT_EQ(exhausted["mmc_remaining"], 0);
  EXPECT_EQ(exhausted["quota_exhausted"], true);
  EXPECT_EQ(exhausted["message"], "MMC daily quota exhausted. Quota resets daily.");
  EXPECT_EQ(exhausted.size(), 8u);

  // An unreachable service leaves the figures as they were.
  set_up(app.services(), "cloud", "http://127.0.0.1:9");
  EXPECT_EQ(status(app)["mmc_calls_today"], 1200);

  // The on-device branch asks nothing and never carries quota keys (no
  // on-device client can be built here).
  set_up(app.services(), "local", service.url());
  EXPECT_EQ(status(app), (Json{{"available", false}, {"backend", "local"}, {"usage", kUsage},
                               {"local_server_url", ""}, {"local_model", "qwen3-vl-2b"}}));
  EXPECT_EQ(service.requests("GET", "/v1/mmc/usage").size(), 2u);
  // Any other back-end text takes the cloud branch.
  set_up(app.services(), "edge", service.url());
  EXPECT_EQ(status(app)["backend"], "edge");
  EXPECT_TRUE(status(app).contains("mmc_remaining"));
}

TEST(MmcBackend, RefusalsChangeNothing) {
  EndpointApp app(routes);
  for (const Json& body : {Json{{"backend", " local"}}, Json{{"backend", "edge"}}, Json::object(),
                           Json{{"backend", nullptr}}, Json{{"backend", Json::array({"local"})}}}) {
    SCOPED_TRACE(body.dump());
    const http::Response refused = app.put_json("/api/mmc/backend", body);
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(parse_json(refused.body), (Json{{"detail", "backend must be 'cloud' or 'local'"}}));
  }
  EXPECT_EQ(app.request("PUT", "/api/mmc/backend", "local", {{"Content-Type", "application/json"}}).status, 400);
  EXPECT_EQ(app.services().config.copy()["mmc"]["enabled"], false);
  EXPECT_EQ(app.services().mmc.backend(), "cloud");
  EXPECT_TRUE(log_lines(app.services()).empty());
}

TEST(MmcBackend, CloudWithoutAnAccountIsNotSaved) {
  EndpointApp app(routes);
  const http::Response answer = app.put_json("/api/mmc/backend", {{"backend", "CLOUD"}});
  ASSERT_EQ(answer.status, 200);
  EXPECT_EQ(parse_json(answer.body), (Json{{"success", false}, {"backend", "cloud"}, {"available", false}}));
  EXPECT_EQ(app.services().config.copy()["mmc"]["enabled"], true);  // in memory, for the next model load
  EXPECT_FALSE(fs::exists(app.home().zantrel_dir() / "server_config.yaml"));
}

// The on-device back end with the fake llama-server as the program and both
// model files in place.
class LocalBackend : public ::testing::Test {
 protected:
  testkit::TempDir work_{"zantrel-live-mmc"};
  testkit::ScopedEnv program_{"ZANTREL_LLAMA_SERVER", testkit::fake_llama_server_path().string()};
  testkit::ScopedEnv lifetime_{testkit::fake_llama::kLifetimeSeconds, std::string("60")};

  // Settings loaded from `file`, as a server started with --config has them.
  std::function<void(settings::ServerConfig&)> settings_from(const fs::path& file) {
    return [this, file](settings::ServerConfig& c) {
      testkit::write_file(work_ / "llm.gguf", "llm");
      testkit::write_file(work_ / "mmproj.gguf", "mmproj");
      c = settings::load_config(file);
      c["mmc"]["enabled"] = false;
      c["mmc"]["local"]["model_path"] = (work_ / "llm.gguf").string();
      c["mmc"]["local"]["mmproj_path"] = (work_ / "mmproj.gguf").string();
    };
  }
};

TEST_F(LocalBackend, SwitchStartsTheServerAndSavesToTheSettingsFileInUse) {
  const fs::path file = work_ / "custom" / "server.yaml";
  testkit::write_file(file, "server:\n  port: 8123\n");
  EndpointApp app(routes, EndpointApp::Options{.configure = settings_from(file)});
  app.services().config.update([](settings::ServerConfig& c) { c["models"]["ocr_model"] = "int8"; });  // unsaved so far

  const http::Response answer = app.put_json("/api/mmc/backend", {{"backend", "Local"}});
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(parse_json(answer.body), (Json{{"success", true}, {"backend", "local"}, {"available", true}}))
      << ::testing::PrintToString(log_lines(app.services()));

  const auto* client = dynamic_cast<const za_anpr_mmc_local*>(app.services().mmc.client().get());
  ASSERT_NE(client, nullptr);
  const Json now = status(app);
  EXPECT_EQ(now, (Json{{"available", true}, {"backend", "local"}, {"usage", kUsage},
                       {"local_server_url", client->server_url}, {"local_model", "qwen3-vl-2b"}}));
  EXPECT_EQ(client->server_url.rfind("http://127.0.0.1:", 0), 0u) << client->server_url;

  // The whole tree went back to the file it came from, not to the default file.
  const Json saved = yaml_load(testkit::read_file(file));
  EXPECT_EQ(saved["mmc"]["backend"], "local");
  EXPECT_EQ(saved["mmc"]["enabled"], true);
  EXPECT_EQ(saved["server"]["port"], 8123);
  EXPECT_EQ(saved["models"]["ocr_model"], "int8");
  EXPECT_FALSE(fs::exists(app.home().zantrel_dir() / "server_config.yaml"));
}

TEST_F(LocalBackend, SwitchSavesAnEarlierReleasesFileKeepingItsMeaning) {
  // No format mark: 1024 and 256 were an earlier release's defaults, which
  // followed the open-file limit.
  const fs::path file = work_ / "server.yaml";
  testkit::write_file(file, "server:\n  port: 8123\n  max_connections: 1024\n  max_event_streams: 256\n");
  EndpointApp app(routes, EndpointApp::Options{.configure = settings_from(file)});
  ASSERT_EQ(app.put_json("/api/mmc/backend", {{"backend", "local"}}).status, 200);

  const std::string text = testkit::read_file(file);
  EXPECT_TRUE(text.starts_with("settings_format: 2\nserver:\n")) << text;
  const settings::Settings saved = settings::parse_settings(settings::load_config(file));
  EXPECT_EQ(saved.server.max_connections.get(), std::nullopt);
  EXPECT_EQ(saved.server.max_event_streams.get(), std::nullopt);
  EXPECT_EQ(saved.mmc.backend.get(), "local");
}

TEST_F(LocalBackend, FailedSaveIsLoggedAndTheAnswerStands) {
  testkit::write_file(work_ / "not-a-folder", "x");
  const fs::path file = work_ / "not-a-folder" / "server.yaml";
  EndpointApp app(routes, EndpointApp::Options{.configure = settings_from(file)});
  // Attached to a model server that is already running: built at once.
  app.services().config.update([](settings::ServerConfig& c) { c["mmc"]["local"]["server_url"] = "http://127.0.0.1:9"; });

  const http::Response answer = app.put_json("/api/mmc/backend", {{"backend", "local"}});
  ASSERT_EQ(answer.status, 200);
  EXPECT_EQ(parse_json(answer.body), (Json{{"success", true}, {"backend", "local"}, {"available", true}}));
  EXPECT_EQ(status(app)["local_server_url"], "http://127.0.0.1:9");
  bool warned = false;
  for (const auto& line : log_lines(app.services())) warned |= line.rfind("warning: Could not save the settings: ", 0) == 0;
  EXPECT_TRUE(warned) << ::testing::PrintToString(log_lines(app.services()));
}

TEST(MmcBackend, TheTypedSettingsFollowASwitch) {
  EndpointApp app(routes);
  app.services().config.update([](settings::ServerConfig& c) { c["mmc"]["backend"] = "local"; });
  ASSERT_FALSE(app.services().config.settings()->mmc.enabled);
  ASSERT_EQ(app.put_json("/api/mmc/backend", {{"backend", "Cloud"}}).status, 200);
  EXPECT_TRUE(app.services().config.settings()->mmc.enabled);
  EXPECT_EQ(app.services().config.settings()->mmc.backend.get(), "cloud");
}

}  // namespace
}  // namespace zantrel::server::test
