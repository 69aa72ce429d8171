// The reads of large history answers on the za-anpr-server program, the one
// users start, paired with another build of it: each program on its own
// copy of one store of 12,000 detections of eight plates each (with boxes,
// confidences and vehicle attributes, tests/fixtures/busy_history.h), asked
// by one client the way a dashboard asks: one kept-alive connection to each
// program, one request at a time, the next sent once the last answer is
// read whole. Every request is one neither program was asked before in its
// life, so no shared answer (Records::shared_answer) stands in for the
// work:
//   - pages: GET /api/history?limit=1000&offset=N, N = 10001, 10002, ...
//     (1,000 rows deep in the history, a different page each time),
//   - searches: GET /api/history/search?q=Q&limit=1000 with Q = X0, x0, X1,
//     x1, ... X7, x7 (every detection has a plate "...X0" to "...X7", and
//     the search ignores case, so each finds the same 1,000 rows by the
//     same work under a key of its own), then the same with offset 1, 2, ...
//     when more than 16 are asked for;
//   - exports (only when --reads names them): GET
//     /api/history/export/csv?limit=N, N = 11001, 11002, ... (the whole
//     CSV of as many detections, eight rows each: about 9 MB, streamed a
//     page at a time, read by the export readers ahead of the client).
// Each round starts both programs afresh on their copies (a process's own
// luck, such as where its heap lies, is not carried from round to round),
// warms each with three pages and three searches of their own (offsets
// 9001-9003, q=FL, fl, Fl), then sends the round's requests, the i-th to A
// and the i-th to B in turn, A first for even i and B first for odd (a
// pair's two requests meet the same load, which drifts on a shared
// machine). A request is timed from its first byte written to the last byte
// of its answer read. The figures, per read and program: the median and the
// tenth percentile of all its requests over all rounds, and their ratios
// A/B; the medians of each round's ratios of the pairs, of the fastest
// requests, and of the processor time each program spent (all its threads,
// from /proc) per request; and the median of the rounds' page faults per
// request of each. Every answer is checked: status 200 and the same body
// from both programs.
//
//   bench_history_reads [--server PROGRAM_A] [--vs PROGRAM_B] [--rounds N]
//                       [--requests K] [--detections D] [--store FILE]
//                       [--reads pages,searches,exports]
//
// --reads names the reads measured, in that order (pages and searches
// without it).
//
// A is this build's za-anpr-server unless --server names another; without
// --vs, B is the same program as A (the spread between two of its own
// runs). The store holds at least 11,000 + K detections (the last page
// starts at offset 10,000 + K and reads 1,000). The store is written through the store's own functions, a
// detection at a time, which takes minutes: with --store it is made in FILE
// when FILE is missing and copied from FILE when it is there (a store made
// for another number of detections is the caller's to remove); without, it
// is made in the temporary folder (ZANTREL_BENCH_DIR when set) for this run.
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench_server.h"
#include "bench_support.h"
#include "common/process.h"
#include "fixtures/anpr_models.h"
#include "fixtures/busy_history.h"
#include "fixtures/free_ports.h"
#include "fixtures/loopback_client.h"
#include "fixtures/model_service.h"
#include "fixtures/temp_home.h"
#include "net/http_client.h"

using namespace zantrel;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// The value below which a tenth of `v` lies (nearest rank); 0 for none.
double tenth_percentile(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const auto rank = static_cast<std::size_t>(std::ceil(0.1 * static_cast<double>(v.size())));
  return v[std::max<std::size_t>(rank, 1) - 1];
}

// The i-th request of a kind, never asked before of a fresh program.
std::string page_target(int i) { return "/api/history?limit=1000&offset=" + std::to_string(10001 + i); }
std::string search_target(int i) {
  std::string target = "/api/history/search?q=";
  target += (i % 2 == 0) ? 'X' : 'x';
  target += static_cast<char>('0' + (i / 2) % 8);
  target += "&limit=1000";
  if (i >= 16) target += "&offset=" + std::to_string(i / 16);
  return target;
}
// The warming requests (asked of neither kind's measured requests).
std::string warm_page(int i) { return "/api/history?limit=1000&offset=" + std::to_string(9001 + i); }
std::string warm_search(int i) {
  static const char* const kQ[] = {"FL", "fl", "Fl"};
  return std::string("/api/history/search?q=") + kQ[i % 3] + "&limit=1000";
}

std::string export_target(int i) { return "/api/history/export/csv?limit=" + std::to_string(11001 + i); }
std::string warm_export(int i) { return "/api/history/export/csv?limit=" + std::to_string(1001 + i); }

