// The fake llama-server stand-in does what its modes promise (the client's
// tests rely on it).
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <chrono>
#include <thread>

#include "common/json.h"
#include "common/process.h"
#include "fixtures/fake_llama.h"
#include "fixtures/http_stub.h"
#include "fixtures/temp_home.h"

namespace zantrel::testkit {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
namespace fl = fake_llama;

// Each Fake has its own temporary folder and a port from StubServer::closed_port, which is handed
// to the fake with --port, so the test knows the address before anything starts.
struct Fake {
  TempDir dir{"zantrel-fake-llama"};
  int port = StubServer::closed_port();

  // Both one-byte model files are written before the command line is returned, so every argv names
  // files that exist; the first test compares this exact list with the one the fake records, so
  // its order matters.
  std::vector<std::string> argv() const {
    write_file(dir / "m.gguf", "m");
    write_file(dir / "p.gguf", "p");
    return {fake_llama_server_path().string(), "-m", (dir / "m.gguf").string(), "--mmproj", (dir / "p.gguf").string(),
            "-ngl", "99", "-c", "4096", "--host", "127.0.0.1", "--port", std::to_string(port), "--parallel", "1"};
  }
  // kRecord tells the fake where to write its start record, and new_session makes the child lead
  // its own session and process group, which the pgid and sid checks and signal_group depend on.
  process::Child start(process::EnvChanges env) const {
    env[fl::kRecord] = (dir / "record.json").string();
    return process::spawn(argv(), {.env = env, .new_session = true, .out = process::Stream::null(),
                                   .err = process::Stream::null()});
  }
  // Status of GET /health once the fake listens (-1 when it never does).
  int health(std::chrono::milliseconds within = 5000ms) const {
    // Polls until the deadline and returns the first status any GET receives; a refused connection
    // gives no result, so the loop sleeps 20 ms and retries, and -1 means nothing ever answered.
    httplib::Client client("127.0.0.1", port);
    client.set_connection_timeout(1, 0);
    const auto until = std::chrono::steady_clock::now() + within;
    while (std::chrono::steady_clock::now() < until) {
      if (auto res = client.Get("/health")) return res->status;
      std::this_thread::sleep_for(20ms);
    }
    return -1;
  }
  Json record() const {
    // Waits at most 250 × 20 ms = 5 s for the record to appear, then parses whatever file is
    // there.
    for (int i = 0; i < 250 && !fs::exists(dir / "record.json"); ++i) std::this_thread::sleep_for(20ms);
    return parse_json(read_file(dir / "record.json"));
  }
};

TEST(FakeLlamaServer, ServesHealthAndChatAndRecordsItsStart) {
  Fake fake;
  process::Child child = fake.start({{fl::kLoadingMs, "1000"}, {fl::kReply, "{\"make\": \"Kia\"}"},
                                     {fl::kRequests, (fake.dir / "requests.txt").string()}});
  // With kLoadingMs at 1000 the fake answers 503 for about a second, so the first answer is 503;
  // the loop then polls up to 100 × 20 ms more for a 200.
  EXPECT_EQ(fake.health(), 503);
  for (int i = 0; i < 100 && fake.health() != 200; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(fake.health(), 200);

  const Json record = fake.record();
  // Started in a new session, the fake's pid, group id and session id are all the child's pid.
  EXPECT_EQ(record["pid"], child.pid());
  EXPECT_EQ(record["pgid"], child.pid());
  EXPECT_EQ(record["sid"], child.pid());
  EXPECT_EQ(record["argv"], Json(fake.argv()));
  EXPECT_EQ(record["open_fds"], Json::array({0, 1, 2}));

  httplib::Client client("127.0.0.1", fake.port);
  auto res = client.Post("/v1/chat/completions", R"({"messages": []})", "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(parse_json(res->body)["choices"][0]["message"]["content"], "{\"make\": \"Kia\"}");
  // Each request body is appended to requests.txt, followed by a newline.
  EXPECT_EQ(read_file(fake.dir / "requests.txt"), "{\"messages\": []}\n");

  child.signal_group(SIGTERM);
  // A negative status means the process died by that signal.
  EXPECT_EQ(child.wait_for(5s), process::Status{-SIGTERM});
}

TEST(FakeLlamaServer, MisbehavesOnRequest) {
  struct Case {
    std::string name;
    process::EnvChanges env;
    process::Status status;
  } cases[] = {
      {"exit at once", {{fl::kExit, "3"}}, {3}},
      {"die by a signal", {{fl::kSignal, "9"}}, {-9}},
  };
  // A fresh Fake for each case; whether it exits with a code or kills itself, it writes its record
  // first.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fake fake;
    process::Child child = fake.start(c.env);
    EXPECT_EQ(child.wait_for(10s), c.status);
    EXPECT_TRUE(fake.record().contains("argv"));
  }
  {
    SCOPED_TRACE("a missing model file");
    Fake fake;
    std::vector<std::string> argv = fake.argv();
    // The value after -m now names a missing file, and the fake exits with 1; there is no new
    // session here.
    argv[2] = (fake.dir / "missing.gguf").string();
    process::Child child = process::spawn(argv, {.err = process::Stream::null()});
    EXPECT_EQ(child.wait_for(10s), process::Status{1});
  }
  {
    SCOPED_TRACE("SIGTERM ignored; a grandchild in the same group");
    Fake fake;
    process::Child child =
        fake.start({{fl::kIgnoreTerm, "1"}, {fl::kGrandchild, (fake.dir / "grandchild.pid").string()}});
    // With SIGTERM ignored, the group survives at least 300 ms, so wait_for gives nullopt; SIGKILL
    // to the group then ends the child, whose grandchild shares its group id.
    EXPECT_EQ(fake.health(), 200);
    const pid_t grandchild = std::stoi(read_file(fake.dir / "grandchild.pid"));
    EXPECT_EQ(::getpgid(grandchild), child.pid());
    child.signal_group(SIGTERM);
    EXPECT_EQ(child.wait_for(300ms), std::nullopt);
    child.signal_group(SIGKILL);
    EXPECT_EQ(child.wait_for(5s), process::Status{-SIGKILL});
  }
}

}  // namespace
}  // namespace zantrel::testkit
