#pragma once
// Values the application fixes when it is built, from the `server` and
// `health` sections of the settings: the start-up reads the health values,
// the health answer and the thread endpoints read `threads`, and a thread-pool
// resize replaces it; the batch routes read `batch_pixels`.
#include <atomic>
#include <cstdint>

#include "common/json.h"

namespace zantrel::server {

// The pixels one batch request may have decoded, all its pictures together,
// unless the settings say otherwise (server.batch_megapixels).
inline constexpr int64_t kDefaultBatchPixels = 400'000'000;

struct AppScope {
  std::atomic<int> threads{4};
  int64_t batch_pixels = kDefaultBatchPixels;
  bool health_enabled = true;
  Json health_interval = 30;
  Json health_max_failures = 3;
};

}  // namespace zantrel::server
