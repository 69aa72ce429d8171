// The za-anpr-server program as a child process on 127.0.0.1: start-up in
// a fresh HOME, serving, SIGTERM and SIGINT, and the failures that end it
// with status 1.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <thread>
#include <vector>

#include "server_process.h"
#include "common/process.h"
#include "fixtures/anpr_models.h"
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

TEST_F(Program, AKilledServerLeavesNoStoredRowWithoutItsImages) {
  testkit::serve_v16_pipeline_models(service_);
  LocalPort free_port(false);
  const int port = free_port.port();
  ServerProcess server({"--host", "127.0.0.1", "--port", std::to_string(port)}, quiet_env());
  ASSERT_TRUE(server.wait_for_output("Server ready on")) << server.out() << server.err();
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

}  // namespace
}  // namespace zantrel::server::test
