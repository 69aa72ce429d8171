#pragma once
// The services of one running server, built together: the application owns
// one (and so do tests that need them all). Only the wiring takes it whole
// (create_app and register_all_routes), to hand each route family and core
// function the services it uses (docs/architecture.md has the table).
//
//   auto services = std::make_shared<Services>();
//   services->config.replace(settings::get_default_config());
//   services->admin.load_models();
//
// Members are made in this order and end in the reverse one: the
// administration first (its health monitor must have been stopped by its
// owner), then recognition (its pool shut down, letting its jobs end), then
// the services they refer to.
#include "server/core/administration.h"
#include "server/core/model_slots.h"
#include "server/core/recognition_service.h"
#include "server/core/records.h"
#include "server/core/request_counters.h"
#include "server/core/server_log.h"
#include "server/core/vehicle_attributes.h"
#include "settings/live_settings.h"

namespace zantrel::server {

struct Services {
  Services() = default;
  Services(const Services&) = delete;
  Services& operator=(const Services&) = delete;

  ServerLog log;
  settings::LiveSettings config;
  RequestCounters counters;
  ModelSlots models{log};
  VehicleAttributes mmc{log};
  Records records{config, log};
  Recognition recognition{config, models, mmc, records, counters, log};
  Administration admin{config, models, mmc, counters, records, log};
};

}  // namespace zantrel::server
