#include "common/files.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <limits>

namespace zantrel {
namespace fs = std::filesystem;

namespace {

std::error_code errno_code(int err) { return std::error_code(err, std::generic_category()); }

// Closes a descriptor once, at the end of a scope or on demand.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }
  // The result of close(2); the descriptor is gone either way.
  int close() {
    const int rc = ::close(fd_);
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

// The file a write goes to: the target of a symbolic link when links are
// followed and it resolves, else the path itself.
fs::path write_target(const fs::path& path, bool follow_symlinks) {
  if (!follow_symlinks) return path;
  std::error_code ec;
  if (!fs::is_symlink(fs::symlink_status(path, ec))) return path;
  fs::path resolved = fs::canonical(path, ec);
  return ec ? path : resolved;
}

// Deletes what it can under dir, then dir itself; errors are passed over.
void remove_tree_best_effort(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec), end;
  while (!ec && it != end) {
    const fs::path entry = it->path();
    std::error_code type_error;
    if (it->is_directory(type_error) && !it->is_symlink(type_error)) {
      remove_tree_best_effort(entry);
    } else {
      std::error_code ignored;
      fs::remove(entry, ignored);
    }
    it.increment(ec);
  }
  std::error_code ignored;
  fs::remove(dir, ignored);
}

bool path_present(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

}  // namespace

FileError::FileError(Step step, const std::string& what, const fs::path& path, std::error_code code)
    : fs::filesystem_error(what, path, code), step_(step) {}

FileError::FileError(Step step, const std::string& what, const fs::path& path, const fs::path& temporary,
                     std::error_code code)
    : fs::filesystem_error(what, path, temporary, code), step_(step) {}

namespace {

// Reads an open file to its end; `capacity` is a first guess of its size.
// More than `max_bytes` fails with EFBIG.
std::string read_to_end(int fd, const fs::path& path, std::size_t capacity, std::uintmax_t max_bytes) {
  std::string data(capacity, '\0');
  std::size_t used = 0;
  for (;;) {
    if (used == data.size()) data.resize(data.size() * 2);
    const ssize_t n = ::read(fd, data.data() + used, data.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw FileError(FileError::Step::read, "cannot read", path, errno_code(errno));
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
    if (used > max_bytes) throw FileError(FileError::Step::read, "cannot read", path, errno_code(EFBIG));
  }
  data.resize(used);
  return data;
}

}  // namespace

std::string read_file(const fs::path& path) {
  Descriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) throw FileError(FileError::Step::open, "cannot open", path, errno_code(errno));
  // The size known now is a hint; the file is read to its end either way.
  std::size_t capacity = 1 << 16;
  struct stat st{};
  if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= 0)
    capacity = static_cast<std::size_t>(st.st_size) + 1;
  return read_to_end(fd.get(), path, capacity, std::numeric_limits<std::uintmax_t>::max());
}

namespace {

// Opens a regular file (links followed) without blocking; returns its size
// at the open.
std::uintmax_t open_regular(Descriptor& fd, const fs::path& path) {
  if (fd.get() < 0) throw FileError(FileError::Step::open, "cannot open", path, errno_code(errno));
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) throw FileError(FileError::Step::read, "cannot read", path, errno_code(errno));
  if (!S_ISREG(st.st_mode)) throw FileError(FileError::Step::read, "not a regular file", path, errno_code(EINVAL));
  return static_cast<std::uintmax_t>(std::max<off_t>(st.st_size, 0));
}

int open_no_block(const fs::path& path) { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY); }

}  // namespace

std::string read_regular_file(const fs::path& path, std::uintmax_t max_bytes) {
  Descriptor fd(open_no_block(path));
  const std::uintmax_t size = open_regular(fd, path);
  if (size > max_bytes) throw FileError(FileError::Step::read, "cannot read", path, errno_code(EFBIG));
  return read_to_end(fd.get(), path, static_cast<std::size_t>(size) + 1, max_bytes);
}

