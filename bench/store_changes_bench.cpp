// Changes of many rows on the za-anpr-server program, the one users start,
// paired with another build of it and measured against SQLite alone. Each
// program serves its own copy of one store of 1,000,000 unread watchlist
// alerts and 20,000 detections (written with SQLite directly, once), and
// one client on 127.0.0.1 asks it, one request after the other:
//   - mark: POST /api/alerts/read with every alert unread (it marks
//     1,000,000),
//   - again: POST /api/alerts/read once more (none unread: a pass over them),
//   - delete: POST /api/history/batch-delete of 10,000 ids (5,001-15,000),
// each timed from its first byte sent to its answer's last read, with the
// program's processor time over it; then, the program started again on a
// fresh copy:
//   - beside: the mark while the client adds a watchlist entry every 20 ms
//     on a connection of its own (each a write of the store): how long an
//     entry sent while the change runs takes, against the same on the idle
//     program just before (the wait of a write beside a change).
// The floor is the same three changes as one SQLite statement each, on a
// copy of the same file: UPDATE alerts SET is_read = 1 WHERE is_read = 0,
// the same again, and DELETE FROM detections WHERE id IN (the 10,000 ids),
// through the sqlite3 C API with its defaults (rollback journal,
// synchronous FULL, its own page cache), each in its own transaction: what
// the store itself needs for those rows. It shares no code with the server.
//
// Each round runs A, the floor and B, A first in even rounds and B first in
// odd ones (the load of a shared machine drifts). Printed: every round's
// figures, then per change the median of each, A and B over the floor and
// A over B (medians of the rounds' ratios), and the machine's load.
//
//   bench_store_changes [--server PROGRAM_A] [--vs PROGRAM_B] [--rounds N]
//
// A is this build's za-anpr-server unless --server names another; without
// --vs, B is the same program as A. The files are made in the temporary
// folder (ZANTREL_BENCH_DIR when set).
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench_server.h"
#include "bench_support.h"
#include "common/json.h"
#include "fixtures/anpr_models.h"
#include "fixtures/large_history.h"
#include "fixtures/model_service.h"
#include "fixtures/temp_home.h"
#include "net/http_client.h"

using namespace zantrel;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kAlerts = 1'000'000;
constexpr int kDetections = 20'000;
constexpr int64_t kFirstDeleted = 5'001;
constexpr int64_t kDeleted = 10'000;

double since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// ------------------------------------------------------------ the floor

void check(sqlite3* db, int rc) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) throw std::runtime_error(sqlite3_errmsg(db));
}

struct Times {
  double mark = 0, again = 0, remove = 0;
};

// The three changes as SQLite's own statements on `file`.
Times floor_times(const fs::path& file) {
  sqlite3* db = nullptr;
  check(db, sqlite3_open(file.c_str(), &db));
  Times t;
  auto run = [&](const char* sql) {
    const auto start = Clock::now();
    check(db, sqlite3_exec(db, sql, nullptr, nullptr, nullptr));
    return since(start);
  };
  t.mark = run("UPDATE alerts SET is_read = 1 WHERE is_read = 0");
  t.again = run("UPDATE alerts SET is_read = 1 WHERE is_read = 0");
  std::string sql = "DELETE FROM detections WHERE id IN (?";
  for (int64_t i = 1; i < kDeleted; ++i) sql += ",?";
  sql += ")";
  sqlite3_stmt* stmt = nullptr;
  const auto start = Clock::now();
  check(db, sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr));
  for (int64_t i = 0; i < kDeleted; ++i) sqlite3_bind_int64(stmt, static_cast<int>(i) + 1, kFirstDeleted + i);
  check(db, sqlite3_step(stmt));
  sqlite3_finalize(stmt);
  t.remove = since(start);
  sqlite3_close(db);
  return t;
}

// ------------------------------------------------------------ the programs

struct Answer {
  int status = 0;
  std::string body;
  double seconds = 0;
};

Answer ask(int port, const std::string& method, const std::string& target, const std::string& body = {}) {
  http::Request r;
  r.method = method;
  r.url = "http://127.0.0.1:" + std::to_string(port) + target;
  if (!body.empty()) r.headers = {{"Content-Type", "application/json"}};
  r.body = body;
  r.total_timeout = std::chrono::seconds(600);
  r.read_timeout = std::chrono::seconds(600);
  const auto start = Clock::now();
  const http::Response a = http::send(r);
  return {a.status, a.body, since(start)};
}

