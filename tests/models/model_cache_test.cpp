// The model cache against the loopback model-service stand-in: first fetch,
// update test, offline fallback, failed and short transfers, console lines.
#include <gtest/gtest.h>

#include <algorithm>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "common/errors.h"
#include "fixtures/model_service.h"
#include "fixtures/temp_home.h"
#include "models/anpr_models.h"
#include "console_capture.h"

namespace fs = std::filesystem;
using namespace zantrel::testkit;
using zantrel::models::DownloadLimits;
using zantrel::models::internal_download_file;
using zantrel::models::test::capture;
using zantrel::models::test::Captured;

namespace {

// Remote name of the single model every test fetches. It lands directly in the cache folder, and
// kPath is its address on the service.
constexpr const char* kName = "zantrel_anpr_d_v10_nano.dat";
constexpr const char* kPath = "/models/zantrel_anpr_d_v10_nano.dat";
const std::string kStamp = kDefaultLastModified;  // "Wed, 21 Oct 2015 07:28:00 GMT"
// A later stamp than kStamp. A differing stored stamp is what makes the cache download again.
const std::string kStamp2 = "Thu, 22 Oct 2015 09:00:00 GMT";

// 2.5 MiB: whole mebibytes print as 2.0, exact ones as 2.5.
std::string payload(char fill, std::size_t size = 2621440) { return std::string(size, fill); }

// Lines with a measured duration are compared by shape.
void expect_steps(const Captured& out, const std::vector<std::string>& expected) {
  // ASSERT stops before the loop, so steps[i] is never indexed past its end.
  ASSERT_EQ(out.steps.size(), expected.size()) << out.raw;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    // A leading "~" marks a regular expression that must match the whole line, for lines holding
    // measured times or speeds.
    if (expected[i].starts_with("~")) {
      EXPECT_TRUE(std::regex_match(out.steps[i], std::regex(expected[i].substr(1))))
          << "line " << i << ": " << out.steps[i] << " !~ " << expected[i];
    } else {
      EXPECT_EQ(out.steps[i], expected[i]) << "line " << i;
    }
  }
}

// Collects every ".part-" or ".tmp-" file at any depth. Tests expect none to remain once a call
// returns, whether it succeeded or failed.
std::vector<std::string> leftovers(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.path().filename().string().find(".part-") != std::string::npos ||
        e.path().filename().string().find(".tmp-") != std::string::npos)
      names.push_back(e.path().string());
  return names;
}

// Each test gets its own home folder and service. ZANTREL_VERBOSE=1 turns on the "[DOWNLOAD]" step
// lines, and ZANTREL_ANPR_SKIP_UPDATE is unset so the server is always checked. Tests that expect
// different behaviour override these with their own ScopedEnv.
class ModelCache : public ::testing::Test {
 protected:
  fs::path data_dir() const { return home.zantrel_dir() / "zantrel_anpr_data"; }
  fs::path local() const { return data_dir() / kName; }
  fs::path companion() const { return data_dir() / (std::string(kName) + ".last_modified"); }
  // Counts the requests of one method for kPath seen by the stub, which makes it possible to tell
  // a HEAD-only check from a real GET.
  std::size_t count(const char* method) { return service.stub().requests(method, kPath).size(); }

  TempHome home;
  ModelService service;
  ScopedEnv verbose{"ZANTREL_VERBOSE", "1"};
  ScopedEnv skip{"ZANTREL_ANPR_SKIP_UPDATE", std::nullopt};
};

// A duration with two decimals, for example "0.03".
const std::string kDuration = "[0-9]+\\.[0-9]{2}";

// Download limits in force until destruction.
class ScopedLimits {
 public:
  // Keeps the limits in force before construction and restores them in the destructor. A case that
  // ends early on a failed ASSERT therefore cannot leave its limits to later cases.
  explicit ScopedLimits(const DownloadLimits& limits) : old_(zantrel::models::download_limits()) {
    zantrel::models::set_download_limits(limits);
  }
  ~ScopedLimits() { zantrel::models::set_download_limits(old_); }

 private:
  DownloadLimits old_;
};

