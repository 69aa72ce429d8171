#pragma once
// Which results folder a detection store's pictures live in, decided once
// when the server opens the store and recorded in the store itself, so that
// every later start agrees whatever folder the server is started from.
//
//   const ResultsFolders folders = choose_results_folders(db, configured_path);
//   records.set_results(folders);
//
// The rule, in order:
//   - an in-memory store (":memory:", or "" for SQLite's private temporary
//     store) has no file to be beside: a folder of the process's own in the
//     temporary folder, which the application removes when it ends;
//   - a store that records its folder keeps it (recorded relative to the
//     store's own folder when it lies inside it, so a store moved together
//     with its folder keeps finding it);
//   - the default store (~/.zantrel/server_history.db, however the path is
//     written: paths are compared as the files they name) keeps
//     ~/.zantrel/results, where it always was;
//   - a store that holds detections and records nothing was used by an
//     earlier release: with a "<stem>_results" folder beside it (the
//     release before this one saved there) it keeps that folder; otherwise
//     its pictures are in the results folder every store shared then, which
//     stays where its detections' pictures are read from (up to the last
//     detection id it holds now) while new pictures go to a folder of its
//     own, so it writes no more into a folder another store uses. Nothing
//     is moved or deleted;
//   - any other store gets "<file name>_results" beside it (the whole file
//     name: "a.db" and "a.sqlite" in one folder get folders of their own).
//
// What was decided is written to the store (store_settings) before it is
// used, except for an in-memory store.
#include <cstdint>
#include <filesystem>
#include <optional>

#include "server/store/anpr_database.h"

namespace zantrel::server {

struct ResultsFolders {
  // Where the pictures of new detections are saved (its "images" folder).
  std::filesystem::path folder;
  // An earlier release's shared folder that holds the pictures of this
  // store's detections up to id `earlier_up_to`.
  std::optional<std::filesystem::path> earlier;
  int64_t earlier_up_to = 0;
  // A folder of the process's own, to be removed when the store goes.
  bool temporary = false;

  // The "images" folder holding the pictures of detection `id` (0 or less:
  // none known, the folder of new pictures).
  std::filesystem::path images_of(int64_t id) const;
};

// Whether `store_path` (storage.database) names an in-memory store.
bool in_memory_store(const std::filesystem::path& store_path);

// The folders of `db`, opened from `store_path`, by the rule above; records
// them in the store. The default store and the shared folder of earlier
// releases are those of the home folder of the moment (start-up).
ResultsFolders choose_results_folders(const store::ANPRDatabase& db, const std::filesystem::path& store_path);

}  // namespace zantrel::server
