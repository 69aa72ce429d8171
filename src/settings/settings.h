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
#include "settings/defaults.h"
#include "settings/schema.h"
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

// The members of each section's typed settings are the rows of the settings
// table (schema.h), in row order, each of its row's type.
#define ZANTREL_SETTING_MEMBER(section, key, member_type, ...) member_type key{};

// server: where the server listens and what it lets clients hold. Every
// number of the `positive` rows is a positive int: absent (or in a section
// that is no mapping) it takes its default; otherwise an integer below 1 is
// a ValueError "server.<key> must be at least 1, not <n>", one beyond int a
// ValueError "server.<key> is too large", another kind a TypeError
// "server.<key> must be an integer, not <value>". The `positive_or_auto`
// rows (max_connections, max_event_streams) read the same way, except that
// 0, their default, reads as none (the server works the value out from the
// open-file limit) and only an integer below 0 is a ValueError
// "server.<key> must be at least 0, not <n>". (The 1024 and 256 of a
// settings file of an earlier release reach the tree as 0: load_config.)
// host and port absent: KeyError 'host' / 'port'. cors_origins absent: the
// default list; TypeError "server.cors_origins must be a list of origins"
// for another kind, with ", not <list>" when an item is no text.
struct ServerSettings : Section {
  ZANTREL_SETTINGS_server(ZANTREL_SETTING_MEMBER)
};

// models: the detector and the recogniser. The texts are the values as the
// tree holds them, a value of another kind in its plain form (PUT
// /api/models stores whatever name a client sent; the factories refuse
// names they do not know). Every key is required by model loading: absent,
// it raises KeyError '<key>'; so does every key when the section is absent
// (KeyError 'models'), and a section that is no mapping raises TypeError
// "the models settings are not a mapping" (value_or gives the fallback for
// both, as the ready line and the health answer read them). confidence:
// any number (a boolean counts as 1 or 0); TypeError "confidence must be a
// number, not <value>" for another kind.
struct ModelsSettings : Section {
  ZANTREL_SETTINGS_models(ZANTREL_SETTING_MEMBER)
};

// storage: the detection store. database absent: see database_path;
// TypeError "storage.database must be text, not <value>". max_watchlist: a
// non-negative integer, else the default. min_free_disk_mb: an integer
// within its row's range (0: no floor), else the default. save_images,
// max_history and max_logs are kept for the file's readers; the server does
// not act on them, and a value of another kind reads as the default.
struct StorageSettings : Section {
  ZANTREL_SETTINGS_storage(ZANTREL_SETTING_MEMBER)

  // storage.database, or server_history.db in the configuration directory
  // when absent (RuntimeError when the home directory cannot be determined).
  std::filesystem::path database_path() const;
};

// health: the health monitor. A section that is absent or no mapping reads
// as the defaults. enabled by its truth value; interval (seconds between
// checks) and max_failures (failed checks in a row before a reload): any
// number; TypeError "interval must be a number, not <value>" (and so for
// max_failures) for another kind, booleans included.
struct HealthSettings {
  ZANTREL_SETTINGS_health(ZANTREL_SETTING_MEMBER)
};

// mmc.local: the nine arguments of the on-device client. Absent keys take
// their defaults. A value of another kind raises when the client is built
// (get()), naming the key: TypeError "mmc.local.<key> must be a text, not
// <value>" (an integer, a number), or ValueError "mmc.local.<key> is out of
// range: <n>". The four paths: none when absent, null, empty or false. The
// integers (a boolean counts as 1 or 0) within their row's range
// (target_long 1..65535), the others within int; mmc_expand any number (a
// boolean counts as 1 or 0); allow_download by its truth value. (A tree held
// to the ranges, as load_config and create_app hold theirs, has none out of
// range: hold_to_ranges gave it the default.)
struct MmcLocalSettings {
  ZANTREL_SETTINGS_mmc_local(ZANTREL_SETTING_MEMBER)
};

// mmc: the vehicle-attribute client. An absent section reads as the
// defaults; `missing` is TypeError "the mmc settings are not a mapping" for
// a section of another kind (and "the settings tree is not a mapping").
// enabled by its truth value. backend as the tree holds it (letter case and
// all); the default when absent, null, false or 0; TypeError "the mmc
// backend must be a text" for another kind. api_secret, the
// vehicle-attribute service secret: "" when absent, none when null, another
// value in its plain form.
struct MmcSettings : Section {
  ZANTREL_SETTINGS_mmc(ZANTREL_SETTING_MEMBER)
  // Absent, empty or false: the defaults. TypeError "the mmc.local settings
  // are not a mapping" for another kind.
  Value<MmcLocalSettings> local;
};

// logging: kept for the file's readers; the server does not act on it.
// file absent: none (the default is the configuration folder's
// logs/server.log).
struct LoggingSettings {
  ZANTREL_SETTINGS_logging(ZANTREL_SETTING_MEMBER)
};

#undef ZANTREL_SETTING_MEMBER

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