// The id of a process that has ended (and been reaped).
pid_t ended_process() {
  // The child exits at once and the parent reaps it, so the returned pid names no running process,
  // barring reuse by the system.
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  ::waitpid(pid, nullptr, 0);
  return pid;
}

TEST_F(ModelCache, FirstFetchThenCurrentThenChangedThenSkipped) {
  service.add(kName, payload('a'), kStamp);
  std::string result;
  // Nothing is cached yet, so the call makes one HEAD request for the size and stamp, then one GET
  // request.
  auto first = capture([&] { result = internal_download_file(kName); });
  EXPECT_EQ(result, local().string());
  // Size lines print whole mebibytes, so 2621440 bytes shows as "2.0 MB" here, while the
  // completion line keeps the fraction as "2.5 MB".
  expect_steps(first, {"Processing: zantrel_anpr_d_v10_nano.dat",
                       "File not cached locally",
                       "File not found locally, must download",
                       "Server file: 2.0 MB",
                       "Downloading from server...",
                       "~\u2713 Download complete: 2\\.5 MB in " + kDuration + " seconds",
                       "~Speed: [0-9]+\\.[0-9] MB/s"});
  // The progress line is everything outside the tagged lines. Each redraw starts with a carriage
  // return, and the final one ends at 100 % with a newline.
  EXPECT_TRUE(first.other.starts_with("\rzantrel_anpr_d_v10_nano.dat: ")) << first.other;
  EXPECT_TRUE(first.other.ends_with("\rzantrel_anpr_d_v10_nano.dat: 2.5/2.5 MB (100%)\n")) << first.other;
  // The line is redrawn only when its text changes (every 0.1 MB or 1 %), not
  // for each of the 320 chunks of 8 KiB.
  std::vector<std::string> draws;
  // Splits the progress output at each '\r', one piece per redraw.
  for (std::size_t at = first.other.find('\r'); at != std::string::npos;) {
    const std::size_t next = first.other.find('\r', at + 1);
    draws.push_back(first.other.substr(at, next == std::string::npos ? std::string::npos : next - at));
    at = next;
  }
  // Redrawing only on a change of text gives at most 26 distinct megabyte values (0.0 to 2.5) plus
  // 101 distinct percentages (0 to 100).
  EXPECT_LE(draws.size(), 26u + 101u);
  // adjacent_find returns end only when no two successive redraws have the same text.
  EXPECT_EQ(std::adjacent_find(draws.begin(), draws.end()), draws.end()) << first.other;
  EXPECT_EQ(read_file(local()), payload('a'));
  EXPECT_EQ(read_file(companion()), kStamp);
  EXPECT_EQ(count("HEAD"), 1u);
  EXPECT_EQ(count("GET"), 1u);

  // The stored stamp matches the server's, so the second call makes one more HEAD request and no
  // GET request.
  auto second = capture([&] { result = internal_download_file(kName); });
  EXPECT_EQ(result, local().string());
  expect_steps(second, {"Processing: zantrel_anpr_d_v10_nano.dat",
                        "Found cached file: zantrel_anpr_d_v10_nano.dat (2.0 MB)",
                        "Checking server for updates...",
                        "~Server check took " + kDuration + " seconds",
                        "Server: size=2.0 MB, last-modified=Wed, 21 Oct 2015 07:...",
                        "Local: last-modified=Wed, 21 Oct 2015 07:...",
                        "\u2713 File is up to date, using cached version"});
  EXPECT_EQ(second.other, "");
  EXPECT_EQ(count("HEAD"), 2u);
  EXPECT_EQ(count("GET"), 1u);

  // The new copy has a new stamp and only 1000 bytes, which prints as 0.0 MB. The stamp mismatch
  // alone triggers the download.
  service.add(kName, payload('b', 1000), kStamp2);
  auto third = capture([&] { result = internal_download_file(kName); });
  EXPECT_EQ(result, local().string());
  expect_steps(third, {"Processing: zantrel_anpr_d_v10_nano.dat",
                       "Found cached file: zantrel_anpr_d_v10_nano.dat (2.0 MB)",
                       "Checking server for updates...",
                       "~Server check took " + kDuration + " seconds",
                       "Server: size=0.0 MB, last-modified=Thu, 22 Oct 2015 09:...",
                       "Local: last-modified=Wed, 21 Oct 2015 07:...",
                       "\u26A0 Server has newer version, will download",
                       "Downloading from server...",
                       "~\u2713 Download complete: 0\\.0 MB in " + kDuration + " seconds",
                       "~Speed: [0-9]+\\.[0-9] MB/s"});
  EXPECT_EQ(read_file(local()), payload('b', 1000));
  EXPECT_EQ(read_file(companion()), kStamp2);
  EXPECT_EQ(count("GET"), 2u);

  // With skipping on, the cache is used without any request, so the HEAD count stays at 3.
  ScopedEnv skip_on("ZANTREL_ANPR_SKIP_UPDATE", "1");
  auto fourth = capture([&] { result = internal_download_file(kName); });
  EXPECT_EQ(result, local().string());
  expect_steps(fourth, {"Processing: zantrel_anpr_d_v10_nano.dat",
                        "Found cached file: zantrel_anpr_d_v10_nano.dat (0.0 MB)",
                        "Skip update check enabled, using cached file"});
  EXPECT_EQ(count("HEAD"), 3u);
  EXPECT_EQ(count("GET"), 2u);
  // No temporary file may remain from the two downloads.
  EXPECT_TRUE(leftovers(data_dir()).empty());
}

