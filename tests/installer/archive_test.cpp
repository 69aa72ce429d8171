// Safe extraction: hostile and corrupt archives are refused whole and leave
// nothing behind; good archives come out as they were packed.
#include "installer/archive.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "fixtures/release_feed.h"
#include "fixtures/temp_home.h"

using namespace zantrel;
using namespace zantrel::testkit;
using installer::ArchiveError;
using installer::extract_archive;
namespace fs = std::filesystem;
using K = ArchiveEntry::Kind;

namespace {

// Describes one archive that must be refused: its entries in packing order, and a fragment that
// the ArchiveError message must contain.
struct HostileCase {
  const char* name;
  std::vector<ArchiveEntry> entries;
  const char* reason;  // part of the message
};

// Every file and folder under `root`, relative, sorted.
std::vector<std::string> tree(const fs::path& root) {
  // Folders are listed as well as files, so an empty leftover folder still shows up. Sorting makes
  // the result independent of the iteration order.
  std::vector<std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it)
    out.push_back(it->path().lexically_relative(root).string());
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

// Every case is extracted with one leading component stripped, as the good archive below is.
TEST(ExtractArchive, HostileArchivesAreRefusedWholeAndWriteNothing) {
  // Several cases put a harmless entry before the bad one. That checks refusal happens before
  // anything is written, not merely on reaching the bad entry. In the link-chain case, each link
  // looks contained on its own, but following x inside a leaves the folder. The hard-link case
  // whose target is "top" points, after stripping, at the destination root itself.
  const std::vector<HostileCase> cases{
      {"dot-dot path", {{"top/ok.txt", K::File, "fine"}, {"top/../x", K::File, "evil"}}, "'..'"},
      {"absolute path", {{"/tmp/zantrel-absolute-entry", K::File, "evil"}}, "absolute path"},
      {"symlink leaving", {{"top/ok.txt", K::File, "fine"}, {"top/up", K::Symlink, "../../x"}}, "leaves the folder"},
      {"absolute symlink", {{"top/etc", K::Symlink, "/etc"}}, "absolute path '/etc'"},
      {"write through a symlink",
       {{"top/d", K::Dir, ""}, {"top/link", K::Symlink, "d"}, {"top/link/f", K::File, "x"}},
       "through the symbolic link"},
      {"hard link leaving", {{"top/h", K::Hardlink, "../../etc/passwd"}}, "'..'"},
      {"absolute hard link", {{"top/h", K::Hardlink, "/etc/passwd"}}, "absolute path"},
      {"hard link above the stripped folder", {{"top/h", K::Hardlink, "top"}}, "leaves the folder"},
      {"device", {{"top/null", K::CharDevice, ""}}, "device"},
      {"fifo", {{"top/pipe", K::Fifo, ""}}, "device"},
      // Each link stays inside on paper; followed for real, the second leaves.
      {"link chain leaving",
       {{"top/t", K::Dir, ""}, {"top/d1/d2", K::Dir, ""}, {"top/d1/d2/x", K::Symlink, "../../t"},
        {"top/d1/d2/a", K::Symlink, "x/../.."}},
       "leaves the folder"},
  };
  // One TempDir serves all cases. The tree check at the end of each iteration proves that a case
  // left nothing behind for the next case to hide.
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = dir / "hostile.tar.gz";
    write_archive(file, c.entries);
    const fs::path dest = dir / "out";
    try {
      // An empty include means no filter. The good archive test below uses the same options and
      // gets every entry back.
      extract_archive(file, dest, {.strip_components = 1, .include = {}});
      ADD_FAILURE() << "extracted";
    } catch (const ArchiveError& e) {
      // Hostile input must be reported as Unsafe, which is distinct from the Corrupt and Write
      // reasons checked later.
      EXPECT_EQ(e.reason(), ArchiveError::Reason::Unsafe) << e.what();
      EXPECT_NE(std::string(e.what()).find(c.reason), std::string::npos) << e.what();
    }
    // The destination must not exist at all, not even as an empty folder.
    EXPECT_FALSE(fs::exists(dest));
    // This is where an entry climbing out of out/ through "..", or a hard link or symlink escaping
    // through it, would land.
    EXPECT_FALSE(fs::exists(dir / "x"));
    EXPECT_FALSE(fs::exists("/tmp/zantrel-absolute-entry"));
    // Only the archive itself may remain in dir. Any staging folder left by a refused extraction
    // would show up here.
    EXPECT_EQ(tree(dir.path()), std::vector<std::string>{"hostile.tar.gz"});
  }
}

