// `za-anpr server …` against loopback stand-ins: the help, the host checks,
// list and logs, the status/health/mmc reports, detect and region, each with
// its error lines. Server control runs for real, in a temporary HOME whose
// settings name a free port and with a listing restricted to this test's own
// child processes (tests/service/service_test_support.h).
#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>

#include "cli/server_command.h"
#include "common/version.h"
#include "console_run.h"
#include "fixtures/http_stub.h"
#include "service/service_test_support.h"

namespace zantrel::cli {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using cli::test::console;
using testkit::RecordedRequest;
using testkit::ScriptedResponse;
using testkit::StubServer;

// Same helper as in the client test: a JSON answer with status 200 unless another status is given.
ScriptedResponse json_answer(const std::string& body, int status = 200) {
  return {.status = status, .body = body, .content_type = "application/json"};
}

class ServerCommands : public service::test::ServiceTest {
 protected:
  StubServer stub_;
  testkit::TempDir images_{"zantrel-detect"};

  std::string stub_port() const { return std::to_string(stub_.port()); }
  // Used to fill the {base} placeholder in expected error lines.
  std::string base() const { return "http://127.0.0.1:" + stub_port(); }
  // The command line with --port of the stand-in.
  test::Ran at_stub(std::vector<std::string> args) {
    args.push_back("--port");
    args.push_back(stub_port());
    return console(args);
  }
  // The configured server is the stand-in, and the pid file names this
  // process (the restricted listing never shows this process itself).
  void configure_stub_as_server() {
    settings::ServerConfig config = settings::load_config();
    config["server"]["port"] = stub_.port();
    settings::save_config(config);
    write_pid_file(std::to_string(::getpid()));
  }
  // Each file holds its own name after the given bytes, e.g. image("a.jpg") holds "img:a.jpg".
  // That lets each upload be matched to its file.
  fs::path image(const std::string& name, const std::string& bytes = "img") const {
    testkit::write_file(images_ / name, bytes + ":" + name);
    return images_ / name;
  }
  fs::path log_file() const { return home_.zantrel_dir() / "logs" / "server.log"; }
};

// ---------------------------------------------------------------- entry

TEST_F(ServerCommands, BareServerPrintsTheHelpOnly) {
  // A settings file that server control could not even read: the help does
  // not need it.
  testkit::write_file(home_.zantrel_dir() / "server_config.yaml", "server: [unclosed\n");
  // The settings file is unreadable YAML, yet the bare command still exits 0 with exactly
  // SERVER_HELP and one newline: 41 lines in all.
  const test::Ran r = console({"server"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, std::string(SERVER_HELP) + "\n");
  EXPECT_TRUE(r.out.starts_with("Usage: za-anpr server <command>\n\nServer lifecycle:\n"));
  EXPECT_TRUE(r.out.ends_with("\nRun 'za-anpr server <command> -h' for command options.\n"));
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 41);
}

// A host made only of digits, even with spaces around it, is refused with status 0. The start
// message echoes the value untrimmed ("--port  8001  "), while restart and upgrade print a
// one-line form.
TEST_F(ServerCommands, HostThatLooksLikeAPortIsRefused) {
  struct Case {
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      {{"server", "start", "--host", "8001"},
       "\n\u2717 Invalid --host value: '8001'\n"
       "   '8001' looks like a port number, not a hostname.\n"
       "   Did you mean: za-anpr server start --port 8001 ?\n"
       "   Valid --host examples: 127.0.0.1, localhost, 0.0.0.0, 192.168.1.10\n"},
      {{"server", "start", "-d", "--host", " 8001 "},
       "\n\u2717 Invalid --host value: ' 8001 '\n"
       "   ' 8001 ' looks like a port number, not a hostname.\n"
       "   Did you mean: za-anpr server start --port  8001  ?\n"
       "   Valid --host examples: 127.0.0.1, localhost, 0.0.0.0, 192.168.1.10\n"},
      {{"server", "restart", "--host", "8001"}, "\n\u2717 Invalid --host: '8001'. Did you mean --port 8001?\n"},
      {{"server", "upgrade", "--host", "8001", "--pip-args=-q"},
       "\n\u2717 Invalid --host: '8001'. Did you mean --port 8001?\n"},
  };
  for (const auto& c : cases) {
    const test::Ran r = console(c.args);
    EXPECT_EQ(r.status, 0) << c.args[1];
    EXPECT_EQ(r.out, c.out) << c.args[1];
  }
  // Refusing the host must happen before anything is spawned.
  EXPECT_TRUE(service::test::own_children().empty()) << "nothing was started";
}

TEST_F(ServerCommands, ListWithNoServer) {
  const test::Ran r = console({"server", "list"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "\nNo ANPR servers running.\n");
}

TEST_F(ServerCommands, LogsPrintTheLastLines) {
  // With no log file, -f prints the same line and returns instead of waiting.
  EXPECT_EQ(console({"server", "logs"}).out, "No log file found\n");
  EXPECT_EQ(console({"server", "logs", "-f"}).out, "No log file found\n");

  // The file has five lines, one of them ending in CRLF. It is printed back with a plain LF.
  testkit::write_file(log_file(), "one\ntwo\r\nthree\nfour\nfive\n");
  struct Case {
    std::string count;
    std::string out;
  } cases[] = {
      {"3", "three\nfour\nfive\n"},
      {"0", "one\ntwo\nthree\nfour\nfive\n"},
      {"9", "one\ntwo\nthree\nfour\nfive\n"},
      {"-2", "three\nfour\nfive\n"},
      {"-9", ""},
  };
  for (const auto& c : cases) {
    const test::Ran r = console({"server", "logs", "-n", c.count});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, c.out) << c.count;
  }
  const auto fifty = console({"server", "logs"});
  EXPECT_EQ(fifty.out, "one\ntwo\nthree\nfour\nfive\n") << "50 by default";

  // A last line without a line break is printed with one.
  testkit::write_file(log_file(), "a\nb");
  EXPECT_EQ(console({"server", "logs", "-n", "3"}).out, "a\nb\n") << "no final line break";
}

TEST(ServerLogLines, CountFromTheEnd) {
  // LF, CR and CRLF each end a line, so this text splits into 1, 2, 3, 4, "" and 6. That gives the
  // counts below: 2 keeps "" and 6, and -4 drops the first four.
  const std::string_view text = "1\n2\r3\r\n4\n\n6";
  using L = std::vector<std::string_view>;
  EXPECT_EQ(last_lines(text, 2), (L{"", "6"}));
  EXPECT_EQ(last_lines(text, 0), (L{"1", "2", "3", "4", "", "6"}));
  EXPECT_EQ(last_lines(text, -4), (L{"", "6"}));
  // LLONG_MIN must give an empty result rather than overflow when it is negated.
  EXPECT_EQ(last_lines(text, LLONG_MIN), L{});
  EXPECT_EQ(last_lines("", 5), L{});
  // A lone "\n" is one empty line, while an empty text has no lines.
  EXPECT_EQ(last_lines("\n", 5), L{""});
}

// The real program in a session of its own: Ctrl-C to the group ends tail,
// and za-anpr returns normally.
TEST_F(ServerCommands, FollowEndsQuietlyOnInterrupt) {
  std::string log;
  for (int i = 1; i <= 12; ++i) log += "line " + std::to_string(i) + "\n";
  testkit::write_file(log_file(), log);
  testkit::TempDir scratch;
  // In a new session the child's PID is also its process-group ID. killpg then reaches za-anpr and
  // its tail together, as a Ctrl-C would. Stderr is merged into the same file, so an error message
  // would show there.
  process::Child cli = process::spawn({ZANTREL_CLI_PATH, "server", "logs", "-f"},
                                      {.new_session = true,
                                       .in = process::Stream::null(),
                                       .out = process::Stream::truncate_to(scratch / "out"),
                                       .err = process::Stream::to_stdout()});
  const auto out = [&] { return fs::exists(scratch / "out") ? testkit::read_file(scratch / "out") : ""; };
  // tail runs (and has printed its first lines) once "line 12" shows.
  ASSERT_TRUE(service::test::eventually([&] { return out().find("line 12\n") != std::string::npos; }, 20s)) << out();
  ASSERT_EQ(::killpg(cli.pid(), SIGINT), 0);
  const auto status = cli.wait_for(std::chrono::seconds(20));
  ASSERT_TRUE(status) << "za-anpr still runs";
  EXPECT_EQ(status->returncode, 0) << out();
  // An interrupt must end the command with status 0 and without the cancellation message.
  EXPECT_EQ(out().find("Operation cancelled"), std::string::npos) << out();
  EXPECT_EQ(out().find("line 2\n"), std::string::npos) << "tail starts with the last ten lines";
  EXPECT_NE(out().find("line 3\n"), std::string::npos) << out();
}

// ---------------------------------------------------------------- reports

TEST(ServerUptime, Text) {
  // Below 60 the seconds are rounded (59.6 gives 60s). Below 3600 whole minutes are shown, and
  // both 90 and 150 give 2m. From 3600 on, hours are shown with one decimal.
  const std::pair<double, std::string> cases[] = {{0, "0s"},      {45, "45s"},     {59.6, "60s"},
                                                  {90, "2m"},     {150, "2m"},     {3599, "60m"},
                                                  {3600, "1.0h"}, {5400, "1.5h"},  {90000, "25.0h"}};
  for (const auto& [seconds, text] : cases) EXPECT_EQ(uptime_text(seconds), text) << seconds;
}

// Missing text fields print "?" and missing counters print 0. Healthy and Memory appear only when
// health_check is present, and memory is rounded (123.6 gives 124 MB). Non-text values take their
// printed forms: true as True, null as None, 4.0 as 4.0. Either mmc_available or mmc_enabled makes
// MMC Available.
TEST_F(ServerCommands, HealthReport) {
  struct Case {
    std::string name;
    ScriptedResponse answer;
    std::string out;  // after the base address has been put in for {base}
  } cases[] = {
      {"full",
       json_answer(R"({"status": "ok", "version": "1.2.0", "sdk_version": "1.2.0", "detector_version": "v16",
                       "ocr_version": "v16", "region": "univ", "threads": 4, "requests_served": 12, "errors": 1,
                       "uptime": 5400.0, "mmc_available": false,
                       "health_check": {"healthy": true, "memory_mb": 123.6}})"),
       "Status:    ok\nVersion:   1.2.0\nSDK:       1.2.0\nDetector:  v16\nOCR:       v16\nRegion:    univ\n"
       "Threads:   4\nRequests:  12\nErrors:    1\nUptime:    1.5h\nHealthy:   Yes\nMemory:    124 MB\n"
       "MMC:       Unavailable\n"},
      {"empty",
       json_answer("{}"),
       "Status:    ?\nVersion:   ?\nSDK:       ?\nDetector:  ?\nOCR:       ?\nRegion:    ?\nThreads:   ?\n"
       "Requests:  0\nErrors:    0\nUptime:    0s\nMMC:       Unavailable\n"},
      {"fallbacks and plain text forms",
       json_answer(R"({"status": true, "version": null, "threads": 4.0, "uptime": 45, "mmc_enabled": true,
                       "health_check": {"healthy": false, "memory_mb": 0}})"),
       "Status:    True\nVersion:   None\nSDK:       ?\nDetector:  ?\nOCR:       ?\nRegion:    ?\nThreads:   4.0\n"
       "Requests:  0\nErrors:    0\nUptime:    45s\nHealthy:   No\nMMC:       Available\n"},
      {"error status", json_answer(R"({"detail": "x"})", 503),
       "Error: Could not reach server at {base} (HTTP Error 503: Service Unavailable)\n"},
      {"not JSON", ScriptedResponse{.body = "hello", .content_type = "text/plain"},
       "Error: Could not reach server at {base} (Expecting value: line 1 column 1 (char 0))\n"},
      {"not an object", json_answer("[1]"),
       "Error: Could not reach server at {base} (the server's answer is not a JSON object: [1])\n"},
      {"uptime not a number", json_answer(R"({"status": "ok", "uptime": "long"})"),
       "Status:    ok\nVersion:   ?\nSDK:       ?\nDetector:  ?\nOCR:       ?\nRegion:    ?\nThreads:   ?\n"
       "Requests:  0\nErrors:    0\nError: Could not reach server at {base} (uptime is not a number: long)\n"},
  };
  for (auto& c : cases) {
    // Clearing the log lets each case check that it made exactly one request, with ?detailed=true
    // in the target.
    stub_.clear_requests();
    stub_.on("GET", "/api/health", c.answer);
    const test::Ran r = at_stub({"server", "health"});
    EXPECT_EQ(r.status, 0) << c.name;
    EXPECT_EQ(r.out, std::regex_replace(c.out, std::regex(R"(\{base\})"), base())) << c.name;
    const auto requests = stub_.requests();
    ASSERT_EQ(requests.size(), 1u) << c.name;
    EXPECT_EQ(requests[0].target, "/api/health?detailed=true");
  }

  // A closed port gives one error line that names the fallback address; the reason in parentheses
  // is not fixed.
  const int closed = StubServer::closed_port();
  const test::Ran r = console({"server", "health", "--port", std::to_string(closed)});
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(std::regex_match(r.out, std::regex("Error: Could not reach server at http://127\\.0\\.0\\.1:" +
                                                 std::to_string(closed) + R"( \(.+\)\n)")))
      << r.out;
}

