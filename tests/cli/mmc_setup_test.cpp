// `za-anpr mmc-setup` against the provisioning stand-ins: model files in a
// temporary HOME, a loopback llama.cpp release service, scripts and the fake
// llama-server as the program.
#include <gtest/gtest.h>

#include "console_run.h"
#include "fixtures/fake_llama.h"
#include "fixtures/llama_release.h"
#include "vehicle_attributes/local/local_env.h"
#include "vehicle_attributes/local/model_files.h"
#include "vehicle_attributes/local/server_bin.h"

namespace zantrel::cli {
namespace {

namespace fs = std::filesystem;
using cli::test::console;
using testkit::ArchiveMember;
using testkit::LlamaReleaseService;
using testkit::ScopedEnv;

// Every expected output starts with this header, and each test builds its whole expected text by
// joining these constants with its own lines, so any wording change in the command must be
// mirrored here.
const std::string kHeader =
    "\nZantrel ANPR \u2014 Local MMC Setup (on-device VLM)\n" + std::string(50, '=') + "\n" +
    "\n\U0001F4E6 huggingface_hub already installed.\n"
    "\n\u2B07\uFE0F  Downloading Qwen3-VL-2B GGUF model (~1.5 GB, cached in ~/.zantrel/models/vlm)...\n";
// Printed between the model lines and the llama-server result line, and only once the model step
// has succeeded.
const std::string kLlamaStep = "\n\U0001F50E Setting up llama.cpp `llama-server` binary...\n";
// Closing text when both the model and llama-server are usable; kNotReady takes its place when
// only the model is.
const std::string kReady =
    "\n\u2705 Local MMC ready. Switch backend with:\n   za-anpr mmc-backend local\n"
    "\n   To remove later: za-anpr mmc-uninstall [--all]\n";
const std::string kNotReady =
    "\n\u26A0\uFE0F  Model is ready but llama-server is not \u2014 install it (above), then:\n"
    "   za-anpr mmc-backend local\n"
    "\n   To remove later: za-anpr mmc-uninstall [--all]\n";

// Each test gets its own LocalEnv, whose temporary home holds models, builds and settings, and
// whose tools folder acts as the search path for program lookups such as llama-server and
// nvidia-smi.
struct Setup : ::testing::Test {
  mmc_local::test::LocalEnv env;

  // The release stand-in serves the Linux x64 program the setup picks here.
  void SetUp() override {
    // The install test serves an asset named for Linux x64, and the setup picks the asset of the
    // running machine, so on any other platform the expected outputs could not match and every
    // test is skipped.
    if (mmc_local::_os_arch() != std::pair<std::string, std::string>{"linux", "x64"})
      GTEST_SKIP() << "the setup installs the program of this machine, not a Linux x64 one";
  }

