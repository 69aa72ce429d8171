// The server application in this process: create_app, start-up and
// shut-down around a real server on 127.0.0.1, the health endpoints and the
// layers as the application configures them.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <limits>

#include "app_test_support.h"
#include "common/json.h"
#include "server/app/open_files.h"
#include "server/app/serving_limits.h"
#include "server/core/recognition_admission.h"
#include "settings/writes.h"
#include "fixtures/anpr_models.h"
#include "fixtures/errors.h"

namespace zantrel::server::test {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Keys of GET /api/health, in order.
const std::vector<std::string> kHealthKeys = {
    "server_id",        "status",          "version",         "sdk_version",      "models_loaded",
    "uptime",           "host",            "port",            "config_dir",       "db_path",
    "images_saved",
    "started_by",       "detector_version", "ocr_version",    "backend_requested", "backend_active",
    "region",           "requests_served", "errors",          "threads",          "mmc_available",
    "mmc_quota_exhausted", "mmc_calls_today", "mmc_daily_limit", "mmc_remaining"};
const std::vector<std::string> kCheckKeys = {"model_loaded", "images_saved", "consecutive_failures",
                                             "uptime",       "requests_served", "errors",
                                             "pid",          "memory_mb",       "healthy"};

std::vector<std::string> keys_of(const Json& object) {
  std::vector<std::string> out;
  for (const auto& [key, value] : object.items()) out.push_back(key);
  return out;
}

// True when the log holds these lines ("level: message") in this order.
bool lines_in_order(const Services& services, const std::vector<std::string>& expected) {
  const auto lines = log_lines(services);
  auto at = lines.begin();
  for (const auto& want : expected) {
    at = std::find(at, lines.end(), want);
    if (at == lines.end()) return false;
  }
  return true;
}

// A listening socket on 127.0.0.1 at a free port, held until destroyed.
class TakenPort {
 public:
  TakenPort() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd_, 1) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      throw std::runtime_error("cannot hold a port");
    port_ = ntohs(a.sin_port);
  }
  ~TakenPort() { ::close(fd_); }
  int port() const { return port_; }

 private:
  int fd_;
  int port_ = 0;
};

class CreateApp : public AppTest {};
class Lifespan : public AppTest {};
class Layers : public AppTest {};

// ---------------------------------------------------------------- create_app

TEST_F(CreateApp, FixesItsValuesAndTouchesNothing) {
  settings::ServerConfig tree = config();
  tree["server"].erase("threads");
  tree.tree().erase("health");
  auto app = create_app(tree);
  Services& services = app->services();
  EXPECT_EQ(services.config.settings()->server.threads.get(), 4);
  EXPECT_TRUE(services.config.settings()->health.enabled);
  EXPECT_EQ(services.config.settings()->health.interval.get(), 30);
  EXPECT_EQ(services.config.settings()->health.max_failures.get(), 3);
  ASSERT_GT(services.recognition.workers(), 0);
  EXPECT_EQ(services.recognition.workers(), 4);
  EXPECT_EQ(services.config.copy().tree(), tree.tree());
  EXPECT_EQ(app->info().title, "Zantrel ANPR Server");
  EXPECT_EQ(app->info().description,
            "License Plate Detection and Recognition API with REST, MCP, and Web Dashboard interfaces.");
  EXPECT_EQ(app->info().version, _pkg_version);
  EXPECT_FALSE(fs::exists(home_.zantrel_dir()));  // nothing made before start-up
  EXPECT_FALSE(services.records.store_open());

  // The connection threads and the allowed origins come from the server section.
  web::ServerOptions o = app->server_options("127.0.0.1", 8000);
  EXPECT_EQ(o.connection_threads, 64);
  EXPECT_EQ(o.cors.allow_origins->front(), "http://127.0.0.1:8000");
  EXPECT_EQ(o.cors.allow_origins->size(), 7u);
  EXPECT_EQ(o.api.title, "Zantrel ANPR Server");
  EXPECT_EQ(app->server_options("0.0.0.0", 8000).cors.allow_origins->size(), 6u);  // no own origin to name
  // The recognition bounds: 256 megapixels being recognised, 256 pictures
  // queued, 32 pictures and 128 megapixels of them per client.
  EXPECT_EQ(services.recognition.queues().limits().pixels_in_flight, 256'000'000);
  EXPECT_EQ(services.recognition.queues().limits().queued_pictures, 256);
  EXPECT_EQ(services.recognition.queues().limits().client_pictures, 32);
  EXPECT_EQ(services.recognition.queues().limits().client_pixels, 128'000'000);
  // Connection and stream caps at 0, their default, follow the process's
  // open-file limit; caps set in the settings are kept.
  EXPECT_EQ(o.max_connections, connections_for(open_file_soft_limit()));
  EXPECT_EQ(o.max_event_streams, event_streams_for(open_file_soft_limit()));

  tree["server"]["threads"] = 3;
  tree["server"]["max_connections"] = 300;
  tree["server"]["max_event_streams"] = 7;
  tree["server"]["connection_threads"] = 9;
  tree["server"]["cors_origins"] = Json::array({"https://dash.example", "*"});
  tree["health"] = {{"enabled", false}, {"interval", 2.5}, {"max_failures", 7}};
  auto other = create_app(tree);
  EXPECT_EQ(other->services().config.settings()->server.threads.get(), 3);
  EXPECT_EQ(other->services().recognition.workers(), 3);
  EXPECT_FALSE(other->services().config.settings()->health.enabled);
  EXPECT_EQ(other->services().config.settings()->health.interval.get(), 2.5);
  EXPECT_EQ(other->server_options("127.0.0.1", 1).connection_threads, 9);
  EXPECT_EQ(other->server_options("127.0.0.1", 1).max_connections, 300);
  EXPECT_EQ(other->server_options("127.0.0.1", 1).max_event_streams, 7);
  // Waiting recognitions lend their request threads: the queue is not held
  // to the threads' number.
  EXPECT_EQ(other->services().recognition.queues().limits().queued_pictures, 256);
  EXPECT_EQ(*other->server_options("127.0.0.1", 1).cors.allow_origins, std::vector<std::string>{"*"});
  EXPECT_EQ(services.config.settings()->server.threads.get(), 4);  // each application keeps its own
}

