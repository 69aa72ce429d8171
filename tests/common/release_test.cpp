// The release layout in a package prefix and where the programs are found.
#include "common/release.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "common/version.h"
#include "fixtures/temp_home.h"

namespace zantrel::release {
namespace {

namespace fs = std::filesystem;
using testkit::ScopedEnv;

TEST(Release, VersionsOfAPrefix) {
  testkit::TempDir dir;
  EXPECT_EQ(installed_version_of(std::nullopt), ZANTREL_VERSION);  // a build tree
  const fs::path loose = dir / "zantrel-anpr-1.0.0";
  fs::create_directories(loose);
  EXPECT_EQ(prefix_of(loose), std::nullopt);
  EXPECT_EQ(installed_version_of(loose), "unknown");
  testkit::write_file(loose / "VERSION", "1.0.0\n");
  EXPECT_EQ(installed_version_of(loose), "1.0.0");

  // Installed in a prefix: what `current` points at, read anew.
  const fs::path prefix = dir / "pkg";
  EXPECT_EQ(current_version(prefix), std::nullopt);
  testkit::write_file(versions_dir(prefix) / "1.0.0" / "VERSION", "1.0.0\n");
  testkit::write_file(versions_dir(prefix) / "1.1.0" / "VERSION", "1.1.0\n");
  EXPECT_EQ(prefix_of(versions_dir(prefix) / "1.0.0"), prefix);
  EXPECT_EQ(installed_version_of(versions_dir(prefix) / "1.0.0"), "1.0.0");  // no `current` yet
  fs::create_directory_symlink(current_target("1.0.0"), current_dir(prefix));
  EXPECT_EQ(current_version(prefix), "1.0.0");
  EXPECT_EQ(installed_version_of(versions_dir(prefix) / "1.0.0"), "1.0.0");
  fs::remove(current_dir(prefix));
  fs::create_directory_symlink(current_target("1.1.0"), current_dir(prefix));
  EXPECT_EQ(current_version(prefix), "1.1.0");
  EXPECT_EQ(installed_version_of(versions_dir(prefix) / "1.0.0"), "1.1.0");
}

TEST(Release, VersionFileIsReadOnlyAtItsStart) {
  testkit::TempDir dir;
  const struct {
    std::string text;
    std::optional<std::string> version;
  } cases[] = {
      {"1.2.3\n", "1.2.3"},
      {" \t1.2.3 \r\nsecond line", "1.2.3"},
      {"", std::nullopt},
      {"\n1.2.3\n", std::nullopt},
      // One long line: only its first 64 bytes are ever read.
      {std::string(1 << 20, '7'), std::string(64, '7')},
  };
  for (const auto& c : cases) {
    testkit::write_file(dir / "VERSION", c.text);
    EXPECT_EQ(read_release_version(dir.path()), c.version) << c.text.substr(0, 20);
  }
  // Not a regular file: no version, and no wait for a writer.
  fs::remove(dir / "VERSION");
  ASSERT_EQ(::mkfifo((dir / "VERSION").c_str(), 0600), 0);
  EXPECT_EQ(read_release_version(dir.path()), std::nullopt);
}

TEST(Release, ProgramsOfABuildTree) {
  testkit::TempHome home;
  // The tests run from the build tree's bin/, beside the programs.
  const fs::path bin = fs::read_symlink("/proc/self/exe").parent_path();
  EXPECT_EQ(running_program().parent_path(), bin);
  EXPECT_EQ(package_prefix(), home.path() / ".zantrel" / "pkg");
  struct Case {
    const char* variable;
    fs::path (*program)();
    const char* name;
  } cases[] = {{"ZANTREL_INSTALLER", installer_program, kInstallerName},
               {"ZANTREL_SERVER_PROGRAM", server_program, kServerProgramName}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.variable);
    {
      ScopedEnv chosen(c.variable, "/opt/elsewhere/program");
      EXPECT_EQ(c.program(), "/opt/elsewhere/program");
    }
    ScopedEnv empty(c.variable, "");
    EXPECT_EQ(c.program(), bin / c.name);
    ScopedEnv unset(c.variable, std::nullopt);
    EXPECT_EQ(c.program(), bin / c.name);
  }
}

}  // namespace
}  // namespace zantrel::release
