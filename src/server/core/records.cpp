#include "server/core/records.h"

namespace zantrel::server {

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
