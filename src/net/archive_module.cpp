// The archive extraction module (see archive.h): libarchive and its
// compression libraries are loaded only by a process that unpacks.
#include "net/archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

#include "common/text_format.h"

namespace zantrel::net {

namespace fs = std::filesystem;

namespace {

using Reason = ArchiveError::Reason;
using Parts = std::vector<std::string>;

[[noreturn]] void unsafe(const std::string& text) { throw ArchiveError(Reason::Unsafe, "unsafe archive: " + text); }

// Names and library messages come from the archive: shown escaped and cut.
constexpr std::size_t kShownNameChars = 200;
constexpr std::size_t kShownMessageChars = 1000;

std::string quoted(const std::string& text) { return "'" + escape_controls(text, kShownNameChars) + "'"; }

[[noreturn]] void links_outside(const std::string& member, const std::string& target) {
  unsafe(quoted(member) + " would link outside the destination (" + quoted(member) + " -> " + quoted(target) +
         " leaves the folder)");
}

// libarchive's message, with the system's reason when it left one out (not
// for its own codes: a bad format is "EILSEQ" to it, a misuse "EINVAL").
std::string error_of(archive* a) {
  std::string text = archive_error_string(a) ? archive_error_string(a) : "unknown error";
  if (const int code = archive_errno(a);
      code > 0 && code != EILSEQ && code != EINVAL) {
    const std::string reason = std::strerror(code);
    if (text.find(reason) == std::string::npos) text += ": " + reason;
  }
  return escape_controls(text, kShownMessageChars);
}

Parts split(const std::string& path) {
  Parts parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    const std::size_t end = std::min(path.find('/', start), path.size());
    parts.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

std::string joined(const Parts& parts, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count && i < parts.size(); ++i) out += (out.empty() ? "" : "/") + parts[i];
  return out;
}
std::string joined(const Parts& parts) { return joined(parts, parts.size()); }

// The parts of a member's name (or a hard link's target) below the
// destination, under the policy's name rule; none when a cleaned name still
// leads outside. `what` names the path in a refusal ("entry", "hard link
// target").
std::optional<Parts> name_parts(const std::string& path, ExtractPolicy::Names rule, bool zip, const std::string& what) {
  Parts out;
  if (rule == ExtractPolicy::Names::Refuse) {
    if (!path.empty() && path.front() == '/') unsafe(what + " " + quoted(path) + " is an absolute path");
    for (std::string& part : split(path)) {
      if (part == "..") unsafe(what + " " + quoted(path) + " has a '..' component");
      if (!part.empty() && part != ".") out.push_back(std::move(part));
    }
    return out;
  }
  bool first = true;
  for (std::string& part : split(path)) {
    const bool drive = zip && first && part.size() == 2 && part[1] == ':' &&
                       std::isalpha(static_cast<unsigned char>(part[0]));
    if (!part.empty()) first = false;
    if (part.empty() || part == "." || drive) continue;
    if (part == "..") {
      if (zip) continue;
      if (out.empty()) return std::nullopt;
      out.pop_back();
      continue;
    }
    out.push_back(std::move(part));
  }
  return out;
}

// A symbolic link's target, taken from the link's own folder, must stay inside.
void check_symlink(const Parts& link, const std::string& target, const std::string& shown) {
  if (target.empty()) unsafe(quoted(shown) + " is a link without a target");
  if (target.front() == '/') unsafe(quoted(shown) + " is a link to an absolute path " + quoted(target));
  Parts at(link.begin(), link.end() - 1);
  for (const std::string& part : split(target)) {
    if (part == "..") {
      if (at.empty()) links_outside(shown, target);
      at.pop_back();
    } else if (!part.empty() && part != ".") {
      at.push_back(part);
    }
  }
}

// Refuses a path whose folders (below dest) include a symbolic link: writing
// there would follow the link.
void refuse_links_on_the_way(const fs::path& dest, const Parts& parts, const std::string& shown) {
  fs::path at = dest;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    at /= parts[i];
    struct stat st {};
    if (::lstat(at.c_str(), &st) != 0) return;  // not there yet: created as a folder
    if (S_ISLNK(st.st_mode))
      unsafe("entry " + quoted(shown) + " would be written through the symbolic link " + quoted(joined(parts, i + 1)));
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
  const fs::path root = fs::canonical(dest);
  for (auto it = fs::recursive_directory_iterator(dest); it != fs::recursive_directory_iterator(); ++it) {
    if (!it->is_symlink()) continue;
    std::error_code ec;
    const fs::path real = fs::weakly_canonical(it->path(), ec);
    if (ec || !inside(real, root))
      links_outside(fs::relative(it->path(), dest).string(), fs::read_symlink(it->path(), ec).string());
  }
}

// The bytes an extraction may write, and the refusal that names the bound.
struct Budget {
  std::uint64_t limit = 0;
  std::string refusal;
  std::uint64_t used = 0;