TEST(OpenFiles, CapsFollowTheOpenFileLimitBetweenTheirFewestAndTheirMost) {
  struct Case {
    uint64_t soft_limit;
    int connections, streams;
  };
  const Case cases[] = {
      {0, 1024, 256},          // unknown or unlimited: the fewest
      {1024, 1024, 256},       // never fewer
      {4096, 3840, 1920},      // the limit less what the rest of the process needs
      {20000, 16384, 8192},    // thousands, at most
      {1048576, 16384, 8192},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(connections_for(c.soft_limit), c.connections) << c.soft_limit;
    EXPECT_EQ(event_streams_for(c.soft_limit), c.streams) << c.soft_limit;
  }
}

TEST(ServingLimits, EachServerSettingReachesItsOwnMember) {
  // Every limit at a figure of its own: one that reaches another member, or
  // none, shows as a wrong figure.
  const Json server = {{"connection_threads", 11},
                       {"max_connections", 12},
                       {"max_connections_per_client", 13},
                       {"head_timeout", 14},
                       {"body_idle_timeout", 15},
                       {"keep_alive_timeout", 16},
                       {"body_budget_mb", 17},
                       {"body_budget_per_client_percent", 18},
                       {"body_min_rate", 19},
                       {"body_rate_window", 20},
                       {"max_event_streams", 21},
                       {"max_event_streams_per_client", 22},
                       {"event_keep_alive", 23},
                       {"write_timeout", 24},
                       {"ipv6_client_prefix", 25},
                       {"json_cost_factor", 26},
                       {"megapixels_in_flight", 27},
                       {"recognition_queue", 28},
                       {"recognition_queue_per_client", 29},
                       {"recognition_megapixels_per_client", 30},
                       {"threads", 31},
                       {"idle_release", 32},
                       {"mcp_session_expiry", 33},
                       {"mcp_max_sessions", 34},
                       {"mcp_max_sessions_per_client", 35},
                       {"mcp_session_evictable_after", 36}};
  const settings::Settings s = settings::parse_settings(Json{{"server", server}});
  const web::ServerOptions o = serving_options(s.server, 4096);
  const AdmissionLimits a = admission_limits(s.server);
  const RecognitionPoolSettings pool = recognition_pool_settings(s.server);
  const McpSessionLimits mcp = mcp_session_limits(s.server);
  const std::pair<const char*, int64_t> reached[] = {
      {"connection_threads", o.connection_threads},
      {"max_connections", o.max_connections},
      {"max_connections_per_client", o.max_connections_per_client},
      {"head_timeout", o.head_timeout_sec},
      {"body_idle_timeout", o.body_idle_timeout_sec},
      {"keep_alive_timeout", o.keep_alive_timeout_sec},
      {"body_budget_mb", static_cast<int64_t>(o.body_budget_bytes / (1024 * 1024))},
      {"body_budget_per_client_percent", o.body_budget_per_client_percent},
      {"body_min_rate", static_cast<int64_t>(o.body_min_rate)},
      {"body_rate_window", o.body_rate_window_sec},
      {"max_event_streams", o.max_event_streams},
      {"max_event_streams_per_client", o.max_event_streams_per_client},
      {"event_keep_alive", o.event_keep_alive_sec},
      {"write_timeout", o.write_timeout_sec},
      {"ipv6_client_prefix", o.ipv6_client_prefix},
      {"json_cost_factor", static_cast<int64_t>(o.json_cost_factor)},
      {"megapixels_in_flight", a.pixels_in_flight / 1'000'000},
      {"recognition_queue", a.queued_pictures},
      {"recognition_queue_per_client", a.client_pictures},
      {"recognition_megapixels_per_client", a.client_pixels / 1'000'000},
      {"threads", pool.workers},
      {"idle_release", pool.idle_release.count()},
      {"mcp_session_expiry", mcp.idle_expiry.count()},
      {"mcp_max_sessions", static_cast<int64_t>(mcp.max_sessions)},
      {"mcp_max_sessions_per_client", static_cast<int64_t>(mcp.max_sessions_per_client)},
      {"mcp_session_evictable_after", mcp.evictable_after.count()},
  };
  for (const auto& [key, figure] : reached) EXPECT_EQ(figure, server.at(key).get<int64_t>()) << key;
  EXPECT_EQ(o.body_budget_bytes, 17u * 1024 * 1024);
  // The options the application sets are all stated: the engine takes them.
  web::ServerOptions bound = o;
  bound.host = "127.0.0.1";
  EXPECT_NO_THROW(web::check_options(bound));
}

