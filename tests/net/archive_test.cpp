// Safe extraction: hostile and corrupt archives are refused whole and leave
// nothing behind, under both policies; good archives come out as they were
// packed.
#include "net/archive.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>

#include "fixtures/release_feed.h"
#include "fixtures/temp_home.h"

using namespace zantrel;
using namespace zantrel::testkit;
using net::ArchiveError;
using net::ExtractPolicy;
using net::extract_archive;
namespace fs = std::filesystem;
using K = ArchiveEntry::Kind;

namespace {

// An archive built by write_archive from `entries`. Extracting it must be refused with a message
// that contains `reason`.
struct HostileCase {
  const char* name;
  std::vector<ArchiveEntry> entries;
  const char* reason;  // part of the message
};

// Every file and folder under `root`, relative, sorted.
std::vector<std::string> tree(const fs::path& root) {
  // Walks `root` recursively and records each path relative to it. Sorting makes the comparison
  // independent of directory iteration order. std::filesystem throws if `root` does not exist.
  std::vector<std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it)
    out.push_back(it->path().lexically_relative(root).string());
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

// Each case is written in turn to the same file and extracted with one leading component stripped.
// For example, "top/../x" strips to "../x", which would land on dir/x. Extraction must throw an
// Unsafe error whose one-line message names the problem, and leave dest, dir/x and the absolute
// target absent.
TEST(ExtractArchive, HostileArchivesAreRefusedWholeAndWriteNothing) {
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
      // Names are quoted escaped: a message is one line that cannot steer a terminal.
      {"control characters in a name", {{"top/a\n[x]\x1b[2J/../x", K::File, "evil"}},
       "'top/a\\n[x]\\x1b[2J/../x' has a '..' component"},
      {"device", {{"top/null", K::CharDevice, ""}}, "device"},
      {"fifo", {{"top/pipe", K::Fifo, ""}}, "device"},
      // Each link stays inside on paper; followed for real, the second leaves.
      {"link chain leaving",
       {{"top/t", K::Dir, ""}, {"top/d1/d2", K::Dir, ""}, {"top/d1/d2/x", K::Symlink, "../../t"},
        {"top/d1/d2/a", K::Symlink, "x/../.."}},
       "leaves the folder"},
  };
  // One folder serves every case. The tree check at the end of each loop also proves that no
  // earlier case left anything behind.
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = dir / "hostile.tar.gz";
    write_archive(file, c.entries);
    const fs::path dest = dir / "out";
    try {
      extract_archive(file, dest, {.strip_components = 1, .include = {}});
      ADD_FAILURE() << "extracted";
    } catch (const ArchiveError& e) {
      EXPECT_EQ(e.reason(), ArchiveError::Reason::Unsafe) << e.what();
      EXPECT_NE(std::string(e.what()).find(c.reason), std::string::npos) << e.what();
      // Checks for a raw newline or escape byte. The quoted name in the message must use the
      // escaped forms "\\n" and "\\x1b" instead.
      EXPECT_EQ(std::string(e.what()).find_first_of("\n\x1b"), std::string::npos) << e.what();
    }
    EXPECT_FALSE(fs::exists(dest));
    EXPECT_FALSE(fs::exists(dir / "x"));
    // The fixed path named by the "absolute path" case must not have been created outside the
    // destination.
    EXPECT_FALSE(fs::exists("/tmp/zantrel-absolute-entry"));
    EXPECT_EQ(tree(dir.path()), std::vector<std::string>{"hostile.tar.gz"});
  }
}

