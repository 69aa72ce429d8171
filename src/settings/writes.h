#pragma once
// The writes of the settings tree that the server and its commands make,
// each checked against the setting's row of the settings table (schema.h).
// Code outside src/settings changes the tree only through these.
//
//   live.update([&](ServerConfig& c) { settings::set_thread_count(c, 8); });
#include <cstdint>
#include <optional>
#include <string>

#include "common/json.h"
#include "settings/schema.h"
#include "settings/server_config.h"

namespace zantrel::settings {

// The recognition workers server.threads allows: its row's range.
inline constexpr int kFewestThreads = static_cast<int>(setting("server", "threads").low);
inline constexpr int kMostThreads = static_cast<int>(setting("server", "threads").high);

// Stores `count` as server.threads (a server section that is absent or null
// becomes a mapping; one of another kind is left as it is). Throws
// ValueError "Thread count must be between 1 and 32" (the row's range),
// changing nothing, for a count outside it.
void set_thread_count(ServerConfig& config, int64_t count);

// The start options of the server: each one given replaces server.host,
// server.port or server.threads (a server section that is absent or null
// becomes a mapping). Their ranges are held afterwards, as a loaded tree's
// are (hold_to_ranges).
struct StartSettings {
  std::optional<std::string> host;
  std::optional<int64_t> port;
  std::optional<int64_t> threads;
};
void set_start_options(ServerConfig& config, const StartSettings& options);

// The model names of PUT /api/models: each of `detector` and `ocr` that is
// true by its truth value replaces models.detector_model or
// models.ocr_model, as given (the loaders refuse names they do not know).
// Returns the names as they were before and as they are now (null where
// absent). Throws (as Json::at) when the tree has no models section.
struct ModelNames {
  Json detector;
  Json ocr;
};
struct ModelNamesChange {
  ModelNames previous;
  ModelNames current;
};
ModelNamesChange set_model_names(ServerConfig& config, const Json& detector, const Json& ocr);
// Puts back names that set_model_names replaced.
void restore_model_names(ServerConfig& config, const ModelNames& names);

// The vehicle-attribute back end chosen (PUT /api/mmc/backend, za-anpr
// mmc-backend): mmc.backend is `backend` and mmc.enabled true. A tree that
// is no mapping, or an mmc section that is absent or null, becomes a
// mapping; an mmc section of another kind throws TypeError "the mmc settings
// are not a mapping" (`replace_other_kinds` replaces it by a mapping instead,
// as a choice written to the file does).
void set_mmc_backend(ServerConfig& config, const std::string& backend, bool replace_other_kinds = false);

}  // namespace zantrel::settings
