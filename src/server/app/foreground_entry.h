#pragma once
// The one entry point through which server control runs the application in
// its own process. Server control opens this library only for a foreground
// start, so its other commands (and the za-anpr console) never load the
// server stack; this header names the symbol without linking anything.
#include "settings/server_config.h"

namespace zantrel::server {

// Builds the application from *config (moved from), serves it on host:port
// until SIGINT or SIGTERM and shuts it down; errors are thrown as by
// create_app and serve_app.
using ForegroundEntry = void (*)(settings::ServerConfig* config, const char* host, int port);
inline constexpr const char* kForegroundEntry = "zantrel_serve_foreground";

}  // namespace zantrel::server
