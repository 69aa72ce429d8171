/*
 * Reads the process environment once into a StartEnvironment, along with the settings folder and
 * file.
 */
#include "server/core/start_environment.h"

#include <cstdlib>

#include "common/user_folders.h"
#include "settings/server_config.h"

namespace zantrel::server {

StartEnvironment StartEnvironment::read() {
  StartEnvironment env;
  env.config_dir = settings::get_config_dir().string();
  env.settings_file = user_folders::settings_file();
  // An unset variable leaves started_by as nullopt; a variable set to empty text sets it to empty
  // text.
  if (const char* by = std::getenv("ZANTREL_ANPR_STARTED_BY")) env.started_by = by;
  env.service_account = service_account_from_env();
  env.url_fetch = net::FetchPolicy::read_env();
  if (const char* servers = std::getenv("ZANTREL_URL_FETCH_NAME_SERVERS")) env.url_fetch_name_servers = servers;
  return env;
}

}  // namespace zantrel::server