TEST(ServingLimits, CapsAtZeroFollowTheOpenFileLimitAndAnyOtherNumberIsKept) {
  struct Case {
    Json max_connections, max_event_streams;  // null: absent from the settings
    uint64_t open_files;
    int connections, streams;
  };
  const Case cases[] = {
      {0, 0, 4096, 3840, 1920},
      {nullptr, nullptr, 4096, 3840, 1920},  // absent: the default, 0
      {0, 0, 0, 1024, 256},                  // limit unknown: the fewest
      {1024, 256, 1048576, 1024, 256},       // the numbers of the former defaults, as written
      {300, 7, 1048576, 300, 7},
      {0, 7, 20000, 16384, 7},
      {300, 0, 20000, 300, 8192},            // streams follow the limit, not the written cap
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.max_connections.dump() + " " + c.max_event_streams.dump() + " " + std::to_string(c.open_files));
    Json server = Json::object();
    if (!c.max_connections.is_null()) server["max_connections"] = c.max_connections;
    if (!c.max_event_streams.is_null()) server["max_event_streams"] = c.max_event_streams;
    const web::ServerOptions o = serving_options(settings::parse_settings(Json{{"server", server}}).server, c.open_files);
    EXPECT_EQ(o.max_connections, c.connections);
    EXPECT_EQ(o.max_event_streams, c.streams);
  }
}

TEST_F(CreateApp, WithoutTreeLoadsTheSettingsFile) {
  testkit::write_file(home_.zantrel_dir() / "server_config.yaml", "server:\n  threads: 2\nmmc:\n  enabled: false\n");
  auto app = create_app();
  Services& services = app->services();
  EXPECT_EQ(services.config.settings()->server.threads.get(), 2);
  EXPECT_EQ(services.config.copy()["mmc"]["enabled"], false);
}