TEST(ExtractArchive, GoodArchiveKeepsLinksInsideAndClearsSetIdBits) {
  TempDir dir;
  const fs::path file = dir / "good.tar.gz";
  // Several kinds of entry are packed together. tool carries setuid and setgid (06755). bin/libdir
  // is a relative link that climbs one level but stays inside. lib/copy is a hard link whose
  // target is given by its archive path, with top/ still on it, so stripping must apply to link
  // targets too.
  write_archive(file, {{"top/bin", K::Dir, "", 0755},
                       {"top/bin/tool", K::File, "#!/bin/sh\n", 06755},
                       {"top/lib/libx.so.1", K::File, "ELF"},
                       {"top/lib/libx.so", K::Symlink, "libx.so.1"},
                       {"top/bin/libdir", K::Symlink, "../lib"},
                       {"top/lib/copy", K::Hardlink, "top/lib/libx.so.1"},
                       {"top/VERSION", K::File, "2.0.0\n"},
                       {"VERSION-outside-top", K::File, "dropped by stripping? no: kept under its own name"}});
  const fs::path dest = dir / "out";
  const auto summary = extract_archive(file, dest, {.strip_components = 1, .include = {}});
  // Every name has lost top/. Recursive iteration does not follow the bin/libdir link, so the lib
  // folder is not listed a second time under it.
  EXPECT_EQ(tree(dest), (std::vector<std::string>{"VERSION", "bin", "bin/libdir", "bin/tool", "lib", "lib/copy",
                                                  "lib/libx.so", "lib/libx.so.1"}));
  EXPECT_EQ(summary.entries, 7u);  // the entry with one component is stripped away
  // Reading through the links proves they resolve inside the destination. bin/libdir/copy passes
  // through the directory link and then reaches the hard link.
  EXPECT_EQ(read_file(dest / "lib/libx.so"), "ELF");
  EXPECT_EQ(read_file(dest / "bin/libdir/copy"), "ELF");
  struct stat st{};
  ASSERT_EQ(::stat((dest / "bin/tool").c_str(), &st), 0);
  // The mask 07000 covers setuid, setgid and sticky. All of them must be cleared while the owner's
  // execute bit survives.
  EXPECT_EQ(st.st_mode & 07000, 0u);
  EXPECT_NE(st.st_mode & S_IXUSR, 0u);
  EXPECT_EQ(::stat((dest / "lib/copy").c_str(), &st), 0);
  // A link count of 2 shows that lib/copy shares its inode with libx.so.1 rather than being a
  // separate copy.
  EXPECT_EQ(st.st_nlink, 2u);
}

TEST(ExtractArchive, IncludeTakesOneMemberAndStillChecksTheRest) {
  TempDir dir;
  const fs::path file = dir / "npm.tgz";
  write_archive(file, {{"package/a.txt", K::File, "a"}, {"package/lib/x.so", K::File, "lib"}});
  // With no stripping, package/ stays in the names. include picks a single path. The parent
  // folders of the selected member are still created, even though they were not selected
  // themselves.
  extract_archive(file, dir / "one", {.strip_components = 0, .include = [](const std::string& p) {
                                        return p == "package/lib/x.so";
                                      }});
  // package/a.txt is absent, so include controls what is written.
  EXPECT_EQ(tree(dir / "one"), (std::vector<std::string>{"package", "package/lib", "package/lib/x.so"}));

  // The hostile entry is not selected by include, yet the whole archive is refused and no
  // destination is made. Every entry is therefore checked, including the skipped ones.
  write_archive(file, {{"package/lib/x.so", K::File, "lib"}, {"package/../../evil", K::File, "x"}});
  EXPECT_THROW(extract_archive(file, dir / "two", {.strip_components = 0, .include = [](const std::string& p) {
                                                     return p == "package/lib/x.so";
                                                   }}),
               ArchiveError);
  EXPECT_FALSE(fs::exists(dir / "two"));
}

TEST(ExtractArchive, CorruptArchivesAndBadDestinations) {
  TempDir dir;
  // The large entry makes the compressed stream long enough that cutting the file in half ends it
  // mid-stream.
  write_archive(dir / "good.tar.gz", {{"top/big", K::File, std::string(200000, 'z') + "tail"}});
  const std::string bytes = read_file(dir / "good.tar.gz");
  write_file(dir / "cut.tar.gz", bytes.substr(0, bytes.size() / 2));
  // The explicit length keeps the bytes after the embedded zero byte, which a plain C string would
  // cut off.
  write_file(dir / "noise.tar.gz", std::string("\x1f\x8b\x08\x00garbage that is no gzip stream at all", 40));
  write_file(dir / "text.tar.gz", "just some text\n");
  // missing.tar.gz is never written. A missing archive is also expected to be reported as Corrupt.
  for (const char* name : {"cut.tar.gz", "noise.tar.gz", "text.tar.gz", "missing.tar.gz"}) {
    SCOPED_TRACE(name);
    try {
      extract_archive(dir / name, dir / "out");
      ADD_FAILURE() << "extracted";
    } catch (const ArchiveError& e) {
      EXPECT_EQ(e.reason(), ArchiveError::Reason::Corrupt) << e.what();
    }
    // out must be absent after each failure, so every iteration starts from the same state.
    EXPECT_FALSE(fs::exists(dir / "out"));
  }
  // An existing destination is refused with Reason::Write, even when it is empty, and it is left
  // untouched.
  fs::create_directory(dir / "exists");
  try {
    extract_archive(dir / "good.tar.gz", dir / "exists");
    ADD_FAILURE();
  } catch (const ArchiveError& e) {
    EXPECT_EQ(e.reason(), ArchiveError::Reason::Write);
  }
  EXPECT_TRUE(fs::is_empty(dir / "exists"));
}