TEST_F(ServerCommands, MmcReport) {
  struct Case {
    std::string name;
    ScriptedResponse answer;
    std::string out;
  } cases[] = {
      {"cloud",
       json_answer(R"({"available": true, "backend": "cloud", "usage": "u", "quota_exhausted": false,
                       "mmc_calls_today": 3, "mmc_daily_limit": 100, "mmc_remaining": 97})"),
       "MMC:       Available\nUsage:     3/100 today (97 remaining)\nDetect:    za-anpr server detect car.jpg --mmc\n"},
      {"local", json_answer(R"({"available": true, "backend": "local", "local_model": "qwen3-vl-2b"})"),
       "MMC:       Available\nDetect:    za-anpr server detect car.jpg --mmc\n"},
      {"off", json_answer(R"({"available": false, "backend": "cloud"})"),
       "MMC:       Unavailable\nNote:      MMC requires internet. Restart server when online.\n"},
      {"error status", json_answer("{}", 500),
       "Error: Could not reach server at {base} (HTTP Error 500: Internal Server Error)\n"},
  };
  for (auto& c : cases) {
    // Routes are replaced each round without clearing the log, so only the printed output is
    // checked here.
    stub_.on("GET", "/api/mmc/status", c.answer);
    const test::Ran r = at_stub({"server", "mmc"});
    EXPECT_EQ(r.status, 0) << c.name;
    EXPECT_EQ(r.out, std::regex_replace(c.out, std::regex(R"(\{base\})"), base())) << c.name;
  }
}

