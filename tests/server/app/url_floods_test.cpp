// The za-anpr-server program (4 recognition workers) against clients that
// have it fetch pictures by URL from remote servers, from many loopback
// addresses (the remote servers on 127.0.0.1, allowed by
// ZANTREL_URL_FETCH_ALLOW): remote servers that send slowly keep no request
// thread waiting, so health and uploads are answered throughout, nor keep
// another client's fetch waiting; and what the downloads bring is charged
// to the body budget, so large pictures fetched at once raise the server's
// resident size by no more than the budget and its margin.
#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "fixtures/answer_floods.h"
#include "fixtures/loopback_flood.h"
#include "fixtures/name_server.h"
#include "fixtures/picture_server.h"
#include "server/http/url_fetches.h"
#include "hostile_program.h"

namespace zantrel::server::test {
namespace {

constexpr auto kUploadLimit = 10s * testkit::kBuildSlowdown;

std::string json_post(const std::string& target, const std::string& body) {
  return request_head("POST " + target + " HTTP/1.1",
                      "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n") +
         body;
}

class UrlFloods : public HostileClients {
 protected:
  void start_allowing_loopback(const std::string& more = "", process::EnvChanges env = {}) {
    raise_open_files();
    env["ZANTREL_URL_FETCH_ALLOW"] = "127.0.0.0/8";
    start("  threads: 4\n  max_connections: 8192\n" + more, std::move(env));
  }

  // Health probed throughout `busy`, and five uploads at full speed
  // honouring Retry-After during it, each within kUploadLimit.
  void expect_health_and_uploads_while(const std::function<void()>& busy = [] {}) {
    RetriedRequests uploads;
    const bool health = health_answers_throughout(
        [&] {
          uploads = answered_honouring_retry_after(
              port_, {"POST", "/api/anpr/binary?pretty=false", {{"Content-Type", "image/jpeg"}}, photo()}, 5,
              kUploadLimit);
          busy();
        },
        [this] { return probe(); });
    EXPECT_EQ(uploads.answered, 5) << uploads.tries << " tries; " << uploads.refusal_text();
    EXPECT_TRUE(health) << missed_probes();
  }