std::string batch_body() {
  std::string body = R"({"ids": [)";
  for (int64_t i = 0; i < kDeleted; ++i) body += (i ? "," : "") + std::to_string(kFirstDeleted + i);
  return body + "]}";
}

struct Run {
  Times times;
  double mark_cpu = 0, again_cpu = 0, remove_cpu = 0;
  std::string answers;  // the three answers' bodies, for the eye
  // The watchlist entries' times, idle and beside the mark; the mark's time
  // then.
  std::vector<double> idle, beside;
  double marked_beside = 0;
  std::vector<std::string> refused;  // watchlist entries not answered 200
};

// A program on a fresh copy of `store`, at `copy`.
std::unique_ptr<bench::BenchServer> start(const std::string& program, const fs::path& store, const fs::path& copy) {
  fs::remove(copy);
  fs::copy_file(store, copy);
  auto server = std::make_unique<bench::BenchServer>(1, process::EnvChanges{},
                                                     "storage:\n  database: " + copy.string() + "\n", program);
  if (!server->up()) throw std::runtime_error(program + " did not start with its models");
  return server;
}

Run program_times(const std::string& program, const fs::path& store, const fs::path& copy) {
  Run run;
  {
    const auto server = start(program, store, copy);
    const int port = server->port();
    auto timed = [&](double& seconds, double& cpu, const std::string& target, const std::string& body) {
      const double before = server->times().cpu_seconds;
      const Answer a = ask(port, "POST", target, body);
      seconds = a.seconds;
      cpu = server->times().cpu_seconds - before;
      run.answers += std::to_string(a.status) + " " + a.body.substr(0, 40) + "; ";
    };
    timed(run.times.mark, run.mark_cpu, "/api/alerts/read?pretty=false", "{}");
    timed(run.times.again, run.again_cpu, "/api/alerts/read?pretty=false", "{}");
    timed(run.times.remove, run.remove_cpu, "/api/history/batch-delete?pretty=false", batch_body());
  }
  {
    const auto server = start(program, store, copy);
    const int port = server->port();
    int entry = 0;
    auto add = [&] {
      const Answer a = ask(port, "POST", "/api/watchlist?pretty=false",
                           R"({"plate": "BESIDE)" + std::to_string(++entry) + R"(", "label": "bench"})");
      if (a.status != 200) run.refused.push_back(std::to_string(a.status) + " " + a.body.substr(0, 80));
      return a.seconds;
    };
    for (int i = 0; i < 20; ++i) {
      run.idle.push_back(add());
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::atomic<bool> done{false};
    std::thread change([&] {
      try {
        run.marked_beside = ask(port, "POST", "/api/alerts/read?pretty=false", "{}").seconds;
      } catch (const std::exception& e) {
        run.refused.push_back(std::string("the mark: ") + e.what());
      }
      done = true;
    });
    // An entry sent while the change runs counts, however long it waits.
    while (!done) {
      run.beside.push_back(add());
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    change.join();
  }
  return run;
}

double at(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size())))];
}

