#pragma once
// The services of one running server, built together: the application owns
// one (and so do tests that need them all). Only the wiring takes it whole
// (create_app and register_all_routes), to hand each route family and core
// function the services it uses (docs/architecture.md has the table); it
// also makes the read-only status view and the health monitor of its
// services.
//
//   auto services = std::make_shared<Services>();
//   services->config.replace(settings::get_default_config());
//   services->admin.load_models();
//   auto monitor = Services::start_health_monitor(services, 30, 3);   // owned by the caller
//
// Members are made in this order and end in the reverse one: the
// administration first, then recognition (its pool shut down, letting its
// jobs end), then the services they refer to.
#include <memory>

#include "server/core/administration.h"
#include "server/core/health_monitor.h"
#include "server/core/model_slots.h"
#include "server/core/recognition_service.h"
#include "server/core/records.h"
#include "server/core/request_counters.h"
#include "server/core/server_log.h"
#include "server/core/server_status.h"
#include "server/core/vehicle_attributes.h"
#include "settings/live_settings.h"

namespace zantrel::server {

struct Services {
  Services() = default;
  Services(const Services&) = delete;
  Services& operator=(const Services&) = delete;

  // A read-only view of the services (server_status.h): it reaches them
  // only as const, and reports the health monitor started last while it
  // runs.
  ServerStatus status() const;

  // A health monitor of `services`, not started: its checks read their
  // status view, its reload is the administration's, and it keeps the
  // services alive while it lives. The status view does not report it.
  static std::shared_ptr<HealthMonitor> make_health_monitor(const std::shared_ptr<Services>& services,
                                                            double interval, double max_failures);
  // One made and started, which the status view reports while it runs and
  // its owner, the caller, holds it.
  static std::shared_ptr<HealthMonitor> start_health_monitor(const std::shared_ptr<Services>& services,
                                                             double interval, double max_failures);

  ServerLog log;
  settings::LiveSettings config;
  RequestCounters counters;
  ModelSlots models{log};
  VehicleAttributes mmc{log};
  Records records{config, log};
  Recognition recognition{config, models, mmc, records, counters, log};
  Administration admin{config, models, mmc, log};

 private:
  // The health monitor the status view reports (its own lock); the
  // services do not own it.
  MonitorShown monitor_;
};

}  // namespace zantrel::server
