// The vehicle-attribute service (set_up, release) and the usage query.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>

#include "fixtures/errors.h"
#include "common/errors.h"
#include "core_test_support.h"
#include "fixtures/http_stub.h"
#include "server/core/vehicle_attributes.h"
#include "vehicle_attributes/local/mmc_local.h"

using namespace zantrel;
using namespace zantrel::server;
using test::CoreTest;
using test::log_lines;

namespace {

// An on-device client that counts its close calls.
struct FakeLocal : VehicleAttributeClient {
  // Keeps the arguments it was built with so a test can read them back, and points at a counter
  // owned by the fixture, which therefore has to outlive every client made here.
  explicit FakeLocal(LocalMmcArgs a, std::atomic<int>* closes, bool fail_close = false)
      : args(std::move(a)), closes_(closes), fail_close_(fail_close) {}
  Json enrich(const cv::Mat&, const Json&) override { return Json::object(); }
  // Counts before it throws, so a close that fails is still seen once; the tests rely on this to
  // show that a set-up carried on past a throwing close.
  void close() override {
    ++*closes_;
    if (fail_close_) throw RuntimeError("kill failed");
  }
  LocalMmcArgs args;
  std::atomic<int>* closes_;
  bool fail_close_;
};

// The close counter is shared by every client this fixture's factory makes, and last_args holds
// only the arguments of the most recent factory call.
struct MmcEngineTest : CoreTest {
  std::atomic<int> closes{0};
  std::optional<LocalMmcArgs> last_args;

  void install_local(bool fail_close = false) { install_local(services.mmc, fail_close); }
  // The factory captures this, so the fixture must outlive any VehicleAttributes it is installed
  // on; each call records its arguments and returns a client that adds to the shared close
  // counter.
  void install_local(VehicleAttributes& mmc, bool fail_close = false) {
    mmc.set_local_factory([this, fail_close](const LocalMmcArgs& a) {
      last_args = a;
      return std::make_shared<FakeLocal>(a, &closes, fail_close);
    });
  }
  // Starts from config(true), adds an api_secret carrying the marker, then lays the given keys
  // over the mmc section one by one; for example, {"backend": "local"} gives config(true)'s
  // section plus the secret and that backend.
  static settings::ServerConfig with_mmc(const Json& mmc) {
    settings::ServerConfig c = config(true);
    c["mmc"]["api_secret"] = "secret-CANARY";
    for (const auto& [k, v] : mmc.items()) c["mmc"][k] = v;
    return c;
  }
  // A function-local static, so the reference it returns stays valid for the whole test run; both
  // fields are set and the signature carries the marker.
  static const MmcCredentials& account() {
    static const MmcCredentials a{std::string("user-1"), std::string("sig-CANARY")};
    return a;
  }
  // The log lines of one set-up.
  std::vector<std::string> init(const settings::ServerConfig& c, const MmcCredentials& creds = account()) {
    // Marks the log first so that log_lines returns only what this one set-up wrote.
    test::mark_log(services.log);
    services.mmc.set_up(c, creds);
    const auto lines = log_lines(services);
    // Both the config's api_secret and the credentials' signature contain the marker, so this line
    // catches either of them leaking into a logged line.
    for (const auto& l : lines) EXPECT_EQ(l.find("CANARY"), std::string::npos) << l;  // no secret in the log
    return lines;
  }
};

using Lines = std::vector<std::string>;

}  // namespace

