// The detection store over a file of 100,000 detections and 1,000 watchlist
// entries: add_detection from 8 threads at once against the ceiling of a bare
// SQLite loop (one open connection, one committed transaction per row), and
// the queries the history, chart and recognition paths run.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <cstdlib>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>

#include "common/json.h"
#include "common/timestamps.h"
#include "server/store/anpr_database.h"

using zantrel::Json;
using zantrel::store::ANPRDatabase;
using zantrel::store::NewDetection;

namespace {

constexpr int kDetections = 100000;
constexpr int kWatchlist = 1000;

// Any result code other than SQLITE_OK, SQLITE_DONE or SQLITE_ROW throws with the connection's
// last error message, so a failed step, prepare or exec aborts the fixture or the benchmark
// instead of being ignored.
void check(int rc, sqlite3* db) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) throw std::runtime_error(sqlite3_errmsg(db));
}

// The text depends only on n. For example, n = 27 gives 27 % 26 = 1 and (27 / 26) % 26 = 1, so
// "BB" followed by 100 + 27 = 127, making "BB127". When n = 3, the n % 4 == 3 branch gives "13",
// then the three-byte character, then "1003".
std::string plate_text(int n) {
  // Mostly Latin plates, every fourth a Korean one.
  if (n % 4 == 3) return std::to_string(10 + n % 90) + "\xea\xb0\x80" + std::to_string(1000 + n % 9000);
  return std::string(1, static_cast<char>('A' + n % 26)) + static_cast<char>('A' + (n / 26) % 26) +
         std::to_string(100 + n % 900);
}

// One recognised image as the recognition service stores it.
NewDetection sample_detection(std::mt19937& rng) {
  // Plate numbers up to 20000 give at most 20001 distinct texts. A count of 0 to 3 means some
  // images carry no plate at all. Confidences fall in 40..100, and y is half of px, so boxes sit
  // in a 1900 by 950 area.
  std::uniform_int_distribution<int> plate(0, 20000), count(0, 3), conf(40, 100), px(0, 1900);
  NewDetection d;
  int plates = count(rng);
  for (int p = 0; p < plates; ++p) {
    d.plates.push_back(plate_text(plate(rng)));
    d.confidences.push_back(conf(rng));
    int x = px(rng), y = px(rng) / 2;
    d.bboxes.push_back(Json::array({x, y, x + 120, y + 40}));
  }
  d.processing_time = 0.123;
  d.detector_time = 0.045;
  d.ocr_time = 0.067;
  // Success needs at least one plate. A plate-less detection keeps detection_confidences null, and
  // the inserts below bind NULL for it.
  d.success = plates > 0;
  if (plates > 0) d.detection_confidences = d.confidences;
  return d;
}

// Make and colour are derived from the plate text, so the same detection always gets the same
// values. For "FA105" at p = 0: the make is makes[(5 + 0) % 6] = "Ford", and the colour is 'F'
// (70) % 5 = 0, so "white".
Json sample_mmc(const NewDetection& d) {
  static const char* makes[] = {"Hyundai", "Kia", "Toyota", "Volkswagen", "BMW", "Ford"};
  static const char* colors[] = {"white", "black", "silver", "red", "blue"};
  Json mmc = Json::object();
  mmc["meta"] = Json::object({{"mmc_model_sec", 0.41}, {"mmc_request_sec", 0.52}});
  mmc["per_plate"] = Json::array();
  for (size_t p = 0; p < d.plates.size(); ++p) {
    Json plate = Json::object();
    plate["mmc_make"] = makes[(d.plates[p].size() + p) % 6];
    plate["mmc_make_conf"] = 0.9;
    plate["mmc_color"] = colors[d.plates[p][0] % 5];
    plate["mmc_color_conf"] = 0.8;
    plate["mmc_plate_nation"] = "KR";
    mmc["per_plate"].push_back(std::move(plate));
  }
  return mmc;
}

// The store file, filled once per run (one bulk transaction).
struct Fixture {
  std::filesystem::path dir;
  std::filesystem::path path;
  std::unique_ptr<ANPRDatabase> db;