TEST_F(ServerCommands, StatusOfAServerThatIsNotRunning) {
  const test::Ran r = console({"server", "status"});
  EXPECT_EQ(r.status, 0);
  // With no running server the report names the installed version and how to start the server, and
  // still exits 0.
  EXPECT_EQ(r.out, "Server is not running\n  Installed version: " + std::string(package_version()) +
                       "\n  Start with: za-anpr server start --daemon\n");
}

TEST_F(ServerCommands, StatusReport) {
  configure_stub_as_server();
  const std::string installed = package_version();
  const std::string head = "Server running (PID: " + std::to_string(::getpid()) + ")\n  URL: " + base() + "\n";
  // Common health members that every case shares. The version, MMC and health_check members vary
  // per case.
  const std::string health =
      R"("server_id": "zantrel-anpr", "models_loaded": true, "sdk_version": "9.9", "detector_version": "v16",
         "ocr_version": "v14", "region": "korea", "threads": 2, "requests_served": 7, "errors": 0, "uptime": 150)";
  // The detector line joins detector_version with sdk_version in parentheses. The uptime of 150
  // prints as 2m.
  const std::string details = "  Detector: v16 (9.9)\n  OCR:      v14\n  Region:   korea\n  Threads:  2\n"
                              "  Requests: 7\n  Errors:   0\n  Uptime:   2m\n";
  const std::string cloud =
      R"({"available": true, "backend": "cloud", "mmc_calls_today": 3, "mmc_daily_limit": 100, "mmc_remaining": 97})";
  struct Case {
    std::string name;
    std::string health;  // members after the common ones
    std::optional<ScriptedResponse> mmc;
    // asks_mmc is false when mmc_available is false. In that case the MMC status endpoint must not
    // be called at all.
    std::string out;     // after the PID and URL lines
    bool asks_mmc = true;
  } cases[] = {
      {"cloud", R"("version": ")" + installed + R"(", "mmc_available": true,
                  "health_check": {"healthy": true, "memory_mb": 99.5})",
       json_answer(cloud),
       "  Version:  " + installed + "\n" + details +
           "  Health:   OK\n  Memory:   100 MB\n  MMC:      Available (3/100 today, 97 remaining)\n"},
      // The on-device back end has no quota to show: available, not an error.
      {"local", R"("version": ")" + installed + R"(", "mmc_available": true, "health_check": {"healthy": false})",
       json_answer(R"({"available": true, "backend": "local", "local_model": "qwen3-vl-2b"})"),
       "  Version:  " + installed + "\n" + details + "  Health:   UNHEALTHY\n  MMC:      Available (local)\n"},
      {"neither", R"("version": ")" + installed + R"(", "mmc_enabled": true)",
       json_answer(R"({"available": false, "backend": "local"})"),
       "  Version:  " + installed + "\n" + details + "  MMC:      Error - unknown\n"},
      {"quota unknown", R"("version": ")" + installed + R"(", "mmc_available": true)", json_answer("{}", 500),
       "  Version:  " + installed + "\n" + details + "  MMC:      Available (quota unknown)\n"},
      {"unavailable and older", R"("version": "0.9.0", "mmc_available": false)", std::nullopt,
       "  Version:  0.9.0\n" + details +
           "  MMC:      Unavailable\n\n  WARNING: Version mismatch!\n    Running server:    0.9.0\n"
           "    Installed package: " + installed + "\n    Run: za-anpr server upgrade\n",
       false},
      {"no version", R"("mmc_available": false)", std::nullopt,
       "  Version:  ?\n" + details + "  MMC:      Unavailable\n", false},
  };
  for (const auto& c : cases) {
    stub_.clear_requests();
    stub_.on("GET", "/api/health", json_answer("{" + health + ", " + c.health + "}"));
    if (c.mmc) stub_.on("GET", "/api/mmc/status", *c.mmc);
    const test::Ran r = console({"server", "status"});
    EXPECT_EQ(r.status, 0) << c.name;
    EXPECT_EQ(r.out, head + c.out) << c.name;
    EXPECT_EQ(stub_.requests("GET", "/api/mmc/status").size(), c.asks_mmc ? 1u : 0u) << c.name;
    // At least one health request must be the detailed one. Another plain request may come before
    // it, as the probe does below.
    const auto detailed = stub_.requests("GET", "/api/health");
    EXPECT_TRUE(std::any_of(detailed.begin(), detailed.end(),
                            [](const RecordedRequest& q) { return q.target == "/api/health?detailed=true"; }))
        << c.name;
  }

  // A server that passes the probe but fails the detailed request: the
  // report ends after its first two lines.
  stub_.on("GET", "/api/health", [&](const RecordedRequest& q) {
    if (q.target.find("detailed=true") != std::string::npos) return json_answer("{}", 500);
    return json_answer("{" + health + "}");
  });
  const test::Ran r = console({"server", "status"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, head);
}

