/*
 * Builds the paths of the program's per-user folders and files. Every path is derived from
 * home_dir(), or from APPDATA for Windows settings; nothing is created or checked here.
 */
#include "common/user_folders.h"

#include <cstdlib>

#include "common/paths.h"

namespace zantrel::user_folders {

namespace fs = std::filesystem;

fs::path root() { return home_dir() / ".zantrel"; }

fs::path packages() { return root() / "pkg"; }
fs::path runtimes() { return root() / "runtimes"; }
fs::path model_cache() { return root() / "zantrel_anpr_data"; }
fs::path vision_models() { return root() / "models" / "vlm"; }
fs::path vision_servers() { return root() / "bin"; }

// Elsewhere, settings share ~/.zantrel with packages and runtimes. On Windows they go in
// APPDATA/zantrel, or home/zantrel when APPDATA is unset.
fs::path settings_for(bool windows) {
  if (!windows) return root();
  const char* appdata = std::getenv("APPDATA");
  return (appdata ? fs::path(appdata) : home_dir()) / "zantrel";
}

fs::path settings() {
#ifdef _WIN32
  return settings_for(true);
#else
  return settings_for(false);
#endif
}

// These paths all hang off settings(), so they move with it.
fs::path settings_file() { return settings() / "server_config.yaml"; }
fs::path history_database() { return settings() / "server_history.db"; }
fs::path pid_file() { return settings() / "server.pid"; }
fs::path logs() { return settings() / "logs"; }
fs::path server_log() { return logs() / "server.log"; }
fs::path results() { return settings() / "results"; }

}  // namespace zantrel::user_folders
