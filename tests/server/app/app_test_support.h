#pragma once
// The server application in this process for tests: a temporary HOME, the
// model-service stand-in, no service account, and RunningApp, which serves
// an application on 127.0.0.1 at a free port on a thread of its own. Each
// application has its own server context.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "../core/core_test_support.h"
#include "net/http_client.h"
#include "server/app/app_server.h"
#include "server/app/create_app.h"
#include "server/core/health_monitor.h"
#include "server/core/recognition_pool.h"

namespace zantrel::server::test {

using Headers = std::vector<std::pair<std::string, std::string>>;

// Serves `app` until destroyed (or stop()); start-up runs on the runner's
// thread, as it would on a server's main thread.
class RunningApp {
 public:
  explicit RunningApp(Application& app, std::string host = "127.0.0.1")
      : server_(app, std::move(host), 0), thread_([this] {
          try {
            server_.run();
          } catch (...) {
            failure_ = std::current_exception();
          }
        }) {
    serving_ = server_.wait_until_serving(std::chrono::seconds(60));
    port_ = server_.port();
  }
  ~RunningApp() { stop(); }

  // Stops and waits for run() to end; rethrows what run() threw.
  void stop() {
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }
  void rethrow() {
    if (failure_) std::rethrow_exception(std::exchange(failure_, nullptr));
  }
  bool serving() const { return serving_; }
  int port() const { return port_; }
  std::string url(const std::string& target) const {
    return "http://127.0.0.1:" + std::to_string(port_) + target;
  }

  http::Response request(const std::string& method, const std::string& target, Headers headers = {},
                         std::string body = {}) {
    http::Request r;
    r.method = method;
    r.url = url(target);
    r.headers = std::move(headers);
    r.body = std::move(body);
    r.read_timeout = std::chrono::seconds(30);
    return http::send(r);
  }
  http::Response get(const std::string& target, Headers headers = {}) {
    return request("GET", target, std::move(headers));
  }

 private:
  AppServer server_;
  std::exception_ptr failure_;
  std::thread thread_;
  bool serving_ = false;
  int port_ = 0;
};

class AppTest : public ::testing::Test {
 protected:
  testkit::TempHome home_;
  testkit::ModelService service_;
  ServerVariablesUnset unset_;
  testkit::ScopedEnv started_by_{"ZANTREL_ANPR_STARTED_BY", std::nullopt};
  // A server context for tests that run parts of the server without an
  // application (an application has its own: Application::services()).
  std::shared_ptr<Services> services_ = fresh_services();
  Services& services = *services_;

  // The defaults, with the vehicle-attribute step off.
  static settings::ServerConfig config() {
    settings::ServerConfig c = settings::get_default_config();
    c["mmc"]["enabled"] = false;
    return c;
  }
};

}  // namespace zantrel::server::test
