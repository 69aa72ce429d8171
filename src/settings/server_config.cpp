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
#include "settings/defaults.h"
#include "settings/schema.h"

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

// A ranged row holds integers only when its kind is integer.
using Range = SettingRow;

bool integer_range(const Range& r) { return r.kind == SettingKind::integer; }

const Range* range_of(std::string_view section, std::string_view key) {
  const SettingRow* row = find_setting(section, key);
  return row && row->ranged ? row : nullptr;
}

std::string bound_text(const Range& r, double bound) {
  return integer_range(r) ? std::to_string(static_cast<int64_t>(bound)) : format_float(bound);
}

// Whether `value` is a number the range cannot hold. Values of another kind
// are not this check's business.
bool out_of_range(const Range& r, const Json& value) {
  if (integer_range(r)) {
    if (value.is_number_unsigned()) return value.get<uint64_t>() > static_cast<uint64_t>(r.high);
    if (!value.is_number_integer()) return false;
    const int64_t n = value.get<int64_t>();
    return n < static_cast<int64_t>(r.low) || n > static_cast<int64_t>(r.high);
  }
  if (!value.is_number()) return false;
  const double x = value.get<double>();
  return !std::isfinite(x) || x < r.low || x > r.high;
}

// The mapping at a row's section ("mmc.local": the mapping local in the
// mapping mmc), or null when the tree holds none there.
Json* find_row_section(Json& tree, std::string_view section) {
  Json* at = &tree;
  while (!section.empty()) {
    const size_t dot = section.find('.');
    if (!at->is_object()) return nullptr;
    auto next = at->find(std::string(section.substr(0, dot)));
    if (next == at->end()) return nullptr;
    at = &*next;
    section = dot == std::string_view::npos ? std::string_view() : section.substr(dot + 1);
  }
  return at->is_object() ? at : nullptr;
}

// The value in place of one out of range, with its warning line.
Json range_default(const Range& r, const Json& value, const std::string& source) {
  Json defaults = get_default_config().tree();
  const Json fallback = find_row_section(defaults, r.section)->at(std::string(r.key));
  print_line_now("Warning: " + (source.empty() ? "" : source + ": ") + r.name() + " must be from " +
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

// The numbers that earlier releases' files hold for "follow the open-file
// limit": the defaults of server.max_connections and server.max_event_streams
// there, which every save of theirs wrote.
struct EarlierFollowed {
  const char* key;
  int64_t number;
};
constexpr EarlierFollowed kEarlierFollowed[] = {{"max_connections", 1024}, {"max_event_streams", 256}};

// Whether the file, a mapping, was written in a format before kFormat (by
// an earlier release, which wrote no mark). Takes the mark out.
bool earlier_format(Json& file, const fs::path& path) {
  auto mark = file.find(kFormatKey);
  if (mark == file.end()) return true;
  bool earlier = true;
  if (mark->is_number_integer())  // signed or unsigned: compared as numbers
    earlier = *mark < Json(kFormat);
  else
    print_line_now("Warning: " + path.string() + ": " + kFormatKey + " must be an integer, not " +
                   kind_phrase(*mark) + "; reading the file as an earlier release's");
  file.erase(mark);
  return earlier;
}

// The settings file read in this release's terms: a file of an earlier
// release keeps its meaning, its 1024 connections and 256 event streams
// following the open-file limit as they did there (0 now). The mark is
// taken out: it is the file's, not the tree's.
void read_in_this_format(Json& file, const fs::path& path) {
  if (!earlier_format(file, path)) return;
  auto server = file.find("server");
  if (server == file.end() || !server->is_object()) return;
  for (const EarlierFollowed& followed : kEarlierFollowed) {
    auto value = server->find(followed.key);
    if (value != server->end() && value->is_number_integer() && *value == Json(followed.number)) *value = 0;
  }
}

// The settings file is written whole through a temporary file, flushed to
// disk and renamed into place, with mode 0600 (it may hold secrets), the
// format mark first. A settings file kept elsewhere behind a symbolic link
// is replaced where it lies; the link itself stays.
void write_tree(const Json& tree, const fs::path& path) {
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  Json marked = tree;
  if (tree.is_object()) {
    marked = Json::object();
    marked[kFormatKey] = kFormat;
    for (const auto& [key, value] : tree.items())
      if (key != kFormatKey) marked[key] = value;
  }
  try {
    write_file_atomically(path, yaml_dump(marked), {.mode = fs::perms::owner_read | fs::perms::owner_write});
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
  std::string section;
  std::string key;
  Conversion conversion;
};

Conversion conversion_of(SettingKind kind) {
  switch (kind) {
    case SettingKind::integer: return Conversion::integer;
    case SettingKind::number: return Conversion::floating;
    case SettingKind::flag: return Conversion::flag;
    default: return Conversion::text;
  }
}

// The rows with an ANPR_ variable, in table order (the order they apply in).
const std::vector<EnvRow>& env_rows() {
  static const std::vector<EnvRow> table = [] {
    std::vector<EnvRow> out;
    for (const SettingRow& row : kSettingRows)
      if (row.variable)
        out.push_back({row.variable, std::string(row.section), std::string(row.key), conversion_of(row.kind)});
    return out;
  }();
  return table;
}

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

std::vector<std::string> default_cors_origins() {
  std::vector<std::string> origins;
  for (const char* scheme : {"http://", "https://"})
    for (const char* name : {"localhost", "127.0.0.1", "[::1]"}) origins.push_back(std::string(scheme) + name + ":*");
  return origins;
}

namespace {

// The mapping at a dotted section path ("mmc.local"), made when missing.
Json& section_at(Json& tree, std::string_view path) {
  Json* at = &tree;
  while (!path.empty()) {
    const size_t dot = path.find('.');
    Json& next = (*at)[std::string(path.substr(0, dot))];
    if (next.is_null()) next = Json::object();
    at = &next;
    path = dot == std::string_view::npos ? std::string_view() : path.substr(dot + 1);
  }
  return *at;
}

}  // namespace

ServerConfig get_default_config() {
  Json tree = Json::object();
#define ZANTREL_SETTING_DEFAULT(section, key, member_type, kind, reading, default_value, ...) \
  section_at(tree, ZANTREL_SETTING_SECTION_##section)[#key] = Json(defaults::section::key());
  ZANTREL_SETTINGS(ZANTREL_SETTING_DEFAULT)
#undef ZANTREL_SETTING_DEFAULT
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
  for (const Range& r : kSettingRows) {
    if (!r.ranged) continue;
    Json* section = find_row_section(tree, r.section);
    if (!section) continue;
    auto value = section->find(r.key);
    if (value != section->end() && out_of_range(r, *value)) *value = range_default(r, *value, source);
  }
}

void apply_env_overrides(ServerConfig& config) {
  Json& tree = config.tree_;
  for (const EnvRow& row : env_rows()) {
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
      Json file = read_settings_file(path);
      read_in_this_format(file, path);
      deep_merge(config.tree_, file);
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
