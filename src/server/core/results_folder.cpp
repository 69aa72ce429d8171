#include "server/core/results_folder.h"

#include <stdlib.h>

#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "common/errors.h"
#include "common/user_folders.h"

namespace zantrel::server {
namespace fs = std::filesystem;

namespace {

// Keys of the store's own settings.
constexpr const char* kFolderKey = "results_folder";
constexpr const char* kEarlierKey = "earlier_results_folder";
constexpr const char* kEarlierUpToKey = "earlier_results_up_to";

// The file a path names, for comparing paths: absolute, with "." and ".."
// and symbolic links of its existing part resolved.
fs::path as_file(const fs::path& p) {
  std::error_code ec;
  fs::path absolute = fs::absolute(p, ec);
  if (ec) absolute = p;
  fs::path resolved = fs::weakly_canonical(absolute, ec);
  return ec ? absolute.lexically_normal() : resolved;
}

// `folder` as recorded: relative to the store's folder when inside it.
std::string recorded(const fs::path& folder, const fs::path& store_dir) {
  const fs::path relative = folder.lexically_relative(store_dir);
  if (!relative.empty() && *relative.begin() != "..") return relative.generic_string();
  return folder.string();
}

fs::path resolved(const std::string& text, const fs::path& store_dir) {
  const fs::path p(text);
  return p.is_absolute() ? p : (store_dir / p).lexically_normal();
}

fs::path temporary_folder() {
  std::string pattern = (fs::temp_directory_path() / "zantrel-results-XXXXXX").string();
  if (!::mkdtemp(pattern.data()))
    throw RuntimeError("could not make a results folder for the in-memory store in " +
                       fs::temp_directory_path().string());
  return pattern;
}

bool folder_exists(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

}  // namespace

fs::path ResultsFolders::images_of(int64_t id) const {
  if (earlier && id > 0 && id <= earlier_up_to) return *earlier / "images";
  return folder / "images";
}

bool in_memory_store(const fs::path& store_path) {
  const std::string text = store_path.string();
  return text.empty() || text == ":memory:";
}

ResultsFolders choose_results_folders(const store::ANPRDatabase& db, const fs::path& store_path) {
  ResultsFolders out;
  if (in_memory_store(store_path)) {
    out.folder = temporary_folder();
    out.temporary = true;
    return out;
  }
  const fs::path store = as_file(store_path);
  const fs::path store_dir = store.parent_path();
  if (const std::optional<std::string> folder = db.store_setting(kFolderKey)) {
    out.folder = resolved(*folder, store_dir);
    const std::optional<std::string> earlier = db.store_setting(kEarlierKey);
    const std::optional<std::string> up_to = db.store_setting(kEarlierUpToKey);
    if (earlier && up_to) {
      try {
        out.earlier_up_to = std::stoll(*up_to);
        out.earlier = resolved(*earlier, store_dir);
      } catch (const std::exception&) {
        // A value no release writes: the earlier folder is not used.
      }
    }
    return out;
  }

  std::vector<std::pair<std::string, std::string>> record;
  const fs::path shared = as_file(user_folders::results());
  if (store == as_file(user_folders::history_database())) {
    out.folder = shared;
  } else if (const int64_t last = db.last_detection_id(); last > 0) {
    const fs::path by_stem = store_dir / (store.stem().string() + "_results");
    if (folder_exists(by_stem)) {
      out.folder = by_stem;
    } else {
      out.folder = store_dir / (store.filename().string() + "_results");
      out.earlier = shared;
      out.earlier_up_to = last;
      record.emplace_back(kEarlierKey, out.earlier->string());
      record.emplace_back(kEarlierUpToKey, std::to_string(last));
    }
  } else {
    out.folder = store_dir / (store.filename().string() + "_results");
  }
  record.emplace_back(kFolderKey, recorded(out.folder, store_dir));
  db.set_store_settings(record);
  return out;
}

}  // namespace zantrel::server
