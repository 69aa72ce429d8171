#pragma once
// Stopping ANPR servers: the configured one, the one on a port, a process,
// or all of them.
//
// A process is terminated only when the port it listens on answers as an
// ANPR server (the health probe), except a stop by pid with `force`. Right
// before the first signal the process is checked again: it must still be
// the one listening on the port it was found on (see _kill_pid_with_signal,
// which then holds it through a pidfd), so a server that went away in
// between is never mistaken for whatever took its pid or port.
//
// Messages go to standard output, one line each. Each returns true when it
// started a termination, false when it terminated nothing. Settings errors,
// listing errors and failures to remove the pid file (other than its
// absence) reach the caller. Blocking calls on the caller's thread.
#include <optional>

#include "service/processes.h"

namespace zantrel::service {

// A target of 0 counts as not given. Tested in this order: stop_all,
// target_port (target_pid then ignored), target_pid, else the server of the
// current configuration.
struct StopOptions {
  bool force = false;
  std::optional<long long> target_port{};
  std::optional<Pid> target_pid{};
  bool stop_all = false;
};

bool stop_server(const StopOptions& options = {});
bool _stop_all_servers(bool force = false);
// A pid that names no process (0, negative, beyond pid_t) gets "No process
// found with PID {pid}." like one that is gone.
bool _stop_by_pid(Pid pid, bool force = false);
bool _stop_by_port(long long port, bool force = false);

}  // namespace zantrel::service
