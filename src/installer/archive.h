#pragma once
// Safe extraction of downloaded archives: tar (plain or compressed with gzip,
// bzip2, xz or zstd) and zip, read with libarchive.
//
// Whatever the archive says, nothing is written outside the destination
// folder: an entry is refused, and the whole extraction fails, when its path
// is absolute or holds "..", when it would be written through a symbolic link,
// when it is a symbolic link whose target leaves the folder, a hard link to a
// path outside it, or a device, FIFO or socket. Set-user-id, set-group-id and
// sticky bits are cleared; owners are not restored; permissions are as the
// archive says, less the umask.
//
// Thread safety: independent calls may run at once.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "common/errors.h"

namespace zantrel::installer {

class ArchiveError : public RuntimeError {
 public:
  enum class Reason {
    Corrupt,  // not an archive, or damaged / cut short
    Unsafe,   // an entry the rules above refuse
    Write,    // the destination could not be written (no space, permissions, ...)
  };
  ArchiveError(Reason reason, const std::string& text) : RuntimeError(text), reason_(reason) {}
  Reason reason() const noexcept { return reason_; }

 private:
  Reason reason_;
};

struct ExtractPolicy {
  // Leading path components dropped from every entry (as tar's
  // --strip-components); entries with no component left are skipped.
  int strip_components = 0;
  // When set, only entries whose path (after stripping, '/'-separated,
  // without "./") it accepts are extracted; the others are still checked.
  std::function<bool(const std::string& path)> include;
};

struct ExtractSummary {
  std::uint64_t entries = 0;  // entries written
  std::uint64_t bytes = 0;    // file bytes written
};

// Extracts `archive` into the folder `dest`, which must not exist yet: it is
// created, and on any failure it is removed again with everything in it, so
// a failed extraction leaves nothing behind. Throws ArchiveError.
ExtractSummary extract_archive(const std::filesystem::path& archive, const std::filesystem::path& dest,
                               const ExtractPolicy& policy = {});

}  // namespace zantrel::installer