  // The photo at `url` asked for from 127.0.0.1 through /api/anpr/url, or
  // with `mcp_session` through MCP detect_plate_url on that session,
  // answered within `limit`: whether it was recognised, else what came.
  std::optional<std::string> fetch_fails(const std::string& url, std::chrono::milliseconds limit,
                                         const std::string& mcp_session = "") {
    const bool mcp = !mcp_session.empty();
    http::Request r;
    r.method = "POST";
    r.url = "http://127.0.0.1:" + std::to_string(port_) + (mcp ? "/mcp" : "/api/anpr/url?pretty=false");
    r.headers = {{"Content-Type", "application/json"}};
    if (mcp) {
      r.headers.push_back({"Accept", "application/json, text/event-stream"});
      r.headers.push_back({"Mcp-Session-Id", mcp_session});
      r.body = R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"detect_plate_url","arguments":)" +
               Json{{"image_url", url}}.dump() + "}}";
    } else {
      r.body = Json{{"url", url}}.dump();
    }
    r.read_timeout = limit;
    r.total_timeout = limit;
    try {
      const http::Response answer = http::send(r);
      const bool recognised =
          answer.status == 200 &&
          answer.body.find(mcp ? "processing_time_ms" : "\"success\":true") != std::string::npos;
      if (recognised) return std::nullopt;
      return std::to_string(answer.status) + " " + answer.body.substr(0, 300);
    } catch (const http::Error& e) {
      return std::string("not answered within ") + std::to_string(limit.count()) + " ms: " + e.what();
    }
  }
};

struct SlowFetchFlood {
  const char* name;
  bool mcp;
};
void PrintTo(const SlowFetchFlood& f, std::ostream* os) { *os << f.name; }

class SlowRemoteServers : public UrlFloods, public ::testing::WithParamInterface<SlowFetchFlood> {};

// 32 addresses x 4 connections ask for the photo from a server that sends
// it at 1 KB/s, and ask again once answered: the downloads wait on fetch
// threads of their own, never on the request threads, so a newcomer's
// health and uploads are answered throughout; and a download slower than
// the least body rate (over a window of 2 s here) ends as a slow upload
// does, its request answered with the failure.
TEST_P(SlowRemoteServers, HoldNoRequestThread) {
  testkit::PictureServer slow(photo(), 1000);
  start_allowing_loopback("  body_rate_window: 2\n");
  const std::string url = slow.url();
  std::string opening;
  if (GetParam().mcp) {
    const std::vector<std::string> session = testkit::open_mcp_sessions(port_, 1, 1);
    ASSERT_FALSE(session.front().empty());
    opening = testkit::mcp_tool_call(session.front(), "detect_plate_url", Json{{"image_url", url}}.dump());
  } else {
    opening = json_post("/api/anpr/url?pretty=false", Json{{"url", url}}.dump());
  }
  testkit::LoopbackFlood flood(port_, testkit::FloodShape{.addresses = 32, .per_address = 4, .opening = opening});
  ASSERT_GE(flood.connected_at_start(), 120);
  // The remote server is being asked as much as the server asks it at once.
  ASSERT_TRUE(eventually([&] { return slow.begun() >= 16; }, 60s)) << slow.begun();
  expect_health_and_uploads_while();
  // The slow downloads were ended, their requests answered.
  EXPECT_TRUE(eventually([&] { return flood.answers().count(200) > 0; }, 60s * testkit::kBuildSlowdown));
  RecordProperty("remote_answers_begun", slow.begun());
  if (!GetParam().mcp) {
    const http::Response r = call("POST", "/api/anpr/url?pretty=false", {{"Content-Type", "application/json"}},
                                  Json{{"url", url}}.dump());
    EXPECT_EQ(r.status, 200);
    const Json answer = parse_json(r.body);
    EXPECT_EQ(answer["success"], false);
    EXPECT_NE(answer.value("error", "").find("too slow"), std::string::npos) << r.body;
  }
}

INSTANTIATE_TEST_SUITE_P(Fetches, SlowRemoteServers,
                         ::testing::Values(SlowFetchFlood{"Rest", false}, SlowFetchFlood{"McpTool", true}),
                         [](const ::testing::TestParamInfo<SlowFetchFlood>& info) { return std::string(info.param.name); });

struct CrowdedFetches {
  int addresses;
  int per_address;
};
void PrintTo(const CrowdedFetches& c, std::ostream* os) { *os << c.addresses << "x" << c.per_address; }

class SlowFetchesOfOthers : public UrlFloods, public ::testing::WithParamInterface<CrowdedFetches> {};

// Addresses x 4 connections ask for a picture of 50 MB from a server that
// sends it at 1.5 KB/s, above the least rate, so each download goes on to
// the total limit (60 s). Once every one of them is being downloaded, a
// client at another address asks for the photo from a fast server: the
// downloads wait on no thread, so its fetch starts at once and is answered
// well within the limit.
TEST_P(SlowFetchesOfOthers, LeaveAnotherClientsFetchAnsweredAtOnce) {
  const CrowdedFetches crowd = GetParam();
  const int downloads = crowd.addresses * crowd.per_address;
  testkit::PictureServer slow(std::string(50'000'000, 'x'), 1500);
  testkit::PictureServer fast(photo(), 0);
  start_allowing_loopback();
  const std::string opening = json_post("/api/anpr/url?pretty=false", Json{{"url", slow.url()}}.dump());
  testkit::LoopbackFlood flood(
      port_, testkit::FloodShape{.addresses = crowd.addresses, .per_address = crowd.per_address, .opening = opening});
  ASSERT_EQ(flood.connected_at_start(), downloads);
  ASSERT_TRUE(eventually([&] { return slow.begun() >= downloads; }, 30s * testkit::kBuildSlowdown))
      << slow.begun() << " of " << downloads << " downloads begun";
  constexpr auto kLimit = 10s * testkit::kBuildSlowdown;
  http::Request honest;
  honest.method = "POST";
  honest.url = "http://127.0.0.1:" + std::to_string(port_) + "/api/anpr/url?pretty=false";
  honest.headers = {{"Content-Type", "application/json"}};
  honest.body = Json{{"url", fast.url()}}.dump();
  honest.read_timeout = kLimit;
  honest.total_timeout = kLimit;
  Stopwatch watch;
  try {
    const http::Response r = http::send(honest);
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(parse_json(r.body).value("success", false), true) << r.body;
  } catch (const http::Error& e) {
    ADD_FAILURE() << "not answered within " << kLimit.count() << " s: " << e.what();
  }
  RecordProperty("honest_fetch_ms", static_cast<int>(watch.seconds() * 1000));
}

INSTANTIATE_TEST_SUITE_P(Fetches, SlowFetchesOfOthers,
                         ::testing::Values(CrowdedFetches{4, 4}, CrowdedFetches{8, 4}),
                         [](const ::testing::TestParamInfo<CrowdedFetches>& info) {
                           return std::to_string(info.param.addresses) + "AddressesOf" +
                                  std::to_string(info.param.per_address);
                         });

struct SlowLargeFlood {
  const char* name;
  int addresses;
  std::size_t picture;  // its length, announced (Content-Length)
  // Resident before any recognition, at most (0: the idle size, the bytes
  // that have arrived and kSlack).
  long most_mib;
};
void PrintTo(const SlowLargeFlood& f, std::ostream* os) { *os << f.name; }

class SlowLargePictures : public UrlFloods, public ::testing::WithParamInterface<SlowLargeFlood> {
 protected:
  static constexpr long kSlackMiB = 64;
};

// Addresses x 40 connections ask for a picture of 2 MiB or more from a
// server that sends it at 1.2 KB/s (just above the least rate, 1,024 B/s
// over 10 s), so each download goes on. A picture so large is written into
// a mapping of its own in huge pages, but a huge page is touched only once
// its bytes have all come: until then they wait in blocks as small as what
// arrived. So before any recognition the server holds what has arrived
// and what each download takes beside (its handle, its sockets), not a huge
// page a download from its first byte, and the budget has room left: a
// client at another address has the photo fetched from a fast server five
// times out of five.
TEST_P(SlowLargePictures, HoldWhatHasArrivedAndLeaveHonestFetchesAnswered) {
  const SlowLargeFlood f = GetParam();
  constexpr int kPerAddress = 40;
  const int downloads = f.addresses * kPerAddress;
  std::string picture = photo();
  picture.resize(f.picture, '\0');
  testkit::PictureServer slow(std::move(picture), 1200);
  testkit::PictureServer fast(photo(), 0);
  start_allowing_loopback();
  const long idle_kb = memory_kb("VmRSS");
  PeakRss peak(server_->pid());
  const std::string opening = json_post("/api/anpr/url?pretty=false", Json{{"url", slow.url()}}.dump());
  testkit::LoopbackFlood flood(port_,
                               testkit::FloodShape{.addresses = f.addresses, .per_address = kPerAddress, .opening = opening});
  ASSERT_EQ(flood.connected_at_start(), downloads);
  // Every download begun, and a page's worth each sent on average.
  const long long some = static_cast<long long>(downloads) * 4096;
  ASSERT_TRUE(eventually([&] { return slow.begun() >= downloads && slow.sent() >= some; },
                         60s * testkit::kBuildSlowdown))
      << slow.begun() << " of " << downloads << " downloads begun, " << slow.sent() << " bytes sent";
  const long peak_kb = peak.stop();
  const long long arrived = slow.sent();  // (at most: some may wait in sockets)
  int answered = 0;
  std::string missed;
  for (int i = 0; i < 5; ++i) {
    if (const auto failure = fetch_fails(fast.url(), 10s * testkit::kBuildSlowdown)) missed += *failure + "; ";
    else ++answered;
  }
  EXPECT_EQ(answered, 5) << missed;
  const long most_mib = f.most_mib > 0 ? f.most_mib : idle_kb / 1024 + arrived / (1 << 20) + kSlackMiB;
  if (kPlainAllocator) {
    EXPECT_LE(peak_kb / 1024, most_mib) << "idle " << idle_kb / 1024 << " MiB, " << arrived << " bytes arrived";
  }
  RecordProperty("idle_rss_kib", static_cast<int>(idle_kb));
  RecordProperty("peak_rss_kib_before_recognition", static_cast<int>(peak_kb));
  RecordProperty("bytes_arrived", static_cast<int>(arrived));
  RecordProperty("honest_answered", answered);
}

INSTANTIATE_TEST_SUITE_P(
    Fetches, SlowLargePictures,
    ::testing::Values(SlowLargeFlood{"EightAddressesOf2_2MB", 8, 2'200'000, 0},
                      // (As the fetches of before that kept their pictures in
                      // texts: 376-381 MiB.)
                      SlowLargeFlood{"FiftyAddressesOf90MiB", 50, std::size_t{90} << 20, 400}),
    [](const ::testing::TestParamInfo<SlowLargeFlood>& info) { return std::string(info.param.name); });

// 8 addresses x 8 connections ask for a picture of 90 MiB whose server
// sends its first 2 MiB and 64 KiB at once, then 1.2 KB/s. Once a
// download has brought a huge page's worth, its bytes go into their huge
// pages as they come, the next taken ahead of them; but it holds that one
// ahead for a second at most before giving it back, its bytes waiting in
// chunks from then on: so once every download has had its first bytes the
// server comes within its idle size, what has arrived and 64 MiB, where
// each download would otherwise hold a huge page more than its bytes.
TEST_F(UrlFloods, AHugePageHeldAheadOfSlowBytesIsGivenBack) {
  constexpr int kAddresses = 8, kPerAddress = 8, kDownloads = kAddresses * kPerAddress;
  constexpr long long kAtOnce = (2 << 20) + (64 << 10);
  constexpr long kSlackMiB = 64;
  std::string picture = photo();
  picture.resize(std::size_t{90} << 20, '\0');
  testkit::PictureServer remote(std::move(picture), 1200, static_cast<std::size_t>(kAtOnce));
  start_allowing_loopback();
  const long idle_kb = memory_kb("VmRSS");
  const std::string opening = json_post("/api/anpr/url?pretty=false", Json{{"url", remote.url()}}.dump());
  testkit::LoopbackFlood flood(port_,
                               testkit::FloodShape{.addresses = kAddresses, .per_address = kPerAddress, .opening = opening});
  ASSERT_EQ(flood.connected_at_start(), kDownloads);
  ASSERT_TRUE(eventually([&] { return remote.begun() >= kDownloads && remote.sent() >= kDownloads * kAtOnce; },
                         60s * testkit::kBuildSlowdown))
      << remote.begun() << " of " << kDownloads << " downloads begun, " << remote.sent() << " bytes sent";
  // The server has read them (all but what trickles meanwhile).
  ASSERT_TRUE(eventually([&] { return remote.unread() < kDownloads * 4096; }, 60s * testkit::kBuildSlowdown))
      << remote.unread() << " bytes sent not read yet";
  long resident_kb = 0, most_kb = 0;
  if (kPlainAllocator) {
    const bool within = eventually(
        [&] {
          most_kb = idle_kb + remote.sent() / 1024 + kSlackMiB * 1024;
          resident_kb = memory_kb("VmRSS");
          return resident_kb <= most_kb;
        },
        30s * testkit::kBuildSlowdown);
    EXPECT_TRUE(within) << "resident " << resident_kb / 1024 << " MiB, at most " << most_kb / 1024 << " MiB (idle "
                        << idle_kb / 1024 << " MiB, " << remote.sent() << " bytes sent)";
  }
  EXPECT_EQ(flood.answers().count(200), 0u);  // (every download still under way)
  RecordProperty("idle_rss_kib", static_cast<int>(idle_kb));
  RecordProperty("rss_kib", static_cast<int>(resident_kb));
  RecordProperty("bytes_arrived", static_cast<int>(remote.sent()));
}

// Whether a thread of the server is named `name` (/proc/PID/task/*/comm).
bool has_thread(pid_t pid, const std::string& name) {
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream comm(task.path() / "comm");
    std::string line;
    if (std::getline(comm, line) && line == name) return true;
  }
  return false;
}

