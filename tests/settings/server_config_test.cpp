// Settings tree: defaults, the YAML file over them, ANPR_ overrides and saving.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/errors.h"
#include "common/yaml.h"
#include "anpr_variables.h"
#include "fixtures/temp_home.h"
#include "settings/server_config.h"

namespace fs = std::filesystem;
using zantrel::Json;
using namespace zantrel::settings;
using namespace zantrel::testkit;

namespace {

// A temporary HOME with no ANPR_ variable (nor APPDATA) in force.
class Settings : public ::testing::Test {
 protected:
  // Unsets every table variable and APPDATA, keeping each ScopedEnv in clean_ so it puts its
  // variable back when destroyed; tests start from defaults whatever the shell has set.
  Settings() {
    for (const char* name : kAnprVariables) clean_.push_back(std::make_unique<ScopedEnv>(name, std::nullopt));
    clean_.push_back(std::make_unique<ScopedEnv>("APPDATA", std::nullopt));
  }
  // Restores the variables newest first, so a name set twice ends as before.
  ~Settings() override {
    while (!clean_.empty()) clean_.pop_back();
  }

  // Pushes onto the same stack as the constructor, so the destructor undoes it too; a nullopt
  // value unsets the variable.
  void set_env(const std::string& name, const std::optional<std::string>& value) {
    clean_.push_back(std::make_unique<ScopedEnv>(name, value));
  }
  // The path load_config() reads when given no path, as TreeRemembersTheFileItWasLoadedFrom
  // checks.
  fs::path config_file() const { return home_.zantrel_dir() / "server_config.yaml"; }
  // Loads with the settings file holding `text`; returns what was printed too.
  ServerConfig load_with_file(const std::string& text, std::string* printed = nullptr) {
    // Stdout is captured around the load so warnings come back in printed instead of reaching the
    // test log.
    write_file(config_file(), text);
    ::testing::internal::CaptureStdout();
    ServerConfig config = load_config();
    std::string out = ::testing::internal::GetCapturedStdout();
    if (printed) *printed = out;
    return config;
  }
  std::string home() const { return home_.path().string(); }

  TempHome home_;
  std::vector<std::unique_ptr<ScopedEnv>> clean_;
};

// The whole default tree as the tests expect it, with home spliced into the database and log
// paths; key order and number kinds matter because trees are compared by their dumps.
Json expected_defaults(const std::string& home) {
  return Json::parse(R"({
    "server": {"host": "127.0.0.1", "port": 8000, "threads": 4, "connection_threads": 64,
               "cors_origins": ["http://localhost:*", "http://127.0.0.1:*", "http://[::1]:*",
                                "https://localhost:*", "https://127.0.0.1:*", "https://[::1]:*"],
               "max_connections": 0, "max_connections_per_client": 64, "head_timeout": 10,
               "body_idle_timeout": 30, "keep_alive_timeout": 5, "body_budget_mb": 512,
               "body_budget_per_client_percent": 25, "body_min_rate": 1024, "body_rate_window": 10,
               "max_event_streams": 0, "max_event_streams_per_client": 64, "event_keep_alive": 15,
               "write_timeout": 10,
               "batch_megapixels": 400, "megapixels_in_flight": 256, "recognition_queue": 256,
               "idle_release": 10, "mcp_session_expiry": 3600, "mcp_max_sessions": 10000,
               "json_cost_factor": 4, "mcp_max_sessions_per_client": 100, "mcp_session_evictable_after": 10,
               "ipv6_client_prefix": 64, "recognition_queue_per_client": 32,
               "recognition_megapixels_per_client": 128},
    "models": {"detector_version": "v16", "detector_model": "640p_fp32", "ocr_version": "v16",
               "ocr_model": "fp32", "region": "univ", "backend": "cpu", "confidence": 0.25},
    "storage": {"save_images": true, "max_history": 1000, "max_watchlist": 10000, "max_logs": 500,
                "database": ")" + home + R"(/.zantrel/server_history.db", "min_free_disk_mb": 1024},
    "health": {"enabled": true, "interval": 30, "max_failures": 3},
    "mmc": {"enabled": true, "backend": "cloud", "api_secret": "",
            "local": {"model_path": "", "mmproj_path": "", "server_url": "", "n_gpu_layers": 99,
                      "ctx": 4096, "mmc_expand": 12.0, "target_long": 1280, "hf_endpoint": "",
                      "allow_download": true}},
    "logging": {"level": "info", "file": ")" + home + R"(/.zantrel/logs/server.log"}
  })");
}

// Same keys in the same order with the same kinds (ordered_json's == already
// compares order; dump() shows integers apart from floats).
void expect_same_tree(const Json& actual, const Json& expected) {
  // Comparing dumps catches a kind change that == might let through: 12 dumps as 12 and 12.0 as
  // 12.0.
  EXPECT_EQ(actual.dump(), expected.dump());
}

}  // namespace