std::string read_regular_file_start(const fs::path& path, std::size_t max_bytes) {
  Descriptor fd(open_no_block(path));
  open_regular(fd, path);
  std::string data(max_bytes, '\0');
  std::size_t used = 0;
  while (used < max_bytes) {
    const ssize_t n = ::read(fd.get(), data.data() + used, max_bytes - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw FileError(FileError::Step::read, "cannot read", path, errno_code(errno));
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  data.resize(used);
  return data;
}

fs::path temp_beside(const fs::path& target, std::string_view tag) {
  static std::atomic<unsigned> counter{0};
  std::string name = target.string();
  name += '.';
  name += tag;
  name += '-';
  name += std::to_string(::getpid());
  name += '-';
  name += std::to_string(counter.fetch_add(1));
  return fs::path(std::move(name));
}

namespace {

// The exchange in three renames, for file systems that cannot exchange names
// (NFS, FAT): old aside, new in place, old to the new one's name. A crash
// between the first two leaves no folder at `target`; a failure of the
// second puts the old one back.
int swap_by_renames(const fs::path& fresh, const fs::path& target) {
  const fs::path aside = temp_beside(target, "old");
  if (::rename(target.c_str(), aside.c_str()) != 0) return errno;
  if (::rename(fresh.c_str(), target.c_str()) != 0) {
    const int err = errno;
    ::rename(aside.c_str(), target.c_str());
    return err;
  }
  ::rename(aside.c_str(), fresh.c_str());
  return 0;
}

}  // namespace

FolderPlacement put_folder_in_place(const fs::path& fresh, const fs::path& target) {
  FolderPlacement placed;
  std::error_code ec;
  placed.swapped = fs::exists(fs::symlink_status(target, ec));
  if (!placed.swapped) {
    if (::rename(fresh.c_str(), target.c_str()) != 0) placed.error = errno_code(errno);
    return placed;
  }
  if (::renameat2(AT_FDCWD, fresh.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) == 0) return placed;
  int err = errno;
  if (err == EINVAL || err == ENOSYS || err == EOPNOTSUPP) err = swap_by_renames(fresh, target);
  if (err != 0) placed.error = errno_code(err);
  return placed;
}

void write_file_atomically(const fs::path& path, std::string_view bytes, const WriteOptions& options) {
  using Step = FileError::Step;
  const fs::path target = write_target(path, options.follow_symlinks);

  // The permissions the file ends with, when they are not those of a new file.
  std::optional<mode_t> mode;
  if (options.mode) mode = static_cast<mode_t>(*options.mode & fs::perms::mask);
  if (options.keep_permissions) {
    struct stat st{};
    if (::stat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode)) mode = st.st_mode & 07777;
  }

  // Created exclusively, so nothing else's file is ever written; a name left
  // behind by an earlier process of the same id is passed over.
  fs::path temp;
  int raw_fd = -1;
  for (int attempt = 0; attempt < 100 && raw_fd < 0; ++attempt) {
    temp = temp_beside(target, "tmp");
    raw_fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode ? (*mode & 0777) : 0666);
    if (raw_fd < 0 && errno != EEXIST) break;
  }
  if (raw_fd < 0) throw FileError(Step::create, "cannot create a temporary file", target, temp, errno_code(errno));
  Descriptor fd(raw_fd);

  auto fail = [&](Step step, const char* what, int err) {
    if (fd.get() >= 0) fd.close();
    ::unlink(temp.c_str());
    throw FileError(step, what, target, temp, errno_code(err));
  };
  if (mode && ::fchmod(fd.get(), *mode) != 0) fail(Step::set_mode, "cannot set the mode of the file", errno);
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail(Step::write, "cannot write the file", errno);
    }
    done += static_cast<std::size_t>(n);
  }
  if (options.sync && ::fsync(fd.get()) != 0) fail(Step::write, "cannot write the file", errno);
  if (fd.close() != 0) fail(Step::write, "cannot write the file", errno);
  if (::rename(temp.c_str(), target.c_str()) != 0) fail(Step::replace, "cannot replace the file", errno);
}

std::uintmax_t tree_size(const fs::path& path) {
  std::uintmax_t total = 0;
  std::error_code ec;
  if (!fs::is_directory(path, ec)) return 0;
  fs::recursive_directory_iterator it(path, fs::directory_options::skip_permission_denied, ec), end;
  while (!ec && it != end) {
    std::error_code entry_error;
    // Folders (real ones are entered, linked ones not) add nothing themselves.
    if (!it->is_directory(entry_error)) {
      const std::uintmax_t size = fs::file_size(it->path(), entry_error);  // through links
      if (!entry_error) total += size;
    }
    it.increment(ec);
  }
  return total;
}

bool remove_path(const fs::path& path) {
  std::error_code ec;
  const fs::file_status link = fs::symlink_status(path, ec);
  if (ec || !fs::exists(link)) return false;
  if (fs::is_symlink(link) || fs::is_regular_file(link)) {
    if (!fs::remove(path, ec) || ec) return false;
  } else if (fs::is_directory(link)) {
    remove_tree_best_effort(path);
  } else {
    return false;
  }
  return !path_present(path);
}

RemovalResult remove_folder(const fs::path& dir) {
  RemovalResult result;
  result.freed_bytes = tree_size(dir);
  if (remove_path(dir)) result.removed.push_back(dir.string());
  result.dir = dir.string();
  return result;
}

}  // namespace zantrel
