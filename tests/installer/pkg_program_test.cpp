// za-anpr-pkg as its callers run it: the real program, a temporary HOME,
// feeds made at test time (folders and a loopback server), the build's own
// release archive packed as 1.0.0 and 1.1.0.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>

#include "common/process.h"
#include "common/runtime_store.h"
#include "fixtures/http_stub.h"
#include "fixtures/release_feed.h"
#include "fixtures/temp_home.h"
#include "fixtures/terminal.h"

using namespace zantrel;
using namespace zantrel::testkit;
namespace fs = std::filesystem;

namespace {

// Holds the exit status and the captured standard output and error of one child process.
struct PkgRun {
  int status = -1;
  std::string out, err;
};

// Standard input is the null stream, so a program that prompts sees end of input instead of
// waiting. env lists changes applied over this process's environment, and a nullopt value removes
// a variable, as the tests use it.
PkgRun run_program(const std::vector<std::string>& argv, const process::EnvChanges& env = {}) {
  process::RunOptions options;
  options.env = env;
  options.in = process::Stream::null();
  const auto r = process::run(argv, options);
  return {r.status.returncode, r.out, r.err};
}

PkgRun pkg(std::vector<std::string> args, const process::EnvChanges& env = {}) {
  // The path of the built za-anpr-pkg becomes argv[0], ahead of the given arguments.
  args.insert(args.begin(), pkg_program().string());
  return run_program(args, env);
}

// Everything under `root`: path, kind, size or link target.
std::map<std::string, std::string> snapshot(const fs::path& root) {
  // The map records each path's kind and either its size or its link target. Comparing two
  // snapshots therefore detects any added, removed, resized or retargeted entry. A missing root
  // gives an empty map instead of an error.
  std::map<std::string, std::string> out;
  std::error_code ec;
  if (!fs::exists(root, ec)) return out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const std::string rel = it->path().lexically_relative(root).string();
    // is_symlink is tested first because is_regular_file on a directory entry follows links. Links
    // to folders are not descended into.
    if (it->is_symlink()) out[rel] = "-> " + fs::read_symlink(it->path()).string();
    else if (it->is_regular_file()) out[rel] = std::to_string(it->file_size()) + " bytes";
    else out[rel] = "dir";
  }
  return out;
}

// Trailing newlines are dropped first, so "a\nb\n" gives "b". Text without a newline is returned
// whole, and empty text stays empty.
std::string last_line(const std::string& text) {
  std::string t = text;
  while (!t.empty() && t.back() == '\n') t.pop_back();
  return t.substr(t.rfind('\n') == std::string::npos ? 0 : t.rfind('\n') + 1);
}

// Each test gets its own HOME, so the default prefix is HOME/.zantrel/pkg. prefix and feed are
// built from home and work, which is why those two are declared first.
struct PackageInstall : ::testing::Test {
  TempHome home;
  TempDir work;
  FeedFolder feed{work / "feed", "zantrel-anpr"};
  fs::path prefix = home.path() / ".zantrel" / "pkg";

  process::EnvChanges folder_feed() const { return {{"ZANTREL_RELEASE_FEED", feed.path().string()}}; }
};

}  // namespace

