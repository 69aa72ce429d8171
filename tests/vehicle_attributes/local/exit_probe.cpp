// mmc_local_exit_probe: a program that starts on-device clients and returns
// from main without closing them, for the exit-hook tests.
//
//   mmc_local_exit_probe two  SERVER LLM MMPROJ
//       starts clients A and B, closes A, destroys a third client C, prints
//       "A <pid>", "B <pid>" and "C <pid>" and returns;
//   mmc_local_exit_probe fork SERVER LLM MMPROJ
//       starts client A, forks a process that exits normally, prints
//       "A <pid>" and "alive after fork: <0|1>" and returns.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "vehicle_attributes/local/mmc_local.h"

namespace {

// Running, not merely a zombie waiting to be reaped.
bool alive(pid_t pid) {
  if (::kill(pid, 0) != 0) return false;
  std::FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
  if (!f) return false;
  char line[512] = {};
  const std::size_t n = std::fread(line, 1, sizeof line - 1, f);
  std::fclose(f);
  const std::string text(line, n);
  const auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) return 2;
  const std::string mode = argv[1];
  const zantrel::MmcLocalOptions options{.model_path = argv[3], .mmproj_path = argv[4], .server_bin = argv[2]};
  try {
    if (mode == "two") {
      // A and B are never destroyed: only the exit hook can stop B's child.
      auto* a = new zantrel::za_anpr_mmc_local(options);
      auto* b = new zantrel::za_anpr_mmc_local(options);
      std::printf("A %d\nB %d\n", static_cast<int>(*a->_proc_pid()), static_cast<int>(*b->_proc_pid()));
      a->close();
      {
        // Destroyed before exit: the hook must not reach it any more.
        zantrel::za_anpr_mmc_local c(options);
        std::printf("C %d\n", static_cast<int>(*c._proc_pid()));
      }
      std::fflush(stdout);
      return 0;
    }
    if (mode == "fork") {
      auto* a = new zantrel::za_anpr_mmc_local(options);  // never destroyed: only the exit hook stops its child
      const pid_t pid = *a->_proc_pid();
      std::printf("A %d\n", static_cast<int>(pid));
      std::fflush(stdout);
      const pid_t forked = ::fork();
      if (forked == 0) std::exit(0);  // runs the exit hooks of the forked copy
      int status = 0;
      ::waitpid(forked, &status, 0);
      std::printf("alive after fork: %d\n", alive(pid) ? 1 : 0);
      std::fflush(stdout);
      return 0;
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 2;
}
