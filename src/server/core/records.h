#pragma once
// The server's records: the detection store (history, watchlist, alerts)
// and the results folder whose "images" hold each detection's files (and,
// for a store an earlier release used, the folder it saved them in), with
// the free-space floor of that folder's disk, and the few threads that read
// history export pages.
//
// Concurrency: every function may be called from any thread. A request
// takes the store once (store()) and keeps using what it took; none until
// start-up opens it.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>

#include "server/core/recognition_pool.h"
#include "server/core/results_folder.h"
#include "server/core/server_log.h"
#include "server/core/shared_slot.h"
#include "server/store/anpr_database.h"
#include "settings/defaults.h"

namespace zantrel::server {

class Records {
 public:
  Records() = default;
  Records(const Records&) = delete;
  Records& operator=(const Records&) = delete;

  // The detection store, or none.
  std::shared_ptr<store::ANPRDatabase> store() const { return db_.load(); }
  void set_store(std::shared_ptr<store::ANPRDatabase> db) { db_.store(std::move(db)); }
  // The results folder: saved images go to its "images"; none before start-up.
  std::optional<std::filesystem::path> results_dir() const;
  void set_results_dir(std::optional<std::filesystem::path> dir);
  // The results folders as start-up chose them (results_folder.h); none
  // before start-up.
  void set_results(ResultsFolders folders);
  std::optional<ResultsFolders> results() const { return results_.get(); }
  // The "images" folder holding the pictures of detection `id` (an earlier
  // release's shared folder for the detections it saved there); none
  // before start-up.
  std::optional<std::filesystem::path> images_of(int64_t id) const;

  // The free-space floor of the disk holding the results folder, in MiB
  // (storage.min_free_disk_mb; 0: none), for the checks from now on.
  void set_min_free_disk_mb(int64_t mb) { min_free_disk_mb_.store(mb, std::memory_order_relaxed); }
  // Whether the pictures of a new detection are to be saved, checked once
  // per detection before anything of it is encoded: true without a floor or
  // a results folder, else whether the disk holding the results folder has
  // at least the floor free for an unprivileged writer (statvfs: f_bavail *
  // f_frsize). A folder that cannot be measured counts as room (the saving
  // then reports its own failure). One statvfs, no lock unless the answer
  // differs from the last one: the change is logged on `log` once, however
  // many threads see it at the same time, as "Low disk space: ..." at level
  // "warning" when saving stops and "Disk space back above the floor: ..."
  // at level "info" when it resumes.
  bool room_for_pictures(ServerLog& log);
  // What the last check found (GET /api/health's "images_saved"): false
  // from a check below the floor until one finds room again; true before
  // any check.
  bool images_saved() const { return images_saved_.load(std::memory_order_relaxed); }

  // How long the export readers keep memory while idle; set before their
  // first use (the application gives them the recognition workers' time).
  void set_idle_release(std::chrono::milliseconds after) { idle_release_ = after; }
  // The few threads that read history export pages off the event loop,
  // started on first use and shared by every export.
  RecognitionPool& export_readers();

 private:
  SharedSlot<store::ANPRDatabase> db_;                              // (its own lock)
  Synchronized<std::optional<ResultsFolders>> results_;  // (its own lock)
  std::atomic<int64_t> min_free_disk_mb_{settings::defaults::storage::min_free_disk_mb()};
  std::atomic<bool> images_saved_{true};
  // Guards a change of images_saved_ with its log line, so that each change
  // is logged once and the lines come in the order of the changes. Taken
  // only when a check finds the other state.
  std::mutex saving_change_;
  // Set before the export readers' first use, read once by it.
  std::chrono::milliseconds idle_release_{std::chrono::seconds(settings::defaults::server::idle_release())};
  std::once_flag export_readers_once_;
  std::unique_ptr<RecognitionPool> export_readers_;
};

}  // namespace zantrel::server
