#pragma once
// A read-only view of a running server, for health and status answers
// (GET /api/health, GET /api/health/check, the MCP tool server_status, the
// health monitor's checks): what they read of the settings, the models, the
// vehicle attributes, the counters, the records, the environment and the
// health monitor, and nothing they could change: it holds each service as
// const, so it reaches only their const functions. Made by
// Services::status(); it refers to the services, which must outlive it. Any
// thread may use it.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "server/core/health_monitor.h"
#include "server/core/model_slots.h"
#include "server/core/records.h"
#include "server/core/request_counters.h"
#include "server/core/start_environment.h"
#include "server/core/vehicle_attributes.h"
#include "settings/live_settings.h"

namespace zantrel::server {

class ServerStatus {
 public:
  // The services it reads, and where they show the health monitor that
  // runs for them.
  ServerStatus(const settings::LiveSettings& config, const ModelSlots& models, const VehicleAttributes& mmc,
               const RequestCounters& counters, const Records& records, const StartEnvironment& environment,
               const MonitorShown& monitor)
      : config_(config),
        models_(models),
        mmc_(mmc),
        counters_(counters),
        records_(records),
        environment_(environment),
        monitor_(monitor) {}

  // The typed settings of the moment.
  std::shared_ptr<const settings::Settings> settings() const { return config_.settings(); }
  // A detector is loaded (what the health answer's "models_loaded" says);
  // both models are (what the health monitor checks); the region.
  bool detector_loaded() const { return models_.detector() != nullptr; }
  bool models_loaded() const { return models_.loaded(); }
  std::string region() const { return models_.default_region(); }
  // When the services were made (wall-clock seconds), images recognised,
  // failed recognition requests.
  double start_time() const { return counters_.start_time(); }
  int64_t recognised() const { return counters_.recognised(); }
  int64_t failed() const { return counters_.failed(); }
  // The vehicle-attribute client and its quota.
  bool vehicle_attributes_available() const { return mmc_.available(); }
  bool quota_exhausted() const { return mmc_.quota_exhausted(); }
  MmcQuota::Figures quota_figures() const { return mmc_.quota_figures(); }
  // The process environment as it was when the services were made.
  const StartEnvironment& environment() const { return environment_; }
  // Whether the pictures of new detections are being saved (false while the
  // disk of the results folder is below its free-space floor, as the last
  // check found it, at start-up or before a detection's pictures:
  // Records::images_saved).
  bool images_saved() const { return records_.images_saved(); }
  // What a health check reads (the health monitor's figures).
  HealthReading health_reading() const {
    return {models_loaded(), images_saved(), start_time(), recognised(), failed()};
  }
  // The health monitor's report, while one runs.
  std::optional<HealthCheckReport> health_check() const {
    if (const auto monitor = monitor_.get().lock(); monitor && monitor->running()) return monitor->check();
    return std::nullopt;
  }

 private:
  const settings::LiveSettings& config_;
  const ModelSlots& models_;
  const VehicleAttributes& mmc_;
  const RequestCounters& counters_;
  const Records& records_;
  const StartEnvironment& environment_;
  const MonitorShown& monitor_;
};

}  // namespace zantrel::server
