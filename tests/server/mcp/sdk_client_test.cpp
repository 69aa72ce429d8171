// The za-anpr-server program as a child process on 127.0.0.1, driven by the
// protocol's own TypeScript SDK client (mcp_client.mjs) and checked by the
// protocol's conformance suite; then plain HTTP refusals, and a shut-down
// with an open GET stream. Node and its packages come from node_modules
// (setup.sh); nothing leaves the machine.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "common/base64.h"
#include "common/process.h"
#include "common/version.h"
#include "fixtures/anpr_models.h"
#include "fixtures/free_ports.h"
#include "mcp_test_support.h"
#include "net/url_guard.h"
#include "server/mcp/tool_server.h"

namespace zantrel::server::test {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;


// za-anpr-server with this test's HOME and model service, no
// vehicle-attribute service, serving on a free port of 127.0.0.1.
class ServerProgram {
 public:
  // port_ is filled in before the body runs, so the spawn below and url() both use the same port;
  // dir_ is declared ahead of port_ and is therefore also built by then.
  explicit ServerProgram(const fs::path& config) : port_(testkit::port_for_later()) {
    // The child runs in a session of its own with no standard input, and its two outputs go to
    // files in dir_ that out() and err() read back whole. The vehicle-attribute flag is set to
    // false, and the entries given std::nullopt carry no value to the child, so the settings file
    // passed with --config decides the rest.
    child_.emplace(process::spawn(
        {ZANTREL_SERVER_PROGRAM, "--host", "127.0.0.1", "--port", std::to_string(port_), "--config", config.string()},
        {.env = {{"ANPR_MMC_ENABLED", "false"}, {"ZANTREL_MMC_URL", std::nullopt},
                 {"ZANTREL_URL_FETCH_ALLOW", std::nullopt}},
         .new_session = true,
         .in = process::Stream::null(),
         .out = process::Stream::truncate_to(dir_ / "out.txt"),
         .err = process::Stream::truncate_to(dir_ / "err.txt")}));
    // The probe also reports done once the child has exited, which ends the 60-second wait early.
    // The running() check after it then turns such an early exit into serving_ == false instead of
    // a pass.
    serving_ = eventually(
        [&] {
          if (!child_->running()) return true;
          try {
            http::Request r;
            r.url = url("/api/health");
            // Any status other than 200 keeps the wait going, and so does a refused connection
            // (http::Error) while the program is still starting up.
            return http::send(r).status == 200;
          } catch (const http::Error&) {
            return false;
          }
        },
        60s) &&
               child_->running();
  }
  // Runs even when serving_ is false. The child is asked to stop first and killed only if it is
  // still running after 10 seconds.
  ~ServerProgram() { child_->terminate_then_kill(10s); }

  bool serving() const { return serving_; }
  std::string url(const std::string& target) const { return "http://127.0.0.1:" + std::to_string(port_) + target; }
  process::Child& child() { return *child_; }
  std::string out() const { return testkit::read_file(dir_ / "out.txt"); }
  std::string err() const { return testkit::read_file(dir_ / "err.txt"); }

 private:
  // Declared before child_, so it is destroyed after it. By then the destructor body has already
  // stopped the child that writes into out.txt and err.txt here.
  testkit::TempDir dir_{"zantrel-mcp-program"};
  int port_;
  // Held in an optional so the child can be spawned in the constructor body, after dir_ and port_
  // exist, rather than in the initialiser list.
  std::optional<process::Child> child_;
  bool serving_ = false;
};

class McpProgram : public AppTest {
 protected:
  // Always writes the same file, so a second call overwrites the settings of the first.
  fs::path settings(const std::string& yaml) {
    const fs::path file = work_ / "settings.yaml";
    testkit::write_file(file, yaml);
    return file;
  }