// After stripping "top", links keep pointing inside the destination. "bin/libdir" goes "../lib",
// so "bin/libdir/copy" reaches the hard-linked library. A hard link's target is given in archive
// form ("top/lib/...") and is stripped the same way.
TEST(ExtractArchive, GoodArchiveKeepsLinksInsideAndClearsSetIdBits) {
  TempDir dir;
  const fs::path file = dir / "good.tar.gz";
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
  EXPECT_EQ(tree(dest), (std::vector<std::string>{"VERSION", "bin", "bin/libdir", "bin/tool", "lib", "lib/copy",
                                                  "lib/libx.so", "lib/libx.so.1"}));
  // Of the eight entries, "VERSION-outside-top" has a single component, so it strips to nothing
  // and is not counted.
  EXPECT_EQ(summary.entries, 7u);  // the entry with one component is stripped away
  EXPECT_EQ(read_file(dest / "lib/libx.so"), "ELF");
  EXPECT_EQ(read_file(dest / "bin/libdir/copy"), "ELF");
  struct stat st{};
  ASSERT_EQ(::stat((dest / "bin/tool").c_str(), &st), 0);
  // The 06755 mode loses its set-user-ID and set-group-ID bits, while the owner's execute bit
  // stays.
  EXPECT_EQ(st.st_mode & 07000, 0u);
  EXPECT_NE(st.st_mode & S_IXUSR, 0u);
  EXPECT_EQ(::stat((dest / "lib/copy").c_str(), &st), 0);
  // A link count of 2 shows that "lib/copy" is a true hard link to "lib/libx.so.1", not a separate
  // file.
  EXPECT_EQ(st.st_nlink, 2u);
}

TEST(ExtractArchive, IncludeTakesOneMemberAndStillChecksTheRest) {
  TempDir dir;
  const fs::path file = dir / "npm.tgz";
  write_archive(file, {{"package/a.txt", K::File, "a"}, {"package/lib/x.so", K::File, "lib"}});
  // Only the member the filter accepts is written. Its parent folders are created for it, as the
  // tree below shows.
  extract_archive(file, dir / "one", {.strip_components = 0, .include = [](const std::string& p) {
                                        return p == "package/lib/x.so";
                                      }});
  EXPECT_EQ(tree(dir / "one"), (std::vector<std::string>{"package", "package/lib", "package/lib/x.so"}));

  // The filter would skip "package/../../evil", yet that member still makes the whole extraction
  // fail, before the destination is created.
  write_archive(file, {{"package/lib/x.so", K::File, "lib"}, {"package/../../evil", K::File, "x"}});
  EXPECT_THROW(extract_archive(file, dir / "two", {.strip_components = 0, .include = [](const std::string& p) {
                                                     return p == "package/lib/x.so";
                                                   }}),
               ArchiveError);
  EXPECT_FALSE(fs::exists(dir / "two"));
}

TEST(ExtractArchive, CorruptArchivesAndBadDestinations) {
  TempDir dir;
  // Data that packs poorly, so the cut archive is refused as cut short, not
  // as unpacking to more than ten times its size.
  std::string noise(200000, '\0');
  std::uint32_t x = 12345;
  // A linear congruential step. Its top 8 bits become each byte, giving the same data on every
  // run.
  for (char& c : noise) c = static_cast<char>((x = x * 1103515245u + 12345u) >> 24);
  write_archive(dir / "good.tar.gz", {{"top/big", K::File, noise + "tail"}});
  const std::string bytes = read_file(dir / "good.tar.gz");
  // Half of the archive, so the gzip stream ends early.
  write_file(dir / "cut.tar.gz", bytes.substr(0, bytes.size() / 2));
  // A 40-byte string that does not decompress.
  write_file(dir / "noise.tar.gz", std::string("\x1f\x8b\x08\x00garbage that is no gzip stream at all", 40));
  write_file(dir / "text.tar.gz", "just some text\n");
  for (const char* name : {"cut.tar.gz", "noise.tar.gz", "text.tar.gz", "missing.tar.gz"}) {
    SCOPED_TRACE(name);
    try {
      // The two-argument form uses the default policy. A missing input file is also reported as
      // Corrupt.
      extract_archive(dir / name, dir / "out");
      ADD_FAILURE() << "extracted";
    } catch (const ArchiveError& e) {
      EXPECT_EQ(e.reason(), ArchiveError::Reason::Corrupt) << e.what();
    }
    EXPECT_FALSE(fs::exists(dir / "out"));
  }
  fs::create_directory(dir / "exists");
  try {
    // An existing destination is refused with the Write reason and is left untouched and empty.
    extract_archive(dir / "good.tar.gz", dir / "exists");
    ADD_FAILURE();
  } catch (const ArchiveError& e) {
    EXPECT_EQ(e.reason(), ArchiveError::Reason::Write);
  }
  EXPECT_TRUE(fs::is_empty(dir / "exists"));
}

