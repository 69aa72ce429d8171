#pragma once
// The health monitor: a background thread ("health-monitor") that checks at
// a fixed interval whether a detector and a recogniser are loaded, logs
// failures and recoveries, and after `max_failures` failed checks in a row
// drops and reloads the models (Administration::reload_models).
//
//   Administration::start_health_monitor(admin, interval, max_failures);   // makes and starts one
//   ...
//   ...
//   monitor->stop();   // returns within about 5 s, even during a reload
//
// check() may be called from any thread. A failure inside one round is
// logged and the loop goes on. When stop() gives up after 5 s the thread is
// left to finish on its own; it then touches only its own shared record and
// the administration (with the services it refers to), which the thread
// keeps alive until it ends.
#include <cstdint>
#include <memory>
#include <optional>

#include "common/json.h"
#include "server/core/administration.h"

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

class HealthMonitor {
 public:
  // `admin` gives the checks their status and reloads the models; `log`
  // takes the monitor's lines. Give it a pointer that keeps what it refers
  // to alive (an aliasing pointer into the services' owner): a reload that
  // outlasts stop() still uses them. `interval` (seconds) and
  // `max_failures` are health.interval and health.max_failures of the
  // settings; the log lines show a whole number without decimals.
  HealthMonitor(const std::shared_ptr<Administration>& admin, ServerLog& log, double interval, double max_failures);
  // Stops the monitor (see stop()).
  ~HealthMonitor();
  HealthMonitor(const HealthMonitor&) = delete;
  HealthMonitor& operator=(const HealthMonitor&) = delete;

  // Starts the thread and logs "Health monitor started (interval=…s,
  // max_failures=…)". The first check runs one interval later. A second
  // call does nothing.
  void start();
  // Ends the loop; waits at most 5 s for the thread. Logs nothing.
  void stop();
  // Reads the state; changes nothing.
  HealthCheckReport check() const;

  int64_t consecutive_failures() const;

 private:
  struct Shared;
  static void _run(const std::shared_ptr<Shared>& shared);
  static void _run_round(Shared& shared);
  static void _reload_models(Shared& shared);

  std::shared_ptr<Shared> shared_;
  std::weak_ptr<Administration> owner_;
};

}  // namespace zantrel::server
