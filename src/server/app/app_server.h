#pragma once
// Running the application on an HTTP server: start-up, bind, serve until
// asked to stop, shut-down.
//
//   auto app = create_app(config);
//   serve_app(*app, "127.0.0.1", 8000);   // blocks; Ctrl+C or SIGTERM ends it
//
// This is what a foreground server runs in its own process (the
// za-anpr-server program and the server control's foreground start).
// Embedders and tests that stop it themselves use AppServer:
//
//   AppServer server(*app, "127.0.0.1", 0);
//   std::thread runner([&] { server.run(); });
//   server.wait_until_serving(10s);  ... server.port() ...
//   server.stop();
//   runner.join();
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "server/app/create_app.h"

namespace zantrel::server {

class AppServer {
 public:
  AppServer(Application& app, std::string host, int port);
  AppServer(const AppServer&) = delete;
  AppServer& operator=(const AppServer&) = delete;

  // Runs the application's start-up, binds host:port (port 0: any free
  // port), serves until stop(), stops the HTTP server (open streams are
  // told at once and end; requests in progress finish) and runs the
  // shut-down. A start-up failure throws StartupError and nothing is shut
  // down; a bind failure throws web::BindError after the shut-down has run.
  // A stop() before serving began skips serving: the shut-down follows the
  // start-up at once. Call it once.
  void run();
  // Asks run() to end. Returns at once; safe from any thread and at any
  // time (before run() too), but not from a signal handler.
  void stop();

  // Waits until the server accepts connections (true) or run() has ended
  // without serving (false), at most `timeout`.
  bool wait_until_serving(std::chrono::milliseconds timeout);
  // The bound port while serving; 0 before.
  int port() const;

 private:
  Application& app_;
  const std::string host_;
  const int requested_port_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  bool stop_requested_ = false;
  bool serving_ = false;
  bool finished_ = false;
  int port_ = 0;
};

// AppServer::run with SIGINT and SIGTERM turned into stop() while it runs;
// the earlier signal dispositions are put back when it returns. One at a
// time per process.
void serve_app(Application& app, const std::string& host, int port);

}  // namespace zantrel::server