TEST_F(ModelCache, WithoutCompanionTheSizesDecide) {
  service.add(kName, payload('a'), kStamp);
  // Same size as the server's copy: accepted, and the stamp is recorded.
  write_file(local(), payload('z'));
  auto same = capture([&] { EXPECT_EQ(internal_download_file(kName), local().string()); });
  expect_steps(same, {"Processing: zantrel_anpr_d_v10_nano.dat",
                      "Found cached file: zantrel_anpr_d_v10_nano.dat (2.0 MB)",
                      "Checking server for updates...",
                      "~Server check took " + kDuration + " seconds",
                      "Server: size=2.0 MB, last-modified=Wed, 21 Oct 2015 07:...",
                      "No timestamp file, comparing sizes...",
                      "\u2713 Size matches (2.0 MB), assuming up to date"});
  EXPECT_EQ(read_file(local()), payload('z'));
  // The server's stamp is written on acceptance, so later calls compare stamps instead of sizes.
  EXPECT_EQ(read_file(companion()), kStamp);
  EXPECT_EQ(count("GET"), 0u);

  // Another size: downloaded again.
  fs::remove(companion());
  write_file(local(), payload('z', 5000));
  auto differ = capture([&] { EXPECT_EQ(internal_download_file(kName), local().string()); });
  ASSERT_GE(differ.steps.size(), 8u);
  EXPECT_EQ(differ.steps[6], "\u26A0 Size mismatch (local: 0.0 MB, server: 2.0 MB)");
  EXPECT_EQ(differ.steps[7], "Downloading from server...");
  EXPECT_EQ(read_file(local()), payload('a'));
  EXPECT_EQ(count("GET"), 1u);
}

// The stored stamp is compared after trimming surrounding white space but with letter case kept.
// An empty stamp never counts as current.
TEST_F(ModelCache, CompanionStampComparison) {
  struct Case {
    std::string stored;
    bool current;
  };
  const std::vector<Case> cases = {
      {kStamp + "\n", true},        // surrounding white space is ignored
      {"  " + kStamp + " \r\n", true},
      {"wed, 21 oct 2015 07:28:00 gmt", false},  // letter case counts
      {"", false},
  };
  service.add(kName, payload('a', 100), kStamp);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    write_file(local(), "old");
    write_file(companion(), c.stored);
    // Requests are cleared for each case so that count("GET") reflects that case alone.
    service.stub().clear_requests();
    auto out = capture([&] { EXPECT_EQ(internal_download_file(kName), local().string()); });
    EXPECT_EQ(count("GET"), c.current ? 0u : 1u);
    EXPECT_EQ(read_file(local()), c.current ? "old" : payload('a', 100));
  }
}

