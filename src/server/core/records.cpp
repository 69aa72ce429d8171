#include "server/core/records.h"

#include <sys/statvfs.h>

#include <string>

namespace zantrel::server {
namespace {

constexpr uint64_t kMiB = 1024 * 1024;

// The bytes an unprivileged writer may still put on the disk holding
// `folder`, or none when it cannot be measured.
std::optional<uint64_t> free_bytes(const std::filesystem::path& folder) {
  struct statvfs disk {};
  if (::statvfs(folder.c_str(), &disk) != 0) return std::nullopt;
  return static_cast<uint64_t>(disk.f_bavail) * static_cast<uint64_t>(disk.f_frsize);
}

}  // namespace

bool Records::room_for_pictures(ServerLog& log) {
  const int64_t floor = min_free_disk_mb_.load(std::memory_order_relaxed);
  std::optional<std::filesystem::path> folder;
  std::optional<uint64_t> free;
  if (floor > 0 && (folder = results_dir())) free = free_bytes(*folder);
  const bool room = !free || *free >= static_cast<uint64_t>(floor) * kMiB;
  if (images_saved_.load(std::memory_order_relaxed) == room) return room;
  std::lock_guard lock(saving_change_);
  if (images_saved_.load(std::memory_order_relaxed) == room) return room;  // another thread logged it
  images_saved_.store(room, std::memory_order_relaxed);
  if (room)
    add_log(log, "Disk space back above the floor: pictures of new detections are saved again", "info");
  else
    add_log(log,
            "Low disk space: " + std::to_string(*free / kMiB) + " MB free on the disk of the results folder " +
                folder->string() + " (floor " + std::to_string(floor) +
                " MB, storage.min_free_disk_mb); pictures of new detections are not saved until space is freed",
            "warning");
  return room;
}

std::optional<std::filesystem::path> Records::results_dir() const {
  const std::optional<ResultsFolders> folders = results_.get();
  if (!folders) return std::nullopt;
  return folders->folder;
}

void Records::set_results_dir(std::optional<std::filesystem::path> dir) {
  if (!dir) return results_.set(std::nullopt);
  results_.set(ResultsFolders{.folder = std::move(*dir)});
}

void Records::set_results(ResultsFolders folders) { results_.set(std::move(folders)); }

std::optional<std::filesystem::path> Records::images_of(int64_t id) const {
  const std::optional<ResultsFolders> folders = results_.get();
  if (!folders) return std::nullopt;
  return folders->images_of(id);
}

RecognitionPool& Records::export_readers() {
  std::call_once(export_readers_once_,
                 [this] { export_readers_ = std::make_unique<RecognitionPool>(2, idle_release_); });
  return *export_readers_;
}

}  // namespace zantrel::server
