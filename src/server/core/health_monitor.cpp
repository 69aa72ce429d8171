/*
 * A background thread waits one interval, reads the server's figures through the Read function and
 * counts unhealthy rounds in a row in an atomic counter. When that count reaches max_failures, it
 * calls Reload and resets the count if the reload succeeds. Everything the thread touches lives in
 * a Shared record that the thread holds by shared_ptr, so a thread left running by stop() still
 * has it. The mutex and condition variable carry stop_requested to the thread and finished back to
 * stop().
 */
#include "server/core/health_monitor.h"

#include <cmath>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "common/clock.h"
#include "common/errors.h"
#include "common/text_format.h"
#include "server/core/settings_values.h"

namespace zantrel::server {

namespace {

// A setting's number as the log lines show it: a whole number without
// decimals ("30"), another as JSON writes it ("0.05").
std::string number_text(double x) {
  // The range check keeps the cast from overflowing. NaN, infinities and values of 1e15 or more go
  // through JSON instead; for example, 30.0 gives "30" and 0.05 gives "0.05".
  if (std::isfinite(x) && std::abs(x) < 1e15 && x == std::trunc(x)) return std::to_string(static_cast<int64_t>(x));
  return display(Json(x));
}

}  // namespace

struct HealthMonitor::Shared {
  Shared(Read r, Reload re, ServerLog& l, double i, double m)
      : read(std::move(r)), reload(std::move(re)), log(l), interval(i), max_failures(m) {}

  const Read read;      // (they keep what they refer to alive)
  const Reload reload;
  ServerLog& log;       // (kept alive with them)
  const double interval;
  const double max_failures;
  std::atomic<int64_t> failures{0};

  std::mutex mutex;  // guards stop_requested, finished and thread
  std::condition_variable changed;
  bool stop_requested = false;
  bool finished = false;
  std::thread thread;

