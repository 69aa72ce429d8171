// The typed reading of the settings tree: every key with its default, the
// ANPR_ variables read through it, the faults of values the server cannot
// use, and the live settings following every change of the tree.
#include "settings/settings.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/yaml.h"
#include "fixtures/errors.h"
#include "anpr_variables.h"
#include "fixtures/temp_home.h"
#include "settings/live_settings.h"
#include "settings/schema.h"
#include "settings/server_config.h"

namespace fs = std::filesystem;
using zantrel::Json;
using namespace zantrel::settings;
using zantrel::testkit::failure_of;
using zantrel::testkit::kAnprVariables;
using zantrel::testkit::read_file;
using zantrel::testkit::ScopedEnv;
using zantrel::testkit::TempHome;
using zantrel::testkit::write_file;

namespace {

// Fixture for every test here: it holds a TempHome for the test's lifetime and a stack of
// ScopedEnv guards, so that readings depend only on the defaults, the tree or file a test writes,
// and the variables it sets itself.
class TypedSettings : public ::testing::Test {
 protected:
  TypedSettings() {
    // Each name in kAnprVariables gets a ScopedEnv with no value before the test body runs, so a
    // variable already in the shell's environment cannot reach load_config and change an expected
    // default.
    for (const char* name : kAnprVariables) env_.push_back(std::make_unique<ScopedEnv>(name, std::nullopt));
  }
  // Popping from the back destroys the guards in reverse order of creation. A name guarded twice,
  // once here in the constructor and once by set_env, is therefore restored newest first and ends
  // at the value it had before the test.
  ~TypedSettings() override {
    while (!env_.empty()) env_.pop_back();
  }
  void set_env(const std::string& name, const std::string& value) {
    // Pushes a second guard on top of the constructor's guard for the same name; the destructor
    // undoes them last-first.
    env_.push_back(std::make_unique<ScopedEnv>(name, value));
  }
  // The defaults with `change` applied, read.
  static Settings read_changed(const std::function<void(Json&)>& change) {
    // Starts from a copy of the default tree, so each case differs from the defaults only in what
    // its lambda touches. The reading here takes the plain Json, while other tests pass a whole
    // ServerConfig.
    Json tree = get_default_config().tree();
    change(tree);
    return parse_settings(tree);
  }

