#pragma once
// Server control (library anpr_service_ctl): find, start, stop and restart
// the REST server of this system.
//
//   service::get_status()                     the configured server: running, pid, url
//   service::start_server({.daemon = true})   background start with its progress line
//   service::find_all_servers()               every ANPR server of this host
//   service::stop_server({.stop_all = true})  stop them
//
// Headers by topic: processes.h (pid file, liveness, termination),
// listeners.h (listening sockets), health.h (probes, status, versions),
// server_list.h (discovery and table), server_start.h (start, restart),
// server_stop.h (stop), platform.h (the system seam tests replace).
#include "service/health.h"
#include "service/listeners.h"
#include "service/platform.h"
#include "service/processes.h"
#include "service/server_list.h"
#include "service/server_start.h"
#include "service/server_stop.h"
#include "service/upgrade.h"
