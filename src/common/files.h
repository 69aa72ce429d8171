#pragma once
// Whole files: reading one into memory, and replacing one atomically so that
// a reader sees either the old contents or the new, never a mixture or a
// truncated file. Folders: measuring one and removing it.
//
// Failures throw FileError, a std::filesystem::filesystem_error whose code()
// carries the errno of the failing call and whose step() names the failing
// step, so each caller can word (and type) the failure in its own terms.
// All functions are safe to call from several threads at once.
#include <filesystem>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace zantrel {

class FileError : public std::filesystem::filesystem_error {
 public:
  enum class Step {
    open,      // read_file: the file could not be opened
    read,      // read_file: reading failed (for instance, the path is a folder)
    create,    // write_file_atomically: the temporary file could not be created
    set_mode,  // write_file_atomically: its permissions could not be set
    write,     // write_file_atomically: writing, flushing or closing it failed
    replace,   // write_file_atomically: it could not be renamed over the target
  };

  // path1() is the file read or replaced; for the write steps path2() is the
  // temporary file.
  FileError(Step step, const std::string& what, const std::filesystem::path& path, std::error_code code);
  FileError(Step step, const std::string& what, const std::filesystem::path& path,
            const std::filesystem::path& temporary, std::error_code code);

  Step step() const noexcept { return step_; }

 private:
  Step step_;
};

// The whole file as bytes. Throws FileError (Step::open or Step::read).
std::string read_file(const std::filesystem::path& path);

// The whole of a regular file (links followed) of at most `max_bytes`, for
// files named from outside: opened without blocking and checked on the open
// descriptor, so a FIFO or a device never stalls the caller, /dev/zero is
// never read, and the file cannot be swapped between the check and the
// read. Throws FileError: Step::open when it cannot be opened; Step::read
// with EINVAL for anything but a regular file, with EFBIG for a file larger
// than `max_bytes` (also one that grew past it while being read), or with
// the errno of a failed read.
std::string read_regular_file(const std::filesystem::path& path, std::uintmax_t max_bytes);

// The first `max_bytes` bytes of a regular file (all of a shorter one), with
// the checks of read_regular_file; a longer file is not an error, and no
// more than `max_bytes` is ever read or held.
std::string read_regular_file_start(const std::filesystem::path& path, std::size_t max_bytes);

struct WriteOptions {
  // The permission bits the file gets, set exactly (the umask does not
  // apply), e.g. owner_read | owner_write for 0600. Unset: the file is
  // created as any new file is (0666 less the umask).
  std::optional<std::filesystem::perms> mode;
  // When the target already exists as a regular file (followed through
  // links), the new file takes its permission bits instead of `mode`.
  bool keep_permissions = false;
  // A target that is a symbolic link: true replaces the file the link
  // resolves to and keeps the link; false replaces the link itself. A link
  // that resolves to nothing is always replaced itself.
  bool follow_symlinks = true;
  // Flushes the data to the disk (fsync) before the rename.
  bool sync = true;
};

// Writes `bytes` to a fresh temporary file beside the target (see
// temp_beside; the same folder, so the rename is atomic), applies the
// options, and renames it over the target. The folder must exist. On any
// failure the temporary file is removed, the target is left as it was, and
// FileError (Step::create, set_mode, write or replace) is thrown.
void write_file_atomically(const std::filesystem::path& path, std::string_view bytes,
                           const WriteOptions& options = {});

// A name beside `target` for a file being written: "<target>.<tag>-<pid>-<n>",
// unique within the process (n counts calls) and across processes (pid).
std::filesystem::path temp_beside(const std::filesystem::path& target, std::string_view tag);

// What put_folder_in_place did.
struct FolderPlacement {
  bool swapped = false;   // `target` was there: unless `error`, it now holds the new folder and the old one sits at `fresh`
  std::error_code error;  // the rename's failure (errno); nothing was moved
};

// Puts the finished folder `fresh` at `target` (one file system, usually
// side by side, e.g. at temp_beside(target, ...)). When anything is at
// `target` (a link is not followed) the two are exchanged in one step, so
// `target` is never absent, not even after a crash midway: the old contents
// then sit at `fresh`'s name for the caller to remove. Otherwise `fresh` is
// renamed to `target`. Never throws for file-system faults. On a file
// system that cannot exchange names (renameat2 RENAME_EXCHANGE; NFS, FAT)
// the old folder is renamed aside first, and a crash in between leaves
// `target` absent.
FolderPlacement put_folder_in_place(const std::filesystem::path& fresh, const std::filesystem::path& target);

// Total bytes of the files under a folder, links to files counted with their
// target's size, linked folders not entered; unreadable entries skipped. 0
// for a missing path or a plain file. Never throws for file-system faults.
std::uintmax_t tree_size(const std::filesystem::path& path);

// Deletes the file or link (never followed) or the whole folder at path;
// inside a folder what cannot be deleted stays. True only when the path is
// gone afterwards and something was there. Never throws for file-system
// faults.
bool remove_path(const std::filesystem::path& path);

// What removing a folder did.
struct RemovalResult {
  std::vector<std::string> removed;  // the folder when it was removed, else empty
  std::uintmax_t freed_bytes = 0;    // its size measured before the removal
  std::string dir;                   // the folder concerned
};

// Measures the folder (tree_size), then deletes it (remove_path).
RemovalResult remove_folder(const std::filesystem::path& dir);

}  // namespace zantrel
