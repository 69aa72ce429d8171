// Which ONNX Runtime library a process opens, and probing a library apart.
#include <gtest/gtest.h>

#include <algorithm>

#include "common/errors.h"
#include "common/runtime_store.h"
#include "fixtures/release_feed.h"
#include "fixtures/temp_home.h"
#include "inference/onnx_runtime.h"

using namespace zantrel;
using namespace zantrel::testkit;
namespace fs = std::filesystem;

namespace {

// Puts a runtime into the store of the current HOME as za-anpr-pkg would.
void install_fake(const std::string& name, const fs::path& library) {
  // The folder and file name come from runtime_store, so the fake lands under whatever HOME
  // TempHome has set. copy_file is called with no options, so it throws if this runtime is already
  // installed in that HOME.
  const fs::path dir = runtime_store::runtime_dir(name);
  fs::create_directories(dir / "lib");
  fs::copy_file(library, dir / "lib" / runtime_store::kLibraryName);
  write_file(dir / "METADATA", "Name: " + name + "\nVersion: 1.30.0\n");
}

}  // namespace

// Precedence is checked step by step. With an empty store the bundled library is chosen. It is
// still chosen once a runtime is installed but not named in the active file. Naming it there
// switches to the store copy.
TEST(RuntimeResolution, EnvironmentThenActiveStoreRuntimeThenBundled) {
  TempHome home;
  // Removes any ZANTREL_ORT_LIBRARY inherited from the surrounding environment for this test's
  // scope, because that variable outranks both the store and the bundled library.
  ScopedEnv no_override("ZANTREL_ORT_LIBRARY", std::nullopt);
  const std::string bundled = bundled_runtime_library().string();
  EXPECT_EQ(ort::default_library_path(), bundled);  // empty store

  install_fake("onnxruntime-gpu", fake_runtime_library());
  EXPECT_EQ(ort::default_library_path(), bundled);  // installed, not active
  // The trailing newline matches what the installer writes to the active file (see the
  // RuntimeStore tests), so resolution has to accept it.
  write_file(runtime_store::active_file(), "onnxruntime-gpu\n");
  const std::string store_library = runtime_store::library_of("onnxruntime-gpu").string();
  EXPECT_EQ(ort::default_library_path(), store_library);

  {
    // The variable wins even while an active store runtime exists. Leaving the block restores the
    // unset state for the checks that follow.
    ScopedEnv override_("ZANTREL_ORT_LIBRARY", "/opt/ort/libonnxruntime.so.1");
    EXPECT_EQ(ort::default_library_path(), "/opt/ort/libonnxruntime.so.1");
  }
  // An active name that is not installed, or not a name at all, falls through.
  for (const char* active : {"onnxruntime\n", "../../etc\n", ""}) {
    // The cases cover a valid name that is not installed in this HOME, a value that would point
    // outside the store, and an empty file. Each one must resolve to the bundled library rather
    // than raise an error.
    write_file(runtime_store::active_file(), active);
    EXPECT_EQ(ort::default_library_path(), bundled) << active;
  }
}

// The runtime is loaded first, so the closing checks can show that probing other library files did
// not replace or alter it.
TEST(RuntimeResolution, ProbeReadsVersionAndProvidersWithoutTouchingTheLoadedRuntime) {
  ort::ensure_loaded();
  const std::string loaded_version = ort::version();

  // The expectations below rely on the fake library reporting the version and provider list given
  // in these variables.
  ScopedEnv version("ZANTREL_FAKE_ORT_VERSION", "1.30.0");
  ScopedEnv providers("ZANTREL_FAKE_ORT_PROVIDERS", "TensorrtExecutionProvider,CUDAExecutionProvider,CPUExecutionProvider");
  const auto fake = ort::probe_library(fake_runtime_library());
  EXPECT_EQ(fake.version, "1.30.0");
  // The providers must come back in the order the library lists them, not sorted.
  EXPECT_EQ(fake.providers, (std::vector<std::string>{"TensorrtExecutionProvider", "CUDAExecutionProvider",
                                                      "CPUExecutionProvider"}));

  // The real runtime this process has loaded, probed again from another copy.
  TempDir dir;
  // A copy at a new path makes the probe open a distinct file. Because it is the same build that
  // the process has loaded, it must report the same version.
  fs::copy_file(bundled_runtime_library(), dir / "libonnxruntime.so.1");
  const auto copy = ort::probe_library(dir / "libonnxruntime.so.1");
  EXPECT_EQ(copy.version, loaded_version);
  EXPECT_EQ(copy.providers.back(), "CPUExecutionProvider");

  // After both probes, the loaded runtime still reports its own version. It has also not picked up
  // the CUDA provider from the fake's list.
  EXPECT_EQ(ort::version(), loaded_version);
  const auto in_use = ort::available_providers();
  EXPECT_EQ(std::count(in_use.begin(), in_use.end(), "CUDAExecutionProvider"), 0);
}

// The cases are a library without the OrtGetApiBase symbol, a text file named like a library, and
// a path that does not exist. The last two share one message.
TEST(RuntimeResolution, ProbeFailuresNameTheReason) {
  TempDir dir;
  write_file(dir / "junk.so", "not a library");
  const struct {
    fs::path path;
    const char* reason;
  } cases[] = {
      {fake_runtime_without_api(), "has no OrtGetApiBase"},
      {dir / "junk.so", "could not be loaded from"},
      {dir / "missing.so", "could not be loaded from"},
  };
  for (const auto& c : cases) {
    try {
      // A normal return counts as a failure. Only a RuntimeError passes, and its message must
      // contain the expected fragment.
      ort::probe_library(c.path);
      ADD_FAILURE() << c.path;
    } catch (const RuntimeError& e) {
      EXPECT_NE(std::string(e.what()).find(c.reason), std::string::npos) << e.what();
    }
  }
}

// The check runs in a child process, so the first load there is decided by this test's HOME and
// active file rather than by whatever this process loaded earlier.
TEST(RuntimeResolutionDeathTest, ANewProcessLoadsTheActiveStoreRuntime) {
  // The threadsafe style re-runs the test binary for the child instead of only forking, so the
  // child starts with no runtime loaded.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // ensure_loaded is never called, so available_providers has to trigger the load itself. The
  // regex checks the printed version, the first provider and the store path. Exit code 0
  // additionally requires library_path to equal the store's path exactly.
  EXPECT_EXIT(
      {
        TempHome home;
        ::unsetenv("ZANTREL_ORT_LIBRARY");
        ::setenv("ZANTREL_FAKE_ORT_VERSION", "1.30.0", 1);
        ::setenv("ZANTREL_FAKE_ORT_PROVIDERS", "CUDAExecutionProvider,CPUExecutionProvider", 1);
        install_fake("onnxruntime-gpu", fake_runtime_library());
        write_file(runtime_store::active_file(), "onnxruntime-gpu\n");
        const auto providers = ort::available_providers();
        std::fprintf(stderr, "%s %s %s\n", ort::version().c_str(), providers.front().c_str(),
                     ort::library_path().c_str());
        std::exit(ort::library_path() == runtime_store::library_of("onnxruntime-gpu").string() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "1.30.0 CUDAExecutionProvider .*/runtimes/onnxruntime-gpu/lib/libonnxruntime.so.1");
}