struct LookupFlood {
  const char* name;
  bool mcp;
};
void PrintTo(const LookupFlood& f, std::ostream* os) { *os << f.name; }

class NamesNeverAnswered : public UrlFloods, public ::testing::WithParamInterface<LookupFlood> {
 protected:
  // The photo at `url` asked for as the flood's row does (through MCP on a
  // session of this client's own).
  std::optional<std::string> fetch_fails(const std::string& url, std::chrono::milliseconds limit) {
    return UrlFloods::fetch_fails(url, limit, GetParam().mcp ? own_session_ : "");
  }

  // Starts the program, its lookups asking `names`: the URL of the photo
  // at `remote` by the name they answer (honest.test).
  std::string start_asking(const testkit::NameServer& names, const testkit::PictureServer& remote) {
    raise_open_files();
    start("  threads: 4\n  max_connections: 8192\n",
          {{"ZANTREL_URL_FETCH_ALLOW", "127.0.0.0/8"}, {"ZANTREL_URL_FETCH_NAME_SERVERS", names.address()}});
    return "http://honest.test:" + std::to_string(remote.port()) + "/car.jpg";
  }

  void open_own_session() {
    if (!GetParam().mcp) return;
    http::Request r;
    r.method = "POST";
    r.url = "http://127.0.0.1:" + std::to_string(port_) + "/mcp";
    r.headers = {{"Content-Type", "application/json"}, {"Accept", "application/json, text/event-stream"}};
    r.body = std::string(testkit::kMcpInitializeBody);
    own_session_ = http::send(r).header("mcp-session-id");
    ASSERT_FALSE(own_session_.empty());
  }

