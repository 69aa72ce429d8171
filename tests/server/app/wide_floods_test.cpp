// The za-anpr-server program (4 recognition workers) against floods spread
// thin over thousands of loopback addresses, so that the legitimate client
// is the one holding the most: uploads at a slow mobile link's speed, at
// full speed honouring Retry-After, and batches go through; workers kept
// busy by huge pictures do not make a whole body waiting for them give
// way to a trickle; clients asking again at once keep no room, in the body
// budget or in the recognition queue, while one that waits its Retry-After
// or doubles its wait keeps its turn; answers nobody reads cost the
// kernel a bounded amount, and history pages and exports nobody reads the
// server no more than its body budget; and a connection dropped for not
// reading leaves nothing in the kernel.
#include <netinet/in.h>
#include <signal.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <fstream>
#include <future>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/base64.h"
#include "common/json.h"
#include "fixtures/busy_history.h"
#include "fixtures/budget_floods.h"
#include "fixtures/crafted_pictures.h"
#include "fixtures/loopback_flood.h"
#include "fixtures/tcp_send_queues.h"
#include "fixtures/unread_streams.h"
#include "hostile_program.h"

namespace zantrel::server::test {
namespace {

constexpr std::size_t KiB = 1024;
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kPlainAllocator = false;  // the sanitizer keeps freed memory in quarantine
#else
constexpr bool kPlainAllocator = true;
#endif
// Deadlines where they are the point: several times what they take on an
// idle machine (the exact figures are bench_server_flood's), and longer in
// a slower build. An upload honouring Retry-After within 10 s; with the
// workers kept busy by huge pictures, within 30 s; a batch of 20 within
// two or three minutes.
constexpr auto kUploadLimit = 10s * testkit::kBuildSlowdown;
constexpr auto kBusyUploadLimit = 30s * testkit::kBuildSlowdown;

std::string multipart_photos(const std::string& boundary, int n) {
  return testkit::photos_form(boundary, photo(), n);
}

// A 64-megapixel PNG of one colour: about 200 KB that keeps a worker busy.
const std::string& huge_png() {
  static const std::string png = [] {
    std::string row(1 + 8000 * 3, '\x80');
    row[0] = '\0';
    std::string rows;
    rows.reserve(row.size() * 8000);
    for (int y = 0; y < 8000; ++y) rows += row;
    return testkit::png_file(8000, 8000, 8, 2, rows);
  }();
  return png;
}

// A request head of a flood connection.
std::string flood_head(const std::string& headers) {
  return request_head("POST /api/anpr/binary HTTP/1.1", headers);
}

class WideFloods : public HostileClients {
 protected:
  void start_with_workers(const std::string& more = "", int max_connections = 8192) {
    raise_open_files();
    start("  threads: 4\n  max_connections: " + std::to_string(max_connections) + "\n" + more);
  }

  // The trickle flood: 3,000 addresses, each with one body declaring
  // 1 MiB that sends 176 KiB (at once, or at 20 KB/s) and then 1.2 KB/s;
  // a body the server ends is sent again 5 s later. Returns once every
  // body has sent its 176 KiB and had the server's window to be judged.
  std::unique_ptr<testkit::LoopbackFlood> trickle_flood(std::size_t fill_rate) {
    auto flood = std::make_unique<testkit::LoopbackFlood>(
        port_, testkit::FloodShape{.addresses = 3000,
                                   .per_address = 1,
                                   .opening = flood_head("Content-Type: image/jpeg\r\nContent-Length: 1048576\r\n") +
                                              std::string(176 * KiB, 'A'),
                                   .trickle = [] { return std::string(300, 'A'); },
                                   .fill_rate = fill_rate,
                                   .reopen_after = 5s});
    EXPECT_GE(flood->connected_at_start(), 2900);
    EXPECT_TRUE(eventually([&] { return flood->openings_taken() >= 2700; }, 120s)) << flood->openings_taken();
    // The server judges a body on its last few seconds.
    std::this_thread::sleep_for(5s);
    return flood;
  }

  bool healthy(const std::function<void()>& busy) {
    return health_answers_throughout(busy, [this] { return probe(); });
  }

  // Beside a flood: two uploads of the photo paced at 30 KB/s (at once,
  // from 127.0.0.1 and 127.0.0.3), three at 100 KB/s (from 127.0.0.2, one
  // after the other) and five at full speed honouring Retry-After (10 s
  // each), health probed throughout. Every one is answered 200, and every
  // probe.
  void expect_uploads_read_beside(const testkit::LoopbackFlood& flood) {
    std::vector<Paced> slow, quicker;
    RetriedRequests full;
    const bool health = healthy([&] {
      const auto at_30_from = [&](const char* from) {
        return std::async(std::launch::async, [this, from] {
          return paced_upload(port_, from, "/api/anpr/binary?pretty=false", "image/jpeg", photo(), 30000);
        });
      };
      auto at_30 = at_30_from("127.0.0.1");
      auto at_30_beside = at_30_from("127.0.0.3");
      auto at_100 = std::async(std::launch::async, [&] {
        std::vector<Paced> v;
        for (int i = 0; i < 3; ++i)
          v.push_back(paced_upload(port_, "127.0.0.2", "/api/anpr/binary?pretty=false", "image/jpeg", photo(), 100000));
        return v;
      });
      full = answered_honouring_retry_after(
          port_, {"POST", "/api/anpr/binary?pretty=false", {{"Content-Type", "image/jpeg"}}, photo()}, 5, kUploadLimit);
      slow = {at_30.get(), at_30_beside.get()};
      quicker = at_100.get();
    });
    for (const Paced& p : slow) EXPECT_EQ(p.status, 200) << "at 30 KB/s: " << p.body << "; flood ended: " << ended(flood);
    for (const Paced& p : quicker) EXPECT_EQ(p.status, 200) << "at 100 KB/s: " << p.body << "; flood ended: " << ended(flood);
    EXPECT_EQ(full.answered, 5) << full.tries << " tries; " << full.refusal_text();
    EXPECT_TRUE(health) << missed_probes();
    RecordProperty("flood_reopened", flood.reopened());
  }

  std::string ended(const testkit::LoopbackFlood& flood) {
    std::string text;
    for (const auto& [status, n] : flood.answers()) text += std::to_string(status) + " x" + std::to_string(n) + " ";
    return text;
  }

