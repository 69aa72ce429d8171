// The za-anpr-server program as a child process on 127.0.0.1: start-up in
// a fresh HOME, serving, SIGTERM and SIGINT, and the failures that end it
// with status 1; and request bodies held and let go on the program's heap.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "server_process.h"
#include "../store/store_test_util.h"
#include "common/process.h"
#include "fixtures/anpr_models.h"
#include "fixtures/detector_models.h"
#include "imaging/picture.h"
#include "server/store/anpr_database.h"

namespace zantrel::server::test {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

http::Response get(int port, const std::string& target) {
  http::Request r;
  r.url = "http://127.0.0.1:" + std::to_string(port) + target;
  return http::send(r);
}

// The program's children get this test's HOME and model service; no
// vehicle-attribute service.
process::EnvChanges quiet_env() { return {{"ANPR_MMC_ENABLED", "false"}, {"ZANTREL_MMC_URL", std::nullopt}}; }

class Program : public AppTest {};

// "name: value" lines by name.
std::map<std::string, std::string> setup_lines(const std::string& text) {
  std::map<std::string, std::string> lines;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    const std::string line = text.substr(start, end - start);
    if (const auto colon = line.find(": "); colon != std::string::npos)
      lines[line.substr(0, colon)] = line.substr(colon + 2);
  }
  return lines;
}

TEST_F(Program, StartsInAFreshHomeAndStopsOnSigterm) {
  testkit::serve_v16_pipeline_models(service_);
  LocalPort free_port(false);
  const int port = free_port.port();
  ServerProcess server({"--host", "127.0.0.1", "--port", std::to_string(port)}, quiet_env());
  server.remember_pid();
  const std::string ready = "Server ready on 127.0.0.1:" + std::to_string(port) + " (threads=4, backend=cpu)";
  ASSERT_TRUE(server.wait_for_output(ready)) << server.out() << server.err();
  for (const char* name : {"logs", "results", "server_history.db"}) {
    EXPECT_TRUE(fs::exists(home_.zantrel_dir() / name)) << name;
  }
  // Serving follows the ready line once bound.
  http::Response health;
  ASSERT_TRUE(eventually([&] {
    try {
      health = get(port, "/api/health");
      return true;
    } catch (const http::Error&) {
      return false;
    }
  }));
  const Json payload = parse_json(health.body);
  EXPECT_EQ(payload["server_id"], "zantrel-anpr");
  EXPECT_EQ(payload["models_loaded"], true);
  EXPECT_EQ(payload["port"], port);
  EXPECT_EQ(get(port, "/docs").status, 200);

  ASSERT_TRUE(server.signal(SIGTERM));
  auto status = server.wait();
  ASSERT_TRUE(status) << "still running after SIGTERM";
  EXPECT_EQ(status->returncode, 0);
  const auto lines = server.out_lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines.back().find("Server shutting down"), std::string::npos) << server.out();
  EXPECT_EQ(server.err(), "");
  EXPECT_TRUE(server.group_gone());
}

TEST_F(Program, WithSettingsFileServesWithoutModelsAndStopsOnSigint) {
  // A detector the model service does not have, and no health monitor.
  testkit::serve_v16_pipeline_models(service_);
  const fs::path file = home_.path() / "elsewhere.yaml";
  testkit::write_file(file, "models:\n  detector_model: no_such_model\nhealth:\n  enabled: false\nserver:\n  threads: 2\n");
  LocalPort free_port(false);
  const int port = free_port.port();
  ServerProcess server({"--host=127.0.0.1", "--port", std::to_string(port), "--config", file.string()}, quiet_env());
  ASSERT_TRUE(server.wait_for_output("(threads=2, backend=cpu)")) << server.out() << server.err();
  EXPECT_NE(server.out().find("Failed to load models: "), std::string::npos);
  http::Response check;
  ASSERT_TRUE(eventually([&] {
    try {
      check = get(port, "/api/health/check?pretty=false");
      return true;
    } catch (const http::Error&) {
      return false;
    }
  }));
  const Json report = parse_json(check.body);
  EXPECT_EQ(report.size(), 3u);
  EXPECT_EQ(report["healthy"], false);
  EXPECT_EQ(parse_json(get(port, "/api/health").body)["models_loaded"], false);

  ASSERT_TRUE(server.signal(SIGINT));
  auto status = server.wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->returncode, 0);
  EXPECT_NE(server.out_lines().back().find("Server shutting down"), std::string::npos);
}