  std::string own_session_;
};

// One address with 64 connections asks for a picture at a new host name
// each time (random-name-N.test), which its name server (the test's own, on
// loopback) never answers, and drops each connection after 0.2 s to open
// it again. A lookup holds no thread and no place in a count that all
// clients share, and those of one client count in its own share only: a
// client at another address that asks for the photo at a name the same
// name server answers at once (honest.test, 127.0.0.1) is answered within
// 10 s at least 9 times in 10, and the server's threads do not grow with
// the lookups (beyond the fetch loops, started with their first fetches).
TEST_P(NamesNeverAnswered, LeaveAnotherClientsFetchAtAHostNameAnswered) {
  testkit::PictureServer remote(photo(), 0);
  testkit::NameServer names(testkit::NameServer::Names{{"honest.test", {"127.0.0.1"}}});
  const std::string honest_url = start_asking(names, remote);
  open_own_session();
  constexpr auto kLimit = 10s * testkit::kBuildSlowdown;
  // A first fetch (a loop started, the name server asked once).
  const auto first = fetch_fails(honest_url, 60s * testkit::kBuildSlowdown);
  ASSERT_FALSE(first) << *first;
  const int threads_before = static_cast<int>(proc_status(server_->pid(), "Threads"));
  // The memory-return thread, one a process, starts the first time the
  // heap is read for the body budget (room given back): it may start now.
  const bool heap_thread_before = has_thread(server_->pid(), "memory-return");
  PeakReading peak([pid = server_->pid()] { return proc_status(pid, "Threads"); });

  const std::string attacker = testkit::flood_address(0);
  std::string session;
  if (GetParam().mcp) {
    const std::vector<std::string> sessions = testkit::open_mcp_sessions(port_, 1, 1);
    ASSERT_FALSE(sessions.front().empty());
    session = sessions.front();
  }
  std::atomic<int> next_name{0};
  testkit::FloodShape shape;
  shape.per_address = 64;
  shape.round = 50ms;
  shape.from = attacker;
  shape.close_after = 200ms;
  shape.next_opening = [&, port = remote.port()] {
    const std::string url =
        "http://random-name-" + std::to_string(next_name++) + ".test:" + std::to_string(port) + "/x.jpg";
    if (GetParam().mcp) return testkit::mcp_tool_call(session, "detect_plate_url", Json{{"image_url", url}}.dump());
    return json_post("/api/anpr/url?pretty=false", Json{{"url", url}}.dump());
  };
  testkit::LoopbackFlood flood(port_, shape);
  ASSERT_EQ(flood.connected_at_start(), 64);
  // Lookups under way: 3,000 names asked for, three times the 1,024
  // lookups that had threads of their own before (each for the 20 s the C
  // library waits for a name server that does not answer).
  ASSERT_TRUE(eventually([&] { return next_name >= 3000; }, 60s * testkit::kBuildSlowdown)) << next_name;
  // More than 1,024 of them reached the name server (each asks about A
  // and AAAA).
  const bool looked_up = eventually([&] { return names.asked() >= 2048; }, 60s * testkit::kBuildSlowdown);
  int answered = 0;
  std::string missed;
  for (int i = 0; i < 10; ++i) {
    if (const auto failure = fetch_fails(honest_url, kLimit)) missed += *failure + "; ";
    else ++answered;
  }
  const int asked = names.asked();
  const int threads_peak = static_cast<int>(peak.stop());
  EXPECT_GE(answered, 9) << missed;
  EXPECT_TRUE(looked_up) << asked << " questions";
  // (The fetch loops not started yet may start: one thread each; and the
  // memory-return thread, if it had not.)
  EXPECT_LE(threads_peak, threads_before + web::detail::kFetchLoops - 1 + (heap_thread_before ? 0 : 1))
      << "threads before " << threads_before;
  RecordProperty("honest_answered", answered);
  RecordProperty("names_asked_for", next_name.load());
  RecordProperty("questions", asked);
  RecordProperty("threads_before", threads_before);
  RecordProperty("threads_peak", threads_peak);
}