  TempHome home_;
  // The order of this vector matters to the destructor above; guards for one name must be undone
  // newest first.
  std::vector<std::unique_ptr<ScopedEnv>> env_;
};

// One typed value of a reading, shown as JSON so one table holds every kind.
struct Key {
  std::string name;
  // Reads one key from a parsed Settings. Any fault the reader throws escapes from this call, so a
  // caller can catch it per key.
  std::function<Json(const Settings&)> read;
};

// A Value<T> is shown through get(), so a fault the value holds is raised only when the row is
// read, not when the Settings is parsed.
template <class T>
Json shown(const Value<T>& value) {
  return Json(value.get());
}
template <class T>
Json shown(const Value<std::optional<T>>& value) {
  return value.get() ? Json(*value.get()) : Json();
}
// Overloads for members that are plain fields rather than Value wrappers, such as health.enabled,
// which the tests read directly as a bool.
Json shown(bool value) { return value; }
Json shown(int64_t value) { return value; }
Json shown(const std::string& value) { return value; }
// An optional string with no value shows as null, like the optional Value overload.
Json shown(const std::optional<std::string>& value) { return value ? Json(*value) : Json(); }

// Every row of the settings table, read through the member it names.
#define TYPED_server(s) (s).server
#define TYPED_models(s) (s).models
#define TYPED_storage(s) (s).storage
#define TYPED_health(s) (s).health
#define TYPED_mmc(s) (s).mmc
// The mmc_local rows go through mmc.local.get(), so reading any of them reads the local section
// first. A local section that is not a mapping therefore faults at that point.
#define TYPED_mmc_local(s) (s).mmc.local.get()
#define TYPED_logging(s) (s).logging
// Expands one row of ZANTREL_SETTINGS into a Key whose name is the section's string, a dot, and
// the stringized key, as in "server.port" or "mmc.local.ctx" in the expected tables. Further row
// arguments are dropped, and the trailing comma lets the rows form one braced list.
#define KEY_ROW(section, key, ...) \
  {std::string(ZANTREL_SETTING_SECTION_##section) + "." #key, [](const Settings& s) { return shown(TYPED_##section(s).key); }},

const std::vector<Key>& keys() {
  // A function-local static, built once on first use and in the order ZANTREL_SETTINGS lists its
  // rows.
  static const std::vector<Key> table = {ZANTREL_SETTINGS(KEY_ROW)};
  return table;
}

// Finds a key by a linear search over the table.
Json read(const Settings& s, const std::string& name) {
  for (const Key& key : keys())
    if (name == key.name) return key.read(s);
  // A name with no row records a non-fatal failure and gives null, so one mistyped key in a case
  // table does not stop the remaining cases.
  ADD_FAILURE() << "no key " << name;
  return Json();
}

}  // namespace

TEST_F(TypedSettings, EveryKeyReadsItsDefault) {
  // The storage and logging defaults lie under the home directory, so their expected values are
  // built from the temporary home's path.
  const std::string dir = (home_.path() / ".zantrel").string();
  const Json expected = Json::parse(R"({
    "server.host": "127.0.0.1", "server.port": 8000, "server.threads": 4, "server.connection_threads": 64,
    "server.max_connections": null, "server.max_connections_per_client": 64, "server.head_timeout": 10,
    "server.body_idle_timeout": 30, "server.keep_alive_timeout": 5, "server.body_budget_mb": 512,
    "server.body_budget_per_client_percent": 25, "server.body_min_rate": 1024, "server.body_rate_window": 10,
    "server.max_event_streams": null, "server.max_event_streams_per_client": 64, "server.event_keep_alive": 15,
    "server.write_timeout": 10, "server.batch_megapixels": 400, "server.megapixels_in_flight": 256,
    "server.recognition_queue": 256, "server.idle_release": 10, "server.mcp_session_expiry": 3600,
    "server.mcp_max_sessions": 10000, "server.json_cost_factor": 4, "server.mcp_max_sessions_per_client": 100,
    "server.mcp_session_evictable_after": 10, "server.ipv6_client_prefix": 64,
    "server.recognition_queue_per_client": 32, "server.recognition_megapixels_per_client": 128,
    "server.cors_origins": ["http://localhost:*", "http://127.0.0.1:*", "http://[::1]:*",
                            "https://localhost:*", "https://127.0.0.1:*", "https://[::1]:*"],
    "models.detector_version": "v16", "models.detector_model": "640p_fp32", "models.ocr_version": "v16",
    "models.ocr_model": "fp32", "models.region": "univ", "models.backend": "cpu", "models.confidence": 0.25,
    "storage.database": ")" + dir + R"(/server_history.db", "storage.max_watchlist": 10000,
    "storage.save_images": true, "storage.max_history": 1000, "storage.max_logs": 500,
    "storage.min_free_disk_mb": 1024,
    "health.enabled": true, "health.interval": 30.0, "health.max_failures": 3.0,
    "mmc.enabled": true, "mmc.backend": "cloud", "mmc.api_secret": "",
    "mmc.local.model_path": null, "mmc.local.mmproj_path": null, "mmc.local.server_url": null,
    "mmc.local.n_gpu_layers": 99, "mmc.local.ctx": 4096, "mmc.local.mmc_expand": 12.0, "mmc.local.target_long": 1280,
    "mmc.local.hf_endpoint": null, "mmc.local.allow_download": true,
    "logging.level": "info", "logging.file": ")" + dir + R"(/logs/server.log"
  })");
  // The reading comes from the default config itself, with no file and no variables.
  const Settings s = parse_settings(get_default_config());
  // Every row of the settings table is read (a row without a line here fails).
  ASSERT_EQ(keys().size(), expected.size());
  for (const Key& key : keys()) {
    SCOPED_TRACE(key.name);
    ASSERT_TRUE(expected.contains(key.name));
    // dump() tells integers from floating-point numbers (30 from 30.0).
    EXPECT_EQ(key.read(s).dump(), expected[key.name].dump());
  }
  // With both sections present, neither is flagged as missing.
  EXPECT_FALSE(s.server.missing);
  EXPECT_FALSE(s.mmc.missing);
}

TEST_F(TypedSettings, AbsentKeysTakeTheirDefaultsOrStayAbsentForTheirReaders) {
  // Keys that every reader defaults read as the defaults from a near-empty
  // tree; the ones model loading and the ready line need are absent, and
  // value_or gives each reader's fallback.
  const Settings s = parse_settings(Json{{"server", Json::object()}, {"mmc", Json::object()}});
  // A key every reader defaults, such as threads, reads as 4 even though the server section is
  // empty.
  EXPECT_EQ(s.server.threads.get(), 4);
  EXPECT_EQ(s.server.cors_origins->size(), 6u);
  EXPECT_EQ(s.server.port.value_or(8000), 8000);
  // The section exists but port is absent, so get() faults and the KeyError names the key.
  EXPECT_EQ(failure_of([&] { s.server.port.get(); }).text(), "KeyError: 'port'");
  EXPECT_EQ(s.models.backend.value_or("cpu"), "cpu");
  // The whole models section is absent, so the KeyError names the section rather than the key.
  EXPECT_EQ(failure_of([&] { s.models.detector_version.get(); }).text(), "KeyError: 'models'");
  EXPECT_EQ(failure_of([&] { s.storage.require(); }).text(), "KeyError: 'storage'");
  // require() fails on the absent storage section, yet database_path still gives the default file
  // under the home.
  EXPECT_EQ(s.storage.database_path(), home_.path() / ".zantrel" / "server_history.db");
  EXPECT_TRUE(s.health.enabled);
  EXPECT_EQ(s.health.interval.get(), 30);
  EXPECT_EQ(s.mmc.backend.get(), "cloud");
  EXPECT_EQ(s.mmc.local->ctx.get(), 4096);
  // An absent logging file stays empty rather than taking the default path that the full default
  // config holds.
  EXPECT_FALSE(s.logging.file);

  // A top-level array is no mapping, so every section reader, whether it is required or read
  // through a key, reports the same TypeError.
  const Settings none = parse_settings(Json::array());
  EXPECT_EQ(failure_of([&] { none.server.require(); }).text(), "TypeError: the settings tree is not a mapping");
  EXPECT_EQ(failure_of([&] { none.mmc.require(); }).text(), "TypeError: the settings tree is not a mapping");
  EXPECT_EQ(failure_of([&] { none.models.region.get(); }).text(), "TypeError: the settings tree is not a mapping");
}

TEST_F(TypedSettings, AnprVariablesReachTheTypedValues) {
  // An empty ANPR_HOST is taken as an empty host, not ignored in favour of 127.0.0.1.
  set_env("ANPR_HOST", "");
  // The spaces around the number are not an error; the port reads as 8080.
  set_env("ANPR_PORT", " 8080 ");
  set_env("ANPR_THREADS", "7");
  set_env("ANPR_DETECTOR_VERSION", "v14");
  set_env("ANPR_DETECTOR", "small_640p_fp32");
  set_env("ANPR_OCR_VERSION", "v15");
  set_env("ANPR_OCR", "small_fp32");
  set_env("ANPR_REGION", "kr");
  set_env("ANPR_BACKEND", "cuda");
  // Exponent notation is accepted: 4e-1 reads as 0.4.
  set_env("ANPR_CONFIDENCE", "4e-1");
  // "on" is none of the true words, so mmc.enabled reads false even though the default is true.
  set_env("ANPR_MMC_ENABLED", "on");  // only 1, true and yes are true
  set_env("ANPR_MMC_BACKEND", "LOCAL");
  set_env("ANPR_MMC_SECRET", "s3cret");
  // load_config applies the ANPR_ variables over the defaults; parse_settings only reads what it
  // returns.
  const Settings s = parse_settings(load_config());
  const Json expected = {{"server.host", ""},
                         {"server.port", 8080},
                         {"server.threads", 7},
                         {"models.detector_version", "v14"},
                         {"models.detector_model", "small_640p_fp32"},
                         {"models.ocr_version", "v15"},
                         {"models.ocr_model", "small_fp32"},
                         {"models.region", "kr"},
                         {"models.backend", "cuda"},
                         {"models.confidence", 0.4},
                         {"mmc.enabled", false},
                         {"mmc.backend", "LOCAL"},  // as given; the engine lower-cases it
                         {"mmc.api_secret", "s3cret"}};
  // Comparing dump() strings keeps 8080 apart from 8080.0 and 0.4 apart from "0.4".
  for (const auto& [name, value] : expected.items()) {
    SCOPED_TRACE(name);
    EXPECT_EQ(read(s, name).dump(), value.dump());
  }

  // An ANPR_ value out of range is held to it while loading, as a file's is.
  set_env("ANPR_THREADS", "0");
  // Stdout is captured so that whatever loading prints about the held value stays out of the test
  // log. The text is discarded here.
  testing::internal::CaptureStdout();
  const Settings held = parse_settings(load_config());
  testing::internal::GetCapturedStdout();
  // A thread count of 0 is outside the range, so loading holds it to the default 4 rather than
  // passing 0 to the reading.
  EXPECT_EQ(held.server.threads.get(), 4);
}

TEST_F(TypedSettings, FileValuesAndUnknownKeysReadWithoutChangingTheTree) {
  // The file sets a few keys and also holds keys no reader knows: extra inside server and a whole
  // plugins section.
  zantrel::testkit::write_file(home_.zantrel_dir() / "server_config.yaml",
                               "server:\n  port: 9000\n  extra: [1, 2]\nmodels:\n  region: eu\n"
                               "mmc:\n  backend: ''\n  local:\n    ctx: 2048\nplugins:\n  x: 1\n");
  const ServerConfig config = load_config();
  // A copy taken before reading, so the comparison below shows that parse_settings leaves the tree
  // unchanged.
  const Json before = config.tree();
  const Settings s = parse_settings(config);
  EXPECT_EQ(s.server.port.get(), 9000);
  EXPECT_EQ(s.server.threads.get(), 4);
  EXPECT_EQ(s.models.region.get(), "eu");
  EXPECT_EQ(s.mmc.backend.get(), "");  // shown as it is; the engine takes an empty one as cloud
  // The local section gives only ctx. Its other keys, such as target_long, keep their defaults.
  EXPECT_EQ(s.mmc.local->ctx.get(), 2048);
  EXPECT_EQ(s.mmc.local->target_long.get(), 1280);
  EXPECT_EQ(config.tree(), before);
  // The unknown plugins section survives loading and reading untouched.
  EXPECT_EQ(config.tree()["plugins"]["x"], 1);
}

TEST_F(TypedSettings, UnusableValuesRaiseTheirReadersFaults) {
  // One unusable or borderline value per case. The outcome is either the value's dump or the text
  // of the fault the reader raises.
  struct Case {
    const char* what;
    std::function<void(Json&)> change;
    const char* key;
    std::string outcome;  // the value read, or the fault raised
  } cases[] = {
      {"threads as text", [](Json& t) { t["server"]["threads"] = "4"; }, "server.threads",
       "TypeError: server.threads must be an integer, not \"4\""},
      {"threads fractional", [](Json& t) { t["server"]["threads"] = 2.0; }, "server.threads",
       "TypeError: server.threads must be an integer, not 2.0"},
      {"limit zero", [](Json& t) { t["server"]["max_connections_per_client"] = 0; },
       "server.max_connections_per_client", "ValueError: server.max_connections_per_client must be at least 1, not 0"},
      // 0 leaves the cap to the server (none); any other number is the cap.
      {"cap left to the server", [](Json& t) { t["server"]["max_connections"] = 0; }, "server.max_connections",
       "null"},
      {"cap at the old default's number", [](Json& t) { t["server"]["max_connections"] = 1024; },
       "server.max_connections", "1024"},
      {"stream cap at the old default's number", [](Json& t) { t["server"]["max_event_streams"] = 256; },
       "server.max_event_streams", "256"},
      {"cap of one", [](Json& t) { t["server"]["max_event_streams"] = 1; }, "server.max_event_streams", "1"},
      {"cap negative", [](Json& t) { t["server"]["max_event_streams"] = -1; }, "server.max_event_streams",
       "ValueError: server.max_event_streams must be at least 0, not -1"},
      {"cap beyond int", [](Json& t) { t["server"]["max_connections"] = int64_t{1} << 40; }, "server.max_connections",
       "ValueError: server.max_connections is too large"},
      {"cap as text", [](Json& t) { t["server"]["max_connections"] = "0"; }, "server.max_connections",
       "TypeError: server.max_connections must be an integer, not \"0\""},
      {"limit beyond int", [](Json& t) { t["server"]["body_budget_mb"] = int64_t{1} << 40; }, "server.body_budget_mb",
       "ValueError: server.body_budget_mb is too large"},
      {"section no mapping", [](Json& t) { t["server"] = "x"; }, "server.recognition_queue", "256"},
      {"origins no list", [](Json& t) { t["server"]["cors_origins"] = "*"; }, "server.cors_origins",
       "TypeError: server.cors_origins must be a list of origins"},
      {"origin no text", [](Json& t) { t["server"]["cors_origins"] = Json::array({"*", 1}); }, "server.cors_origins",
       "TypeError: server.cors_origins must be a list of origins, not [\"*\",1]"},
      {"host no text", [](Json& t) { t["server"]["host"] = 1; }, "server.host",
       "TypeError: server.host must be text, not 1"},
      {"models no mapping", [](Json& t) { t["models"] = "x"; }, "models.region",
       "TypeError: the models settings are not a mapping"},
      {"no models", [](Json& t) { t.erase("models"); }, "models.confidence", "KeyError: 'models'"},
      {"no region", [](Json& t) { t["models"].erase("region"); }, "models.region", "KeyError: 'region'"},
      {"model name of a client", [](Json& t) { t["models"]["detector_model"] = 5; }, "models.detector_model", "\"5\""},
      {"confidence text", [](Json& t) { t["models"]["confidence"] = "high"; }, "models.confidence",
       "TypeError: confidence must be a number, not high"},
      {"confidence boolean", [](Json& t) { t["models"]["confidence"] = true; }, "models.confidence", "1.0"},
      {"database no text", [](Json& t) { t["storage"]["database"] = 3; }, "storage.database",
       "TypeError: storage.database must be text, not 3"},
      {"watchlist negative", [](Json& t) { t["storage"]["max_watchlist"] = -1; }, "storage.max_watchlist", "10000"},
      {"watchlist text", [](Json& t) { t["storage"]["max_watchlist"] = "5"; }, "storage.max_watchlist", "10000"},
      {"watchlist zero", [](Json& t) { t["storage"]["max_watchlist"] = 0; }, "storage.max_watchlist", "0"},
      {"disk floor off", [](Json& t) { t["storage"]["min_free_disk_mb"] = 0; }, "storage.min_free_disk_mb", "0"},
      {"disk floor as given", [](Json& t) { t["storage"]["min_free_disk_mb"] = 1'000'000'000; },
       "storage.min_free_disk_mb", "1000000000"},
      {"disk floor negative", [](Json& t) { t["storage"]["min_free_disk_mb"] = -1; }, "storage.min_free_disk_mb",
       "1024"},
      {"disk floor beyond its range", [](Json& t) { t["storage"]["min_free_disk_mb"] = 1'000'000'001; },
       "storage.min_free_disk_mb", "1024"},
      {"disk floor text", [](Json& t) { t["storage"]["min_free_disk_mb"] = "100"; }, "storage.min_free_disk_mb",
       "1024"},
      {"disk floor a fraction", [](Json& t) { t["storage"]["min_free_disk_mb"] = 10.5; }, "storage.min_free_disk_mb",
       "1024"},
      {"health no mapping", [](Json& t) { t["health"] = false; }, "health.enabled", "true"},
      {"health off by truth", [](Json& t) { t["health"]["enabled"] = ""; }, "health.enabled", "false"},
      {"interval as given", [](Json& t) { t["health"]["interval"] = 2.5; }, "health.interval", "2.5"},
      {"interval text", [](Json& t) { t["health"]["interval"] = "often"; }, "health.interval",
       "TypeError: interval must be a number, not often"},
      {"max_failures boolean", [](Json& t) { t["health"]["max_failures"] = true; }, "health.max_failures",
       "TypeError: max_failures must be a number, not True"},
      {"mmc off by truth", [](Json& t) { t["mmc"]["enabled"] = 0; }, "mmc.enabled", "false"},
      {"backend number", [](Json& t) { t["mmc"]["backend"] = 5; }, "mmc.backend",
       "TypeError: the mmc backend must be a text"},
      {"backend null", [](Json& t) { t["mmc"]["backend"] = nullptr; }, "mmc.backend", "\"cloud\""},
      {"secret null", [](Json& t) { t["mmc"]["api_secret"] = nullptr; }, "mmc.api_secret", "null"},
      {"local no mapping", [](Json& t) { t["mmc"]["local"] = "x"; }, "mmc.local.ctx",
       "TypeError: the mmc.local settings are not a mapping"},
      {"local false", [](Json& t) { t["mmc"]["local"] = false; }, "mmc.local.ctx", "4096"},
      {"local path empty", [](Json& t) { t["mmc"]["local"]["server_url"] = ""; }, "mmc.local.server_url", "null"},
      {"local number null", [](Json& t) { t["mmc"]["local"]["ctx"] = nullptr; }, "mmc.local.ctx",
       "TypeError: mmc.local.ctx must be an integer, not None"},
      {"local integer as a number", [](Json& t) { t["mmc"]["local"]["mmc_expand"] = 8; }, "mmc.local.mmc_expand",
       "8.0"},
      {"local path no text", [](Json& t) { t["mmc"]["local"]["model_path"] = 5; }, "mmc.local.model_path",
       "TypeError: mmc.local.model_path must be a text, not 5"},
      {"local size out of range", [](Json& t) { t["mmc"]["local"]["target_long"] = 0; }, "mmc.local.target_long",
       "ValueError: mmc.local.target_long is out of range: 0"},
  };
  // Each case starts from fresh defaults. For "cap left to the server", max_connections is set to
  // 0 and the row reads null; for "cap negative", -1 raises the ValueError text.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Settings s = read_changed(c.change);
    std::string outcome;
    // failure_of runs the read and records whether it threw. outcome is assigned only when the
    // read returns normally.
    const auto failure = failure_of([&] { outcome = read(s, c.key).dump(); });
    // A thrown fault is compared by its text, and a value by its dump, against the one outcome
    // string.
    EXPECT_EQ(failure.thrown() ? failure.text() : outcome, c.outcome);
  }

  // A section of another kind fails whoever needs the section.
  EXPECT_EQ(failure_of([&] { read_changed([](Json& t) { t["mmc"] = "off"; }).mmc.require(); }).text(),
            "TypeError: the mmc settings are not a mapping");
  // An erased server section is reported by require() as a KeyError naming the section.
  EXPECT_EQ(failure_of([&] { read_changed([](Json& t) { t.erase("server"); }).server.require(); }).text(),
            "KeyError: 'server'");
  // The ready line and the health answer fall back where model loading fails.
  EXPECT_EQ(read_changed([](Json& t) { t["models"] = "x"; }).models.backend.value_or("cpu"), "cpu");
}

TEST_F(TypedSettings, LiveSettingsFollowEveryChangeOfTheTree) {
  // A LiveSettings is filled by replace before any settings are read.
  LiveSettings live;
  live.replace(get_default_config());
  // A shared pointer to an immutable reading. Holding it keeps that reading alive after later
  // changes.
  const std::shared_ptr<const Settings> before = live.settings();
  EXPECT_EQ(before->server.threads.get(), 4);

  // update changes the held config through the lambda and rebuilds the reading, so the next
  // settings() call sees 8.
  live.update([](ServerConfig& c) { c["server"]["threads"] = 8; });
  EXPECT_EQ(live.settings()->server.threads.get(), 8);
  EXPECT_EQ(before->server.threads.get(), 4);  // a snapshot stays as it was read

  // A change that fails half-way is read as the tree now is.
  EXPECT_THROW(live.update([](ServerConfig& c) {
    // The assignment lands before the throw. The exception passes out of update, and the reading
    // still follows the tree as the half-done change left it.
    c["models"]["ocr_model"] = "int8";
    throw std::runtime_error("later step");
  }),
               std::runtime_error);
  EXPECT_EQ(live.settings()->models.ocr_model.get(), "int8");
  // copy() returns the tree itself, which holds the half-done change as well.
  EXPECT_EQ(live.copy()["models"]["ocr_model"], "int8");

  // What update returns is passed through.
  EXPECT_EQ(live.update([](ServerConfig& c) { return c["server"]["port"].get<int>(); }), 8000);

  // replace takes a whole new config. The earlier update of threads to 8 is gone, and threads
  // reads 4 again.
  ServerConfig other = get_default_config();
  other["mmc"]["backend"] = "local";
  live.replace(std::move(other));
  EXPECT_EQ(live.settings()->mmc.backend.get(), "local");
  // After replace, the reading comes only from the new config.
  EXPECT_EQ(live.settings()->server.threads.get(), 4);
}

// The settings file's format: what max_connections and max_event_streams
// mean in a file an earlier release wrote (no format mark: its 1024 and 256
// followed the open-file limit) and in one this release writes (a number is
// the cap as written), through loading, the typed reading and saving.
class SettingsFileFormat : public TypedSettings {
 protected:
  // The settings file in the temporary home's config directory, which load_config and save_config
  // use when they are given no path.
  fs::path config_file() const { return home_.zantrel_dir() / "server_config.yaml"; }
  // Loads with the settings file holding `text`; what was printed goes to
  // `printed`.
  ServerConfig load_with_file(const std::string& text, std::string& printed) {
    // The file is written before stdout is captured, so only what loading prints is returned in
    // `printed`.
    write_file(config_file(), text);
    ::testing::internal::CaptureStdout();
    ServerConfig config = load_config();
    printed = ::testing::internal::GetCapturedStdout();
    return config;
  }
  // A settings file as an earlier release saved it: every key at that
  // release's defaults, max_connections 1024 and max_event_streams 256 among
  // them, and no format mark.
  static std::string earlier_release_file() {
    // Read from the source tree's test data, so the same file is used wherever the tests run.
    return read_file(fs::path(ZANTREL_SOURCE_DIR) / "tests/settings/data/earlier_release_server_config.yaml");
  }
  // The two caps as the typed reading gives them, [connections, streams];
  // null follows the open-file limit.
  static Json caps(const ServerConfig& config) {
    // Both caps are read through the typed reading, so the test sees what the server would use,
    // not the raw numbers in the tree.
    const Settings typed = parse_settings(config);
    // An empty cap becomes null, matching kFollowed.
    const auto shown = [](const std::optional<int>& cap) { return cap ? Json(*cap) : Json(); };
    return Json::array({shown(typed.server.max_connections.get()), shown(typed.server.max_event_streams.get())});
  }
  // Builds the tree a saved file should load to as YAML: format mark 2 beside the file's sections.
  static Json marked(const Json& tree) {
    Json out = Json::object({{"settings_format", 2}});
    for (const auto& [key, value] : tree.items()) out[key] = value;
    return out;
  }
};

// Both caps empty, meaning both follow the open-file limit.
const Json kFollowed = Json::array({nullptr, nullptr});

TEST_F(SettingsFileFormat, EarlierReleasesFileFollowsTheOpenFileLimit) {
  std::string printed;
  // The file has no format mark and holds 1024 and 256 for the two caps.
  const ServerConfig config = load_with_file(earlier_release_file(), printed);
  // An unmarked file is expected and produces no warning.
  EXPECT_EQ(printed, "");
  EXPECT_FALSE(config.load_failed());
  EXPECT_EQ(caps(config), kFollowed);
  // The tree holds what is in force (GET /api/config shows it): 0 for the
  // two, every other key as the file wrote it, and no mark.
  Json expected = get_default_config().tree();
  // The data file's own database and log paths replace the defaults derived from the temporary
  // home, since the file wrote them.
  expected["storage"]["database"] = "/home/operator/.zantrel/server_history.db";
  expected["logging"]["file"] = "/home/operator/.zantrel/logs/server.log";
  // Comparing dumps checks the whole tree, including that neither cap is left at 1024 or 256.
  EXPECT_EQ(config.tree().dump(), expected.dump());
}

TEST_F(SettingsFileFormat, TheMarkDecidesWhatTheOldDefaultNumbersMean) {
  struct Case {
    const char* name;
    std::string file;
    Json caps;  // [max_connections, max_event_streams]; null follows the limit
    std::string warning = "";  // after "Warning: <file>: "
  };
  // Both caps at the numbers the earlier release wrote by default.
  const std::string old_numbers = "server:\n  max_connections: 1024\n  max_event_streams: 256\n";
  // Without a mark, or with mark 1, a number is read as following the limit only when it equals
  // its own old number: 1024 alone is dropped while 300 is kept. With mark 2 or any later integer
  // mark, the numbers are the caps as written. 0 always follows the limit.
  const Case cases[] = {
      {"no mark: an earlier release's file", old_numbers, kFollowed},
      {"no mark, 1024 alone", "server:\n  max_connections: 1024\n  max_event_streams: 300\n",
       Json::array({nullptr, 300})},
      {"no mark, 256 alone", "server:\n  max_connections: 2000\n  max_event_streams: 256\n",
       Json::array({2000, nullptr})},
      {"no mark, an earlier release's caps", "server:\n  max_connections: 2000\n  max_event_streams: 512\n",
       Json::array({2000, 512})},
      {"no mark, 0", "server:\n  max_connections: 0\n  max_event_streams: 0\n", kFollowed},
      {"mark 1, an earlier release's format", "settings_format: 1\n" + old_numbers, kFollowed},
      {"mark 2: caps as written", "settings_format: 2\n" + old_numbers, Json::array({1024, 256})},
      {"mark 2 after the settings", old_numbers + "settings_format: 2\n", Json::array({1024, 256})},
      {"mark 2, other caps", "settings_format: 2\nserver:\n  max_connections: 2000\n  max_event_streams: 1000\n",
       Json::array({2000, 1000})},
      {"mark 2, 0", "settings_format: 2\nserver:\n  max_connections: 0\n  max_event_streams: 0\n", kFollowed},
      {"a later format", "settings_format: 3\n" + old_numbers, Json::array({1024, 256})},
      {"a mark that is no integer", "settings_format: '2'\n" + old_numbers, kFollowed,
       "settings_format must be an integer, not text; reading the file as an earlier release's"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string printed;
    const ServerConfig config = load_with_file(c.file, printed);
    // An empty expected warning means nothing may be printed. Otherwise the line is "Warning: ",
    // the file path, ": ", the text, and a newline.
    EXPECT_EQ(printed, c.warning.empty() ? "" : "Warning: " + config_file().string() + ": " + c.warning + "\n");
    // Each case is checked only through the typed caps, so how a cap is stored in the tree does
    // not matter here.
    EXPECT_EQ(caps(config), c.caps);
    // The mark is the file's, never a setting.
    EXPECT_FALSE(config.tree().contains("settings_format"));
  }
}

TEST_F(SettingsFileFormat, CapsWrittenNowAreHeldAsWritten) {
  struct Case {
    // The caps written into the config before saving, and the pair they should read back as.
    int connections, streams;
    Json caps;
  };
  for (const Case& c : {Case{1024, 256, Json::array({1024, 256})}, Case{2000, 1000, Json::array({2000, 1000})},
                        Case{0, 0, kFollowed}}) {
    // The trace names the two numbers, so a failure shows which pair lost its meaning.
    SCOPED_TRACE(std::to_string(c.connections) + " and " + std::to_string(c.streams));
    ServerConfig config = get_default_config();
    config["server"]["max_connections"] = c.connections;
    config["server"]["max_event_streams"] = c.streams;
    // Saving always writes the mark first. A reload then reads 1024 and 256 as caps, not as the
    // earlier release's defaults.
    save_config(config);
    const std::string text = read_file(config_file());
    EXPECT_TRUE(text.starts_with("settings_format: 2\nserver:\n")) << text;
    EXPECT_EQ(caps(load_config()), c.caps);
    // Saved again and again, the numbers keep their meaning.
    save_config(load_config());
    save_config(load_config());
    EXPECT_EQ(caps(load_config()), c.caps);
  }

  // A number written by hand into a file this release saved is a cap too.
  std::string text = read_file(config_file());
  // The last case saved 0 and 0, so the file holds this exact line.
  const std::string followed = "  max_connections: 0\n";
  ASSERT_NE(text.find(followed), std::string::npos) << text;
  text.replace(text.find(followed), followed.size(), "  max_connections: 1024\n");
  write_file(config_file(), text);
  // The file still carries mark 2, so the hand-written 1024 is a cap. max_event_streams stays 0
  // and follows the limit.
  EXPECT_EQ(caps(load_config()), Json::array({1024, nullptr}));
}

TEST_F(SettingsFileFormat, SavingAnEarlierReleasesFileKeepsItsMeaning) {
  std::string printed;
  ServerConfig config = load_with_file(earlier_release_file(), printed);
  // The save is triggered by a change to an unrelated key, threads.
  config["server"]["threads"] = 8;  // a change of another key, then a save
  save_config(config);

  const std::string text = read_file(config_file());
  // The saved file gains the mark at the top, like any file this release writes.
  EXPECT_TRUE(text.starts_with("settings_format: 2\nserver:\n")) << text;
  ServerConfig reloaded = load_config();
  // The caps read as 0 from the loaded earlier file and were saved as 0, so under the mark they
  // still follow the limit.
  EXPECT_EQ(caps(reloaded), kFollowed);
  EXPECT_EQ(reloaded["server"]["threads"], 8);
  // Nothing else changed: the file is the earlier one under the mark, with
  // the new thread count, 0 for the two numbers that follow the limit, and
  // the settings added since at their defaults.
  Json expected = zantrel::yaml_load(earlier_release_file());
  // The expected file is the earlier one with only the thread count changed.
  expected["server"]["threads"] = 8;
  // The two numbers that followed the limit are saved as 0, not as 1024 and 256, which under the
  // mark would become caps.
  expected["server"]["max_connections"] = 0;
  expected["server"]["max_event_streams"] = 0;
  // A key absent from the earlier file is added at its default of 1024.
  expected["storage"]["min_free_disk_mb"] = 1024;
  // Both sides are loaded from YAML and compared as dumps, so the formatting of the file does not
  // matter, only its content and the mark.
  EXPECT_EQ(zantrel::yaml_load(text).dump(), marked(expected).dump());

  // Saved to another file (a server started with --config), the same.
  const fs::path other = home_.path() / "elsewhere.yaml";
  // Saving to a path given explicitly keeps the same meaning when that path is loaded back.
  save_config(load_with_file(earlier_release_file(), printed), other);
  EXPECT_EQ(caps(load_config(other)), kFollowed);
}
