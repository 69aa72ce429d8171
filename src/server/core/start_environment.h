#pragma once
// What the server takes from its process's environment: read once, when
// its services are made (Administration::environment), never per request.
//
//   const StartEnvironment env = StartEnvironment::read();
//   mmc.set_up(settings, env.service_account);
#include <filesystem>
#include <optional>
#include <string>

#include "net/url_guard.h"
#include "server/core/vehicle_attributes.h"

namespace zantrel::server {

struct StartEnvironment {
  // The settings folder (settings::get_config_dir()), and the settings file
  // in it that settings made in memory are saved to.
  std::string config_dir;
  std::filesystem::path settings_file;
  // ZANTREL_ANPR_STARTED_BY: who started the server, when said.
  std::optional<std::string> started_by;
  // The vehicle-attribute service account (ZANTREL_MMC_USER_ID,
  // ZANTREL_MMC_SIGNATURE).
  MmcCredentials service_account;
  // ZANTREL_URL_FETCH_ALLOW: the addresses the URL routes and tools may
  // fetch from besides public ones.
  net::FetchPolicy url_fetch;
  // ZANTREL_URL_FETCH_NAME_SERVERS as written ("": those of
  // /etc/resolv.conf): the name servers the fetch loops ask, which read it
  // (net/name_lookups.h).
  std::string url_fetch_name_servers;

  static StartEnvironment read();
};

}  // namespace zantrel::server