// A server that sends no Last-Modified never matches, so each call downloads. The existing
// companion is left as it was rather than overwritten with an empty stamp.
TEST_F(ModelCache, ServerWithoutStampDownloadsEveryTimeAndKeepsOldCompanion) {
  service.add(kName, payload('a', 100), "");
  write_file(local(), payload('a', 100));
  write_file(companion(), kStamp);
  for (int i = 0; i < 2; ++i) {
    auto out = capture([&] { EXPECT_EQ(internal_download_file(kName), local().string()); });
    ASSERT_GE(out.steps.size(), 7u);
    // An empty server stamp prints as just "...".
    EXPECT_EQ(out.steps[4], "Server: size=0.0 MB, last-modified=...");
    EXPECT_EQ(out.steps[6], "\u26A0 Server has newer version, will download");
  }
  EXPECT_EQ(count("GET"), 2u);
  EXPECT_EQ(read_file(companion()), kStamp);
}

TEST_F(ModelCache, ServiceDownUsesCachedCopyOrFails) {
  // A port with no listener makes every request fail to connect.
  ScopedEnv down("ZANTREL_MODEL_BASE_URL", "http://127.0.0.1:" + std::to_string(StubServer::closed_port()) + "/");
  std::string result;
  auto none = capture([&] { result = internal_download_file(kName); });
  EXPECT_EQ(result, "");
  ASSERT_EQ(none.steps.size(), 4u) << none.raw;
  EXPECT_EQ(none.steps[2], "File not found locally, must download");
  EXPECT_TRUE(none.steps[3].starts_with("Can't reach server: ")) << none.steps[3];
  // The reason after "Can't reach server: " is non-empty and at most 50 characters long.
  EXPECT_LE(none.steps[3].size(), std::string("Can't reach server: ").size() + 50);
  EXPECT_GT(none.steps[3].size(), std::string("Can't reach server: ").size());
  EXPECT_FALSE(fs::exists(local()));

  // With a cached copy, the failed check falls back to that copy and leaves it unchanged.
  write_file(local(), "cached");
  auto cached = capture([&] { result = internal_download_file(kName); });
  EXPECT_EQ(result, local().string());
  ASSERT_EQ(cached.steps.size(), 5u) << cached.raw;
  EXPECT_EQ(cached.steps[2], "Checking server for updates...");
  EXPECT_TRUE(cached.steps[3].starts_with("Server unreachable: ")) << cached.steps[3];
  EXPECT_EQ(cached.steps[4], "\u2713 Using cached file (offline mode)");
  EXPECT_EQ(read_file(local()), "cached");
}

TEST_F(ModelCache, HungServiceFallsBackToCachedCopy) {
  // The HEAD answer is held back 8000 ms. The call still ends in offline mode, so the client gives
  // up on HEAD before the answer arrives.
  ScriptedResponse hung;
  hung.body = "new";
  hung.delay = std::chrono::milliseconds(8000);
  service.stub().on("HEAD", kPath, hung);
  write_file(local(), "cached");
  std::string result;
  auto out = capture([&] { result = internal_download_file(kName); });
  EXPECT_EQ(result, local().string());
  ASSERT_EQ(out.steps.size(), 5u) << out.raw;
  EXPECT_TRUE(out.steps[3].starts_with("Server unreachable: ")) << out.steps[3];
  EXPECT_EQ(out.steps[4], "\u2713 Using cached file (offline mode)");
}

