#pragma once
// Values the application fixes when it is built, from the `server` and
// `health` sections of the settings: the start-up reads the health values,
// the health answer and the thread endpoints read `threads`, and a thread-pool
// resize replaces it.
#include <atomic>

#include "common/json.h"

namespace zantrel::server {

struct AppScope {
  std::atomic<int> threads{4};
  bool health_enabled = true;
  Json health_interval = 30;
  Json health_max_failures = 3;
};

}  // namespace zantrel::server
