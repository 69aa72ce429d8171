#pragma once
// The settings tree read once into typed values: every key the server, the
// service commands and the command line act on, with its default.
//
//   const settings::Settings s = settings::parse_settings(config.tree());
//   const int threads = s.server.threads.get();        // 4 when absent
//   if (s.health.enabled) ...
//   const std::string host = s.server.host.value_or(defaults::server::host());
//
// The tree stays what is loaded, changed and saved (unknown keys, the file's
// order and values, the API's view of it); this is only how code reads it.
// parse_settings throws nothing of the tree's making: a value the server
// cannot use becomes a Fault that its reader raises when it asks for the
// value (get()), with the same kind and text it always had, so a bad limit
// still fails create_app, and a bad models section still fails a model load
// and nothing earlier.
//
// A tree from load_config holds every default key with its default's kind
// (wrong kinds are replaced, with a warning, while loading); absent keys and
// values of other kinds come only from trees built or changed in code.
// The defaults are those of the settings table (schema.h); a
// Settings is made by parse_settings, so parse_settings of an empty mapping
// is the defaults (with the required keys absent).
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "common/json.h"
#include "settings/server_config.h"

namespace zantrel::settings {

// Why a settings value cannot be used: the error its reader raises.
class Fault {
 public:
  enum class Kind { key, type, value };
  Fault(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

  Kind kind() const { return kind_; }
  const std::string& message() const { return message_; }
  // Throws KeyError, TypeError or ValueError with the message.
  [[noreturn]] void raise() const;

 private:
  Kind kind_;
  std::string message_;
};

// One settings value: usable, absent (value_or gives the reader's fallback,
// get() raises why it is missing), or unusable (both raise).
template <class T>
class Value {
 public:
  Value() : state_(T{}) {}
  Value(T value) : state_(std::move(value)) {}  // NOLINT: a usable value reads as one
  static Value absent(Fault why) { return Value(std::move(why), true); }
  static Value unusable(Fault why) { return Value(std::move(why), false); }

  bool ok() const { return state_.index() == 0; }
  bool is_absent() const { return absent_; }
  const T& get() const {
    if (const T* v = std::get_if<T>(&state_)) return *v;
    std::get<Fault>(state_).raise();
  }
  const T& operator*() const { return get(); }
  const T* operator->() const { return &get(); }
  const T* if_ok() const { return std::get_if<T>(&state_); }
  T value_or(T fallback) const {
    if (absent_) return fallback;
    return get();
  }

 private:
  Value(Fault why, bool absent) : state_(std::move(why)), absent_(absent) {}
  std::variant<T, Fault> state_;
  bool absent_ = false;
};

// A section of the tree. `missing` is set when the tree holds no such
// section (KeyError 'server') or is no mapping at all (TypeError); what a
// section of another kind means is each section's own rule.
struct Section {
  std::optional<Fault> missing;
  // Raises `missing`, if any.
  void require() const {
    if (missing) missing->raise();
  }
};

// server: where the server listens and what it lets clients hold. Every
// number below is a positive int: absent (or in a section that is no
// mapping) it takes its default; otherwise an integer below 1 is a
// ValueError "server.<key> must be at least 1, not <n>", one beyond int a
// ValueError "server.<key> is too large", another kind a TypeError
// "server.<key> must be an integer, not <value>".
struct ServerSettings : Section {
  Value<std::string> host;  // absent: KeyError 'host'
  Value<int64_t> port;      // absent: KeyError 'port'
  Value<int> threads;
  Value<int> connection_threads;
  Value<int> max_connections;
  Value<int> max_connections_per_client;
  Value<int> head_timeout;
  Value<int> body_idle_timeout;
  Value<int> keep_alive_timeout;
  Value<int> body_budget_mb;
  Value<int> body_budget_per_client_percent;
  Value<int> body_min_rate;
  Value<int> body_rate_window;
  Value<int> max_event_streams;
  Value<int> max_event_streams_per_client;
  Value<int> event_keep_alive;
  Value<int> write_timeout;
  Value<int> batch_megapixels;
  Value<int> megapixels_in_flight;
  Value<int> recognition_queue;
  Value<int> idle_release;
  Value<int> mcp_session_expiry;
  Value<int> mcp_max_sessions;
  Value<int> json_cost_factor;
  Value<int> mcp_max_sessions_per_client;
  Value<int> mcp_session_evictable_after;
  Value<int> ipv6_client_prefix;
  Value<int> recognition_queue_per_client;
  Value<int> recognition_megapixels_per_client;
  // Absent: the default list. TypeError "server.cors_origins must be a list
  // of origins" for another kind, with ", not <list>" when an item is no text.
  Value<std::vector<std::string>> cors_origins;
};

// models: the detector and the recogniser. The texts are the values as the
// tree holds them, a value of another kind in its plain form (PUT
// /api/models stores whatever name a client sent; the factories refuse
// names they do not know). Every key is required by model loading: absent,
// it raises KeyError '<key>'; so does every key when the section is absent
// (KeyError 'models'), and a section that is no mapping raises TypeError
// "the models settings are not a mapping" (value_or gives the fallback for
// both, as the ready line and the health answer read them).
struct ModelsSettings : Section {
  Value<std::string> detector_version;
  Value<std::string> detector_model;
  Value<std::string> ocr_version;
  Value<std::string> ocr_model;
  Value<std::string> region;
  Value<std::string> backend;
  // Any number (a boolean counts as 1 or 0); TypeError "confidence must be
  // a number, not <value>" for another kind.
  Value<double> confidence;
};

// storage: the detection store.
struct StorageSettings : Section {
  // Absent: see database_path. TypeError "storage.database must be text,
  // not <value>".
  Value<std::string> database;
  // The most watchlist entries: a non-negative integer, else the default.
  int64_t max_watchlist = 0;
  // Kept for the file's readers; the server does not act on them. A value
  // of another kind reads as the default.
  bool save_images = false;
  int64_t max_history = 0;
  int64_t max_logs = 0;

