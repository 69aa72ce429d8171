#include "server/app/foreground_entry.h"

#include <type_traits>
#include <utility>

#include "server/app/app_server.h"
#include "server/app/create_app.h"
#include "server/app/serving_process.h"
#include "settings/defaults.h"
#include "settings/settings.h"

extern "C" __attribute__((visibility("default"))) void zantrel_serve_foreground(
    zantrel::settings::ServerConfig* config, const char* host, int port) {
  // The signature must stay the one server control casts the symbol to.
  static_assert(std::is_same_v<decltype(&zantrel_serve_foreground), zantrel::server::ForegroundEntry>);
  // The same set-up as the za-anpr-server program's; a workers value the
  // application will refuse or replace sizes nothing that matters here.
  zantrel::server::prepare_for_serving(zantrel::settings::parse_settings(*config).server.threads.value_or(
      zantrel::settings::defaults::server::threads()));
  auto app = zantrel::server::create_app(std::move(*config));
  zantrel::server::serve_app(*app, host, port);
}
