#pragma once
#include <filesystem>

namespace zantrel {

// The user's home folder: HOME (empty means "/"), else the account's entry
// (on Windows USERPROFILE, else HOMEDRIVE + HOMEPATH). RuntimeError when
// none is known.
std::filesystem::path home_dir();

}  // namespace zantrel