struct Read {
  const char* key;  // its name in --reads
  const char* name;
  std::string (*target)(int);
  std::string (*warm)(int);
};
const Read kReads[] = {
    {"pages", "history pages of 1,000 at offsets 10,001 and on", page_target, warm_page},
    {"searches", "searches of 1,000 rows, a new q each", search_target, warm_search},
    {"exports", "CSV exports of 11,001 detections and more, a new limit each", export_target, warm_export},
};

// One answer's status and body (a Content-Length body or a chunked one),
// read from what arrived on a kept-alive connection.
struct Answer {
  int status = 0;
  std::string body;
};

// Parses one whole answer from the front of `got`; false while it is not
// whole. `used`: the bytes it took.
bool parse_answer(const std::string& got, Answer& out, std::size_t& used) {
  const std::size_t head_end = got.find("\r\n\r\n");
  if (head_end == std::string::npos) return false;
  std::string head = got.substr(0, head_end);
  for (char& c : head) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  out.status = head.size() >= 12 ? std::atoi(head.c_str() + 9) : 0;
  std::size_t at = head_end + 4;
  if (const std::size_t cl = head.find("\r\ncontent-length:"); cl != std::string::npos) {
    const std::size_t length = std::strtoull(head.c_str() + cl + 17, nullptr, 10);
    if (got.size() < at + length) return false;
    out.body = got.substr(at, length);
    used = at + length;
    return true;
  }
  if (head.find("\r\ntransfer-encoding: chunked") == std::string::npos) {
    out.body.clear();
    used = at;
    return true;
  }
  out.body.clear();
  for (;;) {
    const std::size_t eol = got.find("\r\n", at);
    if (eol == std::string::npos) return false;
    const std::size_t size = std::strtoull(got.c_str() + at, nullptr, 16);
    at = eol + 2;
    if (size == 0) {
      // No trailers are sent: the blank line ends the answer.
      if (got.size() < at + 2) return false;
      used = at + 2;
      return true;
    }
    if (got.size() < at + size + 2) return false;
    out.body.append(got, at, size);
    at += size + 2;
  }
}

// A program serving its own copy of the store from its own folder, and
// the one kept-alive connection its client asks on.
class Side {
 public:
  Side(std::string name, std::string program, const fs::path& root, const fs::path& store)
      : name_(std::move(name)), program_(std::move(program)), root_(root), store_(store) {
    fs::create_directories(root_ / "home");
    fs::create_directories(root_ / "store");
    testkit::write_file(root_ / "settings.yaml",
                        "health:\n  enabled: false\nmmc:\n  enabled: false\nserver:\n  threads: 2\n"
                        "storage:\n  database: " + (root_ / "store" / "history.db").string() + "\n");
  }
  ~Side() { stop(); }
  Side(const Side&) = delete;
  Side& operator=(const Side&) = delete;