// The set-up for serving (serving_process.h): the program and the benches
// that run server code in their own process (built and set up as the probe
// is) report the same settings in force; the benches that drive the
// program start it, so they measure its own set-up. A process that skips
// the set-up reports other values, so the report is read from the process.
TEST_F(Program, TheProgramAndTheBenchesSetTheProcessUpAlike) {
  std::map<std::string, std::string> program_lines;
  for (const int workers : {2, 8}) {
    SCOPED_TRACE(std::to_string(workers) + " workers");
    const fs::path settings = home_.path() / ("workers-" + std::to_string(workers) + ".yaml");
    testkit::write_file(settings, "server:\n  threads: " + std::to_string(workers) + "\n");
    const process::RunResult program =
        process::run({ZANTREL_SERVER_PROGRAM, "--config", settings.string(), "--print-setup"},
                     {.env = quiet_env(), .timeout = process::Seconds(60)});
    const process::RunResult bench =
        process::run({ZANTREL_SERVING_SETUP_PROBE, std::to_string(workers)}, {.timeout = process::Seconds(60)});
    ASSERT_TRUE(program.status.success()) << program.err;
    ASSERT_TRUE(bench.status.success()) << bench.err;
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizer's allocator serves in front of jemalloc, which is left
    // alone.
    EXPECT_EQ(program.out.find("heap: jemalloc"), std::string::npos) << program.out;
#else
    EXPECT_NE(program.out.find("heap: jemalloc"), std::string::npos) << program.out;
#endif
    EXPECT_EQ(program.out, bench.out);
    program_lines = setup_lines(program.out);
  }
  const process::RunResult as_is = process::run({ZANTREL_SERVING_SETUP_PROBE, "--as-is"}, {.timeout = process::Seconds(60)});
  ASSERT_TRUE(as_is.status.success()) << as_is.err;
  const auto skipped = setup_lines(as_is.out);
  // (Where OpenCV runs its work is seen by timing its pool's threads, which a
  // loaded machine may not wake in time: not compared here.)
  for (const char* step : {"runtime arena", "SIGPIPE", "standard output"}) {
    ASSERT_TRUE(program_lines.contains(step)) << step;
    EXPECT_NE(skipped.at(step), program_lines.at(step)) << step;
  }
}

// Many request bodies end at once and as many new ones take their place
// (a flood's bodies ended for room, or finishing together): the new bodies
// are given the pages the ended ones freed, or those pages go back to the
// system, so that the heap holds little more than the bodies it has. Let
// alone, the freed blocks join into runs the allocator will not cut into
// blocks again, and stay resident for seconds beside the new bodies (60 MiB
// of the 94 MiB freed here). Ten waves, since a wave may meet the
// allocator's background thread handing back some of the same pages, which
// keeps another hand-back from running (the worst wave is the one seen).
// Both kinds of hand-back (these arenas' freed pages, and the trim after a
// large answer) run on the one memory-return thread.
TEST(ProgramHeap, BodiesEndedTogetherLeaveNoFreedPagesBesideTheirSuccessors) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's heap is not the program's";
#endif
  const process::RunResult probe =
      process::run({ZANTREL_BLOCK_HEAP_PROBE, "200", "10"}, {.timeout = process::Seconds(120)});
  ASSERT_TRUE(probe.status.success()) << probe.err;
  std::size_t allocated = 0;
  std::size_t resident = 0;
  std::size_t freed = 0;
  int memory_threads = 0;
  ASSERT_EQ(std::sscanf(probe.out.c_str(), "allocated_kib %zu resident_kib %zu freed_kib %zu memory_threads %d",
                        &allocated, &resident, &freed, &memory_threads),
            4)
      << probe.out;
  // A wave lets go 45 % of the bodies, drawn: 80-100 MiB (one of the ten
  // just under 80 MiB, 81,891 KiB, and it may be the worst).
  EXPECT_GT(freed, 75u * 1024) << probe.out;
  // What an arena's freed pages may come to before they go back (24 MiB,
  // looked at every 8 MiB let go), and the allocator's partly used pages.
  EXPECT_LE(resident, allocated + 40 * 1024) << probe.out;
  EXPECT_EQ(memory_threads, 1) << probe.out;
}

