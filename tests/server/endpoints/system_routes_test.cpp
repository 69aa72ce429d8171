// The system endpoints on a real server: recent log, the live event stream,
// the recognition pool's size and the settings view.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <atomic>
#include <limits>
#include <thread>

#include "common/stopwatch.h"
#include "endpoint_app.h"
#include "event_client.h"
#include "fixtures/anpr_models.h"
#include "fixtures/engine_options.h"
#include "fixtures/secret_settings.h"
#include "server/core/recognition_service.h"
#include "server/core/server_log.h"
#include "server/endpoints/registry.h"

namespace zantrel::server::test {
namespace {

using namespace std::chrono_literals;

// Registers the system and config route families on one table, so every app built from it serves
// the log, event, thread and settings routes together; the thread tests also read /api/config to
// see a resize reflected there.
void system_routes(web::RouteTable& routes, Services& services) {
  families::system(routes, services);
  families::config(routes, services);
}

// Keeps the records' order, which the filler scan below relies on to find what arrived after the
// last filler.
std::vector<std::string> messages(const std::vector<Json>& records) {
  std::vector<std::string> out;
  for (const Json& r : records) out.push_back(r["message"].get<std::string>());
  return out;
}

// Before anything is logged the route answers an empty array. In the cases, a limit of 0 or below
// is raised to 1 and keeps only the newest entry, while 1000 returns all three because fewer
// exist. Entries always come oldest first and are the newest N.
TEST(LogRoute, LimitIsClampedToOneAndFiveHundred) {
  EndpointApp app(system_routes, EndpointApp::Options{});
  EXPECT_EQ(parse_json(app.get("/api/logs?limit=5").body), Json::array());
  // Only the third entry is a warning, so the limit=1 check below can tell the newest entry from
  // the others by its level.
  for (int i = 0; i < 3; ++i) add_log(app.services().log, "entry " + std::to_string(i), i == 2 ? "warning" : "info");

  struct Case {
    std::string query;
    std::vector<std::string> expected;
  } cases[] = {
      {"", {"entry 0", "entry 1", "entry 2"}},
      {"?limit=2", {"entry 1", "entry 2"}},
      {"?limit=0", {"entry 2"}},
      {"?limit=-7", {"entry 2"}},
      {"?limit=1000", {"entry 0", "entry 1", "entry 2"}},
  };
  for (const auto& c : cases) {
    // Labels each failure with the query that caused it, because all cases share one set of
    // assertions.
    SCOPED_TRACE(c.query);
    const http::Response answer = app.get("/api/logs" + c.query);
    ASSERT_EQ(answer.status, 200);
    const Json entries = parse_json(answer.body);
    ASSERT_EQ(entries.size(), c.expected.size());
    for (std::size_t i = 0; i < entries.size(); ++i) EXPECT_EQ(entries[i]["message"], c.expected[i]);
  }
  // With limit=1 the answer holds only the newest entry. Its keys are compared as an ordered list,
  // so both the field order and the absence of extra fields are part of the contract.
  const Json last = parse_json(app.get("/api/logs?limit=1").body)[0];
  std::vector<std::string> keys;
  for (const auto& [k, v] : last.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"timestamp", "full_timestamp", "message", "level"}));
  EXPECT_EQ(last["level"], "warning");

  // The log now holds 603 entries. The limit of 1000 is cut to 500, and the last entry being "more
  // 599" shows the cut keeps the newest entries, not the oldest.
  for (int i = 0; i < 600; ++i) add_log(app.services().log, "more " + std::to_string(i));
  const Json many = parse_json(app.get("/api/logs?limit=1000").body);
  ASSERT_EQ(many.size(), 500u);
  EXPECT_EQ(many.back()["message"], "more 599");
  // A limit that is not a number is a validation error (422), not a value to clamp.
  EXPECT_EQ(app.get("/api/logs?limit=lots").status, 422);
}

