// Whole-file reading and atomic replacement; measuring and removing folders.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>

#include "common/files.h"
#include "fixtures/temp_home.h"

namespace fs = std::filesystem;
using namespace zantrel;
using testkit::TempDir;
using testkit::write_file;

namespace {

// Sets the process umask until destruction.
class ScopedUmask {
 public:
  // The old mask returned by umask is kept so the destructor can put it back. The umask belongs to
  // the whole process, so files created by other threads while this object lives are masked too.
  explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(old_); }

 private:
  // The mask that was in effect before construction, restored on destruction.
  mode_t old_;
};

// The mask 07777 keeps the permission bits and the setuid, setgid and sticky bits, and drops the
// file-type bits. A regular file with rw-r----- therefore compares equal to 0640. If stat fails, a
// failure is recorded and the zeroed struct yields 0.
mode_t mode_of(const fs::path& path) {
  struct stat st{};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// The names in a folder.
std::set<std::string> names_in(const fs::path& dir) {
  // A set ignores the order in which entries are listed, so tests can assert that a folder holds
  // exactly the expected names. A temporary file left behind shows up as an extra name.
  std::set<std::string> names;
  // directory_iterator never yields "." or "..", so only real entries are collected.
  for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename().string());
  return names;
}

// The FileError a call throws; `thrown` is false when it throws none.
struct Caught {
  // Stays false when the call returns normally; file_error_of then returns a default Caught with
  // every other field empty.
  bool thrown = false;
  FileError::Step step{};
  int err = 0;
  fs::path path1, path2;
};

// Runs fn and catches only FileError, copying its step, its errno number and both paths. Any other
// exception passes straight out to the test.
template <class Fn>
Caught file_error_of(Fn&& fn) {
  try {
    fn();
  } catch (const FileError& e) {
    // code().value() is the raw errno number, compared against ENOENT, EACCES and the like.
    return {true, e.step(), e.code().value(), e.path1(), e.path2()};
  }
  return {};
}

// Fills n bytes from a fixed formula so every run gets the same content, including NUL and high
// bytes. Text-mode conversion or a read that stops at '\0' would therefore show up. For example, i
// = 7 gives 7*131 + 1 = 918, and 918 & 0xFF = 150; i = 0 gives a NUL first byte.
std::string binary_bytes(std::size_t n) {
  std::string bytes(n, '\0');
  for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<char>((i * 131 + i / 7) & 0xFF);
  return bytes;
}

}  // namespace

TEST(ReadFile, ReadsEveryByte) {
  TempDir dir;
  // Sizes cover an empty file, a single byte, an exact 64 KiB and an odd size of several hundred
  // KiB.
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{65536}, std::size_t{300001}}) {
    const std::string bytes = binary_bytes(size);
    write_file(dir / "data.bin", bytes);
    EXPECT_EQ(zantrel::read_file(dir / "data.bin"), bytes) << size;
  }
}

