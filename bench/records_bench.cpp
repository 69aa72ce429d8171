// The records routes on a real server over loopback, with a store of 100,000
// detections:
//   - GET /api/history?limit=1000 with a full image and 3 crop files per row
//     and 200 watchlist entries (latency, goal < 100 ms);
//   - GET /api/history/export/csv and /json of every detection: detections/s
//     and rows/s (goals >= 50,000 CSV rows/s, >= 100,000 JSON records/s),
//     the peak resident memory above idle (goals: flat, < 50 MB for CSV,
//     < 64 MiB for JSON of 200,000 rows), and the longest add_detection of a
//     writer storing one detection every 10 ms meanwhile (the export reads
//     in short pages, so it never holds the file lock for long);
//   - the resident size of the idle server before 100 history pages of
//     1,000 rows, right after them and 30 s later (goal: 30 s later <= 1.5x
//     before).
// A plain program (the server runs in this process, so its memory is the
// process's): bench_records [detections]. The store goes to ZANTREL_BENCH_DIR
// or the temporary folder, and HOME is pointed there too.
#include <malloc.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "common/json.h"
#include "common/timestamps.h"
#include "fixtures/engine_options.h"
#include "net/http_client.h"
#include "server/app/serving_process.h"
#include "server/core/services.h"
#include "server/endpoints/registry.h"
#include "server/http/server.h"
#include "server/store/anpr_database.h"

using zantrel::Json;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

using zantrel::bench::reset_peak_rss;
using zantrel::bench::status_kib;

namespace {

constexpr int kWatchlist = 200;
constexpr int kHistoryRows = 1000;

void check(int rc, sqlite3* db) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) throw std::runtime_error(sqlite3_errmsg(db));
}

std::string plate_text(int n) {
  return std::string(1, static_cast<char>('A' + n % 26)) + static_cast<char>('A' + (n / 26) % 26) +
         std::to_string(100 + n % 900);
}

