// The on-device client's two modes, its llama-server child (command line,
// start, readiness, stop) and the exit hooks, against the fake llama-server.
#include "vehicle_attributes/local/mmc_local.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <sstream>

#include "common/errors.h"
#include "common/process.h"
#include "common/stopwatch.h"
#include "fixtures/errors.h"
#include "fixtures/http_stub.h"
#include "mmc_local_env.h"

namespace zantrel::mmc_local {
namespace {

namespace fs = std::filesystem;
namespace fl = testkit::fake_llama;
using testkit::Failure;
using testkit::failure_of;
using testkit::ScopedEnv;
using testkit::StubServer;
using test::gone;
using test::OwningEnv;

// A given server_url, even an empty one, selects attached mode: no child, no port, and closing
// twice changes nothing.
TEST(MmcLocalClient, AttachedModeTakesTheAddressAndTouchesNothing) {
  StubServer stub;
  test::LocalEnv env;  // no model files, no program: neither is looked for
  const struct {
    std::string given, url;
  } cases[] = {{stub.url() + "/", stub.url()}, {stub.url() + "///", stub.url()}, {"", ""}, {"http://h:1", "http://h:1"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given);
    za_anpr_mmc_local client({.server_url = c.given, .allow_download = false});
    EXPECT_EQ(client.server_url, c.url);
    EXPECT_FALSE(client._owns);
    EXPECT_EQ(client.port, std::nullopt);
    EXPECT_EQ(client._proc_pid(), std::nullopt);
    client.close();
    client.close();
    EXPECT_EQ(client.server_url, c.url);
  }
  // Construction neither asked the stub anything nor wrote anything under the zantrel folder.
  EXPECT_TRUE(stub.requests().empty());
  EXPECT_TRUE(test::listing(env.home.zantrel_dir()).empty());
}

// _expand10 is mmc_expand times ten, rounded, with ties going to the even number: 0.25 → 2.5 → 2,
// 0.35 → 3.5 → 4, 0.45 → 4.5 → 4, and -0.26 → -2.6 → -3.
TEST(MmcLocalClient, ReadingSettingsAreConvertedInBothModes) {
  const struct {
    double expand;
    int64_t expand10;
  } cases[] = {{12.0, 120}, {0.25, 2}, {0.35, 4}, {0.45, 4}, {1.0, 10}, {0.0, 0}, {-0.26, -3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expand);
    za_anpr_mmc_local client({.server_url = "", .mmc_expand = c.expand});
    EXPECT_EQ(client._expand10, c.expand10);
  }
  za_anpr_mmc_local defaults({.server_url = ""});
  EXPECT_EQ(defaults._target_long, 1280);
  EXPECT_EQ(defaults._max_tok, 160);
  EXPECT_EQ(defaults._jpeg_q, 90);
  EXPECT_EQ(defaults._prompt, std::string(kPrompt));
  // NaN, infinity, and 1e300 (whose tenfold is far past int64's range) are refused with a
  // ValueError, even in attached mode.
  for (double bad : {std::nan(""), std::numeric_limits<double>::infinity(), 1e300})
    EXPECT_EQ(failure_of([&] { za_anpr_mmc_local({.server_url = "", .mmc_expand = bad}); }).kind, "ValueError");
}

TEST(MmcLocalClient, OwningModeStartsTheServerInItsOwnGroupAndWaitsThrough503) {
  OwningEnv env;
  ScopedEnv loading(fl::kLoadingMs, std::string("800"));
  // What a server process might hold: a descriptor without close-on-exec, a
  // blocked and an ignored signal. The child must get none of them.
  const int leaked = ::open("/dev/null", O_RDONLY);
  // The descriptor must be above 2, so it is not one of the three standard ones the child is
  // expected to keep.
  ASSERT_GT(leaked, 2);
  // SIGTERM is blocked and SIGUSR1 ignored only around construction and then restored, so the
  // record shows what the child inherited, not what the test process still has.
  sigset_t block, old_mask;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  ::pthread_sigmask(SIG_BLOCK, &block, &old_mask);
  struct sigaction ignore{}, old_usr1{};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGUSR1, &ignore, &old_usr1);