TEST_F(ModelCache, ErrorStatusOnHeadOrGet) {
  // 404 on the header-only request: as if the service were unreachable.
  std::string result;
  auto head404 = capture([&] { result = internal_download_file(kName); });
  EXPECT_EQ(result, "");
  ASSERT_EQ(head404.steps.size(), 4u);
  const std::string url = service.base_url() + kName;
  // The error text is cut to its first 50 characters.
  EXPECT_EQ(head404.steps[3], "Can't reach server: " + ("404 Client Error for url: " + url).substr(0, 50));

  // HEAD answers but GET fails: a download failure, nothing is kept.
  ScriptedResponse ok;
  ok.body = payload('a', 100);
  service.stub().on("HEAD", kPath, ok);
  // HEAD succeeds but GET answers 503, so the failure happens during the transfer.
  ScriptedResponse gone;
  gone.status = 503;
  gone.body = "busy";
  service.stub().on("GET", kPath, gone);
  auto get503 = capture([&] { result = internal_download_file(kName); });
  EXPECT_EQ(result, "");
  ASSERT_EQ(get503.steps.size(), 6u) << get503.raw;
  EXPECT_EQ(get503.steps[4], "Downloading from server...");
  EXPECT_EQ(get503.steps[5], "Download error: 503 Server Error for url: " + url);
  // Neither the model file nor any partial file is kept after the failed GET.
  EXPECT_FALSE(fs::exists(local()));
  EXPECT_TRUE(leftovers(data_dir()).empty());

  // With a cached copy the copy is kept and used.
  write_file(local(), "cached");
  // A stale stamp means an update is attempted. When it fails, both the copy and its stamp stay
  // untouched.
  write_file(companion(), "an older stamp");
  auto kept = capture([&] { result = internal_download_file(kName); });
  EXPECT_EQ(result, local().string());
  ASSERT_FALSE(kept.steps.empty());
  EXPECT_EQ(kept.steps.back(), "Using cached file instead");
  EXPECT_EQ(read_file(local()), "cached");
  EXPECT_EQ(read_file(companion()), "an older stamp");
}

TEST_F(ModelCache, RedirectsAreFollowed) {
  // GET on kPath answers 302. The body and stamp stored locally come from the target, fetched
  // exactly once.
  ScriptedResponse moved;
  moved.status = 302;
  moved.headers.emplace_back("Location", "/elsewhere/model.bin");
  service.stub().on("GET", kPath, moved);
  service.stub().serve_file("/elsewhere/model.bin", payload('r', 5000), kStamp);
  std::string result;
  capture([&] { result = internal_download_file(kName); });
  EXPECT_EQ(result, local().string());
  EXPECT_EQ(read_file(local()), payload('r', 5000));
  EXPECT_EQ(read_file(companion()), kStamp);
  EXPECT_EQ(service.stub().requests("GET", "/elsewhere/model.bin").size(), 1u);
}

TEST_F(ModelCache, TruncatedTransferIsNeverCached) {
  ScriptedResponse cut;
  cut.body = payload('n', 100000);
  // Only 40000 of the 100000 announced bytes are sent.
  cut.truncate_after = 40000;
  cut.headers.emplace_back("Last-Modified", kStamp2);
  service.stub().on("GET", kPath, cut);

  // No earlier copy: nothing at the local path, no companion, empty result.
  std::string result;
  auto fresh = capture([&] { result = internal_download_file(kName); });
  EXPECT_EQ(result, "");
  ASSERT_FALSE(fresh.steps.empty());
  EXPECT_TRUE(fresh.steps.back().starts_with("Download error: ")) << fresh.raw;
  EXPECT_FALSE(fs::exists(local()));
  EXPECT_FALSE(fs::exists(companion()));
  EXPECT_TRUE(leftovers(data_dir()).empty());
  // The progress line was ended before the error line.
  EXPECT_TRUE(fresh.other.ends_with("\n")) << fresh.other;

  // An earlier good copy survives with its companion.
  write_file(local(), "good copy");
  write_file(companion(), kStamp);
  auto kept = capture([&] { result = internal_download_file(kName); });
  EXPECT_EQ(result, local().string());
  ASSERT_GE(kept.steps.size(), 2u);
  EXPECT_TRUE(kept.steps[kept.steps.size() - 2].starts_with("Download error: "));
  EXPECT_EQ(kept.steps.back(), "Using cached file instead");
  EXPECT_EQ(read_file(local()), "good copy");
  EXPECT_EQ(read_file(companion()), kStamp);
  EXPECT_TRUE(leftovers(data_dir()).empty());
}

TEST_F(ModelCache, EmptyCachedFileIsFetchedAgain) {
  service.add(kName, payload('a', 100), kStamp);
  // An empty cached file is treated like a missing one, and the model is downloaded.
  write_file(local(), "");
  auto out = capture([&] { EXPECT_EQ(internal_download_file(kName), local().string()); });
  ASSERT_GE(out.steps.size(), 3u);
  EXPECT_EQ(out.steps[1], "Cached file is empty, will redownload");
  EXPECT_EQ(out.steps[2], "File not found locally, must download");
  EXPECT_EQ(read_file(local()), payload('a', 100));
}

