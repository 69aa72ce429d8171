/*
 * Checks a ServerOptions before the server uses it, throwing ValueError at the first member out of
 * range. The message names the member, the allowed range and the value given. The host must be
 * non-empty, the port from 0 to 65535, every count at least 1, every size non-zero, and the
 * per-client percent and IPv6 prefix within their bounds.
 */
#include "server/http/server_options.h"

#include <cstddef>
#include <string>
#include <utility>

#include "common/errors.h"

namespace zantrel::web {
namespace {

// The message reads, for a port of 70000, "ServerOptions.port must be from 0 to 65535, not 70000".
[[noreturn]] void refuse(const char* member, const std::string& wanted, long long value) {
  throw ValueError(std::string("ServerOptions.") + member + " must be " + wanted + ", not " + std::to_string(value));
}

void at_least_one(const char* member, long long value) {
  if (value < 1) refuse(member, "at least 1", value);
}

void within(const char* member, long long value, long long low, long long high) {
  if (value < low || value > high) refuse(member, "from " + std::to_string(low) + " to " + std::to_string(high), value);
}

}  // namespace

void check_options(const ServerOptions& o) {
  if (o.host.empty()) throw ValueError("ServerOptions.host must name an address to bind");
  within("port", o.port, 0, 65535);
  // Members are checked in table order, so only the first that fails is reported.
  const std::pair<const char*, int> counts[] = {
      {"connection_threads", o.connection_threads},
      {"io_threads", o.io_threads},
      {"max_connections", o.max_connections},
      {"max_connections_per_client", o.max_connections_per_client},
      {"head_timeout_sec", o.head_timeout_sec},
      {"body_idle_timeout_sec", o.body_idle_timeout_sec},
      {"keep_alive_timeout_sec", o.keep_alive_timeout_sec},
      {"keep_alive_max_count", o.keep_alive_max_count},
      {"write_timeout_sec", o.write_timeout_sec},
      {"body_rate_window_sec", o.body_rate_window_sec},
      {"max_event_streams", o.max_event_streams},
      {"max_event_streams_per_client", o.max_event_streams_per_client},
      {"event_keep_alive_sec", o.event_keep_alive_sec},
  };
  for (const auto& [member, value] : counts) at_least_one(member, value);
  const std::pair<const char*, std::size_t> sizes[] = {
      {"max_body_bytes", o.max_body_bytes},       {"max_head_bytes", o.max_head_bytes},
      {"max_header_fields", o.max_header_fields}, {"body_budget_bytes", o.body_budget_bytes},
      {"head_budget_bytes", o.head_budget_bytes}, {"json_cost_factor", o.json_cost_factor},
  };
  // These are unsigned, so zero is the only value too small, and it is passed as a literal 0.
  for (const auto& [member, value] : sizes)
    if (value == 0) refuse(member, "at least 1", 0);
  within("body_budget_per_client_percent", o.body_budget_per_client_percent, 1, 100);
  within("ipv6_client_prefix", o.ipv6_client_prefix, 0, 128);
}

}  // namespace zantrel::web
