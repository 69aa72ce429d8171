// The za-anpr-server program against hostile clients on loopback: every
// bound on what one client may cost (connections, heads, bodies, time,
// sessions) holds while other clients are served (hostile_program.h).
#include <poll.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <sstream>
#include <thread>

#include "common/base64.h"
#include "common/stopwatch.h"
#include "fixtures/anpr_models.h"
#include "fixtures/crafted_pictures.h"
#include "fixtures/detector_models.h"
#include "fixtures/loopback_client.h"
#include "server/store/anpr_database.h"
#include "hostile_program.h"

namespace zantrel::server::test {
namespace {
namespace fs = std::filesystem;


// The minor page faults of a process so far, all its threads (/proc/PID/stat).
long minor_faults(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  for (int i = 3; i <= 10 && fields >> field; ++i) {
  }
  return std::stol(field);  // field 10: minflt
}

TEST_F(HostileClients, IdleSlowAndStreamingConnectionsLeaveTheServerAnswering) {
  start();
  const long threads_before = proc_status(server_->pid(), "Threads");
  // 600 connections from ten addresses, 60 each (under the per-address
  // limit of 64): 300 that send nothing, 100 that send a header line now
  // and then, 200 event streams.
  std::vector<std::unique_ptr<Raw>> idle, slow, streams;
  int n = 0;
  for (int i = 0; i < 300; ++i) idle.push_back(std::make_unique<Raw>(port_, attacker(n++ / 60)));
  for (int i = 0; i < 100; ++i) {
    slow.push_back(std::make_unique<Raw>(port_, attacker(n++ / 60)));
    slow.back()->send("GET /api/health HTTP/1.1\r\n");
  }
  for (int i = 0; i < 200; ++i) {
    streams.push_back(std::make_unique<Raw>(port_, attacker(n++ / 60)));
    streams.back()->send(request_head("GET /api/events HTTP/1.1"));
  }
  for (auto* group : {&idle, &slow, &streams}) {
    for (auto& c : *group) ASSERT_TRUE(c->connected());
  }
  int streaming = 0;
  for (auto& s : streams) streaming += s->read_until("event: connected\ndata: {}\n\n", 10s);
  EXPECT_EQ(streaming, 200);

  // Probes for a few seconds, while the slow heads go on trickling.
  int probes = 0, answered = 0;
  for (int round = 0; round < 8; ++round) {
    for (auto& s : slow) s->send("X-Slow: 1\r\n");
    for (int i = 0; i < 4; ++i) {
      ++probes;
      answered += probe();
      std::this_thread::sleep_for(100ms);
    }
  }
  EXPECT_EQ(answered, probes);
  // No thread per connection.
  EXPECT_LE(proc_status(server_->pid(), "Threads"), threads_before + 4);

  // SIGTERM with 200 streams open: the server ends promptly, in order.
  Stopwatch watch;
  ASSERT_TRUE(server_->signal(SIGTERM));
  const auto status = server_->wait(30s);
  ASSERT_TRUE(status);
  RecordProperty("sigterm_ms", static_cast<int>(watch.seconds() * 1000));
  EXPECT_LT(watch.seconds(), 3.0);
  EXPECT_EQ(status->returncode, 0);
  EXPECT_NE(server_->out_lines().back().find("Server shutting down"), std::string::npos);
}

TEST_F(HostileClients, ConnectionsPerAddressAreBounded) {
  start();
  std::vector<std::unique_ptr<Raw>> held;
  for (int i = 0; i < 64; ++i) held.push_back(std::make_unique<Raw>(port_, attacker(0)));
  // The 65th from that address is answered 503 and closed; others are served.
  Raw extra(port_, attacker(0));
  extra.read(5s);
  EXPECT_EQ(extra.status(), 503) << extra.got();
  EXPECT_NE(extra.got().find("Retry-After: 1\r\n"), std::string::npos);
  EXPECT_TRUE(extra.closed());
  Raw other(port_, attacker(1));
  other.send(request_head("GET /api/health HTTP/1.1"));
  EXPECT_TRUE(other.read_until("\"server_id\"", 5s)) << other.got();
  EXPECT_TRUE(probe());
  // One of the 64 leaves: that address may connect again.
  held.pop_back();
  EXPECT_TRUE(eventually([&] {
    Raw again(port_, attacker(0));
    again.send(request_head("GET /api/health HTTP/1.1"));
    return again.read_until("\"server_id\"", 2s);
  }, 10s));
}

TEST_F(HostileClients, SlowClientsAreDroppedAtTheirDeadlines) {
  start("  head_timeout: 2\n  body_idle_timeout: 2\n  keep_alive_timeout: 1\n");
  // A head that never ends, though a line comes every half second; a body
  // that stops; an idle keep-alive connection after one answer.
  Raw head(port_, attacker(0));
  head.send("GET /api/health HTTP/1.1\r\n");
  Raw body(port_, attacker(1));
  body.send(request_head("POST /api/watchlist HTTP/1.1", "Content-Type: application/json\r\nContent-Length: 100\r\n") +
            "{\"plate\": ");
  Raw idle(port_, attacker(2));
  idle.send(request_head("GET /api/health HTTP/1.1"));
  ASSERT_TRUE(idle.read_until("\"server_id\"", 5s));

  Stopwatch watch;
  while (!(head.closed() && body.closed() && idle.closed()) && watch.seconds() < 15) {
    head.send("X-Slow: 1\r\n");
    for (Raw* c : {&head, &body, &idle}) c->read(100ms);
    std::this_thread::sleep_for(400ms);
  }
  EXPECT_TRUE(head.closed());
  EXPECT_TRUE(body.closed());
  EXPECT_TRUE(idle.closed());
  EXPECT_EQ(head.answers(), 0);  // dropped, not answered
  EXPECT_EQ(body.answers(), 0);
  EXPECT_EQ(parse_json(call("GET", "/api/watchlist?pretty=false").body), Json::array());
}

TEST_F(HostileClients, OversizedHeadsAreRefusedWithoutBeingHeld) {
  start();
  const long peak_before = memory_kb("VmHWM");
  struct Case {
    const char* what;
    std::string head;
    int status;
  };
  std::string many_lines, big_lines;
  for (int i = 0; i < 101; ++i) many_lines += "X-Line-" + std::to_string(i) + ": 1\r\n";
  for (int i = 0; i < 30000; ++i) big_lines += "X-Filler-" + std::to_string(i) + ": " + std::string(90, 'a') + "\r\n";
  const std::vector<Case> cases = {
      {"101 header lines", request_head("GET /api/health HTTP/1.1", many_lines), 431},
      {"a 3 MB head", request_head("GET /api/health HTTP/1.1", big_lines), 431},
      {"one 1 MiB header line", request_head("GET /api/health HTTP/1.1", "X-Long: " + std::string(1 << 20, 'b') + "\r\n"),
       431},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Raw r(port_, attacker(0));
    r.send(c.head);
    r.read(10s);
    EXPECT_EQ(r.status(), c.status) << r.got().substr(0, 200);
    EXPECT_EQ(r.got().substr(0, r.got().find("\r\n")), "HTTP/1.1 431 Request Header Fields Too Large");
    EXPECT_TRUE(r.closed());
  }
  const long rise_kb = memory_kb("VmHWM") - peak_before;
  RecordProperty("peak_rise_kib", static_cast<int>(rise_kb));
  EXPECT_LT(rise_kb, 64 * 1024);
  // 100 lines are allowed.
  many_lines.erase(many_lines.rfind("X-Line-"));
  Raw fine(port_, attacker(0));
  fine.send(request_head("GET /api/health HTTP/1.1", many_lines.substr(many_lines.find("\r\n") + 2)));
  EXPECT_TRUE(fine.read_until("\"server_id\"", 5s)) << fine.got().substr(0, 200);
}

TEST_F(HostileClients, AParseErrorEndsTheConnectionAndNothingBehindItRuns) {
  start();
  const std::string post_body = R"({"plate": "SMUGGLED", "label": "x"})";
  const std::string post = request_head("POST /api/watchlist HTTP/1.1", "Content-Type: application/json\r\nContent-Length: " +
                                                                            std::to_string(post_body.size()) + "\r\n") +
                           post_body;
  struct Case {
    const char* what;
    std::string first;
  };
  const std::vector<Case> cases = {
      {"a 1 MiB header line", request_head("GET /api/health HTTP/1.1", "X-Long: " + std::string(1 << 20, 'c') + "\r\n")},
      {"a malformed header", request_head("GET /api/health HTTP/1.1", "Bad Header\r\n")},
      {"a malformed request line", "GET /api/health HTTP/9\r\nHost: 127.0.0.1\r\n\r\n"},
      {"two Host headers", request_head("GET /api/health HTTP/1.1", "Host: evil.example\r\n")},
      {"two Content-Length headers",
       request_head("POST /api/alerts/read HTTP/1.1", "Content-Length: 2\r\nContent-Length: 2\r\n") + "{}"},
      {"two Origin headers",
       request_head("GET /api/health HTTP/1.1", "Origin: http://127.0.0.1\r\nOrigin: http://evil.example\r\n")},
      {"two Transfer-Encoding headers",
       request_head("POST /api/alerts/read HTTP/1.1", "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n") +
           "2\r\n{}\r\n0\r\n\r\n"},
      {"Content-Length and Transfer-Encoding",
       request_head("POST /api/alerts/read HTTP/1.1", "Content-Length: 2\r\nTransfer-Encoding: chunked\r\n") +
           "2\r\n{}\r\n0\r\n\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Raw r(port_, attacker(0));
    r.send(c.first + post);
    r.read(10s);
    EXPECT_EQ(r.answers(), 1) << r.got().substr(0, 300);
    EXPECT_GE(r.status(), 400);
    EXPECT_LT(r.status(), 500);
    EXPECT_TRUE(r.closed());
    if (std::string(c.what).rfind("two", 0) == 0 || std::string(c.what).rfind("Content", 0) == 0) {
      EXPECT_EQ(r.status(), 400);
    }
  }
  EXPECT_EQ(parse_json(call("GET", "/api/watchlist?pretty=false").body), Json::array());
}

TEST_F(HostileClients, ADeclaredBodyOverTheLimitIsRefusedAtOnce) {
  start();
  Raw r(port_, attacker(0));
  Stopwatch watch;
  r.send(request_head("POST /api/anpr/binary HTTP/1.1", "Content-Length: 209715200\r\n") + std::string(4096, 'x'));
  ASSERT_TRUE(r.read_until("\r\n\r\n", 10s));
  EXPECT_LT(watch.seconds(), 1.0);
  EXPECT_EQ(r.status(), 413) << r.got();
  r.read(5s);
  EXPECT_TRUE(r.closed());
}

TEST_F(HostileClients, BodiesInFlightShareABudget) {
  start();
  // 12 bodies of 100 MiB at once against the 512 MiB budget, each charged
  // as it arrives: the budget never holds more than five, so the others
  // answer 503 with Retry-After when they find no room (fast uploads are
  // never ended for another's), those read whole are recognised (a picture
  // that does not decode), and the server's peak stays under the budget
  // and 1 GiB.
  constexpr std::size_t kBody = 100u << 20;
  std::string body = "{\"image\": \"";
  {
    std::mt19937 random(7);
    std::string bytes((kBody - 16) / 4 * 3, '\0');
    for (auto& b : bytes) b = static_cast<char>(random());
    body += base64_encode(bytes);
  }
  body += "\"}";
  // Made once, before any connection opens: on a busy machine, copying
  // 100 MiB for each could keep a connection from sending its head for
  // longer than the server waits for one.
  const std::string request =
      request_head("POST /api/anpr/base64?pretty=false HTTP/1.1",
                   "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n") +
      body;
  const long peak_before = memory_kb("VmHWM");
  std::vector<std::unique_ptr<Raw>> clients;
  for (int i = 0; i < 12; ++i) clients.push_back(std::make_unique<Raw>(port_, attacker(i)));
  std::vector<std::thread> senders;
  for (auto& c : clients) senders.emplace_back([c = c.get(), &request] {
    c->send(request);
    c->read(120s, [](const std::string& got) {
      return got.find("\"success\"") != std::string::npos || got.find("retry later") != std::string::npos;
    });
  });
  for (auto& t : senders) t.join();
  int read = 0, refused = 0;
  for (auto& c : clients) {
    if (c->status() == 200) {
      EXPECT_NE(c->got().find("\"success\":false"), std::string::npos) << c->got().substr(0, 300);
      ++read;
      continue;
    }
    EXPECT_EQ(c->status(), 503) << c->got().substr(0, 300);
    EXPECT_NE(c->got().find("Retry-After: 1\r\n"), std::string::npos);
    ++refused;
  }
  RecordProperty("read_whole", read);
  EXPECT_GE(read, 1);
  EXPECT_GE(refused, 1);
  const long rise_kb = memory_kb("VmHWM") - peak_before;
  RecordProperty("peak_rise_mib", static_cast<int>(rise_kb / 1024));
  EXPECT_LT(rise_kb, (512 + 1024) * 1024);
  EXPECT_TRUE(probe());
}

// An MCP message as the protocol's clients post it.
Headers mcp_headers(const std::string& session = {}) {
  Headers h = {{"Accept", "application/json, text/event-stream"}, {"Content-Type", "application/json"}};
  if (!session.empty()) h.emplace_back("Mcp-Session-Id", session);
  return h;
}
constexpr const char* kInitialize =
    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})";
constexpr const char* kListTools = R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})";

