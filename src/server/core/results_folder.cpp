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

bool something_at(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

// The folder of the new pictures of `store` (its file, as as_file gives it)
// on the first start that records one: "<file name>_results" beside it,
// unless that name could be another store's. It is when something of that
// name is already there (no record says it is this store's; the release
// before saved the pictures of "<file name>.<ext>" there), and it is for a
// store whose name has no extension: its "<file name>_results" is the folder
// that release gave "<file name>.db", "<file name>.sqlite", ..., which this
// release reads as theirs when it first opens them. Then the first
// "<file name>_results_<n>" (n from 2) with nothing there: no other store is
// given a folder of that name, since every other name the rule gives ends
// in "_results".
fs::path own_folder(const fs::path& store) {
  const fs::path dir = store.parent_path();
  const std::string base = store.filename().string() + "_results";
  if (store.stem() != store.filename() && !something_at(dir / base)) return dir / base;
  for (int n = 2;; ++n)
    if (const fs::path candidate = dir / (base + "_" + std::to_string(n)); !something_at(candidate)) return candidate;
}

}  // namespace

fs::path ResultsFolders::images_of(int64_t id) const {
  if (earlier && id > 0 && id <= earlier_up_to) return *earlier / "images";
  return folder / "images";
}

ResultsFolders choose_results_folders(const StoreFolderRecord& stored, const fs::path& store_path,
                                      std::vector<std::pair<std::string, std::string>>& record) {
  ResultsFolders out;
  if (stored.in_memory) {
    out.folder = temporary_folder();
    out.temporary = true;
    return out;
  }
  const fs::path store = as_file(store_path);
  const fs::path store_dir = store.parent_path();
  if (const std::optional<std::string>& folder = stored.folder) {
    out.folder = resolved(*folder, store_dir);
    const std::optional<std::string>& earlier = stored.earlier;
    const std::optional<std::string>& up_to = stored.earlier_up_to;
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

  const fs::path shared = as_file(user_folders::results());
  if (store == as_file(user_folders::history_database())) {
    out.folder = shared;
  } else {
    if (const int64_t last = stored.last_detection_id; last > 0) {
      // An earlier release used this store: the release before saved its
      // pictures in "<stem>_results" beside it, the one before that in the
      // folder every store shared. Its detections so far are served from
      // there; which of them (if any) the shared folder holds when both were
      // used cannot be told, so then only the stem folder is read, as the
      // release before did.
      const fs::path by_stem = store_dir / (store.stem().string() + "_results");
      out.earlier = folder_exists(by_stem) ? by_stem : shared;
      out.earlier_up_to = last;
      record.emplace_back(kEarlierResultsFolderKey, *out.earlier == by_stem ? recorded(by_stem, store_dir) : shared.string());
      record.emplace_back(kEarlierResultsUpToKey, std::to_string(last));
    }
    out.folder = own_folder(store);
  }
  record.emplace_back(kResultsFolderKey, recorded(out.folder, store_dir));
  return out;
}

}  // namespace zantrel::server