// ---------------------------------------------------------------- detect

TEST_F(ServerCommands, DetectPrintsPlatesPerFileAndTheTotal) {
  // The arguments cover: the same file twice, an upper-case extension, brackets taken literally, a
  // text file, a missing file and a directory with a trailing slash.
  const fs::path a = image("a.jpg"), upper = image("IMG.JPG"), bracket = image("x[1].jpg");
  image("notes.txt");
  fs::create_directory(images_ / "photos");
  stub_.on("POST", "/api/anpr", json_answer(R"({"success": true, "processing_sec": 0.423, "results": [
      {"plate_text": "12AB3456", "confidence": 97.4, "mmc_make": "Hyundai", "mmc_model": "Sonata", "mmc_color": "white"},
      {"confidence": 50},
      {"plate_text": "X", "confidence": 88, "mmc_color": "red"},
      {"plate_text": 7, "mmc_make": "Kia", "mmc_model": "K5", "mmc_color": ""}]})"));
  const std::string missing = (images_ / "missing.jpg").string();
  const test::Ran r = at_stub({"server", "detect", a.string(), (images_ / "notes.txt").string(), missing,
                               bracket.string(), upper.string(), (images_ / "photos/").string(), a.string(),
                               "--region", "kr"});
  EXPECT_EQ(r.status, 0);
  // Each plate line shows the count and processing_sec to two decimals (0.423 gives 0.42s). A
  // missing plate_text prints "?" and the number 7 prints "7". Confidence is rounded (97.4 gives
  // 97), and 0 is used when it is missing. A colour alone prints no vehicle text, and an empty
  // colour is left out ("Kia K5").
  const std::string plates =
      ": 4 plate(s)  [0.42s]\n"
      "    12AB3456 (97%)  white Hyundai Sonata\n"
      "    ? (50%)\n"
      "    X (88%)\n"
      "    7 (0%)  Kia K5\n";
  // The missing-file warning is printed before any other output, although it is the third
  // argument. The total of 6 counts the skipped text file and directory but not the missing file.
  EXPECT_EQ(r.out, "Warning: " + missing + " not found, skipping\n" +
                       "  a.jpg" + plates + "Skipping notes.txt: unsupported format\n" + "  x[1].jpg" + plates +
                       "  IMG.JPG" + plates + "Skipping photos: unsupported format\n" + "  a.jpg" + plates +
                       "\nTotal: 6 images processed\n");

  const auto sent = stub_.requests("POST", "/api/anpr");
  // Only the four image arguments are uploaded, each as "image" with the "kr" region field.
  ASSERT_EQ(sent.size(), 4u) << "the same file twice is sent twice; notes.txt never";
  const std::string names[] = {"a.jpg", "x[1].jpg", "IMG.JPG", "a.jpg"};
  for (std::size_t i = 0; i < sent.size(); ++i) {
    const auto* file = sent[i].part("image");
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->filename, names[i]);
    EXPECT_EQ(file->content, "img:" + names[i]);
    EXPECT_EQ(file->content_type, "image/jpeg");
    ASSERT_NE(sent[i].part("region"), nullptr);
    EXPECT_EQ(sent[i].part("region")->content, "kr");
  }
}

