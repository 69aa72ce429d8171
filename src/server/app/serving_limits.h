#pragma once
// What the `server` section of the settings sets for each part that serves,
// one function per part: the HTTP engine's options, the recognition queues'
// limits, the recognition pool and the MCP sessions' limits. create_app
// hands each part its own at start. (Two settings are read while serving
// instead: the batch routes read `batch_megapixels` from the live settings
// at each request, and PUT /api/threads resizes the pool.)
//
//   const settings::ServerSettings& server = configured->server;
//   web::ServerOptions o = serving_options(server, open_file_soft_limit());
//   recognition.set_limits(admission_limits(server));
//   manager->set_limits(mcp_session_limits(server));
//
// Each reads the values it needs with get(), so a value the server cannot
// use raises its fault (settings.h) here.
#include <chrono>
#include <cstdint>

#include "server/core/recognition_admission.h"
#include "server/http/server_options.h"
#include "server/mcp/streamable_http.h"
#include "settings/settings.h"

namespace zantrel::server {

// The HTTP engine's options from the server section: request threads,
// connection and event-stream caps (those at 0 worked out from
// `open_files`, the open-file soft limit, by open_files.h),
// time-outs, the body budget and its share per client, the body rate, the
// JSON cost factor and who a client is. Host, port, CORS origins and the
// documentation pages are set by Application::server_options.
web::ServerOptions serving_options(const settings::ServerSettings& server, uint64_t open_files);

// The recognition queues' bounds: megapixels in flight, pictures queued,
// and a client's pictures and megapixels.
AdmissionLimits admission_limits(const settings::ServerSettings& server);

// The recognition pool: its workers and how long an idle one keeps its
// memory.
struct RecognitionPoolSettings {
  int workers;
  std::chrono::seconds idle_release;
};
RecognitionPoolSettings recognition_pool_settings(const settings::ServerSettings& server);

// The MCP sessions' bounds: expiry, the total, a client's share and when a
// client's idle session may give way to its new one.
McpSessionLimits mcp_session_limits(const settings::ServerSettings& server);

}  // namespace zantrel::server