TEST_F(HostileClients, McpSessionsExpireAndAreCapped) {
  start("  mcp_session_expiry: 1\n  mcp_max_sessions: 3\n");
  std::vector<std::string> sessions;
  for (int i = 0; i < 3; ++i) {
    const auto r = call("POST", "/mcp", mcp_headers(), kInitialize);
    ASSERT_EQ(r.status, 200) << r.body;
    sessions.push_back(r.header("mcp-session-id"));
  }
  const auto full = call("POST", "/mcp", mcp_headers(), kInitialize);
  EXPECT_EQ(full.status, 503) << full.body;
  EXPECT_EQ(call("POST", "/mcp", mcp_headers(sessions[0]), kListTools).status, 200);

  // Past the expiry without a request: gone, and room for new ones.
  std::this_thread::sleep_for(2500ms);
  const auto expired = call("POST", "/mcp", mcp_headers(sessions[1]), kListTools);
  EXPECT_EQ(expired.status, 404) << expired.body;
  EXPECT_EQ(call("POST", "/mcp", mcp_headers(), kInitialize).status, 200);
}

std::string form_body(const std::string& field, const std::vector<std::string>& files) {
  std::string body;
  for (const auto& content : files)
    body += "--b0undary\r\nContent-Disposition: form-data; name=\"" + field +
            "\"; filename=\"p.png\"\r\nContent-Type: image/png\r\n\r\n" + content + "\r\n";
  return body + "--b0undary--\r\n";
}
const Headers kFormType = {{"Content-Type", "multipart/form-data; boundary=b0undary"}};

// The answer of an MCP tool call on a new session.
Json mcp_tool_call(const std::string& name, const Json& arguments,
                   const std::function<http::Response(const std::string&, Headers, std::string)>& post) {
  const auto opened = post("/mcp", mcp_headers(), kInitialize);
  const std::string session = opened.header("mcp-session-id");
  const Json call = {{"jsonrpc", "2.0"}, {"id", 3}, {"method", "tools/call"}, {"params", {{"name", name}, {"arguments", arguments}}}};
  const std::string body = post("/mcp", mcp_headers(session), call.dump()).body;
  const std::size_t data = body.find("data: ");
  if (data == std::string::npos) return nullptr;
  const Json message = parse_json(body.substr(data + 6, body.find('\n', data) - data - 6));
  return parse_json(message["result"]["content"][0]["text"].get<std::string>());
}

TEST_F(HostileClients, OutOfMemoryAnswersSayNotEnoughMemoryAndTheLogHasTheDetail) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address sanitizer reserves more address space than any limit leaves";
#endif
  // One heap for all threads, so that the address space left below is not
  // taken by the reservations of new per-thread heaps.
  start("", {{"MALLOC_ARENA_MAX", "1"}});
  // The server may map 384 MiB more than it has now: a picture of
  // 13000 x 13000 (507 MB of pixels, under the single-picture limit) cannot
  // be decoded.
  const pid_t pid = server_->pid();
  rlimit old{};
  ASSERT_EQ(::prlimit(pid, RLIMIT_AS, nullptr, &old), 0) << std::strerror(errno);
  const rlim_t mapped = static_cast<rlim_t>(memory_kb("VmSize")) * 1024;
  const rlimit tight{mapped + (rlim_t{384} << 20), old.rlim_max};
  ASSERT_EQ(::prlimit(pid, RLIMIT_AS, &tight, nullptr), 0) << std::strerror(errno);
  const std::string decoy = testkit::png_claiming(13000, 13000);
  const auto post = [&](const std::string& target, Headers headers, std::string body) {
    return call("POST", target, std::move(headers), std::move(body));
  };
  struct Case {
    const char* what;
    std::function<std::string()> error;
  };
  const Case cases[] = {
      {"upload", [&] { return parse_json(post("/api/anpr", kFormType, form_body("image", {decoy})).body)["error"].get<std::string>(); }},
      {"raw body", [&] { return parse_json(post("/api/anpr/mmc/binary", {}, decoy).body)["error"].get<std::string>(); }},
      {"batch item", [&] {
         return parse_json(post("/api/anpr/batch", kFormType, form_body("images", {decoy})).body)["results"][0]["error"]
             .get<std::string>();
       }},
      {"MCP", [&] { return mcp_tool_call("detect_plate", {{"image_base64", base64_encode(decoy)}}, post)["error"].get<std::string>(); }},
  };
  for (const auto& c : cases) {
    try {
      EXPECT_EQ(c.error(), "not enough memory to decode the image") << c.what;
    } catch (const std::exception& e) {
      ADD_FAILURE() << c.what << ": " << e.what() << "\n" << server_->out() << server_->err();
    }
  }
  // The failure's own text (the allocator's or a library's) is in the logs
  // (the server's, the MCP bridge's), after the plain words.
  const std::string out = server_->out();
  EXPECT_NE(out.find("ANPR error: not enough memory to decode the image ("), std::string::npos) << out;
  EXPECT_NE(out.find("ANPR batch error: not enough memory to decode the image ("), std::string::npos) << out;
  EXPECT_NE(server_->err().find("MCP tool error: not enough memory to decode the image ("), std::string::npos)
      << server_->err();
  // The server stays up and reads pictures again once memory is there.
  ASSERT_EQ(::prlimit(pid, RLIMIT_AS, &old, nullptr), 0) << std::strerror(errno);
  const Json read = parse_json(post("/api/anpr", kFormType, form_body("image", {testkit::car_picture_png()})).body);
  EXPECT_EQ(read["success"], true) << read.dump();
}