// A FIFO reports no size, so read_file has to read until end of file. Opening the FIFO for writing
// blocks until read_file opens it for reading. The 200000 bytes exceed a default Linux pipe
// buffer, so the writer blocks until the reader drains it.
TEST(ReadFile, ReadsToTheEndOfAStreamWhoseSizeIsNotKnown) {
  TempDir dir;
  const fs::path fifo = dir / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string bytes = binary_bytes(200000);
  std::thread writer([&] {
    std::ofstream out(fifo, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  });
  const std::string got = zantrel::read_file(fifo);
  // read_file returns only at end of file, which comes once the writer's stream is closed at the
  // end of its lambda. Joining afterwards therefore cannot hang.
  writer.join();
  EXPECT_EQ(got, bytes);
}

TEST(ReadFile, FailuresCarryTheStepAndErrno) {
  TempDir dir;
  Caught missing = file_error_of([&] { zantrel::read_file(dir / "missing"); });
  ASSERT_TRUE(missing.thrown);
  // Opening a missing path fails at the open step, and path1 is the path exactly as given.
  EXPECT_EQ(missing.step, FileError::Step::open);
  EXPECT_EQ(missing.err, ENOENT);
  EXPECT_EQ(missing.path1, dir / "missing");

  // A folder opens but cannot be read: an error, not an empty file.
  Caught folder = file_error_of([&] { zantrel::read_file(dir.path()); });
  ASSERT_TRUE(folder.thrown);
  EXPECT_EQ(folder.step, FileError::Step::read);
  // Opening the folder succeeds, and the first read fails with EISDIR, so the error is reported at
  // the read step.
  EXPECT_EQ(folder.err, EISDIR);

  // Callers that know only the standard library's error see one.
  EXPECT_THROW(zantrel::read_file(dir / "missing"), fs::filesystem_error);

  // Root bypasses permission bits, so the EACCES case can only be checked for other users.
  if (::geteuid() != 0) {
    write_file(dir / "secret", "x");
    fs::permissions(dir / "secret", fs::perms::none);
    Caught denied = file_error_of([&] { zantrel::read_file(dir / "secret"); });
    EXPECT_EQ(denied.step, FileError::Step::open);
    EXPECT_EQ(denied.err, EACCES);
  }
}

TEST(ReadRegularFile, OnlyRegularFilesWithinTheLimitAreRead) {
  TempDir dir;
  write_file(dir / "ten", "0123456789");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  // /dev/zero is a character device that never ends. Refusing it shows that the file type is
  // checked before any byte is read.
  fs::create_symlink("/dev/zero", dir / "zero");
  fs::create_symlink("ten", dir / "link");
  EXPECT_EQ(read_regular_file(dir / "ten", 10), "0123456789");
  EXPECT_EQ(read_regular_file(dir / "link", 10), "0123456789");  // links are followed
  struct Case {
    const char* name;
    std::uintmax_t limit;
    FileError::Step step;
    int err;
  };
  // The limit is inclusive: "ten" holds 10 bytes, so a limit of 10 reads it and a limit of 9 fails
  // with EFBIG. A FIFO, a device and a folder are all refused with EINVAL at the read step. Only a
  // missing path fails at open.
  const Case cases[] = {
      {"ten", 9, FileError::Step::read, EFBIG},
      {"fifo", 100, FileError::Step::read, EINVAL},  // never waits for a writer
      {"zero", 100, FileError::Step::read, EINVAL},  // never read
      {".", 100, FileError::Step::read, EINVAL},
      {"missing", 100, FileError::Step::open, ENOENT},
  };
  for (const Case& c : cases) {
    // Names the failing case in any assertion message from this iteration of the loop.
    SCOPED_TRACE(c.name);
    Caught caught = file_error_of([&] { read_regular_file(dir / c.name, c.limit); });
    ASSERT_TRUE(caught.thrown);
    EXPECT_EQ(caught.step, c.step);
    EXPECT_EQ(caught.err, c.err);
  }
}

TEST(WriteFileAtomically, ReplacesTheWholeFileAndLeavesNothingBehind) {
  TempDir dir;
  const fs::path target = dir / "settings.yaml";
  write_file_atomically(target, "a long first version\n");
  EXPECT_EQ(testkit::read_file(target), "a long first version\n");
  // Writing a shorter text after a longer one checks that nothing of the old tail survives.
  write_file_atomically(target, "short");
  EXPECT_EQ(testkit::read_file(target), "short");
  write_file_atomically(target, "");
  EXPECT_EQ(testkit::read_file(target), "");
  WriteOptions unsynced;
  // With sync turned off, the content must still arrive whole.
  unsynced.sync = false;
  write_file_atomically(target, binary_bytes(100000), unsynced);
  EXPECT_EQ(testkit::read_file(target), binary_bytes(100000));
  // Only the target remains, so none of the four writes left a temporary file in the folder.
  EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"settings.yaml"});
}

