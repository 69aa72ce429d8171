#pragma once
// Which results folder a detection store's pictures live in, decided once
// when the server opens the store and recorded in the store itself, so that
// every later start agrees whatever folder the server is started from.
//
//   const ResultsFolders folders = records.choose_results_folders(configured_path);
//   records.set_results(folders);
//
// (The records read the store's record and write what is decided; the rule
// itself reads no store.)
//
// The rule, in order:
//   - a store in memory (":memory:" or "", store::in_memory_path) has no
//     file to be beside: a folder of the process's own in the temporary
//     folder, which the application removes when it ends;
//   - a store that records its folder keeps it (recorded relative to the
//     store's own folder when it lies inside it, so a store moved together
//     with its folder keeps finding it);
//   - the default store (~/.zantrel/server_history.db, however the path is
//     written: paths are compared as the files they name) keeps
//     ~/.zantrel/results, where it always was;
//   - a store that holds detections and records nothing was used by an
//     earlier release, which saved its pictures in a folder other stores
//     may share: "<stem>_results" beside it (the release before this one:
//     "a.db" and "a.sqlite" both in "a_results") when that folder is there,
//     else the results folder every store shared before that. That folder
//     stays where the pictures of its detections so far (up to the last
//     detection id it holds now) are read from, and its new pictures go to a
//     folder of its own, as for any other store, so it writes no more into a
//     folder another store uses. When both folders were used, the stem
//     folder alone is read (which of its detections the shared folder holds
//     cannot be told, and it holds every store's pictures under the same
//     ids). Nothing is moved or deleted;
//   - any other store, and the new pictures of an earlier one, get
//     "<file name>_results" beside it (the whole file name: "a.db" and
//     "a.sqlite" in one folder get folders of their own), except where that
//     name could be another store's folder: when something of that name is
//     already there, or when the name has no extension ("side/a": its
//     "a_results" is the folder the release before gave "side/a.db").
//     Those get "<file name>_results_<n>", the first n from 2 with nothing
//     there, a name no other store is given.
//
// What was decided is written to the store (store_settings) before it is
// used, except for a store in memory.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zantrel::server {

struct ResultsFolders {
  // Where the pictures of new detections are saved (its "images" folder).
  std::filesystem::path folder;
  // The folder an earlier release saved this store's pictures in (shared
  // with other stores), read for its detections up to id `earlier_up_to`.
  std::optional<std::filesystem::path> earlier;
  int64_t earlier_up_to = 0;
  // A folder of the process's own, to be removed when the store goes.
  bool temporary = false;

  // The "images" folder holding the pictures of detection `id` (0 or less:
  // none known, the folder of new pictures).
  std::filesystem::path images_of(int64_t id) const;
};

// The keys of the store's own settings (store_settings) that record its
// folders.
inline constexpr const char* kResultsFolderKey = "results_folder";
inline constexpr const char* kEarlierResultsFolderKey = "earlier_results_folder";
inline constexpr const char* kEarlierResultsUpToKey = "earlier_results_up_to";

// What the rule reads of a store: whether it is in memory, the values of
// the keys above that it records, and, when it records no folder, the last
// detection id it handed out (0: none ever).
struct StoreFolderRecord {
  bool in_memory = false;
  std::optional<std::string> folder;
  std::optional<std::string> earlier;
  std::optional<std::string> earlier_up_to;
  int64_t last_detection_id = 0;
};

// The folders of the store opened from `store_path`, whose record is
// `record`, by the rule above; what the store is to record of them goes to
// `to_record` (nothing for a store in memory or one that records its
// folder). The default store and the shared folder of earlier releases are
// those of the home folder of the moment (start-up).
ResultsFolders choose_results_folders(const StoreFolderRecord& record, const std::filesystem::path& store_path,
                                      std::vector<std::pair<std::string, std::string>>& to_record);

}  // namespace zantrel::server