INSTANTIATE_TEST_SUITE_P(Lookups, NamesNeverAnswered,
                         ::testing::Values(LookupFlood{"Rest", false}, LookupFlood{"McpTool", true}),
                         [](const ::testing::TestParamInfo<LookupFlood>& info) { return std::string(info.param.name); });

// The server's open files (/proc/PID/fd).
long open_files(pid_t pid) {
  std::error_code ec;
  long n = 0;
  for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end;
       it.increment(ec))
    ++n;
  return n;
}

class AbandonedLookups : public NamesNeverAnswered {};

// 200 addresses x 8 connections ask for a picture at a new host name each
// time, which the name server never answers, and drop each connection
// 0.05 s after opening it, to open it again. A lookup ends with its fetch,
// holding no step of the body budget meanwhile (its client's lookups on a
// loop are charged together, at their channel and their bytes), so those
// abandoned hold nothing: a client at another address that asks for the
// photo at a name the name server answers at once is answered within 10 s
// at least 9 times in 10, its six uploads at 30 KB/s meanwhile are all
// stored, and the server's open files stay within its connections and a
// channel of each client's on each fetch loop.
TEST_P(AbandonedLookups, HoldNothingOnceTheirFetchesHaveEnded) {
  testkit::PictureServer remote(photo(), 0);
  testkit::NameServer names(testkit::NameServer::Names{{"honest.test", {"127.0.0.1"}}});
  const std::string honest_url = start_asking(names, remote);
  constexpr auto kLimit = 10s * testkit::kBuildSlowdown;
  const auto first = fetch_fails(honest_url, 60s * testkit::kBuildSlowdown);
  ASSERT_FALSE(first) << *first;
  const long files_before = open_files(server_->pid());
  PeakReading files([pid = server_->pid()] { return open_files(pid); });

  constexpr int kAddresses = 200, kPerAddress = 8;
  std::atomic<int> next_name{0};
  testkit::FloodShape shape;
  shape.addresses = kAddresses;
  shape.per_address = kPerAddress;
  shape.round = 50ms;
  shape.close_after = 50ms;
  shape.next_opening = [&, port = remote.port()] {
    const std::string url =
        "http://random-name-" + std::to_string(next_name++) + ".test:" + std::to_string(port) + "/x.jpg";
    return json_post("/api/anpr/url?pretty=false", Json{{"url", url}}.dump());
  };
  testkit::LoopbackFlood flood(port_, shape);
  // Questions about as many names as would hold the whole budget at a
  // step each (512 MiB / 16 KiB), two a name (A and AAAA).
  ASSERT_TRUE(eventually([&] { return names.asked() >= 2 * 32768; }, 120s * testkit::kBuildSlowdown))
      << names.asked() << " questions, " << next_name << " names";
  auto uploads = std::async(std::launch::async, [this] {
    std::vector<std::future<Paced>> each;
    for (int i = 0; i < 6; ++i)
      each.push_back(std::async(std::launch::async, [this] {
        return paced_upload(port_, "127.0.0.1", "/api/anpr/binary?pretty=false", "image/jpeg", photo(), 30000);
      }));
    std::vector<Paced> out;
    for (auto& f : each) out.push_back(f.get());
    return out;
  });
  int answered = 0;
  std::string missed;
  for (int i = 0; i < 10; ++i) {
    if (const auto failure = fetch_fails(honest_url, kLimit)) missed += *failure + "; ";
    else ++answered;
  }
  const std::vector<Paced> paced = uploads.get();
  const long files_peak = files.stop();
  EXPECT_GE(answered, 9) << missed;
  for (const Paced& p : paced)
    EXPECT_TRUE(p.status == 200 && p.body.find("\"success\":true") != std::string::npos)
        << p.status << " " << p.body.substr(0, 300);
  // Each client's connections (64 at most, max_connections_per_client:
  // one the flood has closed may not be closed by the server yet when its
  // next opens) and its lookups' channel on each loop, a socket for the
  // one name server.
  EXPECT_LE(files_peak, files_before + (kAddresses + 1) * (64 + web::detail::kFetchLoops))
      << "before " << files_before;
  RecordProperty("honest_answered", answered);
  RecordProperty("names_asked_for", next_name.load());
  RecordProperty("questions", names.asked());
  RecordProperty("open_files_before", static_cast<int>(files_before));
  RecordProperty("open_files_peak", static_cast<int>(files_peak));
}