// factory says whether an on-device factory is installed, client is the expected available(), and
// backend is the expected backend(). As the cases show, a name is only lower-cased: "Remote"
// becomes remote and "LOCAL" becomes local, while " local" keeps its space and counts as cloud
// even with a factory present.
TEST_F(MmcEngineTest, SetUpLinesPerSituation) {
  testkit::ScopedEnv url("ZANTREL_MMC_URL", "http://127.0.0.1:9/v1/mmc/anpr");
  struct Case {
    std::string name;
    Json mmc;
    bool factory;
    MmcCredentials creds;
    bool client;
    std::string backend;
    Lines lines;
  } cases[] = {
      {"cloud", {{"backend", "cloud"}}, false, account(), true, "cloud", {"success: MMC cloud enrichment enabled"}},
      {"empty backend is cloud", {{"backend", ""}}, false, account(), true, "cloud",
       {"success: MMC cloud enrichment enabled"}},
      {"other names are cloud, untrimmed", {{"backend", " local"}}, true, account(), true, " local",
       {"success: MMC cloud enrichment enabled"}},
      {"no account", {{"backend", "cloud"}}, false, MmcCredentials{}, false, "cloud",
       {"warning: MMC client init failed: Invalid credentials"}},
      {"empty signature", {{"backend", "Remote"}}, false, MmcCredentials{std::string("u"), std::string("")}, false,
       "remote", {"warning: MMC client init failed: Invalid credentials"}},
      {"local absent", {{"backend", "local"}}, false, account(), false, "local",
       {"error: Local MMC init failed: local MMC module unavailable (run: za-anpr mmc-setup)"}},
      {"LOCAL", {{"backend", "LOCAL"}}, true, account(), true, "local",
       {"info: Loading local MMC model (Qwen3-VL)... this may take a moment",
        "success: MMC local (on-device VLM) enrichment enabled"}},
  };
  // Each case starts by releasing the last client, and clears the factory when the case wants
  // none, which is how "local absent" gets its module-unavailable error.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    services.mmc.release();
    if (c.factory) install_local();
    else services.mmc.set_local_factory({});
    EXPECT_EQ(init(with_mmc(c.mmc), c.creds), c.lines);
    EXPECT_EQ(services.mmc.available(), c.client);
    EXPECT_EQ(services.mmc.backend(), c.backend);
  }

  // No service address.
  testkit::ScopedEnv no_url("ZANTREL_MMC_URL", std::nullopt);
  // From here on the service address variable is unset, so a cloud set-up can't find an endpoint
  // even with a valid account.
  EXPECT_EQ(init(with_mmc({{"backend", "cloud"}})), Lines{"warning: MMC client init failed: MMC endpoint unavailable"});

  // An on-device factory that fails.
  services.mmc.set_local_factory([](const LocalMmcArgs&) -> std::shared_ptr<VehicleAttributeClient> {
    // The thrown message goes into the error line after the loading line, and no client is left
    // behind.
    throw RuntimeError("llama-server not found");
  });
  EXPECT_EQ(init(with_mmc({{"backend", "local"}})), (Lines{
                "info: Loading local MMC model (Qwen3-VL)... this may take a moment",
                "error: Local MMC init failed: llama-server not found"}));
  EXPECT_FALSE(services.mmc.available());
}

// No factory is installed here, so set-up uses its own on-device client; given a server_url, that
// client attaches without sending anything.
TEST_F(MmcEngineTest, TheOnDeviceClientByDefault) {
  // Attached to a running model server: built without contacting it.
  testkit::StubServer llama;
  EXPECT_EQ(init(with_mmc({{"backend", "local"}, {"local", {{"server_url", llama.url()}}}})),
            (Lines{"info: Loading local MMC model (Qwen3-VL)... this may take a moment",
                   "success: MMC local (on-device VLM) enrichment enabled"}));
  // Checks the class of the built client, not just that one exists.
  EXPECT_NE(dynamic_cast<za_anpr_mmc_local*>(services.mmc.client().get()), nullptr);
  EXPECT_TRUE(llama.requests().empty());
  // A setting of the wrong kind is the client's failure, logged.
  EXPECT_EQ(init(with_mmc({{"backend", "local"}, {"local", {{"server_url", llama.url()}, {"n_gpu_layers", nullptr}}}})),
            (Lines{"info: Loading local MMC model (Qwen3-VL)... this may take a moment",
                   "error: Local MMC init failed: mmc.local.n_gpu_layers must be an integer, not None"}));
  // A failed set-up keeps none of the clients: the one built just before is no longer available.
  EXPECT_FALSE(services.mmc.available());
}

