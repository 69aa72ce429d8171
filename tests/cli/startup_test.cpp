// What the console program loads when it starts: the libraries it is linked
// with and nothing more, at most 50 of them. The codecs of TIFF, WebP and GIF
// are modules opened on the first picture of their format, so `--version`
// loads none of them nor their libraries.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <sstream>

#include "common/process.h"

namespace zantrel::cli::test {
namespace {

namespace fs = std::filesystem;

// The file names of the shared objects named by paths in `text`, on lines
// that hold `marker` (after it) -- the loader's "calling init: " lines
// (LD_DEBUG=libs) -- or, with no marker, on every line: the loader's list of
// dependencies (LD_TRACE_LOADED_OBJECTS), "name => path (address)" or
// "path (address)".
std::set<std::string> libraries_in(const std::string& text, const std::string& marker = "") {
  std::set<std::string> out;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    const std::size_t at = marker.empty() ? 0 : line.find(marker);
    if (at == std::string::npos) continue;
    std::istringstream words(line.substr(at + marker.size()));
    for (std::string word; words >> word;) {
      if (word.front() == '/') {
        out.insert(fs::path(word).filename().string());
        break;
      }
    }
  }
  return out;
}

TEST(Startup, VersionLoadsTheLinkedLibrariesOnlyAndNoPictureCodecModule) {
  const auto linked = process::run({ZANTREL_CLI_PATH, "--version"},
                                   {.env = {{"LD_TRACE_LOADED_OBJECTS", "1"}}, .timeout = std::chrono::seconds(60)});
  ASSERT_TRUE(linked.status.success()) << linked.err;
  const std::set<std::string> dependencies = libraries_in(linked.out);

  const auto ran = process::run({ZANTREL_CLI_PATH, "--version"},
                                {.env = {{"LD_DEBUG", "libs"}}, .timeout = std::chrono::seconds(60)});
  ASSERT_TRUE(ran.status.success()) << ran.err;
  EXPECT_EQ(ran.out.rfind("Zantrel ANPR CLI v", 0), 0u) << ran.out;
  std::set<std::string> loaded = libraries_in(ran.err, "calling init: ");
  // A sanitizer build brings its run-time libraries into every program.
  std::erase_if(loaded, [](const std::string& name) {
    return name.starts_with("libasan.") || name.starts_with("libubsan.") || name.starts_with("liblsan.") ||
           name.starts_with("libtsan.");
  });
  ASSERT_GT(loaded.size(), 10u) << ran.err.substr(0, 2000);
  // A start as light as it has been: 49 shared objects with the loader
  // itself. A library that comes in with every start should be a module.
  constexpr std::size_t kMostLibraries = 50;
  EXPECT_LE(loaded.size(), kMostLibraries) << [&] {
    std::string names;
    for (const std::string& name : loaded) names += name + " ";
    return names;
  }();

  for (const std::string& name : loaded) {
    EXPECT_TRUE(dependencies.count(name)) << name << " loaded at run time";
    for (const char* codec : {"libzantrel_imaging_", "libtiff.", "libwebp", "libgif.", "libsharpyuv."})
      EXPECT_NE(name.rfind(codec, 0), 0u) << name;
  }
}

}  // namespace
}  // namespace zantrel::cli::test
