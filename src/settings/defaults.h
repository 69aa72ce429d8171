#pragma once
// Each setting's default, taken from its row of the settings table
// (schema.h), by section and key:
//
//   settings::defaults::server::port()        8000, a constant expression
//   settings::defaults::mmc_local::ctx()      4096
//   settings::defaults::storage::database()   the history file under the
//                                             home folder of the moment
//
// Code that needs a setting's value before or without the settings (the
// queues' limits before start-up sets them, a fallback for a value that
// cannot be used) takes it from here, so that a default is written once:
// in its row.
#include <string>
#include <vector>

#include "common/user_folders.h"
#include "settings/schema.h"

namespace zantrel::settings {

// The loopback origins on any port, http and https (the server's own origin
// is always allowed besides): the default of server.cors_origins.
std::vector<std::string> default_cors_origins();

// One callable per row. A row whose default is a constant is a constant
// expression when called; the others are worked out at each call.
#define ZANTREL_SETTING_DEFAULT_OF(section, key, member_type, kind, reading, default_value, ...) \
  namespace defaults::section {                                                                  \
  inline constexpr auto key = [] { return default_value; };                                      \
  }
ZANTREL_SETTINGS(ZANTREL_SETTING_DEFAULT_OF)
#undef ZANTREL_SETTING_DEFAULT_OF

}  // namespace zantrel::settings