// Each of false, null, 0 and "" turns the service off. The backend stays local even though the
// config names cloud, and only the first of the four set-ups has a client to close, so the count
// ends at 1.
TEST_F(MmcEngineTest, DisabledClosesTheClientAndKeepsTheBackend) {
  install_local();
  init(with_mmc({{"backend", "local"}}));
  ASSERT_TRUE(services.mmc.available());
  for (const Json& off : {Json(false), Json(nullptr), Json(0), Json("")}) {
    EXPECT_EQ(init(with_mmc({{"enabled", off}, {"backend", "cloud"}})), Lines{"info: MMC disabled by config"});
    EXPECT_FALSE(services.mmc.available());
    EXPECT_EQ(services.mmc.backend(), "local");
  }
  // One close for the four disabled set-ups, because the later three have nothing left to close.
  EXPECT_EQ(closes.load(), 1);
}

// Empty strings arrive as no value, unset keys take defaults (99 GPU layers, a long side of 1280),
// the integer 8 is read as 8.0, and a null ctx is kept as it is until it is read.
TEST_F(MmcEngineTest, OnDeviceArgumentsAsTheSettingsHoldThem) {
  install_local();
  init(with_mmc({{"backend", "local"},
                 {"local", {{"model_path", ""}, {"server_url", "http://127.0.0.1:8080"}, {"ctx", nullptr},
                            {"mmc_expand", 8}, {"allow_download", false}, {"hf_endpoint", ""}}}}));
  ASSERT_TRUE(last_args);
  const LocalMmcArgs& a = *last_args;
  // Set to "" in the settings, read as no value.
  EXPECT_FALSE(a.model_path.get());
  EXPECT_FALSE(a.mmproj_path.get());
  EXPECT_EQ(a.server_url.get(), "http://127.0.0.1:8080");
  EXPECT_EQ(a.n_gpu_layers.get(), 99);
  // A value of another kind is refused when the client reads it.
  EXPECT_EQ(testkit::failure_of([&] { a.ctx.get(); }).text(), "TypeError: mmc.local.ctx must be an integer, not None");
  EXPECT_EQ(a.mmc_expand.get(), 8.0);
  EXPECT_EQ(a.target_long.get(), 1280);
  EXPECT_FALSE(a.hf_endpoint.get());
  EXPECT_FALSE(a.allow_download);

  // An empty or false "local" counts as no settings: the defaults.
  init(with_mmc({{"backend", "local"}, {"local", false}}));
  EXPECT_EQ(last_args->ctx.get(), 4096);
  EXPECT_EQ(last_args->mmc_expand.get(), 12.0);
  EXPECT_TRUE(last_args->allow_download);
}