  fs::path llm() const { return mmc_local::model_dir() / mmc_local::kLlmFile; }
  fs::path mmproj() const { return mmc_local::model_dir() / mmc_local::kMmprojFile; }
  // Placeholder contents: the checks only need both files to exist in model_dir, so no real GGUF
  // data is written.
  void place_models() const {
    testkit::write_file(llm(), "gguf llm");
    testkit::write_file(mmproj(), "gguf projector");
  }
  // Expected lines for two models already present: one tick line per file with its full path, the
  // LLM first.
  std::string model_lines() const {
    return "   \u2713 LLM    : " + llm().string() + "\n   \u2713 mmproj : " + mmproj().string() + "\n";
  }
  // A program that answers --version.
  fs::path working_program(const std::string& name = "llama-server") const {
    // An executable script under the temporary home that prints a version line, so the setup's
    // --version check of an existing program passes.
    return mmc_local::test::script(env.home.path() / "builds" / name, "echo 'version: 1 (test)'");
  }
  // The setup leaves the settings alone.
  void TearDownChecks() const { EXPECT_FALSE(fs::exists(env.home.zantrel_dir() / "server_config.yaml")); }
};

TEST_F(Setup, EverythingInPlaceDownloadsNothing) {
  place_models();
  const fs::path program = working_program();
  // The marker holds the registered program's path and a newline; with it and both models present,
  // the setup should reuse everything.
  testkit::write_file(mmc_local::bin_marker(), program.string() + "\n");
  LlamaReleaseService release;

  const test::Ran r = console({"mmc-setup"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, kHeader + model_lines() + kLlamaStep + "   \u2713 llama-server ready (existing): " + program.string() +
                       "\n     note: already available\n" + kReady);
  EXPECT_TRUE(release.stub().requests().empty());
  TearDownChecks();
}

TEST_F(Setup, NoDownloadWithTheModelMissingStopsBeforeLlamaServer) {
  // Only the projector is placed, so the LLM is the file the no-download check trips on.
  testkit::write_file(mmproj(), "gguf projector");  // the first file is the one missing
  // The retry hint names this mirror variable's value, not the --hf-endpoint given on the command
  // line, as the expected text below shows.
  ScopedEnv mirror("ZANTREL_VLM_HF_MIRROR", "http://127.0.0.1:9/mirror");
  const test::Ran r = console({"mmc-setup", "--no-download", "--hf-endpoint", "http://127.0.0.1:9/hub"});
  // A failed model step still ends with status 0 and prints nothing of the llama-server step.
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, kHeader + "\n\u2717 Model download failed: " + std::string(mmc_local::kLlmFile) +
                       " not found and downloads disabled\n"
                       "   Retry later or set --hf-endpoint http://127.0.0.1:9/mirror\n");
  EXPECT_FALSE(fs::exists(llm()));
  TearDownChecks();
}

TEST_F(Setup, SkipLlamaOnlyLooks) {
  place_models();
  const fs::path program = working_program();
  // Exits 1, so its --version check fails and it is reported as not installed, just like a path
  // that does not exist.
  const fs::path broken = mmc_local::test::script(env.home.path() / "broken" / "llama-server", "exit 1");
  LlamaReleaseService release;
  const std::string missing_line = "   \u2717 not installed (skipped by --skip-llama)\n";
  // Each case adds options after --skip-llama and gives the lines expected after kLlamaStep; only
  // a working --server-bin yields Found and kReady.
  struct Case {
    std::vector<std::string> extra;
    std::string lines;
  } cases[] = {
      {{}, missing_line + kNotReady},
      {{"--server-bin", program.string()}, "   \u2713 Found: " + program.string() + "\n" + kReady},
      {{"--server-bin", broken.string()}, missing_line + kNotReady},
      {{"--server-bin", (env.home.path() / "nothing-here").string()}, missing_line + kNotReady},
  };
  for (const Case& c : cases) {
    // c.extra[1] is the path given with --server-bin, so a failing case shows which program was
    // tried.
    SCOPED_TRACE(c.extra.empty() ? "no --server-bin" : c.extra[1]);
    std::vector<std::string> args{"mmc-setup", "--skip-llama"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    const test::Ran r = console(args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, kHeader + model_lines() + kLlamaStep + c.lines);
  }
  // Looking installs and registers nothing.
  EXPECT_TRUE(release.stub().requests().empty());
  // With --skip-llama the setup only looks, so bin_dir must not be created even when a working
  // program was named.
  EXPECT_FALSE(fs::exists(mmc_local::bin_dir()));

  // A program found on the search path counts as well.
  fs::copy_file(program, env.tools / "llama-server");
  const test::Ran found = console({"mmc-setup", "--skip-llama"});
  EXPECT_EQ(found.out, kHeader + model_lines() + kLlamaStep + "   \u2713 Found: " + (env.tools / "llama-server").string() +
                           "\n" + kReady);
  TearDownChecks();
}

TEST_F(Setup, InstallsFromTheReleaseServiceAndIgnoresServerBin) {
  place_models();
  LlamaReleaseService release;
  release.latest("b100");
  release.asset("b100", "llama-b100-bin-ubuntu-x64.tar.gz",
                testkit::make_tar_gz({{.type = ArchiveMember::Type::File,
                                       .name = "llama-b100/bin/llama-server",
                                       .data = testkit::read_file(testkit::fake_llama_server_path()),
                                       .mode = 0755}}));

  // --server-bin names a working program, yet without --skip-llama the setup still installs from
  // the release, as the expected output shows.
  const test::Ran r = console({"mmc-setup", "--llama-variant", "cpu", "--server-bin", working_program().string()});
  // The archive is unpacked under a folder named from tag and variant, "llama-b100-cpu", keeping
  // the archive's own llama-b100/bin path inside it.
  const fs::path installed = mmc_local::bin_dir() / "llama-b100-cpu" / "llama-b100" / "bin" / "llama-server";
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, kHeader + model_lines() + kLlamaStep + "   \u2713 llama-server ready (cpu): " + installed.string() +
                       "\n" + kReady);
  // find_server_bin returns the installed path, so the install also registered it; exactly one
  // asset download was made.
  EXPECT_EQ(mmc_local::find_server_bin(), installed.string());
  EXPECT_EQ(release.download_requests(), 1);

  // Once registered, a later run finds it, whatever tag is asked for.
  const test::Ran pinned = console({"mmc-setup", "--llama-tag", "b7"});
  // The b7 tag asked for is not fetched; the registered b100 program is reported as existing.
  EXPECT_NE(pinned.out.find("(existing): " + installed.string()), std::string::npos) << pinned.out;
  TearDownChecks();
}

TEST_F(Setup, EveryCandidateFailingPrintsTheManualSteps) {
  place_models();
  LlamaReleaseService release;
  release.latest("b1");
  // A succeeding nvidia-smi on the search path makes the automatic choice try vulkan first and cpu
  // next; b1 has no assets, so both downloads get 404.
  mmc_local::test::script(env.tools / "nvidia-smi", "exit 0");  // auto: vulkan, then cpu

  const test::Ran r = console({"mmc-setup"});
  EXPECT_EQ(r.status, 0);
  const std::string missing = ": HTTP Error 404: Not Found";
  EXPECT_EQ(r.out, kHeader + model_lines() + kLlamaStep +
                       "   \u2717 auto-install failed: could not obtain llama-server (linux/x64); build from source and "
                       "set ZANTREL_LLAMA_SERVER. Details: vulkan" + missing + "; cpu" + missing + "\n"
                       "\n   Manual install:\n"
                       "     \u2022 prebuilt: " + release.url() + "/ggml-org/llama.cpp/releases\n"
                       "     \u2022 or build: cmake -B build -DGGML_CUDA=ON && cmake --build build -j\n"
                       "     Then:  export ZANTREL_LLAMA_SERVER=/path/to/llama-server\n" + kNotReady);

  // The release query itself failing is reported the same way.
  ScopedEnv down("ZANTREL_LLAMA_RELEASE_API", mmc_local::test::closed_url());
  // With the release API variable set to closed_url, the release query itself fails; only the
  // failure prefix and the closing kNotReady are checked.
  const test::Ran offline = console({"mmc-setup"});
  EXPECT_NE(offline.out.find("   \u2717 auto-install failed: "), std::string::npos) << offline.out;
  EXPECT_TRUE(offline.out.ends_with(kNotReady)) << offline.out;
  TearDownChecks();
}

}  // namespace
}  // namespace zantrel::cli
