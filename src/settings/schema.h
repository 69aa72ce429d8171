/*
 * Each section macro takes a macro X and calls it once per row with ten columns, and
 * ZANTREL_SETTINGS chains the sections in file order, so any X expanded through it sees every row
 * in that order. Here X is ZANTREL_SETTING_ROW: it pastes the section and reading tokens onto
 * lookup macros and lets RANGE or NO_RANGE spread into three fields, which turns each row into one
 * SettingRow of the constant kSettingRows array. The default expression is dropped on the way, so
 * the array holds names, kinds, limits and texts but no values. find_setting and setting search
 * that array in row order, and setting makes a bad name fail to compile.
 */
#pragma once
// Every setting of the settings tree, declared once. Each row gives the
// section, the key, the member of the typed settings it fills (settings.h)
// and that member's C++ type, the value's kind in the tree, how the typed
// reading takes it, the default, the range the loading holds it to, its
// ANPR_ variable, how the default reads in the documentation, and a one-line
// description. From these rows come:
//
//   - the defaults (get_default_config), in row order, which is the order of
//     the settings file (after its format mark, server_config.h) and of GET
//     /api/config;
//   - the kind check while loading (a value must have its default's kind);
//   - the range check (hold_to_ranges) of every row with a RANGE;
//   - the ANPR_ overrides, in row order, converted by the row's kind;
//   - the server's limits (the rows read `positive` or `positive_or_auto`);
//   - the members of the typed settings (settings.h), of the row's type;
//   - each default for code that needs it without the settings
//     (settings::defaults, defaults.h);
//   - the settings tables of docs/configuration.md (reference_tables(),
//     which a test holds the page to) and the key list of the settings tests.
//
// Adding a setting is one row here, then the code that reads its member.
//
// Columns of ZANTREL_SETTING(section, key, member type, kind, reading,
// default, range, variable, documented default, description):
//   section    server, models, storage, health, mmc, mmc_local (mmc.local), logging
//   kind       text, integer, number, flag, list: the kind in the tree (a
//              number takes any number; an integer only integers)
//   reading    positive: a server limit, a positive int (see ServerSettings);
//              positive_or_auto: a server limit that is a positive int, or 0
//              (read as none) for the value the server works out itself;
//              own: read by its section's reader in settings.cpp
//   default    a C++ expression that makes the default value
//   range      RANGE(low, high) or NO_RANGE
//   variable   the ANPR_ variable's name, or nullptr
//   documented how the documentation shows the default (markdown), or
//              nullptr to show the default value itself
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>

// In a description: the Retry-After of the server's busy refusals, whose
// seconds reference_tables() writes in from retry_timing::kRetryAfter
// (common/retry_timing.h).
#define ZANTREL_RETRY_AFTER "`Retry-After: {retry_after}`"

