// Health probes against a scripted stand-in, the wait for loaded models on
// the virtual clock, the status of the configured server with fake
// listeners.
#include <atomic>

#include "fixtures/http_stub.h"
#include "service/health.h"
#include "service_test_support.h"

namespace zantrel::service::test {
namespace {

using testkit::ScriptedResponse;
using testkit::StubServer;

// Checks the health probes, the wait for loaded models, and the server status. A StubServer is
// scripted with answers for GET /api/health, and each probe's result is compared with the expected
// one, then again on a port with no listener. The fixture clock records every sleep, so the wait's
// polling schedule is checked without real waiting. The status tests start Listener processes on
// port_ and write pid files with various texts to show how the listener and the pid file together
// decide running, pid and whether the pid file is removed. json builds a response with the given
// status and a JSON content type.
ScriptedResponse json(int status, std::string body) {
  ScriptedResponse r;
  r.status = status;
  r.body = std::move(body);
  r.content_type = "application/json";
  return r;
}

class Probes : public ServiceTest {};

// A body counts only on status 200 and only if it parses as JSON. The server is ours only when
// server_id equals "zantrel-anpr". The version is read even from another program ("1.0") and falls
// back to "unknown" when the key or the answer is missing.
TEST_F(Probes, RecogniseOnlyOurServerId) {
  struct Case {
    const char* title;
    ScriptedResponse answer;
    std::optional<Json> health;
    bool anpr;
    std::string version;
  };
  const std::vector<Case> cases = {
      {"ours", json(200, R"({"server_id": "zantrel-anpr", "version": "1.2.3"})"),
       Json{{"server_id", "zantrel-anpr"}, {"version", "1.2.3"}}, true, "1.2.3"},
      {"ours without version", json(200, R"({"server_id": "zantrel-anpr"})"), Json{{"server_id", "zantrel-anpr"}}, true,
       "unknown"},
      {"another program", json(200, R"({"server_id": "other", "version": "1.0"})"),
       Json{{"server_id", "other"}, {"version", "1.0"}}, false, "1.0"},
      {"no server_id", json(200, R"({"status": "ok"})"), Json{{"status", "ok"}}, false, "unknown"},
      {"a list", json(200, "[1, 2]"), Json::array({1, 2}), false, "unknown"},
      {"not JSON", json(200, "<html>hello</html>"), std::nullopt, false, "unknown"},
      {"404", json(404, R"({"server_id": "zantrel-anpr", "detail": "Not Found"})"), std::nullopt, false, "unknown"},
      {"500", json(500, "Internal Server Error"), std::nullopt, false, "unknown"},
  };
  StubServer stub;
  // Probes go straight to the port, whatever proxy the environment names.
  testkit::ScopedEnv proxy("http_proxy", "http://127.0.0.1:" + std::to_string(StubServer::closed_port()));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    // Each case scripts the same route anew, so the three probes below all see that case's answer.
    stub.on("GET", "/api/health", c.answer);
    EXPECT_EQ(_query_health(stub.port()), c.health);
    EXPECT_EQ(_is_anpr_server(stub.port()), c.anpr);
    EXPECT_EQ(_query_version("127.0.0.1", stub.port()), c.version);
  }
  // With no listener, all three probes fall back to nullopt, false and "unknown" rather than
  // failing.
  const int closed = StubServer::closed_port();
  EXPECT_EQ(_query_health(closed), std::nullopt);
  EXPECT_FALSE(_is_anpr_server(closed));
  EXPECT_EQ(_query_version("127.0.0.1", closed), "unknown");
  // An IPv6 literal is put in brackets so its colons are not read as the port separator.
  EXPECT_EQ(health_url("::1", 8000), "http://[::1]:8000/api/health");
}

TEST_F(Probes, WaitForHealthReportsLoading) {
  StubServer stub;
  std::atomic<int> asked{0};
  stub.on("GET", "/api/health", [&](const testkit::RecordedRequest&) {
    // The first three requests get models_loaded false and the fourth gets true; the count is
    // atomic because the stub answers through this handler.
    const bool loaded = ++asked > 3;
    return json(200, std::string(R"({"server_id": "zantrel-anpr", "models_loaded": )") + (loaded ? "true" : "false") +
                         "}");
  });
  bool ready = false;
  const auto out = output_of([&] { ready = _wait_for_health("127.0.0.1", stub.port()); });
  EXPECT_TRUE(ready);
  EXPECT_EQ(out, (std::vector<std::string>{"    ... models loading (0s)", "    ... models loading (2s)",
                                           "    ... models loading (4s)"}));
  EXPECT_EQ(asked.load(), 4);
  // There is one 2 s sleep after each of the three loading answers and none after the ready one,
  // which is why the printed times run 0, 2, 4.
  EXPECT_EQ(clock_->recorded(), std::vector<double>(3, 2.0));

  // No models_loaded key is "not yet"; an answer that is no object, or none, prints nothing.
  stub.on("GET", "/api/health", json(200, R"({"server_id": "zantrel-anpr"})"));
  // A missing models_loaded key counts as not loaded: a limit of 1 prints a single loading line
  // and then gives up.
  EXPECT_EQ(output_of([&] { EXPECT_FALSE(_wait_for_health("127.0.0.1", stub.port(), 1)); }),
            std::vector<std::string>{"    ... models loading (0s)"});
  // A JSON array, or no answer at all, makes the wait fail silently rather than print loading
  // lines.
  stub.on("GET", "/api/health", json(200, "[true]"));
  EXPECT_TRUE(output_of([&] { EXPECT_FALSE(_wait_for_health("127.0.0.1", stub.port(), 5)); }).empty());
  EXPECT_TRUE(output_of([&] { EXPECT_FALSE(_wait_for_health("127.0.0.1", StubServer::closed_port(), 5)); }).empty());

  // Requests and sleeps are cleared first, so the zero case can be shown to make neither.
  stub.clear_requests();
  clock_->sleeps.clear();
  EXPECT_FALSE(_wait_for_health("127.0.0.1", stub.port(), 0));
  EXPECT_TRUE(stub.requests().empty());
  EXPECT_TRUE(clock_->recorded().empty());
}

class Status : public ServiceTest {};

// Without a listener the pid file is removed, even when it names a live process. A foreign
// listener named by the pid file also counts as not running; its file is removed but the process
// itself is left alone.
TEST_F(Status, ListenerOfTheConfiguredPortDecides) {
  const std::string url = "http://127.0.0.1:" + std::to_string(port_);
  // A real sleep process gives a pid that is alive but listens on nothing.
  process::Child sleeper = process::spawn({"/bin/sleep", "30"});
  const Pid other = sleeper.pid();

  // Nothing on the port: not running, the pid file of a live process goes.
  write_pid_file(std::to_string(other));
  ServerStatus s = get_status();
  EXPECT_FALSE(s.running);
  EXPECT_EQ(s.pid, std::nullopt);
  EXPECT_EQ(s.host, "127.0.0.1");
  EXPECT_EQ(s.port, port_);
  EXPECT_EQ(s.url, url);
  EXPECT_FALSE(pid_file_text());

  {
    // Another program on the port, named by the pid file: not running.
    Listener foreign(Env{{testkit::fake_listener::kAnswer, "foreign"}}, port_);
    ASSERT_TRUE(foreign.wait_listening());
    write_pid_file(std::to_string(foreign.pid()));
    EXPECT_FALSE(get_status().running);
    EXPECT_FALSE(pid_file_text());
    EXPECT_TRUE(foreign.running());
  }

  Listener ours(Env{}, port_);
  ASSERT_TRUE(ours.wait_listening());
  // The texts are a live unrelated pid, a non-number and a value beyond the pid range.
  for (const std::string& text : {std::to_string(other), std::string("letters"), std::string("4294967295")}) {
    SCOPED_TRACE(text);
    write_pid_file(text);
    s = get_status();
    EXPECT_TRUE(s.running);
    EXPECT_EQ(s.pid, ours.pid());  // the listener wins over the pid file
    // The pid file is kept only when it names a live process; unreadable texts are removed even
    // while our server runs.
    EXPECT_EQ(pid_file_text() == std::nullopt, text != std::to_string(other)) << "only a malformed file goes";
  }

  // The listing cannot name the port's owner: the pid file's live process counts.
  Platform blind = test_platform(clock_);
  // Every listing program now returns an empty result, so no port owner can be found and the pid
  // file alone decides.
  blind.run_program = [](const std::vector<std::string>&) { return process::RunResult{}; };
  ScopedPlatform no_listing(blind);
  write_pid_file(std::to_string(ours.pid()));
  s = get_status();
  EXPECT_TRUE(s.running);
  EXPECT_EQ(s.pid, ours.pid());
}

TEST_F(Status, RunningVersion) {
  // With nothing on the port there is no version to report, so the result is nullopt rather than
  // "unknown".
  EXPECT_EQ(get_running_version(), std::nullopt);
  {
    // This listener sits in its own block so it ends before the next one takes the same port.
    Listener ours(Env{{testkit::fake_listener::kVersion, "2.0.0"}}, port_);
    ASSERT_TRUE(ours.wait_listening());
    EXPECT_EQ(get_running_version(), "2.0.0");
  }
  Listener unversioned(Env{{testkit::fake_listener::kVersion, "-"}}, port_);
  ASSERT_TRUE(unversioned.wait_listening());
  // A listener that answers without a usable version is reported as "unknown", not as nullopt.
  EXPECT_EQ(get_running_version(), "unknown");
}

}  // namespace
}  // namespace zantrel::service::test