TEST_F(MmcEngineTest, EachSetUpEndsWithOneClientTheOldOneClosed) {
  testkit::ScopedEnv url("ZANTREL_MMC_URL", "http://127.0.0.1:9/v1/mmc/anpr");
  // Every close throws, so the switch below must finish even though closing the old client fails.
  install_local(/*fail_close=*/true);
  init(with_mmc({{"backend", "local"}}));
  // Holds the on-device client so it can be compared once the cloud one has replaced it.
  auto local = services.mmc.client();
  // Switching to the cloud closes the on-device client first; its failing close stops nothing.
  EXPECT_EQ(init(with_mmc({{"backend", "cloud"}})), Lines{"success: MMC cloud enrichment enabled"});
  EXPECT_EQ(closes.load(), 1);
  EXPECT_NE(services.mmc.client(), local);
  // After a release nothing is available until the next set-up.
  services.mmc.release();
  EXPECT_FALSE(services.mmc.available());

  // Overlapping back-end switches from several threads (the administration
  // runs them one at a time, each with its set-up) still end with one
  // client, every other one closed. The services of a server started with
  // an account (its environment is read when they are made).
  testkit::ScopedEnv user("ZANTREL_MMC_USER_ID", "user-1");
  // These must be set before fresh_services, since the services read the environment when they are
  // made.
  testkit::ScopedEnv signature("ZANTREL_MMC_SIGNATURE", "sig-1");
  const std::shared_ptr<Services> started = test::fresh_services();
  Services& server = *started;
  server.config.replace(with_mmc({}));
  install_local(server.mmc);
  // Resets the count, because the first half of the test already counted one close.
  closes = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&server, t] { server.admin.switch_vehicle_backend(t % 2 ? "local" : "cloud"); });
  for (auto& t : threads) t.join();
  ASSERT_TRUE(server.mmc.available());
  const Lines lines = log_lines(server);
  // Threads with odd t (1, 3, 5, 7) switch to local, so four on-device clients are built and each
  // logs one success line.
  const int local_builds =
      static_cast<int>(std::count(lines.begin(), lines.end(), "success: MMC local (on-device VLM) enrichment enabled"));
  EXPECT_EQ(local_builds, 4);
  const bool last_is_local = dynamic_cast<FakeLocal*>(server.mmc.client().get()) != nullptr;
  // Every on-device client is closed except the one still installed: 3 closes if the last switch
  // was local, 4 if it was cloud. Cloud clients never add to this counter.
  EXPECT_EQ(closes.load(), local_builds - (last_is_local ? 1 : 0));
}

// As the cases show, the usage address replaces everything from the first "/v1/" with
// "/v1/mmc/usage", and when there is no "/v1/" it appends that path to the whole address (the 5000
// case).
TEST_F(MmcEngineTest, UsageAddressComesFromTheLastCloudClient) {
  struct Case {
    std::string service, usage;
  } cases[] = {
      {"http://127.0.0.1:8443/v1/mmc/anpr", "http://127.0.0.1:8443/v1/mmc/usage"},
      {"https://svc.example/api/v1/anpr/v1/x", "https://svc.example/api/v1/mmc/usage"},
      {"http://127.0.0.1:5000/anpr", "http://127.0.0.1:5000/anpr/v1/mmc/usage"},
  };
  for (const auto& c : cases) {
    testkit::ScopedEnv url("ZANTREL_MMC_URL", c.service);
    init(with_mmc({{"backend", "cloud"}}));
    EXPECT_EQ(services.mmc.usage_url(), c.usage);
  }
  // A failed cloud construction and a switch away keep the address.
  init(with_mmc({{"backend", "cloud"}}), MmcCredentials{});
  install_local();
  init(with_mmc({{"backend", "local"}}));
  // Still the address of the last cloud client built, the third case's, after both the failed
  // build and the switch to local.
  EXPECT_EQ(services.mmc.usage_url(), "http://127.0.0.1:5000/anpr/v1/mmc/usage");
}

// A backend that isn't a string, or an mmc section that isn't a mapping, throws a TypeError, but
// only after the running client has been released.
TEST_F(MmcEngineTest, BadSectionsRaiseAfterTheRelease) {
  install_local();
  init(with_mmc({{"backend", "local"}}));
  settings::ServerConfig c = config(true);
  c["mmc"]["backend"] = 5;
  EXPECT_THROW(services.mmc.set_up(c, account()), TypeError);
  // The release came before the throw, so the client built earlier is gone.
  EXPECT_FALSE(services.mmc.available());
  c["mmc"] = "off";
  EXPECT_THROW(services.mmc.set_up(c, account()), TypeError);
}

// ---------------------------------------------------------------- usage query