// The rows of each section, in the order of the settings file.
#define ZANTREL_SETTINGS_server(X)                                                                                     \
  X(server, host, Value<std::string>, text, own, "127.0.0.1", NO_RANGE, "ANPR_HOST", nullptr,                          \
    "the address the server listens on (`--host`)")                                                                    \
  X(server, port, Value<int64_t>, integer, own, 8000, RANGE(1, 65535), "ANPR_PORT", nullptr, "its port (`--port`)")    \
  X(server, threads, Value<int>, integer, positive, 4, RANGE(1, 32), "ANPR_THREADS", nullptr,                          \
    "recognition workers (PUT `/api/threads` changes it while running)")                                               \
  X(server, connection_threads, Value<int>, integer, positive, 64, RANGE(1, 1024), nullptr, nullptr,                   \
    "request threads that run the handlers (idle, slow and streaming connections hold none)")                          \
  X(server, cors_origins, Value<std::vector<std::string>>, list, own, default_cors_origins(), NO_RANGE, nullptr,       \
    "the loopback origins: `http(s)://localhost:*`, `http(s)://127.0.0.1:*`, `http(s)://[::1]:*`",                     \
    "web pages (origins) allowed to call the API from a browser; `http://host:*` allows any port, `\"*\"` any page. "  \
    "The server's own origin is always allowed. Other pages get no CORS headers, and their POST, PUT and DELETE "      \
    "requests answer 403")                                                                                             \
  X(server, max_connections, Value<std::optional<int>>, integer, positive_or_auto, 0, NO_RANGE, nullptr, nullptr,      \
    "connections at once; when all are taken, a new connection takes the place of one whose request head has not "     \
    "come whole (the oldest; before any other once it has been coming for half a second), else of the connection "     \
    "kept alive between requests idle longest, whoever holds it (of the client holding the most first; its client "    \
    "opens another), else of one of the client address that holds the most when that holds at least two more than "    \
    "the new one's, and is answered 503 (" ZANTREL_RETRY_AFTER ") and closed only when there is none: a "              \
    "connection running "                                                                                              \
    "a request never goes for another client's, nor one whose request bytes have arrived and wait to be read (that " \
    "request is answered), nor one opened under half a second ago that has brought nothing yet unless its client "    \
    "holds those two more. "                                                                                           \
    "`0` follows the open-file limit (which the server raises to its hard limit at start): "                           \
    "that limit less 256, from 1,024 to 16,384; so does `1024` in a file of an earlier release (one without "         \
    "`settings_format`). Held under the process's descriptor limit less 64 (the server warns at start, naming both "  \
    "figures)")                                                                                                        \
  X(server, max_connections_per_client, Value<int>, integer, positive, 64, NO_RANGE, nullptr, nullptr,                 \
    "connections at once from one client address; beyond it the same 503 and close")                                   \
  X(server, head_timeout, Value<int>, integer, positive, 10, NO_RANGE, nullptr, nullptr,                               \
    "seconds in which a request head must arrive whole (else the connection closes)")                                  \
  X(server, body_idle_timeout, Value<int>, integer, positive, 30, NO_RANGE, nullptr, nullptr,                          \
    "seconds allowed between two bytes of a request body")                                                             \
  X(server, keep_alive_timeout, Value<int>, integer, positive, 5, NO_RANGE, nullptr, nullptr,                          \
    "seconds an idle keep-alive connection is kept")                                                                   \
  X(server, body_budget_mb, Value<int>, integer, positive, 512, NO_RANGE, nullptr, nullptr,                            \
    "MiB of request bodies in flight, server-wide, charged for what has arrived (room for each read taken first, in "  \
    "16 KiB steps); when it is full the holders that keep the most memory for the longest (what they hold or will "    \
    "hold, times what they still have to bring over their recent speed of data) give way, whoever holds them (a slow " \
    "body answers 408, a faster one 503 with " ZANTREL_RETRY_AFTER "), before a body answers 503 with "                \
    ZANTREL_RETRY_AFTER)                                                                                               \
  X(server, body_budget_per_client_percent, Value<int>, integer, positive, 25, RANGE(1, 100), nullptr, nullptr,        \
    "the part of `body_budget_mb`, in percent, that one client address may hold: its bodies in flight and its "        \
    "answers still waiting for it to read them (which pass it while the budget has room); a body beyond it answers "   \
    "503 with " ZANTREL_RETRY_AFTER ", and one larger than the whole share 503 without `Retry-After` (it is read "     \
    "once this "                                                                                                       \
    "or `body_budget_mb` is raised)")                                                                                  \
  X(server, body_min_rate, Value<int>, integer, positive, 1024, NO_RANGE, nullptr, nullptr,                            \
    "bytes per second a request body must keep on average over each window of `body_rate_window` seconds after its "   \
    "first; a slower one answers 408 and the connection closes")                                                       \
  X(server, body_rate_window, Value<int>, integer, positive, 10, NO_RANGE, nullptr, nullptr,                           \
    "seconds of the window above (and of the first window, which is not measured)")                                    \
  X(server, max_event_streams, Value<std::optional<int>>, integer, positive_or_auto, 0, NO_RANGE, nullptr, nullptr,    \
    "event streams (`/api/events`, MCP streams) open at once; when all are taken, a new one ends the oldest stream "   \
    "of the client holding the most when that holds at least two more than the new one's client (never a client's "    \
    "only stream), else answers 503 (" ZANTREL_RETRY_AFTER "). `0` follows the open-file limit: half of what `0` "     \
    "makes of "                                                                                                        \
    "`max_connections`, from 256 to 8,192; so does `256` in a file of an earlier release (one without "               \
    "`settings_format`)")                                                                                             \
  X(server, max_event_streams_per_client, Value<int>, integer, positive, 64, NO_RANGE, nullptr, nullptr,               \
    "event streams open at once from one client address; beyond it 503 (" ZANTREL_RETRY_AFTER ")")                     \
  X(server, event_keep_alive, Value<int>, integer, positive, 15, NO_RANGE, nullptr, nullptr,                           \
    "seconds after which a quiet event stream sends a comment line (`: keep-alive`), which event-stream clients "      \
    "ignore")                                                                                                          \
  X(server, write_timeout, Value<int>, integer, positive, 10, NO_RANGE, nullptr, nullptr,                              \
    "seconds a client may take no byte of an answer (or of an event stream's bytes, keep-alive comments included) "    \
    "before the connection is dropped")                                                                                \
  X(server, batch_megapixels, Value<int>, integer, positive, 400, NO_RANGE, nullptr, nullptr,                          \
    "megapixels the pictures of one batch request may have together, counted from their headers before any is "        \
    "decoded; the items that would pass it fail with \"Batch pixel budget exceeded: ...\" (each single picture keeps " \
    "its own limit)")                                                                                                  \
  X(server, megapixels_in_flight, Value<int>, integer, positive, 256, NO_RANGE, nullptr, nullptr,                      \
    "megapixels of the pictures being decoded and recognised at once, server-wide, counted from their headers "        \
    "before any is decoded (REST routes and MCP tools alike); pictures waiting in the queues do not count, and "       \
    "the next one waits for room. A single picture larger than it can never be read: it answers 503 without "          \
    "`Retry-After`, its text naming this setting (\"Picture too large for this server: ...\"; a failed item of a "     \
    "batch, an MCP tool's \"503: ...\" error) until the setting is raised. A batch's pictures are queued one "         \
    "after another: one the queues refuse, or whose place another client's picture takes, waits for the batch's "      \
    "own earlier pictures to end, and is a failed item only when what other requests hold leaves no room for it, "     \
    "so a batch within `batch_megapixels` is read whole on an idle server")                                            \
  X(server, recognition_queue, Value<int>, integer, positive, 256, NO_RANGE, nullptr, nullptr,                         \
    "pictures waiting for or in recognition at once, server-wide. Each client has a queue of its own and the "         \
    "recognition workers take from the clients' queues in turn (weighted fair queueing: the picture whose turn ends "  \
    "first in a virtual time where each picture takes its megapixels after its client's previous one runs next). "     \
    "When it is full a client holding at least two pictures fewer than the client holding the most takes the place "   \
    "of that client's newest waiting picture (answered 503 with " ZANTREL_RETRY_AFTER ", nothing done); otherwise "    \
    "the new "                                                                                                         \
    "picture is refused so. A request waiting for its recognitions lends its request thread, so the other routes "     \
    "always find one")                                                                                                 \
  X(server, idle_release, Value<int>, integer, positive, 10, NO_RANGE, nullptr, nullptr,                               \
    "seconds after which an idle recognition worker gives back the memory it keeps for the next picture (decode "      \
    "buffers, the detector's input)")                                                                                  \
  X(server, mcp_session_expiry, Value<int>, integer, positive, 3600, NO_RANGE, nullptr, nullptr,                       \
    "seconds without a request after which an MCP session ends (its requests then answer 404)")                        \
  X(server, mcp_max_sessions, Value<int>, integer, positive, 10000, NO_RANGE, nullptr, nullptr,                        \
    "live MCP sessions; at the cap an `initialize` from a client holding k sessions ends the least recently used "     \
    "session of the client holding the most when that client holds at least k + 2, however recently used and even "    \
    "with an open stream (which then ends); the ended session then answers 404, as an expired one. Otherwise 503")     \
  X(server, json_cost_factor, Value<int>, integer, positive, 4, NO_RANGE, nullptr, nullptr,                            \
    "a JSON body's parsed tree may take at most this many times the body's size in memory (at least 1 MiB), else "     \
    "413; what the tree takes beyond its strings' text counts against `body_budget_mb` as it grows (503 with "         \
    ZANTREL_RETRY_AFTER " when there is no room)")                                                                     \
  X(server, mcp_max_sessions_per_client, Value<int>, integer, positive, 100, NO_RANGE, nullptr, nullptr,               \
    "live MCP sessions of one client address; beyond it an `initialize` ends that address's least recently used "      \
    "session idle for `mcp_session_evictable_after` seconds, else answers 503")                                        \
  X(server, mcp_session_evictable_after, Value<int>, integer, positive, 10, NO_RANGE, nullptr, nullptr,                \
    "seconds a session must be idle (no request, no open stream) before a new session of the same address may take "   \
    "its place at `mcp_max_sessions_per_client`")                                                                      \
  X(server, ipv6_client_prefix, Value<int>, integer, positive, 64, RANGE(1, 128), nullptr, nullptr,                    \
    "who a client is for every per-client limit (connections, body budget, event streams, recognitions, MCP "          \
    "sessions): an IPv4 address is a client of its own, IPv6 addresses sharing their first so many bits are one "      \
    "client. Behind a reverse proxy every client shares the proxy's address")                                          \
  X(server, recognition_queue_per_client, Value<int>, integer, positive, 32, NO_RANGE, nullptr, nullptr,               \
    "pictures one client may have waiting for or in recognition; beyond it 503 with " ZANTREL_RETRY_AFTER)             \
  X(server, recognition_megapixels_per_client, Value<int>, integer, positive, 128, NO_RANGE, nullptr, nullptr,         \
    "megapixels of those pictures (a client's first picture always fits); beyond it 503 with " ZANTREL_RETRY_AFTER)

