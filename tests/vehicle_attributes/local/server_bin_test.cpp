// The llama-server program: lookup order, the start probe, installation from
// a loopback release service (variants, fallbacks, texts, marker, reuse,
// digests) and removal.
#include "vehicle_attributes/local/server_bin.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <thread>

#include "common/errors.h"
#include "fixtures/errors.h"
#include "fixtures/fake_llama.h"
#include "fixtures/llama_release.h"
#include "fixtures/loopback_hosts.h"
#include "local_env.h"
#include "vehicle_attributes/local/fetch.h"

namespace zantrel::mmc_local {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testkit::ArchiveMember;
using testkit::failure_of;
using testkit::Failure;
using testkit::LlamaReleaseService;
using testkit::ScopedEnv;
using testkit::ScriptedResponse;
using testkit::read_file;
using testkit::write_file;
using Type = ArchiveMember::Type;

// The platform the installs below are for (the release stand-in serves its
// programs), whatever this machine is.
const std::pair<std::string, std::string> kLinuxX64{"linux", "x64"};

// Joins the local environment with a release service. Tests that loop over cases build a fresh one
// on each pass, so the requests and bin_dir listings checked in one case never include those of an
// earlier case.
struct Install : test::LocalEnv {
  LlamaReleaseService release;

  // An nvidia-smi that exits 0 is what makes the auto choice treat a GPU as present: with it,
  // Linux asks for the vulkan asset and Windows for the cuda asset before falling back to cpu.
  void gpu() { test::script(tools / "nvidia-smi", "exit 0"); }
};

std::string file_text(const fs::path& path) { return read_file(path); }

// Polls up to 200 times at 10 ms, about 2 s in all. It succeeds once kill with signal 0 reports
// ESRCH (no such process) or once /proc shows the process as a zombie.
bool gone(pid_t pid) {
  for (int i = 0; i < 200; ++i) {
    if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    // The state letter sits one space after the last ')'. Searching from the end keeps a ')'
    // inside the command name from misplacing it.
    const auto close = line.rfind(')');
    if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z') return true;  // ended, unreaped
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// A release archive whose program sits in a subfolder: a script that
// answers --version, or the real fake server.
std::string script_tarball(const std::string& top, const std::string& body, const std::string& name = "llama-server") {
  // The program member is stored with mode 0644, so the installer must set the execute bit itself.
  // The README and the top folder put the program under build/bin, two levels down.
  return testkit::make_tar_gz({
      {.type = Type::Dir, .name = top + "/", .mode = 0755},
      {.type = Type::File, .name = top + "/README.md", .data = "llama.cpp"},
      {.type = Type::File, .name = top + "/build/bin/" + name, .data = "#!/bin/sh\n" + body + "\n", .mode = 0644},
  });
}

// Has no directory members, so extraction must create parent folders from the file paths. The
// library file checks that files beside the program are kept.
std::string fake_server_tarball(const std::string& top) {
  return testkit::make_tar_gz({
      {.type = Type::File, .name = top + "/bin/llama-server", .data = read_file(testkit::fake_llama_server_path()),
       .mode = 0644},
      {.type = Type::File, .name = top + "/bin/libggml.so", .data = "not really"},
  });
}

// Adds each source in turn, from lowest to highest precedence: the bare name,
// ZANTREL_LLAMA_SOURCE_BUILD, an executable in tools, the marker's path, then
// ZANTREL_LLAMA_SERVER. An explicit argument beats them all.
TEST(ServerBin, LookupOrder) {
  test::LocalEnv env;
  // With nothing set up, the bare program name comes back instead of an error.
  EXPECT_EQ(find_server_bin(), "llama-server");

  const fs::path built = test::script(env.home.path() / "src" / "llama-server", "exit 0");
  ScopedEnv source("ZANTREL_LLAMA_SOURCE_BUILD", built.string());
  EXPECT_EQ(find_server_bin(), built.string());

  // A file in tools without the execute bit is skipped, so the source build still wins.
  write_file(env.tools / "llama-server", "not executable");
  EXPECT_EQ(find_server_bin(), built.string());
  const fs::path on_path = test::script(env.tools / "llama-server", "exit 0");
  EXPECT_EQ(find_server_bin(), on_path.string());

  const fs::path registered = test::script(env.home.path() / "reg" / "llama-server", "exit 0");
  write_file(bin_marker(), "");
  EXPECT_EQ(find_server_bin(), on_path.string());  // an empty marker is passed over
  // Spaces and the newline around the marker's path are trimmed.
  write_file(bin_marker(), "  " + registered.string() + "\n");
  EXPECT_EQ(find_server_bin(), registered.string());

  // An override that names a missing file is ignored, and lookup falls through to the marker.
  ScopedEnv missing("ZANTREL_LLAMA_SERVER", (env.home.path() / "gone").string());
  EXPECT_EQ(find_server_bin(), registered.string());
  const fs::path chosen = test::script(env.home.path() / "chosen", "exit 0");
  ScopedEnv present("ZANTREL_LLAMA_SERVER", chosen.string());
  EXPECT_EQ(find_server_bin(), chosen.string());

  // An explicit argument is returned as given even when no such file exists. An empty one counts
  // as absent, the same as nullopt.
  EXPECT_EQ(find_server_bin("/no/such/llama-server"), "/no/such/llama-server");
  EXPECT_EQ(find_server_bin(""), chosen.string());
  EXPECT_EQ(_find_server_bin(std::nullopt), chosen.string());
}

// A program passes the probe if it exits 0, or if either output stream mentions a version,
// whatever its exit code. A silent nonzero exit or any other text fails.
TEST(ServerBin, StartProbe) {
  test::LocalEnv env;
  struct Case {
    std::string name, body;
    bool runs;
  } cases[] = {
      {"exit 0 in silence", "exit 0", true},
      {"version text and exit 1", "echo 'llama-server VERSION b100' >&2; exit 1", true},
      {"version on stdout", "echo version; exit 3", true},
      {"silent exit 1", "exit 1", false},
      {"other text", "echo 'usage: llama-server'; exit 2", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(_server_bin_runs(test::script(env.home.path() / "probe", c.body).string()), c.runs);
  }
  // A missing file, a file without the execute bit and a bare name that does not resolve all give
  // false rather than throwing.
  EXPECT_FALSE(_server_bin_runs((env.home.path() / "missing").string()));
  write_file(env.home.path() / "plain", "#!/bin/sh\nexit 0\n");
  EXPECT_FALSE(_server_bin_runs((env.home.path() / "plain").string()));
  EXPECT_FALSE(_server_bin_runs("llama-server"));  // not on PATH
  EXPECT_TRUE(_server_bin_runs(testkit::fake_llama_server_path().string()));
  {
    // The fake server reads these variables: exiting 1 with empty version text makes it fail the
    // probe.
    ScopedEnv fails(testkit::fake_llama::kVersionExit, "1");
    ScopedEnv text(testkit::fake_llama::kVersionText, "");
    EXPECT_FALSE(_server_bin_runs(testkit::fake_llama_server_path().string()));
  }

  // A program that hangs is given up, and it and what it started are gone.
  const fs::path pids = env.home.path() / "pids";
  // The script writes its own pid and the pid of its background sleep, then waits, so the probe
  // has to end the child as well as the shell.
  const fs::path hang = test::script(env.home.path() / "hang",
                                     "/bin/sleep 60 & echo $$ $! > " + pids.string() + "\nwait");
  const auto started = std::chrono::steady_clock::now();
  // A 300 ms timeout must end the probe long before the 60 s sleep would. The 10 s bound allows
  // for slow machines.
  EXPECT_FALSE(_server_bin_runs(hang.string(), 300ms));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  std::ifstream in(pids);
  pid_t shell = 0, sleeper = 0;
  in >> shell >> sleeper;
  ASSERT_GT(shell, 0);
  ASSERT_GT(sleeper, 0);
  // Both the shell and the sleep it started must be gone, so the probe cleans up beyond the direct
  // process.
  EXPECT_TRUE(gone(shell));
  EXPECT_TRUE(gone(sleeper));
}

// os_arch_from lowercases the system name and maps x86_64 and AMD64 to x64 and aarch64 to arm64.
// Other architectures pass through unchanged.
TEST(ServerBin, PlatformNamesAndAssets) {
  const std::pair<std::pair<const char*, const char*>, std::pair<const char*, const char*>> names[] = {
      {{"Linux", "x86_64"}, {"linux", "x64"}},     {{"Windows", "AMD64"}, {"windows", "x64"}},
      {{"Darwin", "arm64"}, {"darwin", "arm64"}},  {{"Linux", "aarch64"}, {"linux", "arm64"}},
      {{"FreeBSD", "riscv64"}, {"freebsd", "riscv64"}},
  };
  for (const auto& [raw, mapped] : names)
    EXPECT_EQ(os_arch_from(raw.first, raw.second), (std::pair<std::string, std::string>{mapped.first, mapped.second}));
  // The machine running the tests is expected to be Linux.
  EXPECT_EQ(_os_arch().first, "linux");

  struct Case {
    const char *system, *variant;
    std::optional<std::string> asset;
    std::string note;
  } cases[] = {
      {"linux", "cuda", std::nullopt,
       "no prebuilt CUDA build for Linux \u2014 build llama.cpp from source for CUDA speed"},
      {"linux", "vulkan", "llama-b5-bin-ubuntu-vulkan-x64.tar.gz", ""},
      {"linux", "cpu", "llama-b5-bin-ubuntu-x64.tar.gz", ""},
      {"linux", "Vulkan", "llama-b5-bin-ubuntu-x64.tar.gz", ""},
      {"darwin", "metal", "llama-b5-bin-macos-x64.tar.gz", ""},
      {"darwin", "cpu", "llama-b5-bin-macos-x64.tar.gz", ""},
      {"windows", "cuda", "llama-b5-bin-win-cuda-13.3-x64.zip", "may also need cudart-llama-bin-win-cuda-*.zip on PATH"},
      {"windows", "vulkan", "llama-b5-bin-win-cpu-x64.zip", ""},
      {"sunos", "cpu", std::nullopt, "unsupported platform sunos/x64"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.system) + "/" + c.variant);
    // For tag b5 on x64, Linux has no CUDA asset and names its builds ubuntu. Variant matching is
    // case-sensitive, so Vulkan gets the cpu asset. Darwin gets the same macos asset for every
    // variant. Windows vulkan maps to the cpu zip, and an unknown system gives no asset and a
    // note.
    const auto [asset, note] = _llama_asset("b5", c.system, "x64", c.variant);
    EXPECT_EQ(asset, c.asset);
    EXPECT_EQ(note, c.note);
  }
}

// Shallower matches win over deeper ones, and at equal depth the plain name beats .exe. A folder
// with the name does not match, and a missing root gives nullopt instead of an error.
TEST(ServerBin, FindInTreePrefersShallowAndPlainNames) {
  testkit::TempDir dir;
  const fs::path root = dir / "root";
  write_file(root / "a" / "b" / "llama-server", "deep");
  write_file(root / "a" / "llama-server.exe", "exe");
  EXPECT_EQ(_find_in_tree(root, "llama-server"), (root / "a" / "llama-server.exe").string());
  write_file(root / "a" / "llama-server", "plain");
  EXPECT_EQ(_find_in_tree(root, "llama-server"), (root / "a" / "llama-server").string());
  write_file(root / "llama-server", "top");
  EXPECT_EQ(_find_in_tree(root, "llama-server"), (root / "llama-server").string());
  fs::create_directories(dir / "only-dirs" / "llama-server");
  EXPECT_EQ(_find_in_tree(dir / "only-dirs", "llama-server"), std::nullopt);
  EXPECT_EQ(_find_in_tree(dir / "missing", "llama-server"), std::nullopt);
}

// With no GPU, auto becomes cpu. The latest tag is asked for once, with the User-Agent header, and
// the program is unpacked under bin_dir/llama-b100-cpu, made executable, and its path written to
// the marker.
TEST(ServerBin, InstallsRegistersAndIsThenFoundAsExisting) {
  Install env;
  env.release.latest("b100");
  env.release.asset("b100", "llama-b100-bin-ubuntu-x64.tar.gz", fake_server_tarball("llama-b100"));

  const LlamaServerInstall installed = download_server_bin(kLinuxX64, "auto");
  const fs::path exe = bin_dir() / "llama-b100-cpu" / "llama-b100" / "bin" / "llama-server";
  EXPECT_EQ(installed.path, exe.string());
  EXPECT_EQ(installed.variant, "cpu");
  EXPECT_EQ(installed.tag, "b100");
  EXPECT_EQ(installed.note, "");
  EXPECT_EQ(fs::status(exe).permissions(), fs::perms(0755));
  EXPECT_EQ(file_text(bin_marker()), exe.string());
  EXPECT_EQ(test::listing(bin_dir()),
            (std::vector<std::string>{"llama-b100-cpu", "llama-b100-cpu/llama-b100", "llama-b100-cpu/llama-b100/bin",
                                      "llama-b100-cpu/llama-b100/bin/libggml.so",
                                      "llama-b100-cpu/llama-b100/bin/llama-server", "llama_server_path.txt"}));
  const auto latest = env.release.stub().requests("GET", LlamaReleaseService::kLatestPath);
  ASSERT_EQ(latest.size(), 1u);
  EXPECT_EQ(latest[0].header("User-Agent"), "zantrel-anpr");
  EXPECT_EQ(env.release.download_requests(), 1);

  // The second call finds the registered program before asking the network. It returns it as
  // existing and ignores the variant and tag passed in.
  env.release.stub().clear_requests();
  const LlamaServerInstall again = download_server_bin(kLinuxX64, "vulkan", "b999");
  EXPECT_EQ(again.path, exe.string());
  EXPECT_EQ(again.variant, "existing");
  EXPECT_EQ(again.tag, std::nullopt);
  EXPECT_EQ(again.note, "already available");
  EXPECT_TRUE(env.release.stub().requests().empty());
  EXPECT_EQ(find_server_bin(), exe.string());
}

// Every asset answers 404, so each case shows the order of candidates. With a GPU, Linux tries
// vulkan then cpu and Windows tries cuda then cpu. Linux vulkan on arm64 still falls back to cpu.
// Windows vulkan asks only the cpu zip but is reported under vulkan. Darwin is always metal, with
// one asset.
TEST(ServerBin, VariantsFallbacksAndTheFailureText) {
  struct Case {
    std::string system, arch;
    bool gpu;
    std::string variant;
    std::vector<std::string> assets_asked;
    std::string details;
  };
  // Each candidate's detail is its variant name, a colon and the error, and the details are joined
  // with '; '.
  const std::string missing = ": HTTP Error 404: Not Found";
  const std::vector<Case> cases = {
      {"linux", "x64", true, "auto", {"llama-b1-bin-ubuntu-vulkan-x64.tar.gz", "llama-b1-bin-ubuntu-x64.tar.gz"},
       "vulkan" + missing + "; cpu" + missing},
      {"linux", "x64", false, "auto", {"llama-b1-bin-ubuntu-x64.tar.gz"}, "cpu" + missing},
      {"linux", "arm64", false, "vulkan", {"llama-b1-bin-ubuntu-vulkan-arm64.tar.gz", "llama-b1-bin-ubuntu-arm64.tar.gz"},
       "vulkan" + missing + "; cpu" + missing},
      {"linux", "x64", true, "cuda", {},
       "cuda: no prebuilt CUDA build for Linux \u2014 build llama.cpp from source for CUDA speed"},
      {"windows", "x64", true, "auto", {"llama-b1-bin-win-cuda-13.3-x64.zip", "llama-b1-bin-win-cpu-x64.zip"},
       "cuda" + missing + "; cpu" + missing},
      {"windows", "x64", false, "auto", {"llama-b1-bin-win-cpu-x64.zip"}, "cpu" + missing},
      {"windows", "x64", false, "vulkan", {"llama-b1-bin-win-cpu-x64.zip"}, "vulkan" + missing},
      {"darwin", "arm64", true, "auto", {"llama-b1-bin-macos-arm64.tar.gz"}, "metal" + missing},
      {"freebsd", "x64", false, "auto", {}, "metal: unsupported platform freebsd/x64"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.system + " " + c.variant + (c.gpu ? " gpu" : ""));
    Install env;
    const std::pair<std::string, std::string> platform{c.system, c.arch};
    if (c.gpu) env.gpu();
    env.release.latest("b1");
    // The candidate errors are gathered into one RuntimeError that names the platform and points
    // to ZANTREL_LLAMA_SERVER.
    EXPECT_EQ(failure_of([&] { download_server_bin(platform, c.variant); }),
              (Failure{"RuntimeError", "could not obtain llama-server (" + c.system + "/" + c.arch +
                                           "); build from source and set ZANTREL_LLAMA_SERVER. Details: " + c.details}));
    std::vector<std::string> asked;
    // Only paths under the download prefix count, and the last path segment is the asset name.
    for (const auto& r : env.release.stub().requests())
      if (r.path.rfind(LlamaReleaseService::kDownloadPrefix, 0) == 0) asked.push_back(r.path.substr(r.path.rfind('/') + 1));
    EXPECT_EQ(asked, c.assets_asked);
    // Failed downloads leave nothing to be taken for an installation later.
    EXPECT_EQ(test::listing(bin_dir()), std::vector<std::string>{});
  }
}

// The first archive lacks llama-server. Its folder llama-b7-cpu is kept, and the second call
// searches it again without downloading, so download_requests stays 1. Because a tag is given, the
// latest release is never asked for.
TEST(ServerBin, FailedCandidatesAreReportedAndTheirFoldersReused) {
  Install env;
  const std::string asset = "llama-b7-bin-ubuntu-x64.tar.gz";
  const std::string prefix = "could not obtain llama-server (linux/x64); build from source and set "
                             "ZANTREL_LLAMA_SERVER. Details: ";
  env.release.asset("b7", asset, testkit::make_tar_gz({{.type = Type::File, .name = "top/README", .data = "x"}}));
  EXPECT_EQ(failure_of([] { download_server_bin(kLinuxX64, "cpu", "b7"); }).message, prefix + "cpu: llama-server not in archive");
  EXPECT_TRUE(fs::exists(bin_dir() / "llama-b7-cpu" / "top" / "README"));
  // The folder is searched again without a download.
  EXPECT_EQ(failure_of([] { download_server_bin(kLinuxX64, "cpu", "b7"); }).message, prefix + "cpu: llama-server not in archive");
  EXPECT_EQ(env.release.download_requests(), 1);
  EXPECT_EQ(env.release.latest_requests(), 0);

  // A program that fails the start probe gets its own detail, and no marker is written.
  env.release.asset("b8", "llama-b8-bin-ubuntu-x64.tar.gz", script_tarball("top", "exit 1"));
  EXPECT_EQ(failure_of([] { download_server_bin(kLinuxX64, "cpu", "b8"); }).message,
            prefix + "cpu: binary failed to run (missing runtime libs?)");
  EXPECT_FALSE(fs::exists(bin_marker()));

  // An archive that cannot be unpacked leaves no folder.
  env.release.asset("b9", "llama-b9-bin-ubuntu-x64.tar.gz", "this is not an archive");
  // The open failure names the asset, and no llama-b9-cpu folder is left behind.
  EXPECT_EQ(failure_of([] { download_server_bin(kLinuxX64, "cpu", "b9"); }).message,
            prefix + "cpu: could not open llama-b9-bin-ubuntu-x64.tar.gz: Unrecognized archive format");
  EXPECT_FALSE(fs::exists(bin_dir() / "llama-b9-cpu"));
}

// The latest release lists digests by asset name with a sha256: prefix, and the downloaded bytes
// are compared against them. A mismatch fails the cpu candidate and leaves bin_dir empty.
TEST(ServerBin, ReleaseDigestIsChecked) {
  Install env;
  const std::string name = "llama-b3-bin-ubuntu-x64.tar.gz";
  const std::string bytes = script_tarball("llama-b3", "echo version 3");
  write_file(env.home.path() / "asset", bytes);
  const std::string digest = _sha256(env.home.path() / "asset");
  env.release.asset("b3", name, bytes);

  env.release.latest("b3", {{name, "sha256:" + std::string(64, 'f')}});
  const Failure mismatch = failure_of([] { download_server_bin(kLinuxX64, "auto"); });
  EXPECT_NE(mismatch.message.find("cpu: SHA-256 mismatch"), std::string::npos) << mismatch.message;
  EXPECT_EQ(test::listing(bin_dir()), std::vector<std::string>{});

  // Entries for other assets are ignored, and the matching one is found by name.
  env.release.latest("b3", {{"other-asset.zip", "sha256:" + std::string(64, '0')}, {name, "sha256:" + digest}});
  EXPECT_EQ(download_server_bin(kLinuxX64, "auto").variant, "cpu");
}

// After a good install of b1, every broken answer for the same asset under force must fail. The
// marker, the program's text and the listing must all stay exactly as before, so nothing may be
// replaced until the new program passes.
TEST(ServerBin, FailedAttemptNeverReplacesAGoodInstallationOrTheMarker) {
  Install env;
  const std::string name = "llama-b1-bin-ubuntu-x64.tar.gz";
  env.release.asset("b1", name, script_tarball("top", "echo version good"));
  const LlamaServerInstall good = download_server_bin(kLinuxX64, "cpu", "b1");
  const auto before = test::listing(bin_dir());

  for (const auto& [label, answer] : std::vector<std::pair<std::string, ScriptedResponse>>{
           {"broken program", {.body = script_tarball("top", "exit 1")}},
           {"no program", {.body = testkit::make_tar_gz({{.type = Type::File, .name = "x", .data = "x"}})}},
           {"download fails", {.status = 500}},
           {"short download", {.body = script_tarball("top", "echo version new"), .truncate_after = 50}},
       }) {
    SCOPED_TRACE(label);
    // Replaces the scripted answer for the asset on this pass only.
    env.release.stub().on("GET", LlamaReleaseService::asset_path("b1", name), answer);
    EXPECT_EQ(failure_of([] { download_server_bin(kLinuxX64, "cpu", "b1", true); }).kind, "RuntimeError");
    EXPECT_EQ(file_text(bin_marker()), good.path);
    EXPECT_EQ(file_text(good.path), "#!/bin/sh\necho version good\n");
    EXPECT_EQ(test::listing(bin_dir()), before);
  }

  // A forced installation that succeeds takes the folder's place.
  env.release.asset("b1", name, script_tarball("top", "echo version new"));
  // A forced install that succeeds puts the new program at the same path. The listing is unchanged
  // because the new archive has the same layout.
  const LlamaServerInstall fresh = download_server_bin(kLinuxX64, "cpu", "b1", true);
  EXPECT_EQ(fresh.path, good.path);
  EXPECT_EQ(file_text(fresh.path), "#!/bin/sh\necho version new\n");
  EXPECT_EQ(test::listing(bin_dir()), before);
}

// Variants and tags are checked before any download or folder is made. A slash, '..' or a leading
// dot is refused. A tag read from the latest release is checked the same way, and a non-string one
// is shown in its JSON form. An empty given tag counts as none, so the latest release is asked
// for.
TEST(ServerBin, TagsAndVariantsAreCheckedBeforeUse) {
  struct Case {
    std::string name, variant;
    std::optional<std::string> tag;
    std::string latest_body;  // "" when the latest release is not asked
    Failure failure;
  } cases[] = {
      {"variant with a path", "../../x", "b1", "", {"ValueError", "invalid variant: '../../x'"}},
      {"variant with a slash", "cpu/x", "b1", "", {"ValueError", "invalid variant: 'cpu/x'"}},
      {"given tag with a path", "cpu", "b1/../../x", "", {"ValueError", "invalid release tag: 'b1/../../x'"}},
      {"given tag with a leading dot", "cpu", ".b1", "", {"ValueError", "invalid release tag: '.b1'"}},
      {"latest tag with a path", "cpu", "", R"({"tag_name": "../evil"})",
       {"ValueError", "invalid release tag: '../evil'"}},
      {"latest tag not a text", "cpu", std::nullopt, R"({"tag_name": 5})", {"ValueError", "invalid release tag: 5"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Install env;
    if (!c.latest_body.empty())
      env.release.stub().on("GET", LlamaReleaseService::kLatestPath, ScriptedResponse{.body = c.latest_body});
    EXPECT_EQ(failure_of([&] { download_server_bin(kLinuxX64, c.variant, c.tag); }), c.failure);
    EXPECT_EQ(env.release.download_requests(), 0);
    EXPECT_EQ(env.release.latest_requests(), c.latest_body.empty() ? 0 : 1);
    // A failed check does not even create bin_dir.
    EXPECT_FALSE(fs::exists(bin_dir()));
  }
}

// Errors from the latest-release query keep their kind and text and reach the caller unchanged,
// not wrapped in the install failure message.
TEST(ServerBin, ReleaseQueryErrorsReachTheCaller) {
  struct Case {
    std::string name;
    ScriptedResponse answer;
    Failure failure;
  } cases[] = {
      {"error status", {.status = 500, .body = "{}"}, {"RuntimeError", "HTTP Error 500: Internal Server Error"}},
      {"no tag", {.body = R"({"name": "b1"})"}, {"KeyError", "'tag_name'"}},
      {"not JSON", {.body = "<html>"}, {"ValueError", "Expecting value: line 1 column 1 (char 0)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Install env;
    env.release.stub().on("GET", LlamaReleaseService::kLatestPath, c.answer);
    EXPECT_EQ(failure_of([] { _resolve_latest_llama_tag(); }), c.failure);
    EXPECT_EQ(failure_of([] { download_server_bin(kLinuxX64, "auto"); }), c.failure);
    EXPECT_FALSE(fs::exists(bin_dir()));
  }
  Install env;
  // An address where nothing listens gives a RuntimeError.
  ScopedEnv down("ZANTREL_LLAMA_RELEASE_API", test::closed_url());
  EXPECT_EQ(failure_of([] { _resolve_latest_llama_tag(); }).kind, "RuntimeError");
}

// Plain http is allowed exactly for the hosts that the shared loopback cases mark as loopback.
TEST(ServerBin, PlainHttpOnlyToHostsOfTheLoopbackRule) {
  for (const auto& c : testkit::loopback_cases()) {
    const std::string url = testkit::url_with_host(c.host);
    EXPECT_EQ(!failure_of([&] { detail::check_secure_url(url); }).thrown(), c.loopback) << url;
  }
}

TEST(ServerBin, ReleaseAddressesMustBeHttps) {
  // The decision alone: no address here is ever connected to.
  struct Case {
    std::string url;
    bool allowed;
  } cases[] = {
      {"https://api.github.com/repos/x", true},   {"HTTPS://github.com/x", true},
      {"http://127.0.0.1:9/x", true},              {"http://127.8.9.10/x", true},
      {"http://[::1]:9/x", true},                  {"http://localhost:9/x", true},
      {"http://github.com/x", false},              {"http://127.0.0.1.example.com/x", false},
      {"http://10.0.0.1/x", false},                {"ftp://127.0.0.1/x", false},
      {"file:///etc/passwd", false},               {"not an address", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(!failure_of([&] { detail::check_secure_url(c.url); }).thrown(), c.allowed);
  }

  Install env;
  // The latest-release path is appended to this base before the check, and the refusal quotes the
  // full address.
  ScopedEnv plain("ZANTREL_LLAMA_RELEASE_API", "http://api.github.com");
  EXPECT_EQ(failure_of([] { _resolve_latest_llama_tag(); }),
            (Failure{"ValueError",
                     "refusing a non-https address: http://api.github.com/repos/ggml-org/llama.cpp/releases/latest"}));
  EXPECT_EQ(failure_of([] { _download_extract("http://github.com/x/a.tar.gz", bin_dir() / "x"); }).kind, "ValueError");

  // A redirect is checked before it is followed (to a scheme the HTTP client
  // would refuse anyway, so nothing can be reached even if the check failed).
  const std::string ftp = "ftp://127.0.0.1:" + std::to_string(testkit::StubServer::closed_port()) + "/a.tar.gz";
  env.release.stub().on("GET", LlamaReleaseService::asset_path("b1", "a.tar.gz"),
                        ScriptedResponse{.status = 302, .headers = {{"Location", ftp}}});
  // The refusal names the redirect target, and bin_dir stays empty.
  EXPECT_EQ(failure_of([&] { _download_extract(env.release.url() + LlamaReleaseService::asset_path("b1", "a.tar.gz"),
                                               bin_dir() / "x"); }),
            (Failure{"ValueError", "refusing a non-https address: " + ftp}));
  EXPECT_EQ(test::listing(bin_dir()), std::vector<std::string>{});
}

// With nothing installed, the result lists nothing and frees 0 bytes but still names bin_dir.
TEST(ServerBin, RemovalTakesTheWholeFolderAndNothingElse) {
  Install env;
  RemovalResult none = remove_server_bin();
  EXPECT_TRUE(none.removed.empty());
  EXPECT_EQ(none.freed_bytes, 0u);
  EXPECT_EQ(none.dir, bin_dir().string());

  env.release.asset("b1", "llama-b1-bin-ubuntu-x64.tar.gz", script_tarball("top", "exit 0"));
  download_server_bin(kLinuxX64, "cpu", "b1");
  const fs::path elsewhere = test::script(env.home.path() / "own" / "llama-server", "exit 0");
  ScopedEnv own("ZANTREL_LLAMA_SERVER", elsewhere.string());
  const std::uintmax_t size = _dir_size(bin_dir());
  EXPECT_GT(size, 0u);
  // Removal deletes bin_dir as a single entry and reports the size measured before. A program
  // outside it survives and is still found through ZANTREL_LLAMA_SERVER.
  const RemovalResult removed = remove_server_bin();
  EXPECT_EQ(removed.removed, std::vector<std::string>{bin_dir().string()});
  EXPECT_EQ(removed.freed_bytes, size);
  EXPECT_FALSE(fs::exists(bin_dir()));
  EXPECT_TRUE(fs::exists(elsewhere));
  EXPECT_EQ(find_server_bin(), elsewhere.string());
}

}  // namespace
}  // namespace zantrel::mmc_local
