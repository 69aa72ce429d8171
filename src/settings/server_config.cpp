#include "settings/server_config.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <system_error>

#include "common/errors.h"
#include "common/files.h"
#include "common/json.h"
#include "common/text_format.h"
#include "common/unicode.h"
#include "common/user_folders.h"
#include "common/yaml.h"

namespace zantrel::settings {
namespace fs = std::filesystem;

namespace {

std::optional<std::string> env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}


const char* kind_name(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::object: return "mapping";
    case Json::value_t::array: return "list";
    case Json::value_t::string: return "text";
    case Json::value_t::boolean: return "boolean";
    case Json::value_t::number_float: return "floating-point number";
    default: return "integer";
  }
}

// What a settings file counts as when it holds no settings at all.
bool counts_as_empty(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return true;
    case Json::value_t::boolean: return !value.get<bool>();
    case Json::value_t::number_integer: return value.get<int64_t>() == 0;
    case Json::value_t::number_unsigned: return value.get<uint64_t>() == 0;
    case Json::value_t::number_float: return value.get<double>() == 0.0;
    case Json::value_t::string: return value.get_ref<const std::string&>().empty();
    case Json::value_t::array:
    case Json::value_t::object: return value.empty();
    default: return false;
  }
}

std::string errno_text(int err, const fs::path& path) {
  return std::string(std::strerror(err)) + ": '" + path.string() + "'";
}

std::string read_text(const fs::path& path) {
  try {
    return read_file(path);
  } catch (const FileError& e) {
    throw RuntimeError(errno_text(e.code().value(), path));
  }
}

// Reads and types the settings file; the result is always a mapping. Throws
// (with the message of the warning line) when the file cannot be used.
Json read_settings_file(const fs::path& path) {
  std::string text = read_text(path);
  if (size_t bad = utf8_invalid_at(text); bad != std::string_view::npos)
    throw ValueError("not UTF-8 text: invalid byte at position " + std::to_string(bad));
  Json loaded = yaml_load(text);
  if (counts_as_empty(loaded)) return Json::object();
  if (!loaded.is_object())
    throw TypeError(std::string("the settings file must hold a mapping, not a ") + kind_name(loaded));
  return loaded;
}

fs::path default_config_path() { return user_folders::settings_file(); }

// One whole line on standard output, written at once.
void print_line_now(const std::string& text) {
  const std::string line = text + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

// A value's kind as a warning names it.
std::string kind_phrase(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::string: return "text";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return "an integer";
    default: return std::string("a ") + kind_name(value);
  }
}

// The kind a known key must have, named as the warning names it: the kind
// of its default. A floating-point key takes any number.
const char* wanted_kind(const Json& default_value) {
  switch (default_value.type()) {
    case Json::value_t::object: return "a mapping";
    case Json::value_t::array: return "a list";
    case Json::value_t::string: return "text";
    case Json::value_t::boolean: return "a boolean";
    case Json::value_t::number_float: return "a number";
    default: return "an integer";
  }
}

bool has_kind_of(const Json& value, const Json& default_value) {
  switch (default_value.type()) {
    case Json::value_t::object: return value.is_object();
    case Json::value_t::array: return value.is_array();
    case Json::value_t::string: return value.is_string();
    case Json::value_t::boolean: return value.is_boolean();
    case Json::value_t::number_float: return value.is_number();
    default: return value.is_number_integer();  // unsigned included, floats and booleans not
  }
}