  // The constructor returns only after /health gives 200, so its duration includes the fake's 800
  // ms of 503 answers.
  const Stopwatch watch;
  za_anpr_mmc_local client(OwningEnv::options());
  const double waited = watch.seconds();
  ::sigaction(SIGUSR1, &old_usr1, nullptr);
  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ::close(leaked);

  EXPECT_GE(waited, 0.8);  // /health said 503 until then
  EXPECT_TRUE(client._owns);
  ASSERT_TRUE(client.port);
  EXPECT_GT(*client.port, 0);
  EXPECT_EQ(client.server_url, "http://127.0.0.1:" + std::to_string(*client.port));

  const Json record = env.record();
  const auto pid = client._proc_pid();
  ASSERT_TRUE(pid);
  EXPECT_EQ(record["pid"], *pid);
  // The server is the test process's own child, and it leads its own group and session.
  EXPECT_EQ(record["ppid"], ::getpid());
  EXPECT_EQ(record["pgid"], *pid);
  EXPECT_EQ(record["sid"], *pid);
  // The full command line: both files under model_dir, 99 GPU layers, a 4096 context, the loopback
  // host, the chosen port and one parallel slot.
  EXPECT_EQ(record["argv"], Json({testkit::fake_llama_server_path().string(), "-m", env.llm.string(), "--mmproj",
                                  env.mmproj.string(), "-ngl", "99", "-c", "4096", "--host", "127.0.0.1", "--port",
                                  std::to_string(*client.port), "--parallel", "1"}));
  EXPECT_EQ(record["open_fds"], Json::array({0, 1, 2}));
  EXPECT_EQ(record["blocked_signals"], Json::array());
  // The SIGUSR1 ignore must not reach the child; only signal numbers of 32 and up may show as
  // ignored.
  for (const Json& sig : record["ignored_signals"]) EXPECT_GE(sig.get<int>(), 32);  // glibc's own only

  client.close();
  EXPECT_EQ(client._proc_pid(), std::nullopt);
  // close clears the pid, and the server ends within gone's 5 s wait.
  EXPECT_TRUE(gone(*pid));
  client.close();  // a second close does nothing
}

// Given port, n_gpu_layers and ctx appear as the values after --port, -ngl and -c, at argv
// positions 12, 6 and 8; the given port is used as it is, so the URL carries it.
TEST(MmcLocalClient, GivenPortSettingsAndFilesReachTheCommandLineUntested) {
  OwningEnv env;
  const int port = StubServer::closed_port();
  auto options = OwningEnv::options();
  options.port = port;
  options.n_gpu_layers = 0;
  options.ctx = 8192;
  options.allow_download = false;
  {
    za_anpr_mmc_local client(options);
    EXPECT_EQ(client.port, port);
    EXPECT_EQ(client.server_url, "http://127.0.0.1:" + std::to_string(port));
    const Json argv = env.record()["argv"];
    EXPECT_EQ(argv[6], "0");
    EXPECT_EQ(argv[8], "8192");
    EXPECT_EQ(argv[12], std::to_string(port));
  }
  // Paths given: nothing is resolved, hashed or downloaded; the program is
  // handed them as they are and fails on them.
  fs::remove_all(model_dir());
  options.model_path = (env.work / "missing.gguf").string();
  options.mmproj_path = (env.work / "missing-proj.gguf").string();
  options.sha256_llm = std::string(64, '0');
  EXPECT_EQ(failure_of([&] { za_anpr_mmc_local c(options); }),
            (Failure{"RuntimeError", "llama-server exited early (code 1)"}));
  EXPECT_EQ(env.record()["argv"][2], *options.model_path);
  // The client passed the given path as it was, and it did not recreate model_dir.
  EXPECT_FALSE(fs::exists(model_dir()));
}

TEST(MmcLocalClient, StartFailuresSayWhatFailed) {
  OwningEnv env;
  // A script with mode 0644, so it exists but cannot be executed; it is used by the last case.
  const fs::path no_exec = env.work / "llama-server";
  testkit::write_file(no_exec, "#!/bin/sh\n");
  ::chmod(no_exec.c_str(), 0644);

  struct Case {
    std::string name;
    process::EnvChanges fake_env;
    MmcLocalOptions options;
    Failure failure;
  };
  auto with = [](auto change) {
    MmcLocalOptions o = OwningEnv::options();
    change(o);
    return o;
  };
  // A death by signal is reported as a negative code, so kill -9 reads "code -9"; with server_bin
  // unset, the lookup uses the name llama-server, which the test's empty PATH folder does not
  // hold.
  const Case cases[] = {
      {"exits", {{fl::kExit, "3"}}, OwningEnv::options(), {"RuntimeError", "llama-server exited early (code 3)"}},
      {"killed by a signal", {{fl::kSignal, "9"}}, OwningEnv::options(),
       {"RuntimeError", "llama-server exited early (code -9)"}},
      {"no program anywhere", {}, with([](auto& o) { o.server_bin.reset(); }),
       {"FileNotFoundError", "llama-server not found: llama-server"}},
      {"a named program that is nowhere", {}, with([](auto& o) { o.server_bin = "no-such-llama"; }),
       {"FileNotFoundError", "llama-server not found: no-such-llama"}},
      {"not executable", {}, with([&](auto& o) { o.server_bin = no_exec.string(); }),
       {"PermissionError", "[Errno 13] Permission denied: '" + no_exec.string() + "'"}},
  };
  // Each case first deletes the previous record, then sets the fake's variables through ScopedEnv
  // objects kept in the vector, so they are undone before the next case.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(env.work / "record.json");
    std::vector<std::unique_ptr<ScopedEnv>> vars;
    for (const auto& [k, v] : c.fake_env) vars.push_back(std::make_unique<ScopedEnv>(k, v));
    EXPECT_EQ(failure_of([&] { za_anpr_mmc_local client(c.options); }), c.failure);
  }
}

