#pragma once
// Settings of the REST server and of the tools that start, find and configure
// it: built-in defaults, the YAML file server_config.yaml in the configuration
// directory, and the ANPR_ environment variables laid over both.
//
//   auto config = zantrel::settings::load_config();
//   int port = config["server"]["port"].get<int>();
//   config["mmc"]["backend"] = "local";
//   zantrel::settings::save_config(config);
//
// A loaded tree remembers which values the environment supplied, so a save
// never makes an environment value (such as ANPR_MMC_SECRET) permanent, and
// whether its file failed to load, so a save never replaces a file the user
// still has to fix.
//
// Every save writes the format mark (kFormatKey: kFormat) at the top of the
// file. A file without it was written by an earlier release, whose saves
// wrote every key: load_config reads it in this release's terms (see there),
// so what an earlier release's file meant, it still means. The mark belongs
// to the file only, never to the tree.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"

namespace zantrel::settings {

// The format mark of the settings file: the key every save writes first, and
// the format its numbers are written in. 2: server.max_connections and
// server.max_event_streams at 0 follow the open-file limit, and any other
// number is the cap as written. Earlier releases wrote no mark: their files
// are format 1, where 1024 and 256 (the defaults then) followed the limit.
inline constexpr const char* kFormatKey = "settings_format";
inline constexpr int kFormat = 2;

// The settings tree: sections (server, models, storage, health, mmc with its
// nested local, logging) of keys in a fixed order. Callers read and change the
// tree freely; a key added later goes to the end of its mapping.
class ServerConfig {
 public:
  ServerConfig() : tree_(Json::object()) {}
  explicit ServerConfig(Json tree) : tree_(std::move(tree)) {}

  Json& tree() noexcept { return tree_; }
  const Json& tree() const noexcept { return tree_; }

  // Section access; the non-const form creates a missing section as null,
  // like Json's own operator[]. at() throws KeyError for a missing section.
  Json& operator[](const std::string& section) { return tree_[section]; }
  const Json& at(const std::string& section) const;

  // The tree as a save writes it: every value that the environment supplied
  // at loading and that has not been changed since is replaced by the value
  // it covered (from the file or the defaults), or left out when it covered
  // nothing.
  Json file_tree() const;

  // Set when the settings file existed but could not be loaded; saving over
  // that file is then refused.
  bool load_failed() const noexcept { return load_error_.has_value(); }
  const std::optional<std::string>& load_error() const noexcept { return load_error_; }
  // The settings file load_config read (or looked for, when it did not
  // exist); empty for a tree that load_config did not make.
  const std::filesystem::path& loaded_from() const noexcept { return loaded_from_; }

  // One applied environment variable (kept for file_tree()).
  struct EnvValue {
    std::string section;
    std::string key;
    bool covered_key = false;  // the section held the key before
    Json covered;              // its value then
    Json applied;              // the environment's value
  };

 private:
  friend ServerConfig load_config(const std::optional<std::filesystem::path>& config_path);
  friend void apply_env_overrides(ServerConfig& config);

  Json tree_;
  std::vector<EnvValue> env_values_;
  std::optional<std::string> load_error_;
  std::filesystem::path loaded_from_;
};

// The per-user configuration directory (user_folders::settings): ".zantrel"
// in the home directory ("zantrel" in APPDATA, or in the home directory
// without it, on Windows).
// Only builds the path; creates and tests nothing. Throws RuntimeError when
// the home directory cannot be determined.
std::filesystem::path get_config_dir();

// A new tree holding exactly the defaults. The database and log paths are
// built from the configuration directory of the moment.
ServerConfig get_default_config();

// Numbers the server can use only within a range: the rows of the settings
// table (schema.h) that have a RANGE (server.port, server.threads, ...).
// load_config holds the settings file's and the environment's values to
// them, and so does the server's start-up for a tree given to it.

// Replaces each ranged key of `tree` whose number lies outside its range
// (NaN and infinities included) by its default, printing one line on
// standard output: "Warning: <source>: <section.key> must be from <low> to
// <high>, not <value>; using the default <default>" ("Warning: <section.key>
// ..." when `source` is empty). Absent keys and values that are not numbers
// (or, for the integer keys, not integers) are left to the kind check.
void hold_to_ranges(Json& tree, const std::string& source);

// The defaults, merged with the settings file (server_config.yaml in the
// configuration directory when no path is given) when it exists, then the
// ANPR_ environment overrides. A file that cannot be read, decoded or parsed,
// or whose top level is not a mapping, prints "Warning: Could not load <path>:
// <message>" and leaves the defaults. A known section or key whose value is
// not of its default's kind (a mapping, text, an integer, a boolean, or any
// number for confidence and mmc_expand; null is another kind) prints
// "Warning: <path>: <section.key> must be <kind>, not <kind>; using the
// default <value>" and takes its default in place; unknown keys keep any
// value. Numbers outside their range, from the file or from an ANPR_
// variable, warn and take their default (hold_to_ranges; the variable's name
// is the source). A malformed number in ANPR_PORT, ANPR_THREADS or
// ANPR_CONFIDENCE throws ValueError; an override whose section the file
// replaced with a non-mapping throws TypeError.
// The file's format mark is taken out of the tree. A file without it (or
// with a mark below kFormat) is an earlier release's: its
// server.max_connections of 1024 and server.max_event_streams of 256 read as
// 0 (follow the open-file limit, as they did there); its other numbers stay.
// A mark that is no integer warns ("Warning: <path>: settings_format must be
// an integer, not <kind>; reading the file as an earlier release's") and
// reads so.
ServerConfig load_config(const std::optional<std::filesystem::path>& config_path = std::nullopt);

// Writes the format mark, then file_tree(), as block-style YAML in key order
// to config_path (or server_config.yaml in the configuration directory),
// creating missing directories. The file gets mode 0600 and is replaced
// through a temporary file and a rename. Throws RuntimeError, leaving the
// file as it is, when the file there failed to load into this tree or cannot
// be loaded now; OS failures pass as std::filesystem::filesystem_error.
void save_config(const ServerConfig& config,
                 const std::optional<std::filesystem::path>& config_path = std::nullopt);

// Creates the configuration directory and writes the format mark and the
// defaults to server_config.yaml there unless that file exists; returns its
// path.
std::filesystem::path save_default_config();

// Merges the mapping `override_value` into the mapping `base` in place: where
// both sides hold a mapping under a key the two are merged recursively,
// otherwise the override's value takes the key (in place, or appended).
// Throws TypeError when either side is not a mapping.
void deep_merge(Json& base, const Json& override_value);

// Applies the ANPR_ variables of the settings table to the tree in place, in table order,
// and records them for file_tree(). Throws ValueError for a malformed number
// (later rows are not applied), TypeError when the row's section is not a
// mapping, KeyError when the tree lacks the section.
void apply_env_overrides(ServerConfig& config);

}  // namespace zantrel::settings