// Every key the defaults know must hold a value of its default's kind: a key
// (or a whole section) of another kind would fail its first reader long
// after loading. Each such value is replaced by its default, in place, with
// a warning that names the key (never the value, which may be a secret).
void restore_wrong_kinds(Json& tree, const Json& defaults, const std::string& prefix, const fs::path& file) {
  for (const auto& [key, default_value] : defaults.items()) {
    auto it = tree.find(key);
    if (it == tree.end()) continue;
    const std::string name = prefix + key;
    if (!has_kind_of(*it, default_value)) {
      std::string line = "Warning: " + file.string() + ": " + name + " must be " + wanted_kind(default_value) +
                         ", not " + kind_phrase(*it) + "; using the default";
      if (!default_value.is_object()) line += " " + dump_answer_compact(default_value);
      print_line_now(line);
      *it = default_value;
    } else if (default_value.is_object()) {
      restore_wrong_kinds(*it, default_value, name + ".", file);
    }
  }
}

struct Range {
  const char* section;
  const char* key;
  bool integer;
  double low, high;
};

constexpr Range kRanges[] = {
    {"server", "port", true, 1, 65535},
    {"server", "threads", true, 1, kMaxThreads},
    {"server", "connection_threads", true, 1, kMaxConnectionThreads},
    {"server", "ipv6_client_prefix", true, 1, 128},
    {"models", "confidence", false, 0.0, 1.0},
    {"health", "interval", true, 1, kMaxHealthInterval},
    {"health", "max_failures", true, 1, kMaxHealthFailures},
};

const Range* range_of(std::string_view section, std::string_view key) {
  for (const Range& r : kRanges)
    if (section == r.section && key == r.key) return &r;
  return nullptr;
}

std::string bound_text(const Range& r, double bound) {
  return r.integer ? std::to_string(static_cast<int64_t>(bound)) : format_float(bound);
}

// Whether `value` is a number the range cannot hold. Values of another kind
// are not this check's business.
bool out_of_range(const Range& r, const Json& value) {
  if (r.integer) {
    if (value.is_number_unsigned()) return value.get<uint64_t>() > static_cast<uint64_t>(r.high);
    if (!value.is_number_integer()) return false;
    const int64_t n = value.get<int64_t>();
    return n < static_cast<int64_t>(r.low) || n > static_cast<int64_t>(r.high);
  }
  if (!value.is_number()) return false;
  const double x = value.get<double>();
  return !std::isfinite(x) || x < r.low || x > r.high;
}

// The value in place of one out of range, with its warning line.
Json range_default(const Range& r, const Json& value, const std::string& source) {
  const Json fallback = get_default_config().tree()[r.section][r.key];
  print_line_now("Warning: " + (source.empty() ? "" : source + ": ") + r.section + "." + r.key + " must be from " +
                 bound_text(r, r.low) + " to " + bound_text(r, r.high) + ", not " +
                 dump_answer_compact(value, NonFinite::literal) + "; using the default " + dump_answer_compact(fallback));
  return fallback;
}

bool same_value(const Json& a, const Json& b) {
  if (a.type() != b.type()) return false;
  if (a.is_number_float() && std::isnan(a.get<double>()) && std::isnan(b.get<double>())) return true;
  return a == b;
}

bool same_file(const fs::path& a, const fs::path& b) {
  std::error_code ec;
  if (fs::equivalent(a, b, ec)) return true;
  return fs::absolute(a, ec).lexically_normal() == fs::absolute(b, ec).lexically_normal();
}

[[noreturn]] void refuse_overwrite(const fs::path& path, const std::string& why) {
  throw RuntimeError("Refusing to overwrite " + path.string() + ": it could not be loaded (" + why +
                     "), so saving would lose its settings; fix or remove the file first");
}

// The settings file is written whole through a temporary file, flushed to
// disk and renamed into place, with mode 0600 (it may hold secrets). A
// settings file kept elsewhere behind a symbolic link is replaced where it
// lies; the link itself stays.
void write_tree(const Json& tree, const fs::path& path) {
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  try {
    write_file_atomically(path, yaml_dump(tree), {.mode = fs::perms::owner_read | fs::perms::owner_write});
  } catch (const FileError& e) {
    switch (e.step()) {
      case FileError::Step::create:
        throw fs::filesystem_error("cannot create a temporary file", e.path2(), e.code());
      case FileError::Step::set_mode:
        throw fs::filesystem_error("cannot set the mode of the settings file", e.path1(), e.code());
      case FileError::Step::replace:
        throw fs::filesystem_error("cannot replace the settings file", e.path1(), e.code());
      default:
        throw fs::filesystem_error("cannot write the settings file", e.path1(), e.code());
    }
  }
}

