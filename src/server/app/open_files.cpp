/*
 * Raises the process's open-descriptor soft limit to its hard limit, reports the change on
 * standard output, and turns a soft limit into caps for connections and event streams. Limits are
 * recorded with RLIM_INFINITY mapped to UINT64_MAX. open_file_soft_limit reads the current soft
 * limit back as 0 when it is unreadable or unlimited. The cap functions rely on that 0 falling to
 * their floors.
 */
#include "server/app/open_files.h"

#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <string>

namespace zantrel::server {
namespace {

// Descriptors left for the rest of the process (files, the store, models).
constexpr uint64_t kReserved = 256;

uint64_t figure(rlim_t value) { return value == RLIM_INFINITY ? UINT64_MAX : static_cast<uint64_t>(value); }

std::string text(uint64_t value) { return value == UINT64_MAX ? "unlimited" : std::to_string(value); }

}  // namespace

OpenFileLimit raise_open_file_limit() {
  OpenFileLimit out;
  rlimit r{};
  if (::getrlimit(RLIMIT_NOFILE, &r) != 0) return out;
  out.known = true;
  out.soft_before = figure(r.rlim_cur);
  out.hard = figure(r.rlim_max);
  // A failed setrlimit leaves r as read, so soft equals soft_before and the line says "kept".
  if (r.rlim_cur < r.rlim_max) {
    rlimit raised = r;
    raised.rlim_cur = r.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) r = raised;
  }
  out.soft = figure(r.rlim_cur);
  const std::string line = "Open files: soft limit " + text(out.soft_before) +
                           (out.soft != out.soft_before ? " raised to " + text(out.soft) : std::string(" kept")) +
                           " (hard limit " + text(out.hard) + ")\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
  return out;
}

uint64_t open_file_soft_limit() {
  rlimit r{};
  if (::getrlimit(RLIMIT_NOFILE, &r) != 0 || r.rlim_cur == RLIM_INFINITY) return 0;
  return static_cast<uint64_t>(r.rlim_cur);
}

int connections_for(uint64_t soft_limit) {
  if (soft_limit <= kReserved) return kFewestConnections;
  // Soft 4096 gives 3840. Soft 65536 gives 65280, clamped to 16384. Soft 0 gives 1024.
  return static_cast<int>(std::clamp<uint64_t>(soft_limit - kReserved, kFewestConnections, kMostConnections));
}

int event_streams_for(uint64_t soft_limit) {
  const int connections = connections_for(soft_limit);
  // Halved after clamping: 3840 connections give 1920 streams. At the 1024 floor the result is
  // 256.
  if (connections <= kFewestConnections) return kFewestEventStreams;
  return std::clamp(connections / 2, kFewestEventStreams, kMostEventStreams);
}

}  // namespace zantrel::server