TEST_F(CreateApp, RefusesUnusableServerSettings) {
  struct Case {
    std::function<void(settings::ServerConfig&)> change;
    std::string failure;
  };
  const std::vector<Case> cases = {
      {[](settings::ServerConfig& c) { c.tree().erase("server"); }, "KeyError: 'server'"},
      {[](settings::ServerConfig& c) { c["server"]["threads"] = "4"; }, "TypeError: server.threads must be an integer, not \"4\""},
      {[](settings::ServerConfig& c) { c["server"]["cors_origins"] = Json::array({1}); },
       "TypeError: server.cors_origins must be a list of origins, not [1]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failure);
    settings::ServerConfig tree = config();
    c.change(tree);
    EXPECT_EQ(testkit::failure_of([&] { create_app(tree); }).text(), c.failure);
  }
}

TEST_F(CreateApp, NumbersOutsideTheirRangeTakeTheirDefaults) {
  // However the tree was made (server start writes its options into it),
  // the pools and the settings in force stay within their ranges.
  settings::ServerConfig tree = config();
  tree["server"]["threads"] = 100000;
  tree["server"]["connection_threads"] = 20000;
  tree["server"]["body_budget_per_client_percent"] = 150;
  tree["server"]["ipv6_client_prefix"] = 0;
  tree["models"]["confidence"] = std::numeric_limits<double>::quiet_NaN();
  tree["mmc"]["local"]["target_long"] = 0;
  ::testing::internal::CaptureStdout();
  auto app = create_app(tree);
  Services& services = app->services();
  const std::string printed = ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(printed.starts_with(
      "Warning: server.threads must be from 1 to 32, not 100000; using the default 4\n"
      "Warning: server.connection_threads must be from 1 to 1024, not 20000; using the default 64\n"
      "Warning: server.body_budget_per_client_percent must be from 1 to 100, not 150; using the default 25\n"
      "Warning: server.ipv6_client_prefix must be from 1 to 128, not 0; using the default 64\n"
      "Warning: models.confidence must be from 0.0 to 1.0, not NaN; using the default 0.25\n"
      "Warning: mmc.local.target_long must be from 1 to 65535, not 0; using the default 1280\n"))
      << printed;
  EXPECT_EQ(services.config.settings()->server.threads.get(), 4);
  EXPECT_EQ(services.recognition.workers(), 4);
  const web::ServerOptions o = app->server_options("127.0.0.1", 8000);
  EXPECT_EQ(o.connection_threads, 64);
  EXPECT_EQ(o.body_budget_per_client_percent, 25);
  EXPECT_EQ(o.ipv6_client_prefix, 64);
  EXPECT_EQ(services.config.settings()->mmc.local->target_long.get(), 1280);
  EXPECT_EQ(services.config.copy().tree(), config().tree());
}

// ---------------------------------------------------------------- lifespan

TEST_F(Lifespan, FreshHomeStartsUpServesHealthAndShutsDownInOrder) {
  testkit::serve_v16_pipeline_models(service_);
  // The environment is read once, when the application is made.
  const std::string started_by = "Jörg's 한국 launcher";
  std::optional<testkit::ScopedEnv> owner;
  owner.emplace("ZANTREL_ANPR_STARTED_BY", started_by);
  auto app = create_app(config());
  owner.reset();
  Services& services = app->services();
  RunningApp running(*app);
  ASSERT_TRUE(running.serving());

  for (const char* name : {"", "logs", "results", "server_history.db"}) {
    EXPECT_TRUE(fs::exists(home_.zantrel_dir() / name)) << name;
  }
  EXPECT_EQ(services.records.results_dir(), home_.zantrel_dir() / "results");
  EXPECT_TRUE(lines_in_order(services, {"success: Models loaded successfully!",
                              "success: Server ready on 127.0.0.1:8000 (threads=4, backend=cpu)",
                              "info: Health monitor started (interval=30s, max_failures=3)"}));
  ASSERT_TRUE(services.status().health_check());

  auto pretty = running.get("/api/health");
  EXPECT_EQ(pretty.status, 200);
  EXPECT_EQ(pretty.header("content-type"), "application/json");
  const Json health = parse_json(pretty.body);
  EXPECT_EQ(keys_of(health), kHealthKeys);
  EXPECT_EQ(pretty.body, dump_pretty(health));
  EXPECT_NE(pretty.body.find(started_by), std::string::npos);  // non-ASCII kept as it is
  EXPECT_EQ(health["server_id"], "zantrel-anpr");
  EXPECT_EQ(health["status"], "ok");
  EXPECT_EQ(health["version"], _pkg_version);
  EXPECT_EQ(health["models_loaded"], true);
  EXPECT_TRUE(health["uptime"].is_number_float());
  EXPECT_EQ(health["host"], "127.0.0.1");
  EXPECT_EQ(health["port"], 8000);
  EXPECT_EQ(health["config_dir"], home_.zantrel_dir().string());
  EXPECT_EQ(health["db_path"], (home_.zantrel_dir() / "server_history.db").string());
  EXPECT_EQ(health["images_saved"], true);
  EXPECT_EQ(health["detector_version"], "v16");
  EXPECT_EQ(health["backend_requested"], "cpu");
  EXPECT_EQ(health["backend_active"], nullptr);
  EXPECT_EQ(health["region"], "univ");
  EXPECT_EQ(health["threads"], 4);
  EXPECT_EQ(health["mmc_available"], false);
  EXPECT_EQ(health["mmc_remaining"], 0);

  auto compact = running.get("/api/health?pretty=false");
  EXPECT_EQ(compact.body.find('\n'), std::string::npos);
  EXPECT_NE(compact.body.find("\"started_by\":\"" + started_by + "\""), std::string::npos);

  // A resize seen through the live settings; the quota never below 0.
  services.config.update([](settings::ServerConfig& c) { settings::set_thread_count(c, 8); });
  services.mmc.set_quota_figures(120, 100);
  const Json detailed = parse_json(running.get("/api/health?detailed=true").body);
  EXPECT_EQ(detailed["threads"], 8);
  EXPECT_EQ(detailed["mmc_remaining"], 0);
  services.mmc.set_quota_figures(30, 100);
  EXPECT_EQ(parse_json(running.get("/api/health?detailed=1").body)["mmc_remaining"], 70);
  ASSERT_TRUE(detailed.contains("health_check"));
  EXPECT_EQ(keys_of(detailed).back(), "health_check");
  EXPECT_EQ(keys_of(detailed["health_check"]), kCheckKeys);
  EXPECT_EQ(keys_of(parse_json(running.get("/api/health/check").body)), kCheckKeys);

  running.stop();
  running.rethrow();
  const auto lines = log_lines(services);
  EXPECT_EQ(lines.back(), "info: Server shutting down");
  EXPECT_TRUE(services.recognition.workers_stopped());
  EXPECT_FALSE(services.mmc.available());

  // A second start finds everything in place.
  auto again = create_app(config());
  RunningApp second(*again);
  EXPECT_TRUE(second.serving());
  second.stop();
  EXPECT_NO_THROW(second.rethrow());
}

TEST_F(Lifespan, FailedModelsAndDisabledMonitorStillServe) {
  testkit::serve_v16_pipeline_models(service_);
  settings::ServerConfig tree = config();
  tree["models"]["detector_model"] = "no_such_model";
  tree["health"]["enabled"] = false;
  auto app = create_app(tree);
  Services& services = app->services();
  RunningApp running(*app);
  ASSERT_TRUE(running.serving());
  const auto lines = log_lines(services);
  auto failed = std::find_if(lines.begin(), lines.end(),
                             [](const std::string& l) { return l.rfind("error: Failed to load models: ", 0) == 0; });
  ASSERT_NE(failed, lines.end());
  EXPECT_NE(std::find(failed, lines.end(), "success: Server ready on 127.0.0.1:8000 (threads=4, backend=cpu)"),
            lines.end());
  EXPECT_FALSE(services.status().health_check());

  const Json health = parse_json(running.get("/api/health?detailed=true").body);
  EXPECT_EQ(keys_of(health), kHealthKeys);  // no health_check without a monitor
  EXPECT_EQ(health["models_loaded"], false);
  EXPECT_EQ(health["backend_active"], nullptr);
  EXPECT_EQ(health["detector_version"], "v16");
  const Json check = parse_json(running.get("/api/health/check").body);
  EXPECT_EQ(keys_of(check), (std::vector<std::string>{"healthy", "model_loaded", "uptime"}));
  EXPECT_EQ(check["healthy"], false);
  EXPECT_EQ(check["model_loaded"], false);
  running.stop();
  EXPECT_EQ(log_lines(services).back(), "info: Server shutting down");
}

TEST_F(Lifespan, SettingsWithoutSectionsUseTheirDefaults) {
  // No models section: the load fails and is logged, the ready line names
  // cpu, and the health answer, which needs the section, is an internal error.
  // No storage database: the configuration folder's server_history.db.
  settings::ServerConfig tree = config();
  tree.tree().erase("models");
  tree["storage"].erase("database");
  tree["server"].erase("threads");
  tree["health"]["enabled"] = false;
  auto app = create_app(tree);
  Services& services = app->services();
  RunningApp running(*app);
  ASSERT_TRUE(running.serving());
  EXPECT_TRUE(has_line(services, "success: Server ready on 127.0.0.1:8000 (threads=4, backend=cpu)"));
  EXPECT_TRUE(fs::exists(home_.zantrel_dir() / "server_history.db"));
  auto r = running.get("/api/health");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "Internal Server Error");
  EXPECT_EQ(running.get("/api/health/check").status, 200);
}

