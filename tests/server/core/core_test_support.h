#pragma once
// Shared set-up of the server core tests: a temporary HOME, the model-service
// stand-in, no service account, and a fresh server context for each test.
#include <gtest/gtest.h>
#include <sys/statvfs.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/anpr_models.h"
#include "fixtures/model_service.h"
#include "fixtures/recogniser_models.h"
#include "fixtures/temp_home.h"
#include "server/core/health_monitor.h"
#include "server/core/vehicle_attributes.h"
#include "server/core/records.h"
#include "server/core/services.h"
#include "settings/server_config.h"

namespace zantrel::server::test {

// Results folders of `folder` alone (Records::set_results), as start-up
// chooses them for a store of this release.
inline ResultsFolders folders_at(const std::filesystem::path& folder) {
  ResultsFolders folders;
  folders.folder = folder;
  return folders;
}

// Where tests began to look at each log (mark_log, below).
inline std::map<const ServerLog*, std::size_t>& log_marks() {
  static std::map<const ServerLog*, std::size_t> marks;
  return marks;
}

// Services of its own for one test; their end stops what they started
// (health monitor, recognition pool). Marks of logs gone are forgotten (a
// new log may have an old one's address).
inline std::shared_ptr<Services> fresh_services() {
  log_marks().clear();
  return std::make_shared<Services>();
}

// Where a test began to look at a log: the entries it held then are left
// out of what log_entries and log_lines give (the server never forgets its
// own lines; a test looks past them). The ring keeps its last 500 entries,
// so a mark counts only while the ring has not been full.
inline void mark_log(const ServerLog& log) {
  if (log.size() >= LogRing::capacity) throw std::logic_error("the log ring is full: a mark would not hold");
  log_marks()[&log] = log.size();
}
inline std::vector<LogEntry> log_entries(const ServerLog& log) {
  std::vector<LogEntry> entries = log.recent();
  const auto mark = log_marks().find(&log);
  if (mark == log_marks().end()) return entries;
  if (entries.size() >= LogRing::capacity) throw std::logic_error("the log ring filled up after its mark");
  entries.erase(entries.begin(), entries.begin() + static_cast<std::ptrdiff_t>(std::min(mark->second, entries.size())));
  return entries;
}

// "level: message" of every entry in the ring since its mark, oldest first.
inline std::vector<std::string> log_lines(const ServerLog& log) {
  std::vector<std::string> out;
  for (const auto& e : log_entries(log)) out.push_back(e.level + ": " + e.message);
  return out;
}
inline std::vector<std::string> log_lines(const Services& services) { return log_lines(services.log); }

inline bool has_line(const ServerLog& log, const std::string& line) {
  for (const auto& l : log_lines(log))
    if (l == line) return true;
  return false;
}
inline bool has_line(const Services& services, const std::string& line) { return has_line(services.log, line); }

// Waits (up to `limit`) until `done` holds; returns whether it did.
inline bool eventually(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// The MiB an unprivileged writer may still put on the disk holding `path`
// now (as the free-space floor measures it). A test sets a floor from it,
// e.g. this plus kOneTiBInMiB to be surely below the floor, never from a
// figure of its own.
inline int64_t free_disk_mb(const std::filesystem::path& path) {
  struct statvfs disk {};
  if (::statvfs(path.c_str(), &disk) != 0) throw std::runtime_error("cannot measure the disk of " + path.string());
  return static_cast<int64_t>(static_cast<uint64_t>(disk.f_bavail) * disk.f_frsize / (1024 * 1024));
}
inline constexpr int64_t kOneTiBInMiB = int64_t{1} << 20;

// The variables the server reads at start-up, unset while a test runs (and
// restored after it), so the machine's own settings never reach a test.
struct ServerVariablesUnset {
  testkit::ScopedEnv verbose{"ZANTREL_VERBOSE", std::nullopt};
  testkit::ScopedEnv user{"ZANTREL_MMC_USER_ID", std::nullopt};
  testkit::ScopedEnv signature{"ZANTREL_MMC_SIGNATURE", std::nullopt};
  testkit::ScopedEnv mmc_url{"ZANTREL_MMC_URL", std::nullopt};
};

// The models in place with another detector (none: as if it were lost), as
// a reload elsewhere would leave them.
inline void put_detector(Services& services, std::shared_ptr<DetectorModel> detector) {
  services.models.install(LoadedModels{std::move(detector), services.models.recogniser()},
                          services.models.default_region());
}

class CoreTest : public ::testing::Test {
 protected:
  testkit::TempHome home_;
  testkit::ModelService service_;
  ServerVariablesUnset unset_;
  std::shared_ptr<Services> services_ = fresh_services();
  Services& services = *services_;

  // The defaults with the vehicle-attribute step off unless asked for.
  static settings::ServerConfig config(bool mmc_enabled = false) {
    settings::ServerConfig c = settings::get_default_config();
    c["mmc"]["enabled"] = mmc_enabled;
    return c;
  }
};

}  // namespace zantrel::server::test
