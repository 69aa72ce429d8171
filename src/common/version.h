#pragma once
// The package version text.
//
// A release archive carries a file VERSION at its top (beside bin/ and
// lib/); every program of a release reports that text, so the same build can
// be packed as several versions. In a build tree there is no such file and the
// version compiled in (the project version) is used.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

#ifndef ZANTREL_VERSION
#define ZANTREL_VERSION "0.0.0"
#endif

namespace zantrel {

// The version of the release this process runs from, else the compiled-in
// one. Read once; the text stays valid for the life of the process.
const char* package_version();

// At most this much of a VERSION file is read: a version is a short text.
inline constexpr std::size_t kMaxVersionFileBytes = 64;

// The first line of <release_root>/VERSION without surrounding white space,
// from the file's first kMaxVersionFileBytes bytes; none when the file is
// missing, unreadable, not a regular file or empty.
std::optional<std::string> read_release_version(const std::filesystem::path& release_root);

// The top folder of the release this process runs from (the parent of the
// lib/ folder holding this library) when it holds a VERSION file; none in a
// build tree.
std::optional<std::filesystem::path> release_root();

}  // namespace zantrel