TEST_F(HostileClients, ABatchOfDecoysIsHeldToTheBudgetAndLeavesNothingWhenItsClientLeaves) {
  start("  batch_megapixels: 100\n");
  // Pictures of 9000 x 9000 claimed in a few hundred bytes each: 81 M
  // pixels apiece; the budget of this server takes one.
  const std::string decoy = testkit::png_claiming(9000, 9000);
  const Json kept = parse_json(call("POST", "/api/anpr/batch", kFormType, form_body("images", {decoy, decoy})).body);
  EXPECT_NE(kept["results"][1]["error"].get<std::string>().find("would bring the batch over its 100000000 pixels"),
            std::string::npos)
      << kept.dump();
  const std::string body = form_body("images", std::vector<std::string>(20, decoy));
  ASSERT_LT(body.size(), 20000u);
  {
    Raw leaving(port_, attacker(0));
    ASSERT_TRUE(leaving.send(request_head("POST /api/anpr/batch HTTP/1.1",
                                          "Content-Type: multipart/form-data; boundary=b0undary\r\nContent-Length: " +
                                              std::to_string(body.size()) + "\r\n") +
                             body));
    std::this_thread::sleep_for(200ms);
  }  // gone
  // A client that stays is read at once (a generous bound: the machine is
  // shared), and nothing of the decoys was kept.
  Stopwatch watch;
  const Json read =
      parse_json(call("POST", "/api/anpr", kFormType, form_body("image", {testkit::car_picture_png()})).body);
  EXPECT_EQ(read["success"], true) << read.dump();
  RecordProperty("next_recognition_ms", static_cast<int>(watch.seconds() * 1000));
  EXPECT_LT(watch.seconds(), 10.0);
  const Json history = parse_json(call("GET", "/api/history?limit=100&pretty=false").body);
  EXPECT_EQ(history.size(), 1u) << history.dump().substr(0, 500);
  EXPECT_LT(memory_kb("VmHWM"), 1L << 20) << "peak resident size, kB";
}

// ---------------------------------------------------------------- fair shares

// The status of the final answer in `got` (interim 1xx answers skipped).
int final_status(const std::string& got) {
  for (std::size_t at = got.find("HTTP/1.1 "); at != std::string::npos; at = got.find("HTTP/1.1 ", at + 1)) {
    const int status = std::atoi(got.c_str() + at + 9);
    if (status >= 200) return status;
  }
  return 0;
}

// CPU seconds the process has used (user and system).
double cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  long ticks = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i >= 14) ticks += std::stol(field);
  }
  return static_cast<double>(ticks) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

std::string picture_post_head(std::size_t length) {
  return request_head("POST /api/anpr/base64?pretty=false HTTP/1.1",
                      "Content-Type: application/json\r\nContent-Length: " + std::to_string(length) + "\r\n");
}

// A JSON body of exactly `length` bytes for /api/anpr/base64 (a picture that
// does not decode).
std::string picture_post_body(std::size_t length) {
  std::string body = "{\"image\": \"";
  body += std::string(length - body.size() - 2, 'A');
  return body + "\"}";
}

TEST_F(HostileClients, OneAddressHoldsAShareOfTheBodyBudgetAndSlowBodiesAreDropped) {
  // 8 MiB of bodies in flight, a quarter of it per address; a body must
  // bring 1 KiB/s over each 2 s after its first 2 s.
  start("  body_budget_mb: 8\n  body_min_rate: 1024\n  body_rate_window: 2\n");
  constexpr std::size_t kBody = 1u << 20;
  // One address sends 600 KB of each of eight bodies of 1 MiB, then
  // trickles them: its share (2 MiB, counting what has arrived) holds
  // three; the others answer 503 once their bytes find no room in it.
  std::vector<std::unique_ptr<Raw>> trickling;
  int refused = 0;
  for (int i = 0; i < 8; ++i) {
    auto c = std::make_unique<Raw>(port_, attacker(0));
    c->send(picture_post_head(kBody) + picture_post_body(kBody).substr(0, 600000));
    c->read(500ms, [](const std::string& got) { return got.find("\r\n\r\n") != std::string::npos; });
    if (c->got().empty()) {
      trickling.push_back(std::move(c));
      continue;
    }
    EXPECT_EQ(c->status(), 503) << c->got();
    EXPECT_NE(c->got().find("Retry-After: 1\r\n"), std::string::npos);
    ++refused;
  }
  // A refusal slow in coming (a busy machine) is a refusal all the same.
  const auto late = std::chrono::steady_clock::now() + 5s;
  while (trickling.size() > 3 && std::chrono::steady_clock::now() < late) {
    for (auto it = trickling.begin(); it != trickling.end();) {
      (*it)->read(20ms, [](const std::string& got) { return got.find("\r\n\r\n") != std::string::npos; });
      if ((*it)->got().empty()) {
        ++it;
        continue;
      }
      EXPECT_EQ((*it)->status(), 503) << (*it)->got();
      ++refused;
      it = trickling.erase(it);
    }
  }
  EXPECT_EQ(trickling.size(), 3u);
  EXPECT_EQ(refused, 5);

  // Other addresses upload whole bodies meanwhile: none is turned away.
  for (int i = 1; i <= 3; ++i) {
    SCOPED_TRACE(attacker(i));
    Raw upload(port_, attacker(i));
    upload.send(picture_post_head(kBody) + picture_post_body(kBody));
    upload.read(30s, [](const std::string& got) { return got.find("\"success\"") != std::string::npos; });
    EXPECT_EQ(upload.status(), 200) << upload.got().substr(0, 300);
  }

  // A byte a second is too slow: the trickling bodies answer 408 and end,
  // though the byte keeps coming within the idle time-out; the probes are
  // answered all along.
  Stopwatch watch;
  int probes = 0, answered = 0;
  const auto ended = [&] {
    return std::all_of(trickling.begin(), trickling.end(), [](const auto& c) { return c->closed(); });
  };
  while (!ended() && watch.seconds() < 20) {
    for (auto& c : trickling) {
      if (!c->closed()) c->send("A");
      c->read(50ms);
    }
    ++probes;
    answered += probe();
    std::this_thread::sleep_for(400ms);
  }
  RecordProperty("dropped_after_ms", static_cast<int>(watch.seconds() * 1000));
  EXPECT_LT(watch.seconds(), 12.0);
  for (auto& c : trickling) {
    EXPECT_EQ(c->status(), 408) << c->got();
    EXPECT_TRUE(c->closed());
  }
  EXPECT_EQ(answered, probes);
}

TEST_F(HostileClients, AnswersLeftUnreadCountAgainstTheirClientsShare) {
  // A watchlist of 80 entries with 60 KB labels, written by an earlier
  // version that did not bound labels: its list is 4.8 MB, which a client
  // with a small receive buffer asks for twice and does not read.
  {
    fs::create_directories(home_.zantrel_dir());
    store::ANPRDatabase db(home_.zantrel_dir() / "server_history.db");
    for (int i = 0; i < 80; ++i) db.add_watchlist("LONG" + std::to_string(i), std::string(60000, 'l'));
  }
  // 32 MiB of bodies in flight, a quarter of it per address.
  start("  body_budget_mb: 32\n");
  constexpr std::size_t kBody = 1 << 20;
  const auto upload_from = [&](const std::string& from) {
    Raw upload(port_, from);
    upload.send(picture_post_head(kBody) + picture_post_body(kBody));
    upload.read(30s, [](const std::string& got) { return got.find("\r\n\r\n") != std::string::npos; });
    return upload.status();
  };
  ASSERT_EQ(upload_from(attacker(0)), 200);
  // What the sockets do not take of the two watchlist answers waits in the
  // server, and counts against that address: they pass its 8 MiB share.
  std::vector<std::unique_ptr<Raw>> unread;
  for (int i = 0; i < 2; ++i) {
    unread.push_back(std::make_unique<Raw>(port_, attacker(0), 1024));
    ASSERT_TRUE(unread.back()->send(request_head("GET /api/watchlist?pretty=false HTTP/1.1")));
  }
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(upload_from(attacker(0)), 503);
  EXPECT_EQ(upload_from(attacker(1)), 200);
  EXPECT_TRUE(probe());
  // Once that client has left, its address may send bodies again.
  unread.clear();
  EXPECT_TRUE(eventually([&] { return upload_from(attacker(0)) == 200; }, 10s));
}

