#include "server/app/serving_limits.h"

#include <cstddef>
#include <optional>

#include "server/app/open_files.h"

namespace zantrel::server {

web::ServerOptions serving_options(const settings::ServerSettings& server, uint64_t open_files) {
  web::ServerOptions o;
  o.connection_threads = server.connection_threads.get();
  // The connection and stream caps the settings leave to the server (0,
  // read as none) follow the descriptors the process may open
  // (open_files.h).
  const std::optional<int> connections = server.max_connections.get();
  o.max_connections = connections ? *connections : connections_for(open_files);
  o.max_connections_per_client = server.max_connections_per_client.get();
  o.head_timeout_sec = server.head_timeout.get();
  o.body_idle_timeout_sec = server.body_idle_timeout.get();
  o.keep_alive_timeout_sec = server.keep_alive_timeout.get();
  o.body_budget_bytes = static_cast<std::size_t>(server.body_budget_mb.get()) * 1024 * 1024;
  o.body_budget_per_client_percent = server.body_budget_per_client_percent.get();
  o.body_min_rate = static_cast<std::size_t>(server.body_min_rate.get());
  o.body_rate_window_sec = server.body_rate_window.get();
  const std::optional<int> streams = server.max_event_streams.get();
  o.max_event_streams = streams ? *streams : event_streams_for(open_files);
  o.max_event_streams_per_client = server.max_event_streams_per_client.get();
  o.event_keep_alive_sec = server.event_keep_alive.get();
  o.write_timeout_sec = server.write_timeout.get();
  o.ipv6_client_prefix = server.ipv6_client_prefix.get();
  // What a request may cost once read.
  o.json_cost_factor = static_cast<std::size_t>(server.json_cost_factor.get());
  return o;
}

AdmissionLimits admission_limits(const settings::ServerSettings& server) {
  // A request waiting for its recognitions lends its request thread
  // (common/lent_thread.h), so the queues' bounds need not leave threads
  // for the other routes.
  return {.pixels_in_flight = int64_t{server.megapixels_in_flight.get()} * 1'000'000,
          .queued_pictures = server.recognition_queue.get(),
          .client_pictures = server.recognition_queue_per_client.get(),
          .client_pixels = int64_t{server.recognition_megapixels_per_client.get()} * 1'000'000};
}

RecognitionPoolSettings recognition_pool_settings(const settings::ServerSettings& server) {
  return {.workers = server.threads.get(), .idle_release = std::chrono::seconds(server.idle_release.get())};
}

McpSessionLimits mcp_session_limits(const settings::ServerSettings& server) {
  return {.idle_expiry = std::chrono::seconds(server.mcp_session_expiry.get()),
          .max_sessions = static_cast<std::size_t>(server.mcp_max_sessions.get()),
          .max_sessions_per_client = static_cast<std::size_t>(server.mcp_max_sessions_per_client.get()),
          .evictable_after = std::chrono::seconds(server.mcp_session_evictable_after.get())};
}

}  // namespace zantrel::server
