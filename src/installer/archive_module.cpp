// The archive extraction module (see archive.h): libarchive and its
// compression libraries are loaded only by a process that unpacks.
#include "installer/archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>

#include <cstring>
#include <optional>
#include <vector>

namespace zantrel::installer {

namespace fs = std::filesystem;

namespace {

using Reason = ArchiveError::Reason;

// All refusals share the Unsafe reason and this message prefix.
[[noreturn]] void unsafe(const std::string& text) { throw ArchiveError(Reason::Unsafe, "unsafe archive: " + text); }

// libarchive's message, with the system's reason when it left one out.
std::string error_of(archive* a) {
  std::string text = archive_error_string(a) ? archive_error_string(a) : "unknown error";
  if (const int code = archive_errno(a); code > 0) {
    const std::string reason = std::strerror(code);
    // The errno text is appended only when the message lacks it, so it never shows twice.
    if (text.find(reason) == std::string::npos) text += ": " + reason;
  }
  return text;
}

// The components of a relative archive path, "" and "." dropped. Absolute
// paths and ".." are refused.
std::vector<std::string> components(const std::string& path, const std::string& what) {
  // Checked before splitting, because splitting would drop the leading empty part and the path
  // would look relative.
  if (!path.empty() && path.front() == '/') unsafe(what + " '" + path + "' is an absolute path");
  std::vector<std::string> parts;
  size_t start = 0;
  // The <= bound gives the text after the last '/' its own pass: "./a//b/" yields [a, b].
  while (start <= path.size()) {
    const size_t end = std::min(path.find('/', start), path.size());
    std::string part = path.substr(start, end - start);
    if (part == "..") unsafe(what + " '" + path + "' has a '..' component");
    if (!part.empty() && part != ".") parts.push_back(std::move(part));
    start = end + 1;
  }
  return parts;
}

std::string joined(const std::vector<std::string>& parts, size_t from = 0) {
  std::string out;
  for (size_t i = from; i < parts.size(); ++i) out += (out.empty() ? "" : "/") + parts[i];
  return out;
}

// Entry path after stripping; none when nothing is left.
std::optional<std::vector<std::string>> stripped(const std::string& path, int strip, const std::string& what) {
  auto parts = components(path, what);
  // Example: "pkg/bin/tool" with strip 1 gives [bin, tool]; "pkg/" with strip 1 gives none.
  if (static_cast<int>(parts.size()) <= strip) return std::nullopt;
  parts.erase(parts.begin(), parts.begin() + strip);
  return parts;
}

// Refuses a path whose folders (below dest) include a symbolic link: writing
// there would follow the link.
void refuse_links_on_the_way(const fs::path& dest, const std::vector<std::string>& parts, const std::string& shown) {
  fs::path at = dest;
  // Only the folders are checked, not the last part; lstat sees a link instead of following it.
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    at /= parts[i];
    struct stat st{};
    if (::lstat(at.c_str(), &st) != 0) return;  // not there yet: created as a folder
    if (S_ISLNK(st.st_mode)) unsafe("entry '" + shown + "' would be written through the symbolic link '" +
                                    joined(std::vector<std::string>(parts.begin(), parts.begin() + i + 1)) + "'");
  }
}

// A symbolic link's target, taken from the link's own folder, must stay in dest.
void check_link_target(const std::vector<std::string>& link, const std::string& target, const std::string& shown) {
  if (target.empty()) unsafe("symbolic link '" + shown + "' has an empty target");
  if (target.front() == '/') unsafe("symbolic link '" + shown + "' points to the absolute path '" + target + "'");
  // The walk starts at the link's folder in its stripped path, so it is measured from dest.
  std::vector<std::string> at(link.begin(), link.end() - 1);
  size_t start = 0;
  while (start <= target.size()) {
    const size_t end = std::min(target.find('/', start), target.size());
    const std::string part = target.substr(start, end - start);
    // Example: bin/tool -> ../lib/x goes [bin], [], [lib, x] and passes; ../../x meets its second
    // '..' with nothing left and is refused.
    if (part == "..") {
      if (at.empty()) unsafe("symbolic link '" + shown + "' -> '" + target + "' leaves the folder");
      at.pop_back();
    } else if (!part.empty() && part != ".") {
      at.push_back(part);
    }
    start = end + 1;
  }
}

bool inside(const fs::path& path, const fs::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p)
    if (p == path.end() || *p != *r) return false;
  return true;
}

