// The za-anpr-server program (bench_server.h: started by the bench on
// 127.0.0.1, 4 recognition workers, the fixture models, default settings)
// under four cheap floods of its shared budgets, each from many loopback
// addresses (127.0.1.2 and up, 64 connections each unless said), a fresh
// server for each:
//   - chunked: 8 addresses x 64 connections send the head of a chunked
//     POST /api/anpr/binary and 66 KiB of its body, then 1.2 KB/s each;
//   - declared: 130 addresses x 64 bodies declaring 64 KiB (Content-Length)
//     to the same route, trickling 1.3 KB/s each;
//   - pictures: 200 addresses x 2 connections, each uploading a
//     64-megapixel JPEG to /api/anpr/binary again and again, a refusal
//     sent again at once;
//   - heads: 256 addresses x 64 connections each holding an unfinished
//     request head of 62.9 KB (opened again when the server drops one).
// A connection the server answers or closes is opened again at once. Meanwhile
// a well-behaved client on 127.0.0.1, honouring Retry-After (waits the
// seconds a 503 asks for, then sends again):
//   - uploads a 330 KB JPEG to POST /api/anpr/binary 5 times, each counted
//     when answered 200 within 10 s of its first try; in the pictures
//     flood then 10 photos of 12 megapixels (about 2 MB, the size of the
//     flood's bodies) the same way, with the time to the first 200, and a
//     batch of 20 of the 330 KB JPEG to POST /api/anpr/batch within 30 s;
//   - sends small JSON POSTs (a watchlist entry, alerts marked read), each
//     once, counted when answered as on the idle server;
//   - probes GET /api/health every 200 ms (answered within 1 s);
// and the server's peak resident size during the flood is read (VmHWM,
// reset as the flood begins). One block of figures per flood.
//
//   bench_server_flood [--scale F] [--seconds S] [--only chunked,declared,pictures,heads]
//
// --scale multiplies the floods' addresses (default 1: the counts above,
// cut to what the open-file limit allows, which is said); --seconds is the
// least time each flood runs (default 30; the well-behaved client's work
// may take longer). The server's log goes nowhere.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "bench_server.h"
#include "bench_support.h"
#include "common/json.h"
#include "fixtures/anpr_models.h"
#include "fixtures/loopback_flood.h"
#include "fixtures/model_service.h"
#include "fixtures/temp_home.h"
#include "net/http_client.h"

using namespace zantrel;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

constexpr int kWorkers = 4;
const std::string kBoundary = "flood-bench-boundary";
double scale = 1;
int least_seconds = 30;
int open_files = 1024;

double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }
double mib(long kib) { return static_cast<double>(kib) / 1024; }

std::string head(const std::string& line, const std::string& headers = "") {
  return line + "\r\nHost: 127.0.0.1\r\n" + headers + "\r\n";
}

std::string form(const char* field, const std::vector<std::string>& files) {
  std::string body;
  for (std::size_t i = 0; i < files.size(); ++i)
    body += "--" + kBoundary + "\r\nContent-Disposition: form-data; name=\"" + field + "\"; filename=\"p" +
            std::to_string(i) + ".jpg\"\r\nContent-Type: image/jpeg\r\n\r\n" + files[i] + "\r\n";
  return body + "--" + kBoundary + "--\r\n";
}

// What a client that honours Retry-After got for a run of requests.
struct Retried {
  int sent = 0, answered = 0, tries = 0;
  double first_answer_s = -1;  // since the run began, when one was answered
  int tries_to_first = 0;
  std::map<std::string, int> refusals;  // "503 <detail>", "no answer: <why>"
  std::string last_body;                // of the last 200

  std::string refusal_text() const {
    std::string t;
    for (const auto& [what, n] : refusals) t += (t.empty() ? "" : "; ") + what + " x" + std::to_string(n);
    return t.empty() ? "none" : t;
  }
};

