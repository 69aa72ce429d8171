#pragma once
// The server's records: the detection store (history, watchlist, alerts)
// and the results folder whose "images" hold each detection's files, with
// the few threads that read history export pages.
//
// Concurrency: every member may be used from any thread. The store lives in
// a SharedSlot: a request takes it once (db.load()) and keeps using what it
// took; none until start-up opens it.
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>

#include "server/core/recognition_pool.h"
#include "server/core/shared_slot.h"
#include "server/store/anpr_database.h"
#include "settings/defaults.h"

namespace zantrel::server {

class Records {
 public:
  Records() = default;
  Records(const Records&) = delete;
  Records& operator=(const Records&) = delete;

  SharedSlot<store::ANPRDatabase> db;                              // the detection store, or none
  Synchronized<std::optional<std::filesystem::path>> results_dir;  // saved images go to its "images"

  // How long the export readers keep memory while idle; set before their
  // first use (the application gives them the recognition workers' time).
  void set_idle_release(std::chrono::milliseconds after) { idle_release_ = after; }
  // The few threads that read history export pages off the event loop,
  // started on first use and shared by every export.
  RecognitionPool& export_readers();

 private:
  std::chrono::milliseconds idle_release_{std::chrono::seconds(settings::defaults::server::idle_release())};
  std::once_flag export_readers_once_;
  std::unique_ptr<RecognitionPool> export_readers_;
};

}  // namespace zantrel::server