// All seven models rows carry an ANPR_ variable, so all of them appear in the variables table.
// Only confidence is ranged: RANGE(0.0, 1.0) reads "0–1" in the allowed column, because bound()
// prints whole values without a fraction. Confidence is of kind number, so the tree may hold any
// number there; the other six are text, taken by their section's own reader.
#define ZANTREL_SETTINGS_models(X)                                                                                     \
  X(models, detector_version, Value<std::string>, text, own, "v16", NO_RANGE, "ANPR_DETECTOR_VERSION", nullptr,        \
    "detector generation, `v16` or `v14`")                                                                             \
  X(models, detector_model, Value<std::string>, text, own, "640p_fp32", NO_RANGE, "ANPR_DETECTOR", nullptr,            \
    "detector model name")                                                                                             \
  X(models, ocr_version, Value<std::string>, text, own, "v16", NO_RANGE, "ANPR_OCR_VERSION", nullptr,                  \
    "recogniser generation, `v16`, `v15` or `v14`")                                                                    \
  X(models, ocr_model, Value<std::string>, text, own, "fp32", NO_RANGE, "ANPR_OCR", nullptr, "recogniser model name")  \
  X(models, region, Value<std::string>, text, own, "univ", NO_RANGE, "ANPR_REGION", nullptr,                           \
    "the default region (PUT `/api/region` changes it)")                                                               \
  X(models, backend, Value<std::string>, text, own, "cpu", NO_RANGE, "ANPR_BACKEND", nullptr,                          \
    "`cpu`, `cuda`, ... (used when the loaded runtime offers it)")                                                     \
  X(models, confidence, Value<double>, number, own, 0.25, RANGE(0.0, 1.0), "ANPR_CONFIDENCE", nullptr,                 \
    "the detector's threshold: boxes below it are dropped (the recogniser's confidence is not filtered)")

