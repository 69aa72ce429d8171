#pragma once
// The server's administration: the live settings, the models and the
// vehicle-attribute client as administrative work replaces them (model
// loading, a model or region switch, a back-end switch, the health
// monitor's reload), the lock that orders that work, and the health monitor.
//
//   Administration admin(config, models, mmc, counters, log);
//   init_models(admin, *config.settings());     // model_loading.h
//
// Its members are references to the services it administers, which must
// outlive it, and what it owns. The administrative routes that replace a
// model or the vehicle-attribute client (PUT /api/models, PUT
// /api/mmc/backend) and the health monitor's reload take its lock;
// recognition requests and health checks never do.
#include <mutex>

#include "server/core/mmc_engine.h"
#include "server/core/model_slots.h"
#include "server/core/request_counters.h"
#include "server/core/server_log.h"
#include "server/core/shared_slot.h"
#include "server/core/start_environment.h"
#include "settings/live_settings.h"

namespace zantrel::server {

class HealthMonitor;

class Administration {
 public:
  Administration(settings::LiveSettings& config, ModelSlots& models, VehicleAttributes& mmc,
                 RequestCounters& counters, ServerLog& log)
      : config(config), models(models), mmc(mmc), counters(counters), log(log) {}
  Administration(const Administration&) = delete;
  Administration& operator=(const Administration&) = delete;

  settings::LiveSettings& config;  // the settings tree of the running server
  ModelSlots& models;
  VehicleAttributes& mmc;
  RequestCounters& counters;  // read by the health monitor's checks
  ServerLog& log;
  // The process environment as it was when the services were made; set
  // again only before serving (tests).
  StartEnvironment environment = StartEnvironment::read();

  // Serialises model loading, vehicle-attribute client set-up and every
  // administrative sequence built on them (model switch, back-end switch,
  // the health monitor's reload). Re-entrant, so such a sequence may hold it
  // around init_models, which takes it itself.
  std::recursive_mutex admin_mutex;
  // The health monitor the application started, or none.
  SharedSlot<HealthMonitor> health_monitor;
};

}  // namespace zantrel::server