  // The store object is constructed before the raw connection opens. The raw INSERTs rely on the
  // detections and watchlist tables it leaves in the file.
  Fixture() {
    // ZANTREL_BENCH_DIR picks the file system (e.g. /dev/shm to leave out the
    // disk's flush time); the default is the temporary folder.
    const char* base = std::getenv("ZANTREL_BENCH_DIR");
    std::filesystem::path parent = base && *base ? std::filesystem::path(base) : std::filesystem::temp_directory_path();
    std::string templ = (parent / "zantrel-store-bench-XXXXXX").string();
    // mkdtemp rewrites the trailing XXXXXX in place, which is why the string's own writable buffer
    // is passed rather than a copy.
    if (!mkdtemp(templ.data())) throw std::runtime_error("mkdtemp");
    dir = templ;
    path = dir / "server_history.db";
    db = std::make_unique<ANPRDatabase>(path);

    sqlite3* raw = nullptr;
    check(sqlite3_open(path.c_str(), &raw), raw);
    // A single BEGIN/COMMIT wraps all 100,000 detections and 1,000 watchlist rows, so the file is
    // committed once rather than once per row.
    check(sqlite3_exec(raw, "BEGIN", nullptr, nullptr, nullptr), raw);
    sqlite3_stmt* insert = nullptr;
    check(sqlite3_prepare_v2(raw,
                             "INSERT INTO detections (timestamp, num_plates, plates, confidences, bboxes,"
                             " processing_time, detector_time, ocr_time, success, mmc_data, detection_confidences)"
                             " VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                             -1, &insert, nullptr),
          raw);
    std::mt19937 rng(42);
    const auto now = std::chrono::system_clock::now();
    for (int i = 0; i < kDetections; ++i) {
      NewDetection d = sample_detection(rng);
      // One image every 20 s over the last ~23 days, oldest first.
      std::string ts = zantrel::iso_local(now - std::chrono::seconds(20) * (kDetections - i));
      std::string plates = zantrel::dump_compact(Json(d.plates));
      std::string confs = zantrel::dump_compact(d.confidences);
      std::string boxes = zantrel::dump_compact(d.bboxes);
      std::string mmc = d.plates.empty() ? "" : zantrel::dump_compact(sample_mmc(d));
      std::string dets = zantrel::dump_compact(d.detection_confidences);
      sqlite3_bind_text(insert, 1, ts.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_int64(insert, 2, static_cast<int64_t>(d.plates.size()));
      sqlite3_bind_text(insert, 3, plates.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(insert, 4, confs.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(insert, 5, boxes.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_double(insert, 6, d.processing_time);
      sqlite3_bind_double(insert, 7, d.detector_time);
      sqlite3_bind_double(insert, 8, d.ocr_time);
      sqlite3_bind_int(insert, 9, d.success ? 1 : 0);
      // Odd rows get NULL mmc_data even when plates exist. This leaves the make filter a mix of
      // rows with and without vehicle data.
      if (mmc.empty() || i % 2) sqlite3_bind_null(insert, 10);
      else sqlite3_bind_text(insert, 10, mmc.c_str(), -1, SQLITE_TRANSIENT);
      if (d.detection_confidences.is_null()) sqlite3_bind_null(insert, 11);
      else sqlite3_bind_text(insert, 11, dets.c_str(), -1, SQLITE_TRANSIENT);
      check(sqlite3_step(insert), raw);
      // Every column is rebound on each row, so resetting without clearing bindings leaves no
      // value from the previous row behind.
      sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    check(sqlite3_prepare_v2(raw, "INSERT INTO watchlist (plate, label, created_at) VALUES (?, ?, ?)", -1, &insert,
                             nullptr),
          raw);
    std::string created = zantrel::iso_now();
    for (int i = 0; i < kWatchlist; ++i) {
      // Watchlist texts are plate_text(5), plate_text(22), and so on up to plate_text(16988). All
      // lie inside the 0..20000 range the detections draw from, so some detections match watched
      // plates.
      std::string plate = plate_text(i * 17 + 5);
      sqlite3_bind_text(insert, 1, plate.c_str(), -1, SQLITE_TRANSIENT);
      // SQLITE_STATIC is enough here because the literal outlives the statement.
      sqlite3_bind_text(insert, 2, "watched", -1, SQLITE_STATIC);
      sqlite3_bind_text(insert, 3, created.c_str(), -1, SQLITE_TRANSIENT);
      check(sqlite3_step(insert), raw);
      sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    check(sqlite3_exec(raw, "COMMIT", nullptr, nullptr, nullptr), raw);
    sqlite3_close(raw);
  }
  // Removes the whole temporary directory with the store file. Errors are collected in ec and not
  // thrown from the destructor.
  ~Fixture() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

// A function-local static is built once, on the first call, and shared by every benchmark. Each
// benchmark calls this before its timed loop, so the bulk fill is never timed. Rows added by the
// writer benchmarks stay in the file for the queries that run after them.
Fixture& fixture() {
  static Fixture f;
  return f;
}

// The same rows for both writers.
const std::vector<NewDetection>& new_rows() {
  // 4096 detections from seed 7, separate from the fixture's seed 42, so both writers insert
  // identical data.
  static const std::vector<NewDetection> rows = [] {
    std::mt19937 rng(7);
    std::vector<NewDetection> out;
    for (int i = 0; i < 4096; ++i) out.push_back(sample_detection(rng));
    return out;
  }();
  return rows;
}

// Ceiling: one open connection, one prepared INSERT, one committed
// transaction per row, the same values the store writes.
void BM_BareInsertOneConnection(benchmark::State& state) {
  Fixture& f = fixture();
  sqlite3* raw = nullptr;
  check(sqlite3_open(f.path.c_str(), &raw), raw);
  // Lets this connection wait up to 5 s for a lock held by another connection on the same file,
  // rather than failing at once with SQLITE_BUSY.
  sqlite3_busy_timeout(raw, 5000);
  sqlite3_stmt* insert = nullptr;
  check(sqlite3_prepare_v2(raw,
                           "INSERT INTO detections (timestamp, num_plates, plates, confidences, bboxes,"
                           " processing_time, detector_time, ocr_time, image_path, thumbnail_path, success,"
                           " detection_confidences) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                           -1, &insert, nullptr),
        raw);
  size_t i = 0;
  // Each iteration also times the timestamp and JSON serialisation, plus a BEGIN and a COMMIT per
  // row, matching the per-row work the store has to do.
  for (auto _ : state) {
    const NewDetection& d = new_rows()[i++ % new_rows().size()];
    std::string ts = zantrel::iso_now();
    std::string plates = zantrel::dump_compact(Json(d.plates));
    std::string confs = zantrel::dump_compact(d.confidences);
    std::string boxes = zantrel::dump_compact(d.bboxes);
    std::string dets = zantrel::dump_compact(d.detection_confidences);
    check(sqlite3_exec(raw, "BEGIN", nullptr, nullptr, nullptr), raw);
    sqlite3_bind_text(insert, 1, ts.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(insert, 2, static_cast<int64_t>(d.plates.size()));
    sqlite3_bind_text(insert, 3, plates.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(insert, 4, confs.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(insert, 5, boxes.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_double(insert, 6, d.processing_time);
    sqlite3_bind_double(insert, 7, d.detector_time);
    sqlite3_bind_double(insert, 8, d.ocr_time);
    // image_path and thumbnail_path stay NULL, since the sample detections carry no images.
    sqlite3_bind_null(insert, 9);
    sqlite3_bind_null(insert, 10);
    sqlite3_bind_int(insert, 11, d.success ? 1 : 0);
    if (d.detection_confidences.is_null()) sqlite3_bind_null(insert, 12);
    else sqlite3_bind_text(insert, 12, dets.c_str(), -1, SQLITE_TRANSIENT);
    check(sqlite3_step(insert), raw);
    sqlite3_reset(insert);
    check(sqlite3_exec(raw, "COMMIT", nullptr, nullptr, nullptr), raw);
  }
  sqlite3_finalize(insert);
  sqlite3_close(raw);
  // Reported as rows per second.
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BareInsertOneConnection)->UseRealTime()->MinTime(3);

void BM_AddDetection(benchmark::State& state) {
  Fixture& f = fixture();
  // Threads start 512 rows apart: thread 0 at row 0, thread 7 at row 3584. The index wraps modulo
  // 4096.
  size_t i = static_cast<size_t>(state.thread_index()) * 512;
  double slowest_ms = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(f.db->add_detection(new_rows()[i++ % new_rows().size()]));
    // Each thread keeps its own maximum over every call. That covers the whole run, including any
    // time spent waiting for other threads' writes.
    slowest_ms = std::max(slowest_ms, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  state.SetItemsProcessed(state.iterations());
  // The longest single call (lock waits included), averaged over the threads.
  state.counters["slowest_ms"] = benchmark::Counter(slowest_ms, benchmark::Counter::kAvgThreads);
}
// Runs once with a single writer and once with 8 concurrent writers. Both runs add rows to the
// shared fixture file.
BENCHMARK(BM_AddDetection)->Threads(1)->Threads(8)->UseRealTime()->MinTime(3);

void BM_SearchPlatesText(benchmark::State& state) {
  Fixture& f = fixture();
  // Index 0: a text that fills a page quickly; 1: a Korean text (escaped
  // pattern); 2: a text found nowhere, so the whole table is scanned.
  static const char* queries[] = {"AB1", "\xea\xb0\x80" "12", "ZZ-none"};
  // The Arg values 0, 1 and 2 registered below select the query text.
  const char* query = queries[state.range(0)];
  size_t rows = 0;
  // Only the text filter is set; every other search field keeps its default. The counter records
  // how many rows the last call returned.
  for (auto _ : state) rows = f.db->search_plates({.query = query}).size();
  state.counters["rows"] = static_cast<double>(rows);
}
BENCHMARK(BM_SearchPlatesText)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

void BM_SearchPlatesMakeAndConfidence(benchmark::State& state) {
  Fixture& f = fixture();
  size_t rows = 0;
  // Combines a minimum confidence with a make written in lower case, while the stored makes are
  // capitalised.
  for (auto _ : state) rows = f.db->search_plates({.min_confidence = 90, .mmc_make = "kia"}).size();
  state.counters["rows"] = static_cast<double>(rows);
}
BENCHMARK(BM_SearchPlatesMakeAndConfidence)->Unit(benchmark::kMillisecond);

void BM_GetTopPlates(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) benchmark::DoNotOptimize(f.db->get_top_plates());
}
BENCHMARK(BM_GetTopPlates)->Unit(benchmark::kMillisecond);

void BM_GetStatistics(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) benchmark::DoNotOptimize(f.db->get_statistics());
}
BENCHMARK(BM_GetStatistics)->Unit(benchmark::kMillisecond);

void BM_GetHourlyStats(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) benchmark::DoNotOptimize(f.db->get_hourly_stats(24));
}
BENCHMARK(BM_GetHourlyStats)->Unit(benchmark::kMillisecond);

void BM_GetHistoryPage(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) benchmark::DoNotOptimize(f.db->get_history(100, 5000));
}
BENCHMARK(BM_GetHistoryPage)->Unit(benchmark::kMillisecond);

void BM_CheckWatchlist(benchmark::State& state) {
  Fixture& f = fixture();
  // Two plates of one image, one of them watched.
  const std::vector<std::string> plates = {plate_text(5), "QX-42 77"};
  size_t matches = 0;
  // After the loop, matches holds the last call's result count, recorded as a counter.
  for (auto _ : state) matches = f.db->check_watchlist(plates).size();
  state.counters["matches"] = static_cast<double>(matches);
}
BENCHMARK(BM_CheckWatchlist)->Unit(benchmark::kMillisecond);

}  // namespace

// Defines main, which runs every benchmark registered above.
BENCHMARK_MAIN();
