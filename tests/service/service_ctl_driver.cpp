// Runs one server-control operation in a process of its own and ends, so
// tests can see a background server outlive its launcher, and run the
// upgrade as a program of an installed release does:
//
//   service_ctl_driver start [PORT]               start_server(daemon, port); status 0 when it started
//   service_ctl_driver upgrade [PORT [PIP_ARGS]]  upgrade_server(none, port, pip_args); status 0 when it succeeded
//
// Started with LD_LIBRARY_PATH=<release>/lib, the libraries (server control
// among them) come from that release, so the driver behaves like a program
// of that release. The variable is dropped at once, so that the programs it
// starts load their own release's libraries.
#include <cstdlib>
#include <optional>
#include <string>

#include "service/server_start.h"
#include "service/upgrade.h"

int main(int argc, char** argv) {
  using namespace zantrel::service;
  ::unsetenv("LD_LIBRARY_PATH");
  if (argc < 2) return 2;
  const std::string command = argv[1];
  if (command == "start") {
    StartOptions options{.daemon = true};
    if (argc > 2) options.port = std::atoll(argv[2]);
    return start_server(options) ? 0 : 1;
  }
  if (command == "upgrade") {
    std::optional<int> port;
    std::optional<std::string> pip_args;
    if (argc > 2) port = std::atoi(argv[2]);
    if (argc > 3) pip_args = argv[3];
    return upgrade_server(std::nullopt, port, pip_args) ? 0 : 1;
  }
  return 2;
}
