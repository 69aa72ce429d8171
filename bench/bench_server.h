#pragma once
// The server application on 127.0.0.1 (a free port) for benches that send it
// requests: create_app with the default settings, `workers` recognition
// workers, vehicle attributes and the health monitor off, served on a thread
// of its own until the object ends. The models come from whatever model
// service the bench has set up.
#include <chrono>
#include <memory>
#include <thread>

#include "server/app/app_server.h"
#include "server/core/server_context.h"
#include "settings/server_config.h"

namespace zantrel::bench {

class BenchServer {
 public:
  explicit BenchServer(int workers) {
    settings::ServerConfig config = settings::get_default_config();
    config["server"]["threads"] = workers;
    config["mmc"]["enabled"] = false;
    config["health"]["enabled"] = false;
    app_ = server::create_app(config);
    server_ = std::make_unique<server::AppServer>(*app_, "127.0.0.1", 0);
    runner_ = std::thread([this] { server_->run(); });
    up_ = server_->wait_until_serving(std::chrono::seconds(60)) && app_->context().state.snapshot().models_loaded();
  }
  BenchServer(const BenchServer&) = delete;
  BenchServer& operator=(const BenchServer&) = delete;
  ~BenchServer() { stop(); }

  // Stops serving (the state stays as the shut-down leaves it).
  void stop() {
    server_->stop();
    if (runner_.joinable()) runner_.join();
  }

  // Serving, with its models loaded.
  bool up() const { return up_; }
  // The application's server context (its state, log, pool).
  server::ServerContext& context() { return app_->context(); }
  int port() const { return server_->port(); }

 private:
  std::unique_ptr<server::Application> app_;
  std::unique_ptr<server::AppServer> server_;
  std::thread runner_;
  bool up_ = false;
};

}  // namespace zantrel::bench