  // The SDK client's run: connects, lists the tools, makes `calls`, ends the session.
  Json sdk_client(const ServerProgram& server, const Json& calls) {
    // The calls reach the node client through a file in the work folder, named on its command
    // line.
    testkit::write_file(work_ / "calls.json", dump_compact(calls));
    // The client gets the /mcp URL and must print exactly one JSON document on standard output
    // within 120 seconds.
    const process::RunResult r = process::run(
        {"node", ZANTREL_MCP_CLIENT_SCRIPT, server.url("/mcp"), (work_ / "calls.json").string()},
        {.cwd = work_.path(), .new_session = true, .timeout = process::Seconds(120)});
    EXPECT_TRUE(r.status.success()) << r.out << r.err;
    // Output that is not JSON is reported with both streams and answered as null. The caller's
    // ASSERT on is_object then stops the test, instead of an exception escaping.
    try {
      return parse_json(r.out);
    } catch (const std::exception&) {
      ADD_FAILURE() << "not JSON: " << r.out << r.err;
      return nullptr;
    }
  }

  testkit::TempDir work_{"zantrel-mcp-node"};
};

TEST_F(McpProgram, SdkClientUsesTheToolsAndTheConformanceSuitePasses) {
  testkit::serve_v16_pipeline_models(service_);
  ServerProgram server(settings("server:\n  threads: 2\n"));
  ASSERT_TRUE(server.serving()) << server.out() << server.err();
  EXPECT_NE(server.out().find("MCP endpoint mounted at /mcp/"), std::string::npos);

  const std::string png = base64_encode(testkit::car_picture_png());
  // Nine calls in all. The data-URL form of detect_plate is answered with an error. list_regions
  // gets an argument it ignores. The two get_history limits are 0 and -1. The tool name differs
  // from detect_plate only in case. Both URLs are loopback addresses that the child, started with
  // no allow-list value, refuses.
  const Json calls = Json::array({
      Json{{"name", "detect_plate"}, {"arguments", {{"image_base64", png}}}},
      Json{{"name", "detect_plate"}, {"arguments", {{"image_base64", "data:image/png;base64," + png}}}},
      Json{{"name", "list_regions"}, {"arguments", {{"anything", true}}}},
      Json{{"name", "server_status"}, {"arguments", Json::object()}},
      Json{{"name", "get_history"}, {"arguments", {{"limit", 0}}}},
      Json{{"name", "get_history"}, {"arguments", {{"limit", -1}}}},
      Json{{"name", "Detect_Plate"}, {"arguments", Json::object()}},
      Json{{"name", "detect_plate_url"}, {"arguments", {{"image_url", server.url("/api/health")}}}},
      Json{{"name", "detect_plate_url"}, {"arguments", {{"image_url", "http://[::1]:9/car.png"}}}},
  });
  const Json run = sdk_client(server, calls);
  ASSERT_TRUE(run.is_object() && run.contains("results")) << run.dump();
  EXPECT_EQ(run["protocolVersion"], "2025-06-18");
  EXPECT_EQ(run["serverInfo"], (Json{{"name", "zantrel-anpr"}, {"version", package_version()}}));
  EXPECT_TRUE(run["capabilities"].contains("tools"));
  // Compared as compact dumps rather than as Json values, so key order in every schema must match
  // too.
  EXPECT_EQ(dump_compact(run["tools"]), dump_compact(TOOLS()));  // schemas word for word, keys in order
  EXPECT_EQ(run["sessionEnded"], true);

  const Json& results = run["results"];
  ASSERT_EQ(results.size(), calls.size());
  // isError is false even for the failing calls, because failures come back inside the answer as
  // {"error": text}.
  for (const auto& result : results) EXPECT_EQ(result["isError"], false);
  std::vector<Json> answers;
  for (const auto& result : results) answers.push_back(tool_answer(result["content"]));
  // A negative limit is held to the most one call answers, and said so.
  EXPECT_EQ(tool_note(results[5]["content"]), "'limit' -1 is outside 0 to 1000: the newest 1000 detections at most are answered.");

  const Json& read = answers[0];
  ASSERT_EQ(read["count"], 2) << read.dump();
  for (const auto& plate : read["plates"]) EXPECT_EQ(plate["plate_text"], testkit::kPlateText);
  for (const char* key : {"processing_time_ms", "detector_time_ms", "ocr_time_ms"}) EXPECT_TRUE(read.contains(key));
  EXPECT_TRUE(answers[1].contains("error")) << answers[1].dump();
  EXPECT_EQ(answers[2], (Json{{"major_regions", {"euplus", "na", "korea", "china", "japan", "univ"}}}));
  EXPECT_EQ(answers[3]["status"], "online");
  EXPECT_EQ(answers[3]["models_loaded"], true);
  // Only the first detect_plate is counted. The data-URL call failed, and failures do not count as
  // served.
  EXPECT_EQ(answers[3]["requests_served"], 1);
  ASSERT_TRUE(answers[3].contains("health"));
  EXPECT_EQ(answers[3]["health"]["model_loaded"], true);
  EXPECT_EQ(answers[4], Json::array());
  ASSERT_EQ(answers[5].size(), 1u);
  // The limit -1 is held to 1000, yet only one row comes back: the one stored detection, which
  // holds both plates.
  EXPECT_EQ(answers[5][0]["plates"], (Json{testkit::kPlateText, testkit::kPlateText}));
  EXPECT_EQ(answers[6], (Json{{"error", "Unknown tool: Detect_Plate"}}));
  EXPECT_EQ(answers[7], (Json{{"error", net::kUrlRefusedText}}));
  EXPECT_EQ(answers[8], (Json{{"error", net::kUrlRefusedText}}));
  // The bridge's log lines on standard error, none in the server's log.
  const std::string err = server.err();
  EXPECT_NE(err.find("INFO:zantrel_anpr.anpr_mcp_bridge:MCP: Tool call: detect_plate\n"), std::string::npos) << err;
  EXPECT_NE(err.find("ERROR:zantrel_anpr.anpr_mcp_bridge:MCP tool error: Unknown tool: Detect_Plate\n"),
            std::string::npos);
  // The tool error goes only to standard error, while the detection line of the mcp-agent reaches
  // the server's standard output.
  EXPECT_EQ(server.out().find("MCP tool error"), std::string::npos);
  EXPECT_NE(server.out().find("mcp-agent - Detected: "), std::string::npos);

  // The ecosystem's conformance suite (its result files go to the work folder).
  for (const char* scenario : {"server-initialize", "ping", "tools-list", "server-sse-multiple-streams"}) {
    // Labels any failure inside the loop with the scenario that was running.
    SCOPED_TRACE(scenario);
    const process::RunResult r = process::run(
        {"node", ZANTREL_MCP_CONFORMANCE, "server", "--url", server.url("/mcp"), "--scenario", scenario},
        {.cwd = work_.path(), .new_session = true, .merge_stderr = true, .timeout = process::Seconds(120)});
    EXPECT_TRUE(r.status.success()) << r.out;
    // A zero exit status alone does not pass. The summary must also report no failures and no
    // warnings.
    EXPECT_NE(r.out.find(" 0 failed, 0 warnings"), std::string::npos) << r.out;
  }

  // Plain HTTP: the transport's refusals.
  auto send = [&](const std::string& method, Headers headers, std::string body = {}) {
    http::Request r;
    r.method = method;
    r.url = server.url("/mcp");
    r.headers = std::move(headers);
    r.body = std::move(body);
    return http::send(r);
  };
  // One full initialize request is reused by each refusal probe, so only the headers differ
  // between them.
  const std::string init =
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"curl","version":"1"}}})";
  const std::pair<std::string, std::string> both{"Accept", "application/json, text/event-stream"};
  const std::pair<std::string, std::string> json{"Content-Type", "application/json"};
  // Accept names only JSON, without text/event-stream, so the request is refused with 406.
  EXPECT_EQ(send("POST", {json}, init).status, 406);
  EXPECT_EQ(send("POST", {both, {"Content-Type", "text/plain"}}, init).status, 415);
  // The session id was never issued by this server, so it is answered with 404.
  EXPECT_EQ(send("POST", {both, json, {"Mcp-Session-Id", "feedfacefeedfacefeedfacefeedface"}},
                 R"({"jsonrpc":"2.0","id":2,"method":"ping"})")
                .status,
            404);
  // An Origin header from another host is refused with 403, even though the headers are otherwise
  // complete.
  EXPECT_EQ(send("POST", {both, json, {"Origin", "http://attacker.example"}}, init).status, 403);
  // With both Accept types, a JSON body and no Origin, initialize opens a session; its id comes
  // back in the mcp-session-id header.
  const http::Response opened = send("POST", {both, json}, init);
  ASSERT_EQ(opened.status, 200);
  const std::string session = opened.header("mcp-session-id");

  // Shut-down (SIGTERM) with an open GET stream: the stream ends at once
  // and the program exits normally.
  std::atomic<bool> open{false};
  std::atomic<int64_t> ended_at{0};
  std::thread stream([&] {
    http::Request r;
    r.url = server.url("/mcp");
    r.headers = {{"Accept", "text/event-stream"}, {"Mcp-Session-Id", session}};
    // Had the server left the stream open, send would return only after up to 30 seconds, and the
    // one-second check below would fail.
    r.read_timeout = 30s;
    // Marks the stream as open only once a 200 head has arrived. The main thread waits for this
    // before signalling, so SIGTERM meets a live stream.
    r.on_headers = [&](const http::Response& head) {
      open = head.status == 200;
      return true;
    };
    // Whether the stream ends normally or with an error, the thread still stamps the time it
    // ended.
    try {
      http::send(r);
    } catch (const std::exception&) {
    }
    ended_at = std::chrono::steady_clock::now().time_since_epoch().count();
  });
  ASSERT_TRUE(eventually([&] { return open.load(); }, 10s));
  const auto signalled_at = std::chrono::steady_clock::now();
  ASSERT_TRUE(server.child().signal(SIGTERM));
  stream.join();
  // The stream must close within one second of SIGTERM being sent.
  EXPECT_LT(std::chrono::steady_clock::duration(ended_at.load()) - signalled_at.time_since_epoch(), 1s);
  // Empty if the child has not exited within 10 seconds, which the ASSERT below turns into a
  // failure.
  const auto status = server.child().wait_for(10s);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->returncode, 0);
  EXPECT_NE(server.out().find("Server shutting down"), std::string::npos);
}