TEST_F(ServerCommands, DetectExpandsPatternsInDirectoryOrder) {
  // "*.png" is expanded by za-anpr itself. It matches case-sensitively and skips hidden names, so
  // only b.png and c.png are sent.
  for (const char* name : {"b.png", "c.png", "d.PNG", ".hidden.png"}) image(name);
  stub_.on("POST", "/api/anpr/mmc", json_answer(R"({"success": true, "processing_sec": 0.31, "results": []})"));
  // --mmc sends the images to /api/anpr/mmc instead of /api/anpr.
  const test::Ran r = at_stub({"server", "detect", (images_ / "*.png").string(), "--mmc", "--region", ""});
  EXPECT_EQ(r.status, 0);
  std::string expected;
  // The expected order is whatever this directory iteration yields, since the command is expected
  // to list files in that same order.
  for (const auto& entry : fs::directory_iterator(images_.path())) {
    const std::string name = entry.path().filename().string();
    if (name.ends_with(".png") && name[0] != '.') expected += "  " + name + ": (no plates)  [0.31s]\n";
  }
  EXPECT_EQ(r.out, expected + "\nTotal: 2 images processed\n");
  const auto sent = stub_.requests("POST", "/api/anpr/mmc");
  ASSERT_EQ(sent.size(), 2u);
  // The region was given as an empty string, so no region part is sent at all.
  EXPECT_EQ(sent[0].part("region"), nullptr) << "an empty region is not sent";
  EXPECT_TRUE(stub_.requests("POST", "/api/anpr").empty());

  // A single literal file: no total line.
  EXPECT_EQ(at_stub({"server", "detect", (images_ / "b.png").string(), "--mmc"}).out,
            "  b.png: (no plates)  [0.31s]\n");
}