TEST(WriteFileAtomically, Permissions) {
  TempDir dir;
  const fs::path target = dir / "file";
  ScopedUmask mask(027);

  // A new file is created as any other: 0666 less the umask.
  write_file_atomically(target, "1");
  // Worked example: 0666 with the umask 027 removed gives 0640.
  EXPECT_EQ(mode_of(target), 0640u);

  // A mode is applied exactly, whatever the umask and the mode it replaces.
  constexpr fs::perms kOwnerOnly = fs::perms::owner_read | fs::perms::owner_write;
  // The target is first opened up to 0777 to show that, without keep_permissions, the old mode is
  // not carried over.
  fs::permissions(target, fs::perms::all);
  write_file_atomically(target, "2", {.mode = kOwnerOnly});
  EXPECT_EQ(mode_of(target), 0600u);
  write_file_atomically(target, "3", {.mode = fs::perms::owner_all | fs::perms::group_all | fs::perms::others_read});
  // If the umask were applied, 0774 with 027 removed would give 0750. Getting 0774 shows the mode
  // is applied exactly as given.
  EXPECT_EQ(mode_of(target), 0774u);

  // Kept from the file replaced, over a mode given for new files.
  fs::permissions(target, static_cast<fs::perms>(0751));
  // keep_permissions takes precedence over mode whenever a file already exists at the target.
  WriteOptions keep{.mode = kOwnerOnly, .keep_permissions = true};
  write_file_atomically(target, "4", keep);
  EXPECT_EQ(mode_of(target), 0751u);
  // With no file to keep a mode from, the given mode 0600 is used.
  write_file_atomically(dir / "new", "5", keep);
  EXPECT_EQ(mode_of(dir / "new"), 0600u);
  // Writing the new file left the target's content untouched.
  EXPECT_EQ(testkit::read_file(target), "4");
}

TEST(WriteFileAtomically, SymbolicLinks) {
  TempDir dir;
  fs::create_directories(dir / "real");
  fs::create_directories(dir / "links");
  const fs::path real = dir / "real" / "settings.yaml";
  const fs::path link = dir / "links" / "settings.yaml";
  write_file(real, "old");
  // The link target is relative, so it resolves from the links folder to ../real.
  fs::create_symlink("../real/settings.yaml", link);

  // Followed: the file it points to is replaced where it lies; the link stays.
  write_file_atomically(link, "through the link");
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(fs::read_symlink(link), "../real/settings.yaml");
  EXPECT_EQ(testkit::read_file(real), "through the link");
  // No temporary file is left in either folder, wherever the write took place.
  EXPECT_EQ(names_in(dir / "real"), std::set<std::string>{"settings.yaml"});
  EXPECT_EQ(names_in(dir / "links"), std::set<std::string>{"settings.yaml"});

  // Not followed: the link itself becomes the file; its old target is untouched.
  WriteOptions replace_link;
  // With following turned off, the link entry itself is replaced by a regular file.
  replace_link.follow_symlinks = false;
  write_file_atomically(link, "in place of the link", replace_link);
  EXPECT_FALSE(fs::is_symlink(link));
  EXPECT_EQ(testkit::read_file(link), "in place of the link");
  EXPECT_EQ(testkit::read_file(real), "through the link");

  // A link to nothing is replaced itself.
  const fs::path dangling = dir / "links" / "dangling";
  // The link points at a file that does not exist, so there is nothing to follow.
  fs::create_symlink("../real/missing", dangling);
  write_file_atomically(dangling, "x");
  EXPECT_FALSE(fs::is_symlink(dangling));
  EXPECT_EQ(testkit::read_file(dangling), "x");
  // The dangling link's target is never created.
  EXPECT_FALSE(fs::exists(dir / "real" / "missing"));
}