TEST_F(ModelCache, UnsizableCachedFileIsNotUsed) {
  service.add(kName, payload('a', 100), kStamp);
  // 2^31 bytes (sparse) does not fit the 32-bit cache sizes.
  {
    fs::create_directories(data_dir());
    std::ofstream(local()).close();
    // 2147483648 is one past 2147483647, the largest signed 32-bit value.
    fs::resize_file(local(), 2147483648ull);
  }
  auto big = capture([&] { EXPECT_EQ(internal_download_file(kName), local().string()); });
  ASSERT_GE(big.steps.size(), 3u);
  EXPECT_EQ(big.steps[1], "Error checking cached file, will redownload");
  EXPECT_EQ(big.steps[2], "File not found locally, must download");
  EXPECT_EQ(read_file(local()), payload('a', 100));

  // A folder in the way: not usable, and the download cannot replace it.
  fs::remove(local());
  // A directory at the model's path can neither be used nor replaced, so the call fails and the
  // directory remains.
  fs::create_directories(local());
  std::string result = "unset";
  auto folder = capture([&] { result = internal_download_file(kName); });
  EXPECT_EQ(result, "");
  ASSERT_GE(folder.steps.size(), 2u);
  EXPECT_EQ(folder.steps[1], "Error checking cached file, will redownload");
  EXPECT_TRUE(folder.steps.back().starts_with("Download error: ")) << folder.raw;
  EXPECT_TRUE(fs::is_directory(local()));
  EXPECT_TRUE(leftovers(data_dir()).empty());
}

TEST_F(ModelCache, QuietLevelsStillDrawTheProgressLine) {
  service.add(kName, payload('a', 3000), kStamp);
  // None of these values, including "1e3" and the empty string, counts as verbose, yet the
  // progress line is always drawn. 3000 bytes shows as 0.0/0.0 MB.
  for (const char* level : {"0", "-1", "abc", "", "1e3"}) {
    SCOPED_TRACE(level);
    ScopedEnv quiet("ZANTREL_VERBOSE", std::string(level));
    fs::remove(local());
    auto out = capture([&] { EXPECT_EQ(internal_download_file(kName), local().string()); });
    EXPECT_TRUE(out.steps.empty()) << out.raw;
    EXPECT_TRUE(out.raw.starts_with("\rzantrel_anpr_d_v10_nano.dat: ")) << out.raw;
    EXPECT_TRUE(out.raw.ends_with(": 0.0/0.0 MB (100%)\n")) << out.raw;
  }
}

TEST_F(ModelCache, NamesThatFetchNothing) {
  // The empty name, an absolute path and names that climb out of the cache return "" without any
  // output or request.
  for (const char* name : {"", "/etc/passwd", "../outside.dat", "v16/../../outside.dat"}) {
    SCOPED_TRACE(name);
    auto out = capture([&] { EXPECT_EQ(internal_download_file(name), ""); });
    EXPECT_EQ(out.raw, "");
  }
  EXPECT_TRUE(service.stub().requests().empty());
}

// A name with a folder part is stored in a matching subfolder, and its companion stamp sits beside
// it.
TEST_F(ModelCache, SubFolderNamesGetASubDirectory) {
  const std::string name = "v16/zantrel_anpr_d_v16_640p_fp32.dat";
  service.add(name, "model", kStamp);
  capture([&] { EXPECT_EQ(internal_download_file(name), (data_dir() / name).string()); });
  EXPECT_EQ(read_file(data_dir() / name), "model");
  EXPECT_EQ(read_file(data_dir() / "v16" / "zantrel_anpr_d_v16_640p_fp32.dat.last_modified"), kStamp);
}

