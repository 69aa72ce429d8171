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

  const double start_time;                // wall-clock seconds when the server's services were made
  std::atomic<int64_t> request_count{0};  // images recognised
  std::atomic<int64_t> error_count{0};    // failed recognition requests
};

// The package version text.
extern const std::string _pkg_version;

}  // namespace zantrel::server