TEST(WriteFileAtomically, FailuresLeaveTheOldFileAndNoTemporary) {
  TempDir dir;
  // A folder in the target's place cannot be replaced by a file.
  fs::create_directories(dir / "folder" / "inside");
  // A folder cannot be replaced by a file, so the failure comes at the replace step with EISDIR.
  Caught replace = file_error_of([&] { write_file_atomically(dir / "folder", "x"); });
  ASSERT_TRUE(replace.thrown);
  EXPECT_EQ(replace.step, FileError::Step::replace);
  EXPECT_EQ(replace.err, EISDIR);
  EXPECT_EQ(replace.path1, dir / "folder");
  // path2 is the temporary file, which lies in the target's own folder.
  EXPECT_EQ(replace.path2.parent_path(), dir.path());
  EXPECT_TRUE(fs::is_directory(dir / "folder" / "inside"));
  // The folder and its contents survive, and the temporary file is gone again.
  EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"folder"});

  // No folder to hold the temporary file.
  Caught create = file_error_of([&] { write_file_atomically(dir / "absent" / "file", "x"); });
  EXPECT_EQ(create.step, FileError::Step::create);
  EXPECT_EQ(create.err, ENOENT);
  // path1 names the requested target, not the temporary file that could not be created.
  EXPECT_EQ(create.path1, dir / "absent" / "file");

  if (::geteuid() != 0) {  // permission bits do not stop root
    fs::create_directories(dir / "locked");
    write_file(dir / "locked" / "file", "old");
    // A read-and-execute-only folder lets the existing file be read, but no new entry can be
    // created in it.
    fs::permissions(dir / "locked", fs::perms::owner_read | fs::perms::owner_exec);
    Caught denied = file_error_of([&] { write_file_atomically(dir / "locked" / "file", "new"); });
    // Write permission is restored before the checks so the folder's entries can be deleted
    // afterwards.
    fs::permissions(dir / "locked", fs::perms::owner_all);
    EXPECT_EQ(denied.step, FileError::Step::create);
    EXPECT_EQ(denied.err, EACCES);
    EXPECT_EQ(testkit::read_file(dir / "locked" / "file"), "old");
    EXPECT_EQ(names_in(dir / "locked"), std::set<std::string>{"file"});
  }
}

// The target folder does not exist, and names are still produced for it.
TEST(TempBeside, FreshNamesInTheSameFolder) {
  const fs::path target = "/some/folder/model.onnx";
  std::set<fs::path> seen;
  for (int i = 0; i < 100; ++i) {
    const fs::path temp = temp_beside(target, "part");
    EXPECT_EQ(temp.parent_path(), target.parent_path());
    // rfind(prefix, 0) == 0 is the idiom for "starts with". The name is the target's file name,
    // the given tag, the process id and a distinct suffix.
    EXPECT_EQ(temp.filename().string().rfind("model.onnx.part-" + std::to_string(::getpid()) + "-", 0), 0u) << temp;
    // insert returns false in .second for a duplicate, so any repeated name among the 100 fails.
    EXPECT_TRUE(seen.insert(temp).second) << temp;
  }
}

TEST(PutFolderInPlace, MovesOrExchangesAndLeavesBothAsTheyWereOnFailure) {
  TempDir dir;
  const fs::path target = dir / "release";

  // Nothing there yet: a plain move.
  write_file(dir / "first" / "file", "1");
  // With nothing at the target, the folder is simply moved there, and swapped is false.
  FolderPlacement placed = put_folder_in_place(dir / "first", target);
  EXPECT_FALSE(placed.error) << placed.error.message();
  EXPECT_FALSE(placed.swapped);
  EXPECT_EQ(testkit::read_file(target / "file"), "1");
  EXPECT_FALSE(fs::exists(dir / "first"));

  // A folder there: exchanged, the old one handed back at the fresh name.
  write_file(dir / "second" / "file", "2");
  // A folder already stands at the target, so the two are exchanged and the old folder ends up at
  // the source path.
  placed = put_folder_in_place(dir / "second", target);
  EXPECT_FALSE(placed.error) << placed.error.message();
  EXPECT_TRUE(placed.swapped);
  EXPECT_EQ(testkit::read_file(target / "file"), "2");
  EXPECT_EQ(testkit::read_file(dir / "second" / "file"), "1");

  // A link there is replaced itself; what it points at stays untouched.
  write_file(dir / "elsewhere" / "file", "e");
  fs::create_directory_symlink(dir / "elsewhere", dir / "linked");
  write_file(dir / "third" / "file", "3");
  // The link at the target is exchanged itself, without following it. The source path then holds
  // the link.
  placed = put_folder_in_place(dir / "third", dir / "linked");
  EXPECT_TRUE(placed.swapped);
  EXPECT_FALSE(fs::is_symlink(dir / "linked"));
  EXPECT_EQ(testkit::read_file(dir / "linked" / "file"), "3");
  EXPECT_TRUE(fs::is_symlink(dir / "third"));
  EXPECT_EQ(testkit::read_file(dir / "elsewhere" / "file"), "e");

  // Failures move nothing: the old folder stays where it was.
  placed = put_folder_in_place(dir / "missing", target);
  EXPECT_TRUE(placed.swapped);
  EXPECT_EQ(placed.error.value(), ENOENT);
  EXPECT_EQ(testkit::read_file(target / "file"), "2");
  // With neither folder present, swapped is false and no target is created.
  placed = put_folder_in_place(dir / "missing", dir / "absent");
  EXPECT_FALSE(placed.swapped);
  EXPECT_EQ(placed.error.value(), ENOENT);
  EXPECT_FALSE(fs::exists(dir / "absent"));
}