TEST_F(ServerCommands, DetectReportsEachFailureOnItsLine) {
  const std::string a = image("a.jpg").string();
  struct Case {
    std::string name;
    ScriptedResponse answer;
    std::string line;  // after "  a.jpg"
  } cases[] = {
      // A recognition failure answered with 200 says why.
      {"failed", json_answer(R"({"success": false, "error": "cannot identify image file", "results": [],
                                 "processing_sec": 0})"),
       ": Error - cannot identify image file"},
      {"failed without a reason", json_answer(R"({"success": false})"), ": Error - unknown"},
      {"models not loaded", json_answer(R"({"detail": "Models not loaded"})", 503),
       ": Error - server not reachable (Service Unavailable)"},
      {"not JSON", ScriptedResponse{.body = "<html>", .content_type = "text/html"},
       ": Error - Expecting value: line 1 column 1 (char 0)"},
      {"bad confidence", json_answer(R"({"results": [{"plate_text": "A", "confidence": "high"}], "processing_sec": 1})"),
       ": 1 plate(s)  [1.00s]\n  a.jpg: Error - confidence is not a number: high"},
  };
  for (const auto& c : cases) {
    stub_.on("POST", "/api/anpr", c.answer);
    const test::Ran r = at_stub({"server", "detect", a});
    EXPECT_EQ(r.status, 0) << c.name;
    EXPECT_EQ(r.out, "  a.jpg" + c.line + "\n") << c.name;
  }

  // No server: every file gets its line, and the total still follows.
  const test::Ran down =
      console({"server", "detect", a, a, "--port", std::to_string(StubServer::closed_port())});
  EXPECT_EQ(down.status, 0);
  EXPECT_TRUE(std::regex_match(down.out, std::regex(R"((  a\.jpg: Error - server not reachable \(.+\)\n){2}\nTotal: 2 images processed\n)")))
      << down.out;

  // When every argument is missing, the warning is followed by "No images provided." and the usage
  // line.
  const test::Ran none = at_stub({"server", "detect", "nothing-here.jpg"});
  EXPECT_EQ(none.status, 0);
  EXPECT_EQ(none.out,
            "Warning: nothing-here.jpg not found, skipping\nNo images provided.\n"
            "Usage: za-anpr server detect <image> [image2 ...] [--region korea] [--mmc]\n");
}