  // Waits one interval; true when stop was asked for (before or during it).
  bool wait_interval() {
    std::unique_lock lock(mutex);
    // Clamping keeps a negative or huge interval out of wait_for; an interval of 0 or below makes
    // rounds run back to back.
    const double seconds = std::clamp(interval, 0.0, 1e7);
    const auto span = std::chrono::duration<double>(seconds);
    // With the predicate, a spurious wakeup does not end the wait early, and a stop requested
    // before the wait ends it at once.
    changed.wait_for(lock, span, [this] { return stop_requested; });
    return stop_requested;
  }
};

namespace {

HealthCheckReport make_report(const HealthReading& reading, int64_t failures) {
  HealthCheckReport r;
  r.model_loaded = reading.models_loaded;
  r.images_saved = reading.images_saved;
  r.consecutive_failures = failures;
  r.uptime = uptime_seconds(reading.start_time);
  r.requests_served = reading.recognised;
  r.errors = reading.failed;
  r.pid = static_cast<int64_t>(::getpid());
  struct rusage usage {};
  if (::getrusage(RUSAGE_SELF, &usage) == 0)
    r.memory_mb = round_half_even(static_cast<double>(usage.ru_maxrss) / 1024.0, 1);
  else
    r.memory_mb = 0;
  // Only the models decide health; images_saved is reported but never counted as a failure.
  r.healthy = r.model_loaded;
  return r;
}

}  // namespace

Json HealthCheckReport::to_json() const {
  Json j = Json::object();
  j["model_loaded"] = model_loaded;
  j["images_saved"] = images_saved;
  j["consecutive_failures"] = consecutive_failures;
  j["uptime"] = uptime;
  j["requests_served"] = requests_served;
  j["errors"] = errors;
  if (pid) {
    j["pid"] = *pid;
    j["memory_mb"] = memory_mb.value_or(Json(0));
  }
  j["healthy"] = healthy;
  return j;
}

void HealthMonitor::_run_round(Shared& m) {
  ServerLog& log = m.log;
  const HealthCheckReport report = make_report(m.read(), m.failures.load());
  if (report.healthy) {
    // Recovery is logged only when failed rounds came before it.
    if (m.failures.load() > 0) add_log(log, "Health recovered", "success");
    m.failures = 0;
    return;
  }
  // With max_failures 3, rounds log "1/3" and "2/3", and the third reloads. A failed reload leaves
  // the count at 3, so the next unhealthy round logs "4/3" and retries.
  const int64_t failures = ++m.failures;
  add_log(log, "Health check failed (" + std::to_string(failures) + "/" + number_text(m.max_failures) +
              "): model=" + (report.model_loaded ? "OK" : "MISSING"),
          "warning");
  // The comparison is done in double, so a max_failures of 2.5 triggers on the third failure.
  if (static_cast<double>(failures) >= m.max_failures) {
    add_log(log, "Max failures reached -- attempting model reload...", "error");
    _reload_models(m);
  }
}

void HealthMonitor::_reload_models(Shared& m) {
  ServerLog& log = m.log;
  try {
    // Only a successful reload clears the count; a failed or throwing one leaves it, so later
    // unhealthy rounds retry.
    if (m.reload()) {
      m.failures = 0;
      add_log(log, "Model reload successful", "success");
    } else {
      add_log(log, "Model reload failed -- will retry next interval", "error");
    }
  } catch (const std::exception& e) {
    add_log(log, "Model reload exception: " + detail::error_message(e), "error");
  }
}

void HealthMonitor::_run(const std::shared_ptr<Shared>& m) {
  pthread_setname_np(pthread_self(), "health-monitor");
  ServerLog& log = m->log;
  while (!m->wait_interval()) {
    try {
      _run_round(*m);
    } catch (const std::exception& e) {
      add_log(log, "Health monitor error: " + detail::error_message(e), "error");
    } catch (...) {
      add_log(log, "Health monitor error: unknown failure", "error");
    }
  }
  {
    std::lock_guard lock(m->mutex);
    // finished is set under the mutex before the notify, so stop()'s predicate wait cannot miss
    // it.
    m->finished = true;
  }
  m->changed.notify_all();
}

HealthMonitor::HealthMonitor(Read read, Reload reload, ServerLog& log, double interval, double max_failures)
    : shared_(std::make_shared<Shared>(std::move(read), std::move(reload), log, interval, max_failures)) {}

HealthMonitor::~HealthMonitor() { stop(); }

void HealthMonitor::start() {
  {
    std::lock_guard lock(shared_->mutex);
    if (shared_->thread.joinable() || shared_->stop_requested) return;
    // The thread keeps the shared record (with the functions and what they
    // keep alive): after a stop() that gave up waiting it may still be
    // reloading when the owner lets go of the monitor.
    shared_->thread = std::thread([s = shared_] { _run(s); });
  }
  add_log(shared_->log, "Health monitor started (interval=" + number_text(shared_->interval) +
              "s, max_failures=" + number_text(shared_->max_failures) + ")",
          "info");
}

void HealthMonitor::stop() {
  std::thread thread;
  bool finished = false;
  {
    std::unique_lock lock(shared_->mutex);
    shared_->stop_requested = true;
    shared_->changed.notify_all();
    // With no thread there is nothing to wait for, but stop_requested stays set, so a later
    // start() does nothing.
    if (!shared_->thread.joinable()) return;
    finished = shared_->changed.wait_for(lock, std::chrono::seconds(5), [this] { return shared_->finished; });
    thread = std::move(shared_->thread);
  }
  // Still in a reload: it ends on its own.
  if (!finished) thread.detach();
  else thread.join();
}

bool HealthMonitor::running() const {
  std::lock_guard lock(shared_->mutex);
  // This is false as soon as stop is requested, even while the thread is still finishing.
  return shared_->thread.joinable() && !shared_->stop_requested;
}

// Reads fresh figures and leaves the failure count untouched.
HealthCheckReport HealthMonitor::check() const { return make_report(shared_->read(), shared_->failures.load()); }

int64_t HealthMonitor::consecutive_failures() const { return shared_->failures.load(); }

}  // namespace zantrel::server
