#include "server/core/request_counters.h"

#include "common/clock.h"
#include "common/version.h"

namespace zantrel::server {

RequestCounters::RequestCounters() : start_time_(wall_seconds()) {}

// The package version text (a constant).
const std::string _pkg_version = package_version();

}  // namespace zantrel::server