namespace {

// SetUp builds a cloud client aimed at the local test server and only then marks the log, so the
// set-up's own success line never shows up in log_lines.
struct UsageTest : CoreTest {
  testkit::StubServer service;
  // A cloud client of the stand-in: its usage address, and the account.
  void set_up(const MmcCredentials& account = MmcCredentials{std::string("fleet 7 & co"), std::string("sig-CANARY")}) {
    // The variable is set only for the duration of this set-up; the client keeps its address after
    // the variable is restored.
    testkit::ScopedEnv url("ZANTREL_MMC_URL", service.url() + "/v1/mmc/anpr");
    settings::ServerConfig c = settings::get_default_config();
    c["mmc"]["enabled"] = true;
    c["mmc"]["backend"] = "cloud";
    services.mmc.set_up(c, account);
  }
  void SetUp() override {
    CoreTest::SetUp();
    set_up();
    test::mark_log(services.log);
  }
  // Scripts what the test server answers to the next usage GET.
  void answer(int status, std::string body, std::string type = "application/json") {
    testkit::ScriptedResponse r;
    r.status = status;
    r.body = std::move(body);
    r.content_type = std::move(type);
    service.on("GET", "/v1/mmc/usage", r);
  }
};

}  // namespace

// The answer is reduced to the three figures, printed as limit, calls, remaining, and the extra
// key is dropped; because 42 calls are below the limit of 100, the exhausted mark is lifted.
TEST_F(UsageTest, FiguresReachTheStateAsOnePair) {
  answer(200, R"({"mmc_remaining": 58, "extra": 1, "mmc_calls_today": 42, "mmc_daily_limit": 100})");
  services.mmc.mark_quota_exhausted();
  auto usage = services.mmc.query_usage();
  ASSERT_TRUE(usage);
  EXPECT_EQ(dump_compact(usage->to_json()), R"({"mmc_daily_limit": 100, "mmc_calls_today": 42, "mmc_remaining": 58})");
  EXPECT_EQ(services.mmc.quota_figures().calls_today, 42);
  EXPECT_EQ(services.mmc.quota_figures().daily_limit, 100);
  EXPECT_FALSE(services.mmc.quota_exhausted());  // calls below a positive limit lift the mark

  const auto sent = service.requests("GET", "/v1/mmc/usage");
  ASSERT_EQ(sent.size(), 1u);
  // User id and then signature, the user id form-encoded: spaces become + and & becomes %26.
  EXPECT_EQ(sent[0].target, "/v1/mmc/usage?user_id=fleet+7+%26+co&signature=sig-CANARY");

  // Only the calls: the limit reads 0 and the mark stays.
  answer(200, R"({"mmc_calls_today": 7})");
  services.mmc.mark_quota_exhausted();
  usage = services.mmc.query_usage();
  // With no limit in the answer, both the limit and the remaining count read 0, and a zero limit
  // never lifts the mark.
  EXPECT_EQ(dump_compact(usage->to_json()), R"({"mmc_daily_limit": 0, "mmc_calls_today": 7, "mmc_remaining": 0})");
  EXPECT_TRUE(services.mmc.quota_exhausted());
  // Successful queries write nothing to the log.
  EXPECT_TRUE(log_lines(services).empty());
}

