#pragma once
// Internal to vehicle_attr_local: unpacking release archives (libarchive).
//
// Every member passes one policy, for tar and ZIP alike:
//   - names: tar names lose their leading slashes; ZIP names lose empty, "."
//     and ".." components, leading slashes and a drive letter; a member whose
//     path, resolved through what is already on disk, lies outside the
//     destination is refused;
//   - links: a symbolic link to an absolute path, or whose target resolves
//     outside the destination, is refused; so is a hard link to a path
//     outside it;
//   - device files, FIFOs and sockets are refused;
//   - files keep only the owner-execute-driven part of their mode: mode &
//     0755, all execute bits dropped when the owner's is not set, owner read
//     and write always (no set-user-id, set-group-id, sticky, group or other
//     write); owners are never applied; folders and links take default modes.
// A refused member ends the extraction with RuntimeError naming it; members
// before it stay extracted, so callers unpack into a folder of their own and
// discard it on failure. Thread-safe: no process-wide state is touched (no
// change of working folder).
#include <filesystem>
#include <string>

namespace zantrel::mmc_local::detail {

enum class ArchiveKind {
  Tar,  // plain or compressed (compression detected from the content)
  Zip,
};

// Extracts every member of `archive` into the existing folder `dest`.
// Errors about the archive as a whole name it as `name`.
void extract_archive(const std::filesystem::path& archive, ArchiveKind kind, const std::filesystem::path& dest,
                     const std::string& name);

}  // namespace zantrel::mmc_local::detail