  // Refuses `more` bytes beyond what is used.
  void check(std::uint64_t more, const std::string& shown) const {
    if (more > limit - used) throw ArchiveError(Reason::TooLarge, refusal + "; refused at " + quoted(shown));
  }
};

// The permission bits a member is written with.
int permissions(const ExtractPolicy& policy, mode_t type, int archived) {
  if (policy.modes == ExtractPolicy::Modes::Archived) return (archived & 0777) | (type == AE_IFDIR ? 0700 : 0);
  if (type == AE_IFDIR) return 0755;
  int mode = archived & 0755;
  if (!(mode & 0100)) mode &= ~0111;
  return mode | 0600;
}

struct Reader {
  archive* a = archive_read_new();
  ~Reader() { archive_read_free(a); }
};
struct DiskWriter {
  archive* a = archive_write_disk_new();
  ~DiskWriter() { archive_write_free(a); }
};

// Only formats that carry their data inside (mtree, for one, names files on
// this machine) and filters libarchive decodes itself: where it lacks one
// it would run an outside program instead, which never happens here.
void support(archive* a, const ExtractPolicy& policy) {
  const struct {
    const char* name;
    int (*enable)(archive*);
  } filters[] = {{"gzip", archive_read_support_filter_gzip},
                 {"bzip2", archive_read_support_filter_bzip2},
                 {"xz", archive_read_support_filter_xz},
                 {"zstd", archive_read_support_filter_zstd}};
  if (policy.format != ExtractPolicy::Format::Zip)
    for (const auto& filter : filters)
      if (filter.enable(a) != ARCHIVE_OK)
        throw ArchiveError(Reason::Corrupt, std::string("this libarchive cannot read ") + filter.name +
                                                " itself (it would run an outside program)");
  if (policy.format != ExtractPolicy::Format::Zip) archive_read_support_format_tar(a);
  if (policy.format != ExtractPolicy::Format::Tar) archive_read_support_format_zip(a);
}

ExtractSummary extract_into(const fs::path& archive_path, const fs::path& dest, const ExtractPolicy& policy,
                            const std::string& name, Budget budget) {
  Reader reader;
  DiskWriter writer;
  if (!reader.a || !writer.a) throw ArchiveError(Reason::Write, "could not start libarchive");
  support(reader.a, policy);
  archive_write_disk_set_options(writer.a, ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                                               ARCHIVE_EXTRACT_UNLINK |
                                               (policy.modes == ExtractPolicy::Modes::Tamed ? ARCHIVE_EXTRACT_PERM : 0));
  if (archive_read_open_filename(reader.a, archive_path.c_str(), 1 << 16) != ARCHIVE_OK)
    throw ArchiveError(Reason::Corrupt,
                       "could not open " + escape_controls(name, kShownNameChars) + ": " + error_of(reader.a));

  ExtractSummary summary;
  archive_entry* entry = nullptr;
  for (;;) {
    const int rc = archive_read_next_header(reader.a, &entry);
    if (rc == ARCHIVE_EOF) break;
    if (rc < ARCHIVE_WARN) throw ArchiveError(Reason::Corrupt, "corrupt archive: " + error_of(reader.a));
    const char* raw = archive_entry_pathname(entry);
    if (!raw) raw = archive_entry_pathname_utf8(entry);
    if (!raw) throw ArchiveError(Reason::Corrupt, "corrupt archive: an entry has no readable name");
    const std::string shown = raw;
    const bool zip = (archive_format(reader.a) & ARCHIVE_FORMAT_BASE_MASK) == ARCHIVE_FORMAT_ZIP;

    const auto type = archive_entry_filetype(entry);
    const char* hardlink = archive_entry_hardlink(entry);
    if (!hardlink && type != AE_IFREG && type != AE_IFDIR && type != AE_IFLNK)
      unsafe(quoted(shown) + " is a special file: it is a device, FIFO or socket");

    const auto named = name_parts(shown, policy.names, zip, "entry");
    if (!named) unsafe(quoted(shown) + " would be extracted outside the destination");
    Parts parts = *named;
    if (parts.empty() && policy.strip_components == 0 && (type != AE_IFDIR || hardlink))
      unsafe(quoted(shown) + " has no name to extract to");
    const bool skipped = static_cast<int>(parts.size()) <= policy.strip_components;
    parts.erase(parts.begin(), parts.begin() + std::min<std::size_t>(parts.size(), policy.strip_components));

    std::optional<Parts> link_parts;
    if (hardlink) {
      const std::string target = hardlink;
      if (!target.empty() && target.front() == '/')
        unsafe(quoted(shown) + " is a link to an absolute path " + quoted(target));
      link_parts = name_parts(target, policy.names, zip, "hard link target");
      if (!link_parts || static_cast<int>(link_parts->size()) <= policy.strip_components) links_outside(shown, target);
      link_parts->erase(link_parts->begin(), link_parts->begin() + policy.strip_components);
    } else if (type == AE_IFLNK && !skipped) {
      const char* target = archive_entry_symlink(entry);
      check_symlink(parts, target ? target : "", shown);
    }
    if (skipped || (policy.include && !policy.include(joined(parts)))) {
      archive_read_data_skip(reader.a);
      continue;
    }

    refuse_links_on_the_way(dest, parts, shown);
    archive_entry_set_pathname(entry, (dest / joined(parts)).c_str());
    if (link_parts) {
      refuse_links_on_the_way(dest, *link_parts, hardlink);
      archive_entry_set_hardlink(entry, (dest / joined(*link_parts)).c_str());
    }
    archive_entry_set_perm(entry, permissions(policy, type, archive_entry_perm(entry)));

    const bool has_data = archive_entry_size_is_set(entry) && archive_entry_size(entry) > 0 && !hardlink;
    // The declared size is refused before anything of the member is written.
    if (has_data) budget.check(static_cast<std::uint64_t>(archive_entry_size(entry)), shown);
    if (archive_write_header(writer.a, entry) < ARCHIVE_WARN)
      throw ArchiveError(Reason::Write, "could not write " + quoted(shown) + ": " + error_of(writer.a));
    if (has_data) {
      const void* block = nullptr;
      size_t size = 0;
      la_int64_t offset = 0;
      std::uint64_t extent = 0;  // the file's size so far, holes included
      for (;;) {
        const int r = archive_read_data_block(reader.a, &block, &size, &offset);
        if (r == ARCHIVE_EOF) break;
        if (r < ARCHIVE_WARN) throw ArchiveError(Reason::Corrupt, "corrupt archive: " + error_of(reader.a));
        if (offset < 0)
          throw ArchiveError(Reason::Corrupt, "corrupt archive: " + quoted(shown) + " has a negative offset");
        extent = std::max(extent, static_cast<std::uint64_t>(offset) + size);
        budget.check(extent, shown);
        // A failed write is only a warning to libarchive (it goes on); here it ends the extraction.
        if (archive_write_data_block(writer.a, block, size, offset) != ARCHIVE_OK)
          throw ArchiveError(Reason::Write, "could not write " + quoted(shown) + ": " + error_of(writer.a));
        summary.bytes += size;
      }
      budget.used += std::max(extent, static_cast<std::uint64_t>(archive_entry_size(entry)));
    }
    if (archive_write_finish_entry(writer.a) != ARCHIVE_OK)
      throw ArchiveError(Reason::Write, "could not write " + quoted(shown) + ": " + error_of(writer.a));
    ++summary.entries;
  }
  if (archive_write_close(writer.a) < ARCHIVE_WARN)
    throw ArchiveError(Reason::Write, "could not finish extracting: " + error_of(writer.a));
  check_links_resolve_inside(dest);
  return summary;
}

// The policy's bound (by default, from the archive's size), lowered to the
// space free where `dest` lies.
Budget budget_for(const fs::path& archive_path, const fs::path& dest, const ExtractPolicy& policy) {
  Budget budget;
  if (policy.max_unpacked_bytes > 0) {
    budget.limit = policy.max_unpacked_bytes;
    budget.refusal =
        "archive too large: it unpacks to more than the " + std::to_string(budget.limit) + " bytes allowed";
  } else {
    std::error_code ec;
    const std::uintmax_t size = fs::file_size(archive_path, ec);
    budget.limit = default_unpack_limit(ec ? 0 : size);
    budget.refusal = "archive too large: it unpacks to more than " + std::to_string(budget.limit) +
                     " bytes (at most " + std::to_string(kUnpackRatio) + " times its " +
                     std::to_string(ec ? 0 : size) + " bytes, and at most " + std::to_string(kMaxUnpackedBytes) + ")";
  }
  std::error_code ec;
  const fs::space_info space = fs::space(dest, ec);
  if (!ec && space.available < budget.limit) {
    budget.limit = space.available;
    budget.refusal = "no space left in " + escape_controls(dest.parent_path().string(), kShownMessageChars) +
                     ": the archive unpacks to more than the " + std::to_string(budget.limit) + " bytes free";
  }
  return budget;
}

ExtractSummary extract(const fs::path& archive_path, const fs::path& dest_in, const ExtractPolicy& policy,
                       const std::string& name) {
  fs::path dest = fs::absolute(dest_in).lexically_normal();
  if (dest.filename().empty()) dest = dest.parent_path();  // a trailing '/'
  std::error_code ec;
  if (fs::exists(fs::symlink_status(dest, ec)))
    throw ArchiveError(Reason::Write, "cannot extract into " + dest.string() + ": it already exists");
  if (!fs::create_directory(dest, ec) || ec)
    throw ArchiveError(Reason::Write, "cannot create " + dest.string() + ": " + ec.message());
  try {
    return extract_into(archive_path, dest, policy, name.empty() ? archive_path.string() : name,
                        budget_for(archive_path, dest, policy));
  } catch (...) {
    fs::remove_all(dest, ec);
    throw;
  }
}

}  // namespace
}  // namespace zantrel::net

// The summary comes back through a pointer: a C-linkage function returns no
// C++ class.
extern "C" __attribute__((visibility("default"))) void zantrel_extract_archive(
    const std::filesystem::path& archive, const std::filesystem::path& dest,
    const zantrel::net::ExtractPolicy& policy, const std::string& name, zantrel::net::ExtractSummary* summary) {
  *summary = zantrel::net::extract(archive, dest, policy, name);
}