// Besides the tree, checks that each call builds a new tree: edits to the first, even a level down
// in mmc.local, are not seen by the second.
TEST_F(Settings, DefaultsHoldEverySectionInOrderAndEachCallIsNew) {
  ServerConfig first = get_default_config();
  expect_same_tree(first.tree(), expected_defaults(home()));
  EXPECT_TRUE(first["models"]["confidence"].is_number_float());
  // The default 12.0 must stay a float, not turn into 12.
  EXPECT_TRUE(first["mmc"]["local"]["mmc_expand"].is_number_float());
  EXPECT_TRUE(first["server"]["port"].is_number_integer());

  first["server"]["port"] = 1;
  first["mmc"]["local"]["ctx"] = 1;
  ServerConfig second = get_default_config();
  EXPECT_EQ(second["server"]["port"], 8000);
  EXPECT_EQ(second["mmc"]["local"]["ctx"], 4096);
}

TEST_F(Settings, ConfigDirectoryIsOnlyBuilt) {
  // get_config_dir only computes the path; the directory must still not exist afterwards.
  EXPECT_EQ(get_config_dir(), home_.path() / ".zantrel");
  EXPECT_FALSE(fs::exists(home_.zantrel_dir()));
}

// A missing file is not a failure: nothing is printed, load_failed stays false and neither the
// file nor its directory is created.
TEST_F(Settings, NoFileGivesDefaultsSilentlyAndCreatesNothing) {
  ::testing::internal::CaptureStdout();
  ServerConfig config = load_config();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  expect_same_tree(config.tree(), expected_defaults(home()));
  EXPECT_FALSE(config.load_failed());
  EXPECT_FALSE(fs::exists(home_.zantrel_dir()));
}

TEST_F(Settings, TreeRemembersTheFileItWasLoadedFrom) {
  // The default file, a file given by path (present or not): a save of the
  // tree can go back where it came from.
  write_file(config_file(), "server:\n  port: 9000\n");
  EXPECT_EQ(load_config().loaded_from(), config_file());
  const fs::path other = home_.path() / "other.yaml";
  write_file(other, "server:\n  port: 9100\n");
  ServerConfig config = load_config(other);
  EXPECT_EQ(config.loaded_from(), other);
  EXPECT_EQ(config["server"]["port"], 9100);
  // A path is remembered even when no file is there, while a tree built from defaults has an empty
  // path.
  EXPECT_EQ(load_config(home_.path() / "absent.yaml").loaded_from(), home_.path() / "absent.yaml");
  EXPECT_TRUE(get_default_config().loaded_from().empty());
}

TEST_F(Settings, EmptyFilesCountAsNoSettings) {
  // Each text here yields nothing, a null, false, a zero, an empty string or an empty collection;
  // each counts as no settings, with no warning, unlike "true" or "5" in the next test.
  for (const char* text : {"", "# only a comment\n", "null\n", "~\n", "false\n", "0\n", "0.0\n", "''\n", "[]\n",
                           "{}\n"}) {
    SCOPED_TRACE(text);
    std::string printed;
    ServerConfig config = load_with_file(text, &printed);
    EXPECT_EQ(printed, "");
    EXPECT_FALSE(config.load_failed());
    expect_same_tree(config.tree(), expected_defaults(home()));
  }
}

TEST_F(Settings, UnusableFileWarnsAndKeepsDefaultsWithOverrides) {
  // Set before the loop so each case also shows overrides still apply after the file is given up:
  // the expected port is 7000.
  set_env("ANPR_PORT", "7000");
  // Syntax errors, a top-level list, non-empty scalars and a stray 0xff byte that is not UTF-8
  // each make the whole file unusable.
  for (const char* text : {"server: [1, 2\n", "a: b: c\n", "key: [1, 2]]\n", "- a\n- b\n", "hello\n", "true\n", "5\n",
                           "server:\n  host: \"\xff\"\n"}) {
    SCOPED_TRACE(text);
    std::string printed;
    ServerConfig config = load_with_file(text, &printed);
    const std::string prefix = "Warning: Could not load " + config_file().string() + ": ";
    // rfind(prefix, 0) == 0 means printed starts with the prefix; the size check requires a reason
    // after it, and the only newline must be the last character.
    EXPECT_EQ(printed.rfind(prefix, 0), 0u) << printed;
    EXPECT_GT(printed.size(), prefix.size() + 1);
    EXPECT_EQ(printed.find('\n'), printed.size() - 1) << "one line only";
    EXPECT_TRUE(config.load_failed());
    Json expected = expected_defaults(home());
    expected["server"]["port"] = 7000;
    expect_same_tree(config.tree(), expected);
  }
}

TEST_F(Settings, TextThatIsNotUtf8NamesTheFirstBadByte) {
  std::string printed;
  // Trace: "server:\n" is bytes 0 to 7 and "  host: \"" bytes 8 to 16, so the encoded surrogate's
  // first byte is at 0-based position 17.
  load_with_file("server:\n  host: \"\xed\xa0\x80\"\n", &printed);  // a surrogate
  EXPECT_EQ(printed,
            "Warning: Could not load " + config_file().string() + ": not UTF-8 text: invalid byte at position 17\n");
}

