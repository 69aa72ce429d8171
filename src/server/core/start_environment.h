#pragma once
// What the server takes from its process's environment: read once, when
// its services are made (Administration::environment), never per request.
//
//   const StartEnvironment env = StartEnvironment::read();
//   mmc.set_up(settings, env.service_account);
#include <optional>
#include <string>

#include "server/core/vehicle_attributes.h"

namespace zantrel::server {

struct StartEnvironment {
  // The settings folder (settings::get_config_dir()).
  std::string config_dir;
  // ZANTREL_ANPR_STARTED_BY: who started the server, when said.
  std::optional<std::string> started_by;
  // The vehicle-attribute service account (ZANTREL_MMC_USER_ID,
  // ZANTREL_MMC_SIGNATURE).
  MmcCredentials service_account;

  static StartEnvironment read();
};

}  // namespace zantrel::server