TEST_F(Lifespan, StoreElsewhereGetsItsFolderAndLogsStayHome) {
  settings::ServerConfig tree = config();
  const fs::path db = home_.path() / "data" / "deep" / "history.db";
  tree["storage"]["database"] = db.string();
  tree["health"]["enabled"] = false;
  auto app = create_app(tree);
  RunningApp running(*app);
  ASSERT_TRUE(running.serving());
  EXPECT_TRUE(fs::exists(db));
  EXPECT_TRUE(fs::is_directory(home_.zantrel_dir() / "logs"));
  // Its pictures go beside it, named after it.
  EXPECT_EQ(app->services().records.results_dir(), db.parent_path() / "history.db_results");
  EXPECT_TRUE(fs::is_directory(db.parent_path() / "history.db_results"));
  EXPECT_FALSE(fs::exists(home_.zantrel_dir() / "results"));
  EXPECT_FALSE(fs::exists(home_.zantrel_dir() / "server_history.db"));
  EXPECT_EQ(parse_json(running.get("/api/health").body)["db_path"], db.string());
}

// Two applications serving at once in one process, each with a store of its
// own: each saves its pictures beside its store, so detection 1 of each
// keeps its own picture.
TEST_F(Lifespan, ApplicationsWithStoresOfTheirOwnKeepTheirPicturesApart) {
  testkit::serve_v16_pipeline_models(service_);
  const std::vector<fs::path> stores = {home_.path() / "one" / "plates.db", home_.path() / "two" / "plates.db"};
  const std::vector<std::string> pictures = {testkit::street_photo_jpeg(640, 480, 20, 90),
                                             testkit::street_photo_jpeg(800, 600, 10, 90)};
  std::vector<std::unique_ptr<Application>> apps;
  std::vector<std::unique_ptr<RunningApp>> running;
  for (const fs::path& store : stores) {
    settings::ServerConfig tree = config();
    tree["storage"]["database"] = store.string();
    tree["health"]["enabled"] = false;
    apps.push_back(create_app(tree));
    running.push_back(std::make_unique<RunningApp>(*apps.back()));
    ASSERT_TRUE(running.back()->serving());
  }
  std::vector<std::string> saved;
  for (std::size_t i = 0; i < apps.size(); ++i) {
    const http::Response r =
        running[i]->request("POST", "/api/anpr/binary", {{"Content-Type", "image/jpeg"}}, pictures[i]);
    ASSERT_EQ(r.status, 200) << r.body;
    ASSERT_EQ(parse_json(r.body)["detection_id"], 1) << r.body;
    const fs::path folder = stores[i].parent_path() / "plates.db_results" / "images";
    ASSERT_EQ(apps[i]->services().records.results_dir(), folder.parent_path());
    std::string full;
    for (const auto& f : fs::directory_iterator(folder))
      if (f.path().filename().string().rfind("1_", 0) == 0 && f.path().filename().string().find("full") != std::string::npos)
        full = testkit::read_file(f.path());
    ASSERT_FALSE(full.empty()) << folder;
    saved.push_back(full);
  }
  EXPECT_NE(saved[0], saved[1]);
}