// Detections oldest first, one every 20 s; the newest kHistoryRows hold 3
// plates each, the others 0 to 3; every other one with vehicle data.
void fill(const fs::path& path, int detections) {
  sqlite3* raw = nullptr;
  check(sqlite3_open(path.c_str(), &raw), raw);
  check(sqlite3_exec(raw, "BEGIN", nullptr, nullptr, nullptr), raw);
  sqlite3_stmt* insert = nullptr;
  check(sqlite3_prepare_v2(raw,
                           "INSERT INTO detections (timestamp, num_plates, plates, confidences, bboxes,"
                           " processing_time, detector_time, ocr_time, image_path, thumbnail_path, success,"
                           " mmc_data) VALUES (?, ?, ?, ?, ?, 0.123456, 0.045, 0.067, ?, ?, ?, ?)",
                           -1, &insert, nullptr),
        raw);
  const auto now = std::chrono::system_clock::now();
  for (int i = 0; i < detections; ++i) {
    const int id = i + 1;
    const int count = i >= detections - kHistoryRows ? 3 : i % 4;
    Json plates = Json::array(), confs = Json::array(), boxes = Json::array(), per_plate = Json::array();
    for (int p = 0; p < count; ++p) {
      plates.push_back(plate_text(i * 3 + p));
      confs.push_back(80.5 + p);
      boxes.push_back(Json::array({100 * p, 200, 100 * p + 90, 240}));
      per_plate.push_back({{"mmc_make", "Hyundai"}, {"mmc_make_conf", 0.91}, {"mmc_model", "Avante"},
                           {"mmc_color", "white"}, {"mmc_type", "sedan"}, {"mmc_plate_nation", "KR"},
                           {"mmc_vehicle_side", "front"}});
    }
    const std::string ts = zantrel::iso_local(now - std::chrono::seconds(20) * (detections - i));
    const std::string texts[] = {zantrel::dump_compact(plates), zantrel::dump_compact(confs),
                                 zantrel::dump_compact(boxes), std::to_string(id) + "_full.jpg",
                                 std::to_string(id) + "_thumb.jpg",
                                 zantrel::dump_compact(Json{{"meta", Json::object()}, {"per_plate", per_plate}})};
    sqlite3_bind_text(insert, 1, ts.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int(insert, 2, count);
    for (int c = 0; c < 5; ++c) sqlite3_bind_text(insert, 3 + c, texts[c].c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int(insert, 8, count > 0);
    if (i % 2) sqlite3_bind_null(insert, 9);
    else sqlite3_bind_text(insert, 9, texts[5].c_str(), -1, SQLITE_TRANSIENT);
    check(sqlite3_step(insert), raw);
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
  check(sqlite3_prepare_v2(raw, "INSERT INTO watchlist (plate, label, created_at) VALUES (?, 'watched', ?)", -1,
                           &insert, nullptr),
        raw);
  const std::string created = zantrel::iso_now();
  for (int i = 0; i < kWatchlist; ++i) {
    // Some of them match plates of the newest rows.
    const std::string plate = plate_text((detections - kHistoryRows) * 3 + i * 13);
    sqlite3_bind_text(insert, 1, plate.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(insert, 2, created.c_str(), -1, SQLITE_TRANSIENT);
    check(sqlite3_step(insert), raw);
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
  check(sqlite3_exec(raw, "COMMIT", nullptr, nullptr, nullptr), raw);
  sqlite3_close(raw);
}

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double percentile(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())))];
}

struct ExportRun {
  double seconds;
  size_t bytes;
  size_t lines;
  double peak_over_idle_mb;
  double longest_write_ms;
  size_t writes;
};

// One export in `fmt` ("csv" or "json"), read as it arrives, with a writer
// storing a detection every 10 ms meanwhile. Lines count CSV rows; for JSON
// they count the records' opening lines ("  {").
ExportRun export_run(const std::string& base, const std::string& fmt, zantrel::server::Services& services,
                     long idle_kb) {
  std::atomic<bool> done{false};
  std::vector<double> writes;
  std::vector<int64_t> written;
  std::thread writer([&] {
    while (!done) {
      const auto start = Clock::now();
      // A recognition's write, as the recognition service hands it over.
      zantrel::server::RecognisedPicture picture;
      picture.plates = {"ZZ999"};
      picture.confidences = Json::array({90});
      zantrel::server::DetectionImageFiles no_files(services.log, std::nullopt, cv::Mat(), Json::array());
      written.push_back(services.records.store_picture(picture, no_files).id);
      writes.push_back(ms_since(start));
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  reset_peak_rss();
  size_t bytes = 0, lines = 0;
  zantrel::http::Request r;
  r.url = base + "/api/history/export/" + fmt;
  r.read_timeout = std::chrono::seconds(120);
  const bool json = fmt == "json";
  // How much of "\n  {" the bytes so far end with (kept across pieces, so a
  // record's opening split between two pieces still counts once).
  static constexpr std::string_view kOpening = "\n  {";
  size_t matched = 0;
  r.on_data = [&](const char* data, size_t size) {
    bytes += size;
    if (!json) {
      lines += static_cast<size_t>(std::count(data, data + size, '\n'));
      return true;
    }
    for (size_t i = 0; i < size; ++i) {
      // '\n' only starts the pattern, so a mismatch restarts it.
      if (data[i] == kOpening[matched]) ++matched;
      else matched = data[i] == kOpening[0] ? 1 : 0;
      if (matched == kOpening.size()) {
        ++lines;
        matched = 0;
      }
    }
    return true;
  };
  const auto start = Clock::now();
  const auto answer = zantrel::http::send(r);
  const double seconds = ms_since(start) / 1000;
  const long peak_kb = status_kib("VmHWM:");
  done = true;
  writer.join();
  services.records.delete_detections(written);  // the history page below shows the planted rows
  if (answer.status != 200) throw std::runtime_error("export answered " + std::to_string(answer.status));
  return {seconds,
          bytes,
          lines,
          static_cast<double>(peak_kb - idle_kb) / 1024.0,
          writes.empty() ? 0 : *std::max_element(writes.begin(), writes.end()),
          writes.size()};
}

}  // namespace

int main(int argc, char** argv) {
  zantrel::server::prepare_for_serving(4);  // as the server program does first (4 workers: the default)
  const int detections = argc > 1 ? std::atoi(argv[1]) : 100000;
  const char* base_dir = std::getenv("ZANTREL_BENCH_DIR");
  std::string templ = ((base_dir && *base_dir ? fs::path(base_dir) : fs::temp_directory_path()) /
                       "zantrel-records-bench-XXXXXX")
                          .string();
  if (!mkdtemp(templ.data())) throw std::runtime_error("mkdtemp");
  const fs::path dir = templ;
  setenv("HOME", dir.c_str(), 1);
  zantrel::server::Services services;

  const fs::path db_path = dir / "server_history.db";
  services.records.open_store(db_path);  // the tables, filled below behind its back
  const auto fill_start = Clock::now();
  fill(db_path, detections);
  std::printf("store: %d detections, %d watchlist entries (filled in %.1f s)\n", detections, kWatchlist,
              ms_since(fill_start) / 1000);
  zantrel::server::ResultsFolders folders;
  folders.folder = dir / "results";
  services.records.set_results(folders);
  services.records.start_export_readers(std::chrono::seconds(10));
  const fs::path images = dir / "results" / "images";
  fs::create_directories(images);
  for (int id = detections - kHistoryRows + 1; id <= detections; ++id) {
    for (const std::string suffix : {"_full.jpg", "_crop_0.jpg", "_crop_1.jpg", "_crop_2.jpg"})
      std::ofstream(images / (std::to_string(id) + suffix)) << "jpeg";
  }

  zantrel::web::RouteTable routes;
  zantrel::server::register_records_routes(routes, services.records, services.counters);
  zantrel::web::ServerOptions options = zantrel::testkit::engine_options();
  options.docs = false;
  zantrel::web::Server server(std::move(routes), options);
  server.bind();
  server.start();
  const std::string base = "http://127.0.0.1:" + std::to_string(server.port());

  // The exports. Idle: the server started, the store filled, freed heap
  // handed back.
  for (const std::string fmt : {"csv", "json"}) {
    std::this_thread::sleep_for(std::chrono::seconds(2));  // a trim noted by an export is done
    malloc_trim(0);
    const long idle_kb = status_kib("VmRSS:");
    if (!reset_peak_rss()) std::printf("(cannot reset the peak resident size: the figures below include setup)\n");
    const ExportRun run = export_run(base, fmt, services, idle_kb);
    const double data_rows = static_cast<double>(fmt == "csv" ? run.lines - 1 : run.lines);
    std::printf(
        "GET /api/history/export/%s: %d detections, %.0f rows, %.1f MB in %.2f s: %.0f detections/s, "
        "%.0f rows/s (goal >= %s)\n",
        fmt.c_str(), detections, data_rows, static_cast<double>(run.bytes) / 1e6, run.seconds,
        detections / run.seconds, data_rows / run.seconds, fmt == "csv" ? "50,000" : "100,000");
    std::printf("  peak resident memory over idle (%.1f MB): %.1f MiB (goal < %s)\n",
                static_cast<double>(idle_kb) / 1024, run.peak_over_idle_mb, fmt == "csv" ? "50 MB" : "64 MiB");
    std::printf("  writer meanwhile: %zu add_detection calls, longest %.1f ms\n", run.writes, run.longest_write_ms);
  }

  // Memory after a burst of large answers: idle resident size before 100
  // history pages of 1,000 rows, right after them, and 30 s later (the
  // server hands the freed heap back a second after large answers). The
  // client runs in this process too; its buffers are freed with the answers.
  {
    std::this_thread::sleep_for(std::chrono::seconds(2));  // a trim noted by the export is done
    const long before_kb = status_kib("VmRSS:");
    for (int page = 0; page < 100; ++page) {
      zantrel::http::Request r;
      r.url = base + "/api/history?limit=1000&offset=" + std::to_string(page % 100 * 1000);
      if (zantrel::http::send(r).status != 200) throw std::runtime_error("history page failed");
    }
    const long after_kb = status_kib("VmRSS:");
    std::this_thread::sleep_for(std::chrono::seconds(30));
    const long later_kb = status_kib("VmRSS:");
    std::printf("resident memory, idle before 100 history pages of 1,000 rows: %.1f MB; right after: %.1f MB; "
                "30 s later: %.1f MB = %.2fx before (goal <= 1.5)\n",
                before_kb / 1024.0, after_kb / 1024.0, later_kb / 1024.0,
                static_cast<double>(later_kb) / static_cast<double>(before_kb));
  }

  // History page.
  std::vector<double> times;
  size_t body_size = 0, rows = 0;
  for (int i = 0; i < 32; ++i) {
    zantrel::http::Request r;
    r.url = base + "/api/history?limit=1000";
    const auto start = Clock::now();
    const auto answer = zantrel::http::send(r);
    const double ms = ms_since(start);
    if (answer.status != 200) throw std::runtime_error("history answered " + std::to_string(answer.status));
    if (i == 0) {
      const Json list = zantrel::parse_json(answer.body);
      rows = list.size();
      body_size = answer.body.size();
      size_t crops = list.at(0).at("crop_urls").size(), alerts = 0;
      for (const auto& row : list) alerts += row.at("watchlist_alerts").size();
      std::printf("history: %zu rows, %zu crops in the first, %zu watchlist matches, %.1f MB of JSON\n", rows,
                  crops, alerts, static_cast<double>(body_size) / 1e6);
    }
    if (i >= 2) times.push_back(ms);  // the first two warm the caches
  }
  std::printf("GET /api/history?limit=1000: median %.1f ms, p95 %.1f ms, max %.1f ms (goal < 100 ms)\n",
              percentile(times, 0.5), percentile(times, 0.95), *std::max_element(times.begin(), times.end()));

  server.stop();
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