TEST_F(PackageInstall, InstallThenUpgradeSwitchesCurrentAndKeepsTheOldRelease) {
  // Unsetting the variable removes any feed inherited from the test run, so the missing-feed error
  // is certain to appear.
  const PkgRun no_feed = pkg({"install", "--upgrade", "zantrel-anpr"}, {{"ZANTREL_RELEASE_FEED", std::nullopt}});
  EXPECT_EQ(no_feed.status, 1);
  EXPECT_EQ(no_feed.err, "ERROR: no release feed configured (set ZANTREL_RELEASE_FEED)\n");
  EXPECT_FALSE(fs::exists(prefix / "current"));

  // Nothing installed: standard output stays empty, standard error says so.
  const PkgRun none = pkg({"list"});
  EXPECT_EQ(none.status, 0);
  EXPECT_EQ(none.out, "");
  EXPECT_EQ(none.err, "Nothing is installed: no zantrel-anpr release in " + prefix.string() + " and no runtime in " +
                          runtime_store::store_dir().string() + "\n");

  feed.add("1.0.0", release_archive("1.0.0"));
  const PkgRun first = pkg({"install", "--upgrade", "zantrel-anpr"}, folder_feed());
  // ASSERT stops the test here, so the later checks never run against a failed install.
  ASSERT_EQ(first.status, 0) << first.err;
  // Every install ends by naming the programs' folder.
  const std::string bin = (prefix / "current" / "bin").string();
  const std::string programs = "Programs: " + bin + " (add it to PATH: export PATH=\"" + bin + ":$PATH\")\n";
  // Only the tail from "Successfully" on is compared, because download and unpacking messages come
  // before it.
  EXPECT_EQ(first.out.substr(first.out.rfind("Successfully")), "Successfully installed zantrel-anpr 1.0.0\n" + programs);
  EXPECT_EQ(first.out.find('\r'), std::string::npos) << "no progress line in a pipe";
  // current is a relative link into versions. The upgrade below re-points it while versions/1.0.0
  // stays in place.
  EXPECT_EQ(fs::read_symlink(prefix / "current"), "versions/1.0.0");
  EXPECT_EQ(pkg({"list"}).out, "zantrel-anpr 1.0.0\n");
  EXPECT_EQ(pkg({"list"}).err, "");
  // Without --upgrade, an installed release satisfies the request. Only that line and the programs
  // line are printed.
  EXPECT_EQ(pkg({"install", "zantrel-anpr"}, folder_feed()).out,
            "Requirement already satisfied: zantrel-anpr 1.0.0\n" + programs);

  // 1.1.0 appears; the upgrade comes from the feed behind a loopback server.
  feed.add("1.1.0", release_archive("1.1.0"));
  // The same feed folder is now served over loopback HTTP, so the upgrade also covers the HTTP
  // path.
  StubServer server;
  serve_folder(server, feed.path(), "/feed");
  const process::EnvChanges served{{"ZANTREL_RELEASE_FEED", server.url() + "/feed"}};
  const PkgRun upgrade = pkg({"install", "--upgrade", "zantrel-anpr"}, served);
  ASSERT_EQ(upgrade.status, 0) << upgrade.err;
  EXPECT_EQ(upgrade.out.substr(upgrade.out.rfind("Successfully")),
            "Successfully installed zantrel-anpr 1.1.0 (was 1.0.0)\n" + programs);
  EXPECT_EQ(fs::read_symlink(prefix / "current"), "versions/1.1.0");
  // Exactly one GET is made for the archive: the download is neither repeated nor retried.
  EXPECT_EQ(server.requests("GET", "/feed/zantrel-anpr-1.1.0-linux-x86_64.tar.gz").size(), 1u);

  // Both releases run, each reporting its own version.
  EXPECT_EQ(run_program({(prefix / "current/bin/za-anpr").string(), "--version"}).out, "Zantrel ANPR CLI v1.1.0\n");
  EXPECT_EQ(run_program({(prefix / "versions/1.0.0/bin/za-anpr").string(), "--version"}).out,
            "Zantrel ANPR CLI v1.0.0\n");
  EXPECT_EQ(pkg({"list"}).out, "zantrel-anpr 1.1.0\n");

  // A forced reinstall of the running release swaps its folder in one step.
  const PkgRun forced = pkg({"install", "--force-reinstall", "zantrel-anpr"}, served);
  // There is no "(was ...)" part because the version did not change.
  EXPECT_EQ(forced.out.substr(forced.out.rfind("Successfully")), "Successfully installed zantrel-anpr 1.1.0\n" + programs);
  EXPECT_EQ(run_program({(prefix / "current/bin/za-anpr").string(), "--version"}).out, "Zantrel ANPR CLI v1.1.0\n");

  // Clears the request log, so the checks below see only the next run's requests.
  server.clear_requests();
  const PkgRun again = pkg({"install", "--upgrade", "zantrel-anpr"}, served);
  // With --upgrade and nothing newer in the feed, the output is only the satisfied line plus the
  // programs line.
  EXPECT_EQ(again.out, "Requirement already satisfied: zantrel-anpr 1.1.0\n" + programs);
  // The index was read, and nothing fetched.
  EXPECT_FALSE(server.requests("GET", "/feed/index.json").empty());
  EXPECT_TRUE(server.requests("GET", "/feed/zantrel-anpr-1.1.0-linux-x86_64.tar.gz").empty());
  // The old release is still on disk after two installs of 1.1.0.
  EXPECT_EQ(snapshot(prefix / "versions").count("1.0.0/bin/za-anpr"), 1u);
  // Nothing staged is left behind.
  for (const auto& [path, what] : snapshot(prefix))
    EXPECT_TRUE(path == ".lock" || path.front() != '.') << path;
}

