// Archive extraction (net/archive.h) on archive bytes, under both named
// policies: strict() with a leading folder stripped and an include filter
// (as release and npm archives are read), and cleaning() of any format.
// Each extraction goes into a fresh folder eight levels below a temporary
// root; afterwards nothing may lie below the root outside that folder, the
// folder holds no link that resolves outside it, no device, FIFO or socket
// and no set-id or sticky bit; a refused archive leaves no folder behind.
// Failures are ArchiveError (anything else thrown ends the run).
//
// bench/fuzz.sh runs this target in a mount namespace of its own whose
// root is read-only and whose /tmp is private (ZANTREL_FUZZ_PRIVATE_TMP=1):
// there a write that escaped further up fails instead of landing, and /tmp
// is checked to hold nothing but the root.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "fuzz_support.h"
#include "net/archive.h"

namespace fs = std::filesystem;
using namespace zantrel;
using zantrel::fuzz::check;
using zantrel::fuzz::finding;

namespace {

struct Place {
  fs::path root;  // the temporary root
  fs::path deep;  // eight levels below it
  fs::path input;  // the archive's bytes
  fs::path dest;   // the folder it is extracted into
  bool private_tmp = false;

  Place() {
    char name[] = "/tmp/zantrel-fuzz-archive-XXXXXX";
    if (!::mkdtemp(name)) finding("cannot make a temporary folder");
    root = name;
    deep = root / "1/2/3/4/5/6/7/8";
    input = deep / "archive";
    dest = deep / "out";
    fs::create_directories(deep);
    const char* env = std::getenv("ZANTREL_FUZZ_PRIVATE_TMP");
    private_tmp = env && std::string(env) == "1";
  }
  ~Place() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

bool inside(const fs::path& path, const fs::path& folder) {
  auto p = path.begin();
  for (auto f = folder.begin(); f != folder.end(); ++f, ++p)
    if (p == path.end() || *p != *f) return false;
  return true;
}

// Nothing below the root but the chain of folders to `deep`, the input and
// (when `extracted`) the destination's tree; what is in that tree is safe.
void check_tree(const Place& place, bool extracted) {
  for (auto it = fs::recursive_directory_iterator(place.root); it != fs::recursive_directory_iterator(); ++it) {
    const fs::path& p = it->path();
    if (inside(place.deep, p) || p == place.input) continue;
    if (!extracted || !inside(p, place.dest)) finding("extraction left " + p.string() + " outside its folder");
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) finding("cannot look at " + p.string());
    if (S_ISLNK(st.st_mode)) {
      std::error_code ec;
      const fs::path real = fs::weakly_canonical(p, ec);
      check(!ec && inside(real, fs::canonical(place.dest)), "a link resolves outside the folder: " + p.string());
    } else {
      check(S_ISREG(st.st_mode) || S_ISDIR(st.st_mode), "a special file was extracted: " + p.string());
      check((st.st_mode & 07000) == 0, "a set-id or sticky bit survived: " + p.string());
    }
  }
  if (place.private_tmp) {
    for (const auto& e : fs::directory_iterator("/tmp"))
      check(e.path() == place.root, "extraction left " + e.path().string() + " in /tmp");
  }
}

void extract(const Place& place, const net::ExtractPolicy& policy) {
  bool extracted = false;
  try {
    net::extract_archive(place.input, place.dest, policy);
    extracted = true;
    check(fs::is_directory(fs::symlink_status(place.dest)), "extracted, but the folder is not a folder");
  } catch (const net::ArchiveError&) {
    check(!fs::exists(fs::symlink_status(place.dest)), "a refused archive left its folder behind");
  }
  check_tree(place, extracted);
  std::error_code ec;
  fs::remove_all(place.dest, ec);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  static const Place place;
  {
    std::ofstream out(place.input, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    if (!out) finding("cannot write the input file");
  }
  net::ExtractPolicy strict = net::ExtractPolicy::strict();
  strict.strip_components = 1;
  strict.include = [](const std::string& path) { return path.find("skip") == std::string::npos; };
  extract(place, strict);
  extract(place, net::ExtractPolicy::cleaning(net::ExtractPolicy::Format::Any));
  return 0;
}