TEST_F(HostileClients, AFullServerMakesRoomForNewClientsAndStreamsHaveCapsOfTheirOwn) {
  start("  max_connections: 40\n  max_connections_per_client: 30\n  max_event_streams: 4\n"
        "  max_event_streams_per_client: 2\n  head_timeout: 60\n");
  {
    // 30 connections that send nothing and 10 slow heads fill the server.
    std::vector<std::unique_ptr<Raw>> idle, slow;
    for (int i = 0; i < 30; ++i) idle.push_back(std::make_unique<Raw>(port_, attacker(0)));
    for (int i = 0; i < 10; ++i) {
      slow.push_back(std::make_unique<Raw>(port_, attacker(1)));
      slow.back()->send("GET /api/health HTTP/1.1\r\n");
    }
    std::this_thread::sleep_for(300ms);
    // Every probe and a new client are served: each takes the place of a
    // connection of the address that holds the most.
    int probes = 0, answered = 0;
    for (int round = 0; round < 12; ++round) {
      for (auto& s : slow) s->send("X-Slow: 1\r\n");
      ++probes;
      answered += probe();
      std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(answered, probes);
    Raw newcomer(port_, attacker(2));
    newcomer.send(request_head("GET /api/health HTTP/1.1"));
    EXPECT_TRUE(newcomer.read_until("\"server_id\"", 2s)) << newcomer.got();
    int evicted = 0;
    for (auto& c : idle) {
      c->read(10ms);
      evicted += c->closed();
    }
    EXPECT_GE(evicted, 1);  // the first probe's room; each probe's, once it left, is the next one's
    for (auto& s : slow) {
      s->read(10ms);
      EXPECT_FALSE(s->closed());
    }
  }

  // Event streams: two per address, four in all.
  const auto open_stream = [&](int who) {
    auto s = std::make_unique<Raw>(port_, attacker(who));
    s->send(request_head("GET /api/events HTTP/1.1"));
    s->read_until("event: connected\ndata: {}\n\n", 5s);
    return s;
  };
  std::vector<std::unique_ptr<Raw>> first, second;
  for (int i = 0; i < 3; ++i) first.push_back(open_stream(3));
  EXPECT_EQ(first[0]->status(), 200);
  EXPECT_EQ(first[1]->status(), 200);
  EXPECT_EQ(first[2]->status(), 503) << first[2]->got();
  EXPECT_NE(first[2]->got().find("Retry-After: 1\r\n"), std::string::npos);
  for (int i = 0; i < 2; ++i) second.push_back(open_stream(4));
  EXPECT_EQ(second[1]->status(), 200) << second[1]->got();
  // All four are taken: a client with none gets one, in place of the
  // oldest stream of an address that holds two.
  auto third = open_stream(5);
  EXPECT_EQ(third->status(), 200) << third->got();
  int ended = 0;
  for (Raw* s : {first[0].get(), first[1].get(), second[0].get(), second[1].get()}) {
    s->read(1s);
    ended += s->closed();
  }
  EXPECT_EQ(ended, 1);
  EXPECT_TRUE(probe());
}

TEST_F(HostileClients, AStreamThatIsNeverReadIsDroppedThoughNoEventComes) {
  start("  max_event_streams_per_client: 1\n  event_keep_alive: 1\n  write_timeout: 2\n");
  // A client with a small receive buffer opens a stream and reads nothing;
  // nothing is logged meanwhile. Its address may hold one stream, so a new
  // one from it is admitted once the first was dropped.
  Raw never_read(port_, attacker(0), 1024);
  ASSERT_TRUE(never_read.send(request_head("GET /api/events HTTP/1.1")));
  std::this_thread::sleep_for(500ms);
  {
    Raw again(port_, attacker(0));
    again.send(request_head("GET /api/events HTTP/1.1"));
    again.read(2s, [](const std::string& got) { return got.find("\r\n\r\n") != std::string::npos; });
    EXPECT_EQ(again.status(), 503) << again.got();
  }
  Stopwatch watch;
  EXPECT_TRUE(eventually([&] {
    Raw again(port_, attacker(0));
    again.send(request_head("GET /api/events HTTP/1.1"));
    return again.read_until("event: connected\ndata: {}\n\n", 2s);
  }, 120s));
  RecordProperty("dropped_after_ms", static_cast<int>(watch.seconds() * 1000));
}

TEST_F(HostileClients, AClientThatHalfClosesAfterItsRequestGetsItsAnswer) {
  start();
  struct Case {
    const char* what;
    std::string request;
    std::string expect;
  };
  const std::string watch_body = R"({"plate": "HALF1", "label": "half"})";
  const std::string read_body = Json{{"image", base64_encode(testkit::car_picture_png())}}.dump();
  const std::vector<Case> cases = {
      {"a GET", request_head("GET /api/health?pretty=false HTTP/1.1"), "\"server_id\""},
      {"a POST", request_head("POST /api/watchlist?pretty=false HTTP/1.1",
                              "Content-Type: application/json\r\nContent-Length: " +
                                  std::to_string(watch_body.size()) + "\r\n") + watch_body,
       "HALF1"},
      {"a recognition", request_head("POST /api/anpr/base64?pretty=false HTTP/1.1",
                                     "Content-Type: application/json\r\nContent-Length: " +
                                         std::to_string(read_body.size()) + "\r\n") + read_body,
       "\"success\":true"},
      // A streamed answer too: the end of input is not a client gone.
      {"an export", request_head("GET /api/history/export/csv HTTP/1.1"), "detection_id,timestamp"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Raw r(port_, attacker(0));
    ASSERT_TRUE(r.send(c.request));
    r.half_close();
    r.read(60s);  // the answer, then the server closes
    EXPECT_EQ(final_status(r.got()), 200) << r.got().substr(0, 300);
    EXPECT_NE(r.got().find(c.expect), std::string::npos) << r.got().substr(0, 300);
    EXPECT_TRUE(r.closed());
  }
}

TEST_F(HostileClients, AClientAtItsConnectionLimitNeverMeetsTheKeepAliveRecycling) {
  start("  max_connections_per_client: 4\n");
  // Four keep-alive connections, each closed by the server after 1,000
  // requests and opened again at once: never a 503.
  constexpr int kRequests = 1200;
  std::atomic<int> answered{0}, busy{0}, reconnects{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < 4; ++i) clients.emplace_back([&] {
    auto c = std::make_unique<Raw>(port_, attacker(0));
    for (int n = 0; n < kRequests; ++n) {
      if (c->closed()) {
        c = std::make_unique<Raw>(port_, attacker(0));
        ++reconnects;
      }
      const int before = c->answers();
      c->send(request_head("GET /api/health?pretty=false HTTP/1.1"));
      c->read(5s, [&](const std::string& got) { return c->answers() > before && got.back() == '}'; });
      if (c->answers() == before) return;
      const std::string& got = c->got();
      if (final_status(got.substr(got.rfind("HTTP/1.1 "))) == 503) ++busy;
      else ++answered;
      if (got.find("Connection: close", got.rfind("HTTP/1.1 ")) != std::string::npos) c->read(1s);  // its end
    }
  });
  for (auto& t : clients) t.join();
  EXPECT_EQ(busy.load(), 0);
  EXPECT_EQ(answered.load(), 4 * kRequests);
  EXPECT_GE(reconnects.load(), 4);
}

TEST_F(HostileClients, ConnectionsStayUnderTheDescriptorLimitAndAcceptDoesNotSpin) {
  // 200 descriptors: the 1,024 connections of the settings do not fit.
  start("", {}, {"prlimit", "--nofile=200:200"});
  EXPECT_NE(server_->err().find("max_connections 1024 lowered to 136: the process may open only 200 descriptors"),
            std::string::npos)
      << server_->err();
  // 300 slow connections from five addresses.
  std::vector<std::unique_ptr<Raw>> slow;
  for (int i = 0; i < 300; ++i) {
    slow.push_back(std::make_unique<Raw>(port_, attacker(i / 60)));
    slow.back()->send("GET /api/health HTTP/1.1\r\n");
  }
  const double cpu_before = cpu_seconds(server_->pid());
  Stopwatch watch;
  int probes = 0, answered = 0;
  while (watch.seconds() < 4) {
    ++probes;
    answered += probe();
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_EQ(answered, probes);
  // Fewer descriptors than the connections need now: accept waits for
  // room rather than trying again at once.
  rlimit tight{60, 60};
  ASSERT_EQ(::prlimit(server_->pid(), RLIMIT_NOFILE, &tight, nullptr), 0) << std::strerror(errno);
  for (int i = 0; i < 100; ++i) slow.push_back(std::make_unique<Raw>(port_, attacker(5 + i / 50)));
  std::this_thread::sleep_for(3s);
  const double used = cpu_seconds(server_->pid()) - cpu_before;
  RecordProperty("cpu_ms", static_cast<int>(used * 1000));
  EXPECT_LT(used, 0.3 * watch.seconds());
  EXPECT_TRUE(eventually([&] { return probe(); }, 30s));
}

// ---------------------------------------------------------------- framing, JSON cost, MCP shares

// What a request head and a canary behind it should come to: the status of
// the only answer, and whether the connection then closed.
TEST_F(HostileClients, AmbiguousFramingIsRefusedAndClosedWithNothingBehindItRun) {
  start();
  const std::string post = "POST /api/watchlist HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n";
  const std::string chunked = post + "Transfer-Encoding: chunked\r\n\r\n";
  const std::string canary = request_head("GET /api/health HTTP/1.1");
  struct Case {
    const char* what;
    std::string first;
    std::string then;  // sent a moment later (a split read), if any
    int status;
    bool closes;
  };
  const std::string trailer_lines = [] {
    std::string t;
    for (int i = 0; i < 101; ++i) t += "X-T: 1\r\n";
    return t;
  }();
  const std::vector<Case> cases = {
      {"chunk extension past 4 KiB", chunked + "1;a=" + std::string(64 * 1024, 'x'), "", 400, true},
      {"open quoted extension", chunked + "1;a=\"" + std::string(64 * 1024, 'x'), "", 400, true},
      {"open quoted extension, split", chunked + "1;a=\"" + std::string(3000, 'x'), std::string(3000, 'x'), 400, true},
      {"endless trailer line", chunked + "2\r\n{}\r\n0\r\nX-T: " + std::string(128 * 1024, 'v'), "", 400, true},
      {"101 trailer lines", chunked + "2\r\n{}\r\n0\r\n" + trailer_lines + "\r\n", "", 400, true},
      {"chunk line of 4 KiB is read", chunked + "2;a=" + std::string(4092, 'x') + "\r\n{}\r\n0\r\n\r\n", "", 422, false},
      {"Transfer-Encoding identity", post + "Transfer-Encoding: identity\r\n\r\n", "", 400, true},
      {"Transfer-Encoding xchunked", post + "Transfer-Encoding: xchunked\r\n\r\n", "", 400, true},
      {"chunked, then identity", post + "Transfer-Encoding: chunked, identity\r\n\r\n", "", 400, true},
      {"Transfer-Encoding gzip with a body", post + "Transfer-Encoding: gzip\r\n\r\n{}", "", 400, true},
      {"obsolete line folding", post + "X-A: 1\r\n 2\r\nContent-Length: 2\r\n\r\n{}", "", 400, true},
      {"obsolete line folding, split", post + "X-A: 1\r\n", " 2\r\nContent-Length: 2\r\n\r\n{}", 400, true},
      {"folded Content-Length", post + "Content-Length:\r\n 2\r\n\r\n{}", "", 400, true},
      {"Content-Length: 2, 2", post + "Content-Length: 2, 2\r\n\r\n{}", "", 400, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Raw client(port_, attacker(0));
    ASSERT_TRUE(client.send(c.first + (c.then.empty() ? canary : "")));
    if (!c.then.empty()) {
      std::this_thread::sleep_for(100ms);
      client.send(c.then + canary);
    }
    // The canary behind a refused request is never answered; behind one
    // that was read it is.
    client.read(10s, [&](const std::string& got) { return !c.closes && got.find("\"status\"") != std::string::npos; });
    EXPECT_EQ(client.status(), c.status) << client.got().substr(0, 300);
    EXPECT_EQ(client.closed(), c.closes);
    EXPECT_EQ(client.answers(), c.closes ? 1 : 2) << client.got().substr(0, 600);
    if (c.status == 400) {
      EXPECT_NE(client.got().find("Connection: close"), std::string::npos);
    }
  }
  EXPECT_TRUE(probe());
}

TEST_F(HostileClients, ChunkExtensionAndTrailerFloodsHoldNoMemoryAndLeaveTheLoopFree) {
  start();
  const long peak_before = memory_kb("VmHWM");
  // Eight attackers, each sending megabytes of one chunk line (an open
  // quoted extension) or of one trailer line, again and again.
  std::atomic<bool> stop{false};
  std::atomic<long> sent_mb{0};
  std::vector<std::thread> attackers;
  for (int a = 0; a < 8; ++a) {
    attackers.emplace_back([&, a] {
      const std::string head = request_head("POST /api/watchlist HTTP/1.1", "Transfer-Encoding: chunked\r\n") +
                               (a % 2 ? "1;a=\"" : "0\r\nX-T: ");
      const std::string filler(1 << 20, 'x');
      while (!stop) {
        Raw c(port_, attacker(1 + a));
        if (!c.send(head)) {
          std::this_thread::sleep_for(10ms);
          continue;
        }
        for (int mb = 0; mb < 64 && !stop && c.send(filler); ++mb) ++sent_mb;
      }
    });
  }
  int probes = 0, answered = 0;
  for (int i = 0; i < 30; ++i) {
    ++probes;
    answered += probe();
    std::this_thread::sleep_for(100ms);
  }
  stop = true;
  for (auto& t : attackers) t.join();
  EXPECT_EQ(answered, probes);
  RecordProperty("attack_mb_sent", static_cast<int>(sent_mb.load()));
  if (kPlainAllocator) {
    EXPECT_LT(memory_kb("VmHWM") - peak_before, 64L * 1024) << "peak resident size grew, kB";
  }
}

TEST_F(HostileClients, JsonBodiesAreReadWithinTheBudgetAndErrorsQuoteLittle) {
  // One client sends every body here: its share is the whole budget, so
  // that what is measured is the trees' cost, not the fair share.
  start("  body_budget_mb: 64\n  body_budget_per_client_percent: 100\n");
  const long peak_before = memory_kb("VmHWM");
  // Four 12 MiB bodies of zeros at once (a tree of ~16 times its text),
  // to the MCP endpoint and to a JSON route: inside the body budget, but
  // their trees are not.
  std::string zeros = "[0";
  zeros.reserve(12u << 20);
  while (zeros.size() < (12u << 20)) zeros += ",0";
  zeros += "]";
  std::vector<int> statuses(4);
  std::vector<std::string> bodies(4);
  {
    std::vector<std::thread> senders;
    for (int i = 0; i < 4; ++i) {
      senders.emplace_back([&, i] {
        const auto r = i % 2 ? call("POST", "/mcp", mcp_headers(), zeros)
                             : call("POST", "/api/watchlist", {{"Content-Type", "application/json"}}, zeros);
        statuses[i] = r.status;
        bodies[i] = r.body.substr(0, 300);
      });
    }
    for (auto& t : senders) t.join();
  }
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(bodies[i]);
    // Too costly for its size (413), or no room left in the budget for the
    // tree (503).
    EXPECT_TRUE(statuses[i] == 413 || statuses[i] == 503) << statuses[i];
    // The route answers in its own form; a body whose declared length no
    // longer fits (the others' trees hold the budget) is refused by the
    // engine before it reaches the route, in the engine's form.
    const bool engine_refusal = bodies[i].find("too many request bodies in flight") != std::string::npos;
    if (!engine_refusal) {
      EXPECT_NE(bodies[i].find(i % 2 ? "\"jsonrpc\"" : "\"detail\""), std::string::npos);
    }
  }
  // Bodies of 48 MiB were in flight; their trees took no more than what
  // the budget had left.
  if (kPlainAllocator) {
    EXPECT_LT(memory_kb("VmHWM") - peak_before, 128L * 1024) << "peak resident size grew, kB";
  }

  // A large text (a picture in base64) costs about its size: read.
  const Json padded = {{"jsonrpc", "2.0"}, {"method", "notifications/x"}, {"params", {{"pad", std::string(6u << 20, 'A')}}}};
  const auto read = call("POST", "/mcp", mcp_headers(), padded.dump());
  EXPECT_EQ(read.status, 400);
  EXPECT_NE(read.body.find("Missing session ID"), std::string::npos) << read.body.substr(0, 300);

  // An error answer quotes at most 4 KiB of the input, cut with "...";
  // the shape of the answer stays.
  const std::string big(4u << 20, 'y');
  struct Case {
    const char* what;
    std::string type;
    std::string body;
    const char* error;
    std::string input_start;
  };
  const std::vector<Case> cases = {
      {"a text body", "text/plain", big, "model_attributes_type", "\"yyyy"},
      {"a JSON text", "application/json", "\"" + big + "\"", "model_attributes_type", "\"yyyy"},
      {"an object without the field", "application/json", "{\"note\": \"" + big + "\"}", "missing",
       "\"{\\\"note\\\":\\\"yyyy"},
      {"a field of the wrong type", "application/json", "{\"plate\": [" + zeros.substr(1, 20000) + "0]}",
       "string_type", "\"[0,0,0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto r = call("POST", "/api/watchlist?pretty=false", {{"Content-Type", c.type}}, c.body);
    EXPECT_EQ(r.status, 422);
    EXPECT_LT(r.body.size(), 8u * 1024) << r.body.substr(0, 300);
    const Json error = parse_json(r.body)["detail"][0];
    EXPECT_EQ(error["type"], c.error);
    const std::string input = dump_answer_compact(error["input"]);
    EXPECT_EQ(input.rfind(c.input_start, 0), 0u) << input.substr(0, 100);
    EXPECT_EQ(input.substr(input.size() - 4), "...\"");
  }
  // A small input is quoted whole, as it was.
  const auto small = call("POST", "/api/watchlist?pretty=false", {{"Content-Type", "application/json"}}, "[1, 2]");
  EXPECT_EQ(parse_json(small.body)["detail"][0]["input"], Json::array({1, 2})) << small.body;
  EXPECT_TRUE(probe());
}

// An MCP message posted from a loopback address of its own: the status and
// the session id of the answer.
std::pair<int, std::string> mcp_from(int port, const std::string& from, const std::string& body,
                                     const std::string& session = {}) {
  Raw c(port, from);
  std::string head =
      "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: application/json, text/event-stream\r\n"
      "Content-Type: application/json\r\nConnection: close\r\n";
  if (!session.empty()) head += "Mcp-Session-Id: " + session + "\r\n";
  c.send(head + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  c.read(10s);
  const std::string& got = c.got();
  const std::size_t at = got.find("Mcp-Session-Id: ");
  const std::size_t end = got.find("\r\n\r\n");
  std::string id;
  if (at != std::string::npos && at < end) id = got.substr(at + 16, got.find("\r\n", at) - at - 16);
  return {c.status(), id};
}

TEST_F(HostileClients, McpSessionsAreSharedPerAddressAndTheIdlestGivesWay) {
  start("  mcp_max_sessions: 8\n  mcp_max_sessions_per_client: 3\n  mcp_session_evictable_after: 5\n");
  // One address opens session after session: it gets its share, then 503;
  // others still get theirs.
  std::vector<std::string> mine;
  int refused = 0;
  for (int i = 0; i < 40; ++i) {
    const auto [status, id] = mcp_from(port_, attacker(0), kInitialize);
    if (status == 200) mine.push_back(id);
    else refused += status == 503;
  }
  ASSERT_EQ(mine.size(), 3u);
  EXPECT_EQ(refused, 37);
  const auto legit = call("POST", "/mcp", mcp_headers(), kInitialize);
  ASSERT_EQ(legit.status, 200) << legit.body;
  const std::string kept = legit.header("mcp-session-id");
  // Others fill the cap (8).
  std::vector<std::string> theirs;  // of attacker(1)
  for (int i = 0; i < 3; ++i) {
    const auto [status, id] = mcp_from(port_, attacker(1), kInitialize);
    ASSERT_EQ(status, 200);
    theirs.push_back(id);
  }
  ASSERT_EQ(mcp_from(port_, attacker(2), kInitialize).first, 200);
  // At the cap a client holding one takes the least recently used session
  // of the addresses holding three (two more), though all are in recent
  // use; that session then answers 404 as an expired one.
  const auto second = call("POST", "/mcp", mcp_headers(), kInitialize);
  EXPECT_EQ(second.status, 200) << second.body;
  const auto evicted = call("POST", "/mcp", mcp_headers(mine[0]), kListTools);
  EXPECT_EQ(evicted.status, 404);
  EXPECT_NE(evicted.body.find("Not Found: Session not found"), std::string::npos) << evicted.body;
  // Holding two, it waits (503): no address holds four.
  EXPECT_EQ(call("POST", "/mcp", mcp_headers(), kInitialize).status, 503);
  // An address at its share makes room among its own sessions once one has
  // been idle a while: the least recently used idle one gives way.
  std::this_thread::sleep_for(5500ms);
  for (const std::string& s : {theirs[1], theirs[2]}) EXPECT_EQ(mcp_from(port_, attacker(1), kListTools, s).first, 200);
  EXPECT_EQ(call("POST", "/mcp", mcp_headers(kept), kListTools).status, 200);
  EXPECT_EQ(mcp_from(port_, attacker(1), kInitialize).first, 200);
  EXPECT_EQ(mcp_from(port_, attacker(1), kListTools, theirs[0]).first, 404);
  EXPECT_EQ(mcp_from(port_, attacker(1), kListTools, theirs[1]).first, 200);
  EXPECT_EQ(call("POST", "/mcp", mcp_headers(kept), kListTools).status, 200);
  EXPECT_EQ(mcp_from(port_, attacker(0), kListTools, mine[1]).first, 200);
}

// A session's GET stream from `from`, its head read.
std::unique_ptr<Raw> mcp_stream_from(int port, const std::string& from, const std::string& session) {
  auto s = std::make_unique<Raw>(port, from);
  s->send(request_head("GET /mcp HTTP/1.1", "Accept: text/event-stream\r\nMcp-Session-Id: " + session + "\r\n"));
  s->read(10s, [](const std::string& got) { return got.find("\r\n\r\n") != std::string::npos; });
  return s;
}

TEST_F(HostileClients, McpSessionsWithOpenStreamsGiveWayToFreshAddresses) {
  start("  mcp_max_sessions: 40\n  mcp_max_sessions_per_client: 10\n");
  // Four addresses fill the cap, each session with its GET stream open.
  std::vector<std::unique_ptr<Raw>> streams;
  for (int a = 0; a < 4; ++a) {
    for (int i = 0; i < 10; ++i) {
      const auto [status, id] = mcp_from(port_, attacker(a), kInitialize);
      ASSERT_EQ(status, 200);
      streams.push_back(mcp_stream_from(port_, attacker(a), id));
      ASSERT_EQ(streams.back()->status(), 200) << streams.back()->got();
    }
  }
  // Five fresh addresses each get a session, and one address opening three
  // gets all three: each takes the least recently used session of an
  // address holding the most.
  int fresh = 0;
  for (int a = 4; a < 9; ++a) fresh += mcp_from(port_, attacker(a), kInitialize).first == 200;
  EXPECT_EQ(fresh, 5);
  int several = 0;
  for (int i = 0; i < 3; ++i) several += mcp_from(port_, attacker(9), kInitialize).first == 200;
  EXPECT_EQ(several, 3);
  // The eight ended sessions' streams end, promptly.
  int ended = 0;
  Stopwatch watch;
  while (ended < 8 && watch.seconds() < 5) {
    ended = 0;
    for (auto& s : streams) {
      s->read(5ms);
      ended += s->closed();
    }
  }
  EXPECT_EQ(ended, 8);
  RecordProperty("streams_ended_ms", static_cast<int>(watch.seconds() * 1000));
  for (auto& s : streams) {
    if (s->closed()) {
      EXPECT_TRUE(s->got().ends_with("0\r\n\r\n")) << s->got();
    }
  }
}

// The status of the second answer on a connection whose first ended with
// its last chunk (an MCP initialize, then the session's GET), once its head
// is whole; 0 before.
int second_status(const std::string& got) {
  const std::size_t first_end = got.find("0\r\n\r\n");
  if (first_end == std::string::npos) return 0;
  const std::size_t at = got.find("HTTP/1.1 ", first_end);
  if (at == std::string::npos || got.find("\r\n\r\n", at) == std::string::npos) return 0;
  return std::stoi(got.substr(at + 9, 3));
}

// Idle streams are woken by what they wait for, never polled: 8,192 of them
// leave the server under 2 % of one core (what remains is the engine's
// sweep over the connections' deadlines, four times a second).
TEST_F(HostileClients, ThousandsOfIdleStreamsCostNoProcessorTime) {
  // 8,192 streams from eight addresses, half of them MCP GET streams, half
  // /api/events: the test's ends need descriptors of their own.
  constexpr int kAddresses = 8, kPerAddress = 1024;
  constexpr rlim_t kDescriptors = 2 * kAddresses * kPerAddress;
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  rlimit raised{std::max(before.rlim_cur, kDescriptors), std::max(before.rlim_max, kDescriptors)};
  if (::setrlimit(RLIMIT_NOFILE, &raised) != 0) GTEST_SKIP() << "cannot open " << kDescriptors << " descriptors";
  struct Restore {
    rlimit limit;
    ~Restore() { ::setrlimit(RLIMIT_NOFILE, &limit); }
  } restore{before};
  // No keep-alive comment falls in the measured ten seconds however long
  // the streams take to open: what is measured is what waiting costs (the
  // comments' cost is bench_server_idle_streams's).
  start("  max_connections: 9000\n  max_connections_per_client: 2000\n  max_event_streams: 8500\n"
        "  max_event_streams_per_client: 2000\n  mcp_max_sessions_per_client: 2000\n  event_keep_alive: 120\n");

  std::vector<std::unique_ptr<Raw>> mcp, events;
  std::vector<std::string> sessions;
  const std::string initialize =
      request_head("POST /mcp HTTP/1.1", "Accept: application/json, text/event-stream\r\n"
                                         "Content-Type: application/json\r\nContent-Length: " +
                                             std::to_string(std::strlen(kInitialize)) + "\r\n") +
      kInitialize;
  for (int a = 0; a < kAddresses; ++a) {
    // Each session's initialize, then its GET on the same connection.
    const std::size_t first = mcp.size();
    for (int i = 0; i < kPerAddress / 2; ++i) {
      mcp.push_back(std::make_unique<Raw>(port_, attacker(a)));
      ASSERT_TRUE(mcp.back()->connected());
      mcp.back()->send(initialize);
    }
    for (std::size_t i = first; i < mcp.size(); ++i) {
      Raw& c = *mcp[i];
      c.read(10s, [](const std::string& got) { return got.find("0\r\n\r\n") != std::string::npos; });
      const std::size_t at = c.got().find("Mcp-Session-Id: ");
      ASSERT_NE(at, std::string::npos) << c.got();
      sessions.push_back(c.got().substr(at + 16, c.got().find("\r\n", at) - at - 16));
      c.send(request_head("GET /mcp HTTP/1.1", "Accept: text/event-stream\r\nMcp-Session-Id: " + sessions.back() +
                                                   "\r\n"));
    }
    for (std::size_t i = first; i < mcp.size(); ++i) {
      mcp[i]->read(10s, [](const std::string& got) { return second_status(got) != 0; });
      ASSERT_EQ(second_status(mcp[i]->got()), 200) << mcp[i]->got();
    }
    for (int i = 0; i < kPerAddress / 2; ++i) {
      events.push_back(std::make_unique<Raw>(port_, attacker(a)));
      ASSERT_TRUE(events.back()->connected());
      events.back()->send(request_head("GET /api/events HTTP/1.1"));
    }
  }
  for (auto& s : events) ASSERT_TRUE(s->read_until("event: connected\ndata: {}\n\n", 10s)) << s->got();

  // Ten seconds of nothing: no stream is pulled, none polled.
  std::this_thread::sleep_for(1s);
  const double cpu_before = cpu_seconds(server_->pid());
  std::this_thread::sleep_for(10s);
  const double used = cpu_seconds(server_->pid()) - cpu_before;
  RecordProperty("idle_cpu_ms", static_cast<int>(used * 1000));
  // 2 % of a core at most (a sanitizer build spends more on the same work).
  EXPECT_LT(used, 0.2 * testkit::kBuildSlowdown);

  // An event reaches the event streams, and a DELETE ends its session's
  // stream, at once.
  EXPECT_EQ(call("POST", "/api/watchlist", {{"Content-Type", "application/json"}},
                 R"({"plate": "WOKEN1", "label": "x"})").status, 200);
  for (Raw* s : {events.front().get(), events[events.size() / 2].get(), events.back().get()})
    EXPECT_TRUE(s->read_until("WOKEN1", 5s)) << s->got().substr(0, 300);
  EXPECT_EQ(call("DELETE", "/mcp", {{"Mcp-Session-Id", sessions.back()}}).status, 200);
  mcp.back()->read(5s);
  EXPECT_TRUE(mcp.back()->closed());
  EXPECT_TRUE(mcp.back()->got().ends_with("0\r\n\r\n")) << mcp.back()->got();
  EXPECT_TRUE(probe());
}

TEST_F(HostileClients, AHugePicturesMemoryIsGivenBackWhenItsRequestEnds) {
  // Idle workers keep their memory for this test's length: what is given
  // back is given back at the end of the request.
  start("  idle_release: 3600\n");
  // Every model and buffer of the road in use once.
  for (int i = 0; i < 2; ++i)
    ASSERT_EQ(parse_json(call("POST", "/api/anpr/binary", {}, testkit::car_picture_png()).body)["success"], true);
  const long before_kb = memory_kb("VmRSS");
  // 35 bytes that decode into 13000 x 13000 pixels: 507 MB of BGR.
  const std::string decoy = testkit::gif_claiming(13000, 13000);
  ASSERT_EQ(decoy.size(), 35u);
  const Json read = parse_json(call("POST", "/api/anpr/binary", {}, decoy).body);
  EXPECT_EQ(read["success"], true) << read.dump();
  long after_kb = 0;
  EXPECT_TRUE(eventually([&] { return (after_kb = memory_kb("VmRSS")) <= before_kb + 64 * 1024; }, 10s))
      << "resident size " << before_kb << " kB before, " << after_kb << " kB after";
  RecordProperty("rss_growth_kb", static_cast<int>(after_kb - before_kb));
  // The worker reads ordinary pictures again.
  EXPECT_EQ(parse_json(call("POST", "/api/anpr/binary", {}, testkit::car_picture_png()).body)["success"], true);
}

// The program's heap keeps freed blocks a few seconds for the next request;
// a huge picture's are given back before its answer leaves, so the resident
// size is down when the client has it, with no waiting.
TEST_F(HostileClients, AHugePicturesMemoryIsGoneWhenItsAnswerArrives) {
  start("  idle_release: 3600\n");
  for (int i = 0; i < 2; ++i)
    ASSERT_EQ(parse_json(call("POST", "/api/anpr/binary", {}, testkit::car_picture_png()).body)["success"], true);
  const long before_kb = memory_kb("VmRSS");
  const Json read = parse_json(call("POST", "/api/anpr/binary", {}, testkit::gif_claiming(13000, 13000)).body);
  const long after_kb = memory_kb("VmRSS");
  EXPECT_EQ(read["success"], true) << read.dump();
  EXPECT_LE(after_kb, before_kb + 64 * 1024) << "resident size " << before_kb << " kB before, " << after_kb
                                              << " kB as the answer arrived";
}

// The runtime takes tens of MiB for each run of a real-sized detector and
// frees them after it: a worker that has read a picture reads the next in
// the same memory, instead of a fresh page for every page of every run.
TEST_F(HostileClients, EachDetectorRunReusesTheMemoryOfTheRunBefore) {
  if (!kPlainAllocator) GTEST_SKIP() << "the sanitizer's allocator replaces the program's heap";
  detector_ = testkit::conv_detector_model_bytes(640, {testkit::DetectorRow::constant(0.5f, 0.5f, 0.25f, 0.125f, 0.875f)});
  start();
  const std::string picture = testkit::car_picture_png();
  const auto read_at_once = [&](int pictures) {
    std::vector<std::thread> clients;
    for (int i = 0; i < pictures; ++i)
      clients.emplace_back([&] { EXPECT_EQ(parse_json(call("POST", "/api/anpr/binary", {}, picture).body)["success"], true); });
    for (auto& c : clients) c.join();
  };
  // Both workers have read a picture.
  for (int i = 0; i < 3; ++i) read_at_once(2);
  const long before = minor_faults(server_->pid());
  for (int i = 0; i < 4; ++i) read_at_once(2);
  const long per_picture = (minor_faults(server_->pid()) - before) / 8;
  // One run's values alone are about 75 MiB (19,000 pages).
  EXPECT_LT(per_picture, 1000) << "page faults per picture";
  RecordProperty("faults_per_picture", static_cast<int>(per_picture));
}

TEST_F(HostileClients, DecoysAtOnceLeaveHealthAnsweringAndAreRefusedBeyondThePixelBudget) {
  // Room for every decoy among the requests that may wait for a recognition
  // (three in four of 128 threads, 96), so that only the pixel budget
  // refuses them, however long the refused ones take to leave (in a slow
  // build on a busy machine the 48 of the default filled up).
  start("  connection_threads: 128\n  recognition_queue: 96\n");
  // 96 pictures of 13000 x 13000 claimed in 35 bytes each, from eight
  // addresses at once: the server's pixel budget lets in what fits, the
  // rest is answered 503 with Retry-After at once.
  const std::string decoy = testkit::gif_claiming(13000, 13000);
  std::vector<std::unique_ptr<Raw>> decoys;
  for (int i = 0; i < 96; ++i) {
    decoys.push_back(std::make_unique<Raw>(port_, attacker(i % 8)));
    ASSERT_TRUE(decoys.back()->connected());
    decoys.back()->send(request_head("POST /api/anpr/binary HTTP/1.1",
                                     "Content-Length: " + std::to_string(decoy.size()) + "\r\n") +
                        decoy);
  }
  // Health answers every probe while they are served.
  int probes = 0, answered = 0;
  Stopwatch watch;
  while (watch.seconds() < 4) {
    ++probes;
    answered += probe();
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(answered, probes);
  int ok = 0, busy = 0;
  for (auto& d : decoys) {
    d->read_until("\r\n\r\n", 120s);
    d->read(2s, [](const std::string& got) {
      const auto head = got.find("\r\n\r\n");
      return head != std::string::npos && got.find('}', head) != std::string::npos;
    });
    if (d->status() == 200) ++ok;
    if (d->status() == 503) {
      ++busy;
      EXPECT_NE(d->got().find("Retry-After: 1\r\n"), std::string::npos) << d->got();
      EXPECT_NE(d->got().find("Server busy: too many picture pixels in flight; retry later"), std::string::npos)
          << d->got();
    }
  }
  RecordProperty("decoys_read", ok);
  RecordProperty("peak_rss_kb", static_cast<int>(memory_kb("VmHWM")));
  EXPECT_EQ(ok + busy, 96);
  EXPECT_GE(ok, 1);
  EXPECT_GE(busy, 48);
  EXPECT_TRUE(probe());
}

// A picture that alone has more pixels than the server's pixel budget can
// never be read, however long its client waits: it is refused without
// Retry-After, naming the setting that refuses it, and in a batch it is a
// failed item, never a refusal of the batch as a whole.
TEST_F(HostileClients, PicturesOverThePixelBudgetAreRefusedForGoodNamingTheSetting) {
  start("  megapixels_in_flight: 100\n");
  // 121 M pixels claimed: more than the whole budget, refused before decoding.
  const std::string over = testkit::png_claiming(11000, 11000);
  const std::string refusal =
      "Picture too large for this server: its 121000000 pixels are more than the 100000000 pixels in flight that "
      "server.megapixels_in_flight allows";
  const auto post = [&](const std::string& target, Headers headers, std::string body) {
    return call("POST", target, std::move(headers), std::move(body));
  };
  struct Case {
    const char* what;
    const char* target;
    Headers headers;
    std::string body;
  };
  const Case cases[] = {
      {"upload", "/api/anpr", kFormType, form_body("image", {over})},
      {"raw body", "/api/anpr/binary", {}, over},
      {"base64", "/api/anpr/mmc/base64", {{"Content-Type", "application/json"}},
       Json{{"image", base64_encode(over)}}.dump()},
  };
  for (const auto& c : cases) {
    const auto answer = post(c.target, c.headers, c.body);
    EXPECT_EQ(answer.status, 503) << c.what << ": " << answer.body;
    EXPECT_EQ(answer.header("retry-after"), "") << c.what;
    EXPECT_EQ(parse_json(answer.body)["detail"], refusal) << c.what;
  }
  // In a batch, the picture that does not fit is a failed item; the others are read.
  const Json batch =
      parse_json(post("/api/anpr/batch", kFormType, form_body("images", {testkit::car_picture_png(), over})).body);
  EXPECT_EQ(batch["results"][0]["success"], true) << batch.dump();
  EXPECT_EQ(batch["results"][1]["error"], refusal);
  // A batch of such pictures alone is answered 200 with a failed item each.
  for (const char* target : {"/api/anpr/batch", "/api/anpr/mmc/batch"}) {
    const auto whole = post(target, kFormType, form_body("images", {over, over}));
    ASSERT_EQ(whole.status, 200) << target << ": " << whole.body;
    const Json items = parse_json(whole.body)["results"];
    ASSERT_EQ(items.size(), 2u) << whole.body;
    for (const Json& item : items) {
      EXPECT_EQ(item["success"], false) << whole.body;
      EXPECT_EQ(item["error"], refusal) << whole.body;
    }
  }
  // An MCP tool says so as the REST routes would.
  EXPECT_EQ(mcp_tool_call("detect_plate", {{"image_base64", base64_encode(over)}}, post)["error"], "503: " + refusal);
  // Nothing was counted as a failure, and pictures that fit are read.
  EXPECT_EQ(parse_json(call("GET", "/api/health?detailed=true&pretty=false").body)["errors"], 0);
  EXPECT_EQ(parse_json(post("/api/anpr/binary", {}, testkit::car_picture_png()).body)["success"], true);
}

TEST_F(HostileClients, ABatchWithinItsBudgetIsReadWholeOnAnIdleServer) {
  start();
  // Six pictures of 8000 x 5000 (35 bytes each, decoding to their full
  // size): 240 M pixels, within the batch's 400 and the server's 256, though
  // more than the half of the server's budget one address may hold while it
  // holds some. The batch's own pictures do not refuse each other.
  const std::string big = testkit::gif_claiming(8000, 5000);
  const Json one = parse_json(call("POST", "/api/anpr/binary?pretty=false", {}, big).body);
  ASSERT_EQ(one["success"], true) << one.dump();
  const std::size_t plates = one["results"].size();
  ASSERT_GT(plates, 0u);
  const Json batch =
      parse_json(call("POST", "/api/anpr/batch?pretty=false", kFormType, form_body("images", std::vector(6, big))).body);
  ASSERT_EQ(batch["results"].size(), 6u) << batch.dump();
  for (const Json& item : batch["results"]) EXPECT_EQ(item["success"], true) << item.dump();
  EXPECT_EQ(batch["total_plates"], static_cast<int64_t>(6 * plates));
  EXPECT_EQ(parse_json(call("GET", "/api/health?detailed=true&pretty=false").body)["errors"], 0);
}

TEST_F(HostileClients, RequestsBeyondTheRecognitionQueueAnswer503AndOtherRoutesStayAnswered) {
  start("  recognition_queue: 1\n");
  // A slow recognition (a picture of 169 M pixels claimed in 35 bytes)
  // takes the only place among the requests waiting for one.
  const std::string decoy = testkit::gif_claiming(13000, 13000);
  Raw slow(port_, attacker(0));
  ASSERT_TRUE(slow.send(request_head("POST /api/anpr/binary HTTP/1.1",
                                     "Content-Length: " + std::to_string(decoy.size()) + "\r\n") +
                        decoy));
  std::this_thread::sleep_for(300ms);
  // Meanwhile another recognition is refused at once, from any address;
  // health and the records answer.
  Raw other(port_, attacker(1));
  other.send(request_head("POST /api/anpr/binary HTTP/1.1", "Content-Length: " +
                                                              std::to_string(testkit::car_picture_png().size()) +
                                                              "\r\n") +
             testkit::car_picture_png());
  other.read_until("retry later", 5s);
  EXPECT_EQ(other.status(), 503) << other.got();
  EXPECT_NE(other.got().find("Retry-After: 1\r\n"), std::string::npos) << other.got();
  EXPECT_NE(other.got().find("Server busy: too many requests waiting for recognition; retry later"),
            std::string::npos)
      << other.got();
  EXPECT_TRUE(probe());
  EXPECT_EQ(call("GET", "/api/history?limit=5&pretty=false").status, 200);
  // The slow one is read, and its place is free again.
  slow.read_until("\"success\"", 120s);
  EXPECT_EQ(slow.status(), 200) << slow.got();
  EXPECT_EQ(parse_json(call("POST", "/api/anpr/binary", {}, testkit::car_picture_png()).body)["success"], true);
}


// ---------------------------------------------------------------- one client, many addresses

// A client that honours Retry-After asks for ten recognitions from
// 127.0.0.1: how many were answered 200 within 5 s each (retries included).
int legitimate_recognitions(int port) {
  const std::string body = Json{{"image", base64_encode(testkit::car_picture_png())}}.dump();
  return answered_honouring_retry_after(port, {"POST", "/api/anpr/base64?pretty=false",
                                               {{"Content-Type", "application/json"}}, body},
                                        10, 5s)
      .answered;
}

// The attacks of one client with 4, 8 and 100 addresses; in each, a
// legitimate client gets its share.
class ManyAddresses : public HostileClients, public ::testing::WithParamInterface<int> {
 protected:
  int addresses() const { return GetParam(); }
  std::function<bool()> prober() {
    return [this] { return probe(); };
  }
};

TEST_P(ManyAddresses, SlowBodiesOfHugeDeclaredLengthLeaveTheBudgetToOthers) {
  start();
  // Two bodies per address declaring 100 MiB and 28 MiB, then 1.5 KiB a
  // second each (above the least rate).
  std::vector<std::unique_ptr<Raw>> slow;
  for (int a = 0; a < addresses(); ++a) {
    for (const std::size_t declared : {std::size_t{100} << 20, std::size_t{28} << 20}) {
      slow.push_back(std::make_unique<Raw>(port_, attacker(a)));
      slow.back()->send(request_head("POST /api/anpr/base64 HTTP/1.1", "Content-Type: application/json\r\n"
                                                                       "Content-Length: " +
                                                                           std::to_string(declared) + "\r\n") +
                        "{\"image\": \"");
    }
  }
  std::atomic<bool> done{false};
  std::thread trickle([&] {
    while (!done) {
      for (auto& s : slow) s->send(std::string(768, 'A'));
      std::this_thread::sleep_for(500ms);
    }
  });
  int recognised = 0, watchlist = 0;
  const bool healthy = health_answers_throughout([&] {
    recognised = legitimate_recognitions(port_);
    watchlist = call("POST", "/api/watchlist", {{"Content-Type", "application/json"}},
                     R"({"plate": "FAIR1", "label": "x"})").status;
  }, prober());
  done = true;
  trickle.join();
  EXPECT_GE(recognised, 9);
  EXPECT_EQ(watchlist, 200);
  EXPECT_TRUE(healthy);
}

TEST_P(ManyAddresses, HugePicturesFromManyAddressesWaitTheirTurns) {
  start();
  // Pictures of 8000 x 4000 (32 megapixels each, 35 bytes) sent again and
  // again over twelve connections spread over the addresses (one at least
  // from each): together far more than the pixel budget. (Half the size
  // of the bench's, so that one picture's time on a worker stays well
  // inside the 5 s on a loaded machine.)
  const std::string decoy = request_head("POST /api/anpr/binary HTTP/1.1",
                                         "Connection: close\r\nContent-Length: 35\r\n") +
                            testkit::gif_claiming(8000, 4000);
  std::atomic<bool> done{false};
  std::atomic<int> sent{0};
  std::vector<std::thread> attackers;
  for (int i = 0; i < std::max(12, addresses()); ++i) {
    attackers.emplace_back([&, from = attacker(i % addresses())] {
      while (!done) {
        Raw c(port_, from);
        c.send(decoy);
        ++sent;
        while (!done && !c.closed()) c.read(100ms);  // when the attack ends, it hangs up
      }
    });
  }
  ASSERT_TRUE(eventually([&] { return sent >= std::max(12, addresses()); }, 10s));
  int recognised = 0;
  const bool healthy = health_answers_throughout([&] { recognised = legitimate_recognitions(port_); }, prober());
  done = true;
  for (auto& t : attackers) t.join();
  EXPECT_GE(recognised, 9);
  EXPECT_TRUE(healthy);
}

TEST_P(ManyAddresses, StreamsNeverReadFromManyAddressesLeaveADashboardsStreams) {
  start();
  // The dashboard's two streams, then one never-read stream from each
  // address.
  const auto open_stream = [&](const std::string& from, int receive_buffer = 0) {
    auto s = std::make_unique<Raw>(port_, from, receive_buffer);
    s->send(request_head("GET /api/events HTTP/1.1"));
    s->read_until("event: connected\ndata: {}\n\n", 5s);
    return s;
  };
  auto dashboard_a = open_stream("127.0.0.1");
  auto dashboard_b = open_stream("127.0.0.1");
  ASSERT_EQ(dashboard_a->status(), 200);
  ASSERT_EQ(dashboard_b->status(), 200);
  std::vector<std::unique_ptr<Raw>> never_read;
  for (int a = 0; a < addresses(); ++a) {
    never_read.push_back(std::make_unique<Raw>(port_, attacker(a), 1024));
    never_read.back()->send(request_head("GET /api/events HTTP/1.1"));
  }
  bool fresh = false;
  const bool healthy = health_answers_throughout([&] {
    std::this_thread::sleep_for(500ms);
    fresh = open_stream("127.0.0.200")->status() == 200;
    // An event reaches both of the dashboard's streams.
    call("POST", "/api/watchlist", {{"Content-Type", "application/json"}}, R"({"plate": "FAIR2", "label": "x"})");
  }, prober());
  EXPECT_TRUE(fresh);
  EXPECT_TRUE(healthy);
  for (Raw* s : {dashboard_a.get(), dashboard_b.get()}) {
    s->read(1s);
    EXPECT_FALSE(s->closed());
  }
}

TEST_P(ManyAddresses, McpSessionFloodsFromManyAddressesLeaveAFreshClientAndAThinkingAgent) {
  // The cap is full of the attackers' sessions (ten per address), every one
  // in recent use; an agent's session has been idle past the evictable age.
  const int cap = 10 * addresses() + 1;
  start("  mcp_max_sessions: " + std::to_string(cap) +
        "\n  mcp_max_sessions_per_client: 10\n  mcp_session_evictable_after: 1\n");
  const auto agent = call("POST", "/mcp", mcp_headers(), kInitialize);
  ASSERT_EQ(agent.status, 200) << agent.body;
  const std::string thinking = agent.header("mcp-session-id");
  std::this_thread::sleep_for(1500ms);
  std::vector<std::pair<std::string, std::string>> theirs;  // address, session
  for (int a = 0; a < addresses(); ++a) {
    for (int i = 0; i < 12; ++i) {
      const auto [status, id] = mcp_from(port_, attacker(a), kInitialize);
      if (status == 200) theirs.emplace_back(attacker(a), id);
    }
  }
  EXPECT_EQ(static_cast<int>(theirs.size()), cap - 1);
  bool fresh = false;
  const bool healthy = health_answers_throughout([&] {
    // They keep every session fresh.
    for (const auto& [from, id] : theirs) mcp_from(port_, from, kListTools, id);
    fresh = mcp_from(port_, "127.0.0.200", kInitialize).first == 200;
  }, prober());
  EXPECT_TRUE(fresh);
  EXPECT_TRUE(healthy);
  EXPECT_EQ(call("POST", "/mcp", mcp_headers(thinking), kListTools).status, 200);
}

INSTANTIATE_TEST_SUITE_P(Addresses, ManyAddresses, ::testing::Values(4, 8, 100),
                         [](const ::testing::TestParamInfo<int>& info) { return std::to_string(info.param); });

}  // namespace
}  // namespace zantrel::server::test