enum class Conversion { text, integer, floating, flag };

struct EnvRow {
  const char* variable;
  const char* section;
  const char* key;
  Conversion conversion;
};

constexpr EnvRow kEnvRows[] = {
    {"ANPR_HOST", "server", "host", Conversion::text},
    {"ANPR_PORT", "server", "port", Conversion::integer},
    {"ANPR_THREADS", "server", "threads", Conversion::integer},
    {"ANPR_DETECTOR_VERSION", "models", "detector_version", Conversion::text},
    {"ANPR_DETECTOR", "models", "detector_model", Conversion::text},
    {"ANPR_OCR_VERSION", "models", "ocr_version", Conversion::text},
    {"ANPR_OCR", "models", "ocr_model", Conversion::text},
    {"ANPR_REGION", "models", "region", Conversion::text},
    {"ANPR_BACKEND", "models", "backend", Conversion::text},
    {"ANPR_CONFIDENCE", "models", "confidence", Conversion::floating},
    {"ANPR_MMC_ENABLED", "mmc", "enabled", Conversion::flag},
    {"ANPR_MMC_BACKEND", "mmc", "backend", Conversion::text},
    {"ANPR_MMC_SECRET", "mmc", "api_secret", Conversion::text},
};

Json convert(const EnvRow& row, const std::string& text) {
  switch (row.conversion) {
    case Conversion::integer:
      if (auto value = parse_int(text)) return *value;
      throw ValueError(std::string(row.variable) + ": invalid integer '" + text + "'");
    case Conversion::floating:
      if (auto value = parse_float(text)) return *value;
      throw ValueError(std::string(row.variable) + ": invalid number '" + text + "'");
    case Conversion::flag: {
      // Only ASCII letters lower-case to the letters of "true" and "yes", so
      // ASCII lowering decides exactly as full Unicode lowering would.
      std::string lower = text;
      for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      return lower == "1" || lower == "true" || lower == "yes";
    }
    case Conversion::text: break;
  }
  return text;
}

}  // namespace

const Json& ServerConfig::at(const std::string& section) const {
  if (!tree_.is_object()) throw TypeError("the settings tree is not a mapping");
  auto it = tree_.find(section);
  if (it == tree_.end()) throw KeyError("'" + section + "'");
  return *it;
}

Json ServerConfig::file_tree() const {
  Json out = tree_;
  if (!out.is_object()) return out;
  // Latest first, so a key set by two records ends with what it first covered.
  for (auto rec = env_values_.rbegin(); rec != env_values_.rend(); ++rec) {
    auto section = out.find(rec->section);
    if (section == out.end() || !section->is_object()) continue;
    auto value = section->find(rec->key);
    if (value == section->end() || !same_value(*value, rec->applied)) continue;  // changed since
    if (rec->covered_key)
      *value = rec->covered;
    else
      section->erase(rec->key);
  }
  return out;
}

fs::path get_config_dir() { return user_folders::settings(); }