TEST_F(Program, FailuresEndWithStatusOne) {
  LocalPort taken(true);
  {
    // The port is taken: start-up completed, so shut-down runs before the exit.
    ServerProcess server({"--host", "127.0.0.1", "--port", std::to_string(taken.port())}, quiet_env());
    server.remember_pid();
    auto status = server.wait(60s);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->returncode, 1);
    // A line of its own (the models' causes may come before it).
    EXPECT_NE(("\n" + server.err()).find("\nError: "), std::string::npos) << server.err();
    EXPECT_NE(server.err().find("address already in use"), std::string::npos) << server.err();
    EXPECT_NE(server.out().find("Server ready on 127.0.0.1:" + std::to_string(taken.port())), std::string::npos);
    EXPECT_NE(server.out_lines().back().find("Server shutting down"), std::string::npos);
    EXPECT_TRUE(server.group_gone());
  }
  {
    // Start-up fails (the store cannot be made): no shut-down.
    const fs::path file = home_.path() / "bad.yaml";
    testkit::write_file(file, "storage:\n  database: /dev/null/history.db\n");
    ServerProcess server({"--port", "1", "--config", file.string()}, quiet_env());
    auto status = server.wait(60s);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->returncode, 1);
    EXPECT_EQ(server.err().rfind("Error: Server start-up failed (store): ", 0), 0u) << server.err();
    EXPECT_EQ(server.out().find("Server shutting down"), std::string::npos);
    EXPECT_EQ(server.out().find("Server ready"), std::string::npos);
  }
  for (const char* port : {"eighty", "0", "65536"}) {
    // Port 0 would listen on a port nobody was told of.
    ServerProcess server({"--port", port});
    auto status = server.wait();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->returncode, 2);
    EXPECT_NE(server.err().find("argument --port: invalid port: '" + std::string(port) + "'"), std::string::npos)
        << server.err();
  }
}

TEST_F(Program, RaisesItsOpenFileSoftLimitToTheHardOneAndSaysSo) {
  testkit::serve_v16_pipeline_models(service_);
  LocalPort free_port(false);
  ServerProcess server({"--host", "127.0.0.1", "--port", std::to_string(free_port.port())}, quiet_env(),
                       {"prlimit", "--nofile=1024:4096"});
  ASSERT_TRUE(server.wait_for_output("Server ready on")) << server.out() << server.err();
  EXPECT_NE(server.out().find("Open files: soft limit 1024 raised to 4096 (hard limit 4096)\n"), std::string::npos)
      << server.out();
  rlimit now{};
  ASSERT_EQ(::prlimit(server.pid(), RLIMIT_NOFILE, nullptr, &now), 0) << std::strerror(errno);
  EXPECT_EQ(now.rlim_cur, 4096u);
}

// The program started on a free port of 127.0.0.1 into `server`; its port,
// once it serves.
int start_serving(std::optional<ServerProcess>& server) {
  LocalPort free_port(false);
  server.emplace(std::vector<std::string>{"--host", "127.0.0.1", "--port", std::to_string(free_port.port())},
                 quiet_env());
  EXPECT_TRUE(server->wait_for_output("Server ready on")) << server->out() << server->err();
  return free_port.port();
}

// The names of the files in `folder`.
std::set<std::string> file_names(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.insert(e.path().filename());
  return names;
}