INSTANTIATE_TEST_SUITE_P(Lookups, AbandonedLookups, ::testing::Values(LookupFlood{"Rest", false}),
                         [](const ::testing::TestParamInfo<LookupFlood>& info) { return std::string(info.param.name); });

// A name whose first addresses refuse is fetched from the next at once (as
// libcurl's own resolver has it), and a name of 4,000 addresses that all
// refuse is answered at once, a few of them tried, never waiting for the
// connect limit (30 s). Only loopback addresses: the remote server is on
// 127.0.0.1, and every other refuses.
TEST_F(UrlFloods, EachAddressOfANameIsTriedAtOnceAfterOneThatRefuses) {
  testkit::PictureServer remote(photo(), 0);
  std::vector<std::string> refusing;
  for (int i = 0; i < 4000; ++i) refusing.push_back("127.0." + std::to_string(1 + i / 250) + "." + std::to_string(1 + i % 250));
  testkit::NameServer names(testkit::NameServer::Names{{"three.test", {"127.0.0.2", "127.0.0.3", "127.0.0.1"}},
                                                       {"refusing.test", refusing}});
  start_allowing_loopback("", {{"ZANTREL_URL_FETCH_NAME_SERVERS", names.address()}});
  struct Case {
    const char* host;
    bool recognised;
  };
  for (const Case c : {Case{"three.test", true}, Case{"refusing.test", false}}) {
    const std::string url = "http://" + std::string(c.host) + ":" + std::to_string(remote.port()) + "/car.jpg";
    Stopwatch watch;
    const http::Response r = call("POST", "/api/anpr/url?pretty=false", {{"Content-Type", "application/json"}},
                                  Json{{"url", url}}.dump());
    const double took = watch.seconds();
    EXPECT_EQ(r.status, 200) << c.host;
    const Json answer = parse_json(r.body);
    EXPECT_EQ(answer.value("success", !c.recognised), c.recognised) << c.host << ": " << r.body;
    if (!c.recognised) {
      EXPECT_NE(answer.value("error", "").find("Couldn't connect"), std::string::npos) << r.body;
    }
    // (Where each refusal waited for its share of the connect limit: 15 s
    // and 30 s.)
    EXPECT_LT(took, 10.0 * testkit::kBuildSlowdown) << c.host;
    RecordProperty(std::string(c.host) + "_ms", static_cast<int>(took * 1000));
  }
}

