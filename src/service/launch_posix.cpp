#include <unistd.h>

#include <utility>

#include "common/process.h"
#include "service/launch.h"

namespace zantrel::service {
namespace {

class PosixServer : public LaunchedServer {
 public:
  explicit PosixServer(process::Child child) : child_(std::move(child)) {
    // Never killed with this handle: the server lives on by itself, and is
    // reaped by a later spawn or liveness check once it ends.
    child_.detach();
  }
  Pid pid() const override { return child_.pid(); }
  bool exited() override { return child_.poll().has_value(); }

 private:
  process::Child child_;
};

}  // namespace

std::map<std::string, std::string> process_environment() {
  std::map<std::string, std::string> env;
  for (char** entry = environ; entry && *entry; ++entry) {
    const std::string text(*entry);
    const auto eq = text.find('=');
    // An entry without "=" or with an empty name cannot be passed on.
    if (eq == std::string::npos || eq == 0) continue;
    env.emplace(text.substr(0, eq), text.substr(eq + 1));
  }
  return env;
}

std::unique_ptr<LaunchedServer> launch_detached(const std::vector<std::string>& argv,
                                                const std::map<std::string, std::string>& env,
                                                const std::filesystem::path& log_file) {
  process::EnvChanges changes;
  for (const auto& [name, value] : env) changes[name] = value;
  // Variables of ours that `env` leaves out are removed.
  for (const auto& [name, value] : process_environment())
    if (!env.contains(name)) changes[name] = std::nullopt;
  process::Child child = process::spawn(argv, {.env = std::move(changes),
                                               .new_session = true,
                                               .in = process::Stream::inherit(),
                                               .out = process::Stream::append_to(log_file),
                                               .err = process::Stream::to_stdout()});
  return std::make_unique<PosixServer>(std::move(child));
}

}  // namespace zantrel::service
