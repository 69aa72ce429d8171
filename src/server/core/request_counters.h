#pragma once
// What a server has served so far: when it started, the images it
// recognised and the recognition requests that failed. Any thread may read
// and count.
#include <atomic>
#include <cstdint>
#include <string>

namespace zantrel::server {

class RequestCounters {
 public:
  RequestCounters();
  RequestCounters(const RequestCounters&) = delete;
  RequestCounters& operator=(const RequestCounters&) = delete;

  // Wall-clock seconds when the server's services were made.
  double start_time() const { return start_time_; }
  // Images recognised ("requests_served"), and failed recognition requests
  // ("errors").
  int64_t recognised() const { return recognised_.load(); }
  int64_t failed() const { return failed_.load(); }
  void count_recognised() { ++recognised_; }
  void count_failed() { ++failed_; }

 private:
  const double start_time_;
  std::atomic<int64_t> recognised_{0};
  std::atomic<int64_t> failed_{0};
};

// The package version text.
extern const std::string _pkg_version;

}  // namespace zantrel::server