// Below the free-space floor of the results folder's disk a recognition
// stores its detection without pictures and answers as ever, the warning
// comes once, and both health answers say so; with the floor lowered while
// serving the next detections save theirs again, with one info line however
// many requests see the change at once. The floor is set from the free
// space measured now (1 TiB above it), never from a figure of the test's own.
TEST_F(Lifespan, BelowTheDiskFloorDetectionsAreStoredWithoutTheirPictures) {
  testkit::serve_v16_pipeline_models(service_);
  settings::ServerConfig tree = config();
  const int64_t floor = free_disk_mb(home_.path()) + kOneTiBInMiB;
  tree["storage"]["min_free_disk_mb"] = floor;
  auto app = create_app(tree);
  Services& services = app->services();
  RunningApp running(*app);
  ASSERT_TRUE(running.serving());
  const fs::path images = home_.zantrel_dir() / "results" / "images";
  const std::string car = testkit::car_picture_png();
  const auto recognise = [&] {
    const http::Response r = running.request("POST", "/api/anpr/binary", {{"Content-Type", "image/png"}}, car);
    EXPECT_EQ(r.status, 200) << r.body;
    return parse_json(r.body);
  };
  const std::string low = "warning: Low disk space: ";
  const std::string back = "info: Disk space back above the floor: pictures of new detections are saved again";
  const auto count = [&](const std::string& prefix) {
    int n = 0;
    for (const std::string& l : log_lines(services)) n += l.starts_with(prefix);
    return n;
  };

  // Start-up found the disk below the floor and said so once.
  EXPECT_EQ(count(low), 1);
  const std::string low_end = " MB free on the disk of the results folder " +
                              (home_.zantrel_dir() / "results").string() + " (floor " + std::to_string(floor) +
                              " MB, storage.min_free_disk_mb); pictures of new detections are not saved until space "
                              "is freed";
  for (const std::string& l : log_lines(services)) {
    if (l.starts_with(low)) {
      EXPECT_TRUE(l.ends_with(low_end)) << l;
    }
  }
  Json health = parse_json(running.get("/api/health").body);
  EXPECT_EQ(keys_of(health), kHealthKeys);
  EXPECT_EQ(health["images_saved"], false);
  Json check = parse_json(running.get("/api/health/check").body);
  EXPECT_EQ(keys_of(check), kCheckKeys);
  EXPECT_EQ(check["images_saved"], false);
  EXPECT_EQ(check["healthy"], true);  // the models decide that: the server still serves

  // Detections are stored and answered whole, without pictures.
  for (int id = 1; id <= 3; ++id) {
    const Json a = recognise();
    EXPECT_EQ(a["success"], true);
    EXPECT_EQ(a["detection_id"], id);
    ASSERT_EQ(a["results"].size(), 2u) << a;
    EXPECT_EQ(a["results"][0]["plate_text"], "AB12");
  }
  EXPECT_EQ(count(low), 1);
  EXPECT_EQ(count("warning: Image save error"), 0);
  EXPECT_TRUE(!fs::exists(images) || fs::is_empty(images));
  Json rows = parse_json(running.get("/api/history").body);
  ASSERT_EQ(rows.size(), 3u) << rows;
  for (const Json& row : rows) {
    SCOPED_TRACE(row.dump());
    EXPECT_EQ(row["num_plates"], 2);
    EXPECT_EQ(row["image_path"], nullptr);
    EXPECT_EQ(row["thumbnail_url"], nullptr);
    EXPECT_EQ(row["full_image_url"], nullptr);
    EXPECT_EQ(row["crop_urls"], Json::array());
  }

  // The floor off: pictures are saved again, and four requests seeing the
  // change together give one line.
  services.records.set_min_free_disk_mb(0);
  std::vector<std::future<Json>> together;
  for (int i = 0; i < 4; ++i) together.push_back(std::async(std::launch::async, recognise));
  std::vector<int64_t> saved;
  for (auto& f : together) saved.push_back(f.get()["detection_id"].get<int64_t>());
  const Json a = recognise();
  saved.push_back(a["detection_id"].get<int64_t>());
  EXPECT_EQ(count(back), 1);
  EXPECT_EQ(count(low), 1);
  EXPECT_EQ(parse_json(running.get("/api/health").body)["images_saved"], true);
  EXPECT_EQ(parse_json(running.get("/api/health/check").body)["images_saved"], true);
  rows = parse_json(running.get("/api/history").body);
  ASSERT_EQ(rows.size(), 8u);
  for (const Json& row : rows) {
    SCOPED_TRACE(row.dump());
    const int64_t id = row["id"].get<int64_t>();
    if (id <= 3) {
      EXPECT_EQ(row["full_image_url"], nullptr);
      continue;
    }
    const std::string stem = "/api/images/" + std::to_string(id);
    EXPECT_EQ(row["full_image_url"], stem + "_full.jpg");
    EXPECT_EQ(row["thumbnail_url"], stem + "_thumb.jpg");
    EXPECT_EQ(row["crop_urls"], (Json{stem + "_crop_0.jpg", stem + "_crop_1.jpg"}));
    EXPECT_TRUE(fs::is_regular_file(images / (std::to_string(id) + "_full.jpg")));
    EXPECT_EQ(running.get(stem + "_thumb.jpg").status, 200);
  }
}

