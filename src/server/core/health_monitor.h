#pragma once
// The health monitor: a background thread ("health-monitor") that checks at
// a fixed interval whether a detector and a recogniser are loaded, logs
// failures and recoveries, and after `max_failures` failed checks in a row
// drops and reloads the models.
//
//   auto monitor = Services::start_health_monitor(services, interval, max_failures);
//   ...
//   monitor->stop();   // returns within about 5 s, even during a reload
//
// It knows the server only through the two functions it is made with: what
// a check reads (HealthReading) and the reload. Whoever makes it owns it
// (the application); the services it watches refer to it only weakly, to
// show it to their status view (MonitorShown).
//
// check() may be called from any thread. A failure inside one round is
// logged and the loop goes on. When stop() gives up after 5 s the thread is
// left to finish on its own; it then touches only its own shared record,
// its two functions and the log, which it keeps while it runs (the
// functions keep what they refer to alive).
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "common/json.h"
#include "server/core/server_log.h"
#include "server/core/shared_slot.h"

namespace zantrel::server {

// model_loaded, images_saved, consecutive_failures, uptime, requests_served,
// errors, pid, memory_mb, healthy, in that order; pid and memory_mb are left
// out when the process figures could not be read. healthy follows the
// models alone: a server whose disk is below the free-space floor
// (images_saved false) still recognises and stores detections, so the
// monitor neither counts it as a failure nor reloads for it.
struct HealthCheckReport {
  bool model_loaded = false;
  bool images_saved = true;  // Records::images_saved
  int64_t consecutive_failures = 0;
  double uptime = 0;  // seconds since the state's start_time, 2 decimals
  int64_t requests_served = 0;
  int64_t errors = 0;
  std::optional<int64_t> pid;
  std::optional<Json> memory_mb;  // peak resident set size / 1024, 1 decimal (integer 0 when unknown)
  bool healthy = false;

  Json to_json() const;
};

// What a check reads of the server: both models loaded, pictures being
// saved, when the services were made (wall-clock seconds), images
// recognised and failed recognition requests.
struct HealthReading {
  bool models_loaded = false;
  bool images_saved = true;
  double start_time = 0;
  int64_t recognised = 0;
  int64_t failed = 0;
};

class HealthMonitor {
 public:
  using Read = std::function<HealthReading()>;
  // Drops and reloads the models; true when they loaded.
  using Reload = std::function<bool()>;

  // `read` gives the checks their figures and `reload` reloads the models;
  // `log` takes the monitor's lines. A reload that outlasts stop() still
  // uses them: give functions that keep what they refer to, the log among
  // it, alive. `interval` (seconds) and `max_failures` are health.interval
  // and health.max_failures of the settings; the log lines show a whole
  // number without decimals.
  HealthMonitor(Read read, Reload reload, ServerLog& log, double interval, double max_failures);
  // Stops the monitor (see stop()).
  ~HealthMonitor();
  HealthMonitor(const HealthMonitor&) = delete;
  HealthMonitor& operator=(const HealthMonitor&) = delete;

  // Starts the thread and logs "Health monitor started (interval=…s,
  // max_failures=…)". The first check runs one interval later. A second
  // call, or one after stop(), does nothing.
  void start();
  // Ends the loop; waits at most 5 s for the thread. Logs nothing.
  void stop();
  // Started and not stopped.
  bool running() const;
  // Reads the state; changes nothing.
  HealthCheckReport check() const;

  int64_t consecutive_failures() const;

 private:
  struct Shared;
  static void _run(const std::shared_ptr<Shared>& shared);
  static void _run_round(Shared& shared);
  static void _reload_models(Shared& shared);

  std::shared_ptr<Shared> shared_;
};

// Where a server's services show their status view the health monitor that
// runs for them: the one started last, while its owner holds it.
using MonitorShown = Synchronized<std::weak_ptr<const HealthMonitor>>;

}  // namespace zantrel::server