// The file lists models before server, yet the tree keeps default order; unknown keys go after the
// known ones of their section, and an unknown section goes after logging.
TEST_F(Settings, FileMergesOverDefaultsKeepingUnknownKeysAndDefaultOrder) {
  ServerConfig config = load_with_file(
      "models:\n  confidence: 0.5\n  region: eup\n"
      "server:\n  port: 9000\n  extra_key: [1, two]\n"
      "mmc:\n  local:\n    ctx: 2048\n"
      "plugins:\n  enabled: false\n");
  Json expected = expected_defaults(home());
  expected["server"]["port"] = 9000;
  expected["server"]["extra_key"] = Json::parse(R"([1, "two"])");
  expected["models"]["region"] = "eup";
  expected["models"]["confidence"] = 0.5;
  expected["mmc"]["local"]["ctx"] = 2048;
  expected["plugins"] = Json::parse(R"({"enabled": false})");
  expect_same_tree(config.tree(), expected);

  // A save writes all of it back, and a reload gives the same tree.
  save_config(config);
  // The reload matching expected shows the save kept the unknown keys and sections.
  expect_same_tree(load_config().tree(), expected);
}

TEST_F(Settings, ValuesKeepTheirYamlKindsThroughARoundTrip) {
  ServerConfig config = load_with_file(
      "storage:\n  save_images: yes\n  max_history: 0x10\n"
      "models:\n  region: 1e3\n  confidence: 1.0e-1\n  ocr_model: 'yes'\n  backend: \"123\"\n"
      "mmc:\n  local:\n    mmc_expand: 12.0\n    extra: null\n");
  // yes becomes true and 0x10 becomes 16, but 1e3 without a dot stays text while 1.0e-1 is a
  // float; quoted scalars stay text.
  EXPECT_EQ(config["storage"]["save_images"], Json(true));
  EXPECT_EQ(config["storage"]["max_history"], Json(16));
  EXPECT_EQ(config["models"]["region"], Json("1e3"));
  EXPECT_EQ(config["models"]["confidence"], Json(0.1));
  EXPECT_EQ(config["models"]["ocr_model"], Json("yes"));
  EXPECT_EQ(config["models"]["backend"], Json("123"));
  EXPECT_TRUE(config["mmc"]["local"]["mmc_expand"].is_number_float());
  EXPECT_TRUE(config["mmc"]["local"]["extra"].is_null());  // unknown keys keep any kind

  save_config(config);
  // The reload matching the tree means the save wrote "yes" and "123" so they read back as text,
  // and kept 12.0 a float.
  expect_same_tree(load_config().tree(), config.tree());
}

