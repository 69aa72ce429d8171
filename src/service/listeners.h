#pragma once
// Listening TCP sockets of this host and the processes that own them, read
// from the system's own listing programs: `netstat -ano` on Windows, `lsof
// -nP -iTCP -sTCP:LISTEN` on macOS, and elsewhere `ss -tlnp`, then `netstat
// -tlnp`, then lsof, each tried when the one before is missing, fails or
// prints nothing.
//
// Nothing here raises for a failing program: the listing is empty or
// partial and the single answers are none. Pairs whose process id names no
// process (see valid_pid) are left out. No result is cached. Safe from any
// thread.
#include <optional>
#include <string_view>
#include <vector>

#include "service/processes.h"

namespace zantrel::service {

// One listening socket: its local port (above 0) and the owning process.
struct ListenerPair {
  int port = 0;
  Pid pid = 0;
  bool operator==(const ListenerPair&) const = default;
};

// Every listening socket, one pair per port, in the order listed.
std::vector<ListenerPair> _list_listening_ports();
// The pairs `lsof` lists (duplicates kept); empty when it fails.
std::vector<ListenerPair> _lsof_listeners();
// The process id of one `ss` or `netstat -tlnp` line: the first "pid=N",
// else the number before "/" in the last column; none otherwise.
std::optional<Pid> _extract_pid_from_ss_line(std::string_view line);
// The process listening on `port` (the exact port, on every system).
std::optional<Pid> _find_pid_on_port(long long port);
// The first port `pid` listens on.
std::optional<int> _port_for_pid(Pid pid);

// The parsers behind the listing, one per program's output.
std::vector<ListenerPair> parse_ss_output(std::string_view text);       // ss / netstat -tlnp
std::vector<ListenerPair> parse_lsof_output(std::string_view text);     // lsof, header line first
std::vector<ListenerPair> parse_windows_netstat(std::string_view text);  // netstat -ano

}  // namespace zantrel::service