ServerConfig get_default_config() {
  Json local = Json::object();
  local["model_path"] = "";
  local["mmproj_path"] = "";
  local["server_url"] = "";
  local["n_gpu_layers"] = 99;
  local["ctx"] = 4096;
  local["mmc_expand"] = 12.0;
  local["target_long"] = 1280;
  local["hf_endpoint"] = "";
  local["allow_download"] = true;

  Json tree = Json::object();
  Json& server = tree["server"] = Json::object();
  server["host"] = "127.0.0.1";
  server["port"] = 8000;
  server["threads"] = 4;
  // Request threads that run the HTTP handlers, apart from the recognition
  // pool above (idle connections and event streams hold none).
  server["connection_threads"] = 64;
  // Web pages allowed to call the API from a browser: the loopback origins on
  // any port (the server's own origin is always allowed); "*" allows any.
  Json origins = Json::array();
  for (const char* scheme : {"http://", "https://"})
    for (const char* name : {"localhost", "127.0.0.1", "[::1]"}) origins.push_back(std::string(scheme) + name + ":*");
  server["cors_origins"] = std::move(origins);
  // Bounds on what clients may hold: connections in total and from one
  // address, seconds for a whole request head, between two body bytes and
  // for an idle keep-alive connection, MiB of request bodies in flight
  // server-wide, and MCP sessions (seconds without a request, and how many).
  server["max_connections"] = 1024;
  server["max_connections_per_client"] = 64;
  server["head_timeout"] = 10;
  server["body_idle_timeout"] = 30;
  server["keep_alive_timeout"] = 5;
  server["body_budget_mb"] = 512;
  // Fair shares: the percentage of the body budget one client address may
  // hold (its bodies and the answers it has not read yet), the least rate
  // of a body in bytes per second over windows of so many seconds, event
  // streams in total and from one address, seconds between keep-alive
  // comments on a quiet stream, and seconds a client may take no byte of
  // an answer.
  server["body_budget_per_client_percent"] = 25;
  server["body_min_rate"] = 1024;
  server["body_rate_window"] = 10;
  server["max_event_streams"] = 256;
  server["max_event_streams_per_client"] = 64;
  server["event_keep_alive"] = 15;
  server["write_timeout"] = 10;
  // Megapixels the pictures of one batch request may have together, read
  // from their headers before any is decoded.
  server["batch_megapixels"] = 400;
  // Megapixels of the pictures being decoded and recognised at once,
  // server-wide, and pictures waiting for or in recognition at once (each
  // client has a queue of its own, served in turn; a full queue makes a
  // client that holds the most give way). Seconds after which idle
  // recognition workers give back the memory they keep for the next
  // picture.
  server["megapixels_in_flight"] = 256;
  server["recognition_queue"] = 256;
  server["idle_release"] = 10;
  server["mcp_session_expiry"] = 3600;
  server["mcp_max_sessions"] = 10000;
  // What one request or client may cost beyond its bytes: a JSON body's
  // parsed tree in times the body's size (at least 1 MiB); MCP sessions of
  // one client address; seconds a session must be idle before a new one
  // may take its place at a cap.
  server["json_cost_factor"] = 4;
  server["mcp_max_sessions_per_client"] = 100;
  server["mcp_session_evictable_after"] = 10;
  // Who a client is for its shares: IPv6 addresses are grouped by their
  // first so many bits. One client's recognition queue: pictures, and
  // megapixels (its first picture always fits), waiting or in recognition.
  server["ipv6_client_prefix"] = 64;
  server["recognition_queue_per_client"] = 32;
  server["recognition_megapixels_per_client"] = 128;
  Json& models = tree["models"] = Json::object();
  models["detector_version"] = "v16";
  models["detector_model"] = "640p_fp32";
  models["ocr_version"] = "v16";
  models["ocr_model"] = "fp32";
  models["region"] = "univ";
  models["backend"] = "cpu";
  models["confidence"] = 0.25;
  Json& storage = tree["storage"] = Json::object();
  storage["save_images"] = true;
  storage["max_history"] = 1000;
  // The most watchlist entries; adding beyond them is refused.
  storage["max_watchlist"] = kDefaultMaxWatchlist;
  storage["max_logs"] = 500;
  storage["database"] = user_folders::history_database().string();
  Json& health = tree["health"] = Json::object();
  health["enabled"] = true;
  health["interval"] = 30;
  health["max_failures"] = 3;
  Json& mmc = tree["mmc"] = Json::object();
  mmc["enabled"] = true;
  mmc["backend"] = "cloud";
  mmc["api_secret"] = "";
  mmc["local"] = std::move(local);
  Json& logging = tree["logging"] = Json::object();
  logging["level"] = "info";
  logging["file"] = user_folders::server_log().string();
  return ServerConfig(std::move(tree));
}