  // Starts the program on a fresh copy of the store and connects its
  // client; serving with its models loaded when it returns.
  void start() {
    fs::remove_all(root_ / "store");
    fs::create_directories(root_ / "store");
    fs::copy_file(store_, root_ / "store" / "history.db");
    port_ = testkit::port_for_later();
    process::EnvChanges env;
    env["HOME"] = (root_ / "home").string();
    env["ANPR_MMC_ENABLED"] = "false";
    env["ZANTREL_MMC_URL"] = std::nullopt;
    child_.emplace(process::spawn(
        {program_, "--host", "127.0.0.1", "--port", std::to_string(port_), "--config",
         (root_ / "settings.yaml").string()},
        {.env = std::move(env), .new_session = true, .in = process::Stream::null(), .out = process::Stream::null(),
         .err = process::Stream::truncate_to(root_ / "err.txt")}));
    const auto until = Clock::now() + std::chrono::seconds(120);
    while (Clock::now() < until && child_->running()) {
      try {
        http::Request r;
        r.url = "http://127.0.0.1:" + std::to_string(port_) + "/api/health?pretty=false";
        const http::Response health = http::send(r);
        if (health.status == 200 && health.body.find("\"models_loaded\":true") != std::string::npos) break;
      } catch (const std::exception&) {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (!child_->running() || Clock::now() >= until)
      throw std::runtime_error(name_ + " did not start: " + testkit::read_file(root_ / "err.txt"));
    client_ = std::make_unique<testkit::RawClient>(port_);
    if (!client_->connected()) throw std::runtime_error(name_ + ": no connection");
    got_.clear();
  }
  // Stops the program (SIGTERM, its orderly shut-down).
  void stop() {
    client_.reset();
    if (child_) child_->terminate_then_kill(std::chrono::seconds(20));
    child_.reset();
  }

  // The processor time the program has used so far (seconds) and its page
  // faults.
  bench::ProcessTimes times() const { return bench::process_times(child_->pid()); }
  // Idle connections the program closed, opened again (ask).
  int reopened() const { return reopened_; }

  // One request on the kept-alive connection, its time in ms; its answer
  // in `answer`. A connection the program closed while it was idle (its
  // keep-alive time-out passed while the other program answered) is
  // opened again and the request sent again, once.
  double ask(const std::string& target, Answer& answer) {
    const std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    auto start = Clock::now();
    if (!client_->send(request)) throw std::runtime_error(name_ + " closed the connection before " + target);
    std::size_t used = 0;
    char buf[1 << 16];
    bool opened_again = false;
    while (!parse_answer(got_, answer, used)) {
      pollfd p{client_->fd(), POLLIN, 0};
      if (::poll(&p, 1, 60000) <= 0) throw std::runtime_error(name_ + " did not answer " + target);
      const ssize_t n = ::recv(client_->fd(), buf, sizeof buf, 0);
      if (n <= 0 && got_.empty() && !opened_again) {
        opened_again = true;
        ++reopened_;
        client_ = std::make_unique<testkit::RawClient>(port_);
        start = Clock::now();
        if (!client_->connected() || !client_->send(request))
          throw std::runtime_error(name_ + ": no connection for " + target);
        continue;
      }
      if (n <= 0) throw std::runtime_error(name_ + " closed the connection in the answer to " + target);
      got_.append(buf, static_cast<std::size_t>(n));
    }
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    got_.erase(0, used);
    if (answer.status != 200)
      throw std::runtime_error(name_ + " answered " + std::to_string(answer.status) + " to " + target);
    return ms;
  }

 private:
  std::string name_;
  std::string program_;
  fs::path root_;
  fs::path store_;
  int port_ = 0;
  std::optional<process::Child> child_;
  std::unique_ptr<testkit::RawClient> client_;
  std::string got_;
  int reopened_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  std::string program_a = ZANTREL_SERVER_PROGRAM, program_b;
  int rounds = 7, requests = 16, detections = 12000;
  std::string store_file, read_names = "pages,searches";
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i], value = argv[i + 1];
    if (flag == "--server") program_a = value;
    else if (flag == "--vs") program_b = value;
    else if (flag == "--rounds") rounds = std::max(1, std::atoi(value.c_str()));
    else if (flag == "--requests") requests = std::clamp(std::atoi(value.c_str()), 1, 1000);
    else if (flag == "--detections") detections = std::max(1, std::atoi(value.c_str()));
    else if (flag == "--store") store_file = value;
    else if (flag == "--reads") read_names = value;
    else {
      std::fprintf(stderr,
                   "usage: %s [--server PROGRAM_A] [--vs PROGRAM_B] [--rounds N] [--requests K] [--detections D] "
                   "[--store FILE] [--reads pages,searches,exports]\n",
                   argv[0]);
      return 2;
    }
  }
  std::vector<Read> reads;
  for (std::size_t from = 0; from <= read_names.size();) {
    const std::size_t comma = std::min(read_names.find(',', from), read_names.size());
    const std::string key = read_names.substr(from, comma - from);
    const auto it = std::find_if(std::begin(kReads), std::end(kReads), [&](const Read& r) { return key == r.key; });
    if (it == std::end(kReads)) {
      std::fprintf(stderr, "%s: no read named \"%s\" (pages, searches, exports)\n", argv[0], key.c_str());
      return 2;
    }
    reads.push_back(*it);
    from = comma + 1;
  }
  if (program_b.empty()) program_b = program_a;
  detections = std::max(detections, 11000 + requests);
  try {
    const char* bench_dir = std::getenv("ZANTREL_BENCH_DIR");
    if (bench_dir) setenv("TMPDIR", bench_dir, 1);
    testkit::TempDir dir("bench-history-reads");
    testkit::ModelService service;
    testkit::serve_v16_pipeline_models(service);

    const fs::path store = store_file.empty() ? dir / "template.db" : fs::path(store_file);
    std::string made = "copied from " + store.string();
    if (!fs::exists(store)) {
      const auto fill_start = Clock::now();
      testkit::fill_busy_history(store, detections, 8);
      char took[64];
      std::snprintf(took, sizeof took, "made in %.1f s",
                    std::chrono::duration<double>(Clock::now() - fill_start).count());
      made = took;
    }
    std::printf("A %s\nB %s\nstore: %d detections of 8 plates, %s; %d rounds of %d requests per read, each "
                "asked once; %u cores, load average %s\n\n",
                program_a.c_str(), program_b.c_str(), detections, made.c_str(), rounds, requests,
                std::thread::hardware_concurrency(), bench::load_average().c_str());

    Side a("A", program_a, dir / "srv-a", store);
    Side b("B", program_b, dir / "srv-b", store);
    struct Figures {
      std::vector<std::string> lines;
      std::vector<double> all_a, all_b;  // every request's time
      std::vector<double> ratios, fastest_ratios, cpu_ratios;
      std::vector<double> faults_a, faults_b;  // per request, each round
      std::size_t bytes = 0;
    };
    std::vector<Figures> figures(reads.size());
    for (int round = 0; round < rounds; ++round) {
      a.start();
      b.start();
      Answer answer_a, answer_b;
      for (const Read& read : reads)
        for (int i = 0; i < 3; ++i) {
          a.ask(read.warm(i), answer_a);
          b.ask(read.warm(i), answer_b);
        }
      for (std::size_t r = 0; r < reads.size(); ++r) {
        std::vector<double> ta, tb, pairs;
        const bench::ProcessTimes before_a = a.times(), before_b = b.times();
        for (int i = 0; i < requests; ++i) {
          const std::string target = reads[r].target(i);
          double one = 0, other = 0;
          if (i % 2 == 0) {
            one = a.ask(target, answer_a);
            other = b.ask(target, answer_b);
          } else {
            other = b.ask(target, answer_b);
            one = a.ask(target, answer_a);
          }
          if (answer_a.body != answer_b.body) throw std::runtime_error("A and B answered other bytes to " + target);
          figures[r].bytes = answer_a.body.size();
          ta.push_back(one);
          tb.push_back(other);
          pairs.push_back(one / other);
        }
        const bench::ProcessTimes after_a = a.times(), after_b = b.times();
        const double used_a = (after_a.cpu_seconds - before_a.cpu_seconds) * 1000 / requests;
        const double used_b = (after_b.cpu_seconds - before_b.cpu_seconds) * 1000 / requests;
        Figures& f = figures[r];
        f.all_a.insert(f.all_a.end(), ta.begin(), ta.end());
        f.all_b.insert(f.all_b.end(), tb.begin(), tb.end());
        const double fastest_a = *std::min_element(ta.begin(), ta.end());
        const double fastest_b = *std::min_element(tb.begin(), tb.end());
        f.ratios.push_back(bench::median(pairs));
        f.fastest_ratios.push_back(fastest_a / fastest_b);
        f.cpu_ratios.push_back(used_a / used_b);
        f.faults_a.push_back(static_cast<double>(after_a.minor_faults - before_a.minor_faults) / requests);
        f.faults_b.push_back(static_cast<double>(after_b.minor_faults - before_b.minor_faults) / requests);
        char line[240];
        std::snprintf(line, sizeof line,
                      "  round %2d: %6.1f %6.1f %.3f;  %6.1f %6.1f;  %6.1f %6.1f %.3f;  %6.1f %6.1f %.3f (load %s)",
                      round + 1, bench::median(ta), bench::median(tb), f.ratios.back(), tenth_percentile(ta),
                      tenth_percentile(tb), fastest_a, fastest_b, f.fastest_ratios.back(), used_a, used_b,
                      f.cpu_ratios.back(), bench::load_average().c_str());
        f.lines.push_back(line);
      }
      a.stop();
      b.stop();
    }

    for (std::size_t r = 0; r < reads.size(); ++r) {
      const Figures& f = figures[r];
      std::printf("%s (%zu bytes), each round: median ms of A, of B, median A/B of its pairs; tenth percentile ms "
                  "of A, of B; fastest ms of A, of B, A/B; processor ms per request of A, of B, A/B:\n",
                  reads[r].name, f.bytes);
      for (const std::string& line : f.lines) std::printf("%s\n", line.c_str());
      const double med_a = bench::median(f.all_a), med_b = bench::median(f.all_b);
      const double p10_a = tenth_percentile(f.all_a), p10_b = tenth_percentile(f.all_b);
      std::printf("  all %zu requests of each: median A %.1f ms, B %.1f ms, A/B %.3f; tenth percentile A %.1f ms, "
                  "B %.1f ms, A/B %.3f\n",
                  f.all_a.size(), med_a, med_b, med_a / med_b, p10_a, p10_b, p10_a / p10_b);
      const auto summary = [](const char* what, const std::vector<double>& v) {
        std::printf("  A/B of the rounds' %s: median %.3f, min %.3f, max %.3f\n", what, bench::median(v),
                    *std::min_element(v.begin(), v.end()), *std::max_element(v.begin(), v.end()));
      };
      summary("pairs", f.ratios);
      summary("fastest", f.fastest_ratios);
      summary("processor time", f.cpu_ratios);
      std::printf("  page faults per request, median of the rounds: A %.0f, B %.0f\n", bench::median(f.faults_a),
                  bench::median(f.faults_b));
      std::printf("\n");
    }
    std::printf("idle connections the programs closed, opened again: A %d, B %d\n", a.reopened(), b.reopened());
    std::printf("load average at the end %s\n", bench::load_average().c_str());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_history_reads: %s\n", e.what());
    return 1;
  }
  return 0;
}