// A known key of the wrong kind warns and takes its default while the rest of the file stays, and
// load_failed is not set.
TEST_F(Settings, KnownKeysOfTheWrongKindWarnAndTakeTheirDefault) {
  struct Case {
    const char* file;
    std::vector<std::string> warnings;  // after "Warning: <file>: "
    // JSON pointers to values that must survive, applied over the defaults to build the expected
    // tree.
    std::vector<std::pair<Json::json_pointer, Json>> kept{};  // values that stay as the file gave them
  };
  // Warnings follow the default key order, not the file's: host is reported before port although
  // the file names port first. An integer such as 8 is accepted for a number key, 0x10 is read as
  // 16, a blank value is null, and off is read as a boolean.
  const Case cases[] = {
      {"server: {port: 'eighty', threads: [1, 2]}\n",
       {"server.port must be an integer, not text; using the default 8000",
        "server.threads must be an integer, not a list; using the default 4"}},
      {"models: 5\n", {"models must be a mapping, not an integer; using the default"}},
      {"models:\nhealth: off\n",
       {"models must be a mapping, not null; using the default",
        "health must be a mapping, not a boolean; using the default"}},
      {"models: {confidence: high, region: eup}\nstorage: {save_images: 1, max_history: 1.5}\n",
       {"models.confidence must be a number, not text; using the default 0.25",
        "storage.save_images must be a boolean, not an integer; using the default true",
        "storage.max_history must be an integer, not a floating-point number; using the default 1000"},
       {{Json::json_pointer("/models/region"), "eup"}}},
      {"server: {port: true, host: 8080}\n",
       {"server.host must be text, not an integer; using the default \"127.0.0.1\"",
        "server.port must be an integer, not a boolean; using the default 8000"}},
      {"server: {cors_origins: 'http://a.example', connection_threads: 8}\n",
       {"server.cors_origins must be a list, not text; using the default [\"http://localhost:*\",\"http://127.0.0.1:*\","
        "\"http://[::1]:*\",\"https://localhost:*\",\"https://127.0.0.1:*\",\"https://[::1]:*\"]"},
       {{Json::json_pointer("/server/connection_threads"), 8}}},
      {"mmc: {local: [x], backend: local}\n", {"mmc.local must be a mapping, not a list; using the default"},
       {{Json::json_pointer("/mmc/backend"), "local"}}},
      {"mmc:\n  local:\n    ctx: '4096'\n    hf_endpoint:\n    mmc_expand: 8\n    n_gpu_layers: 0x10\n",
       {"mmc.local.ctx must be an integer, not text; using the default 4096",
        "mmc.local.hf_endpoint must be text, not null; using the default \"\""},
       {{Json::json_pointer("/mmc/local/mmc_expand"), 8}, {Json::json_pointer("/mmc/local/n_gpu_layers"), 16}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    std::string printed;
    ServerConfig config = load_with_file(c.file, &printed);
    std::string expected_lines;
    for (const std::string& w : c.warnings) expected_lines += "Warning: " + config_file().string() + ": " + w + "\n";
    EXPECT_EQ(printed, expected_lines);
    EXPECT_FALSE(config.load_failed());
    Json expected = expected_defaults(home());
    for (const auto& [pointer, value] : c.kept) expected[pointer] = value;
    expect_same_tree(config.tree(), expected);
    // Every known key can be read as its kind.
    EXPECT_NO_THROW(config["models"]["confidence"].get<double>());
  }

  // An override reaches a section the file gave the wrong kind, and a
  // malformed override still fails the load.
  write_file(config_file(), "models:\n");
  // The file's models: with no value is null, so models falls back to its default mapping and the
  // override can still set region there; the warning is captured to keep it out of the log.
  set_env("ANPR_REGION", "eup");
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(load_config()["models"]["region"], "eup");
  ::testing::internal::GetCapturedStdout();
  // A malformed number is an error, not a warning, even with ANPR_REGION still set.
  set_env("ANPR_PORT", "bad");
  ::testing::internal::CaptureStdout();
  EXPECT_THROW(load_config(), zantrel::ValueError);
  ::testing::internal::GetCapturedStdout();
}

TEST_F(Settings, EnvironmentOverridesConvertByTheirRow) {
  struct Case {
    const char* variable;
    const char* text;
    const char* section;
    const char* key;
    Json expected;
  };
  // Text is taken verbatim, spaces and empty included; integers allow surrounding whitespace and a
  // leading +; numbers allow whitespace and exponents and become floats even from "0" or "1".
  // Flags are true only for 1, true or yes in any letter case and without spaces: "on", "" and "
  // yes" give false.
  const Case cases[] = {
      {"ANPR_HOST", "0.0.0.0", "server", "host", "0.0.0.0"},
      {"ANPR_HOST", "", "server", "host", ""},
      {"ANPR_HOST", " spaced ", "server", "host", " spaced "},
      {"ANPR_PORT", "8080", "server", "port", 8080},
      {"ANPR_PORT", "  8080\n", "server", "port", 8080},
      {"ANPR_PORT", "65535", "server", "port", 65535},
      {"ANPR_THREADS", "32", "server", "threads", 32},
      {"ANPR_CONFIDENCE", "0", "models", "confidence", 0.0},
      {"ANPR_THREADS", "+8", "server", "threads", 8},
      {"ANPR_DETECTOR_VERSION", "v14", "models", "detector_version", "v14"},
      {"ANPR_DETECTOR", "320p_fp16", "models", "detector_model", "320p_fp16"},
      {"ANPR_OCR_VERSION", "v15", "models", "ocr_version", "v15"},
      {"ANPR_OCR", "int8", "models", "ocr_model", "int8"},
      {"ANPR_REGION", "kr", "models", "region", "kr"},
      {"ANPR_BACKEND", "cuda", "models", "backend", "cuda"},
      {"ANPR_CONFIDENCE", "0.4", "models", "confidence", 0.4},
      {"ANPR_CONFIDENCE", " 5e-1 ", "models", "confidence", 0.5},
      {"ANPR_CONFIDENCE", "1", "models", "confidence", 1.0},
      {"ANPR_MMC_ENABLED", "1", "mmc", "enabled", true},
      {"ANPR_MMC_ENABLED", "TRUE", "mmc", "enabled", true},
      {"ANPR_MMC_ENABLED", "Yes", "mmc", "enabled", true},
      {"ANPR_MMC_ENABLED", "0", "mmc", "enabled", false},
      {"ANPR_MMC_ENABLED", "no", "mmc", "enabled", false},
      {"ANPR_MMC_ENABLED", "on", "mmc", "enabled", false},
      {"ANPR_MMC_ENABLED", "", "mmc", "enabled", false},
      {"ANPR_MMC_ENABLED", " yes", "mmc", "enabled", false},
      {"ANPR_MMC_BACKEND", "local", "mmc", "backend", "local"},
      {"ANPR_MMC_SECRET", "s3cr3t", "mmc", "api_secret", "s3cr3t"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.variable) + "=" + c.text);
    ScopedEnv var(c.variable, c.text);
    ServerConfig config = load_config();
    const Json& value = config[c.section][c.key];
    // The kind is checked apart from the value so that an integer cannot pass for an equal float.
    EXPECT_EQ(value.type(), c.expected.type());
    EXPECT_EQ(value, c.expected);
    // Only that key differs from the defaults, and it kept its place.
    Json expected = expected_defaults(home());
    expected[c.section][c.key] = c.expected;
    expect_same_tree(config.tree(), expected);
  }
}

// Out-of-range values warn as "<dotted key> must be from <low> to <high>, not <value>; using the
// default <default>" and take the default; both bounds are allowed.
TEST_F(Settings, NumbersOutsideTheirRangeWarnAndTakeTheirDefault) {
  struct Case {
    const char* file;      // settings file text, or nullptr
    const char* variable;  // or an environment variable ...
    const char* text;      // ... with this text
    std::vector<std::string> warnings;  // after "Warning: <file or variable>: "
  };
  // Warnings come in default key order: body_budget_per_client_percent is reported before
  // ipv6_client_prefix although the file gives it second. Values are shown as read:
  // 18446744073709551615 whole rather than wrapped, NaN and Infinity by name, and a confidence
  // from a variable as a float (-1.0, 2.0) while the file's 2 stays 2.
  const Case cases[] = {
      {"server: {threads: 100000, connection_threads: 20000}\n", nullptr, nullptr,
       {"server.threads must be from 1 to 32, not 100000; using the default 4",
        "server.connection_threads must be from 1 to 1024, not 20000; using the default 64"}},
      {"server: {port: 0, threads: 0, connection_threads: 0}\n", nullptr, nullptr,
       {"server.port must be from 1 to 65535, not 0; using the default 8000",
        "server.threads must be from 1 to 32, not 0; using the default 4",
        "server.connection_threads must be from 1 to 1024, not 0; using the default 64"}},
      {"server: {ipv6_client_prefix: 129}\n", nullptr, nullptr,
       {"server.ipv6_client_prefix must be from 1 to 128, not 129; using the default 64"}},
      {"server: {ipv6_client_prefix: 0, body_budget_per_client_percent: 0}\n", nullptr, nullptr,
       {"server.body_budget_per_client_percent must be from 1 to 100, not 0; using the default 25",
        "server.ipv6_client_prefix must be from 1 to 128, not 0; using the default 64"}},
      {"server: {body_budget_per_client_percent: 101}\n", nullptr, nullptr,
       {"server.body_budget_per_client_percent must be from 1 to 100, not 101; using the default 25"}},
      // The on-device section's rows, a level deeper, are held too.
      {"mmc: {local: {target_long: 0}}\n", nullptr, nullptr,
       {"mmc.local.target_long must be from 1 to 65535, not 0; using the default 1280"}},
      {"mmc: {local: {target_long: 65536}}\n", nullptr, nullptr,
       {"mmc.local.target_long must be from 1 to 65535, not 65536; using the default 1280"}},
      {"server: {port: 18446744073709551615}\n", nullptr, nullptr,
       {"server.port must be from 1 to 65535, not 18446744073709551615; using the default 8000"}},
      {"models: {confidence: .nan}\n", nullptr, nullptr,
       {"models.confidence must be from 0.0 to 1.0, not NaN; using the default 0.25"}},
      {"models: {confidence: 2}\n", nullptr, nullptr,
       {"models.confidence must be from 0.0 to 1.0, not 2; using the default 0.25"}},
      {"storage: {min_free_disk_mb: -1}\n", nullptr, nullptr,
       {"storage.min_free_disk_mb must be from 0 to 1000000000, not -1; using the default 1024"}},
      {"storage: {min_free_disk_mb: 1000000001}\n", nullptr, nullptr,
       {"storage.min_free_disk_mb must be from 0 to 1000000000, not 1000000001; using the default 1024"}},
      {"health: {interval: -5, max_failures: 0}\n", nullptr, nullptr,
       {"health.interval must be from 1 to 86400, not -5; using the default 30",
        "health.max_failures must be from 1 to 1000, not 0; using the default 3"}},
      {"health: {interval: 0, max_failures: -1}\n", nullptr, nullptr,
       {"health.interval must be from 1 to 86400, not 0; using the default 30",
        "health.max_failures must be from 1 to 1000, not -1; using the default 3"}},
      {"health: {interval: 86401, max_failures: 1001}\n", nullptr, nullptr,
       {"health.interval must be from 1 to 86400, not 86401; using the default 30",
        "health.max_failures must be from 1 to 1000, not 1001; using the default 3"}},
      // The bounds themselves are in range.
      {"server: {port: 65535, threads: 32, connection_threads: 1024, ipv6_client_prefix: 128,"
       " body_budget_per_client_percent: 100}\nmodels: {confidence: 1}\nstorage: {min_free_disk_mb: 1000000000}\n"
       "health: {interval: 86400, max_failures: 1000}\nmmc: {local: {target_long: 65535}}\n", nullptr, nullptr, {}},
      {"server: {port: 1, threads: 1, connection_threads: 1, ipv6_client_prefix: 1, body_budget_per_client_percent: 1}\n"
       "models: {confidence: 0.0}\nstorage: {min_free_disk_mb: 0}\nhealth: {interval: 1, max_failures: 1}\n"
       "mmc: {local: {target_long: 1}}\n",
       nullptr, nullptr, {}},
      {nullptr, "ANPR_THREADS", "200", {"server.threads must be from 1 to 32, not 200; using the default 4"}},
      {nullptr, "ANPR_PORT", "65536", {"server.port must be from 1 to 65535, not 65536; using the default 8000"}},
      {nullptr, "ANPR_PORT", "-1", {"server.port must be from 1 to 65535, not -1; using the default 8000"}},
      {nullptr, "ANPR_CONFIDENCE", "nan", {"models.confidence must be from 0.0 to 1.0, not NaN; using the default 0.25"}},
      {nullptr, "ANPR_CONFIDENCE", "inf",
       {"models.confidence must be from 0.0 to 1.0, not Infinity; using the default 0.25"}},
      {nullptr, "ANPR_CONFIDENCE", "-1", {"models.confidence must be from 0.0 to 1.0, not -1.0; using the default 0.25"}},
      {nullptr, "ANPR_CONFIDENCE", "2", {"models.confidence must be from 0.0 to 1.0, not 2.0; using the default 0.25"}},
  };
  const Json defaults = expected_defaults(home());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file ? c.file : std::string(c.variable) + "=" + c.text);
    std::optional<ScopedEnv> var;
    if (c.variable) var.emplace(c.variable, c.text);
    std::string printed;
    // A case with only a variable loads with an empty file, which counts as no settings.
    ServerConfig config = load_with_file(c.file ? c.file : "", &printed);
    // Warnings name the file path for file cases and the variable name for variable cases.
    const std::string source = c.file ? config_file().string() : c.variable;
    std::string expected_lines;
    for (const std::string& w : c.warnings) expected_lines += "Warning: " + source + ": " + w + "\n";
    EXPECT_EQ(printed, expected_lines);
    // Values out of range took their defaults; values in range stayed.
    Json expected = defaults;
    // Only the fully in-range cases merge the file over the defaults; each case with warnings has
    // all its values out of range, and every variable case warns, so yaml_load is never given a
    // null file.
    if (c.warnings.empty()) deep_merge(expected, zantrel::yaml_load(c.file));
    expect_same_tree(config.tree(), expected);
  }

  // A variable out of range falls back to the default, not to the file's
  // value, and the file's value is what a save keeps.
  write_file(config_file(), "server:\n  threads: 8\n");
  set_env("ANPR_THREADS", "200");
  ::testing::internal::CaptureStdout();
  ServerConfig config = load_config();
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(config["server"]["threads"], 4);
  save_config(config);
  EXPECT_EQ(zantrel::yaml_load(read_file(config_file()))["server"]["threads"], 8);

  // A tree given to the server is held to the same ranges.
  Json tree = expected_defaults(home());
  tree["server"]["threads"] = 33;
  tree["models"]["confidence"] = std::numeric_limits<double>::infinity();
  tree["mmc"]["local"]["target_long"] = -1;
  ::testing::internal::CaptureStdout();
  // With an empty source each warning reads "Warning: " then the message, in section order server,
  // models, mmc.
  hold_to_ranges(tree, "");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "Warning: server.threads must be from 1 to 32, not 33; using the default 4\n"
            "Warning: models.confidence must be from 0.0 to 1.0, not Infinity; using the default 0.25\n"
            "Warning: mmc.local.target_long must be from 1 to 65535, not -1; using the default 1280\n");
  expect_same_tree(tree, expected_defaults(home()));
  // Sections that are no mappings, or absent, hold nothing to check (the
  // kind check or their reader deals with them).
  for (const Json& mmc : {Json("off"), Json{{"local", "x"}}, Json{{"enabled", true}}}) {
    Json other = expected_defaults(home());
    // Each replacement leaves no mmc.local mapping to check: mmc as text, local as text, or local
    // absent.
    other["mmc"] = mmc;
    ::testing::internal::CaptureStdout();
    hold_to_ranges(other, "");
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "") << mmc.dump();
    EXPECT_EQ(other["mmc"], mmc);
  }
}

