// Starts a background server from a process of its own and ends, so tests
// can see the server outlive its launcher:
//
//   service_ctl_driver start [PORT]    start_server(daemon, port); status 0 when it started
#include <cstdlib>
#include <string>

#include "service/server_start.h"

int main(int argc, char** argv) {
  using namespace zantrel::service;
  if (argc < 2 || std::string(argv[1]) != "start") return 2;
  StartOptions options{.daemon = true};
  if (argc > 2) options.port = std::atoll(argv[2]);
  return start_server(options) ? 0 : 1;
}