// `count` requests one after the other, each sent again after Retry-After
// until answered 200 or `limit` passed since its first try.
Retried honouring_retry_after(int port, const std::string& target, const std::vector<std::pair<std::string, std::string>>& headers,
                              const std::string& body, int count, double limit) {
  Retried out;
  const auto start = Clock::now();
  for (int i = 0; i < count; ++i) {
    ++out.sent;
    const auto t = Clock::now();
    while (since(t) < limit) {
      http::Request r;
      r.method = "POST";
      r.url = "http://127.0.0.1:" + std::to_string(port) + target;
      r.headers = headers;
      r.body = body;
      r.total_timeout = std::chrono::milliseconds(static_cast<int>(std::max(0.1, limit - since(t)) * 1000));
      ++out.tries;
      try {
        const http::Response answer = http::send(r);
        if (answer.status == 200) {
          if (since(t) < limit) {
            ++out.answered;
            out.last_body = answer.body;
            if (out.first_answer_s < 0) {
              out.first_answer_s = since(start);
              out.tries_to_first = out.tries;
            }
          }
          break;
        }
        std::string detail = answer.body;
        try {
          detail = parse_json(answer.body).value("detail", answer.body);
        } catch (const std::exception&) {
        }
        ++out.refusals[std::to_string(answer.status) + " \"" + detail.substr(0, 90) + "\""];
        const std::string after = answer.header("retry-after");
        std::this_thread::sleep_for(std::chrono::seconds(after.empty() ? 1 : std::atoi(after.c_str())));
      } catch (const std::exception& e) {
        ++out.refusals["no answer: " + std::string(e.what()).substr(0, 60)];
        break;
      }
    }
  }
  return out;
}

// The small JSON requests and their statuses.
std::vector<int> small_requests(int port, const std::string& tag) {
  std::vector<int> statuses;
  for (const auto& [target, body] : std::vector<std::pair<std::string, std::string>>{
           {"/api/watchlist", R"({"plate": ")" + tag + R"(", "label": "probe"})"}, {"/api/alerts/read", "{}"}}) {
    http::Request r;
    r.method = "POST";
    r.url = "http://127.0.0.1:" + std::to_string(port) + target;
    r.headers = {{"Content-Type", "application/json"}};
    r.body = body;
    r.total_timeout = 5s;
    try {
      statuses.push_back(http::send(r).status);
    } catch (const std::exception&) {
      statuses.push_back(0);
    }
  }
  return statuses;
}

struct SmallTally {
  std::vector<int> idle;
  int sent = 0, as_idle = 0;
  std::map<int, int> seen;
  void add(const std::vector<int>& statuses) {
    for (std::size_t i = 0; i < statuses.size(); ++i) {
      ++sent;
      as_idle += statuses[i] == idle[i];
      ++seen[statuses[i]];
    }
  }
  std::string text() const {
    std::string s;
    for (const auto& [status, n] : seen) s += (s.empty() ? "" : ", ") + std::to_string(status) + " x" + std::to_string(n);
    return std::to_string(as_idle) + " of " + std::to_string(sent) + " answered as on the idle server (" +
           std::to_string(idle[0]) + ", " + std::to_string(idle[1]) + "); seen: " + s;
  }
};

std::string tally(const std::map<int, int>& m) {
  std::string s;
  for (const auto& [status, n] : m)
    s += (s.empty() ? "" : ", ") + (status ? std::to_string(status) : "closed or reset, no answer read") + " x" +
         std::to_string(n);
  return s.empty() ? "none" : s;
}

// Addresses of a flood scaled, and cut to what the open-file limit allows.
int addresses(int full, int per_address, std::string& note) {
  int n = std::max(1, static_cast<int>(std::lround(full * scale)));
  const int fit = std::max(1, (open_files - 512) / per_address);
  if (n > fit) {
    note += " (cut from " + std::to_string(n) + " addresses: " + std::to_string(open_files) + " open files)";
    n = fit;
  }
  return n;
}

struct Photos {
  std::string photo;    // about 330 KB
  std::string phone;    // 12 megapixels, about 2 MB
  std::string picture;  // 64 megapixels, about 2 MB
};