// 16 addresses x 2 connections ask for a picture of 90 MiB (the photo and
// zeros after it) from a server that sends it at full speed, and ask again
// once answered: each download is charged to its client's share of the
// body budget as its bytes arrive and stays charged while its picture is
// recognised, so the server grows by no more than the budget and its
// margin (as for bodies: wide_floods_test.cpp), while health and uploads
// are answered throughout.
constexpr long kBudgetMiB = 512;
constexpr long kBudgetMarginMiB = 128;

TEST_F(UrlFloods, LargeDownloadsStayWithinTheBodyBudget) {
  std::string large = photo();
  large.resize(std::size_t{90} << 20, '\0');
  testkit::PictureServer remote(std::move(large), 0);
  start_allowing_loopback();
  const long idle_kb = idle_kb_once_used(8);
  PeakRss peak(server_->pid());
  const std::string opening = json_post("/api/anpr/url?pretty=false", Json{{"url", remote.url()}}.dump());
  testkit::LoopbackFlood flood(port_, testkit::FloodShape{.addresses = 16, .per_address = 2, .opening = opening});
  ASSERT_GE(flood.connected_at_start(), 30);
  expect_health_and_uploads_while([&] {
    // Downloads whole again and again, answered.
    EXPECT_TRUE(eventually([&] { return remote.whole() >= 32 && flood.answers().count(200) > 0; },
                           120s * testkit::kBuildSlowdown))
        << remote.whole();
  });
  const long growth_mib = (peak.stop() - idle_kb) / 1024;
  RecordProperty("idle_rss_kib", static_cast<int>(idle_kb));
  RecordProperty("peak_rss_growth_mib", static_cast<int>(growth_mib));
  RecordProperty("downloads_whole", remote.whole());
  if (kPlainAllocator) {
    EXPECT_LE(growth_mib, kBudgetMiB + kBudgetMarginMiB) << "idle " << idle_kb / 1024 << " MiB";
  }
}

}  // namespace
}  // namespace zantrel::server::test