void deep_merge(Json& base, const Json& override_value) {
  if (!override_value.is_object())
    throw TypeError(std::string("cannot merge a ") + kind_name(override_value) + " into the settings");
  if (!base.is_object())
    throw TypeError(std::string("cannot merge settings into a ") + kind_name(base));
  for (const auto& [key, value] : override_value.items()) {
    auto it = base.find(key);
    if (it != base.end() && it->is_object() && value.is_object())
      deep_merge(*it, value);
    else
      base[key] = value;
  }
}

void hold_to_ranges(Json& tree, const std::string& source) {
  if (!tree.is_object()) return;
  for (const Range& r : kRanges) {
    auto section = tree.find(r.section);
    if (section == tree.end() || !section->is_object()) continue;
    auto value = section->find(r.key);
    if (value != section->end() && out_of_range(r, *value)) *value = range_default(r, *value, source);
  }
}

void apply_env_overrides(ServerConfig& config) {
  Json& tree = config.tree_;
  for (const EnvRow& row : kEnvRows) {
    auto text = env(row.variable);
    if (!text) continue;
    Json value = convert(row, *text);
    if (const Range* range = range_of(row.section, row.key); range && out_of_range(*range, value))
      value = range_default(*range, value, row.variable);
    if (!tree.is_object()) throw TypeError("the settings tree is not a mapping");
    auto section = tree.find(row.section);
    if (section == tree.end())
      throw KeyError(std::string("'") + row.section + "'");
    if (!section->is_object())
      throw TypeError(std::string("cannot set ") + row.section + "." + row.key + " from " + row.variable +
                      ": the section '" + row.section + "' is a " + kind_name(*section) +
                      ", not a mapping");
    ServerConfig::EnvValue rec{row.section, row.key, false, Json(), value};
    if (auto old = section->find(row.key); old != section->end()) {
      rec.covered_key = true;
      rec.covered = *old;
    }
    (*section)[row.key] = std::move(value);
    config.env_values_.push_back(std::move(rec));
  }
}

ServerConfig load_config(const std::optional<fs::path>& config_path) {
  ServerConfig config = get_default_config();
  fs::path path = config_path ? *config_path : default_config_path();
  config.loaded_from_ = path;
  if (fs::exists(path)) {
    try {
      deep_merge(config.tree_, read_settings_file(path));
      restore_wrong_kinds(config.tree_, get_default_config().tree(), "", path);
      hold_to_ranges(config.tree_, path.string());
    } catch (const std::exception& e) {
      print_line_now("Warning: Could not load " + path.string() + ": " + e.what());
      config.load_error_ = e.what();
    }
  }
  apply_env_overrides(config);
  return config;
}

void save_config(const ServerConfig& config, const std::optional<fs::path>& config_path) {
  fs::path path = config_path ? *config_path : default_config_path();
  if (fs::exists(path)) {
    if (config.load_failed() && same_file(path, config.loaded_from()))
      refuse_overwrite(path, *config.load_error());
    // A file that cannot be loaded now holds settings no tree has seen.
    try {
      read_settings_file(path);
    } catch (const std::exception& e) {
      refuse_overwrite(path, e.what());
    }
  }
  write_tree(config.file_tree(), path);
}

fs::path save_default_config() {
  fs::create_directories(get_config_dir());
  fs::path path = user_folders::settings_file();
  if (!fs::exists(path)) write_tree(get_default_config().tree(), path);
  return path;
}

}  // namespace zantrel::settings