// A limit of 0 selects the default. The limit applies to the total of file bytes: 101 bytes over
// 100 is refused, 100 passes, and 60 + 60 = 120 is refused. Folders, hard links and symlinks add
// nothing, so 100 bytes plus those still passes.
TEST(ExtractArchive, UnpackedSizeIsBoundedUnderBothPolicies) {
  struct Case {
    const char* name;
    std::vector<ArchiveEntry> entries;
    std::uint64_t limit;  // 0: the default (10 times the archive)
    bool refused;
  };
  const std::vector<Case> cases{
      // A megabyte of zeros packs into about a kilobyte.
      {"compressed bomb", {{"top/zeros", K::File, std::string(1 << 20, '\0')}}, 0, true},
      {"within ten times", {{"top/a", K::File, "plain text that packs poorly"}}, 0, false},
      {"one byte over the limit", {{"top/a", K::File, std::string(101, 'a')}}, 100, true},
      {"exactly the limit", {{"top/a", K::File, std::string(100, 'a')}}, 100, false},
      {"members together over it", {{"top/a", K::File, std::string(60, 'a')}, {"top/b", K::File, std::string(60, 'b')}},
       100, true},
      {"links and folders take nothing",
       {{"top/d", K::Dir, ""}, {"top/a", K::File, std::string(100, 'a')}, {"top/h", K::Hardlink, "top/a"},
        {"top/s", K::Symlink, "a"}},
       100, false},
  };
  TempDir dir;
  // The loop variable is a copy, so setting strip_components and max_unpacked_bytes below changes
  // only this pass.
  for (ExtractPolicy policy : {ExtractPolicy::strict(), ExtractPolicy::cleaning(ExtractPolicy::Format::Tar)}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(policy.names == ExtractPolicy::Names::Clean ? "cleaning: " : "strict: ") + c.name);
      const fs::path file = dir / "bomb.tar.gz";
      write_archive(file, c.entries);
      policy.strip_components = 1;
      policy.max_unpacked_bytes = c.limit;
      const fs::path dest = dir / "out";
      try {
        extract_archive(file, dest, policy);
        EXPECT_FALSE(c.refused) << "extracted";
      } catch (const ArchiveError& e) {
        EXPECT_TRUE(c.refused) << e.what();
        EXPECT_EQ(e.reason(), ArchiveError::Reason::TooLarge) << e.what();
      }
      // The destination exists exactly when extraction was accepted. It is removed afterwards so
      // the next case starts without it.
      EXPECT_EQ(fs::exists(dest), !c.refused);
      fs::remove_all(dest);
    }
  }
  // The default is ten times the archive size, e.g. 1727 -> 17270. The 1 GiB case shows it is
  // capped at kMaxUnpackedBytes.
  EXPECT_EQ(net::default_unpack_limit(1727), 17270u);
  EXPECT_EQ(net::default_unpack_limit(std::uint64_t{1} << 30), net::kMaxUnpackedBytes);
}

