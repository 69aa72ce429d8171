#pragma once
// The settings of a running server: the tree and its typed reading, kept
// together behind one lock, so code reads settings() and never a tree that
// has changed since it was read.
//
//   std::shared_ptr<const Settings> s = live.settings();   // one consistent reading
//   live.update([](ServerConfig& c) { c["server"]["threads"] = 8; });  // read again at once
//
// Threads: every member may be called from any thread. settings() is a
// snapshot: a later change makes a new one and leaves it as it was.
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>

#include "settings/server_config.h"
#include "settings/settings.h"

namespace zantrel::settings {

class LiveSettings {
 public:
  LiveSettings() : typed_(std::make_shared<const Settings>(parse_settings(config_.tree()))) {}
  LiveSettings(const LiveSettings&) = delete;
  LiveSettings& operator=(const LiveSettings&) = delete;

  // A copy of the tree (for a save, for GET /api/config).
  ServerConfig copy() const {
    std::lock_guard lock(mutex_);
    return config_;
  }
  // The typed reading of the tree as it is now.
  std::shared_ptr<const Settings> settings() const {
    std::lock_guard lock(mutex_);
    return typed_;
  }
  void replace(ServerConfig config) {
    auto typed = std::make_shared<const Settings>(parse_settings(config.tree()));
    std::lock_guard lock(mutex_);
    config_ = std::move(config);
    typed_ = std::move(typed);
  }
  // Runs fn(ServerConfig&) under the lock and returns its result; the tree
  // is read again before the lock is released, also when fn throws after a
  // change. fn works on a copy that replaces the tree only once it is read,
  // so a reading that fails (out of memory) leaves tree and reading as they
  // were.
  template <class F>
  decltype(auto) update(F&& fn) {
    std::lock_guard lock(mutex_);
    ServerConfig changed = config_;
    try {
      if constexpr (std::is_void_v<std::invoke_result_t<F&&, ServerConfig&>>) {
        std::forward<F>(fn)(changed);
        commit(std::move(changed));
      } else {
        decltype(auto) result = std::forward<F>(fn)(changed);
        commit(std::move(changed));
        return result;
      }
    } catch (...) {
      commit(std::move(changed));
      throw;
    }
  }

 private:
  // Under the lock: the changed tree and its reading take the place of both.
  void commit(ServerConfig changed) {
    auto typed = std::make_shared<const Settings>(parse_settings(changed.tree()));
    config_ = std::move(changed);
    typed_ = std::move(typed);
  }

  mutable std::mutex mutex_;
  ServerConfig config_;
  std::shared_ptr<const Settings> typed_;
};

}  // namespace zantrel::settings