// Every storage row but database fills a plain member (bool or int64_t) rather than a Value. The
// database default calls user_folders::history_database(), so it depends on the home folder at the
// moment of the call. Its documented default makes the table show the `~/.zantrel` form rather
// than the path worked out on the machine that renders it. min_free_disk_mb's RANGE(0,
// 1'000'000'000) reads "0–1000000000" in the table, because bound() goes through std::to_string.
#define ZANTREL_SETTINGS_storage(X)                                                                                    \
  X(storage, save_images, bool, flag, own, true, NO_RANGE, nullptr, nullptr,                                           \
    "kept in the file; the server does not read it")                                                                   \
  X(storage, max_history, int64_t, integer, own, 1000, NO_RANGE, nullptr, nullptr,                                     \
    "kept in the file; the server does not read it")                                                                   \
  X(storage, max_watchlist, int64_t, integer, own, 10'000, NO_RANGE, nullptr, nullptr,                                 \
    "the most watchlist entries; POST `/api/watchlist` beyond it answers 409 with a `detail` text (a plate may have "  \
    "at most 64 characters and a label 200; longer ones answer 422)")                                                  \
  X(storage, max_logs, int64_t, integer, own, 500, NO_RANGE, nullptr, nullptr,                                         \
    "kept in the file; the server does not read it")                                                                   \
  X(storage, database, Value<std::string>, text, own, user_folders::history_database().string(), NO_RANGE, nullptr,    \
    "`~/.zantrel/server_history.db`",                                                                                  \
    "the history store; the pictures of its detections are saved beside it, in `<its file name>_results` (`a.db` "     \
    "in `a.db_results`; for the default store, however its path is written, `~/.zantrel/results`), or in `<its "       \
    "file name>_results_2` (the next number free) where that name could be another store's folder: something of "      \
    "that name is already there, or the name has no extension (`side/a`, whose `a_results` an earlier release "        \
    "gave `side/a.db`). The folder is decided when the server first opens the store and recorded in it, so later "     \
    "starts agree wherever the server is started from; a relative path is taken from the folder the server starts "    \
    "in. A store that an earlier release used keeps serving the pictures of its detections so far from where that "    \
    "release saved them, a folder other stores may share (nothing is moved): `<its name without "                      \
    "extension>_results` beside it when that folder is there, else the shared `~/.zantrel/results`; its new "          \
    "pictures go to its own folder, as above. `:memory:` (or an empty text) is a store in memory: one database "       \
    "that every request shares while the server runs, gone when it ends (at most 1 GiB: beyond it writes fail), "      \
    "its pictures in a temporary folder removed when the server ends")                                                 \
  X(storage, min_free_disk_mb, int64_t, integer, own, 1024, RANGE(0, 1'000'000'000), nullptr, nullptr,                 \
    "MiB that must stay free on the disk holding the results folder (see `storage.database`; what a program "          \
    "without root's reserve may still write): while less is free, the pictures of new detections are not saved "       \
    "(the detections are stored without them), a warning is logged once and `/api/health` answers "                    \
    "`\"images_saved\": false`; saving resumes by itself at the first detection that finds room again. `0` turns "     \
    "the floor off")

// interval and max_failures are integers in the tree, held to 1–86400 and 1–1000; the table prints
// exactly these ranges. No health row has an ANPR_ variable, and enabled, a flag, has no range.
#define ZANTREL_SETTINGS_health(X)                                                                                     \
  X(health, enabled, bool, flag, own, true, NO_RANGE, nullptr, nullptr,                                                \
    "the health monitor: checks that the models are loaded")                                                           \
  X(health, interval, Value<double>, integer, own, 30, RANGE(1, 86400), nullptr, nullptr, "seconds between its checks") \
  X(health, max_failures, Value<double>, integer, own, 3, RANGE(1, 1000), nullptr, nullptr,                            \
    "failed checks in a row after which it reloads the models")

// Every mmc row carries an ANPR_ variable. enabled is a flag, so the variables table adds
// variable_note()'s flag text to its line. api_secret fills a plain std::optional<std::string>
// member rather than a Value.
#define ZANTREL_SETTINGS_mmc(X)                                                                                        \
  X(mmc, enabled, bool, flag, own, true, NO_RANGE, "ANPR_MMC_ENABLED", nullptr, "vehicle attributes available")        \
  X(mmc, backend, Value<std::string>, text, own, "cloud", NO_RANGE, "ANPR_MMC_BACKEND", nullptr,                       \
    "`cloud` or `local` (on-device)")                                                                                  \
  X(mmc, api_secret, std::optional<std::string>, text, own, "", NO_RANGE, "ANPR_MMC_SECRET", nullptr,                  \
    "the cloud service's secret (better given as `ANPR_MMC_SECRET`, which is never saved)")

// The section token mmc_local becomes the text "mmc.local" (ZANTREL_SETTING_SECTION_mmc_local), so
// these rows are named like "mmc.local.ctx", and shown_default finds their defaults under "mmc"
// and then "local". None of them has a variable. The four path and address rows give a documented
// default, so the table shows that markdown rather than the value. target_long is held to 1–65535.
#define ZANTREL_SETTINGS_mmc_local(X)                                                                                  \
  X(mmc_local, model_path, Value<std::optional<std::string>>, text, own, "", NO_RANGE, nullptr,                        \
    "`\"\"` (obtained as [vehicle-attributes.md](vehicle-attributes.md#on-device-set-up) says)",                       \
    "the on-device model file")                                                                                        \
  X(mmc_local, mmproj_path, Value<std::optional<std::string>>, text, own, "", NO_RANGE, nullptr,                       \
    "`\"\"` (obtained as [vehicle-attributes.md](vehicle-attributes.md#on-device-set-up) says)",                       \
    "the on-device projector file")                                                                                    \
  X(mmc_local, server_url, Value<std::optional<std::string>>, text, own, "", NO_RANGE, nullptr, "`\"\"` (one is started)", \
    "a `llama-server` that already runs")                                                                              \
  X(mmc_local, n_gpu_layers, Value<int>, integer, own, 99, NO_RANGE, nullptr, nullptr, "`llama-server`'s `-ngl`")      \
  X(mmc_local, ctx, Value<int>, integer, own, 4096, NO_RANGE, nullptr, nullptr, "`llama-server`'s `-c`")               \
  X(mmc_local, mmc_expand, Value<double>, number, own, 12.0, NO_RANGE, nullptr, nullptr,                               \
    "the plate box is widened by this many box widths and heights on each side")                                       \
  X(mmc_local, target_long, Value<int>, integer, own, 1280, RANGE(1, 65535), nullptr, nullptr,                         \
    "the long side of the picture sent, in pixels")                                                                    \
  X(mmc_local, hf_endpoint, Value<std::optional<std::string>>, text, own, "", NO_RANGE, nullptr, "`\"\"` (none)",      \
    "the endpoint given to the model-file download (`ensure_models`)")                                                 \
  X(mmc_local, allow_download, bool, flag, own, true, NO_RANGE, nullptr, nullptr,                                      \
    "the model files may be downloaded")

// The logging rows end the list, so they are the last entries of kSettingRows and of the
// other-sections table. file's default comes from user_folders::server_log() at run time. Like
// storage.database, the table shows it in its documented `~/.zantrel/logs/server.log` form. level
// fills a plain std::string member.
#define ZANTREL_SETTINGS_logging(X)                                                                                    \
  X(logging, level, std::string, text, own, "info", NO_RANGE, nullptr, nullptr,                                        \
    "kept in the file; the server logs to standard output")                                                            \
  X(logging, file, std::optional<std::string>, text, own, user_folders::server_log().string(), NO_RANGE, nullptr,      \
    "`~/.zantrel/logs/server.log`",                                                                                    \
    "kept in the file; a background start appends the server's standard output to `~/.zantrel/logs/server.log`")

// Every row, section by section.
#define ZANTREL_SETTINGS(X)                                                                                            \
  ZANTREL_SETTINGS_server(X) ZANTREL_SETTINGS_models(X) ZANTREL_SETTINGS_storage(X) ZANTREL_SETTINGS_health(X)         \
  ZANTREL_SETTINGS_mmc(X) ZANTREL_SETTINGS_mmc_local(X) ZANTREL_SETTINGS_logging(X)

namespace zantrel::settings {

// The kind of a setting's value in the tree.
enum class SettingKind { text, integer, number, flag, list };

// One row as constant data. Every field is a string_view, a pointer to a string literal, a bool, a
// double or the kind, so the whole array of rows can be built at compile time. The default value
// is not among the fields; it exists only in the macro's column.
struct SettingRow {
  // Compared exactly by find_setting and setting, so a lookup must use the dotted text, not the
  // token mmc_local.
  std::string_view section;  // "mmc.local" for the on-device settings
  // The key token stringized, e.g. "port".
  std::string_view key;
  // Stringized by the preprocessor, so this is the type as spelled in the row, e.g.
  // "Value<std::optional<int>>".
  std::string_view member_type;  // the C++ type of the member it fills
  // The row's kind token, prefixed with SettingKind::, so a misspelt kind does not compile.
  SettingKind kind;
  // Filled together with zero_is_auto from the reading column: positive gives true, false;
  // positive_or_auto gives true, true; own gives false, false. So zero_is_auto is never true on
  // its own.
  bool positive_limit;  // a server limit read as a positive int
  bool zero_is_auto;    // ... or 0, for the value the server works out
  // True only for RANGE rows. allowed() checks it before the two flags, so threads (positive,
  // RANGE(1, 32)) shows "1–32", while max_connections (positive_or_auto, no range) shows "0 or
  // more".
  bool ranged;
  // Both are 0 for NO_RANGE rows. Integer bounds from RANGE become doubles here, and bound() turns
  // 65535.0 back into "65535".
  double low, high;  // when ranged
  // Rows with nullptr get no line in the variables table.
  const char* variable;  // the ANPR_ variable, or nullptr
  // shown_default returns this text unchanged, adding no backticks, so the markdown must carry its
  // own.
  const char* documented_default;  // markdown, or nullptr: the default value
  // May contain {retry_after} from ZANTREL_RETRY_AFTER, which is replaced only when
  // reference_tables() renders the text. The view refers to a string literal, so it stays valid
  // for the whole program.
  std::string_view description;

  // "server.port", "mmc.local.ctx".
  std::string name() const { return std::string(section) + "." + std::string(key); }
};

// The text of each section token. ZANTREL_SETTING_ROW pastes the row's section onto
// ZANTREL_SETTING_SECTION_, so a row whose section has no line here names an undeclared identifier
// and does not compile.
#define ZANTREL_SETTING_SECTION_server "server"
#define ZANTREL_SETTING_SECTION_models "models"
#define ZANTREL_SETTING_SECTION_storage "storage"
#define ZANTREL_SETTING_SECTION_health "health"
#define ZANTREL_SETTING_SECTION_mmc "mmc"
// The only section whose text differs from its token, since the default tree nests local inside
// mmc.
#define ZANTREL_SETTING_SECTION_mmc_local "mmc.local"
#define ZANTREL_SETTING_SECTION_logging "logging"
// The reading column is pasted the same way and expands to the two initializers positive_limit and
// zero_is_auto, in that order. A reading other than these three does not compile.
#define ZANTREL_SETTING_READ_positive true, false
#define ZANTREL_SETTING_READ_positive_or_auto true, true
#define ZANTREL_SETTING_READ_own false, false
// The range column is neither pasted nor stringized, so it is expanded before substitution.
// RANGE(1, 65535), kept as one argument by its parentheses, becomes true, 1, 65535, which fills
// ranged, low and high.
#define RANGE(low, high) true, low, high
// NO_RANGE is a single token that gives false, 0, 0.
#define NO_RANGE false, 0, 0
// Turns one row into one SettingRow initializer followed by a comma. default_value is the only
// column left out, so defaults that call functions at run time, such as default_cors_origins(),
// are never evaluated here. key and member_type are stringized, section and reading are pasted,
// and kind is qualified.
#define ZANTREL_SETTING_ROW(section, key, member_type, kind, reading, default_value, range, variable, documented, \
                            description)                                                                            \
  SettingRow{ZANTREL_SETTING_SECTION_##section, #key, #member_type, SettingKind::kind, ZANTREL_SETTING_READ_##reading, \
             range, variable, documented, description},

// Every row in ZANTREL_SETTINGS order, as a constant array, so an index is the row's position in
// the settings file and the lookups below can run at compile time. The last row's trailing comma
// is allowed in a braced list.
inline constexpr SettingRow kSettingRows[] = {ZANTREL_SETTINGS(ZANTREL_SETTING_ROW)};

#undef ZANTREL_SETTING_ROW

// The row of section.key, or nullptr.
constexpr const SettingRow* find_setting(std::string_view section, std::string_view key) {
  // A linear scan in row order that returns the first row matching both section and key.
  // find_setting("mmc.local", "ctx") finds the ctx row, while find_setting("mmc_local", "ctx")
  // gives nullptr.
  for (const SettingRow& row : kSettingRows)
    if (row.section == section && row.key == key) return &row;
  // Reached when no row matches, so callers must check for nullptr before use.
  return nullptr;
}

// The row of section.key; a name that has no row does not compile where it
// is used in a constant expression.
// (By index: a sanitized build's checks make a comparison of pointers no
// constant expression.)
constexpr const SettingRow& setting(std::string_view section, std::string_view key) {
  // The same scan as find_setting, but it returns a reference, so callers have no null to check.
  for (std::size_t i = 0; i < std::size(kSettingRows); ++i)
    if (kSettingRows[i].section == section && kSettingRows[i].key == key) return kSettingRows[i];
  // A throw ends constant evaluation, so setting("server", "prot") in a constant expression is a
  // compile error. Called at run time, it throws this const char*, which a catch of std::exception
  // does not catch.
  throw "no such setting";
}

// The settings tables of docs/configuration.md (the ANPR_ variables, the
// server section, the other sections), as markdown, made from the rows.
std::string reference_tables();

}  // namespace zantrel::settings