TEST_F(Program, AKilledServerLeavesNoStoredRowWithoutItsImages) {
  testkit::serve_v16_pipeline_models(service_);
  std::optional<ServerProcess> serving;
  const int port = start_serving(serving);
  ServerProcess& server = *serving;
  // Clients recognise without pause; the server is killed among them.
  const std::string body = "--b0undary\r\nContent-Disposition: form-data; name=\"image\"; filename=\"car.png\"\r\n"
                           "Content-Type: image/png\r\n\r\n" + testkit::car_picture_png() + "\r\n--b0undary--\r\n";
  std::atomic<bool> stop{false};
  std::atomic<int> answered{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < 6; ++i) {
    clients.emplace_back([&] {
      while (!stop) {
        http::Request r;
        r.method = "POST";
        r.url = "http://127.0.0.1:" + std::to_string(port) + "/api/anpr";
        r.headers = {{"Content-Type", "multipart/form-data; boundary=b0undary"}};
        r.body = body;
        try {
          if (http::send(r).status == 200) ++answered;
        } catch (const http::Error&) {
          if (answered > 0) return;  // the server is gone
        }
      }
    });
  }
  ASSERT_TRUE(eventually([&] { return answered >= 20; }, 60s));
  ASSERT_TRUE(server.signal(SIGKILL));
  ASSERT_TRUE(server.wait(30s));
  stop = true;
  for (auto& c : clients) c.join();
  // Every stored row names image files that are there: they were named in
  // the row's own transaction. (Files of requests the kill cut short may be
  // left over; no row names them.)
  const fs::path images = home_.zantrel_dir() / "results" / "images";
  const auto rows = store::ANPRDatabase(home_.zantrel_dir() / "server_history.db").get_history(-1);
  ASSERT_GE(rows.size(), 20u);
  for (const Json& row : rows) {
    for (const char* key : {"image_path", "thumbnail_path"}) {
      ASSERT_TRUE(row[key].is_string()) << row.dump();
      EXPECT_TRUE(fs::is_regular_file(images / row[key].get<std::string>())) << row.dump();
    }
  }
}

// Another program with a transaction open on a store file (`begin`: a read
// or a write transaction) until this object ends.
class StoreHolder {
 public:
  StoreHolder(const fs::path& db_file, const std::string& begin) {
    int ready[2];
    if (::pipe(ready) != 0 || ::pipe(release_) != 0) throw std::runtime_error("pipe failed");
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      ::close(release_[1]);
      store::testing::RawDb holder(db_file);
      holder.exec(begin);
      if (::write(ready[1], "r", 1) != 1) ::_exit(1);
      char c;
      while (::read(release_[0], &c, 1) < 0 && errno == EINTR) {
      }
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(release_[0]);
    char c;
    const bool reading = ::read(ready[0], &c, 1) == 1;
    ::close(ready[0]);
    if (!reading) throw std::runtime_error("the holder did not start");
  }
  ~StoreHolder() {
    ::close(release_[1]);  // the holder's end of input: it ends
    ::waitpid(pid_, nullptr, 0);
  }

 private:
  pid_t pid_ = -1;
  int release_[2] = {-1, -1};
};