// The entries have no top folder. A tar case must be refused as Unsafe and a raw-byte case as
// Corrupt, under both policies. Only the absolute path, under the cleaning policy, is extracted,
// and then beneath the destination. No escape may touch "outside", and no external program may
// run.
TEST(ExtractArchive, HostileArchivesUnderBothPolicies) {
  TempDir dir;
  const std::string outside = (dir / "outside").string();  // what an escape would reach
  write_file(outside, "outside");
  const std::string absolute = (dir / "absolute-entry").string();
  // Stand-ins for the outside programs libarchive runs for compression it
  // cannot read itself: each leaves a mark when started.
  const fs::path programs = dir / "programs";
  fs::create_directory(programs);
  for (const char* name : {"lrzip", "lzop", "grzip", "lz4", "gzip", "bzip2", "xz", "zstd"}) {
    write_file(programs / name, "#!/bin/sh\ntouch '" + (dir / "ran").string() + "'\ncat >/dev/null\n");
    fs::permissions(programs / name, fs::perms(0755));
  }
  // The scripts folder goes first, so any program looked up by these names finds a script that
  // creates the "ran" mark.
  ScopedEnv path("PATH", programs.string() + ":" + std::getenv("PATH"));

  struct Case {
    const char* name;
    std::vector<ArchiveEntry> entries;  // a tar.gz of these, or
    std::string bytes;                  // these bytes as they stand
    bool cleaned = false;               // the cleaning policy extracts it inside instead of refusing it
  };
  // 64 filler bytes appended after each raw header.
  const std::string tail(64, '\x5a');
  const std::vector<Case> cases{
      {"absolute path", {{absolute, K::File, "evil"}}, "", true},
      {"dot-dot path", {{"ok.txt", K::File, "fine"}, {"a/../../outside", K::File, "evil"}}, ""},
      {"symlink out", {{"ok.txt", K::File, "fine"}, {"up", K::Symlink, "../outside"}}, ""},
      {"absolute symlink", {{"etc", K::Symlink, "/etc"}}, ""},
      {"write through a symlink", {{"d", K::Dir, ""}, {"link", K::Symlink, "d"}, {"link/f", K::File, "x"}}, ""},
      {"write through a symlink out", {{"up", K::Symlink, ".."}, {"up/outside", K::File, "evil"}}, ""},
      {"hard link out", {{"h", K::Hardlink, "../outside"}}, ""},
      {"absolute hard link", {{"h", K::Hardlink, outside}}, ""},
      {"device", {{"null", K::CharDevice, ""}}, ""},
      {"fifo", {{"pipe", K::Fifo, ""}}, ""},
      {"link chain out",
       {{"t", K::Dir, ""}, {"d1/d2", K::Dir, ""}, {"d1/d2/x", K::Symlink, "../../t"}, {"d1/d2/a", K::Symlink, "x/../.."}},
       ""},
      {"lrzip", {}, std::string("LRZI\x00\x06", 6) + tail},
      {"lzop", {}, std::string("\x89LZO\x00\r\n\x1a\n\x10\x30\x20\x80\x09\x40\x01", 16) + tail},
      {"grzip", {}, std::string("GRZipII\x00\x02\x04:)", 12) + tail},
  };
  for (const auto& [label, policy] :
       {std::pair{"strict", ExtractPolicy::strict()}, std::pair{"cleaning", ExtractPolicy::cleaning(ExtractPolicy::Format::Tar)}}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(label) + ": " + c.name);
      const fs::path file = dir / "hostile.tar.gz";
      if (c.entries.empty()) write_file(file, c.bytes);
      else write_archive(file, c.entries);
      const fs::path dest = dir / "out";
      // Refusal is expected unless the case is marked `cleaned` and the policy cleans names. Only
      // the absolute-path case is marked.
      const bool refused = !(c.cleaned && policy.names == ExtractPolicy::Names::Clean);
      try {
        extract_archive(file, dest, policy);
        EXPECT_FALSE(refused) << "extracted";
      } catch (const ArchiveError& e) {
        EXPECT_TRUE(refused) << e.what();
        // The raw-byte cases have no entries and must be refused as Corrupt. The tar cases must be
        // refused as Unsafe.
        EXPECT_EQ(e.reason(), c.entries.empty() ? ArchiveError::Reason::Corrupt : ArchiveError::Reason::Unsafe)
            << e.what();
      }
      EXPECT_EQ(fs::exists(dest), !refused);
      if (!refused) {
        // The cleaning policy drops the leading "/", so an entry named "/a/b" ends up at dest/a/b.
        EXPECT_EQ(read_file(dest / absolute.substr(1)), "evil");
        fs::remove_all(dest);
      }
      EXPECT_FALSE(fs::exists(absolute));
      EXPECT_FALSE(fs::exists(dir / "ran"));
      EXPECT_EQ(read_file(outside), "outside");
      // After every case the folder holds only the archive, the untouched "outside" file and the
      // scripts. No destination, "ran" mark or absolute entry remains.
      EXPECT_EQ(tree(dir.path()), (std::vector<std::string>{"hostile.tar.gz", "outside", "programs", "programs/bzip2",
                                                            "programs/grzip", "programs/gzip", "programs/lrzip",
                                                            "programs/lz4", "programs/lzop", "programs/xz",
                                                            "programs/zstd"}));
    }
  }
}