  // storage.database, or server_history.db in the configuration directory
  // when absent (RuntimeError when the home directory cannot be determined).
  std::filesystem::path database_path() const;
};

// health: the health monitor. A section that is absent or no mapping reads
// as the defaults.
struct HealthSettings {
  bool enabled = false;  // by its truth value
  // Seconds between checks and failed checks in a row before a reload: any
  // number; TypeError "interval must be a number, not <value>" (and so for
  // max_failures) for another kind, booleans included.
  Value<double> interval;
  Value<double> max_failures;
};

// mmc.local: the nine arguments of the on-device client. Absent keys take
// their defaults. A value of another kind raises when the client is built
// (get()), naming the key: TypeError "mmc.local.<key> must be a text, not
// <value>" (an integer, a number), or ValueError "mmc.local.<key> is out of
// range: <n>".
struct MmcLocalSettings {
  // The four paths: none when absent, null, empty or false.
  Value<std::optional<std::string>> model_path;
  Value<std::optional<std::string>> mmproj_path;
  Value<std::optional<std::string>> server_url;
  // Integers (a boolean counts as 1 or 0) within int; target_long 1..65535.
  Value<int> n_gpu_layers;
  Value<int> ctx;
  // Any number (a boolean counts as 1 or 0).
  Value<double> mmc_expand;
  Value<int> target_long;
  Value<std::optional<std::string>> hf_endpoint;
  bool allow_download = true;  // by its truth value
};

// mmc: the vehicle-attribute client. An absent section reads as the
// defaults; `missing` is TypeError "the mmc settings are not a mapping" for
// a section of another kind (and "the settings tree is not a mapping").
struct MmcSettings : Section {
  bool enabled = false;  // by its truth value
  // The back end as the tree holds it (letter case and all); "cloud" when
  // absent, null, false or 0; TypeError "the mmc backend must be a text"
  // for another kind.
  Value<std::string> backend;
  // The vehicle-attribute service secret: "" when absent, none when null,
  // another value in its plain form.
  std::optional<std::string> api_secret;
  // Absent, empty or false: the defaults. TypeError "the mmc.local settings
  // are not a mapping" for another kind.
  Value<MmcLocalSettings> local;
};

// logging: kept for the file's readers; the server does not act on it.
struct LoggingSettings {
  std::string level;
  std::optional<std::string> file;  // absent: none (the default is the configuration folder's logs/server.log)
};

struct Settings {
  ServerSettings server;
  ModelsSettings models;
  StorageSettings storage;
  HealthSettings health;
  MmcSettings mmc;
  LoggingSettings logging;
};

// Reads `tree` into its typed values; a value the server cannot use is a
// Fault of that value, never an exception here (see above).
Settings parse_settings(const Json& tree);
inline Settings parse_settings(const ServerConfig& config) { return parse_settings(config.tree()); }

}  // namespace zantrel::settings