TEST(EventStream, ConnectedFrameThenOnlyNewRecordsAsCompactAsciiJson) {
  EndpointApp app(system_routes, EndpointApp::Options{});
  // Logged before any client connects: the stream must never replay it, yet the recent log must
  // still hold it, as checked at the end.
  add_log(app.services().log, "before anyone listened");
  EventClient client(app.port());
  ASSERT_TRUE(client.wait_for_text("event: connected\ndata: {}\n\n"));
  // Position 0 means the connected frame is the very first thing on the stream, with nothing sent
  // before it.
  EXPECT_EQ(client.body().rfind("event: connected\ndata: {}\n\n", 0), 0u);
  const std::string head = client.head();
  EXPECT_NE(head.find("HTTP/1.1 200 OK\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("Content-Type: text/event-stream; charset=utf-8\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("Cache-Control: no-cache\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("X-Accel-Buffering: no\r\n"), std::string::npos) << head;
  // One subscriber on the log shows the open stream registered itself as a listener.
  EXPECT_EQ(app.services().log.subscribers(), 1u);

  // The message mixes multi-byte UTF-8, one character that needs a surrogate pair, and a newline.
  // The expected frame shows each of these escaped, so the whole record fits on one data line.
  add_log(app.services().log, "Caf\xC3\xA9 \xE2\x80\x93 line\nbreak \xF0\x9F\x9A\x97", "success");
  _fire_watchlist_alert(app.services().log, {.alert_id = 3, .plate = "AB12", .watchlist_plate = "AB-12", .label = "Stolen", .confidence = 97},
                        41);
  // Records arrive in order, so once the alert has been seen, the success record sent before it is
  // already in the body.
  ASSERT_TRUE(client.wait_until([](const std::string& b) { return b.find("WATCHLIST ALERT") != std::string::npos; }));
  const std::string body = client.body();
  // One record is one line of JSON, every non-ASCII character escaped.
  EXPECT_NE(body.find("\", \"message\": \"Caf\\u00e9 \\u2013 line\\nbreak \\ud83d\\ude97\", \"level\": \"success\"}\n\n"),
            std::string::npos)
      << body;
  const std::vector<Json> records = client.records();
  // Exactly two records: the success line and the alert, with detection id 41 passed as the second
  // argument.
  ASSERT_EQ(records.size(), 2u) << body;  // nothing from before the connection
  EXPECT_EQ(records[1]["message"], "WATCHLIST ALERT: AB12 [Stolen]");
  EXPECT_EQ(records[1]["level"], "alert");
  EXPECT_EQ(records[1]["alert"], (Json{{"alert_id", 3}, {"plate", "AB12"}, {"watchlist_plate", "AB-12"},
                                       {"label", "Stolen"}, {"confidence", 97}}));
  EXPECT_EQ(records[1]["detection_id"], 41);

  // The alert reached the stream only, never the recent log.
  const std::string logs = app.get("/api/logs?limit=500").body;
  EXPECT_EQ(logs.find("WATCHLIST ALERT"), std::string::npos);
  EXPECT_NE(logs.find("before anyone listened"), std::string::npos);
}

TEST(EventStream, AReaderThatFallsBehindKeepsTheNewestHundred) {
  // The reader stops while the fillers are made, which takes longer than
  // the engine's 10 s write limit on a slow or busy machine: the server
  // would end the stream it cannot write to.
  EndpointApp::Options options;
  options.server_options = [](web::ServerOptions& o) { o.write_timeout_sec = 600; };
  EndpointApp app(system_routes, options);
  // A reader with a small receive buffer that stops reading: the stream
  // fills the socket with fillers (alerts, which print nothing; about
  // 10 MB, more than a loopback socket's buffers grow to) and then waits
  // for it; meanwhile its queue keeps the newest hundred records.
  EventClient client(app.port(), "/api/events", 2048);
  ASSERT_TRUE(client.wait_for_text("event: connected"));
  // From here on the client stops reading. The server's writes then fill the socket, and later
  // records can only wait in the stream's queue.
  client.pause();
  for (int i = 0; i < 25000; ++i) {
    _fire_watchlist_alert(app.services().log, {.alert_id = i, .plate = "FILL", .watchlist_plate = "FILL", .label = std::string(200, 'f')}, i);
    if (i % 100 == 99) std::this_thread::sleep_for(1ms);  // the stream drains them into the socket
  }
  // Gives the stream time to fill the socket and block, so the records logged next stay queued
  // instead of being written out.
  std::this_thread::sleep_for(300ms);
  add_log(app.services().log, "mark");
  // The mark plus 150 bursts make 151 new records. A queue of a hundred drops the mark and bursts
  // 0 to 49, which leaves bursts 50 to 149.
  for (int i = 0; i < 150; ++i) add_log(app.services().log, "burst " + std::to_string(i));
  client.resume();
  // Waits for the newest burst, because everything written after it must already be in the body.
  ASSERT_TRUE(client.wait_for_text("\"burst 149\"", 120s));  // about 10 MB through a small window
  std::this_thread::sleep_for(300ms);  // nothing else may come

  std::vector<std::string> after_fillers;
  // Clearing on each filler keeps only what followed the last filler. Fillers still in the socket
  // or queue come before the bursts, so they cannot disturb the expected list.
  for (const std::string& m : messages(client.records())) {
    if (m.find("FILL") != std::string::npos) after_fillers.clear();
    else after_fillers.push_back(m);
  }
  std::vector<std::string> expected;
  for (int i = 50; i < 150; ++i) expected.push_back("burst " + std::to_string(i));
  EXPECT_EQ(after_fillers, expected);
}

TEST(EventStream, StreamsOfClientsThatLeftAreReleased) {
  EndpointApp app(system_routes, EndpointApp::Options{.server_options = [](web::ServerOptions& o) {
                    // Gives the server more connection threads than the 200 streams held open
                    // below, plus room for the plain request at the end.
                    o.connection_threads = 256;
                  }});
  std::vector<int> sockets;
  for (int i = 0; i < 200; ++i) {
    const int fd = connect_and_send(app.port(), events_request());
    ASSERT_GE(fd, 0);
    // The 10 s receive timeout makes a stream that never sends its connected frame fail the ASSERT
    // instead of hanging the test.
    timeval limit{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    std::string got;
    char buf[4096];
    // Reads until the end of the connected frame, since that frame may arrive split across several
    // recv calls.
    while (got.find("data: {}\n\n") == std::string::npos) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      ASSERT_GT(n, 0) << "stream " << i;
      got.append(buf, static_cast<std::size_t>(n));
    }
    sockets.push_back(fd);
  }
  EXPECT_EQ(app.services().log.subscribers(), 200u);
  for (int fd : sockets) ::close(fd);
  // Subscribers drop only once each stream notices its client has gone. The check polls for up to
  // 10 s, because closing the socket does not remove the subscriber right away.
  EXPECT_TRUE(eventually([&] { return app.services().log.subscribers() == 0; }, 10s))
      << app.services().log.subscribers();
  add_log(app.services().log, "still serving");
  EXPECT_EQ(app.get("/api/logs?limit=1").status, 200);
}

// Builds the server directly instead of using EndpointApp, so the test can call stop itself and
// time it while the streams are open.
TEST(EventStream, ShutDownEndsOpenStreamsPromptly) {
  web::RouteTable routes;
  const auto services = fresh_services();
  families::system(routes, *services);
  web::ServerOptions options = testkit::engine_options();
  options.docs = false;
  web::Server server(std::move(routes), options);
  server.start();
  std::vector<std::unique_ptr<EventClient>> clients;
  for (int i = 0; i < 5; ++i) {
    clients.push_back(std::make_unique<EventClient>(server.port()));
    ASSERT_TRUE(clients.back()->wait_for_text("event: connected"));
  }
  add_log(services->log, "streams are open");
  Stopwatch watch;
  server.stop();
  EXPECT_LT(watch.seconds(), 1.0);  // each stream sees the stop at its next wake, within 0.5 s
  // Each client must see its connection end within 2 s of the stop, and the log must be left with
  // no subscribers.
  for (const auto& c : clients) EXPECT_TRUE(c->wait_until([&](const std::string&) { return c->ended(); }, 2s));
  EXPECT_EQ(services->log.subscribers(), 0u);
}

TEST(ThreadRoutes, ResizeUnderLoadAndRefusalsOutOfRange) {
  EndpointApp app(system_routes, EndpointApp::Options{.threads = 4});
  EXPECT_EQ(parse_json(app.get("/api/threads").body), (Json{{"threads", 4}, {"active", 0}}));

  // Counts outside 1..32 are refused with 400 and a detail naming the range. A missing or
  // non-numeric count is a 422 instead, and the pool keeps its 4 workers.
  for (const char* query : {"?count=0", "?count=33", "?count=-1"}) {
    SCOPED_TRACE(query);
    const http::Response refused = app.request("PUT", std::string("/api/threads") + query);
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(parse_json(refused.body), (Json{{"detail", "Thread count must be between 1 and 32"}}));
  }
  EXPECT_EQ(app.request("PUT", "/api/threads").status, 422);
  EXPECT_EQ(app.request("PUT", "/api/threads?count=four").status, 422);
  EXPECT_EQ(app.services().recognition.workers(), 4);

  // Pictures keep coming while the pool is resized twice; the work of every
  // one of them ends (without models: "Models not loaded", from a worker).
  std::atomic<bool> stop{false};
  // Without models, every submission should end with ModelsNotLoaded, thrown from a worker. Any
  // other ending, including a result, counts as failed, so failed == 0 means each job finished
  // despite the two resizes.
  std::atomic<int> finished{0}, failed{0};
  std::vector<std::thread> producers;
  const std::string picture = testkit::car_picture_png();
  for (int t = 0; t < 4; ++t)
    producers.emplace_back([&, t] {
      Caller caller;
      caller.client = caller.name = "producer " + std::to_string(t);
      while (!stop) {
        try {
          // take() blocks until the job's outcome is ready, so each producer has at most one job
          // in flight at a time.
          submit_recognition(app.services().recognition, caller, picture, std::nullopt, false).take();
          ++failed;  // no models: never recognised
        } catch (const ModelsNotLoaded&) {
          ++finished;
        } catch (...) {
          ++failed;
        }
      }
    });
  // Each pause keeps jobs running while the pool grows from 4 to 8 and then shrinks to 2.
  std::this_thread::sleep_for(50ms);
  // The answer reports the new count together with the one it replaced.
  EXPECT_EQ(parse_json(app.request("PUT", "/api/threads?count=8").body), (Json{{"threads", 8}, {"previous", 4}}));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(parse_json(app.request("PUT", "/api/threads?count=2").body), (Json{{"threads", 2}, {"previous", 8}}));
  std::this_thread::sleep_for(50ms);
  stop = true;
  for (auto& p : producers) p.join();
  EXPECT_EQ(failed, 0);
  EXPECT_GT(finished, 0);

  EXPECT_EQ(app.services().recognition.workers(), 2);
  EXPECT_EQ(parse_json(app.get("/api/threads").body), (Json{{"threads", 2}, {"active", 0}}));
  // Each resize writes an info line to the log with the old and new counts.
  EXPECT_TRUE(has_line(app.services(), "info: Thread pool resized: 4 -> 8"));
  EXPECT_TRUE(has_line(app.services(), "info: Thread pool resized: 8 -> 2"));
  // The settings view follows the resize, not the count the app started with.
  EXPECT_EQ(parse_json(app.get("/api/config").body)["server"]["threads"], 2);
  // Bounds are inclusive.
  EXPECT_EQ(app.request("PUT", "/api/threads?count=32").status, 200);
  EXPECT_EQ(app.request("PUT", "/api/threads?count=1").status, 200);
}

TEST(ConfigRoute, SecretsAreMaskedWhereverTheyLive) {
  // Secrets are planted at the top level, in a nested object, under a mixed-case key and as an
  // array. The masked view replaces each whole value, the array included, with "***", while
  // user_id stays visible.
  EndpointApp app(system_routes, EndpointApp::Options{.configure = [](settings::ServerConfig& c) {
                    c["mmc"]["api_secret"] = "CANARY-api-secret";
                    c["mmc"]["user_id"] = "someone";
                    c["mmc"]["Signature"] = "CANARY-signature";
                    c["mmc"]["local"]["hf_token"] = "CANARY-token";
                    c["mmc"]["account"] = Json{{"password", "CANARY-password"}, {"keys", Json::array({"CANARY-k"})}};
                    c["server"]["admin_password"] = "CANARY-admin";
                  }});
  const http::Response answer = app.get("/api/config");
  ASSERT_EQ(answer.status, 200);
  // No planted value may appear anywhere in the raw body, not only under the keys checked below.
  EXPECT_EQ(answer.body.find("CANARY"), std::string::npos) << answer.body;
  const Json view = parse_json(answer.body);
  EXPECT_EQ(view["mmc"]["api_secret"], "***");
  EXPECT_EQ(view["mmc"]["Signature"], "***");
  EXPECT_EQ(view["mmc"]["user_id"], "someone");
  EXPECT_EQ(view["mmc"]["local"]["hf_token"], "***");
  EXPECT_EQ(view["mmc"]["local"]["model_path"], "");
  EXPECT_EQ(view["mmc"]["local"]["n_gpu_layers"], 99);
  EXPECT_EQ(view["mmc"]["account"], (Json{{"password", "***"}, {"keys", "***"}}));
  EXPECT_EQ(view["server"]["admin_password"], "***");
  // Sections with no secrets come back equal to the stored tree.
  EXPECT_EQ(view["models"], app.services().config.copy().tree()["models"]);
  // Keys in their order; the settings themselves are untouched.
  EXPECT_EQ(view.begin().key(), "server");
  EXPECT_EQ(app.services().config.copy().tree()["mmc"]["api_secret"], "CANARY-api-secret");

  // An empty secret is masked too.
  app.services().config.update([](settings::ServerConfig& c) { c["mmc"]["api_secret"] = ""; });
  EXPECT_EQ(parse_json(app.get("/api/config").body)["mmc"]["api_secret"], "***");
}

TEST(ConfigRoute, NumbersThatAreNotFiniteAnswerAsNull) {
  // A settings file may hold .nan or .inf under any key the loader does not
  // check; the answer stays standard JSON in both forms.
  EndpointApp app(system_routes, EndpointApp::Options{.configure = [](settings::ServerConfig& c) {
                    // Infinity is planted as a single value and NaN inside an array beside 1.5;
                    // both must come back as null, while 1.5 stays unchanged.
                    c["mmc"]["local"]["mmc_expand"] = std::numeric_limits<double>::infinity();
                    c["storage"]["extra"] = Json::array({std::numeric_limits<double>::quiet_NaN(), 1.5});
                  }});
  // Both the default answer and pretty=false must carry null for each non-finite number.
  for (const char* target : {"/api/config", "/api/config?pretty=false"}) {
    SCOPED_TRACE(target);
    const http::Response answer = app.get(target);
    ASSERT_EQ(answer.status, 200);
    const Json view = Json::parse(answer.body);  // the strict reader: no NaN or Infinity literals
    EXPECT_TRUE(view["mmc"]["local"]["mmc_expand"].is_null());
    EXPECT_EQ(view["storage"]["extra"], Json::array({nullptr, 1.5}));
  }
}

TEST(ConfigRoute, SecretKeyTable) {
  EndpointApp app(system_routes, EndpointApp::Options{.configure = [](settings::ServerConfig& c) {
                    // plant writes the fixture's table of secret keys into the tree, and
                    // expect_masked checks the raw body against that same table.
                    testkit::secret_settings::plant(c.tree());
                  }});
  const http::Response answer = app.get("/api/config");
  ASSERT_EQ(answer.status, 200);
  testkit::secret_settings::expect_masked(answer.body);
}

TEST(ThreadRoutes, TheTypedSettingsFollowAResize) {
  EndpointApp app(system_routes, EndpointApp::Options{.threads = 4});
  ASSERT_EQ(app.request("PUT", "/api/threads?count=6").status, 200);
  // The typed settings read back 6, the same value as the raw view and the worker count.
  EXPECT_EQ(app.services().config.settings()->server.threads.get(), 6);
  EXPECT_EQ(parse_json(app.get("/api/config").body)["server"]["threads"], 6);
  EXPECT_EQ(app.services().recognition.workers(), 6);
  // Asking for 40 is refused with 400 and changes neither the typed setting nor the pool, which
  // both stay at 6.
  ASSERT_EQ(app.request("PUT", "/api/threads?count=40").status, 400);
  EXPECT_EQ(app.services().config.settings()->server.threads.get(), 6);
  EXPECT_EQ(app.services().recognition.workers(), 6);
}

}  // namespace
}  // namespace zantrel::server::test
