#pragma once
// The process's open-file limit. Every connection and every event stream
// is a descriptor, and a stream costs little else (a socket and a small
// bounded buffer): the server raises its soft limit to the hard one once at
// start, and sizes the connection and stream caps the settings leave to it
// (0) from what it may open.
#include <cstdint>

namespace zantrel::server {

struct OpenFileLimit {
  uint64_t soft_before = 0;  // the soft limit the process started with
  uint64_t soft = 0;         // the soft limit now
  uint64_t hard = 0;
  bool known = false;        // false when the limits could not be read
};

// Raises the soft limit to the hard limit and writes both figures to
// standard output ("Open files: ..."). Once, at process start.
OpenFileLimit raise_open_file_limit();

// The soft limit now (0 when unknown or unlimited).
uint64_t open_file_soft_limit();

// The caps the server takes for server.max_connections and
// server.max_event_streams at 0, with `soft_limit` descriptors (0: unknown
// or unlimited): the limit less what the rest of the process needs, and
// half of that, each between its fewest and its most.
inline constexpr int kFewestConnections = 1024;
inline constexpr int kMostConnections = 16384;
inline constexpr int kFewestEventStreams = 256;
inline constexpr int kMostEventStreams = 8192;
int connections_for(uint64_t soft_limit);
int event_streams_for(uint64_t soft_limit);

}  // namespace zantrel::server
