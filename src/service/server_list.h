#pragma once
// Every server of this system running on this host, and the table the
// console prints of them.
#include <string>
#include <vector>

#include "service/processes.h"
#include "settings/defaults.h"

namespace zantrel::service {

// One server found: a listening socket whose port answers as an ANPR server.
struct RunningServer {
  Pid pid = 0;
  int port = 0;
  std::string version;     // the answer's, "?" when absent
  double uptime = 0;       // seconds, 0 when absent
  std::string uptime_str;  // _fmt_uptime(uptime)
  bool ours = false;       // the pid file's process, else (no pid file) the configured port
};

// Probes the health address of every listening port (at `host`; the listing
// covers the whole host) and keeps those answering as an ANPR server, in
// listing order. The probes run in parallel (3 s each), so a port that
// accepts but never answers costs 3 s in all, not 3 s per port. Settings
// errors reach the caller.
std::vector<RunningServer> find_all_servers(const std::string& host = settings::defaults::server::host());

// "59s", "2m", "1h 1m", "1d", ... (see the table in server_list.cpp).
std::string _fmt_uptime(double seconds);

// The table: an empty line, the header, one row per server ("* (current)"
// after ours), an empty line and "N ANPR server(s) running." with
// " * = matches current config." when one is ours.
void _print_server_table(const std::vector<RunningServer>& servers);

}  // namespace zantrel::service
