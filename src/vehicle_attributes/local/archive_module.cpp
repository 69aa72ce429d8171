// The archive extraction module (see archive_extract.h): libarchive and its
// compression libraries are loaded only by a process that unpacks.
#include "vehicle_attributes/local/archive_extract.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <string>
#include <system_error>
#include <vector>

#include "common/errors.h"

namespace fs = std::filesystem;

namespace zantrel::mmc_local::detail {
namespace {

// Owns the libarchive read handle and frees it on every exit from extract, including a throw;
// extract refuses a null handle.
struct ArchiveReader {
  struct archive* handle = archive_read_new();
  ~ArchiveReader() { archive_read_free(handle); }
};

// Closes the descriptor at scope end, so a throw in write_file after the open does not leak it; a
// negative value means no descriptor.
struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

std::string quoted(const std::string& name) { return "'" + name + "'"; }

[[noreturn]] void fail_archive(struct archive* a, const std::string& context) {
  const char* text = archive_error_string(a);
  throw RuntimeError(context + (text ? std::string(": ") + text : std::string()));
}

[[noreturn]] void fail_os(int code, const std::string& member) {
  throw RuntimeError(quoted(member) + ": " + std::error_code(code, std::generic_category()).message());
}

// Works on the path text only, so both paths must already be resolved. /d/a gives "a" and counts
// as inside /d; /e/x gives "../e/x" and does not; /d itself gives "." and counts as inside.
bool inside(const fs::path& root, const fs::path& path) {
  const fs::path rel = path.lexically_relative(root);
  return !rel.empty() && *rel.begin() != "..";
}

// The member's path below the destination, lexically normal; empty for the
// destination itself.
fs::path member_path(const std::string& raw, ArchiveKind kind) {
  // For tar, leading slashes are stripped and the rest normalized, so "a/../../x" becomes "../x"
  // and is refused later. For ZIP, the name is split on '/', and empty, "." and ".." parts are
  // dropped along with a drive part such as "C:" first among the non-empty ones, so "C:/../a/./b"
  // becomes "a/b".
  fs::path rel;
  if (kind == ArchiveKind::Tar) {
    const std::size_t start = raw.find_first_not_of('/');
    rel = start == std::string::npos ? fs::path() : fs::path(raw.substr(start)).lexically_normal();
  } else {
    bool first = true;
    std::size_t pos = 0;
    while (pos <= raw.size()) {
      std::size_t end = raw.find('/', pos);
      if (end == std::string::npos) end = raw.size();
      const std::string part = raw.substr(pos, end - pos);
      const bool drive = first && part.size() == 2 && part[1] == ':' && std::isalpha(static_cast<unsigned char>(part[0]));
      if (!part.empty()) first = false;
      if (!part.empty() && part != "." && part != ".." && !drive) rel /= part;
      pos = end + 1;
    }
  }
  // "." names the destination itself, which is shown as an empty path.
  if (rel == ".") rel.clear();
  // lexically_normal keeps a trailing separator as an empty last element.
  if (!rel.empty() && rel.filename().empty()) rel = rel.parent_path();
  return rel;
}

// Removes a non-folder at path, so a member never writes through a link.
void clear_for(const fs::path& path, const std::string& member) {
  struct stat st;
  // lstat does not follow links, so a link at the path is removed rather than its target; a path
  // that does not exist needs nothing.
  if (::lstat(path.c_str(), &st) != 0) return;
  if (S_ISDIR(st.st_mode)) throw RuntimeError(quoted(member) + ": a folder is in the way");
  // Earlier files and links at the path are unlinked, so the later open with O_EXCL, or the link
  // creation, does not fail.
  if (::unlink(path.c_str()) != 0) fail_os(errno, member);
}

void write_file(struct archive* a, struct archive_entry* entry, const fs::path& target, const std::string& member) {
  // Worked example: 0654 keeps 0654 after & 0755; its owner has no execute bit, so all execute
  // bits go and the result is 0644. 04775 becomes 0755.
  mode_t mode = archive_entry_perm(entry) & 0755;
  if (!(mode & 0100)) mode &= ~0111;
  mode |= 0600;
  clear_for(target, member);
  // The file is created at 0600 and gets its final mode only after its content is written. O_EXCL
  // and O_NOFOLLOW refuse anything that appears at the path after clear_for.
  Fd out{::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600)};
  if (out.fd < 0) fail_os(errno, member);
  const void* block = nullptr;
  std::size_t size = 0;
  la_int64_t offset = 0;
  off_t end = 0;
  while (true) {
    const int r = archive_read_data_block(a, &block, &size, &offset);
    if (r == ARCHIVE_EOF) break;
    if (r < ARCHIVE_WARN) fail_archive(a, quoted(member));
    const char* data = static_cast<const char*>(block);
    off_t at = static_cast<off_t>(offset);
    while (size > 0) {
      // pwrite at each block's own offset leaves gaps between blocks as holes. Partial writes
      // advance the pointer, and EINTR retries the same write.
      const ssize_t n = ::pwrite(out.fd, data, size, at);
      if (n < 0) {
        if (errno == EINTR) continue;
        fail_os(errno, member);
      }
      data += n;
      size -= static_cast<std::size_t>(n);
      at += n;
    }
    end = std::max(end, at);
  }
  // A trailing hole leaves the file short of its declared size, so it is extended. For example, a
  // size of 8192 with data ending at 4096 is truncated up to 8192.
  if (archive_entry_size_is_set(entry) && archive_entry_size(entry) > end &&
      ::ftruncate(out.fd, static_cast<off_t>(archive_entry_size(entry))) != 0)
    fail_os(errno, member);
  if (::fchmod(out.fd, mode) != 0) fail_os(errno, member);
  if (archive_entry_mtime_is_set(entry)) {
    // The access time is left alone; only the member's modification time is applied.
    const struct timespec times[2] = {{0, UTIME_OMIT},
                                      {archive_entry_mtime(entry), archive_entry_mtime_nsec(entry)}};
    ::futimens(out.fd, times);  // the time is a nicety; a failure changes nothing that matters
  }
}

void extract_member(struct archive* a, struct archive_entry* entry, ArchiveKind kind, const fs::path& dest) {
  const char* raw_name = archive_entry_pathname(entry);
  // Without either name the member is "", which leads to an empty path: skipped for a folder and
  // refused otherwise.
  if (!raw_name) raw_name = archive_entry_pathname_utf8(entry);
  const std::string member = raw_name ? raw_name : "";
  const fs::path rel = member_path(member, kind);
  const char* hardlink = archive_entry_hardlink(entry);
  const mode_t type = archive_entry_filetype(entry);

  // Hard links pass this test whatever file type their header reports.
  if (!hardlink && type != AE_IFREG && type != AE_IFDIR && type != AE_IFLNK)
    throw RuntimeError(quoted(member) + " is a special file");

  if (rel.empty()) {
    if (type == AE_IFDIR && !hardlink) return;  // the destination itself
    throw RuntimeError(quoted(member) + " has no name to extract to");
  }
  if (*rel.begin() == "..") throw RuntimeError(quoted(member) + " would be extracted outside the destination");
  std::error_code ec;
  // weakly_canonical follows links that earlier members created. Checking both the full path and
  // its parent keeps a link at either level from carrying the write outside dest.
  const fs::path resolved = fs::weakly_canonical(dest / rel, ec);
  if (ec) fail_os(ec.value(), member);
  const fs::path parent = fs::weakly_canonical(dest / rel.parent_path(), ec);
  if (ec) fail_os(ec.value(), member);
  if (!inside(dest, resolved) || !inside(dest, parent))
    throw RuntimeError(quoted(member) + " would be extracted outside the destination");
  // The target is built from the resolved parent, so the write goes where the check looked.
  const fs::path target = parent / rel.filename();

  if (hardlink || type == AE_IFLNK) {
    const std::string link = hardlink ? hardlink : (archive_entry_symlink(entry) ? archive_entry_symlink(entry) : "");
    if (link.empty()) throw RuntimeError(quoted(member) + " is a link without a target");
    if (link.front() == '/') throw RuntimeError(quoted(member) + " is a link to an absolute path");
    // A symbolic link is resolved from its own folder, a hard link's target from the destination.
    // The symbolic link is then written with its original text, and the hard link to the resolved
    // path.
    const fs::path base = hardlink ? dest : parent;
    const fs::path link_target = fs::weakly_canonical(base / link, ec);
    if (ec) fail_os(ec.value(), member);
    if (!inside(dest, link_target)) throw RuntimeError(quoted(member) + " would link outside the destination");
    fs::create_directories(parent, ec);
    if (ec) fail_os(ec.value(), member);
    clear_for(target, member);
    const int rc = hardlink ? ::link(link_target.c_str(), target.c_str()) : ::symlink(link.c_str(), target.c_str());
    if (rc != 0) fail_os(errno, member);
    return;
  }

  if (type == AE_IFDIR) {
    // An existing folder at the target is kept as it is.
    if (fs::is_directory(target, ec)) return;
    clear_for(target, member);
    fs::create_directories(target, ec);
    if (ec) fail_os(ec.value(), member);
    return;
  }

  // A regular file's missing parent folders are made before it is written.
  fs::create_directories(parent, ec);
  if (ec) fail_os(ec.value(), member);
  write_file(a, entry, target, member);
}

void extract(const fs::path& archive, ArchiveKind kind, const fs::path& dest_in, const std::string& name) {
  std::error_code ec;
  // The destination is canonicalized so that inside() compares it with paths resolved the same
  // way; a destination that does not exist raises OsError.
  const fs::path dest = fs::canonical(dest_in, ec);
  if (ec) throw OsError(ec.value(), dest_in.string());
  ArchiveReader reader;
  struct archive* a = reader.handle;
  if (!a) throw RuntimeError("could not start reading an archive");
  if (kind == ArchiveKind::Tar) {
    // Tar accepts every compression filter, detected from the content; ZIP archives are read with
    // the ZIP format only.
    archive_read_support_filter_all(a);
    archive_read_support_format_tar(a);
  } else {
    archive_read_support_format_zip(a);
  }
  if (archive_read_open_filename(a, archive.c_str(), 1 << 16) != ARCHIVE_OK)
    fail_archive(a, "could not open " + name);
  while (true) {
    struct archive_entry* entry = nullptr;
    const int r = archive_read_next_header(a, &entry);
    if (r == ARCHIVE_EOF) break;
    // Warnings are tolerated and only worse results stop the loop. Each member's data is read
    // inside extract_member before the next header is requested.
    if (r < ARCHIVE_WARN) fail_archive(a, "could not read " + name);
    extract_member(a, entry, kind, dest);
  }
}

}  // namespace
}  // namespace zantrel::mmc_local::detail

// The symbol that archive_extract.cpp looks up by name. C linkage and default visibility keep that
// name exported even when other symbols are hidden.
extern "C" __attribute__((visibility("default"))) void zantrel_mmc_local_extract(
    const std::filesystem::path& archive, zantrel::mmc_local::detail::ArchiveKind kind,
    const std::filesystem::path& dest, const std::string& name) {
  zantrel::mmc_local::detail::extract(archive, kind, dest, name);
}
