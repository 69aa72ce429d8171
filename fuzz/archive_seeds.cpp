// Writes the archive target's seeds into the folder given: a good tree
// (folders, files, links inside, a hard link, a set-user-id file) and the
// hostile members extraction refuses or cleans, as tar (plain and with each
// compression read) and ZIP, through the test kit's archive writer.
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "fixtures/test_archives.h"

using zantrel::testkit::ArchiveMember;
using T = ArchiveMember::Type;

// Exits with 2 unless exactly one folder is named; the folder is made if missing, and seeds
// already there are overwritten.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: " << argv[0] << " FOLDER\n";
    return 2;
  }
  const std::filesystem::path folder = argv[1];
  std::filesystem::create_directories(folder);

  // Mode 04755 gives the tool its set-user-id bit; the first component top is what the fuzz target
  // strips, and top/skip is what its include filter drops.
  const std::vector<ArchiveMember> good{{T::Dir, "top/bin", "", 0755},
                                        {T::File, "top/bin/tool", "#!/bin/sh\n", 04755},
                                        {T::File, "top/lib/libx.so.1", "ELF"},
                                        {T::Symlink, "top/lib/libx.so", "libx.so.1"},
                                        {T::Symlink, "top/bin/libdir", "../lib"},
                                        {T::Hardlink, "top/lib/copy", "top/lib/libx.so.1"},
                                        {T::File, "top/skip/VERSION", "1.0\n"}};
  // In link_chain, top/d1/d2/a read lexically ends at top/d1, but resolving x to top/t first lands
  // above top.
  const std::vector<std::pair<std::string, std::vector<ArchiveMember>>> sets{
      {"good", good},
      {"dotdot", {{T::File, "top/ok", "fine"}, {T::File, "top/../x", "evil"}}},
      {"absolute", {{T::File, "/tmp/zantrel-absolute", "evil"}, {T::File, "C:/x", "drive"}}},
      {"symlink_out", {{T::Symlink, "top/up", "../../x"}, {T::Symlink, "top/etc", "/etc"}}},
      {"through_link", {{T::Dir, "top/d", ""}, {T::Symlink, "top/l", "d"}, {T::File, "top/l/f", "x"}}},
      {"hardlink_out", {{T::Hardlink, "top/h", "../../etc/passwd"}, {T::Hardlink, "top/g", "top"}}},
      {"special", {{T::CharDevice, "top/null", ""}, {T::Fifo, "top/pipe", ""}}},
      {"link_chain",
       {{T::Dir, "top/t", ""},
        {T::Dir, "top/d1/d2", ""},
        {T::Symlink, "top/d1/d2/x", "../../t"},
        {T::Symlink, "top/d1/d2/a", "x/../.."}}},
  };
  int written = 0;
  // Each call makes one file named by the set and its format, and counts it for the closing line.
  auto put = [&](const std::string& name, const std::string& bytes) {
    std::ofstream(folder / name, std::ios::binary) << bytes;
    ++written;
  };
  for (const auto& [name, members] : sets) {
    put(name + ".tar", zantrel::testkit::make_tar(members, ""));
    put(name + ".tar.gz", zantrel::testkit::make_tar_gz(members));
    std::vector<ArchiveMember> zip_members;  // ZIP holds no hard links or devices
    for (const ArchiveMember& m : members)
      if (m.type != T::Hardlink && m.type != T::CharDevice && m.type != T::Fifo) zip_members.push_back(m);
    // Sets whose members are all hard links, devices or FIFOs (hardlink_out, special) get no ZIP.
    if (!zip_members.empty()) put(name + ".zip", zantrel::testkit::make_zip(zip_members));
  }
  // An empty filter writes plain tar; only the good tree is also written with these three
  // compressions.
  for (const char* filter : {"bzip2", "xz", "zstd"})
    put(std::string("good.tar.") + filter, zantrel::testkit::make_tar(good, filter));
  // With the eight sets this counts 16 tar files, 6 ZIPs and 3 more, 25 in all.
  std::cout << written << " archive seeds in " << folder.string() << "\n";
  return 0;
}