// Each of the 300 rounds exchanges a fresh folder into place while another thread keeps checking
// for the target.
TEST(PutFolderInPlace, TheTargetIsNeverAbsentWhileFoldersAreSwapped) {
  TempDir dir;
  const fs::path target = dir / "bin";
  write_file(target / "version", "0");
  std::atomic<bool> done{false};
  std::atomic<int> looks{0}, absent{0};
  std::thread watcher([&] {
    while (!done.load()) {
      struct stat st {};
      // lstat does not follow links, so any entry at the target, even a link, counts as present.
      if (::lstat(target.c_str(), &st) != 0) ++absent;
      ++looks;
    }
  });
  for (int round = 1; round <= 300; ++round) {
    const fs::path fresh = temp_beside(target, "new");
    write_file(fresh / "version", std::to_string(round));
    const FolderPlacement placed = put_folder_in_place(fresh, target);
    ASSERT_FALSE(placed.error) << placed.error.message();
    ASSERT_TRUE(placed.swapped);
    // After the exchange, the fresh path holds the previous version; removing it leaves only "bin"
    // at the end.
    fs::remove_all(fresh);
  }
  done = true;
  watcher.join();
  // looks is reported so a run where the watcher hardly looked can be told apart.
  EXPECT_EQ(absent.load(), 0) << "of " << looks.load() << " looks";
  EXPECT_EQ(testkit::read_file(target / "version"), "300");
  EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"bin"});
}

TEST(Folders, TreeSizeCountsFilesAndLinkTargetsOnly) {
  testkit::TempDir dir;
  const fs::path root = dir / "tree";
  write_file(root / "a", std::string(100, 'a'));
  write_file(root / "sub" / "b", std::string(20, 'b'));
  write_file(dir / "outside" / "big", std::string(5000, 'o'));
  fs::create_symlink(root / "a", root / "link-to-file");                // counts 100 again
  fs::create_directory_symlink(dir / "outside", root / "linked-folder");  // not entered
  fs::create_symlink(root / "nowhere", root / "broken");                // skipped
  // Worked example: 100 for "a", 20 for "sub/b" and 100 again through the file link give 220. The
  // 5000 bytes behind the folder link and the broken link add nothing.
  EXPECT_EQ(tree_size(root), 220u);
  EXPECT_EQ(tree_size(dir / "missing"), 0u);
  // A path that is a regular file rather than a folder counts as 0, as does a missing one.
  EXPECT_EQ(tree_size(root / "a"), 0u);
}

TEST(Folders, RemovePathDeletesWhatIsThereAndNeverFollowsALink) {
  testkit::TempDir dir;
  write_file(dir / "target" / "keep", "k");
  fs::create_directory_symlink(dir / "target", dir / "link");
  write_file(dir / "file", "f");
  write_file(dir / "tree" / "x" / "y", "y");

  EXPECT_TRUE(remove_path(dir / "link"));
  // symlink_status is used because exists would follow the link to the target, which is still
  // there.
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "link")));
  EXPECT_EQ(testkit::read_file(dir / "target" / "keep"), "k");
  EXPECT_TRUE(remove_path(dir / "file"));
  EXPECT_TRUE(remove_path(dir / "tree"));
  EXPECT_FALSE(fs::exists(dir / "tree"));
  // false means nothing was at the path to remove.
  EXPECT_FALSE(remove_path(dir / "missing"));
}