TEST_F(ModelCache, SettingOutsideThe32BitRangeFailsTheCall) {
  // 99999999999 does not fit 32 bits. internal_download_file raises OverflowError, while
  // download_anpr_detector_model raises ValueError.
  ScopedEnv huge("ZANTREL_VERBOSE", "99999999999");
  EXPECT_THROW(internal_download_file(kName), zantrel::OverflowError);
  EXPECT_THROW(zantrel::models::download_anpr_detector_model("v10_nano"), zantrel::ValueError);
  // Beyond 64 bits it is still an integer out of range, not "no integer".
  for (const char* value : {"99999999999999999999", "-123456789012345678901234567890"}) {
    ScopedEnv huger("ZANTREL_ANPR_SKIP_UPDATE", value);
    EXPECT_THROW(internal_download_file(kName), zantrel::OverflowError) << value;
  }
}

TEST_F(ModelCache, BaseAddressUnsetSaysWhatToSet) {
  // Without a base address the download raises ValueError, and standard error names the variable
  // to set even at verbosity 0.
  ScopedEnv unset("ZANTREL_MODEL_BASE_URL", std::nullopt);
  ScopedEnv quiet("ZANTREL_VERBOSE", "0");
  auto none = capture([&] {
    EXPECT_THROW(zantrel::models::download_anpr_detector_v16_model("640p_fp32"), zantrel::ValueError);
  });
  EXPECT_NE(none.err.find("set ZANTREL_MODEL_BASE_URL"), std::string::npos) << none.err;

  // A usable copy is still served, offline.
  write_file(data_dir() / "v16/zantrel_anpr_d_v16_640p_fp32.dat", "cached");
  ScopedEnv loud("ZANTREL_VERBOSE", "1");
  std::string result;
  auto cached = capture([&] { result = zantrel::models::download_anpr_detector_v16_model("640p_fp32"); });
  // A cached copy is still returned without any base address. It is reported as an unreachable
  // server, and nothing goes to standard error.
  EXPECT_EQ(result, (data_dir() / "v16/zantrel_anpr_d_v16_640p_fp32.dat").string());
  ASSERT_EQ(cached.steps.size(), 5u) << cached.raw;
  EXPECT_EQ(cached.steps[3], "Server unreachable: ZANTREL_MODEL_BASE_URL is not set");
  EXPECT_EQ(cached.err, "");
}

