#include "server/core/health_monitor.h"

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "common/errors.h"
#include "common/text_format.h"
#include "server/core/model_loading.h"
#include "server/core/server_log.h"
#include "server/core/server_state.h"
#include "server/core/settings_values.h"

namespace zantrel::server {


struct HealthMonitor::Shared {
  Shared(ConfigStore& c, const Json& i, const Json& m) : config(c), interval(i), max_failures(m) {}

  ConfigStore& config;
  const Json interval;
  const Json max_failures;
  std::atomic<int64_t> failures{0};

  std::mutex mutex;
  std::condition_variable changed;
  bool stop_requested = false;
  bool finished = false;
  std::thread thread;

  // Waits one interval; true when stop was asked for (before or during it).
  bool wait_interval() {
    std::unique_lock lock(mutex);
    const double seconds = std::clamp(interval.get<double>(), 0.0, 1e7);
    const auto span = std::chrono::duration<double>(seconds);
    changed.wait_for(lock, span, [this] { return stop_requested; });
    return stop_requested;
  }
};

namespace {

double wall_seconds() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

HealthCheckReport make_report(int64_t failures) {
  HealthCheckReport r;
  const RequestSnapshot models{state.detector.load(), state.ocr.load(), nullptr, nullptr};
  r.model_loaded = models.models_loaded();
  r.consecutive_failures = failures;
  r.uptime = round_half_even(wall_seconds() - state.start_time, 2);
  r.requests_served = state.request_count.load();
  r.errors = state.error_count.load();
  r.pid = static_cast<int64_t>(::getpid());
  struct rusage usage {};
  if (::getrusage(RUSAGE_SELF, &usage) == 0)
    r.memory_mb = round_half_even(static_cast<double>(usage.ru_maxrss) / 1024.0, 1);
  else
    r.memory_mb = 0;
  r.healthy = r.model_loaded;
  return r;
}

}  // namespace

Json HealthCheckReport::to_json() const {
  Json j = Json::object();
  j["model_loaded"] = model_loaded;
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
  const HealthCheckReport report = make_report(m.failures.load());
  if (report.healthy) {
    if (m.failures.load() > 0) add_log("Health recovered", "success");
    m.failures = 0;
    return;
  }
  const int64_t failures = ++m.failures;
  add_log("Health check failed (" + std::to_string(failures) + "/" + display(m.max_failures) +
              "): model=" + (report.model_loaded ? "OK" : "MISSING"),
          "warning");
  if (static_cast<double>(failures) >= m.max_failures.get<double>()) {
    add_log("Max failures reached -- attempting model reload...", "error");
    _reload_models(m);
  }
}

void HealthMonitor::_reload_models(Shared& m) {
  try {
    std::lock_guard admin(admin_mutex());
    state.detector.reset();
    state.ocr.reset();
    if (init_models(*m.config.settings())) {
      m.failures = 0;
      add_log("Model reload successful", "success");
    } else {
      add_log("Model reload failed -- will retry next interval", "error");
    }
  } catch (const std::exception& e) {
    add_log("Model reload exception: " + detail::error_message(e), "error");
  }
}

void HealthMonitor::_run(const std::shared_ptr<Shared>& m) {
  pthread_setname_np(pthread_self(), "health-monitor");
  while (!m->wait_interval()) {
    try {
      _run_round(*m);
    } catch (const std::exception& e) {
      add_log("Health monitor error: " + detail::error_message(e), "error");
    } catch (...) {
      add_log("Health monitor error: unknown failure", "error");
    }
  }
  {
    std::lock_guard lock(m->mutex);
    m->finished = true;
  }
  m->changed.notify_all();
}

HealthMonitor::HealthMonitor(ConfigStore& config, const Json& interval, const Json& max_failures)
    : shared_(std::make_shared<Shared>(config, interval, max_failures)) {
  if (!interval.is_number()) throw TypeError("interval must be a number, not " + display(interval));
  if (!max_failures.is_number()) throw TypeError("max_failures must be a number, not " + display(max_failures));
}

HealthMonitor::~HealthMonitor() { stop(); }

void HealthMonitor::start() {
  {
    std::lock_guard lock(shared_->mutex);
    if (shared_->thread.joinable() || shared_->stop_requested) return;
    shared_->thread = std::thread([s = shared_] { _run(s); });
  }
  add_log("Health monitor started (interval=" + display(shared_->interval) +
              "s, max_failures=" + display(shared_->max_failures) + ")",
          "info");
}

void HealthMonitor::stop() {
  std::thread thread;
  bool finished = false;
  {
    std::unique_lock lock(shared_->mutex);
    shared_->stop_requested = true;
    shared_->changed.notify_all();
    if (!shared_->thread.joinable()) return;
    finished = shared_->changed.wait_for(lock, std::chrono::seconds(5), [this] { return shared_->finished; });
    thread = std::move(shared_->thread);
  }
  if (finished) thread.join();
  else thread.detach();  // still in a reload: it ends on its own
}

HealthCheckReport HealthMonitor::check() const { return make_report(shared_->failures.load()); }

int64_t HealthMonitor::consecutive_failures() const { return shared_->failures.load(); }

}  // namespace zantrel::server
