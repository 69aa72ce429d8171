/*
 * Finds the user's home folder from the environment, falling back to the password database on
 * POSIX.
 */
#include "common/paths.h"

#include <cstdlib>
#include <string>

#ifndef _WIN32
#include <pwd.h>
#include <unistd.h>
#endif

#include "common/errors.h"

namespace zantrel {

std::filesystem::path home_dir() {
#ifdef _WIN32
  if (const char* profile = std::getenv("USERPROFILE")) return profile;
  const char* drive = std::getenv("HOMEDRIVE");
  // With HOMEPATH set but HOMEDRIVE unset, the result is HOMEPATH alone.
  if (const char* path = std::getenv("HOMEPATH")) return std::string(drive ? drive : "") + path;
#else
  // A HOME that is set but empty yields the root folder and does not fall through to the account
  // entry.
  if (const char* home = std::getenv("HOME")) return *home ? std::filesystem::path(home) : std::filesystem::path("/");
  if (const passwd* pw = ::getpwuid(::getuid()); pw != nullptr && pw->pw_dir != nullptr) return pw->pw_dir;
#endif
  throw RuntimeError("Could not determine home directory.");
}

}  // namespace zantrel