// The files of a detection that never committed are never taken for those
// of the detection that next gets its id (the store hands the id out again),
// and files a killed server never placed are cleared at the next start. The
// server is killed twice while another program holds the store file: once
// while its commit waits for that program's read (the row's step has run,
// so its files are placed; nothing is committed), once while its
// transaction waits to begin (its files are written under temporary names).
// The detector here finds a third plate on a red picture, so each killed
// request had one crop more than the next one.
TEST_F(Program, FilesOfADetectionKilledBeforeItsCommitNeverPassForTheNextOnes) {
  testkit::serve_v16_pipeline_models(service_);
  testkit::DetectorRow third = testkit::DetectorRow::constant(0.75f, 0.25f, 0.125f, 0.0625f, -0.5f);
  third.weight[0][4] = 1.0f;  // score -0.5 + red (0 to 1) at the top-left pixel
  service_.add(testkit::detector_v16_remote_name("640p_fp32"),
               testkit::detector_fixture_bytes(640, {testkit::DetectorRow::constant(0.5f, 0.5f, 0.25f, 0.125f, 0.875f),
                                                     testkit::DetectorRow::constant(0.25f, 0.75f, 0.125f, 0.0625f, 0.75f),
                                                     third}));
  auto upload = [](int port, const cv::Scalar& bgr) {
    const std::string png = imaging::encode_png(imaging::from_bgr(cv::Mat(640, 640, CV_8UC3, bgr)));
    http::Request r;
    r.method = "POST";
    r.url = "http://127.0.0.1:" + std::to_string(port) + "/api/anpr?pretty=false";
    r.headers = {{"Content-Type", "multipart/form-data; boundary=b0undary"}};
    r.body = "--b0undary\r\nContent-Disposition: form-data; name=\"image\"; filename=\"p.png\"\r\n\r\n" + png +
             "\r\n--b0undary--\r\n";
    r.read_timeout = 60s;
    return http::send(r);
  };
  const cv::Scalar red(0, 0, 255), blue(255, 0, 0);
  const fs::path db_file = home_.zantrel_dir() / "server_history.db";
  const fs::path images = home_.zantrel_dir() / "results" / "images";
  auto listing = [&] { return file_names(images); };
  const auto start = start_serving;

  std::optional<ServerProcess> first;
  int port = start(first);
  const http::Response stored = upload(port, red);
  ASSERT_EQ(stored.status, 200) << stored.body;
  ASSERT_EQ(parse_json(stored.body)["results"].size(), 3u);  // the red picture's third plate
  auto killed_while = [&](const std::string& begin, const std::function<bool()>& waiting) {
    const StoreHolder holder(db_file, begin);
    std::thread killed([&] {
      try {
        upload(port, red);
      } catch (const http::Error&) {
      }
    });
    const bool waited = eventually(waiting, 30s);
    EXPECT_TRUE(first->signal(SIGKILL));
    EXPECT_TRUE(first->wait(30s));
    killed.join();
    EXPECT_TRUE(waited) << first->out() << first->err();
  };
  // The commit waits for a reader, holding the file's pending lock
  // meanwhile, which keeps new readers out.
  killed_while("BEGIN; SELECT count(*) FROM detections;", [&] {
    try {
      store::testing::RawDb(db_file).exec("SELECT count(*) FROM detections");
      return false;
    } catch (const std::runtime_error&) {
      return true;  // "database is locked"
    }
  });
  const std::set<std::string> stored_files = {"1_full.jpg", "1_thumb.jpg", "1_crop_0.jpg", "1_crop_1.jpg",
                                              "1_crop_2.jpg"};
  port = start(first);
  // The transaction waits for another writer; the files wait under their
  // temporary names (five files, after the five the first kill left).
  killed_while("BEGIN IMMEDIATE;", [&] { return listing().size() == stored_files.size() + 10; });
  EXPECT_EQ(store::ANPRDatabase(db_file).get_history(-1).size(), 1u);  // the killed requests stored nothing

  std::optional<ServerProcess> second;
  port = start(second);
  EXPECT_NE(second->out().find("Removed 5 image files of detections that were never stored"), std::string::npos)
      << second->out();
  const http::Response next = upload(port, blue);
  ASSERT_EQ(next.status, 200) << next.body;
  const Json answer = parse_json(next.body);
  EXPECT_EQ(answer["detection_id"], 2);  // the id the killed request had taken
  EXPECT_EQ(answer["results"].size(), 2u);
  // Id 2 names the blue picture's files and nothing else; the killed
  // request's files, placed or not, are gone.
  std::set<std::string> expected = stored_files;
  expected.insert({"2_full.jpg", "2_thumb.jpg", "2_crop_0.jpg", "2_crop_1.jpg"});
  EXPECT_EQ(listing(), expected);
  for (const char* name : {"2_full.jpg", "2_thumb.jpg", "2_crop_0.jpg"}) {
    const cv::Mat back = imaging::load_bgr(images / name);
    EXPECT_GT(back.at<cv::Vec3b>(0, 0)[0], 200) << name;  // blue
    EXPECT_LT(back.at<cv::Vec3b>(0, 0)[2], 50) << name;
  }
  http::Request crop;
  crop.url = "http://127.0.0.1:" + std::to_string(port) + "/api/images/2_crop_2.jpg";
  EXPECT_EQ(http::send(crop).status, 404);
}