TEST_F(ServerCommands, DetectRefusesSpecialFilesAndEscapesNames) {
  // A FIFO would block the upload for ever and /dev/zero never ends: both
  // get their error line at once, as `read` refuses them. Names are shown
  // with control characters escaped, so none can forge a line.
  testkit::TempDir in{"zantrel-detect-special"};
  ASSERT_EQ(::mkfifo((in / "f.jpg").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", in / "zero.jpg");
  testkit::write_file(in / "x\nTotal: 999 images processed\x1b[2J.jpg", "img");
  testkit::write_file(in / "y\x1b]0;owned\x07.txt", "text");
  stub_.on("POST", "/api/anpr", json_answer(R"({"success": true, "processing_sec": 0.1, "results": []})"));
  // The pattern is expanded by the program itself, so the odd names reach it exactly as they are
  // on disk.
  const test::Ran r = test::program({"server", "detect", (in / "*").string(), "--port", stub_port()}, "", images_);
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<std::string> lines;
  for (std::size_t at = 0, end; (end = r.out.find('\n', at)) != std::string::npos; at = end + 1)
    lines.push_back(r.out.substr(at, end - at));
  // The lines are sorted because the pattern's expansion order follows the directory and is not
  // fixed.
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "",
                       "  f.jpg: Error - cannot read image file (not a regular file)",
                       "  x\\nTotal: 999 images processed\\x1b[2J.jpg: (no plates)  [0.10s]",
                       "  zero.jpg: Error - cannot read image file (not a regular file)",
                       "Skipping y\\x1b]0;owned\\x07.txt: unsupported format",
                       "Total: 4 images processed",
                   }))
      << r.out;
  // Only the regular file with control characters in its name is uploaded; the FIFO and the
  // /dev/zero link are refused before any request.
  EXPECT_EQ(stub_.requests("POST", "/api/anpr").size(), 1u);
}

// ---------------------------------------------------------------- region

