#include "service/upgrade.h"

#include "common/errors.h"

namespace zantrel::service {

// Placeholder until the upgrade is written.
bool upgrade_server(const std::optional<std::string>&, std::optional<int>, const std::optional<std::string>&) {
  throw RuntimeError("upgrade is not available yet");
}

}  // namespace zantrel::service