// The mmproj file is missing, downloads are off and the program name is unknown; the model-file
// error wins, and no record was written, so no program was started.
TEST(MmcLocalClient, ModelFilesComeFirst) {
  // A missing model file fails before any program is looked up or started.
  OwningEnv env;
  fs::remove(env.mmproj);
  auto options = OwningEnv::options();
  options.server_bin = "no-such-llama";
  options.allow_download = false;
  EXPECT_EQ(failure_of([&] { za_anpr_mmc_local c(options); }),
            (Failure{"FileNotFoundError", std::string(kMmprojFile) + " not found and downloads disabled"}));
  EXPECT_FALSE(fs::exists(env.work / "record.json"));
}

// With 60 s of loading the fake never becomes ready; zero and negative timeouts still fail, and
// the message shows the value with one decimal.
TEST(MmcLocalClient, ServerThatIsNeverReadyIsStoppedAfterTheTimeout) {
  OwningEnv env;
  ScopedEnv loading(fl::kLoadingMs, std::string("60000"));
  const struct {
    double timeout;
    std::string text;
  } cases[] = {{0.0, "llama-server not ready within 0.0s"}, {-1.0, "llama-server not ready within -1.0s"},
               {0.7, "llama-server not ready within 0.7s"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.timeout);
    fs::remove(env.work / "record.json");
    auto options = OwningEnv::options();
    options.startup_timeout = c.timeout;
    const Stopwatch watch;
    EXPECT_EQ(failure_of([&] { za_anpr_mmc_local client(options); }), (Failure{"TimeoutError", c.text}));
    // The limit is the timeout (at least 0) plus 3.5 s, which leaves room for the 2 s term_wait:
    // 0.7 gives 4.2 s, and -1 gives 3.5 s.
    EXPECT_LT(watch.seconds(), std::max(c.timeout, 0.0) + 2.5 + 1.0);
    // With no time at all the child may be stopped before it wrote its record.
    if (c.timeout > 0) {
      ASSERT_TRUE(fs::exists(env.work / "record.json"));
    }
    // Whenever a record exists, the child it names has ended, so a timeout stops the server it
    // started.
    if (fs::exists(env.work / "record.json")) {
      EXPECT_TRUE(gone(env.record()["pid"].get<pid_t>()));
    }
  }
}