TEST_F(ModelCache, DownloadsPastTheirLengthOrLimitsStopEarlyAndKeepNothing) {
  struct Case {
    const char* name;
    std::size_t head_length;                 // what HEAD announces (0: no length)
    std::optional<std::size_t> get_length;   // GET with this Content-Length, else a stream without one
    std::size_t stream_bytes;                // bytes the stream offers
    std::chrono::milliseconds pause;         // before each 1 KiB piece
    DownloadLimits limits;
    std::string error;                       // the "Download error: " line
  };
  const DownloadLimits normal;
  // 64u << 20 is 64 MiB, 1 << 20 is a 1048576-byte cap and 2u << 20 is 2097152 bytes. The trickle
  // sends 1 KiB every 250 ms, about 4 KiB/s, far under 64 KiB per 1-second window.
  const Case cases[] = {
      {"stream past the length HEAD announced", 57549, std::nullopt, 64u << 20, {}, normal,
       "Download longer than announced: more than 57549 bytes"},
      {"stream short of the length HEAD announced", 57549, std::nullopt, 1000, {}, normal,
       "Incomplete download: received 1000 of 57549 bytes"},
      {"stream without any length, past the cap", 0, std::nullopt, 64u << 20, {}, {.max_bytes = 1 << 20},
       "Model file too large: more than 1048576 bytes"},
      {"announced length past the cap", 2u << 20, 2u << 20, 0, {}, {.max_bytes = 1 << 20},
       "Model file too large: 2097152 bytes announced, at most 1048576 accepted"},
      {"trickle below the low-speed limit", 1 << 20, std::nullopt, 1 << 20, std::chrono::milliseconds(250),
       {.low_speed_bytes = 64 * 1024, .low_speed_window = std::chrono::seconds(1)}, "Operation too slow"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedLimits limits(c.limits);
    ScriptedResponse head;
    // The stub answers HEAD with only the length of this body, so its size sets the announced
    // Content-Length, and an empty body announces none.
    head.body = std::string(c.head_length, 'h');  // HEAD sends its length only
    if (c.head_length == 0) head.body.clear();
    head.headers.emplace_back("Last-Modified", kStamp);
    service.stub().on("HEAD", kPath, head);
    // Shared with the stream callback, so the count of bytes offered can be read after the
    // transfer ends.
    auto offered = std::make_shared<std::atomic<std::size_t>>(0);
    ScriptedResponse get;
    if (c.get_length) {
      get.body = payload('g', *c.get_length);
    } else {
      const std::size_t total = c.stream_bytes;
      // Called with the number of bytes sent so far. It returns the next piece of at most 1024
      // bytes, or std::nullopt once total bytes have been offered.
      get.stream = [offered, total](std::size_t sent) -> std::optional<std::string> {
        if (sent >= total) return std::nullopt;
        std::string piece(std::min<std::size_t>(1024, total - sent), '\0');
        *offered += piece.size();
        return piece;
      };
      get.pause = c.pause;
    }
    service.stub().on("GET", kPath, get);

    std::string result = "unset";
    auto out = capture([&] { result = internal_download_file(kName); });
    EXPECT_EQ(result, "");
    ASSERT_FALSE(out.steps.empty());
    EXPECT_TRUE(out.steps.back().starts_with("Download error: " + c.error)) << out.steps.back();
    EXPECT_FALSE(fs::exists(local()));
    EXPECT_TRUE(leftovers(data_dir()).empty());
    // Stopped early: far less than the stream offers (socket buffers aside).
    EXPECT_LT(offered->load(), std::size_t{16} << 20);
  }
}

TEST_F(ModelCache, PartialFilesOfEndedProcessesAreSweptBeforeADownload) {
  service.add(kName, payload('a', 100), kStamp);
  // A reaped child's pid and this process's pid give one stopped and one running owner for the
  // partial files below.
  const std::string dead = std::to_string(ended_process());
  const std::string alive = std::to_string(::getpid());
  // Only "<name>.part-<pid>-<n>" files directly in the cache folder, whose pid has ended, are
  // removed. This process's files, pid 1, a non-numeric pid and files in subfolders all stay.
  const std::pair<std::string, bool> files[] = {  // name in the cache, swept
      {std::string(kName) + ".part-" + dead + "-0", true},
      {"other_model.dat.part-" + dead + "-12", true},
      {std::string(kName) + ".part-" + alive + "-3", false},  // a download of this process
      {std::string(kName) + ".part-1-0", false},              // a process that runs
      {"notes.part-x-1", false},                               // not a partial download's name
      {"v16/sub_model.dat.part-" + dead + "-0", false},       // another folder
  };
  for (const auto& [name, swept] : files) write_file(data_dir() / name, "partial");
  auto out = capture([&] { EXPECT_EQ(internal_download_file(kName), local().string()); });
  for (const auto& [name, swept] : files) EXPECT_EQ(fs::exists(data_dir() / name), !swept) << name;
  // The sweep reports each removal on standard output, naming the stopped pid and the file.
  EXPECT_NE(out.raw.find("Removed partial download of stopped process " + dead + ": " + kName + ".part-" + dead),
            std::string::npos)
      << out.raw;
  EXPECT_EQ(read_file(local()), payload('a', 100));
}

TEST_F(ModelCache, ConcurrentFetchesOfOneFileStayWhole) {
  // 3 MiB plus 17 bytes, so each transfer spans many chunks while the six threads overlap.
  const std::string body = payload('c', 3 * 1048576 + 17);
  service.add(kName, body, kStamp);
  ScopedEnv quiet("ZANTREL_VERBOSE", "0");
  std::vector<std::string> results(6);
  // Capturing redirects the whole process's standard output, so it wraps all the threads rather
  // than each one.
  capture([&] {
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < results.size(); ++i)
      threads.emplace_back([&, i] { results[i] = internal_download_file(kName); });
    for (auto& t : threads) t.join();
  });
  // Every thread gets the local path, and the file holds the whole body with no partial file left
  // over.
  for (const auto& r : results) EXPECT_EQ(r, local().string());
  EXPECT_EQ(read_file(local()), body);
  EXPECT_EQ(read_file(companion()), kStamp);
  EXPECT_TRUE(leftovers(data_dir()).empty());
}

}  // namespace