TEST_F(Settings, MalformedNumbersInTheEnvironmentFailTheLoad) {
  // Unlike the file, which reads 0x10 as 16, a variable must be plain decimal: a fraction, empty
  // text, trailing letters or hex each throw ValueError.
  const std::pair<const char*, const char*> cases[] = {
      {"ANPR_PORT", "8.5"},     {"ANPR_PORT", ""},     {"ANPR_PORT", "80a"},       {"ANPR_PORT", "0x10"},
      {"ANPR_THREADS", "four"}, {"ANPR_CONFIDENCE", "abc"}, {"ANPR_CONFIDENCE", ""},
  };
  for (const auto& [variable, text] : cases) {
    SCOPED_TRACE(std::string(variable) + "=" + text);
    ScopedEnv var(variable, text);
    EXPECT_THROW(load_config(), zantrel::ValueError);  // no settings file here
  }
  // With a settings file present, a malformed variable still throws rather than falling back.
  write_file(config_file(), "server:\n  port: 9000\n");
  ScopedEnv var("ANPR_THREADS", "1.5");
  EXPECT_THROW(load_config(), zantrel::ValueError);
}

// Environment values win in memory. On save, a key still holding its environment value is written
// with the file's value, or the default when the file lacks it (host), while a key the caller
// changed (backend) is written as changed.
TEST_F(Settings, EnvironmentWinsOverTheFileButIsNeverSaved) {
  write_file(config_file(), "server:\n  port: 9000\nmmc:\n  api_secret: from-file\n");
  set_env("ANPR_PORT", "7000");
  set_env("ANPR_HOST", "0.0.0.0");
  set_env("ANPR_MMC_SECRET", "env-s3cr3t");
  set_env("ANPR_MMC_BACKEND", "local");
  ServerConfig config = load_config();
  EXPECT_EQ(config["server"]["port"], 7000);
  EXPECT_EQ(config["mmc"]["api_secret"], "env-s3cr3t");

  // The caller changes one environment-supplied key and one plain key.
  config["mmc"]["backend"] = "cloud";
  config["mmc"]["enabled"] = false;
  save_config(config);

  const std::string text = read_file(config_file());
  EXPECT_EQ(text.find("env-s3cr3t"), std::string::npos) << text;
  EXPECT_EQ(text.find("0.0.0.0"), std::string::npos) << text;
  EXPECT_EQ(text.find("7000"), std::string::npos) << text;
  Json saved = zantrel::yaml_load(text);
  EXPECT_EQ(saved["server"]["port"], 9000);
  EXPECT_EQ(saved["server"]["host"], "127.0.0.1");
  EXPECT_EQ(saved["mmc"]["api_secret"], "from-file");
  EXPECT_EQ(saved["mmc"]["backend"], "cloud");
  EXPECT_EQ(saved["mmc"]["enabled"], false);
  // The tree in memory still holds what is in force.
  EXPECT_EQ(config["mmc"]["api_secret"], "env-s3cr3t");
}