TEST_F(Lifespan, FailedStartUpEndsThereWithoutShutDown) {
  struct Case {
    std::string name;
    std::function<void(settings::ServerConfig&)> change;
    std::string failure;
  };
  const std::vector<Case> cases = {
      {"no storage section", [](settings::ServerConfig& c) { c.tree().erase("storage"); },
       "RuntimeError: Server start-up failed (store): KeyError: 'storage'"},
      {"store under a file", [](settings::ServerConfig& c) { c["storage"]["database"] = "/dev/null/history.db"; },
       "RuntimeError: Server start-up failed (store): "},
      {"no port", [](settings::ServerConfig& c) { c["server"].erase("port"); },
       "RuntimeError: Server start-up failed (ready line): "},
      {"monitor interval not a number", [](settings::ServerConfig& c) { c["health"]["interval"] = "often"; },
       "RuntimeError: Server start-up failed (health monitor): TypeError: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    settings::ServerConfig tree = config();
    c.change(tree);
    auto app = create_app(tree);
    Services& services = app->services();
    AppServer server(*app, "127.0.0.1", 0);
    const std::string failure = testkit::failure_of([&] { server.run(); }).text();
    EXPECT_EQ(failure.substr(0, c.failure.size()), c.failure) << failure;
    EXPECT_FALSE(app->started());
    EXPECT_FALSE(has_line(services, "info: Server shutting down"));
    EXPECT_FALSE(services.recognition.workers_stopped());
  }
  // The configuration folder cannot be made.
  fs::remove_all(home_.zantrel_dir());  // inside the temporary HOME
  testkit::write_file(home_.zantrel_dir(), "a file where the folder should be");
  auto app = create_app(config());
  AppServer server(*app, "127.0.0.1", 0);
  EXPECT_EQ(testkit::failure_of([&] { server.run(); }).text().rfind("RuntimeError: Server start-up failed (configuration folder): ", 0), 0u);
  EXPECT_FALSE(server.wait_until_serving(0ms));
}

TEST_F(Lifespan, TakenPortFailsAfterStartUpAndRunsTheShutDown) {
  TakenPort taken;
  settings::ServerConfig tree = config();
  tree["server"]["port"] = taken.port();
  auto app = create_app(tree);
  Services& services = app->services();
  AppServer server(*app, "127.0.0.1", taken.port());
  EXPECT_THROW(server.run(), web::BindError);
  EXPECT_TRUE(has_line(services, "success: Server ready on 127.0.0.1:" + std::to_string(taken.port()) +
                       " (threads=4, backend=cpu)"));
  EXPECT_EQ(log_lines(services).back(), "info: Server shutting down");
  EXPECT_TRUE(services.recognition.workers_stopped());
}

TEST_F(Lifespan, StopDuringStartUpSkipsServing) {
  settings::ServerConfig tree = config();
  tree["health"]["enabled"] = false;
  auto app = create_app(tree);
  Services& services = app->services();
  AppServer server(*app, "127.0.0.1", 0);
  server.stop();
  server.run();
  EXPECT_TRUE(app->started());
  EXPECT_EQ(server.port(), 0);
  EXPECT_EQ(log_lines(services).back(), "info: Server shutting down");
}

TEST_F(Lifespan, StopEndsOpenStreamsAtOnce) {
  settings::ServerConfig tree = config();
  tree["health"]["enabled"] = false;
  auto app = create_app(tree);
  Services& services = app->services();
  app->routes().add({.method = "GET", .path = "/test/stream", .name = "stream", .in_schema = false,
                     .handler = [](const web::Request&) {
                       return web::Response::event_stream([](web::StreamSink& sink) {
                         sink.write_event("{}", "connected");
                         while (sink.wait(std::chrono::seconds(30))) {
                         }
                       });
                     }});
  RunningApp running(*app);
  ASSERT_TRUE(running.serving());
  std::atomic<bool> connected{false};
  std::atomic<int64_t> ended_at{0};
  std::thread client([&] {
    http::Request r;
    r.url = running.url("/test/stream");
    r.read_timeout = std::chrono::seconds(60);
    r.on_data = [&](const char*, std::size_t) {
      connected = true;
      return true;
    };
    try {
      http::send(r);
    } catch (const std::exception&) {
    }
    ended_at = std::chrono::steady_clock::now().time_since_epoch().count();
  });
  ASSERT_TRUE(eventually([&] { return connected.load(); }));
  const auto stopped_at = std::chrono::steady_clock::now();
  running.stop();
  client.join();
  const auto took = std::chrono::steady_clock::duration(ended_at.load()) - stopped_at.time_since_epoch();
  EXPECT_LT(took, std::chrono::seconds(1));
  EXPECT_EQ(log_lines(services).back(), "info: Server shutting down");
}

// ---------------------------------------------------------------- layers

TEST_F(Layers, AnswersOfTheLayersAsTheApplicationSetsThemUp) {
  settings::ServerConfig tree = config();
  tree["health"]["enabled"] = false;
  auto app = create_app(tree);
  RunningApp running(*app);
  ASSERT_TRUE(running.serving());
  const std::string own = "http://127.0.0.1:" + std::to_string(running.port());
  struct Case {
    std::string method, target;
    Headers headers;
    int status;
    std::string body;  // "" : not checked
    Headers answer_headers = {};
  };
  const std::vector<Case> cases = {
      {"GET", "/api/nothing", {}, 404, "{\n  \"detail\": \"Not Found\"\n}"},
      {"POST", "/api/health", {}, 405, "{\n  \"detail\": \"Method Not Allowed\"\n}", {{"allow", "GET"}}},
      {"GET", "/api/health/", {}, 307, "", {{"location", "http://127.0.0.1:" + std::to_string(running.port()) + "/api/health"}}},
      {"GET", "/api/health?detailed=maybe&pretty=false", {}, 422, ""},
      {"GET", "/api/health/check?pretty=false", {{"Origin", "http://localhost:5173"}}, 200, "",
       {{"access-control-allow-origin", "http://localhost:5173"}, {"access-control-expose-headers", "Mcp-Session-Id"}}},
      {"GET", "/api/health/check", {{"Origin", own}}, 200, "", {{"access-control-allow-origin", own}}},
      {"GET", "/api/health/check", {{"Origin", "http://evil.example"}}, 200, "", {{"access-control-allow-origin", ""}}},
      {"POST", "/api/health", {{"Origin", "http://evil.example"}}, 403, "{\n  \"detail\": \"Origin not allowed\"\n}"},
      {"OPTIONS", "/api/health",
       {{"Origin", "http://127.0.0.1:3000"}, {"Access-Control-Request-Method", "PUT"},
        {"Access-Control-Request-Headers", "content-type"}},
       200, "OK",
       {{"access-control-allow-methods", "GET, POST, PUT, DELETE, OPTIONS"}, {"access-control-max-age", "600"},
        {"access-control-allow-headers", "content-type"}}},
      {"OPTIONS", "/api/health", {{"Origin", "http://127.0.0.1:3000"}, {"Access-Control-Request-Method", "PATCH"}},
       400, "Disallowed CORS method"},
      {"GET", "/api/health/check", {{"Host", "evil.example"}}, 421, "{\n  \"detail\": \"Invalid Host header\"\n}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    auto r = running.request(c.method, c.target, c.headers, c.method == "POST" ? "{}" : "");
    EXPECT_EQ(r.status, c.status);
    if (!c.body.empty()) {
      EXPECT_EQ(r.body, c.body);
    }
    for (const auto& [name, value] : c.answer_headers) EXPECT_EQ(r.header(name), value) << name;
    if (c.status == 422) {
      EXPECT_EQ(parse_json(r.body)["detail"][0]["loc"], Json::array({"query", "detailed"}));
    }
  }
  running.stop();

  // "*" in the settings lets every page in.
  tree["server"]["cors_origins"] = Json::array({"*"});
  auto open_app = create_app(tree);
  RunningApp open(*open_app);
  auto r = open.request("POST", "/api/nothing", {{"Origin", "http://evil.example"}}, "{}");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.header("access-control-allow-origin"), "*");
}

}  // namespace
}  // namespace zantrel::server::test
