/*
 * Runs an Application on an HTTP server through one mutex and one condition variable: run() serves
 * until stop() sets stop_requested_, and wait_until_serving() and port() read serving_, finished_
 * and port_ under that lock. serve_app adds a SIGINT/SIGTERM hook. Its handler only writes a byte
 * into a process-wide pipe, and a watcher thread reads the byte and calls stop(), because stop()
 * takes a mutex.
 */
#include "server/app/app_server.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <fcntl.h>
#include <thread>

#include "common/errors.h"
#include "server/http/server.h"

namespace zantrel::server {

AppServer::AppServer(Application& app, std::string host, int port)
    : app_(app), host_(std::move(host)), requested_port_(port) {}

void AppServer::run() {
  // Runs on every exit from run(), throws included, so a thread in wait_until_serving wakes with
  // finished_ set instead of waiting out its timeout.
  struct Finished {
    AppServer& self;
    ~Finished() {
      {
        std::lock_guard lock(self.mutex_);
        self.serving_ = false;
        self.finished_ = true;
      }
      self.cv_.notify_all();
    }
  } finished{*this};

  app_.startup();
  bool skip;
  {
    std::lock_guard lock(mutex_);
    skip = stop_requested_;
  }
  if (!skip) {
    std::unique_ptr<web::Server> server;
    try {
      server = std::make_unique<web::Server>(app_.routes(), app_.server_options(host_, requested_port_));
      server->bind();
    } catch (...) {
      // The bind failure is what the caller hears of, also if shut-down fails.
      try {
        app_.shutdown();
      } catch (...) {
      }
      throw;
    }
    server->start();
    {
      std::unique_lock lock(mutex_);
      port_ = server->port();
      serving_ = true;
      cv_.notify_all();
      // port_ and serving_ are set in the same locked section, so a waiter never sees serving_
      // with port_ still 0; the predicate also covers a stop() that came earlier.
      cv_.wait(lock, [&] { return stop_requested_; });
    }
    server->stop();
    server.reset();
  }
  app_.shutdown();
}

void AppServer::stop() {
  {
    std::lock_guard lock(mutex_);
    stop_requested_ = true;
  }
  cv_.notify_all();
}

bool AppServer::wait_until_serving(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  cv_.wait_for(lock, timeout, [&] { return serving_ || finished_; });
  return serving_;
}

int AppServer::port() const {
  std::lock_guard lock(mutex_);
  return serving_ ? port_ : 0;
}

// ---------------------------------------------------------------- signals

namespace {

// The handler only writes one byte into this pipe; a watcher thread turns
// it into AppServer::stop(). The pipe is made once and never closed, so a
// handler still running on some thread never writes into a reused
// descriptor. Process-wide: a signal handler can reach nothing else.
int g_signal_pipe[2] = {-1, -1};

extern "C" void on_stop_signal(int) {
  // write() may change errno under the code the signal interrupted.
  const int saved = errno;
  const char byte = 's';
  [[maybe_unused]] auto n = ::write(g_signal_pipe[1], &byte, 1);
  errno = saved;
}

void open_signal_pipe() {
  static const int made = [] {
    // The static initialiser creates the pipe once per process and keeps the error, so each later
    // call throws the same OsError; non-blocking writes keep the handler from blocking on a full
    // pipe.
    if (::pipe2(g_signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return errno;
    return 0;
  }();
  if (made != 0) throw OsError(made);
  char bytes[64];
  // Discards bytes left from an earlier serve_app, so an old signal cannot stop the new server at
  // once.
  while (::read(g_signal_pipe[0], bytes, sizeof bytes) > 0) {
  }
}

class SignalWatch {
 public:
  explicit SignalWatch(AppServer& server) {
    open_signal_pipe();
    struct sigaction action {};
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &action, &saved_int_);
    ::sigaction(SIGTERM, &action, &saved_term_);
    thread_ = std::thread([&server] { watch(server); });
  }
  ~SignalWatch() {
    ::sigaction(SIGINT, &saved_int_, nullptr);
    ::sigaction(SIGTERM, &saved_term_, nullptr);
    const char byte = 'q';
    [[maybe_unused]] auto n = ::write(g_signal_pipe[1], &byte, 1);
    thread_.join();
  }

 private:
  static void watch(AppServer& server) {
    for (;;) {
      pollfd p{g_signal_pipe[0], POLLIN, 0};
      // EINTR loops back to poll; any other poll error ends the watcher, and signals then no
      // longer stop the server.
      if (::poll(&p, 1, -1) < 0 && errno != EINTR) return;
      char bytes[16];
      const ssize_t n = ::read(g_signal_pipe[0], bytes, sizeof bytes);
      for (ssize_t i = 0; i < n; ++i) {
        // The destructor's 'q' ends the thread; every other byte calls stop().
        if (bytes[i] == 'q') return;
        server.stop();
      }
    }
  }

  struct sigaction saved_int_ {};
  struct sigaction saved_term_ {};
  std::thread thread_;
};

}  // namespace

void serve_app(Application& app, const std::string& host, int port) {
  AppServer server(app, host, port);
  SignalWatch signals(server);
  server.run();
}

}  // namespace zantrel::server