// With no file at first, the new file must hold the caller's backend but not the secret; the
// reload without the variable shows api_secret reads as the default empty string.
TEST_F(Settings, SecretFromTheEnvironmentNeverReachesANewFile) {
  set_env("ANPR_MMC_SECRET", "env-s3cr3t");
  ServerConfig config = load_config();
  config["mmc"]["backend"] = "local";
  save_config(config);
  EXPECT_EQ(read_file(config_file()).find("env-s3cr3t"), std::string::npos);

  set_env("ANPR_MMC_SECRET", std::nullopt);
  ServerConfig reloaded = load_config();
  EXPECT_EQ(reloaded["mmc"]["api_secret"], "");
  EXPECT_EQ(reloaded["mmc"]["backend"], "local");
}

TEST_F(Settings, OverrideOfAMissingKeyIsAppendedAndLeftOutOfTheFile) {
  // A bare tree, not loaded from any file.
  ServerConfig config(Json::parse(R"({"server": {"port": 1}, "models": {}, "mmc": {}})"));
  set_env("ANPR_HOST", "::1");
  set_env("ANPR_MMC_SECRET", "env-s3cr3t");
  apply_env_overrides(config);
  // Overrides for keys the tree lacks are appended at the end of their section in tree(), while
  // file_tree() keeps the tree as given.
  EXPECT_EQ(config.tree().dump(), R"({"server":{"port":1,"host":"::1"},"models":{},"mmc":{"api_secret":"env-s3cr3t"}})");
  EXPECT_EQ(config.file_tree().dump(), R"({"server":{"port":1},"models":{},"mmc":{}})");

  ServerConfig no_models(Json::parse(R"({"server": {}})"));
  set_env("ANPR_REGION", "eup");
  // An override whose section is missing altogether throws KeyError instead of creating the
  // section.
  EXPECT_THROW(apply_env_overrides(no_models), zantrel::KeyError);
}