// One flood against a fresh server, the well-behaved client's work beside
// it, and the block of figures.
void flood(const char* title, testkit::FloodShape shape, const Photos& photos, bool pictures) {
  bench::BenchServer server(kWorkers);
  if (!server.up()) {
    std::printf("== %s\nthe server did not start with its models\n\n", title);
    return;
  }
  const int port = server.port();
  const std::string photo_target = "/api/anpr/binary?pretty=false";
  const std::vector<std::pair<std::string, std::string>> jpeg_type = {{"Content-Type", "image/jpeg"}};
  // Idle figures: one photo, the small requests.
  const auto idle_t = Clock::now();
  const Retried idle_photo = honouring_retry_after(port, photo_target, jpeg_type, photos.photo, 1, 30);
  const double idle_photo_s = since(idle_t);
  SmallTally small;
  small.idle = small_requests(port, "IDLE");
  const long idle_kib = server.rss_kib();

  std::printf("== %s\n", title);
  std::printf("idle server: a photo answered %s in %.2f s", idle_photo.answered ? "200" : "NOT 200", idle_photo_s);
  if (pictures) {
    for (const auto& [what, bytes] : {std::pair{"a 12-megapixel photo", &photos.phone},
                                      std::pair{"a 64-megapixel picture", &photos.picture}}) {
      const auto t = Clock::now();
      const Retried one = honouring_retry_after(port, photo_target, jpeg_type, *bytes, 1, 120);
      std::printf(", %s %s in %.2f s", what, one.answered ? "200" : "NOT 200", since(t));
    }
  }
  std::printf("; RSS %.1f MiB\n", mib(idle_kib));
  std::fflush(stdout);
  server.reset_peak_rss();
  const auto start = Clock::now();
  bench::HealthProber prober(port);
  testkit::LoopbackFlood attack(port, shape);
  const double set_up_s = since(start);
  std::this_thread::sleep_for(3s);  // reservations of declared lengths lapse after 2 s
  const long settled_kib = server.rss_kib();

  Retried uploads, phones, batch;
  int small_round = 0;
  const auto probe_t = Clock::now();
  for (int i = 0; i < 5; ++i) {
    const Retried one = honouring_retry_after(port, photo_target, jpeg_type, photos.photo, 1, 10);
    uploads.sent += one.sent;
    uploads.answered += one.answered;
    uploads.tries += one.tries;
    for (const auto& [what, n] : one.refusals) uploads.refusals[what] += n;
    small.add(small_requests(port, "FLOOD" + std::to_string(small_round++)));
  }
  const double uploads_s = since(probe_t);
  if (pictures) {
    phones = honouring_retry_after(port, photo_target, jpeg_type, photos.phone, 10, 10);
    small.add(small_requests(port, "FLOOD" + std::to_string(small_round++)));
    batch = honouring_retry_after(port, "/api/anpr/batch?pretty=false",
                                  {{"Content-Type", "multipart/form-data; boundary=" + kBoundary}},
                                  form("images", std::vector<std::string>(20, photos.photo)), 1, 30);
    small.add(small_requests(port, "FLOOD" + std::to_string(small_round++)));
  }
  while (since(start) < least_seconds) std::this_thread::sleep_for(200ms);
  const std::string health = prober.summary();
  const long peak_kib = server.peak_rss_kib();
  const double ran_s = since(start);
  const int connections = attack.size(), at_start = attack.connected_at_start(), reopened = attack.reopened();
  const std::map<int, int> answers = attack.answers();
  const long end_kib = server.rss_kib();

  std::printf("flood: %d connections, %d took their opening bytes at the start (set up in %.1f s); ran %.1f s; "
              "opened again %d times; the answers that ended them: %s\n",
              connections, at_start, set_up_s, ran_s, reopened, tally(answers).c_str());
  std::printf("photo uploads (%zu bytes, honouring Retry-After, 10 s each): %d of %d answered 200 within 10 s; "
              "%d tries in %.1f s; refusals: %s\n",
              photos.photo.size(), uploads.answered, uploads.sent, uploads.tries, uploads_s,
              uploads.refusal_text().c_str());
  if (pictures) {
    std::printf("12-megapixel photos one after the other (%zu bytes, honouring Retry-After, 10 s each): %d of %d "
                "answered 200 within 10 s; %d tries; ",
                photos.phone.size(), phones.answered, phones.sent, phones.tries);
    if (phones.first_answer_s >= 0)
      std::printf("the first 200 %.1f s after the first try, on try %d; ", phones.first_answer_s, phones.tries_to_first);
    else
      std::printf("no 200 in %d tries; ", phones.tries);
    std::printf("refusals: %s\n", phones.refusal_text().c_str());
    int items = 0, read = 0;
    if (batch.answered) {
      try {
        for (const Json& item : parse_json(batch.last_body)["results"]) {
          ++items;
          read += item.value("success", false);
        }
      } catch (const std::exception&) {
      }
    }
    char answered[64] = "not answered 200";
    if (batch.answered) std::snprintf(answered, sizeof answered, "answered 200 after %.1f s", batch.first_answer_s);
    std::printf("batch of 20 photos (POST /api/anpr/batch, honouring Retry-After, 30 s): %s; %d tries; "
                "items read %d of %d; refusals: %s\n",
                answered, batch.tries, read, items, batch.refusal_text().c_str());
  }
  std::printf("small JSON POSTs: %s\n", small.text().c_str());
  std::printf("health: %s\n", health.c_str());
  std::printf("server RSS: %.1f MiB idle, %.1f MiB 3 s into the flood, peak %.1f MiB during it (+%.1f MiB), "
              "%.1f MiB at its end\n\n",
              mib(idle_kib), mib(settled_kib), mib(peak_kib), mib(peak_kib - idle_kib), mib(end_kib));
  std::fflush(stdout);
}

