/*
 * Reads a settings tree into the typed Settings of settings.h. parse_settings runs one reader per
 * section. Each reader finds its section with find_section or find_key and turns every key into a
 * Value that is usable, absent or unusable; the Value carries a Fault with the error's kind and
 * text instead of throwing. Fallbacks come from one copy of get_default_config's tree, read
 * through default_of. The server limits are listed by expanding the ZANTREL_SETTINGS table twice,
 * and Fault::raise turns a stored Fault into KeyError, TypeError or ValueError once a caller asks
 * for the value.
 */
#include "settings/settings.h"

#include <cstdint>
#include <limits>

#include "common/errors.h"
#include "common/user_folders.h"
#include "settings/defaults.h"
#include "settings/schema.h"

namespace zantrel::settings {
namespace {

using Kind = Fault::Kind;

// The defaults of get_default_config (the one list of them), built once at
// the first call and never destroyed (a thread may read settings at exit).
// Only keys that do not depend on the configuration directory are read here.
const Json& defaults() {
  // As a function-local static, the pointer is initialised once even when several threads make the
  // first call together. Every later call returns the same object.
  static const Json* const tree = new Json(get_default_config().tree());
  return *tree;
}

// Uses at() on both levels, so every section and key passed here must exist in the defaults tree;
// readers only ask for keys of the settings table.
const Json& default_of(const char* section, const char* key) { return defaults().at(section).at(key); }

Fault not_a_mapping_tree() { return Fault(Kind::type, "the settings tree is not a mapping"); }
// The message is the key in single quotes: missing("host") gives 'host', the KeyError text
// settings.h documents.
Fault missing(const char* key) { return Fault(Kind::key, std::string("'") + key + "'"); }

// Where a section's keys are read from: the section when it is a mapping,
// else nothing (and why).
struct Found {
  const Json* section = nullptr;  // a mapping, or null
  std::optional<Fault> missing;   // the tree is no mapping, or lacks the section
  bool present = false;           // the tree holds the section (of any kind)
};

// There are three outcomes. A tree that is no mapping sets a TypeError fault. An absent section
// sets a KeyError fault. A present section of another kind leaves section null with no fault and
// present set, so each reader decides what that means.
Found find_section(const Json& tree, const char* name) {
  Found out;
  if (!tree.is_object()) {
    out.missing = not_a_mapping_tree();
    return out;
  }
  auto it = tree.find(name);
  if (it == tree.end()) {
    out.missing = missing(name);
    return out;
  }
  out.present = true;
  if (it->is_object()) out.section = &*it;
  return out;
}

// A null section, meaning absent or not a mapping, reads every key as absent, so callers need no
// separate check.
const Json* find_key(const Json* section, const char* key) {
  if (!section) return nullptr;
  auto it = section->find(key);
  return it == section->end() ? nullptr : &*it;
}

// ------------------------------------------------------------------ server

// Why a server limit's value cannot be used: it must be an integer of at
// least `lowest` that fits an int.
std::optional<Fault> limit_fault(const Json& value, const char* key, int64_t lowest) {
  // A float such as 4.5 or a text fails here as a TypeError whose message shows the value in
  // compact form.
  if (!value.is_number_integer())
    return Fault(Kind::type, std::string("server.") + key + " must be an integer, not " + dump_answer_compact(value));
  const int64_t n = value.get<int64_t>();
  // With lowest 1 and a value of 0: "server.threads must be at least 1, not 0". A value of
  // 3000000000 passes this check and fails the next as too large.
  if (n < lowest)
    return Fault(Kind::value, std::string("server.") + key + " must be at least " + std::to_string(lowest) + ", not " +
                                  std::to_string(n));
  if (n > std::numeric_limits<int>::max()) return Fault(Kind::value, std::string("server.") + key + " is too large");
  return std::nullopt;
}

// A `positive` row: absent, its default.
Value<int> positive_int(const Json* value, const char* key) {
  // An absent key takes the default, which goes through the same check.
  const Json& v = value ? *value : default_of("server", key);
  if (auto why = limit_fault(v, key, 1)) return Value<int>::unusable(*why);
  return static_cast<int>(v.get<int64_t>());
}

// A `positive_or_auto` row: 0 reads as none, the server's own value.
Value<std::optional<int>> positive_or_auto(const Json* value, const char* key) {
  const Json& v = value ? *value : default_of("server", key);
  if (auto why = limit_fault(v, key, 0)) return Value<std::optional<int>>::unusable(*why);
  const auto n = static_cast<int>(v.get<int64_t>());
  // 0 becomes none, leaving the number to the server; 512 stays 512.
  return n == 0 ? std::optional<int>() : std::optional<int>(n);
}

Value<std::vector<std::string>> origin_list(const Json* value) {
  const Json& list = value ? *value : default_of("server", "cors_origins");
  if (!list.is_array())
    return Value<std::vector<std::string>>::unusable(Fault(Kind::type, "server.cors_origins must be a list of origins"));
  std::vector<std::string> out;
  // The first item that is not text makes the whole list unusable, and the message shows the full
  // list.
  for (const Json& origin : list) {
    if (!origin.is_string())
      return Value<std::vector<std::string>>::unusable(
          Fault(Kind::type, "server.cors_origins must be a list of origins, not " + dump_answer_compact(list)));
    out.push_back(origin.get<std::string>());
  }
  return out;
}

// The numbers of the server section: the positive ints, and those that 0
// leaves to the server.
template <class T>
struct Limit {
  const char* key;
  Value<T> ServerSettings::*member;
};

// X-macro: ZANTREL_SETTING_LIMIT pastes the row's reading column onto ZANTREL_LIMIT_. For this
// table only `positive` rows emit an entry; the next table redefines the macros so only
// `positive_or_auto` rows do, and `own` rows never appear. Entries keep table order.
#define ZANTREL_LIMIT_positive(key) {#key, &ServerSettings::key},
#define ZANTREL_LIMIT_positive_or_auto(key)
#define ZANTREL_LIMIT_own(key)
#define ZANTREL_SETTING_LIMIT(section, key, member_type, kind, reading, ...) ZANTREL_LIMIT_##reading(key)
constexpr Limit<int> kLimits[] = {ZANTREL_SETTINGS(ZANTREL_SETTING_LIMIT)};
#undef ZANTREL_LIMIT_positive
#undef ZANTREL_LIMIT_positive_or_auto
#define ZANTREL_LIMIT_positive(key)
#define ZANTREL_LIMIT_positive_or_auto(key) {#key, &ServerSettings::key},
constexpr Limit<std::optional<int>> kAutoLimits[] = {ZANTREL_SETTINGS(ZANTREL_SETTING_LIMIT)};
#undef ZANTREL_SETTING_LIMIT
#undef ZANTREL_LIMIT_own
#undef ZANTREL_LIMIT_positive_or_auto
#undef ZANTREL_LIMIT_positive

ServerSettings read_server(const Json& tree) {
  const Found found = find_section(tree, "server");
  ServerSettings s;
  s.missing = found.missing;
  const Json* section = found.section;

  // host and port are required: an absent key gives KeyError 'host' or 'port'. port gets no range
  // check here.
  if (const Json* host = find_key(section, "host"))
    s.host = host->is_string() ? Value<std::string>(host->get<std::string>())
                               : Value<std::string>::unusable(Fault(
                                     Kind::type, "server.host must be text, not " + dump_answer_compact(*host)));
  else
    s.host = Value<std::string>::absent(missing("host"));
  if (const Json* port = find_key(section, "port"))
    s.port = port->is_number_integer()
                 ? Value<int64_t>(port->get<int64_t>())
                 : Value<int64_t>::unusable(
                       Fault(Kind::type, "server.port must be an integer, not " + dump_answer_compact(*port)));
  else
    s.port = Value<int64_t>::absent(missing("port"));
  // Each entry's pointer to member picks the ServerSettings field to fill.
  for (const Limit<int>& limit : kLimits) s.*limit.member = positive_int(find_key(section, limit.key), limit.key);
  for (const Limit<std::optional<int>>& limit : kAutoLimits)
    s.*limit.member = positive_or_auto(find_key(section, limit.key), limit.key);
  s.cors_origins = origin_list(find_key(section, "cors_origins"));
  return s;
}

// ------------------------------------------------------------------ models

ModelsSettings read_models(const Json& tree) {
  const Found found = find_section(tree, "models");
  ModelsSettings m;
  m.missing = found.missing;
  // A section that is present but not a mapping turns into a TypeError stored as "absent".
  // value_or then gives the caller's fallback, while get() raises.
  std::optional<Fault> why_absent = found.missing;
  if (found.present && !found.section) why_absent = Fault(Kind::type, "the models settings are not a mapping");

  const auto text = [&](const char* key) -> Value<std::string> {
    if (why_absent) return Value<std::string>::absent(*why_absent);
    const Json* value = find_key(found.section, key);
    if (!value) return Value<std::string>::absent(missing(key));
    // display gives a non-text value in its plain form, so a name sent as a number still reads as
    // text.
    return display(*value);
  };
  m.detector_version = text("detector_version");
  m.detector_model = text("detector_model");
  m.ocr_version = text("ocr_version");
  m.ocr_model = text("ocr_model");
  m.region = text("region");
  m.backend = text("backend");

  if (why_absent) {
    m.confidence = Value<double>::absent(*why_absent);
  } else if (const Json* value = find_key(found.section, "confidence"); !value) {
    m.confidence = Value<double>::absent(missing("confidence"));
  } else if (value->is_boolean()) {
    // A boolean counts as a number: true gives 1.0, false 0.0.
    m.confidence = value->get<bool>() ? 1.0 : 0.0;
  } else if (value->is_number()) {
    m.confidence = value->get<double>();
  } else {
    m.confidence = Value<double>::unusable(Fault(Kind::type, "confidence must be a number, not " + display(*value)));
  }
  return m;
}

// ----------------------------------------------------------------- storage

// An integer key, or its default when absent or of another kind.
int64_t integer_or_default(const Json* section, const char* section_name, const char* key) {
  const Json* value = find_key(section, key);
  // A value of another kind gets the default silently, with no Fault.
  if (value && value->is_number_integer()) return value->get<int64_t>();
  return default_of(section_name, key).get<int64_t>();
}

StorageSettings read_storage(const Json& tree) {
  const Found found = find_section(tree, "storage");
  StorageSettings s;
  s.missing = found.missing;
  if (const Json* database = find_key(found.section, "database"))
    s.database = database->is_string()
                     ? Value<std::string>(database->get<std::string>())
                     : Value<std::string>::unusable(
                           Fault(Kind::type, "storage.database must be text, not " + dump_answer_compact(*database)));
  else
    s.database = Value<std::string>::absent(missing("database"));
  s.max_watchlist = integer_or_default(found.section, "storage", "max_watchlist");
  // For example, -5 falls back to the default; 0 is kept.
  if (s.max_watchlist < 0) s.max_watchlist = defaults::storage::max_watchlist();
  const Json* save_images = find_key(found.section, "save_images");
  s.save_images = save_images && save_images->is_boolean() ? save_images->get<bool>()
                                                           : default_of("storage", "save_images").get<bool>();
  s.max_history = integer_or_default(found.section, "storage", "max_history");
  s.max_logs = integer_or_default(found.section, "storage", "max_logs");
  // Within its row's range (a loaded tree was held to it already), else the default.
  const SettingRow& floor = setting("storage", "min_free_disk_mb");
  s.min_free_disk_mb = integer_or_default(found.section, "storage", "min_free_disk_mb");
  // The row's bounds are cast to int64_t. A value outside them, possible only in trees built in
  // code, takes the default.
  if (s.min_free_disk_mb < static_cast<int64_t>(floor.low) || s.min_free_disk_mb > static_cast<int64_t>(floor.high))
    s.min_free_disk_mb = defaults::storage::min_free_disk_mb();
  return s;
}

// ------------------------------------------------------------------ health

HealthSettings read_health(const Json& tree) {
  const Json* section = find_section(tree, "health").section;
  // Returns a copy, either the section's value or the default, so the helpers below can read
  // either the same way.
  const auto get = [&](const char* key) {
    const Json* value = find_key(section, key);
    return value ? *value : default_of("health", key);
  };
  const auto number = [&](const char* key) -> Value<double> {
    const Json value = get(key);
    if (value.is_number()) return value.get<double>();
    // The message names the bare key, such as "interval must be a number, not ...", without the
    // section prefix.
    return Value<double>::unusable(Fault(Kind::type, std::string(key) + " must be a number, not " + display(value)));
  };
  HealthSettings h;
  h.enabled = truthy(get("enabled"));
  h.interval = number("interval");
  h.max_failures = number("max_failures");
  return h;
}

// --------------------------------------------------------------------- mmc

Fault local_fault(Kind kind, const char* key, const std::string& what) {
  return Fault(kind, std::string("mmc.local.") + key + what);
}

MmcLocalSettings read_local(const Json& local) {
  const auto get = [&](const char* key) {
    auto it = local.find(key);
    // Missing keys fall back to the defaults' mmc.local mapping.
    return it == local.end() ? default_of("mmc", "local").at(key) : *it;
  };
  // A path-like setting: absent, null, empty or false gives none.
  const auto path = [&](const char* key) -> Value<std::optional<std::string>> {
    auto it = local.find(key);
    // A value that is not truthy (absent, null, empty or false) means no path rather than a fault.
    if (it == local.end() || !truthy(*it)) return std::optional<std::string>();
    if (!it->is_string()) return Value<std::optional<std::string>>::unusable(
        local_fault(Kind::type, key, " must be a text, not " + display(*it)));
    return std::optional<std::string>(it->get<std::string>());
  };
  // An integer within its row's range, or within int when the row has none.
  const auto integer = [&](const char* key) -> Value<int> {
    // Dereferences the row unchecked, so every key passed in must have an mmc.local row.
    const SettingRow& row = *find_setting("mmc.local", key);
    const int64_t low = row.ranged ? static_cast<int64_t>(row.low) : INT32_MIN;
    const int64_t high = row.ranged ? static_cast<int64_t>(row.high) : INT32_MAX;
    const Json value = get(key);
    int64_t v = 0;
    // true counts as 1. An unsigned value above INT64_MAX is clamped to INT64_MAX, so it fails the
    // range check below instead of wrapping negative. For example, target_long 70000 gives
    // "mmc.local.target_long is out of range: 70000".
    if (value.is_boolean()) v = value.get<bool>() ? 1 : 0;
    else if (value.is_number_unsigned() && value.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) v = INT64_MAX;
    else if (value.is_number_integer()) v = value.get<int64_t>();
    else return Value<int>::unusable(local_fault(Kind::type, key, " must be an integer, not " + display(value)));
    if (v < low || v > high)
      return Value<int>::unusable(local_fault(Kind::value, key, " is out of range: " + std::to_string(v)));
    return static_cast<int>(v);
  };
  MmcLocalSettings a;
  a.model_path = path("model_path");
  a.mmproj_path = path("mmproj_path");
  a.server_url = path("server_url");
  a.n_gpu_layers = integer("n_gpu_layers");
  a.ctx = integer("ctx");
  const Json expand = get("mmc_expand");
  if (expand.is_boolean()) a.mmc_expand = expand.get<bool>() ? 1.0 : 0.0;
  else if (expand.is_number()) a.mmc_expand = expand.get<double>();
  else a.mmc_expand = Value<double>::unusable(local_fault(Kind::type, "mmc_expand", " must be a number, not " + display(expand)));
  a.target_long = integer("target_long");
  a.hf_endpoint = path("hf_endpoint");
  a.allow_download = truthy(get("allow_download"));
  return a;
}

MmcSettings read_mmc(const Json& tree) {
  MmcSettings m;
  // The static empty mapping lets an absent or wrong-kind section read as all defaults. Unlike
  // find_section, an absent mmc section sets no `missing`.
  static const Json empty = Json::object();
  const Json* section = &empty;
  if (!tree.is_object()) {
    m.missing = not_a_mapping_tree();
  } else if (auto it = tree.find("mmc"); it != tree.end()) {
    if (it->is_object()) section = &*it;
    else m.missing = Fault(Kind::type, "the mmc settings are not a mapping");
  }
  const auto get = [&](const char* key) {
    const Json* value = find_key(section, key);
    return value ? *value : default_of("mmc", key);
  };
  m.enabled = truthy(get("enabled"));

  const Json backend = get("backend");
  // A falsy value that is text is kept as it stands; any other falsy value takes the default
  // backend. A truthy value of another kind is unusable.
  if (!truthy(backend)) m.backend = backend.is_string() ? backend.get<std::string>() : defaults::mmc::backend();
  else if (backend.is_string()) m.backend = backend.get<std::string>();
  else m.backend = Value<std::string>::unusable(Fault(Kind::type, "the mmc backend must be a text"));

  const Json secret = get("api_secret");
  // Only null gives none. An absent key takes the default, and any other kind is stored in its
  // plain form.
  m.api_secret = secret.is_null() ? std::nullopt : std::optional<std::string>(display(secret));

  const Json* local = find_key(section, "local");
  // An absent or falsy local reads as an empty mapping, so every local key takes its default.
  if (!local || !truthy(*local)) m.local = read_local(Json::object());
  else if (local->is_object()) m.local = read_local(*local);
  else m.local = Value<MmcLocalSettings>::unusable(Fault(Kind::type, "the mmc.local settings are not a mapping"));
  return m;
}

// ----------------------------------------------------------------- logging

LoggingSettings read_logging(const Json& tree) {
  const Json* section = find_section(tree, "logging").section;
  LoggingSettings l;
  const Json* level = find_key(section, "level");
  // A level of another kind silently takes the default. file is set only from text, otherwise it
  // stays empty.
  l.level = level && level->is_string() ? level->get<std::string>() : default_of("logging", "level").get<std::string>();
  if (const Json* file = find_key(section, "file"); file && file->is_string()) l.file = file->get<std::string>();
  return l;
}

}  // namespace

// Kind::value breaks out to the final throw, so every path ends in a throw, as [[noreturn]]
// requires.
void Fault::raise() const {
  switch (kind_) {
    case Kind::key: throw KeyError(message_);
    case Kind::type: throw TypeError(message_);
    case Kind::value: break;
  }
  throw ValueError(message_);
}

// If the value is usable, that text is the path. If it is absent, the default path is built from
// the configuration directory at call time. If it is unusable, get() raises its TypeError.
std::filesystem::path StorageSettings::database_path() const {
  if (const std::string* path = database.if_ok()) return *path;
  if (database.is_absent()) return defaults::storage::database();
  return database.get();
}

// The readers are independent: each reads the same tree and none uses another's result, so their
// order changes nothing.
Settings parse_settings(const Json& tree) {
  Settings s;
  s.server = read_server(tree);
  s.models = read_models(tree);
  s.storage = read_storage(tree);
  s.health = read_health(tree);
  s.mmc = read_mmc(tree);
  s.logging = read_logging(tree);
  return s;
}

}  // namespace zantrel::settings
