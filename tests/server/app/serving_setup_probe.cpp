// A process built the way the benches that run server code in their own
// process are built (anpr_serving_process) and set up the way they set
// themselves up: prints what is then in force, as `za-anpr-server
// --print-setup` does.
//
//   serving_setup_probe WORKERS        prepare_for_serving(WORKERS), then the set-up
//   serving_setup_probe --as-is        the set-up of a process that skipped it
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "server/app/serving_process.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: serving_setup_probe WORKERS | --as-is\n");
    return 2;
  }
  if (std::strcmp(argv[1], "--as-is") != 0) zantrel::server::prepare_for_serving(std::atoi(argv[1]));
  std::fputs(zantrel::server::serving_setup().text().c_str(), stdout);
  return 0;
}