std::string chunk(std::size_t n) {
  char size[32];
  std::snprintf(size, sizeof size, "%zx\r\n", n);
  return size + std::string(n, 'A') + "\r\n";
}

}  // namespace

int main(int argc, char** argv) {
  std::string only = "chunked,declared,pictures,heads";
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--scale" && i + 1 < argc) scale = std::max(0.001, std::atof(argv[++i]));
    else if (a == "--seconds" && i + 1 < argc) least_seconds = std::max(1, std::atoi(argv[++i]));
    else if (a == "--only" && i + 1 < argc) only = argv[++i];
    else {
      std::fprintf(stderr, "usage: bench_server_flood [--scale F] [--seconds S] [--only chunked,declared,pictures,heads]\n");
      return 2;
    }
  }
  const auto wanted = [&](const char* f) { return only.find(f) != std::string::npos; };
  // Room for the floods' connections.
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &files);
  open_files = static_cast<int>(std::min<rlim_t>(files.rlim_cur, 1 << 30));

  std::printf("za-anpr-server, %d recognition workers, default settings, on 127.0.0.1; %u cores, load average %s; "
              "open files %d; scale %g\n\n",
              kWorkers, std::thread::hardware_concurrency(), bench::load_average().c_str(), open_files, scale);
  testkit::TempHome home;
  testkit::ModelService service;
  testkit::serve_v16_pipeline_models(service);
  Photos photos;
  photos.photo = testkit::street_photo_jpeg(1280, 720, 20, 90);
  if (wanted("pictures")) {
    photos.phone = testkit::street_photo_jpeg(4000, 3000, 10, 88);
    photos.picture = testkit::street_photo_jpeg(8000, 8000, 5, 72);
  }
  {
    bench::BenchServer server(kWorkers);
    std::printf("the server's set-up (za-anpr-server --print-setup):\n%s\n", server.setup().c_str());
  }

  if (wanted("chunked")) {
    std::string note;
    const int n = addresses(8, 64, note);
    const std::string title = std::to_string(n) + " addresses x 64 connections: chunked POST /api/anpr/binary, 66 KiB "
                              "of body at once, then 1.2 KB/s each" + note;
    flood(title.c_str(),
          {.addresses = n,
           .per_address = 64,
           .opening = head("POST /api/anpr/binary HTTP/1.1", "Transfer-Encoding: chunked\r\n") + chunk(66 * 1024),
           .trickle = [] { return chunk(300); }},
          photos, false);
  }
  if (wanted("declared")) {
    std::string note;
    const int n = addresses(130, 64, note);
    const std::string title = std::to_string(n) + " addresses x 64 connections: POST /api/anpr/binary declaring "
                              "64 KiB (Content-Length), trickling 1.3 KB/s each" + note;
    flood(title.c_str(),
          {.addresses = n,
           .per_address = 64,
           .opening = head("POST /api/anpr/binary HTTP/1.1", "Content-Length: 65536\r\n") + std::string(325, 'A'),
           .trickle = [] { return std::string(325, 'A'); }},
          photos, false);
  }
  if (wanted("pictures")) {
    std::string note;
    const int n = addresses(200, 2, note);
    const std::string title = std::to_string(n) + " addresses x 2 connections: an 8000 x 8000 JPEG (" +
                              std::to_string(photos.picture.size()) +
                              " bytes) to POST /api/anpr/binary again and again, refusals sent again at once" + note;
    flood(title.c_str(),
          {.addresses = n,
           .per_address = 2,
           .opening = head("POST /api/anpr/binary HTTP/1.1", "Content-Type: image/jpeg\r\nConnection: close\r\n"
                                                             "Content-Length: " +
                                                                 std::to_string(photos.picture.size()) + "\r\n") +
                      photos.picture,
           .round = 20ms},
          photos, true);
  }
  if (wanted("heads")) {
    std::string note;
    const int n = addresses(256, 64, note);
    std::string unfinished = "POST /api/anpr/binary HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    for (int i = 0; unfinished.size() + 700 <= 62900; ++i) {
      const std::string name = "X-Pad-" + std::to_string(i) + ": ";
      unfinished += name + std::string(696 - name.size(), 'h') + "\r\n";
    }
    unfinished += std::string(62900 - unfinished.size(), 'h');
    const std::string title = std::to_string(n) + " addresses x 64 connections (" + std::to_string(n * 64) +
                              "), each holding an unfinished request head of " + std::to_string(unfinished.size()) +
                              " bytes, opened again when dropped" + note;
    flood(title.c_str(), {.addresses = n, .per_address = 64, .opening = unfinished}, photos, false);
  }
  std::printf("load average after: %s\n", bench::load_average().c_str());
  return 0;
}
