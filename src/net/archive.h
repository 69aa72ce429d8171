#pragma once
// Safe extraction of downloaded archives: tar (plain or compressed with
// gzip, bzip2, xz or zstd) and zip, read with libarchive. libarchive is a
// module opened on the first extraction (common/module.h), so a program
// that never unpacks does not load it.
//
// Only compression that libarchive decodes itself is read: a filter it
// would hand to an outside program (lzop, lrzip, grzip, ...) is never
// enabled, and such an archive is refused as unreadable.
//
// Whatever the archive says, nothing is written outside the destination
// folder, under either policy:
//   - names: see ExtractPolicy::Names (refused, or cleaned as tar and unzip
//     clean them);
//   - links: a symbolic or hard link to an absolute path, or whose target
//     leaves the folder (checked by name as each link arrives, and for real,
//     links through links included, once all are written), is refused;
//   - a member that would be written through a symbolic link is refused; an
//     existing file or link at a member's place is replaced, never written
//     through;
//   - devices, FIFOs and sockets are refused;
//   - owners are never applied; set-user-id, set-group-id and sticky bits
//     never survive (see ExtractPolicy::Modes);
//   - what is written is bounded (see ExtractPolicy::max_unpacked_bytes):
//     a small archive cannot unpack to gigabytes or fill the disk.
// Names of members quoted in messages have their control characters escaped
// and are cut (escape_controls), so a message is always one readable line.
// The destination must not exist: it is created, and on any failure it is
// removed again with everything written into it, so a failed extraction
// leaves nothing behind.
//
// Thread safety: independent calls may run at once (no change of working
// folder or umask).
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "common/errors.h"

namespace zantrel::net {

class ArchiveError : public RuntimeError {
 public:
  enum class Reason {
    Corrupt,  // not an archive, damaged or cut short, or compressed in a form not read here
    Unsafe,    // a member the rules above refuse ("unsafe archive: ...")
    Write,     // the destination could not be written (exists, no space, permissions, ...)
    TooLarge,  // it unpacks to more than its limit or the free space
  };
  ArchiveError(Reason reason, const std::string& text) : RuntimeError(text), reason_(reason) {}
  Reason reason() const noexcept { return reason_; }

 private:
  Reason reason_;
};

// The default bound on the bytes an archive may unpack to: kUnpackRatio
// times its own size, at most kMaxUnpackedBytes (2 GiB).
inline constexpr std::uint64_t kUnpackRatio = 10;
inline constexpr std::uint64_t kMaxUnpackedBytes = std::uint64_t{2} << 30;
std::uint64_t default_unpack_limit(std::uint64_t archive_bytes);

// What an extraction refuses, cleans and keeps. A default policy is
// strict(); cleaning() is the other named one.
struct ExtractPolicy {
  // Leading path components dropped from every member (as tar's
  // --strip-components); members with no component left are skipped.
  int strip_components = 0;
  // When set, only members whose path (after stripping, '/'-separated,
  // without "./") it accepts are extracted; the others are still checked.
  std::function<bool(const std::string& path)> include;

  enum class Names {
    // An absolute name, or one (or a hard link's target) with a ".." part,
    // is refused; empty and "." parts are dropped.
    Refuse,
    // Cleaned as tar and unzip clean them: a tar name loses its leading
    // slashes and is folded ("a/../b" -> "b"), and is refused only when it
    // still leads outside ("../x"); a zip name loses its empty, "." and ".."
    // parts, leading slashes and a drive letter ("C:/x" -> "x").
    Clean,
  };
  Names names = Names::Refuse;

  enum class Modes {
    // The archive's permission bits without set-id and sticky bits, less the
    // umask; folders always open to their owner (so they can be removed).
    Archived,
    // Exactly, whatever the umask: files mode & 0755, with every execute bit
    // dropped unless the owner's is set, owner read and write always;
    // folders 0755.
    Tamed,
  };
  Modes modes = Modes::Archived;

  enum class Format {
    Any,  // tar or zip, told by the content
    Tar,
    Zip,
  };
  Format format = Format::Any;

  // Most bytes the members' contents may take when written (each file
  // counted at its full size, holes included), checked against each member's
  // declared size before it is written and again as its data is written.
  // 0: default_unpack_limit(the archive's size). Never more than the space
  // free in the destination's file system when the extraction starts.
  // Beyond it the extraction fails (ArchiveError::Reason::TooLarge).
  std::uint64_t max_unpacked_bytes = 0;

  // Release archives of this package and npm packages of runtimes: names
  // refused, modes as archived.
  static ExtractPolicy strict() { return {}; }
  // Programs from a project's own release pages (llama.cpp): names cleaned,
  // modes tamed, the format the file's name announces.
  static ExtractPolicy cleaning(Format format) {
    ExtractPolicy policy;
    policy.names = Names::Clean;
    policy.modes = Modes::Tamed;
    policy.format = format;
    return policy;
  }
};

struct ExtractSummary {
  std::uint64_t entries = 0;  // members written
  std::uint64_t bytes = 0;    // file bytes written
};

// Extracts `archive` into the folder `dest`, which must not exist yet (see
// the top of this file). Errors about the archive as a whole name it as
// `name` (default: its path). Throws ArchiveError.
ExtractSummary extract_archive(const std::filesystem::path& archive, const std::filesystem::path& dest,
                               const ExtractPolicy& policy = {}, const std::string& name = {});

}  // namespace zantrel::net