std::string wait_text(const Run& r) {
  char text[200];
  std::snprintf(text, sizeof text, "idle median %.1f ms; beside the mark (%.2f s): %zu entries, median %.1f ms, p90 %.1f, "
                "longest %.1f", 1000 * bench::median(r.idle), r.marked_beside, r.beside.size(),
                1000 * bench::median(r.beside), 1000 * at(r.beside, 0.9), 1000 * at(r.beside, 1.0));
  std::string out = text;
  for (const std::string& refused : r.refused) out += "; not 200: " + refused;
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  std::string program_a = ZANTREL_SERVER_PROGRAM, program_b;
  int rounds = 4;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i], value = argv[i + 1];
    if (flag == "--server") program_a = value;
    else if (flag == "--vs") program_b = value;
    else if (flag == "--rounds") rounds = std::max(1, std::atoi(value.c_str()));
    else {
      std::fprintf(stderr, "usage: %s [--server PROGRAM_A] [--vs PROGRAM_B] [--rounds N]\n", argv[0]);
      return 2;
    }
  }
  if (argc % 2 == 0) {
    std::fprintf(stderr, "usage: %s [--server PROGRAM_A] [--vs PROGRAM_B] [--rounds N]\n", argv[0]);
    return 2;
  }
  if (program_b.empty()) program_b = program_a;
  try {
    if (const char* bench_dir = std::getenv("ZANTREL_BENCH_DIR")) setenv("TMPDIR", bench_dir, 1);
    testkit::TempHome home;
    testkit::ModelService service;
    testkit::serve_v16_pipeline_models(service);
    const fs::path store = home.path() / "template.db";
    const auto filling = Clock::now();
    testkit::fill_unread_alerts(store, kAlerts);
    testkit::fill_large_history(store, kDetections);
    std::printf("A %s\nB %s\nstore: %d unread alerts, %d detections (%.0f MB, written in %.1f s); %d rounds; %u "
                "cores, load average %s\n\n",
                program_a.c_str(), program_b.c_str(), kAlerts, kDetections,
                static_cast<double>(fs::file_size(store)) / 1e6, since(filling), rounds,
                std::thread::hardware_concurrency(), bench::load_average().c_str());
    std::fflush(stdout);

    std::vector<Run> as, bs;
    std::vector<Times> floors;
    for (int round = 0; round < rounds; ++round) {
      const bool a_first = round % 2 == 0;
      Run a, b;
      Times floor;
      const fs::path copy = home.path() / "served.db";
      const fs::path bare = home.path() / "bare.db";
      (a_first ? a : b) = program_times(a_first ? program_a : program_b, store, copy);
      fs::remove(bare);
      fs::copy_file(store, bare);
      floor = floor_times(bare);
      (a_first ? b : a) = program_times(a_first ? program_b : program_a, store, copy);
      std::printf("round %d (%s first), load %s\n", round + 1, a_first ? "A" : "B", bench::load_average().c_str());
      for (const auto& [name, r] : {std::pair<const char*, const Run&>{"A", a}, {"B", b}})
        std::printf("  %s: mark %.2f s (cpu %.2f), again %.3f s (cpu %.3f), delete %.3f s (cpu %.3f); %s\n"
                    "     write beside: %s\n",
                    name, r.times.mark, r.mark_cpu, r.times.again, r.again_cpu, r.times.remove, r.remove_cpu,
                    r.answers.c_str(), wait_text(r).c_str());
      std::printf("  SQLite: mark %.2f s, again %.3f s, delete %.3f s\n", floor.mark, floor.again, floor.remove);
      std::fflush(stdout);
      as.push_back(std::move(a));
      bs.push_back(std::move(b));
      floors.push_back(floor);
    }

    std::printf("\nmedians over %d rounds:\n", rounds);
    struct Change {
      const char* name;
      double Times::*field;
    };
    for (const Change c : {Change{"mark 1,000,000 read", &Times::mark}, Change{"mark again, none unread", &Times::again},
                           Change{"batch-delete 10,000 ids", &Times::remove}}) {
      std::vector<double> ta, tb, tf, a_floor, b_floor, a_b;
      for (int r = 0; r < rounds; ++r) {
        const double va = as[r].times.*c.field, vb = bs[r].times.*c.field, vf = floors[r].*c.field;
        ta.push_back(va);
        tb.push_back(vb);
        tf.push_back(vf);
        a_floor.push_back(va / vf);
        b_floor.push_back(vb / vf);
        a_b.push_back(va / vb);
      }
      std::printf("  %-24s A %.3f s, B %.3f s, SQLite %.3f s; A/SQLite x%.2f, B/SQLite x%.2f, A/B x%.2f\n", c.name,
                  bench::median(ta), bench::median(tb), bench::median(tf), bench::median(a_floor),
                  bench::median(b_floor), bench::median(a_b));
    }
    std::vector<double> beside_a, beside_b, idle_a, idle_b;
    double longest_a = 0, longest_b = 0;
    for (int r = 0; r < rounds; ++r) {
      beside_a.insert(beside_a.end(), as[r].beside.begin(), as[r].beside.end());
      beside_b.insert(beside_b.end(), bs[r].beside.begin(), bs[r].beside.end());
      idle_a.insert(idle_a.end(), as[r].idle.begin(), as[r].idle.end());
      idle_b.insert(idle_b.end(), bs[r].idle.begin(), bs[r].idle.end());
    }
    longest_a = at(beside_a, 1.0);
    longest_b = at(beside_b, 1.0);
    std::printf("  a write beside the mark: A median %.1f ms, p90 %.1f, longest %.1f (idle %.1f; %zu writes); "
                "B median %.1f ms, p90 %.1f, longest %.1f (idle %.1f; %zu writes)\n",
                1000 * bench::median(beside_a), 1000 * at(beside_a, 0.9), 1000 * longest_a,
                1000 * bench::median(idle_a), beside_a.size(), 1000 * bench::median(beside_b),
                1000 * at(beside_b, 0.9), 1000 * longest_b, 1000 * bench::median(idle_b), beside_b.size());
    std::printf("load average after: %s\n", bench::load_average().c_str());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 0;
}