TEST_F(Settings, SavedFileIsPrivateAndReplacedWhole) {
  fs::path path = home_.path() / "deep" / "er" / "settings.yaml";
  // The missing parent folders deep/er are created, and the file gets mode 0600.
  save_config(get_default_config(), path);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);

  ServerConfig small(Json::parse(R"({"server": {"port": 5}})"));
  ::chmod(path.c_str(), 0644);
  // Saving over a file made 0644 puts it back to 0600.
  save_config(small, path);
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
  // The save puts settings_format 2 first and writes only the tree's own keys: no defaults are
  // filled in for a sparse tree.
  EXPECT_EQ(zantrel::yaml_load(read_file(path)).dump(), R"({"settings_format":2,"server":{"port":5}})");
  // Nothing but the file itself is left in the folder.
  size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(path.parent_path())) ++entries;
  EXPECT_EQ(entries, 1u);

  // Block style: no flow mappings or lists.
  const std::string text = read_file(path);
  EXPECT_EQ(text.find('{'), std::string::npos) << text;

  write_file(home_.path() / "blocker", "x");
  // A regular file where a parent folder should be makes the save throw filesystem_error.
  EXPECT_THROW(save_config(small, home_.path() / "blocker" / "settings.yaml"), fs::filesystem_error);
}

