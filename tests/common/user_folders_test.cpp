/*
 * Checks that each user_folders function builds its path under the home folder of the moment and
 * creates nothing on disk. It also checks that the home is looked up again on every call, and that
 * settings_for chooses between an APPDATA-based and a home-based settings folder by the
 * platform-family flag it is given.
 */
#include "common/user_folders.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "fixtures/temp_home.h"

namespace zantrel {
namespace {

namespace fs = std::filesystem;
using testkit::ScopedEnv;
using testkit::TempHome;

TEST(UserFolders, EachPlaceSitsWhereTheOthersExpectIt) {
  TempHome home;
  ScopedEnv appdata("APPDATA", "/roaming");  // read on Windows only
  // A std::function column lets the free functions share one table; root and settings expect the
  // same folder.
  const struct {
    const char* name;
    std::function<fs::path()> place;
    const char* under_home;
  } rows[] = {
      {"root", user_folders::root, ".zantrel"},
      {"packages", user_folders::packages, ".zantrel/pkg"},
      {"runtimes", user_folders::runtimes, ".zantrel/runtimes"},
      {"model_cache", user_folders::model_cache, ".zantrel/zantrel_anpr_data"},
      {"vision_models", user_folders::vision_models, ".zantrel/models/vlm"},
      {"vision_servers", user_folders::vision_servers, ".zantrel/bin"},
      {"settings", user_folders::settings, ".zantrel"},
      {"settings_file", user_folders::settings_file, ".zantrel/server_config.yaml"},
      {"history_database", user_folders::history_database, ".zantrel/server_history.db"},
      {"pid_file", user_folders::pid_file, ".zantrel/server.pid"},
      {"logs", user_folders::logs, ".zantrel/logs"},
      {"server_log", user_folders::server_log, ".zantrel/logs/server.log"},
      {"results", user_folders::results, ".zantrel/results"},
  };
  // Streaming the row name into the failure message tells which function drifted.
  for (const auto& row : rows) EXPECT_EQ(row.place(), home.path() / row.under_home) << row.name;
  EXPECT_FALSE(fs::exists(home.zantrel_dir())) << "paths are only built";
}

TEST(UserFolders, TheHomeFolderIsReadAtEachCall) {
  TempHome first;
  // Taken under the first home and checked after a second one is made: a path already returned
  // stays as it was, while the next call sees the new home.
  const fs::path before = user_folders::model_cache();
  TempHome second;
  EXPECT_EQ(before, first.path() / ".zantrel/zantrel_anpr_data");
  EXPECT_EQ(user_folders::model_cache(), second.path() / ".zantrel/zantrel_anpr_data");
  // With HOME set but empty, the result is still absolute, rooted at /.
  ScopedEnv empty("HOME", "");
  EXPECT_EQ(user_folders::root(), fs::path("/.zantrel"));
}

TEST(UserFolders, SettingsFolderPerPlatformFamily) {
  TempHome home;
  // The flag, not the host, picks the family, so both branches run on any machine.
  EXPECT_EQ(user_folders::settings_for(false), home.path() / ".zantrel");
  {
    ScopedEnv unset("APPDATA", std::nullopt);
    EXPECT_EQ(user_folders::settings_for(true), home.path() / "zantrel");  // no APPDATA: the home folder
  }
  {
    ScopedEnv set("APPDATA", "/roaming");
    EXPECT_EQ(user_folders::settings_for(true), fs::path("/roaming/zantrel"));
    EXPECT_EQ(user_folders::settings_for(false), home.path() / ".zantrel");
  }
  {
    ScopedEnv empty("APPDATA", "");
    EXPECT_EQ(user_folders::settings_for(true), fs::path("zantrel"));  // set though empty
  }
  EXPECT_FALSE(fs::exists(home.zantrel_dir()));
}

}  // namespace
}  // namespace zantrel
