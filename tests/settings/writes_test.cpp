// The typed writes of the settings tree: each holds its value to the
// setting's row and changes only its keys.
#include "settings/writes.h"

#include <gtest/gtest.h>

#include "fixtures/errors.h"
#include "fixtures/temp_home.h"
#include "settings/settings.h"

using zantrel::Json;
using namespace zantrel::settings;
using zantrel::testkit::failure_of;
using zantrel::testkit::TempHome;

// The expected text names 1 and 32, so this test only holds while the row's low and high are those
// bounds. A rejected count must leave the whole tree equal to a fresh default, with no partial
// write.
TEST(SettingsWrites, ThreadCountIsHeldToItsRowAndChangesOnlyItsKey) {
  TempHome home;
  const SettingRow& row = setting("server", "threads");
  // The casts put the arithmetic in int64_t, so low - 1 and high + 1 are computed at the
  // argument's width whatever type the row stores. The value -5 adds a negative case beyond the
  // lower edge.
  for (const int64_t count : {static_cast<int64_t>(row.low) - 1, static_cast<int64_t>(row.high) + 1, int64_t{-5}}) {
    SCOPED_TRACE(count);
    ServerConfig config = get_default_config();
    EXPECT_EQ(failure_of([&] { set_thread_count(config, count); }).text(),
              "ValueError: Thread count must be between 1 and 32");
    EXPECT_EQ(config.tree(), get_default_config().tree());
  }
  // Both bounds are inclusive: each is accepted and stored exactly as given.
  for (const int64_t count : {static_cast<int64_t>(row.low), static_cast<int64_t>(row.high)}) {
    ServerConfig config = get_default_config();
    set_thread_count(config, count);
    // Only server.threads is replaced in the expected tree, so a change to any other key fails the
    // comparison.
    Json expected = get_default_config().tree();
    expected["server"]["threads"] = count;
    EXPECT_EQ(config.tree(), expected);
    // Reading the value back through parse_settings shows the stored value is one the typed view
    // accepts.
    EXPECT_EQ(parse_settings(config).server.threads.get(), count);
  }
  // An absent server section becomes a mapping; one of another kind stays.
  ServerConfig bare{Json::object()};
  set_thread_count(bare, 3);
  EXPECT_EQ(bare.tree(), (Json{{"server", {{"threads", 3}}}}));
  ServerConfig odd{Json{{"server", "x"}}};
  // No exception escapes: a server value that is not a mapping is skipped quietly. set_mmc_backend
  // below instead fails unless told to replace it.
  set_thread_count(odd, 3);
  EXPECT_EQ(odd.tree(), (Json{{"server", "x"}}));
}

TEST(SettingsWrites, ModelNamesBackEndAndStartOptions) {
  TempHome home;
  ServerConfig config = get_default_config();
  // previous records the names before the write, so restore_model_names(previous) at the end must
  // bring the tree back exactly to the default.
  const ModelNamesChange change = set_model_names(config, "small_640p_fp32", Json(""));
  EXPECT_EQ(change.previous.detector, "640p_fp32");
  EXPECT_EQ(change.previous.ocr, "fp32");
  EXPECT_EQ(change.current.detector, "small_640p_fp32");
  EXPECT_EQ(change.current.ocr, "fp32");  // an empty name changes nothing
  restore_model_names(config, change.previous);
  EXPECT_EQ(config.tree(), get_default_config().tree());
  ServerConfig no_models{Json::object()};
  // With no models section the write throws. Any exception type passes.
  EXPECT_ANY_THROW(set_model_names(no_models, "a", "b"));

  // Choosing a backend also turns mmc.enabled on.
  set_mmc_backend(config, "local");
  EXPECT_EQ(config["mmc"]["backend"], "local");
  EXPECT_EQ(config["mmc"]["enabled"], true);
  ServerConfig odd{Json{{"mmc", 5}}};
  EXPECT_EQ(failure_of([&] { set_mmc_backend(odd, "cloud"); }).text(),
            "TypeError: the mmc settings are not a mapping");
  // With replace_other_kinds the integer 5 is dropped for a fresh mapping holding only backend and
  // enabled.
  set_mmc_backend(odd, "cloud", /*replace_other_kinds=*/true);
  EXPECT_EQ(odd.tree(), (Json{{"mmc", {{"backend", "cloud"}, {"enabled", true}}}}));

  ServerConfig started = get_default_config();
  // A port of nullopt means the option was not given, so server.port keeps its default. Only host
  // and threads differ from the default tree.
  set_start_options(started, {.host = "0.0.0.0", .port = std::nullopt, .threads = 9});
  Json expected = get_default_config().tree();
  expected["server"]["host"] = "0.0.0.0";
  expected["server"]["threads"] = 9;
  EXPECT_EQ(started.tree(), expected);
}
