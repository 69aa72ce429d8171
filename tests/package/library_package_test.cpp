// The libraries as a C++ package, as docs/library.md tells a new user to use
// them: the commands of its sh blocks run as written in a fresh folder
// outside the source tree, with ZANTREL_SOURCE naming the source folder, the
// prefix /opt/zantrel-anpr replaced by a temporary one and the source's build
// folder by this build's (wherever it lies). They install the
// build (`cmake --install`), build the example of docs/examples/read_plates
// as an outside project with find_package, and again with pkg-config; both
// programs read the test models' sample picture (car.jpg in the folder) with
// the test models served on 127.0.0.1 and a temporary HOME.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common/files.h"
#include "common/process.h"
#include "fixtures/anpr_models.h"
#include "fixtures/model_service.h"
#include "fixtures/temp_home.h"

using namespace zantrel;
using namespace zantrel::testkit;
namespace fs = std::filesystem;

namespace {

const fs::path kSource = ZANTREL_SOURCE_DIR;
const fs::path kExample = kSource / "docs" / "examples" / "read_plates";
constexpr const char* kDocPrefix = "/opt/zantrel-anpr";
constexpr const char* kDocBuild = R"(\$ZANTREL_SOURCE/build\b)";

struct Block {
  std::string lang;
  std::string text;  // every line, each ending in "\n"
};

std::vector<Block> fenced_blocks(const std::string& markdown) {
  std::vector<Block> blocks;
  std::istringstream in(markdown);
  std::string line;
  bool open = false;
  while (std::getline(in, line)) {
    if (line.rfind("```", 0) == 0) {
      if (!open) blocks.push_back({line.substr(3), {}});
      open = !open;
      continue;
    }
    if (open) blocks.back().text += line + "\n";
  }
  return blocks;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The sh block of docs/library.md holding `marker`, its lines with the
// documented prefix replaced and trailing comments cut.
std::vector<std::string> commands_with(const std::vector<Block>& blocks, const std::string& marker,
                                       const fs::path& prefix) {
  for (const Block& block : blocks) {
    if (block.lang != "sh" || block.text.find(marker) == std::string::npos) continue;
    std::vector<std::string> commands;
    for (std::string line : lines_of(block.text)) {
      if (const auto comment = line.find("  #"); comment != std::string::npos) line.erase(comment);
      line = std::regex_replace(line, std::regex(kDocBuild), std::string(ZANTREL_BUILD_DIR));
      commands.push_back(std::regex_replace(line, std::regex(kDocPrefix), prefix.string()));
    }
    return commands;
  }
  return {};
}

std::string joined(const std::vector<std::string>& lines) {
  std::string script = "set -euo pipefail\n";
  for (const auto& line : lines) script += line + "\n";
  return script;
}

TEST(LibraryPackage, TheGuideShowsTheExampleFilesAsTheyAre) {
  const auto blocks = fenced_blocks(testkit::read_file(kSource / "docs" / "library.md"));
  ASSERT_FALSE(blocks.empty());
  EXPECT_EQ(blocks.front().lang, "cpp") << "docs/library.md starts with the example";
  EXPECT_EQ(blocks.front().text, testkit::read_file(kExample / "main.cpp"));
  int cmake_blocks = 0;
  for (const Block& block : blocks)
    if (block.lang == "cmake") {
      ++cmake_blocks;
      EXPECT_EQ(block.text, testkit::read_file(kExample / "CMakeLists.txt"));
    }
  EXPECT_EQ(cmake_blocks, 1);
}

class InstalledPackage : public ::testing::Test {
 protected:
  TempHome home_;
  ModelService models_;
  TempDir prefix_{"zantrel-prefix"};
  TempDir work_{"zantrel-example"};
  std::vector<Block> blocks_ = fenced_blocks(testkit::read_file(kSource / "docs" / "library.md"));
  // The programs must find everything through the installed prefix alone.
  process::EnvChanges env_ = {{"LD_LIBRARY_PATH", std::nullopt}, {"ZANTREL_ORT_LIBRARY", std::nullopt},
                              {"ZANTREL_VERBOSE", std::nullopt},  {"CMAKE_PREFIX_PATH", std::nullopt},
                              {"PKG_CONFIG_PATH", std::nullopt},  {"CXXFLAGS", std::nullopt},
                              {"LDFLAGS", std::nullopt},          {"ZANTREL_SOURCE", kSource.string()}};

  void SetUp() override {
#ifdef ZANTREL_SANITIZED_BUILD
    GTEST_SKIP() << "the libraries of a sanitizer build load only into programs built with the sanitizers";
#endif
    serve_v16_pipeline_models(models_);
    // The folder the user works in, outside the source tree: only a picture
    // to read.
    ASSERT_TRUE(fs::relative(work_.path(), kSource).string().starts_with("..")) << work_.path();
    zantrel::write_file_atomically(work_ / "car.jpg", sample_plates_png());
  }

  process::RunResult shell(const std::vector<std::string>& lines) {
    return process::run({"bash", "-c", joined(lines)},
                        {.env = env_, .cwd = work_.path(), .in = process::Stream::null(), .merge_stderr = true,
                         .timeout = process::Seconds(300)});
  }
  // Runs a block's commands but its last, which runs the program; then that
  // line alone: its standard output. The build warns of nothing (the
  // headers of the package's dependencies are system headers).
  process::RunResult build_and_run(const std::vector<std::string>& block) {
    const process::RunResult built = shell({block.begin(), block.end() - 1});
    EXPECT_EQ(built.status.exit_code(), 0) << built.out;
    EXPECT_EQ(built.out.find("warning:"), std::string::npos) << built.out;
    return process::run({"bash", "-c", block.back()},
                        {.env = env_, .cwd = work_.path(), .in = process::Stream::null(),
                         .timeout = process::Seconds(120)});
  }
};

TEST_F(InstalledPackage, ExampleBuildsWithFindPackageAndPkgConfigAndReadsThePlates) {
  const auto install = commands_with(blocks_, "cmake --install", prefix_.path());
  const auto with_cmake = commands_with(blocks_, "CMAKE_PREFIX_PATH", prefix_.path());
  const auto with_pkg_config = commands_with(blocks_, "pkg-config", prefix_.path());
  ASSERT_EQ(install.size(), 1u);
  ASSERT_GE(with_cmake.size(), 2u);
  ASSERT_GE(with_pkg_config.size(), 2u);

  const process::RunResult installed = shell(install);
  ASSERT_EQ(installed.status.exit_code(), 0) << installed.out;

  // The headers: only public ones, each include resolved inside the prefix,
  // none of ONNX Runtime's.
  const fs::path include = prefix_ / "include";
  std::set<std::string> headers;
  for (const auto& entry : fs::recursive_directory_iterator(include))
    if (entry.is_regular_file()) headers.insert(fs::relative(entry.path(), include).string());
  EXPECT_TRUE(headers.contains("zantrel/pipeline/pipeline.h"));
  EXPECT_FALSE(headers.contains("zantrel/inference/onnx_runtime.h"));
  EXPECT_FALSE(headers.contains("zantrel/detection/backends/tensorrt_backend.h"));
  const std::regex own_include(R"(#include <(zantrel/[^>]+)>)");
  for (const std::string& header : headers) {
    EXPECT_TRUE(header.starts_with("zantrel/")) << header;
    const std::string text = testkit::read_file(include / header);
    EXPECT_EQ(text.find("onnxruntime"), std::string::npos) << header;
    EXPECT_EQ(text.find("#include \""), std::string::npos) << header << ": every include of the package reads <zantrel/...>";
    for (std::sregex_iterator it(text.begin(), text.end(), own_include), end; it != end; ++it)
      EXPECT_TRUE(headers.contains((*it)[1].str())) << header << " includes " << (*it)[1];
  }
  EXPECT_TRUE(fs::is_regular_file(prefix_ / "lib" / "libonnxruntime.so.1"));
  EXPECT_TRUE(fs::is_regular_file(prefix_ / "lib" / "cmake" / "ZantrelAnpr" / "ZantrelAnprConfig.cmake"));
  EXPECT_TRUE(fs::is_regular_file(prefix_ / "lib" / "pkgconfig" / "zantrel-anpr.pc"));

  // The first run fetches the models, with a progress line ("\r...") each.
  const std::string plates = std::string(kPlateText) + " 100%\n" + kPlateText + " 100%\n";
  const process::RunResult by_cmake = build_and_run(with_cmake);
  EXPECT_EQ(by_cmake.status.exit_code(), 0) << by_cmake.err;
  EXPECT_EQ(std::regex_replace(by_cmake.out, std::regex("\r[^\n]*\n"), ""), plates) << by_cmake.err;

  const process::RunResult by_pkg_config = build_and_run(with_pkg_config);
  EXPECT_EQ(by_pkg_config.status.exit_code(), 0) << by_pkg_config.err;
  EXPECT_EQ(by_pkg_config.out, plates) << by_pkg_config.err;
  // Both programs were built in the folder the commands ran in.
  EXPECT_TRUE(fs::is_directory(work_ / "read_plates"));
  EXPECT_TRUE(fs::is_regular_file(work_ / "read_plates_pc"));
  // A program built with every usual warning as an error compiles too.
  std::vector<std::string> strict;
  for (const std::string& line : with_pkg_config)
    if (line.starts_with("export ")) strict.push_back(line);
  ASSERT_EQ(strict.size(), 1u);
  strict.push_back("g++ -std=c++20 -Wall -Wextra -Wpedantic -Werror -fsyntax-only " + (kExample / "main.cpp").string() +
                   " $(pkg-config --cflags zantrel-anpr)");
  const process::RunResult strictly = shell(strict);
  EXPECT_EQ(strictly.status.exit_code(), 0) << strictly.out;

  // The error the file entry throws reaches the program's handler, with
  // the path and the cause.
  const std::string program = std::regex_replace(with_cmake.back(), std::regex(R"( car\.jpg$)"), "");
  const process::RunResult missing = process::run(
      {"bash", "-c", program + " missing.jpg"}, {.env = env_, .cwd = work_.path(), .in = process::Stream::null()});
  EXPECT_EQ(missing.status.exit_code(), 1);
  EXPECT_EQ(missing.out, "");
  EXPECT_EQ(missing.err, "ValueError: Failed to load image missing.jpg: cannot open image file (No such file or directory)\n");

  // So does a model the service lacks, on a first run: which file, from
  // where and why.
  TempDir fresh_home{"zantrel-fresh-home"};
  process::EnvChanges first_run = env_;
  first_run["HOME"] = fresh_home.path().string();
  first_run["ZANTREL_MODEL_BASE_URL"] = models_.base_url() + "gone/";
  const process::RunResult unfetched = process::run(
      {"bash", "-c", program + " car.jpg"}, {.env = first_run, .cwd = work_.path(), .in = process::Stream::null()});
  EXPECT_EQ(unfetched.status.exit_code(), 1);
  const std::string detector = "v16/zantrel_anpr_d_v16_640p_fp32.dat";
  EXPECT_TRUE(unfetched.err.ends_with("RuntimeError: Model load failed (dv16): Model file " + detector +
                                      " could not be fetched: 404 Client Error for url: " + models_.base_url() +
                                      "gone/" + detector + "\n"))
      << unfetched.err;
}

}  // namespace