TEST_F(McpProgram, WithoutModelsOrMonitorTheToolsSaySo) {
  testkit::serve_v16_pipeline_models(service_);
  // The detector model named here does not exist, so no models load. With health disabled, no
  // monitor runs either; the program still serves.
  ServerProgram server(settings("models:\n  detector_model: no_such_model\nhealth:\n  enabled: false\n"));
  ASSERT_TRUE(server.serving()) << server.out() << server.err();
  const Json run = sdk_client(server, Json::array({
                                          Json{{"name", "detect_plate"},
                                               {"arguments", {{"image_base64", base64_encode(testkit::car_picture_png())}}}},
                                          Json{{"name", "server_status"}, {"arguments", Json::object()}},
                                          Json{{"name", "get_history"}, {"arguments", {{"limit", -1}}}},
                                      }));
  ASSERT_TRUE(run.is_object() && run["results"].size() == 3) << run.dump();
  EXPECT_EQ(tool_answer(run["results"][0]["content"]), (Json{{"error", "503: Models not loaded"}}));
  const Json status = tool_answer(run["results"][1]["content"]);
  EXPECT_EQ(status["status"], "online");
  EXPECT_EQ(status["models_loaded"], false);
  // The refusal of detect_plate for missing models moves neither the served count nor the error
  // count.
  EXPECT_EQ(status["requests_served"], 0);
  EXPECT_EQ(status["errors"], 0);
  EXPECT_FALSE(status.contains("health"));
  EXPECT_EQ(tool_answer(run["results"][2]["content"]), Json::array());
}

}  // namespace
}  // namespace zantrel::server::test
