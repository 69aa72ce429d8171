#pragma once
// Where this system keeps its files for the user, in one place:
//
//   ~/.zantrel/                  root()
//     pkg/                       packages()        releases the installer puts in place
//     runtimes/                  runtimes()        ONNX Runtime builds the installer fetched
//     zantrel_anpr_data/         model_cache()     downloaded model files
//     models/vlm/                vision_models()   the on-device vehicle-attribute model
//     bin/                       vision_servers()  llama-server builds for that model
//   settings()                   ~/.zantrel, or "zantrel" in APPDATA on Windows
//     server_config.yaml         settings_file()
//     server_history.db          history_database()
//     server.pid                 pid_file()
//     logs/server.log            logs(), server_log()
//     results/                   results()
//
// Each call reads the home folder of the moment (home_dir(), and APPDATA on
// Windows); nothing is created or tested. RuntimeError when no home folder
// is known.
#include <filesystem>

namespace zantrel::user_folders {

std::filesystem::path root();

std::filesystem::path packages();
std::filesystem::path runtimes();
std::filesystem::path model_cache();
std::filesystem::path vision_models();
std::filesystem::path vision_servers();

std::filesystem::path settings();
// The settings folder by the rules of either platform family: "zantrel" in
// APPDATA (the home folder when APPDATA is unset) on Windows, else root().
std::filesystem::path settings_for(bool windows);

std::filesystem::path settings_file();
std::filesystem::path history_database();
std::filesystem::path pid_file();
std::filesystem::path logs();
std::filesystem::path server_log();
std::filesystem::path results();

}  // namespace zantrel::user_folders