TEST_F(ServerCommands, RegionChange) {
  struct Case {
    std::string name;
    ScriptedResponse answer;
    std::string out;
  } cases[] = {
      {"changed", json_answer(R"({"success": true, "previous_region": "univ", "current_region": "korea"})"),
       "Region changed: univ \u2192 korea\n"},
      {"changed, previous missing", json_answer(R"({"success": 1, "current_region": "korea"})"),
       "Region changed: None \u2192 korea\n"},
      {"no success", json_answer(R"({"success": false, "error": "busy"})"),
       "Failed: {\"success\": false, \"error\": \"busy\"}\n"},
      {"refused", json_answer(R"({"detail": "Failed to set region 'mars': unknown"})", 400),
       "Error: HTTP Error 400: Bad Request\n"},
      {"not JSON", ScriptedResponse{.body = "ok"}, "Error: Expecting value: line 1 column 1 (char 0)\n"},
  };
  for (const auto& c : cases) {
    stub_.clear_requests();
    stub_.on("PUT", "/api/region", c.answer);
    const test::Ran r = at_stub({"server", "region", "korea"});
    EXPECT_EQ(r.status, 0) << c.name;
    EXPECT_EQ(r.out, c.out) << c.name;
    const auto requests = stub_.requests();
    // A change is one PUT with the JSON body {"region": "korea"}; no GET follows to check the
    // result.
    ASSERT_EQ(requests.size(), 1u) << c.name << ": no GET after a change";
    EXPECT_EQ(requests[0].method, "PUT");
    EXPECT_EQ(requests[0].body, R"({"region": "korea"})");
    EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
  }
}

TEST_F(ServerCommands, RegionShow) {
  const std::string groups =
      R"({"internal_groups": ["univ", "euplus", "eu", "exussr", "asia", "africa", "oceania", "na", "korea", "china",
                              "japan"], "model_regions": {}, "country_codes": {}})";
  // The group list keeps the catalogue's order. The fallback line has its own fixed order, with
  // exussr placed after oceania.
  const std::string available =
      "Available: univ, euplus, eu, exussr, asia, africa, oceania, na, korea, china, japan, + 80 country codes\n";
  const std::string fallback =
      "Available: univ, euplus, eu, asia, africa, oceania, exussr, na, korea, china, japan, + country codes\n";
  struct Case {
    std::string name;
    ScriptedResponse region, regions;
    std::string out;
  } cases[] = {
      {"active differs", json_answer(R"({"default_region": "univ", "active_region": "korea"})"), json_answer(groups),
       "Region:    univ\nActive:    korea\n" + available},
      {"active the same", json_answer(R"({"default_region": "univ", "active_region": "univ"})"), json_answer(groups),
       "Region:    univ\n" + available},
      {"default missing", json_answer(R"({"active_region": "japan"})"), json_answer(R"({"internal_groups": []})"),
       "Region:    ?\nActive:    japan\n"},
      {"catalogue fails", json_answer(R"({"default_region": "univ"})"), json_answer("{}", 500),
       "Region:    univ\n" + fallback},
      {"group not a text", json_answer(R"({"default_region": "univ"})"), json_answer(R"({"internal_groups": [1]})"),
       "Region:    univ\n" + fallback},
      {"region fails", json_answer("{}", 503), json_answer(groups),
       "Error: Could not reach server at {base} (HTTP Error 503: Service Unavailable)\n"},
  };
  for (const auto& c : cases) {
    stub_.on("GET", "/api/region", c.region);
    stub_.on("GET", "/api/regions", c.regions);
    // No argument and an empty region argument must both show the region rather than change it,
    // and no PUT may be sent.
    for (const std::vector<std::string>& args : {std::vector<std::string>{"server", "region"},
                                                 std::vector<std::string>{"server", "region", ""}}) {
      const test::Ran r = at_stub(args);
      EXPECT_EQ(r.status, 0) << c.name;
      EXPECT_EQ(r.out, std::regex_replace(c.out, std::regex(R"(\{base\})"), base())) << c.name;
    }
  }
  EXPECT_TRUE(stub_.requests("PUT", "/api/region").empty());

  // No server: the one error line with the fallback address, no list.
  const int closed = StubServer::closed_port();
  const test::Ran r = console({"server", "region", "--port", std::to_string(closed)});
  EXPECT_TRUE(std::regex_match(r.out, std::regex("Error: Could not reach server at http://127\\.0\\.0\\.1:" +
                                                 std::to_string(closed) + R"( \(.+\)\n)")))
      << r.out;
}

}  // namespace
}  // namespace zantrel::cli