// After extraction: every symbolic link, resolved for real (links through
// links included), stays in dest.
void check_links_resolve_inside(const fs::path& dest) {
  // dest is canonicalised too, since resolved link paths are compared against it and it may itself
  // lie below a link.
  const fs::path root = fs::canonical(dest);
  for (auto it = fs::recursive_directory_iterator(dest); it != fs::recursive_directory_iterator(); ++it) {
    if (!it->is_symlink()) continue;
    std::error_code ec;
    // weakly_canonical follows chains of links and allows a missing tail, so a dangling link is
    // judged by where it would point; an error refuses it.
    const fs::path real = fs::weakly_canonical(it->path(), ec);
    if (ec || !inside(real, root))
      unsafe("symbolic link '" + fs::relative(it->path(), dest).string() + "' -> '" +
             fs::read_symlink(it->path(), ec).string() + "' leaves the folder");
  }
}

// Reader and DiskWriter free their handle on every exit, exceptions included; extract_into checks
// for a null handle from a failed allocation.
struct Reader {
  archive* a = archive_read_new();
  ~Reader() { archive_read_free(a); }
};
struct DiskWriter {
  archive* a = archive_write_disk_new();
  ~DiskWriter() { archive_write_free(a); }
};

ExtractSummary extract_into(const fs::path& archive_path, const fs::path& dest, const ExtractPolicy& policy) {
  Reader reader;
  DiskWriter writer;
  if (!reader.a || !writer.a) throw ArchiveError(Reason::Write, "could not start libarchive");
  // Only formats that carry their data inside (mtree, for one, names files on
  // this machine) and filters built into the library (others run programs).
  archive_read_support_filter_gzip(reader.a);
  archive_read_support_filter_bzip2(reader.a);
  archive_read_support_filter_xz(reader.a);
  archive_read_support_filter_zstd(reader.a);
  archive_read_support_format_tar(reader.a);
  archive_read_support_format_zip(reader.a);
  // Times are restored, libarchive refuses '..' as well, and a file in the way is unlinked first.
  // With no owner or permission flag set, owners are not restored and the umask applies.
  archive_write_disk_set_options(writer.a,
                                 ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_SECURE_NODOTDOT | ARCHIVE_EXTRACT_UNLINK);
  if (archive_read_open_filename(reader.a, archive_path.c_str(), 1 << 16) != ARCHIVE_OK)
    throw ArchiveError(Reason::Corrupt, "cannot read archive " + archive_path.string() + ": " + error_of(reader.a));

  ExtractSummary summary;
  archive_entry* entry = nullptr;
  for (;;) {
    const int rc = archive_read_next_header(reader.a, &entry);
    if (rc == ARCHIVE_EOF) break;
    // Warnings are tolerated; failed or fatal results end the extraction.
    if (rc < ARCHIVE_WARN) throw ArchiveError(Reason::Corrupt, "corrupt archive: " + error_of(reader.a));
    const char* name = archive_entry_pathname(entry);
    if (!name) throw ArchiveError(Reason::Corrupt, "corrupt archive: an entry has no readable name");
    const std::string shown = name;

    const auto type = archive_entry_filetype(entry);
    const char* hardlink = archive_entry_hardlink(entry);
    // Hard-link entries skip the type check and are judged by their target below.
    if (!hardlink && type != AE_IFREG && type != AE_IFDIR && type != AE_IFLNK)
      unsafe("entry '" + shown + "' is a device, FIFO or socket");
    // These checks run before the include filter, so an entry that is filtered out can still fail
    // the whole extraction.
    const auto parts = stripped(shown, policy.strip_components, "entry");
    std::optional<std::vector<std::string>> link_parts;
    if (hardlink) {
      link_parts = stripped(hardlink, policy.strip_components, "hard link target");
      // A hard-link target stripped to nothing is refused, not skipped.
      if (!link_parts) unsafe("hard link '" + shown + "' -> '" + hardlink + "' leaves the folder");
    }
    // A symbolic link stripped to nothing is skipped unchecked, as it is never written.
    if (type == AE_IFLNK && !hardlink && parts) {
      const char* target = archive_entry_symlink(entry);
      check_link_target(*parts, target ? target : "", shown);
    }
    if (!parts || (policy.include && !policy.include(joined(*parts)))) {
      archive_read_data_skip(reader.a);
      continue;
    }

    refuse_links_on_the_way(dest, *parts, shown);
    // The path is rewritten to an absolute one under dest, so where the entry lands depends only
    // on the checked parts, not on the working folder.
    archive_entry_set_pathname(entry, (dest / joined(*parts)).c_str());
    if (link_parts) {
      // The hard link's target folders get the same check.
      refuse_links_on_the_way(dest, *link_parts, hardlink);
      archive_entry_set_hardlink(entry, (dest / joined(*link_parts)).c_str());
    }
    // No set-id or sticky bits; folders stay usable (and removable) by us.
    archive_entry_set_perm(entry, (archive_entry_perm(entry) & 0777) | (type == AE_IFDIR ? 0700 : 0));

    if (archive_write_header(writer.a, entry) < ARCHIVE_WARN)
      throw ArchiveError(Reason::Write, "could not write '" + shown + "': " + error_of(writer.a));
    // Hard links and empty entries have no data to copy.
    if (archive_entry_size_is_set(entry) && archive_entry_size(entry) > 0 && !hardlink) {
      const void* block = nullptr;
      size_t size = 0;
      la_int64_t offset = 0;
      for (;;) {
        // Offsets are passed on, so gaps in sparse entries stay in place.
        const int r = archive_read_data_block(reader.a, &block, &size, &offset);
        if (r == ARCHIVE_EOF) break;
        if (r < ARCHIVE_WARN) throw ArchiveError(Reason::Corrupt, "corrupt archive: " + error_of(reader.a));
        // A failed write is only a warning to libarchive (it goes on); here it ends the extraction.
        if (archive_write_data_block(writer.a, block, size, offset) != ARCHIVE_OK)
          throw ArchiveError(Reason::Write, "could not write '" + shown + "': " + error_of(writer.a));
        summary.bytes += size;
      }
    }
    // Any result but OK, warnings included, ends the extraction.
    if (archive_write_finish_entry(writer.a) != ARCHIVE_OK)
      throw ArchiveError(Reason::Write, "could not write '" + shown + "': " + error_of(writer.a));
    ++summary.entries;
  }
  if (archive_write_close(writer.a) < ARCHIVE_WARN)
    throw ArchiveError(Reason::Write, "could not finish extracting: " + error_of(writer.a));
  // Runs after all entries exist, since a link's target may be written after the link.
  check_links_resolve_inside(dest);
  return summary;
}