// Another program holds the store's file while clients upload, read and
// change: first a writer's lock (BEGIN EXCLUSIVE, as a sqlite3 shell's
// transaction that has written), then a reader's (BEGIN and a read, as a
// backup reading the file, which lets the server's write run and keeps its
// commit waiting). Each request waits the store's 5 s and is answered as a
// busy server, 503 with Retry-After, never 500 (a read beside the reader's
// lock may find its turn and be answered 200); an upload's answer keeps its
// failed record (success false), a batch none of whose pictures was stored
// (its one picture here) is refused whole. Nothing is half stored: once
// the lock ends the store holds the detections answered 200 and nothing
// else, and the images folder their files and nothing else (the files the
// failed commits had named are gone). An upload then is stored.
TEST_F(Program, AStoreHeldByAnotherProgramIsAnsweredBusyAndNothingIsHalfStored) {
  testkit::serve_v16_pipeline_models(service_);
  std::optional<ServerProcess> serving;
  const int port = start_serving(serving);
  ServerProcess& server = *serving;
  const std::string picture = testkit::car_picture_png();
  auto part = [&](const char* name) {
    return std::string("--b0undary\r\nContent-Disposition: form-data; name=\"") + name +
           "\"; filename=\"car.png\"\r\nContent-Type: image/png\r\n\r\n" + picture + "\r\n";
  };
  auto send = [&](const std::string& method, const std::string& target, const std::string& body = {},
                  const std::string& type = "application/json") {
    http::Request r;
    r.method = method;
    r.url = "http://127.0.0.1:" + std::to_string(port) + target;
    if (!body.empty()) r.headers = {{"Content-Type", type}};
    r.body = body;
    r.read_timeout = 60s;
    return http::send(r);
  };
  const std::string form = "multipart/form-data; boundary=b0undary";
  struct Ask {
    std::string method, target, body, type;
    bool may_read = false;  // beside a reader's lock, a read may be answered
  };
  const std::vector<Ask> asks = {
      {"POST", "/api/anpr?pretty=false", part("image") + "--b0undary--\r\n", form},
      {"POST", "/api/anpr/batch?pretty=false", part("images") + "--b0undary--\r\n", form},
      {"GET", "/api/history?limit=5&pretty=false", "", "", true},
      {"GET", "/api/alerts/count?pretty=false", "", "", true},
      {"POST", "/api/watchlist?pretty=false", R"({"plate": "HELD1"})", "application/json"},
  };
  // One stored before: its row and files stay as they are.
  ASSERT_EQ(send("POST", asks[0].target, asks[0].body, form).status, 200);

  const fs::path db_file = home_.zantrel_dir() / "server_history.db";
  const fs::path images = home_.zantrel_dir() / "results" / "images";
  auto listing = [&] { return file_names(images); };
  const std::set<std::string> files_before = listing();
  struct Hold {
    const char* what;
    const char* begin;
    bool reader;
  };
  for (const Hold& hold : {Hold{"a writer's lock", "BEGIN EXCLUSIVE;", false},
                           Hold{"a reader's lock", "BEGIN; SELECT count(*) FROM detections;", true}}) {
    SCOPED_TRACE(hold.what);
    std::vector<http::Response> answers(asks.size());
    {
      const StoreHolder holder(db_file, hold.begin);
      std::vector<std::thread> clients;
      for (std::size_t i = 0; i < asks.size(); ++i)
        clients.emplace_back([&, i] { answers[i] = send(asks[i].method, asks[i].target, asks[i].body, asks[i].type); });
      for (auto& c : clients) c.join();
    }
    for (std::size_t i = 0; i < asks.size(); ++i) {
      const http::Response& a = answers[i];
      SCOPED_TRACE(asks[i].method + " " + asks[i].target + ": " + std::to_string(a.status) + " " + a.body);
      if (hold.reader && asks[i].may_read && a.status == 200) continue;
      EXPECT_EQ(a.status, 503);
      EXPECT_EQ(a.header("Retry-After"), "1");
    }
    const Json refused = parse_json(answers[0].body);
    EXPECT_EQ(refused["success"], false);
    EXPECT_NE(refused["error"].get<std::string>().find("store is busy"), std::string::npos);
    EXPECT_EQ(listing(), files_before);
  }
  EXPECT_NE(server.out().find("History store busy"), std::string::npos);

  // The store and its folder as before the locks: one detection, its files,
  // no watchlist entry; then the next upload is stored.
  EXPECT_EQ(parse_json(send("GET", "/api/history?pretty=false").body).size(), 1u);
  EXPECT_EQ(parse_json(send("GET", "/api/watchlist?pretty=false").body).size(), 0u);
  const http::Response after = send("POST", asks[0].target, asks[0].body, form);
  ASSERT_EQ(after.status, 200) << after.body;
  EXPECT_EQ(parse_json(after.body)["detection_id"], 2);
  EXPECT_EQ(parse_json(send("GET", "/api/history?pretty=false").body).size(), 2u);
  EXPECT_GT(listing().size(), files_before.size());
}

}  // namespace
}  // namespace zantrel::server::test