TEST_F(PackageInstall, OnATerminalTheDownloadShowsItsProgress) {
  feed.add("1.0.0", release_archive("1.0.0"));
  StubServer server;
  serve_folder(server, feed.path(), "/feed");
  const std::string file = "zantrel-anpr-1.0.0-linux-x86_64.tar.gz";
  // The size text is computed the way the progress line prints it: bytes divided by 1048576 with
  // one decimal. For example, 3670016 bytes gives 3.5.
  const std::string size = [&] {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", static_cast<double>(fs::file_size(feed.path() / file)) / 1048576.0);
    return std::string(text);
  }();
  // Both the folder feed and the HTTP feed must draw progress. Each run installs into a fresh
  // prefix, so the second run is not already satisfied.
  for (const std::string& location : {feed.path().string(), server.url() + "/feed"}) {
    SCOPED_TRACE(location);
    TempDir other;
    const std::string seen = run_on_terminal(
        {pkg_program().string(), "install", "--prefix", (other / "p").string(), "zantrel-anpr"}, work.path(),
        {{"ZANTREL_RELEASE_FEED", location}});
    // The model downloads' line: the last drawing shows the whole file, then the line ends.
    EXPECT_NE(seen.find("\r" + file + ": " + size + "/" + size + " MB (100%)\r\n"), std::string::npos) << seen;
    // The success line is second to last on the screen, followed by the programs line.
    const auto shown = screen_lines(seen);
    ASSERT_GE(shown.size(), 2u) << seen;
    EXPECT_EQ(shown[shown.size() - 2], "Successfully installed zantrel-anpr 1.0.0");
  }
}

TEST_F(PackageInstall, PrefixOptionAndUsageErrors) {
  feed.add("1.0.0", release_archive("1.0.0"));
  const fs::path other = work / "opt" / "zantrel";
  // This uses the --prefix=VALUE form. The list call below uses the two-word form.
  const PkgRun r = pkg({"install", "--prefix=" + other.string(), "--upgrade", "zantrel-anpr"}, folder_feed());
  ASSERT_EQ(r.status, 0) << r.err;
  // The release carries za-anpr-pkg itself in its bin folder. The default prefix is not created.
  EXPECT_TRUE(fs::exists(other / "current" / "bin" / "za-anpr-pkg"));
  EXPECT_FALSE(fs::exists(prefix));
  EXPECT_EQ(pkg({"list", "--prefix", other.string()}).out, "zantrel-anpr 1.0.0\n");

  // Every entry is a usage error: no command, an unknown command, a missing or extra package name,
  // an unknown option, --prefix without a value, uninstall with --prefix, list with an argument, a
  // zero or non-integer unpacked limit, and that limit given to list.
  const std::vector<std::vector<std::string>> usage_errors{
      {}, {"upgrade"}, {"install"}, {"install", "--upgrade", "a", "b"}, {"install", "--bogus", "zantrel-anpr"},
      {"install", "--prefix"}, {"uninstall", "--prefix", "x", "onnxruntime"}, {"list", "extra"},
      {"install", "--max-unpacked-bytes", "0", "zantrel-anpr"}, {"install", "--max-unpacked-bytes=1e9", "zantrel-anpr"},
      {"list", "--max-unpacked-bytes", "5"}};
  for (const auto& args : usage_errors) {
    const PkgRun u = pkg(args);
    EXPECT_EQ(u.status, 2) << ::testing::PrintToString(args);
    // rfind with position 0 returns 0 only when the text starts with the usage prefix.
    EXPECT_EQ(u.err.rfind("usage: za-anpr-pkg", 0), 0u) << u.err;
  }
}