ExtractSummary extract(const fs::path& archive_path, const fs::path& dest_in, const ExtractPolicy& policy) {
  // Made absolute and normalised so the checks below see one spelling; "/tmp/out/" keeps an empty
  // filename and becomes "/tmp/out" on the next line.
  fs::path dest = fs::absolute(dest_in).lexically_normal();
  if (dest.filename().empty()) dest = dest.parent_path();  // a trailing '/'
  std::error_code ec;
  // symlink_status makes a dangling symbolic link at dest count as existing.
  if (fs::exists(fs::symlink_status(dest, ec)))
    throw ArchiveError(Reason::Write, "cannot extract into " + dest.string() + ": it already exists");
  // Only the last folder is made: a missing parent is an error, and a folder created in the
  // meantime makes this return false.
  if (!fs::create_directory(dest, ec) || ec)
    throw ArchiveError(Reason::Write, "cannot create " + dest.string() + ": " + ec.message());
  try {
    return extract_into(archive_path, dest, policy);
  } catch (...) {
    // dest was created by this call, so it is removed whole; removal errors go to ec and the
    // original exception is rethrown.
    fs::remove_all(dest, ec);
    throw;
  }
}

}  // namespace
}  // namespace zantrel::installer

// Exported with C linkage under the name that archive.cpp looks up in this module.
extern "C" __attribute__((visibility("default"))) zantrel::installer::ExtractSummary zantrel_installer_extract(
    const std::filesystem::path& archive, const std::filesystem::path& dest,
    const zantrel::installer::ExtractPolicy& policy) {
  return zantrel::installer::extract(archive, dest, policy);
}