TEST(MmcLocalClient, CloseStopsAChildThatIgnoresSigtermAndItsGrandchild) {
  OwningEnv env;
  ScopedEnv ignore(fl::kIgnoreTerm, std::string("1"));
  ScopedEnv grandchild(fl::kGrandchild, (env.work / "grandchild.pid").string());
  MmcLocalOptions options = OwningEnv::options();
  options.term_wait = 0.4;
  za_anpr_mmc_local client(options);
  const pid_t pid = *client._proc_pid();
  const pid_t grand = std::stoi(testkit::read_file(env.work / "grandchild.pid"));
  EXPECT_EQ(::getpgid(grand), pid);

  const Stopwatch watch;
  client.close();
  EXPECT_GE(watch.seconds(), 0.4);  // SIGTERM was ignored; SIGKILL ended it
  EXPECT_LT(watch.seconds(), 5.0);
  EXPECT_TRUE(gone(pid));
  EXPECT_TRUE(gone(grand));
  EXPECT_EQ(client._proc_pid(), std::nullopt);
}

// The test kills the child itself and leaves it as an unreaped zombie; close must reap it without
// signalling its group, which would also end the grandchild.
TEST(MmcLocalClient, ChildThatEndedByItselfIsNotSignalled) {
  OwningEnv env;
  ScopedEnv grandchild(fl::kGrandchild, (env.work / "grandchild.pid").string());
  za_anpr_mmc_local client(OwningEnv::options());
  const pid_t pid = *client._proc_pid();
  const pid_t grand = std::stoi(testkit::read_file(env.work / "grandchild.pid"));
  ::kill(pid, SIGKILL);
  ASSERT_TRUE(gone(pid));  // a zombie: ours to reap
  client.close();
  EXPECT_EQ(client._proc_pid(), std::nullopt);
  // The group was not signalled: the grandchild still runs.
  EXPECT_EQ(::kill(grand, 0), 0);
  ::kill(grand, SIGKILL);
}

// Leaving scope without close also stops the child.
TEST(MmcLocalClient, DestructionStopsTheChild) {
  OwningEnv env;
  pid_t pid = 0;
  {
    za_anpr_mmc_local client(OwningEnv::options());
    pid = *client._proc_pid();
  }
  EXPECT_TRUE(gone(pid));
}

// The exit-hook program's "NAME pid" lines.
std::map<std::string, int> probe_lines(const std::string& out) {
  // Each line is split at its last space, so "alive after fork: 1" is keyed "alive after fork:"; a
  // line with no space is skipped, and std::stoi throws on a non-numeric tail.
  std::map<std::string, int> lines;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    const auto space = line.rfind(' ');
    if (space != std::string::npos) lines[line.substr(0, space)] = std::stoi(line.substr(space + 1));
  }
  return lines;
}

// Runs the exit-probe program with a 60 s limit: "two" expects all three children ended after main
// returns; "fork" expects A still alive after the forked copy exited, and ended after the program
// returned.
TEST(MmcLocalClient, ReturningFromMainLeavesNoChild) {
  OwningEnv env;
  for (const std::string mode : {"two", "fork"}) {
    SCOPED_TRACE(mode);
    const auto result = process::run({ZANTREL_MMC_EXIT_PROBE, mode, testkit::fake_llama_server_path().string(),
                                      env.llm.string(), env.mmproj.string()},
                                     {.timeout = std::chrono::seconds(60)});
    ASSERT_EQ(result.status.returncode, 0) << result.err;
    const auto lines = probe_lines(result.out);
    if (mode == "two") {
      ASSERT_EQ(lines.size(), 3u) << result.out;
      for (const char* name : {"A", "B", "C"}) EXPECT_TRUE(gone(lines.at(name))) << name;
    } else {
      ASSERT_EQ(lines.size(), 2u) << result.out;
      EXPECT_EQ(lines.at("alive after fork:"), 1);  // the forked copy's exit stopped nothing
      EXPECT_TRUE(gone(lines.at("A")));
    }
  }
}

// _free_port must give a port from 1 to 65535 that a loopback socket can bind right away;
// SOCK_CLOEXEC keeps this socket out of any child.
TEST(MmcLocalClient, FreePortCanBeBound) {
  const int port = _free_port();
  ASSERT_GT(port, 0);
  ASSERT_LT(port, 65536);
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ::close(fd);
}

}  // namespace
}  // namespace zantrel::mmc_local