// The figures 3 and 10 are set first so the test can show that no kind of failure changes them.
TEST_F(UsageTest, FailureLinesPerAnswer) {
  services.mmc.set_quota_figures(3, 10);
  const std::string ending = " -- MMC inference will still be attempted per-request";
  struct Case {
    int status;
    std::string body;
    std::string line;
  } cases[] = {
      {500, "{}", "warning: MMC usage query failed: HTTP 500" + ending},
      {302, "", "warning: MMC usage query failed: HTTP 302" + ending},  // not followed
      {403, R"({"message": "no"})",
       "error: MMC credentials rejected (403). Check the service account in ZANTREL_MMC_USER_ID and "
       "ZANTREL_MMC_SIGNATURE (server environment)."},
      {401, "", "error: MMC authentication failed (401). Check the service account in ZANTREL_MMC_USER_ID and "
                "ZANTREL_MMC_SIGNATURE (server environment)."},
      {200, "<html>", "warning: MMC usage query failed: Expecting value: line 1 column 1 (char 0)" + ending},
      {200, "[1, 2]", "warning: MMC usage query failed: the usage answer is not a JSON object" + ending},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    test::mark_log(services.log);
    answer(c.status, c.body);
    EXPECT_FALSE(services.mmc.query_usage());
    EXPECT_EQ(log_lines(services), Lines{c.line});
    // The stored figures keep their earlier values whatever the failed answer held.
    EXPECT_EQ(services.mmc.quota_figures().calls_today, 3);
    EXPECT_EQ(services.mmc.quota_figures().daily_limit, 10);
  }
  // A dead peer.
  test::mark_log(services.log);
  {
    // The address of the client built now is a dead one.
    testkit::ScopedEnv dead("ZANTREL_MMC_URL",
                            "http://127.0.0.1:" + std::to_string(testkit::StubServer::closed_port()) + "/v1/mmc/anpr");
    settings::ServerConfig c = settings::get_default_config();
    c["mmc"]["enabled"] = true;
    c["mmc"]["backend"] = "cloud";
    // The new client takes the closed port's address when it is built, and keeps it after the
    // variable is restored at the end of the block.
    services.mmc.set_up(c, MmcCredentials{std::string("fleet 7 & co"), std::string("sig-CANARY")});
  }
  test::mark_log(services.log);
  EXPECT_FALSE(services.mmc.query_usage());
  ASSERT_EQ(log_lines(services).size(), 1u);
  // Only the start of the line is checked, because the connection error text after it can vary.
  EXPECT_EQ(log_lines(services)[0].rfind("warning: MMC usage query failed: ", 0), 0u);
  // The signature never reaches the log.
  for (const auto& e : test::log_entries(services.log)) EXPECT_EQ(e.message.find("CANARY"), std::string::npos);
}

TEST_F(UsageTest, NothingIsSentWithoutAddressOrAccount) {
  // No cloud client yet: no address.
  {
    // A service on which set_up was never called has no usage address, so it returns nothing.
    VehicleAttributes fresh(services.log);
    EXPECT_FALSE(fresh.query_usage());
  }
  // The address of a client built before, an account without a user id
  // or without a signature.
  for (const MmcCredentials& account : {MmcCredentials{std::string(""), std::string("sig-CANARY")},
                                        MmcCredentials{std::nullopt, std::string("sig-CANARY")},
                                        MmcCredentials{std::string("fleet 7 & co"), std::string("")}}) {
    // Each account lacks a user id or has an empty user id or signature; the client still keeps
    // the earlier address, but nothing is sent or logged.
    set_up(account);
    test::mark_log(services.log);
    EXPECT_FALSE(services.mmc.query_usage());
    EXPECT_TRUE(log_lines(services).empty());
  }
  // Covers the whole test: not one request reached the test server.
  EXPECT_TRUE(service.requests().empty());
}

// The exhausted mark belongs to the day it was set on. New figures lift it only when the calls are
// below a positive numeric limit: 99/100 and 0/5.5 lift it, while equal or higher calls, a zero
// limit or text figures keep it.
TEST(MmcQuota, MarkClearsOnANewDayOrWhenCallsAreLeft) {
  MmcQuota quota;
  quota.mark_exhausted("2026-03-01");
  EXPECT_TRUE(quota.exhausted("2026-03-01"));
  EXPECT_FALSE(quota.exhausted("2026-03-02"));
  struct Case {
    Json calls, limit;
    bool still_exhausted;
  } cases[] = {{100, 100, true}, {120, 100, true}, {3, 0, true}, {"7", "9", true}, {99, 100, false}, {0, 5.5, false}};
  for (const auto& c : cases) {
    quota.mark_exhausted("2026-03-01");
    quota.set_figures(c.calls, c.limit);
    EXPECT_EQ(quota.exhausted("2026-03-01"), c.still_exhausted) << c.calls << "/" << c.limit;
    // The figures are kept as they were given, text values included.
    EXPECT_EQ(quota.figures().calls_today, c.calls);
    EXPECT_EQ(quota.figures().daily_limit, c.limit);
  }
}
