#pragma once
// Starting a background server: a detached child that outlives its
// launcher, with its standard output and error appended to a log file and
// only its standard streams inherited. POSIX: a new session (it leads its
// own session and process group, away from the launcher's terminal).
// Windows: the creation flag CREATE_NO_WINDOW (0x08000000). The launcher
// keeps a handle to tell, without waiting, whether the child has ended.
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "service/processes.h"

namespace zantrel::service {

// This process's environment as name -> value.
std::map<std::string, std::string> process_environment();

class LaunchedServer {
 public:
  virtual ~LaunchedServer() = default;
  virtual Pid pid() const = 0;
  // True once the child has ended (collected if it was ours to collect).
  virtual bool exited() = 0;
};

// Starts argv with exactly `env` as its environment. Throws OsError (or
// RuntimeError on Windows) when the log file cannot be opened or the start
// fails; nothing is left running then. Destroying the handle leaves the
// child running.
std::unique_ptr<LaunchedServer> launch_detached(const std::vector<std::string>& argv,
                                                const std::map<std::string, std::string>& env,
                                                const std::filesystem::path& log_file);

}  // namespace zantrel::service
