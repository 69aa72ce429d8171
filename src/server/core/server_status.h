#pragma once
// A read-only view of a running server, for health and status answers
// (GET /api/health, GET /api/health/check, the MCP tool server_status, the
// health monitor's checks): what they read of the settings, the models, the
// vehicle attributes, the counters, the records, the environment and the
// health monitor, and nothing they could change. Made by
// Administration::status(); it refers to the services, which must outlive
// it. Any thread may use it.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "server/core/administration.h"
#include "server/core/health_monitor.h"

namespace zantrel::server {

class ServerStatus {
 public:
  // The typed settings of the moment.
  std::shared_ptr<const settings::Settings> settings() const { return admin_.config_.settings(); }
  // A detector is loaded (what the health answer's "models_loaded" says);
  // both models are (what the health monitor checks); the region.
  bool detector_loaded() const { return admin_.models_.detector() != nullptr; }
  bool models_loaded() const { return admin_.models_.take().loaded(); }
  std::string region() const { return admin_.models_.default_region(); }
  // When the services were made (wall-clock seconds), images recognised,
  // failed recognition requests.
  double start_time() const { return admin_.counters_.start_time(); }
  int64_t recognised() const { return admin_.counters_.recognised(); }
  int64_t failed() const { return admin_.counters_.failed(); }
  // The vehicle-attribute client and its quota.
  bool vehicle_attributes_available() const { return admin_.mmc_.available(); }
  bool quota_exhausted() const { return admin_.mmc_.quota_exhausted(); }
  MmcQuota::Figures quota_figures() const { return admin_.mmc_.quota_figures(); }
  const StartEnvironment& environment() const { return admin_.environment(); }
  // Whether the pictures of new detections are being saved (false while the
  // disk of the results folder is below its free-space floor, as the last
  // check found it, at start-up or before a detection's pictures:
  // Records::images_saved).
  bool images_saved() const { return admin_.records_.images_saved(); }
  // The health monitor's report, when one runs.
  std::optional<HealthCheckReport> health_check() const {
    if (const auto monitor = admin_.health_monitor()) return monitor->check();
    return std::nullopt;
  }

 private:
  friend class Administration;
  explicit ServerStatus(const Administration& admin) : admin_(admin) {}
  const Administration& admin_;
};

}  // namespace zantrel::server
