#include "server/core/server_context.h"

#include "server/core/health_monitor.h"

namespace zantrel::server {

ServerContext::ServerContext() : local_mmc_factory(default_local_mmc_factory()) {
  // The recognition queues hand a picture to a worker of the pool of the
  // moment when one is free (PUT /api/threads replaces the pool).
  admission.set_runner([this] { return executor.workers(); },
                       [this](std::function<void()> job) { executor.post(std::move(job)); });
}

ServerContext::~ServerContext() {
  if (auto monitor = health_monitor.exchange(nullptr)) monitor->stop();
  if (auto pool = executor.exchange(nullptr)) pool->shutdown(true);
}

RecognitionPool& ServerContext::export_readers() {
  std::call_once(export_readers_once_, [this] {
    // Their kept memory goes back after the same idle time as the recognition workers'.
    export_readers_ = std::make_unique<RecognitionPool>(2, executor.idle_release());
  });
  return *export_readers_;
}

}  // namespace zantrel::server