  // A batch of 20 photos from a client that honours the server's answers:
  // a refusal's Retry-After, and with `resend_items` a 200 whose items say
  // "retry later" (the batch's body made room for another's while its
  // pictures waited for a worker), whose photos it sends again in a batch
  // of their own. Whether every photo was read within `limit` and nothing
  // was answered 408 or failed otherwise, and what it met.
  std::pair<bool, std::string> batch_of_twenty(std::chrono::milliseconds limit, bool resend_items) {
    const std::string boundary = "wide-floods-boundary";
    const auto until = std::chrono::steady_clock::now() + limit;
    int left = 20, batches = 0;
    std::string met, failed;
    while (left > 0 && failed.empty()) {
      const auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (remaining <= 0ms) break;
      const RetriedRequests batch = answered_honouring_retry_after(
          port_,
          {"POST", "/api/anpr/batch?pretty=false", {{"Content-Type", "multipart/form-data; boundary=" + boundary}},
           multipart_photos(boundary, left)},
          1, remaining);
      ++batches;
      met += "batch of " + std::to_string(left) + ": " + std::to_string(batch.tries) + " tries; " +
             batch.refusal_text();
      for (const auto& [what, n] : batch.refusals)
        if (what.rfind("408", 0) == 0) failed = what;
      if (batch.answered != 1) break;
      const Json items = parse_json(batch.last_answer)["results"];
      int read = 0;
      for (const Json& item : items) {
        if (item.value("success", false))
          ++read;
        else if ((!resend_items || item.value("error", "").find("retry later") == std::string::npos) &&
                 failed.empty())
          failed = item.dump();
      }
      met += std::to_string(read) + " of " + std::to_string(items.size()) + " items read; ";
      if (items.size() != static_cast<std::size_t>(left)) failed = "items: " + std::to_string(items.size());
      left -= read;
    }
    if (!failed.empty()) met += "failed: " + failed;
    RecordProperty("batches", batches);
    return {left == 0 && failed.empty(), met};
  }
};

struct TrickleFlood {
  const char* name;
  std::size_t fill_rate;
};
void PrintTo(const TrickleFlood& f, std::ostream* os) { *os << f.name; }

class WideTrickleFloods : public WideFloods, public ::testing::WithParamInterface<TrickleFlood> {};

// Uploads at 30 KB/s and at 100 KB/s hold more than any flood address
// while they arrive; the trickles give way, not they.
TEST_P(WideTrickleFloods, UploadsAtMobileSpeedsAreReadWholeAndFullSpeedOnesHonouringRetryAfterToo) {
  start_with_workers();
  const auto flood = trickle_flood(GetParam().fill_rate);
  expect_uploads_read_beside(*flood);
}

INSTANTIATE_TEST_SUITE_P(ThreeThousandAddresses, WideTrickleFloods,
                         ::testing::Values(TrickleFlood{"SentAtOnce", 0}, TrickleFlood{"FilledAt20KBps", 20000}),
                         [](const ::testing::TestParamInfo<TrickleFlood>& info) { return std::string(info.param.name); });

// A flood of the body budget (fixtures/budget_floods.h) against the server
// with these lines added to its `server` section: the flood holds its
// ground once `settled` of its connections have sent their opening (the
// rest wait in the kernel or are refused), and the server has had a few
// seconds of them.
struct BudgetFlood {
  const char* name;
  std::string settings;
  int max_connections;
  std::function<testkit::FloodShape()> shape;
  int settled;
};
void PrintTo(const BudgetFlood& f, std::ostream* os) { *os << f.name; }

class WideBudgetFloods : public WideFloods, public ::testing::WithParamInterface<BudgetFlood> {};

// Whatever the flood holds and however it is shaped, the holders that would
// keep their memory longer than the uploads give way to them: thin
// trickles that come back half a second after being ended, chunked bodies
// whose padded chunk lines arrive fast but whose data trickles, large
// bodies that go on in bursts, fast chunked bodies that grow up to their
// client's share, and 8,320 small declared bodies.
TEST_P(WideBudgetFloods, UploadsAtMobileSpeedsAreReadWholeAndFullSpeedOnesHonouringRetryAfterToo) {
  const BudgetFlood& f = GetParam();
  start_with_workers(f.settings, f.max_connections);
  testkit::LoopbackFlood flood(port_, f.shape());
  RecordProperty("flood_connections", flood.size());
  ASSERT_GE(flood.connected_at_start(), flood.size() * 9 / 10);
  EXPECT_TRUE(eventually([&] { return flood.openings_taken() >= f.settled; }, 120s)) << flood.openings_taken();
  // Every body has had its first second, and the server a window of its
  // speed.
  std::this_thread::sleep_for(4s);
  expect_uploads_read_beside(flood);
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, WideBudgetFloods,
    ::testing::Values(
        // 3,000 addresses x 176 KiB (516 MiB) at once, then 1.2 KB/s, each
        // opened again 0.5 s after the server ends it; and with 256 KiB.
        BudgetFlood{"TrickleReopenedAfterHalfASecond", "", 8192,
                    [] { return testkit::trickle_flood_shape(176 * KiB, 0, 500ms); }, 2700},
        BudgetFlood{"QuarterMiBTrickleReopenedAfterHalfASecond", "", 8192,
                    [] { return testkit::trickle_flood_shape(256 * KiB, 0, 500ms); }, 1900},
        // 6 chunked bodies of 85.3 MiB (the budget and 64 KiB) whose chunk
        // lines, padded with extensions, arrive at 68 KB/s with 1.2 KB/s of
        // data; and 4 of 4 MiB less 64 KiB on a 16 MiB budget.
        BudgetFlood{"PaddedChunks", "", 8192,
                    [] { return testkit::padded_chunks_shape(6, testkit::kPaddedChunksAtOnce); }, 5},
        BudgetFlood{"PaddedChunksOn16MiB", "  body_budget_mb: 16\n", 8192,
                    [] { return testkit::padded_chunks_shape(4, testkit::kPaddedChunksAtOnce16MiB); }, 4},
        // 8 bodies holding 64 MiB each (the whole budget), going on in
        // bursts of 90 KB every 2 s (45 KB/s).
        BudgetFlood{"LargeBursts", "", 8192, [] { return testkit::large_bursts_shape(); }, 7},
        // 4 chunked bodies on a 16 MiB budget, 3.5 MiB at once, then 80 KB/s
        // up to their clients' share.
        BudgetFlood{"FastHoldersOn16MiB", "  body_budget_mb: 16\n", 8192, [] { return testkit::fast_holders_shape(); },
                    4},
        // 130 addresses x 64 bodies declaring 64 KiB, trickling 1.3 KB/s.
        BudgetFlood{"ManyDeclaredBodies", "", 8704, [] { return testkit::declared_bodies_shape(130); }, 8000}),
    [](const ::testing::TestParamInfo<BudgetFlood>& info) { return std::string(info.param.name); });

// A flood of the body budget at its default (512 MiB) against the server's
// resident size, with a second flood beside it when given, for half a
// minute or as long as the row says: the memory the server keeps for what
// the floods send is what the budget charges for it (a body's bytes as they
// arrived, its parsed head with it), so the server's peak resident size
// (VmHWM, from the moment the flood begins) grows by no more than the
// budget and kBudgetMarginMiB, while uploads honouring Retry-After go
// through (and, where the row says, uploads at a mobile link's 30 KB/s one
// after the other for as long as the flood lasts) and health is answered
// throughout. (That the uploads at a mobile link's speeds are read beside
// these floods is held above and in budget_rule_floods_test.cpp.)
//
// The growth counts from the server's idle size once used: after 8 photos
// at once (twice its recognition workers, each of which keeps what it grew
// for the next picture), as a server that has read pictures idles. Counted
// from the server as started instead, the bound would have to hold the
// recognition working set the flood's own and the honest client's
// pictures make (8 photos at once lift an idle server from about 65 to
// 105 MiB with the fixture models), which is no memory the flood holds.
//
// kBudgetMarginMiB (docs/server.md): what the connections cost by
// themselves (a few KiB each, 3,000 here), the allocator's own records and
// caches, and the freed memory it keeps for a few seconds. Under the
// address sanitizer the growth is only recorded.
constexpr long kBudgetMiB = 512;
constexpr long kBudgetMarginMiB = 128;

struct ResidentFlood {
  const char* name;
  std::function<testkit::FloodShape()> shape;
  int settled;
  std::function<testkit::FloodShape()> beside = nullptr;
  // How long the flood goes on, from its start.
  std::chrono::seconds length{30};
  // Whether an honest client on 127.0.0.3 uploads the photo at 30 KB/s
  // beside, one upload after the other while the flood lasts, and the one
  // at full speed on 127.0.0.1 goes on uploading as long (as a client of
  // the server meets the flood; each upload counts in the resident size).
  bool honest_throughout = false;
};
void PrintTo(const ResidentFlood& f, std::ostream* os) { *os << f.name; }

class ResidentSize : public WideFloods, public ::testing::WithParamInterface<ResidentFlood> {
 protected:
  // The server's peak resident size (VmHWM) counts from now on.
  bool reset_peak() {
    std::ofstream clear("/proc/" + std::to_string(server_->pid()) + "/clear_refs");
    return static_cast<bool>(clear << "5" << std::flush);
  }
};

TEST_P(ResidentSize, GrowsByNoMoreThanTheBodyBudgetAndItsMarginWhileUploadsGoThrough) {
  const ResidentFlood& f = GetParam();
  start_with_workers();
  const long idle_kb = idle_kb_once_used(8);
  ASSERT_TRUE(reset_peak());
  const auto began = std::chrono::steady_clock::now();
  const auto end = began + f.length;
  testkit::LoopbackFlood flood(port_, f.shape());
  std::unique_ptr<testkit::LoopbackFlood> beside;
  if (f.beside) beside = std::make_unique<testkit::LoopbackFlood>(port_, f.beside());
  ASSERT_GE(flood.connected_at_start(), flood.size() * 9 / 10);
  EXPECT_TRUE(eventually([&] { return flood.openings_taken() >= f.settled; }, 120s)) << flood.openings_taken();
  // Every body has had its first second, and the server a window of its
  // speed.
  std::this_thread::sleep_for(4s);
  const RetriedRequest upload{"POST", "/api/anpr/binary?pretty=false", {{"Content-Type", "image/jpeg"}}, photo()};
  // An upload at 30 KB/s takes 11 s.
  constexpr auto kPacedUpload = 12s;
  RetriedRequests uploads;
  int asked = 5;
  // The paced client's answers ("200", "503 with Retry-After", others as
  // they came), and how many.
  std::map<std::string, int> paced;
  const bool health = healthy([&] {
    auto paced_uploads = std::async(std::launch::async, [&] {
      std::map<std::string, int> met;
      while (f.honest_throughout && std::chrono::steady_clock::now() + kPacedUpload < end) {
        const Paced p = paced_upload(port_, "127.0.0.3", upload.target, "image/jpeg", photo(), 30000);
        if (p.status == 503 && p.retry_after > 0) {
          ++met["503 with Retry-After"];
          std::this_thread::sleep_for(std::chrono::seconds(p.retry_after));
        } else {
          ++met[p.status == 200 ? "200" : std::to_string(p.status) + " " + p.body.substr(0, 200)];
        }
      }
      return met;
    });
    uploads = answered_honouring_retry_after(port_, upload, asked, kUploadLimit);
    for (; f.honest_throughout && std::chrono::steady_clock::now() < end; ++asked) {
      const RetriedRequests more = answered_honouring_retry_after(port_, upload, 1, kUploadLimit);
      uploads.answered += more.answered;
      uploads.tries += more.tries;
      for (const auto& [what, n] : more.refusals) uploads.refusals[what] += n;
    }
    // The flood goes on for its length: bodies ended and opened again,
    // the server's memory at what it settles to.
    std::this_thread::sleep_until(end);
    paced = paced_uploads.get();
  });
  const long peak_kb = memory_kb("VmHWM");
  const long growth_mib = (peak_kb - idle_kb) / 1024;
  EXPECT_EQ(uploads.answered, asked) << uploads.tries << " tries; " << uploads.refusal_text() << "; flood ended: "
                                     << ended(flood);
  // The paced client meets nothing but answers and refusals it may wait
  // out.
  std::string paced_text;
  for (const auto& [what, n] : paced) {
    paced_text += what + " x" + std::to_string(n) + "; ";
    EXPECT_TRUE(what == "200" || what == "503 with Retry-After") << what << " x" << n;
  }
  EXPECT_TRUE(health) << missed_probes();
  RecordProperty("idle_rss_kib", static_cast<int>(idle_kb));
  RecordProperty("peak_rss_kib", static_cast<int>(peak_kb));
  RecordProperty("peak_rss_growth_mib", static_cast<int>(growth_mib));
  RecordProperty("uploads_at_full_speed", asked);
  RecordProperty("uploads_at_30_kbps", paced_text);
  if (kPlainAllocator) {
    EXPECT_LE(growth_mib, kBudgetMiB + kBudgetMarginMiB) << "idle " << idle_kb / 1024 << " MiB, peak "
                                                         << peak_kb / 1024 << " MiB";
  }
}

// What a request makes of its body counts with it: 8 addresses x 2
// connections post a picture of 60 MiB as an 84 MB base64 body (whose text
// its picture takes over, decoded over itself), and post it again once
// answered.
testkit::FloodShape base64_pictures_shape() {
  static const std::string request = [] {
    std::string picture = photo();
    picture.resize(std::size_t{60} << 20, '\0');
    const std::string body = R"({"image": ")" + base64_encode(picture) + R"("})";
    return request_head("POST /api/anpr/base64?pretty=false HTTP/1.1",
                        "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n") +
           body;
  }();
  return {.addresses = 8, .per_address = 2, .opening = request};
}

// What a batch makes of its body counts with it: 8 addresses x 2
// connections post batches of 100 photos (33 MB) as multipart forms, and
// post again once answered (after its Retry-After when refused).
testkit::FloodShape batch_pictures_shape() {
  static const testkit::FloodShape shape = testkit::batch_pictures_shape(photo(), 100);
  return shape;
}

// What a form's parts take counts with it, their records too: 70
// addresses x 64 connections post to the batch route bodies declaring
// 128 KiB whose first 57 KB are 1,000 parts of a byte each, then 1.3 KB/s
// of the last part, opened again at once. Each takes about 180 KB while
// it lasts (the parts' records 136 KB, the last part's block, the
// connection's buffer): 4,480 of them would take 770 MB.
testkit::FloodShape small_parts_shape() {
  static const std::string request = [] {
    std::string parts;
    for (int i = 0; i < 999; ++i) parts += "--B\r\nContent-Disposition: form-data; name=\"images\"\r\n\r\nx\r\n";
    parts += "--B\r\nContent-Disposition: form-data; name=\"images\"\r\n\r\n";
    return request_head("POST /api/anpr/batch HTTP/1.1",
                        "Content-Type: multipart/form-data; boundary=B\r\nContent-Length: 131072\r\n") +
           parts;
  }();
  return {.addresses = 70, .per_address = 64, .opening = request, .trickle = [] { return std::string(325, 'A'); }};
}

// And what is made of an url-encoded form: 4 addresses post to the batch
// route bodies of 16 MiB of short fields, all different ("k1000000&..."),
// again once answered. Made into fields, such a body would take 25 times
// its size (a record for each field, and the list and index of them).
testkit::FloodShape short_fields_shape() {
  static const std::string request = [] {
    std::string body;
    for (int i = 1000000; body.size() < (std::size_t{16} << 20); ++i) body += "k" + std::to_string(i) + "&";
    return request_head("POST /api/anpr/batch HTTP/1.1", "Content-Type: application/x-www-form-urlencoded\r\n"
                                                         "Content-Length: " + std::to_string(body.size()) + "\r\n") +
           body;
  }();
  return {.addresses = 4, .per_address = 1, .opening = request};
}

INSTANTIATE_TEST_SUITE_P(
    DefaultBudget, ResidentSize,
    ::testing::Values(
        // 3,000 addresses x 176 KiB at once, then 1.2 KB/s, each opened
        // again 5 s after the server ends it.
        ResidentFlood{"Trickle", [] { return testkit::trickle_flood_shape(176 * KiB, 0, 5s); }, 2700},
        // The same, each behind a head of 60 KB.
        ResidentFlood{"TrickleBehindLargeHeads", [] { return testkit::large_heads_trickle_shape(); }, 1800},
        // 700 addresses x 1 MiB less 16 KiB at once, then 2 KB/s, opened
        // again at once.
        ResidentFlood{"NearlyDone", [] { return testkit::nearly_done_shape(); }, 400},
        // The trickle with 256 KiB at once, reopened after half a second,
        // and a neighbour on 127.0.0.1 closing its bodies after 1.5 s.
        ResidentFlood{"SlowNeighbour", [] { return testkit::trickle_flood_shape(256 * KiB, 0, 500ms); }, 1900,
                      [] { return testkit::slow_neighbour_shape("127.0.0.1"); }},
        ResidentFlood{"Base64Pictures", base64_pictures_shape, 0},
        // For a minute and a half, honest uploads at 30 KB/s and at full
        // speed throughout: 8 addresses x 2 connections post batches of 100
        // photos, again once answered.
        ResidentFlood{"BatchPictures", batch_pictures_shape, 0, nullptr, 90s, true},
        // For a minute, honest uploads at 30 KB/s and at full speed
        // throughout: 600 addresses x 1 MiB less
        // 16 KiB at once, then 1 KiB every 250 ms (each done 4 s after its
        // burst), opened again at once.
        ResidentFlood{"NearlyDoneFromStart",
                      [] {
                        testkit::FloodShape shape = testkit::nearly_done_shape(600);
                        shape.trickle = [] { return std::string(KiB, 'A'); };
                        shape.again_at_once = true;
                        return shape;
                      },
                      400, nullptr, 60s, true},
        ResidentFlood{"SmallParts", small_parts_shape, 4000},
        ResidentFlood{"ShortFields", short_fields_shape, 0}),
    [](const ::testing::TestParamInfo<ResidentFlood>& info) { return std::string(info.param.name); });

// 96 addresses upload 64-megapixel pictures of about 2 MB to a 16 MiB
// budget again and again, each coming back exactly at its Retry-After when
// refused: the budget is held by whole bodies waiting for the workers, so
// a new body is refused rather than ending them, and the room a finished
// recognition frees is held for the clients refused before. A client that
// uploads a 12-megapixel photo of about the same size, waits its
// Retry-After the first time and doubles its wait after each refusal since
// (with randomness, as docs/server.md advises), keeps its turn in the line
// however long it waits, and its upload gets through: three such clients
// at once, each from an address of its own, each with its own draws.
TEST_F(WideFloods, AClientDoublingItsWaitKeepsItsTurnAmongClientsBackAtRetryAfter) {
  start_with_workers("  body_budget_mb: 16\n");
  static const std::string picture = testkit::street_photo_jpeg(8000, 8000, 5, 72);
  static const std::string phone = testkit::street_photo_jpeg(4000, 3000, 10, 88);
  ASSERT_GT(picture.size(), 1024 * KiB);
  ASSERT_GT(phone.size(), 1024 * KiB);
  const int n = testkit::kRetryAfterFloodAddresses;
  testkit::RetryAfterFlood reaskers(port_, n, 0, picture);
  // Once the flood's clients come back out of step with each other.
  ASSERT_TRUE(eventually([&] { return reaskers.refused() >= n && reaskers.answered() >= n; }, 120s))
      << reaskers.refused() << " refused, " << reaskers.answered() << " answered";
  std::vector<testkit::DoublingUpload> uploads(3);
  const bool health = healthy([&] {
    std::vector<std::thread> clients;
    for (unsigned i = 0; i < uploads.size(); ++i)
      clients.emplace_back([&, i] {
        uploads[i] = testkit::upload_doubling_the_wait(port_, phone, 60s * testkit::kBuildSlowdown, 7919 * i,
                                                       "127.0.0." + std::to_string(1 + i));
      });
    for (auto& c : clients) c.join();
  });
  std::string flood;
  for (const auto& [status, count] : reaskers.answers()) flood += std::to_string(status) + " x" + std::to_string(count) + " ";
  int tries = 0;
  for (const testkit::DoublingUpload& u : uploads) {
    EXPECT_TRUE(u.answered) << u.text() << "; the flood's answers: " << flood;
    tries += u.tries;
  }
  RecordProperty("doubling_tries", tries);
  EXPECT_TRUE(health) << missed_probes();
}

// The trickle flood fills the budget while 120 addresses keep the workers
// busy with 64-megapixel pictures: a whole body waiting for a worker is
// not ended for the trickles.
TEST_F(WideFloods, WholeBodiesWaitingForBusyWorkersOutlastATrickleFlood) {
  start_with_workers();
  const std::string& png = huge_png();
  ASSERT_LT(png.size(), 400 * KiB);
  const auto trickles = trickle_flood(0);
  testkit::LoopbackFlood pictures(
      port_, {.addresses = 120,
              .per_address = 1,
              .opening = request_head("POST /api/anpr/binary HTTP/1.1",
                                      "Content-Type: image/png\r\nConnection: close\r\nContent-Length: " +
                                          std::to_string(png.size()) + "\r\n") +
                         png,
              .round = 20ms});
  RetriedRequests full;
  std::pair<bool, std::string> batch;
  const bool health = healthy([&] {
    full = answered_honouring_retry_after(
        port_, {"POST", "/api/anpr/binary?pretty=false", {{"Content-Type", "image/jpeg"}}, photo()}, 10,
        kBusyUploadLimit);
    batch = batch_of_twenty(120s * testkit::kBuildSlowdown, false);
  });
  EXPECT_GE(full.answered, 8) << full.tries << " tries; " << full.refusal_text();
  EXPECT_TRUE(batch.first) << batch.second;
  EXPECT_TRUE(health) << missed_probes();
}

// 200 addresses upload two 64-megapixel JPEGs each, again and again, at
// full speed: a batch of 20 photos, paused while they fill the budget, is
// neither answered 408 for its pause nor refused for good. Where the
// flood's bodies take longer than the speed window to arrive (a sanitizer
// build), they are judged fast, and when only bodies waiting for a worker
// are left the batch's, its client holding the most waiting bytes, gives
// way: its pictures not yet begun are answered "retry later" item by item
// and are sent again.
TEST_F(WideFloods, ABatchPausedByAPictureFloodIsReadWhole) {
  start_with_workers();
  static const std::string picture = testkit::street_photo_jpeg(8000, 8000, 5, 72);
  testkit::LoopbackFlood pictures(
      port_, {.addresses = 200,
              .per_address = 2,
              .opening = request_head("POST /api/anpr/binary HTTP/1.1",
                                      "Content-Type: image/jpeg\r\nConnection: close\r\nContent-Length: " +
                                          std::to_string(picture.size()) + "\r\n") +
                         picture,
              .round = 20ms});
  ASSERT_TRUE(eventually([&] { return pictures.reopened() > 0 || pictures.openings_taken() >= 300; }, 60s));
  std::pair<bool, std::string> batch;
  const bool health = healthy([&] { batch = batch_of_twenty(180s * testkit::kBuildSlowdown, true); });
  EXPECT_TRUE(batch.first) << batch.second << "; flood ended: " << ended(pictures);
  EXPECT_TRUE(health) << missed_probes();
}

// Connections waiting to be taken: 1,000 requests with a body (an invalid
// watchlist entry, answered at once) from 20 addresses, and behind all of
// them a health probe from an address of its own, each sent whole while the
// server is stopped (SIGSTOP), so that all wait in its listen queue in that
// order when it goes on. The probe is answered among the first of them,
// where the loop that took one connection a turn answered it after nearly
// every body (the 1,001st).
TEST_F(WideFloods, ARequestWithoutABodyIsServedAheadOfBodiesWaitingToBeTaken) {
  start_with_workers();
  constexpr int kBodies = 1000;
  const std::string body = "{}";
  const std::string with_body = request_head("POST /api/watchlist?pretty=false HTTP/1.1",
                                             "Content-Type: application/json\r\nConnection: close\r\n"
                                             "Content-Length: " + std::to_string(body.size()) + "\r\n") +
                                body;
  ASSERT_EQ(::kill(server_->pid(), SIGSTOP), 0);
  std::vector<std::unique_ptr<Raw>> clients;
  for (int i = 0; i < kBodies; ++i) {
    clients.push_back(std::make_unique<Raw>(port_, testkit::flood_address(i / 50)));
    ASSERT_TRUE(clients.back()->connected() && clients.back()->send(with_body)) << i;
  }
  clients.push_back(std::make_unique<Raw>(port_, "127.0.0.9"));
  const bool probe_sent =
      clients.back()->connected() &&
      clients.back()->send(request_head("GET /api/health?pretty=false HTTP/1.1", "Connection: close\r\n"));
  ASSERT_EQ(::kill(server_->pid(), SIGCONT), 0);
  ASSERT_TRUE(probe_sent);
  // The order in which the answers begin to come.
  std::vector<pollfd> polled(clients.size());
  std::vector<bool> seen(clients.size(), false);
  int order = 0, probe_order = -1;
  const auto end = std::chrono::steady_clock::now() + 120s;
  while (order < static_cast<int>(clients.size()) && std::chrono::steady_clock::now() < end) {
    for (std::size_t i = 0; i < clients.size(); ++i) polled[i] = {seen[i] ? -1 : clients[i]->fd(), POLLIN, 0};
    if (::poll(polled.data(), polled.size(), 1000) <= 0) continue;
    for (std::size_t i = 0; i < clients.size(); ++i) {
      if (seen[i] || polled[i].revents == 0) continue;
      seen[i] = true;
      if (i + 1 == clients.size()) probe_order = order;
      ++order;
    }
  }
  ASSERT_EQ(order, static_cast<int>(clients.size())) << "answers begun";
  clients.back()->read(10s, Raw::answer_complete);
  EXPECT_EQ(clients.back()->status(), 200);
  RecordProperty("probe_answered_as", probe_order + 1);
  EXPECT_LT(probe_order, kBodies / 10) << "the probe was the " << probe_order + 1 << "th answer begun";
}

// GET /api/health every 500 ms while `busy` runs, each from a loopback
// address that has sent nothing before (a newcomer: 127.0.3.2 and up) on a
// connection of its own: how many were asked, and how many answered 200
// within `limit`.
struct NewcomerProbes {
  int asked = 0, answered = 0;
  std::string missed;
};
template <class Busy>
NewcomerProbes newcomers_probing(int port, std::chrono::milliseconds limit, Busy&& busy) {
  NewcomerProbes out;
  std::atomic<bool> done{false};
  std::thread prober([&] {
    auto next = std::chrono::steady_clock::now();
    for (int i = 0; !done; ++i) {
      const auto t = std::chrono::steady_clock::now();
      Raw c(port, "127.0." + std::to_string(3 + i / 250) + "." + std::to_string(2 + i % 250));
      c.send(request_head("GET /api/health?pretty=false HTTP/1.1", "Connection: close\r\n"));
      c.read(limit, Raw::answer_complete);
      const auto took = std::chrono::steady_clock::now() - t;
      ++out.asked;
      if (c.status() == 200 && Raw::answer_complete(c.got()) && took <= limit)
        ++out.answered;
      else
        out.missed += std::to_string(c.status()) + " after " +
                      std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()) + " ms; ";
      next += 500ms;
      std::this_thread::sleep_until(next);
    }
  });
  busy();
  done = true;
  prober.join();
  return out;
}

// 400 addresses each upload the 330 KB photo at full speed, and again as
// soon as it is answered, whether 200 or 503: they fill the server's
// queue of 256 recognitions, and a place that frees is sent for within
// milliseconds. A client refused there is given a turn, and the places
// that free are held for the clients in line until they come back: five
// uploads honouring Retry-After are each answered 200 within 10 s, while
// health asked from a new address every 0.5 s is answered within 1 s nine
// times in ten.
TEST_F(WideFloods, AClientHonouringRetryAfterGetsAPlaceInRecognitionAmongPicturesSentAgainAtOnce) {
  start_with_workers();
  testkit::LoopbackFlood flood(
      port_, {.addresses = 400,
              .per_address = 1,
              .opening = request_head("POST /api/anpr/binary HTTP/1.1",
                                      "Content-Type: image/jpeg\r\nConnection: close\r\nContent-Length: " +
                                          std::to_string(photo().size()) + "\r\n") +
                         photo(),
              .round = 20ms});
  ASSERT_GE(flood.connected_at_start(), 390);
  // The server's queue is full: pictures are refused as others are read.
  ASSERT_TRUE(eventually([&] {
    const auto answers = flood.answers();
    return answers.count(503) && answers.at(503) >= 400 && answers.count(200) && answers.at(200) >= 100;
  }, 120s)) << ended(flood);
  RetriedRequests full;
  const NewcomerProbes health = newcomers_probing(port_, 1s * testkit::kBuildSlowdown, [&] {
    full = answered_honouring_retry_after(
        port_, {"POST", "/api/anpr/binary?pretty=false", {{"Content-Type", "image/jpeg"}}, photo()}, 5, kUploadLimit);
  });
  EXPECT_EQ(full.answered, 5) << full.tries << " tries; " << full.refusal_text() << "; flood ended: " << ended(flood);
  EXPECT_GE(health.answered * 10, health.asked * 9) << health.answered << " of " << health.asked << ": " << health.missed;
  RecordProperty("upload_tries", full.tries);
  RecordProperty("health_answered", std::to_string(health.answered) + " of " + std::to_string(health.asked));
}

// 8,192 event streams nobody reads (128 addresses x 64, the default cap),
// each opened again at once when the server ends it, beside 100 addresses
// uploading the photo again as soon as it is answered, which writes a log
// line (an event for every stream) for each picture: writing to the
// streams never holds up accepting connections and reading heads, so
// health asked from a new address every 0.5 s is answered within 1 s nine
// times in ten; and a dashboard's stream, read as it comes, still follows
// the log.
TEST_F(WideFloods, EventStreamsNobodyReadsLeaveANewcomersHealthAnswered) {
  start_with_workers("", 9000);
  testkit::UnreadStreams unread(port_, request_head("GET /api/events HTTP/1.1"), 128, 64, 100);
  ASSERT_EQ(unread.opened_at_start(), 8192);
  ASSERT_TRUE(eventually([&] { return unread.answered() >= 8000; }, 120s)) << unread.answered();
  testkit::LoopbackFlood pictures(
      port_, {.addresses = 100,
              .per_address = 1,
              .opening = request_head("POST /api/anpr/binary HTTP/1.1",
                                      "Content-Type: image/jpeg\r\nConnection: close\r\nContent-Length: " +
                                          std::to_string(photo().size()) + "\r\n") +
                         photo(),
              .round = 20ms});
  ASSERT_TRUE(eventually([&] {
    const auto answers = pictures.answers();
    return answers.count(200) && answers.at(200) >= 100;
  }, 120s)) << ended(pictures);
  // The dashboard's stream takes the place of one of the flood's.
  Raw dashboard(port_, "127.0.0.1");
  dashboard.send(request_head("GET /api/events HTTP/1.1"));
  ASSERT_TRUE(dashboard.read_until("event: connected\ndata: {}\n\n", 10s * testkit::kBuildSlowdown))
      << dashboard.got();
  // Twenty seconds of probes, the dashboard reading its stream meanwhile.
  const NewcomerProbes health = newcomers_probing(port_, 1s * testkit::kBuildSlowdown, [&] {
    dashboard.read(20s, [](const std::string&) { return false; });
  });
  EXPECT_GE(health.answered * 10, health.asked * 9) << health.answered << " of " << health.asked << ": " << health.missed;
  RecordProperty("health_answered", std::to_string(health.answered) + " of " + std::to_string(health.asked));
  RecordProperty("streams_reopened", unread.reopened());
  ASSERT_FALSE(dashboard.closed()) << dashboard.got().substr(0, 300);
  // The flood's pictures' lines reached it.
  EXPECT_NE(dashboard.got().find("\"message\": \"127.0.1."), std::string::npos) << dashboard.got().substr(0, 300);
  // It goes on reading as it comes while an entry is added (the request
  // may wait its turn behind the flood's), and the entry's line reaches it.
  auto added = std::async(std::launch::async, [&] {
    return call("POST", "/api/watchlist", {{"Content-Type", "application/json"}},
                R"({"plate": "READ1", "label": "x"})").status;
  });
  const bool read = dashboard.read_until("READ1", 90s * testkit::kBuildSlowdown);
  EXPECT_EQ(added.get(), 200);
  const std::string& got = dashboard.got();
  EXPECT_TRUE(read) << got.size() << " bytes, closed " << dashboard.closed() << "; the last:\n"
                    << got.substr(got.size() > 600 ? got.size() - 600 : 0);
}

// 1,000 addresses each upload the 330 KB photo again and again, at once
// after a 200 and exactly at the Retry-After of a 503: the server's queue
// of 256 recognitions stays full and some 750 clients stand in the line,
// each coming back every second. A client honouring Retry-After is one
// more client in that line: each of its five uploads waits for about one
// picture of each of the others (the pictures queued before it, and the
// clients in the line before it), never for the clients that come back
// again and again after it, nor for clients just served that send again
// at once. So each is answered 200 within a generous deadline (the
// flood's pictures are read at 90-300 a second on an 8-core machine,
// loaded or quiet: a fair share of 3-11 s), and while each waited
// the flood had at most one picture read for each of its clients, and a
// quarter more.
TEST_F(WideFloods, ClientsBackExactlyAtRetryAfterKeepANewcomerWaitingNoLongerThanItsFairShare) {
  constexpr int kAddresses = 1000;
  start_with_workers();
  // From 127.0.5.2 on.
  testkit::RetryAfterFlood flood(port_, kAddresses, 1000, photo());
  ASSERT_TRUE(eventually([&] { return flood.refused() >= kAddresses && flood.answered() >= kAddresses; },
                         180s * testkit::kBuildSlowdown))
      << flood.refused() << " refused, " << flood.answered() << " answered";
  int tries = 0, most_meanwhile = 0;
  for (int i = 0; i < 5; ++i) {
    const int read_before = flood.answered();
    const RetriedRequests upload = answered_honouring_retry_after(
        port_, {"POST", "/api/anpr/binary?pretty=false", {{"Content-Type", "image/jpeg"}}, photo()}, 1,
        60s * testkit::kBuildSlowdown);
    const int meanwhile = flood.answered() - read_before;
    EXPECT_EQ(upload.answered, 1) << "upload " << i + 1 << ": " << upload.tries << " tries; " << upload.refusal_text();
    EXPECT_LE(meanwhile, kAddresses * 5 / 4) << "upload " << i + 1 << " waited while the flood had " << meanwhile
                                             << " pictures read";
    tries += upload.tries;
    most_meanwhile = std::max(most_meanwhile, meanwhile);
  }
  RecordProperty("upload_tries", tries);
  RecordProperty("most_flood_pictures_read_meanwhile", most_meanwhile);
}

// Threads that run `body(stop)` until the object goes.
class Beside {
 public:
  explicit Beside(int n, const std::function<void(int, const std::atomic<bool>&)>& body) {
    for (int i = 0; i < n; ++i) threads_.emplace_back([this, body, i] { body(i, stop_); });
  }
  ~Beside() {
    stop_ = true;
    for (auto& t : threads_) t.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

// A small budget held whole by young bodies (not judged yet), two
// addresses asking again every 50 ms with heads declaring 4 MiB each, and
// then half the budget freed: the room that frees is not kept for the two.
TEST_F(WideFloods, ClientsAskingAgainAtOnceKeepNoRoom) {
  start_with_workers("  body_budget_mb: 16\n");
  // Four clients' bodies hold the budget: each the room of 4 MiB, its share
  // (what arrived and the room of the next read), unfinished.
  std::vector<std::unique_ptr<Raw>> hogs;
  const std::string head =
      flood_head("Content-Type: image/jpeg\r\nContent-Length: " + std::to_string(4 * 1024 * KiB) + "\r\n");
  for (int i = 0; i < 4; ++i) {
    hogs.push_back(std::make_unique<Raw>(port_, attacker(10 + i)));
    ASSERT_TRUE(hogs.back()->send(head + std::string(4 * 1024 * KiB - 16 * KiB, 'A')));
  }
  std::atomic<int> refusals{0};
  const std::string ask =
      flood_head("Content-Type: image/jpeg\r\nContent-Length: " + std::to_string(4 * 1024 * KiB) + "\r\n");
  Beside askers(2, [&](int a, const std::atomic<bool>& stop) {
    std::vector<std::unique_ptr<Raw>> kept;  // what was not refused stays open
    while (!stop) {
      auto c = std::make_unique<Raw>(port_, attacker(20 + a));
      c->send(ask);
      c->read(50ms);
      if (c->status() == 503 && c->got().find("bodies in flight") != std::string::npos) ++refusals;
      else if (c->status() == 0 && kept.size() < 32) kept.push_back(std::move(c));
    }
  });
  ASSERT_TRUE(eventually([&] { return refusals > 10; }, 30s));
  hogs.resize(2);  // two of them end: half the budget is free
  RetriedRequests uploads;
  const bool health = healthy([&] {
    uploads = answered_honouring_retry_after(
        port_, {"POST", "/api/anpr/binary?pretty=false", {{"Content-Type", "image/jpeg"}}, photo()}, 5, kUploadLimit);
  });
  EXPECT_GE(uploads.answered, 4) << uploads.tries << " tries; " << uploads.refusal_text();
  EXPECT_TRUE(health) << missed_probes();
}

// The bytes the kernel holds unsent for the server's sockets on `port`.
std::size_t kernel_send_queues(int port) {
  std::size_t total = 0;
  for (const std::size_t tx : testkit::kernel_send_queues(port)) total += tx;
  return total;
}

// 1,000 connections ask for the 1.8 MB API-docs bundle and never read:
// the kernel holds at most 64 KiB unsent for each, and what is in flight
// to a client whose window is closed; the rest waits in the server (the
// bundle is sent from where it is embedded, not copied per answer).
TEST_F(WideFloods, AnswersNobodyReadsHoldABoundedAmountOfKernelMemory) {
  constexpr int kConnections = 1000;
  // Per connection: 64 KiB unsent, a segment beyond it, and the client's
  // small window in flight.
  constexpr std::size_t kBoundPerConnection = 192 * KiB;
  start_with_workers();
  const std::string get = "GET /docs/assets/swagger-ui-bundle.js HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  std::vector<std::unique_ptr<Raw>> readers;
  for (int i = 0; i < kConnections; ++i) {
    // 50 addresses of 20 connections, each with a small receive buffer, as
    // a client far away whose window stays shut.
    readers.push_back(std::make_unique<Raw>(port_, testkit::flood_address(i / 20), 4096));
    ASSERT_TRUE(readers.back()->connected()) << i;
    ASSERT_TRUE(readers.back()->send(get)) << i;
  }
  // Every answer has begun (its client's window is full), and the server
  // has written what the sockets take.
  EXPECT_TRUE(eventually([&] {
    return std::all_of(readers.begin(), readers.end(), [](const auto& r) {
      int waiting = 0;
      return ::ioctl(r->fd(), FIONREAD, &waiting) == 0 && waiting > 0;
    });
  }, 60s));
  std::size_t queued = 0;
  for (int i = 0; i < 10; ++i) {
    queued = std::max(queued, kernel_send_queues(port_));
    std::this_thread::sleep_for(100ms);
  }
  const long rss_kib = memory_kb("VmRSS");
  RecordProperty("kernel_send_queues_kib", static_cast<int>(queued / KiB));
  RecordProperty("server_rss_kib", static_cast<int>(rss_kib));
  EXPECT_LE(queued, kConnections * kBoundPerConnection);
  EXPECT_TRUE(probe());
}


// An answer read whole from 127.0.0.1, honouring Retry-After; a connection
// the server drops is asked again too, a few times (its answer gave way at
// its first byte, before the client could read).
std::string read_whole(int port, const std::string& target, std::chrono::milliseconds limit, std::string& met) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    const RetriedRequests got = answered_honouring_retry_after(port, {"GET", target, {}, {}}, 1, limit);
    met += got.refusal_text();
    if (got.answered == 1) return got.last_answer;
  }
  return {};
}

struct UnreadFlood {
  const char* name;
  std::string target;
  int connections;
  int per_address;
  std::size_t least_answer;  // the answer's size on the idle server, at least
};
void PrintTo(const UnreadFlood& f, std::ostream* os) { *os << f.name; }

class UnreadAnswers : public WideFloods, public ::testing::WithParamInterface<UnreadFlood> {};

// The body budget is 64 MiB. 1,000 clients ask for a page of 1,000
// detections (1.4 MB each) and 4,000 for the CSV export of 1,000 (two
// pages of 500), and none reads: an answer waiting for its reader is
// charged before it is kept (a page of an export before it is read), and
// is judged from its first byte, so the unread ones give way to one
// another (their connections reset) instead of piling up. The server's
// resident size stays within the budget and kUnreadMarginMiB of idle, the
// health probes are answered throughout, a client on 127.0.0.1 reads the
// same answer whole meanwhile, and the sockets the server dropped hold
// nothing in the kernel.
//
// kUnreadMarginMiB: what the connections cost by themselves (4,000 at a
// few KiB), the answers being made on the request threads (a page of
// 1,000 as JSON values and its text: about 10 MB on each of 4), the pages
// being read on the export readers, and the freed blocks the allocator
// keeps for a few seconds (docs/server.md). Under the address sanitizer
// the growth is only recorded.
constexpr long kUnreadBudgetMiB = 64;
constexpr long kUnreadMarginMiB = 128;

TEST_P(UnreadAnswers, StayWithinTheBodyBudgetAndHealthAnswersThroughout) {
  const UnreadFlood& flood = GetParam();
  testkit::fill_busy_history(home_.zantrel_dir() / "server_history.db", 1000);
  start_with_workers("  body_budget_mb: " + std::to_string(kUnreadBudgetMiB) + "\n");
  std::string met;
  const std::string idle_answer = read_whole(port_, flood.target, 60s, met);
  ASSERT_GE(idle_answer.size(), flood.least_answer) << met;
  const long idle_kb = memory_kb("VmRSS");

  PeakRss peak(server_->pid());
  std::string during_answer;
  std::unique_ptr<testkit::UnreadClients> unread;
  const bool health = healthy([&] {
    unread = std::make_unique<testkit::UnreadClients>(port_, flood.target, flood.connections, flood.per_address);
    during_answer = read_whole(port_, flood.target, 60s * testkit::kBuildSlowdown, met);
    EXPECT_TRUE(eventually([&] { return unread->reached() >= unread->sent(); }, 120s * testkit::kBuildSlowdown))
        << unread->reached() << " of " << unread->sent();
  });
  const long peak_kb = peak.stop();
  EXPECT_GE(unread->sent(), flood.connections * 95 / 100);
  const long growth_mib = (peak_kb - idle_kb) / 1024;
  RecordProperty("idle_rss_kib", static_cast<int>(idle_kb));
  RecordProperty("peak_rss_growth_mib", static_cast<int>(growth_mib));
  std::string statuses;
  for (const auto& [status, n] : unread->statuses()) statuses += std::to_string(status) + " x" + std::to_string(n) + " ";
  RecordProperty("answers_begun", statuses);
  RecordProperty("connections_reset", unread->reset());
  if (kPlainAllocator) {
    EXPECT_LE(growth_mib, kUnreadBudgetMiB + kUnreadMarginMiB);
  }
  EXPECT_TRUE(health) << missed_probes();
  EXPECT_EQ(during_answer, idle_answer) << met;
  // The connections that gave way were reset: the kernel keeps nothing of
  // theirs (a FIN behind unread bytes would keep them queued).
  const testkit::ClosedQueues closed = testkit::closed_send_queues(port_);
  RecordProperty("closed_sockets", closed.sockets);
  EXPECT_LE(closed.bytes, static_cast<std::size_t>(closed.sockets)) << closed.sockets << " sockets";
}

INSTANTIATE_TEST_SUITE_P(
    SixtyFourMiBBudget, UnreadAnswers,
    ::testing::Values(UnreadFlood{"HistoryPages", "/api/history?limit=1000", 1000, 1, 1000 * 1000},
                      UnreadFlood{"CsvExports", "/api/history/export/csv", 4000, 2, 300 * 1000}),
    [](const ::testing::TestParamInfo<UnreadFlood>& info) { return std::string(info.param.name); });

// Connections that reach the write limit without reading their answers
// (a page of 200 detections, 280 KB; a budget with room for all of them)
// are reset, so the kernel lets their queued bytes go at once: no socket
// of the server's port holds any afterwards.
TEST_F(WideFloods, ConnectionsDroppedForNotReadingHoldNoSendQueue) {
  testkit::fill_busy_history(home_.zantrel_dir() / "server_history.db", 200);
  start_with_workers("  write_timeout: 2\n  body_budget_mb: 1024\n");
  testkit::UnreadClients unread(port_, "/api/history?limit=200", 100, 20);
  ASSERT_EQ(unread.sent(), 100);
  ASSERT_TRUE(eventually([&] { return unread.reached() >= 100; }, 60s * testkit::kBuildSlowdown));
  // Dropped at the write limit: none of them is established any more.
  EXPECT_TRUE(eventually([&] { return testkit::kernel_send_queues(port_).empty(); }, 60s * testkit::kBuildSlowdown))
      << testkit::kernel_send_queues(port_).size() << " still established";
  const testkit::ClosedQueues closed = testkit::closed_send_queues(port_);
  EXPECT_EQ(closed.bytes, 0u) << closed.sockets << " sockets not established";
  EXPECT_EQ(unread.reset(), 100);
  EXPECT_TRUE(probe());
}

// On a budget whose client share is less than a page's size class (8 MiB,
// 2 MiB a client, against 16 MiB for 1,000 records), a page and an export
// are still answered whole: room is asked for up to the share.
TEST_F(WideFloods, AnswersLargerThanAClientsShareAreStillMade) {
  testkit::fill_busy_history(home_.zantrel_dir() / "server_history.db", 1000);
  start_with_workers("  body_budget_mb: 8\n");
  const http::Response page = call("GET", "/api/history?limit=1000&pretty=false");
  ASSERT_EQ(page.status, 200) << page.body.substr(0, 200);
  EXPECT_EQ(parse_json(page.body).size(), 1000u);
  const http::Response csv = call("GET", "/api/history/export/csv");
  ASSERT_EQ(csv.status, 200) << csv.body.substr(0, 200);
  // A header line and one line for each of the 4,000 plates.
  EXPECT_EQ(std::count(csv.body.begin(), csv.body.end(), '\n'), 4001);
}

}  // namespace
}  // namespace zantrel::server::test