TEST_F(Settings, SaveThroughASymbolicLinkReplacesTheFileItNames) {
  fs::path kept = home_.path() / "dotfiles" / "server_config.yaml";
  write_file(kept, "server:\n  port: 9000\n");
  fs::create_directories(home_.zantrel_dir());
  // config_file() becomes a link to a file outside the settings folder.
  fs::create_symlink(kept, config_file());

  ServerConfig config = load_config();
  config["server"]["threads"] = 2;
  save_config(config);
  // After the save the link still points at the same target, and the target holds the old port
  // with the new threads.
  EXPECT_TRUE(fs::is_symlink(config_file()));
  EXPECT_EQ(fs::read_symlink(config_file()), kept);
  Json saved = zantrel::yaml_load(read_file(kept));
  EXPECT_EQ(saved["server"]["port"], 9000);
  EXPECT_EQ(saved["server"]["threads"], 2);
}

TEST_F(Settings, FileThatFailedToLoadIsNeverOverwritten) {
  const std::string broken = "server:\n  port: [9000\n  threads: 2\n";
  // The broken file gives a tree of defaults marked load_failed.
  ServerConfig config = load_with_file(broken);
  ASSERT_TRUE(config.load_failed());
  try {
    save_config(config);
    FAIL() << "saving over a file that failed to load must be refused";
  } catch (const zantrel::RuntimeError& e) {
    EXPECT_NE(std::string(e.what()).find(config_file().string()), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find("could not be loaded"), std::string::npos) << e.what();
  }
  EXPECT_EQ(read_file(config_file()), broken);

  // Once fixed by hand, the file still must not take this tree of defaults.
  write_file(config_file(), "server:\n  port: 9000\n");
  // Refused because this tree failed to load from this file, even though the file now parses.
  EXPECT_THROW(save_config(config), zantrel::RuntimeError);
  EXPECT_EQ(read_file(config_file()), "server:\n  port: 9000\n");

  // Any other tree is refused over a file that cannot be loaded, too.
  write_file(config_file(), broken);
  // Refused because the file on disk cannot be loaded now, though this tree did not fail.
  EXPECT_THROW(save_config(get_default_config()), zantrel::RuntimeError);
  EXPECT_EQ(read_file(config_file()), broken);

  // Elsewhere, or once the file is gone, saving works.
  save_config(config, home_.path() / "other.yaml");
  fs::remove(config_file());
  save_config(config);
  // The saved tree was the defaults, so the reload gives port 8000.
  EXPECT_EQ(load_config()["server"]["port"], 8000);
}

TEST_F(Settings, SaveDefaultConfigWritesOnlyWhenAbsent) {
  set_env("ANPR_MMC_SECRET", "env-s3cr3t");
  // ANPR_MMC_SECRET is set, yet the written file must hold the default empty api_secret, since
  // expected has no secret.
  fs::path path = save_default_config();
  EXPECT_EQ(path, config_file());
  // The format mark first, then the defaults.
  Json expected = {{"settings_format", 2}};
  deep_merge(expected, expected_defaults(home()));
  expect_same_tree(zantrel::yaml_load(read_file(path)), expected);

  write_file(path, "server:\n  port: 1\n");
  // An existing file is left untouched, but its path is still returned.
  EXPECT_EQ(save_default_config(), path);
  EXPECT_EQ(read_file(path), "server:\n  port: 1\n");
}

// Mappings merge key by key with new keys appended; any other value, null included, replaces what
// was there, in either direction (a list by a mapping, a mapping by text); an overlay that is not
// a mapping at the top throws TypeError.
TEST(SettingsMerge, MappingsMergeAndOtherValuesReplaceWhole) {
  Json base = Json::parse(R"({"a": {"x": 1, "y": {"p": 1, "q": 2}}, "b": [1], "c": 3})");
  deep_merge(base, Json::parse(R"({"a": {"y": {"q": 20, "r": 30}, "z": null}, "b": {"k": 1}, "c": {"n": 1}, "d": 4})"));
  EXPECT_EQ(base.dump(), R"({"a":{"x":1,"y":{"p":1,"q":20,"r":30},"z":null},"b":{"k":1},"c":{"n":1},"d":4})");
  deep_merge(base, Json::parse(R"({"a": "flat"})"));
  EXPECT_EQ(base["a"], "flat");
  EXPECT_THROW(deep_merge(base, Json::parse("[1]")), zantrel::TypeError);
}
