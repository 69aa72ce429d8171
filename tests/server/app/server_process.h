#pragma once
// The za-anpr-server program as a child process for tests, and a free port
// on 127.0.0.1 to give it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app_test_support.h"
#include "common/process.h"
#include "fixtures/free_ports.h"

namespace zantrel::server::test {
using namespace std::chrono_literals;

// A free port on 127.0.0.1 for a program to bind (free_ports.h), or, with
// `listen`, a socket listening at one (a taken port).
class LocalPort {
 public:
  explicit LocalPort(bool listen) : fd_(listen ? ::socket(AF_INET, SOCK_STREAM, 0) : -1) {
    if (!listen) {
      port_ = testkit::port_for_later();
      return;
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int yes = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd_, 1) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      throw std::runtime_error("no free port");
    port_ = ntohs(a.sin_port);
  }
  ~LocalPort() { release(); }
  void release() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int port() const { return port_; }

 private:
  int fd_;
  int port_ = 0;
};

// The program the tests start: this build's, or the one
// ZANTREL_TEST_SERVER_PROGRAM names (another build's, to see a test fail
// on the program before a change).
inline std::string server_program() {
  const char* other = std::getenv("ZANTREL_TEST_SERVER_PROGRAM");
  return other && *other ? other : ZANTREL_SERVER_PROGRAM;
}

// The program, its output in files.
class ServerProcess {
 public:
  // `launcher`: a command that runs the program (its arguments before the
  // program's path), e.g. {"prlimit", "--nofile=200"}.
  explicit ServerProcess(std::vector<std::string> args, process::EnvChanges env = {},
                         std::vector<std::string> launcher = {}) {
    std::vector<std::string> argv = std::move(launcher);
    argv.push_back(server_program());
    argv.insert(argv.end(), args.begin(), args.end());
    child_.emplace(process::spawn(argv, {.env = std::move(env),
                                         .new_session = true,
                                         .in = process::Stream::null(),
                                         .out = process::Stream::truncate_to(out_file()),
                                         .err = process::Stream::truncate_to(err_file())}));
  }
  ~ServerProcess() {
    if (child_) child_->terminate_then_kill(10s);
  }

  std::string out() const { return testkit::read_file(out_file()); }
  std::string err() const { return testkit::read_file(err_file()); }
  std::vector<std::string> out_lines() const {
    std::vector<std::string> lines;
    std::string text = out();
    for (size_t start = 0; start < text.size();) {
      size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      lines.push_back(text.substr(start, end - start));
      start = end + 1;
    }
    return lines;
  }
  // Waits until standard output holds `text` (true), or the program ended.
  bool wait_for_output(const std::string& text, std::chrono::seconds limit = 60s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (out().find(text) != std::string::npos) return true;
      if (!child_->running()) return out().find(text) != std::string::npos;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  std::optional<process::Status> wait(std::chrono::seconds limit = 30s) { return child_->wait_for(limit); }
  bool signal(int sig) { return child_->signal(sig); }
  // True when no process of the program's session is left.
  bool group_gone() const { return ::kill(-pid_, 0) != 0 && errno == ESRCH; }
  void remember_pid() { pid_ = child_->pid(); }
  pid_t pid() const { return child_->pid(); }

 private:
  std::filesystem::path out_file() const { return dir_ / "out.txt"; }
  std::filesystem::path err_file() const { return dir_ / "err.txt"; }
  testkit::TempDir dir_{"zantrel-server-program"};
  std::optional<process::Child> child_;
  pid_t pid_ = 0;
};

}  // namespace zantrel::server::test