TEST_F(PackageInstall, BadReleasesFailWithTheirReasonAndChangeNothing) {
  feed.add("1.0.0", release_archive("1.0.0"));
  // Installs 1.0.0 as the baseline. Every failed upgrade below must leave this install exactly as
  // it is now.
  ASSERT_EQ(pkg({"install", "zantrel-anpr"}, folder_feed()).status, 0);
  const auto before = snapshot(prefix);

  const std::string good = release_archive("1.1.0").string();
  const std::string bytes = read_file(good);
  write_file(work / "cut.tar.gz", bytes.substr(0, bytes.size() / 2));
  // The second entry climbs far above its folder. The expected reason is the unsafe-archive
  // refusal.
  write_archive(work / "hostile.tar.gz", {{"zantrel-anpr-2.0.0/VERSION", ArchiveEntry::Kind::File, "2.0.0\n"},
                                          {"zantrel-anpr-2.0.0/../../../../escaped", ArchiveEntry::Kind::File, "x"}});
  // The archive holds a character device entry, so it must fail with the device message.
  write_archive(work / "setuid.tar.gz",
                {{"zantrel-anpr-2.0.0/VERSION", ArchiveEntry::Kind::File, "2.0.0\n"},
                 {"zantrel-anpr-2.0.0/bin/dev", ArchiveEntry::Kind::CharDevice, ""}});
  // Each case publishes a broken 2.0.0 in a different way. The ways are: a truncated archive, a
  // wrong digest, a wrong size, an escaping entry, a device, a good 1.1.0 archive published as
  // 2.0.0 (so its VERSION disagrees), and a file listed in the index but missing.
  const struct {
    const char* name;
    std::function<void(FeedFolder&)> add;
    const char* reason;
  } cases[] = {
      {"corrupt", [&](FeedFolder& f) { f.add("2.0.0", work / "cut.tar.gz"); }, "corrupt archive"},
      {"checksum", [&](FeedFolder& f) { f.add("2.0.0", good, "r.tar.gz", std::string(64, 'e')); },
       "checksum mismatch for r.tar.gz"},
      {"size", [&](FeedFolder& f) { f.add("2.0.0", good, "r.tar.gz", "", 1000); }, "size mismatch for r.tar.gz"},
      {"hostile", [&](FeedFolder& f) { f.add("2.0.0", work / "hostile.tar.gz"); }, "unsafe archive"},
      {"device", [&](FeedFolder& f) { f.add("2.0.0", work / "setuid.tar.gz"); }, "is a device"},
      {"version", [&](FeedFolder& f) { f.add("2.0.0", good, "r.tar.gz"); }, "holds version 1.1.0"},
      {"missing file",
       [&](FeedFolder& f) {
         // The index lists the file and then it is deleted, so the feed points at something that
         // cannot be read.
         f.add("2.0.0", good, "gone.tar.gz");
         fs::remove(f.path() / "gone.tar.gz");
       },
       "cannot read"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh feed folder is used per case, so no case's 2.0.0 carries over to the next. 1.0.0
    // sits beside it, which makes 2.0.0 the upgrade target.
    FeedFolder bad(work / ("bad" + std::to_string(n++)), "zantrel-anpr");
    bad.add("1.0.0", release_archive("1.0.0"));
    c.add(bad);
    const PkgRun r = pkg({"install", "--upgrade", "zantrel-anpr"}, {{"ZANTREL_RELEASE_FEED", bad.path().string()}});
    EXPECT_EQ(r.status, 1);
    // Whatever else is printed, the last line of standard error is the ERROR line.
    EXPECT_EQ(last_line(r.err).rfind("ERROR: ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find(c.reason), std::string::npos) << r.err;
    EXPECT_EQ(snapshot(prefix), before);
  }
  // These are the places an escaping entry could reach. None of them may hold the file.
  EXPECT_FALSE(fs::exists(home.path() / "escaped"));
  EXPECT_FALSE(fs::exists(work / "escaped"));
  EXPECT_FALSE(fs::exists(fs::path("/tmp/escaped")));
}

TEST_F(PackageInstall, SizeBombsLongVersionsAndNamesFromTheArchiveAreContained) {
  feed.add("1.0.0", release_archive("1.0.0"));
  ASSERT_EQ(pkg({"install", "zantrel-anpr"}, folder_feed()).status, 0);
  const auto before = snapshot(prefix);

  using K = ArchiveEntry::Kind;
  // The noise is 100000 bytes from a fixed-seed generator, so every run packs the same content. It
  // alone exceeds the 50000-byte limit given below, while the small VERSION entry fits.
  std::string noise(100000, '\0');
  std::uint32_t x = 7;
  for (char& c : noise) c = static_cast<char>((x = x * 1103515245u + 12345u) >> 24);
  // Expected messages show control characters escaped, as \x1b, \r and \n. That keeps the message
  // on one line and stops escape sequences reaching the terminal. Only the first 64 characters of
  // VERSION are read: "2.0.0" plus 59 A's.
  const struct {
    const char* name;
    std::vector<ArchiveEntry> entries;
    std::vector<std::string> options;
    std::string reason;
  } cases[] = {
      // 4 MiB of zeros in an archive of a few kilobytes.
      {"bomb",
       {{"zantrel-anpr-2.0.0/VERSION", K::File, "2.0.0\n"}, {"zantrel-anpr-2.0.0/zeros", K::File, std::string(4 << 20, '\0')}},
       {},
       "ERROR: archive too large: it unpacks to more than "},
      {"over the limit given",
       {{"zantrel-anpr-2.0.0/VERSION", K::File, "2.0.0\n"}, {"zantrel-anpr-2.0.0/noise", K::File, noise}},
       {"--max-unpacked-bytes", "50000"},
       "ERROR: archive too large: it unpacks to more than the 50000 bytes allowed; refused at "
       "'zantrel-anpr-2.0.0/noise'"},
      // Unpacked (the limit allows it), but only the start of VERSION is read.
      {"a megabyte of VERSION",
       {{"zantrel-anpr-2.0.0/VERSION", K::File, "2.0.0" + std::string(1 << 20, 'A') + "\n"}},
       {"--max-unpacked-bytes=100000000"},
       "ERROR: the archive of zantrel-anpr 2.0.0 holds version 2.0.0" + std::string(59, 'A') + "\n"},
      {"control characters in VERSION",
       {{"zantrel-anpr-2.0.0/VERSION", K::File, "2.0.0\x1b[2J\rX\n"}},
       {},
       "ERROR: the archive of zantrel-anpr 2.0.0 holds version 2.0.0\\x1b[2J\\rX\n"},
      {"control characters in a member's name",
       {{"zantrel-anpr-2.0.0/VERSION", K::File, "2.0.0\n"},
        {"zantrel-anpr-2.0.0/\nSuccessfully installed\x1b[2J/../../x", K::File, "x"}},
       {},
       "ERROR: unsafe archive: entry 'zantrel-anpr-2.0.0/\\nSuccessfully installed\\x1b[2J/../../x' has a '..' component\n"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path archive = work / ("bad" + std::to_string(n) + ".tar.gz");
    write_archive(archive, c.entries);
    FeedFolder bad(work / ("feed" + std::to_string(n++)), "zantrel-anpr");
    bad.add("2.0.0", archive);
    // Per-case options are appended after the package name.
    std::vector<std::string> args{"install", "--upgrade", "zantrel-anpr"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    const PkgRun r = pkg(args, {{"ZANTREL_RELEASE_FEED", bad.path().string()}});
    EXPECT_EQ(r.status, 1);
    // The reason must start at the very beginning of standard error, with nothing printed before
    // it.
    EXPECT_EQ(r.err.rfind(c.reason, 0), 0u) << r.err.substr(0, 500);
    // Exactly one newline is allowed, so the whole of standard error is that one line. This holds
    // even for the megabyte VERSION and the member name containing a newline.
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err.substr(0, 500);
    // No raw escape byte from the archive reaches standard error.
    EXPECT_EQ(r.err.find('\x1b'), std::string::npos);
    EXPECT_EQ(r.out.find("Successfully"), std::string::npos) << r.out;
    EXPECT_EQ(snapshot(prefix), before);
  }
}

// A prefix on a small file system of its own (a tmpfs in a private mount
// namespace): too small for the download, then too small for the unpacked files.
TEST_F(PackageInstall, NoSpaceFailsCleanly) {
  feed.add("1.0.0", release_archive("1.0.0"));
  const auto archive_size = fs::file_size(release_archive("1.0.0"));
  const fs::path mount = work / "small";
  fs::create_directories(mount);
  // Two sizes are tried, in whole megabytes with integer division. Half the archive leaves too
  // little room to download. One and a half times it leaves room for the archive but not for its
  // unpacked files. For example, a 10000000-byte archive gives 5 and 15.
  for (const auto megabytes : {archive_size / 2 / 1000000, archive_size * 3 / 2 / 1000000}) {
    SCOPED_TRACE(megabytes);
    // Inside the private mount namespace, a tmpfs of that size is mounted over mount, and exit 77
    // reports that mounting failed. After the install, find prints anything left there besides the
    // lock, p and p/versions. The install's own status is passed on as the exit code.
    const std::string script = "mount -t tmpfs -o size=" + std::to_string(megabytes) + "m tmpfs '" + mount.string() +
                               "' || exit 77; '" + pkg_program().string() + "' install --prefix '" +
                               (mount / "p").string() + "' zantrel-anpr; status=$?; find '" + mount.string() +
                               "' -mindepth 1 -not -name .lock -not -path '*/p' -not -path '*/p/versions'; "
                               "exit $status";
    const PkgRun r = run_program({"unshare", "-m", "sh", "-c", script}, folder_feed());
    // The test is skipped where no mount namespace can be made.
    if (r.status == 77 || r.err.find("unshare failed") != std::string::npos) GTEST_SKIP() << "no mount namespace here";
    EXPECT_EQ(r.status, 1) << r.err;
    std::string reason = last_line(r.err);
    // The text is lower-cased, so the check matches the message however it is capitalised.
    for (char& c : reason) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_NE(reason.find("no space left"), std::string::npos) << r.err;
    // Room for the download but not for the files: the unpacking is held to
    // the free space before it fills the file system.
    if (megabytes > archive_size / 1000000) {
      EXPECT_NE(reason.find("the archive unpacks to more than the"), std::string::npos) << r.err;
    }
    EXPECT_EQ(r.out.find("Successfully"), std::string::npos) << r.out;
    // find writes leftovers to standard output. Any path under the mount appearing there means
    // partial files were left behind.
    EXPECT_EQ(r.out.find(mount.string()), std::string::npos) << "left behind: " << r.out;
  }
}

// Uses a private HOME, so the store is HOME/.zantrel/runtimes. The runtime feed is a folder
// holding one sub-feed per runtime name.
struct RuntimeStore : ::testing::Test {
  TempHome home;
  TempDir work;
  fs::path feed_dir = work / "runtimes";
  fs::path store = home.path() / ".zantrel" / "runtimes";

  process::EnvChanges feed() const { return {{"ZANTREL_RUNTIME_FEED", feed_dir.string()}}; }
  // Adds one version of a runtime to its own feed, always under the name libonnxruntime.so.1. A
  // non-empty sha replaces the digest the index would otherwise give.
  void publish(const std::string& name, const std::string& version, const fs::path& library, std::string sha = {}) {
    FeedFolder(feed_dir / name, name).add(version, library, "libonnxruntime.so.1", std::move(sha));
  }
  // Returns "(none)" when there is no active file, which keeps that case distinct from an empty
  // file.
  std::string active() const {
    std::error_code ec;
    return fs::exists(store / "active", ec) ? read_file(store / "active") : "(none)";
  }
};

TEST_F(RuntimeStore, InstallAlreadyInstalledReinstallAndUninstall) {
  publish("onnxruntime-gpu", "1.30.0", fake_runtime_library());
  const PkgRun first = pkg({"install", "onnxruntime-gpu"}, feed());
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(last_line(first.out), "Successfully installed onnxruntime-gpu 1.30.0");
  EXPECT_EQ(active(), "onnxruntime-gpu\n");
  EXPECT_EQ(read_file(store / "onnxruntime-gpu/lib/libonnxruntime.so.1"), read_file(fake_runtime_library()));
  EXPECT_EQ(read_file(store / "onnxruntime-gpu/METADATA"), "Name: onnxruntime-gpu\nVersion: 1.30.0\n");

  // Already there: nothing fetched, but it becomes the runtime in use again.
  fs::remove(store / "active");
  // With 1.30.0 already installed, a plain install fetches nothing even though 1.30.1 is now
  // published. It only writes the active file again.
  publish("onnxruntime-gpu", "1.30.1", fake_runtime_without_api());
  EXPECT_EQ(pkg({"install", "onnxruntime-gpu"}, feed()).out, "Requirement already satisfied: onnxruntime-gpu 1.30.0\n");
  EXPECT_EQ(active(), "onnxruntime-gpu\n");
  // --force-reinstall fetches the newest published version, replacing the library with the copy
  // that lacks the API.
  const PkgRun forced = pkg({"install", "--force-reinstall", "onnxruntime-gpu"}, feed());
  ASSERT_EQ(forced.status, 0) << forced.err;
  EXPECT_EQ(last_line(forced.out), "Successfully installed onnxruntime-gpu 1.30.1");
  EXPECT_EQ(read_file(store / "onnxruntime-gpu/lib/libonnxruntime.so.1"), read_file(fake_runtime_without_api()));

  publish("onnxruntime", "1.29.0", bundled_runtime_library());
  // Names match regardless of case. Installing a runtime makes it the active one, replacing
  // onnxruntime-gpu.
  ASSERT_EQ(pkg({"install", "ONNXRuntime"}, feed()).status, 0);
  EXPECT_EQ(active(), "onnxruntime\n");
  // list prints one line per runtime, in name order.
  EXPECT_EQ(pkg({"list"}).out, "onnxruntime 1.29.0\nonnxruntime-gpu 1.30.1\n");

  // Removing the active runtime clears `active`: new processes use the bundled one.
  const PkgRun removed = pkg({"uninstall", "onnxruntime", "-y"});
  EXPECT_EQ(removed.status, 0);
  EXPECT_EQ(removed.out, "Successfully uninstalled onnxruntime 1.29.0\n");
  EXPECT_EQ(active(), "(none)");
  EXPECT_EQ(pkg({"list"}).out, "onnxruntime-gpu 1.30.1\n");
  ASSERT_EQ(pkg({"install", "onnxruntime-gpu"}, feed()).status, 0);
  ASSERT_EQ(pkg({"uninstall", "-y", "onnxruntime-gpu"}).status, 0);
  // Removing a runtime that is not installed is not an error: the status is 0, with a warning on
  // standard error.
  const PkgRun gone = pkg({"uninstall", "onnxruntime-gpu", "-y"});
  EXPECT_EQ(gone.status, 0);
  EXPECT_EQ(gone.err, "WARNING: Skipping onnxruntime-gpu as it is not installed.\n");
  EXPECT_EQ(pkg({"list"}).out, "");
  // After the last uninstall only the empty lock file remains in the store.
  EXPECT_EQ(snapshot(store), (std::map<std::string, std::string>{{".lock", "0 bytes"}}));
}

TEST_F(RuntimeStore, RefusalsAndFailedInstallsLeaveTheStoreAsItWas) {
  publish("onnxruntime-gpu", "1.30.0", fake_runtime_library());
  ASSERT_EQ(pkg({"install", "onnxruntime-gpu"}, feed()).status, 0);
  const auto before = snapshot(store);

  // This runtime is published with a wrong digest, so fetching it must fail the checksum.
  publish("onnxruntime", "1.29.0", bundled_runtime_library(), std::string(64, 'a'));
  const struct {
    std::vector<std::string> args;
    process::EnvChanges env;
    const char* reason;
  } cases[] = {
      {{"install", "onnxruntime"}, feed(), "checksum mismatch for libonnxruntime.so.1"},
      {{"install", "--force-reinstall", "onnxruntime"}, {{"ZANTREL_RUNTIME_FEED", (work / "nowhere").string()}},
       "cannot read the feed index"},
      {{"install", "onnxruntime-directml"}, feed(), "no DirectML runtime exists for Linux"},
      {{"uninstall", "onnxruntime-directml", "-y"}, {}, "no DirectML runtime exists for Linux"},
      {{"install", "huggingface_hub"}, feed(), "unknown package 'huggingface_hub'"},
      {{"uninstall", "zantrel-anpr", "-y"}, {}, "not removed by za-anpr-pkg"},
  };
  // The cases are: a checksum mismatch, an unreadable feed folder, DirectML names refused for both
  // install and uninstall, an unknown package, and the main package, which this program will not
  // uninstall.
  for (const auto& c : cases) {
    const PkgRun r = pkg(c.args, c.env);
    EXPECT_EQ(r.status, 1) << ::testing::PrintToString(c.args);
    EXPECT_EQ(last_line(r.err).rfind("ERROR: ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find(c.reason), std::string::npos) << r.err;
    // Every refusal leaves the store exactly as the earlier install of onnxruntime-gpu left it.
    EXPECT_EQ(snapshot(store), before) << ::testing::PrintToString(c.args);
  }
  EXPECT_EQ(active(), "onnxruntime-gpu\n");
}

// Without a runtime feed the library comes from npm: a stand-in `npm` on PATH
// packs the bundled CPU library as the registry's package would hold it.
TEST_F(RuntimeStore, NpmSourceIsCheckedAgainstThePinnedDigest) {
  // The script on PATH records its arguments and then its working folder. When FAKE_NPM_FAIL is
  // set it exits 1 with npm-style errors. Otherwise it puts the library under
  // package/Plugins/Linux/x64 in a tarball in the --pack-destination folder, adding one byte when
  // FAKE_NPM_TAMPER is set, and prints the tarball name.
  const fs::path bin = work / "bin";
  write_file(bin / "npm", R"(#!/bin/sh
printf '%s\n' "$@" > "$FAKE_NPM_ARGS"
pwd >> "$FAKE_NPM_ARGS"
if [ -n "$FAKE_NPM_FAIL" ]; then echo "npm ERR! code E404" >&2; echo "npm ERR! 404 Not Found" >&2; exit 1; fi
dest=""
while [ $# -gt 0 ]; do [ "$1" = "--pack-destination" ] && dest="$2"; shift; done
tmp="$dest/.fake"
mkdir -p "$tmp/package/Plugins/Linux/x64"
cp "$FAKE_NPM_LIBRARY" "$tmp/package/Plugins/Linux/x64/libonnxruntime.so"
[ -n "$FAKE_NPM_TAMPER" ] && printf 'x' >> "$tmp/package/Plugins/Linux/x64/libonnxruntime.so"
tar cf "$dest/com.github.asus4.onnxruntime-0.4.9.tgz" -C "$tmp" package
rm -rf "$tmp"
echo com.github.asus4.onnxruntime-0.4.9.tgz
)");
  // owner_all makes the script executable, for its owner only.
  fs::permissions(bin / "npm", fs::perms::owner_all);
  // The script's folder goes first on PATH. The runtime feed is unset, so the npm source is the
  // one used.
  process::EnvChanges env{{"PATH", bin.string() + ":" + std::getenv("PATH")},
                          {"ZANTREL_RUNTIME_FEED", std::nullopt},
                          {"FAKE_NPM_ARGS", (work / "npm-args").string()},
                          {"FAKE_NPM_LIBRARY", bundled_runtime_library().string()}};

  // Returns a copy of env with one of the script's flags set to 1.
  auto with = [&](const char* name) {
    auto e = env;
    e[name] = "1";
    return e;
  };
  // One appended byte must fail the check against the pinned digest.
  const PkgRun tampered = pkg({"install", "onnxruntime"}, with("FAKE_NPM_TAMPER"));
  EXPECT_EQ(tampered.status, 1);
  EXPECT_NE(tampered.err.find("checksum mismatch for the library of com.github.asus4.onnxruntime@0.4.9"),
            std::string::npos)
      << tampered.err;
  // npm's exit code and its standard error are quoted in the message.
  const PkgRun failing = pkg({"install", "onnxruntime"}, with("FAKE_NPM_FAIL"));
  EXPECT_EQ(failing.status, 1);
  EXPECT_NE(failing.err.find("npm pack com.github.asus4.onnxruntime@0.4.9 failed (exit code 1):\nnpm ERR! code E404\n"
                             "npm ERR! 404 Not Found"),
            std::string::npos)
      << failing.err;
  // Neither failure left anything in the store besides the lock.
  EXPECT_EQ(snapshot(store), (std::map<std::string, std::string>{{".lock", "0 bytes"}}));

  const PkgRun good = pkg({"install", "onnxruntime"}, env);
  ASSERT_EQ(good.status, 0) << good.err;
  EXPECT_EQ(last_line(good.out), "Successfully installed onnxruntime 1.29.0");
  // The library packed as libonnxruntime.so is stored byte for byte as libonnxruntime.so.1.
  EXPECT_EQ(read_file(store / "onnxruntime/lib/libonnxruntime.so.1"), read_file(bundled_runtime_library()));
  EXPECT_EQ(active(), "onnxruntime\n");
  // npm was asked for the pinned package, with no scripts, in a work folder of the store.
  const std::string args = read_file(work / "npm-args");
  // The flags come before --pack-destination, in this order.
  EXPECT_EQ(args.substr(0, args.find("--pack-destination")), "pack\n--ignore-scripts\n--silent\n");
  // The package name is the last argument. The line after it is the script's working folder, which
  // must be .npm-onnxruntime inside the store.
  EXPECT_NE(args.find("\ncom.github.asus4.onnxruntime@0.4.9\n" + store.string() + "/.npm-onnxruntime"),
            std::string::npos)
      << args;
  // The work folder is gone.
  std::vector<std::string> names;
  // Only the lock, the active file and the installed runtime remain. The work folder has been
  // removed.
  for (const auto& [path, what] : snapshot(store)) names.push_back(path);
  EXPECT_EQ(names, (std::vector<std::string>{".lock", "active", "onnxruntime", "onnxruntime/METADATA",
                                             "onnxruntime/lib", "onnxruntime/lib/libonnxruntime.so.1"}));
}
