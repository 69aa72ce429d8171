// gpu-info and gpu-setup. The machine questions (CUDA runtime, TensorRT,
// runtime store, target support) are checked in this process; the commands
// run as the real za-anpr program, so stand-in libcudart.so and libnvinfer.so
// are found by name through LD_LIBRARY_PATH, with stand-in ONNX Runtimes
// (version and providers from the environment) installed by the real
// za-anpr-pkg from a feed made at test time, and checked by the real
// za-anpr-ort-check.
#include <gtest/gtest.h>

#include <opencv2/core/version.hpp>

#include <map>

#include "cli/accelerators.h"
#include "cli/gpu_setup_command.h"
#include "common/process.h"
#include "common/version.h"
#include "console_run.h"
#include "fixtures/fake_installer.h"
#include "fixtures/release_feed.h"
#include "fixtures/temp_home.h"
#include "inference/onnx_runtime.h"

namespace zantrel::cli {
namespace {

namespace fs = std::filesystem;
using testkit::ScopedEnv;
using testkit::TempDir;
using testkit::TempHome;

// Directories given at build time; putting them on LD_LIBRARY_PATH lets the program find
// libcudart.so and libnvinfer.so by name.
const std::string kCudaDir = ZANTREL_FAKE_CUDA_DIR;
const std::string kTensorrtDir = ZANTREL_FAKE_TENSORRT_DIR;
// Shadows any real libnvinfer.so: it loads, but tells no version.
const std::string kNoTensorrtDir = ZANTREL_FAKE_TENSORRT_WITHOUT_VERSION_DIR;
// Forty-dash rule printed under each section heading of gpu-info.
const std::string kRule(40, '-');

// A runtime placed in the store by hand (names za-anpr-pkg would not install).
void put_runtime(const fs::path& home, const std::string& folder, const std::string& name,
                 const std::string& version) {
  // Store layout read by installed_runtimes: runtimes/<folder>/lib/libonnxruntime.so.1 plus a
  // METADATA file with Name and Version lines; the folder and the Name may differ.
  const fs::path dir = home / ".zantrel" / "runtimes" / folder;
  testkit::write_file(dir / "lib" / "libonnxruntime.so.1", "library");
  testkit::write_file(dir / "METADATA", "Name: " + name + "\nVersion: " + version + "\n");
}

// Runs the real program with the given environment changes, an empty standard input and a
// 60-second limit, and fails the test if the limit was hit.
cli::test::Ran za_anpr(const std::vector<std::string>& args, const process::EnvChanges& env) {
  std::vector<std::string> argv{ZANTREL_CLI_PATH};
  argv.insert(argv.end(), args.begin(), args.end());
  const process::RunResult r = process::run(
      argv, {.env = env, .in = process::Stream::null(), .timeout = std::chrono::seconds(60)});
  EXPECT_FALSE(r.timed_out);
  return {r.status.returncode, r.out, r.err};
}

// ---- Questions to the machine ----

TEST(Accelerators, CudaRuntimeVersion) {
  // The environment variables read below set what this library's version call reports and returns.
  const std::string library = kCudaDir + "/libcudart.so";
  const struct {
    std::optional<std::string> version, status;
    std::string text;
  } cases[] = {
      {"12040", std::nullopt, " (CUDA 12.4)"},
      {"11080", "0", " (CUDA 11.8)"},
      {"12000", std::nullopt, " (CUDA 12.0)"},
      {"12060", std::nullopt, " (CUDA 12.6)"},
      // Never "CUDA 0.0": a failing call or a zero version gives no version.
      {"12040", "35", ""},
      {"0", std::nullopt, ""},
  };
  // Worked numbers: 12040 gives 12040 / 1000 = 12 and (12040 % 1000) / 10 = 4, so "CUDA 12.4"; a
  // status of "0" still counts as success; status 35 or version 0 gives no text at all.
  for (const auto& c : cases) {
    ScopedEnv version("ZANTREL_FAKE_CUDART_VERSION", c.version), status("ZANTREL_FAKE_CUDART_STATUS", c.status);
    EXPECT_EQ(cuda_version_text(cuda_runtime_version(library.c_str())), c.text) << c.version.value_or("-");
  }
  // A library that cannot be opened gives no version.
  EXPECT_EQ(cuda_runtime_version("/nonexistent/libcudart.so"), std::nullopt);
  // A library that opens but lacks the version function also gives no version.
  EXPECT_EQ(cuda_runtime_version((kTensorrtDir + "/libnvinfer.so").c_str()), std::nullopt) << "no such function";
}

TEST(Accelerators, TensorrtVersion) {
  // These expectations fix two layouts: below major 10, M*1000 + m*100 + p (8601 gives 8.6.1);
  // from 10 on, M*10000 + m*100 + p (101300 gives 10.13.0).
  EXPECT_EQ(tensorrt_version_text(8601), "8.6.1");
  EXPECT_EQ(tensorrt_version_text(8205), "8.2.5");
  EXPECT_EQ(tensorrt_version_text(100001), "10.0.1");
  EXPECT_EQ(tensorrt_version_text(101300), "10.13.0");
  // Sets the version the libnvinfer.so in kTensorrtDir reports.
  ScopedEnv version("ZANTREL_FAKE_TENSORRT_VERSION", "8601");
  EXPECT_EQ(tensorrt_version((kTensorrtDir + "/libnvinfer.so").c_str()), "8.6.1");
  // That library loads but tells no version, which gives nullopt rather than a text.
  EXPECT_EQ(tensorrt_version((kNoTensorrtDir + "/libnvinfer.so").c_str()), std::nullopt);
  EXPECT_EQ(tensorrt_version("/nonexistent/libnvinfer.so"), std::nullopt);
}

TEST(Accelerators, InstalledRuntimesAndConflicts) {
  TempHome home;
  // Without a store directory the map is empty and there is no conflict.
  EXPECT_TRUE(installed_runtimes().empty()) << "no store yet";
  EXPECT_EQ(detect_ort_conflict(), "");

  put_runtime(home.path(), "onnxruntime", "onnxruntime", "1.29.0");
  // The Name in METADATA differs in case from its folder; the expected map lists it as
  // onnxruntime-gpu.
  put_runtime(home.path(), "onnxruntime-gpu", "OnnxRuntime-GPU", "1.30.0");
  put_runtime(home.path(), "onnxruntime-extensions", "onnxruntime-extensions", "0.9.0");
  put_runtime(home.path(), "onnxruntime_gpu", "onnxruntime_gpu", "1.0.0");
  put_runtime(home.path(), "numpy", "numpy", "1.26.0");
  put_runtime(home.path(), ".onnxruntime-directml.staged", "onnxruntime-directml", "1.0.0");  // work in progress
  // A runtime folder without METADATA is left out of the map.
  testkit::write_file(home.zantrel_dir() / "runtimes" / "onnxruntime-directml" / "lib" / "libonnxruntime.so.1",
                      "no METADATA");
  // The active file names the runtime in use and is not itself a runtime folder.
  testkit::write_file(home.zantrel_dir() / "runtimes" / "active", "onnxruntime\n");
  // Left out: numpy, the staged dot-folder and the folder without METADATA; std::map keeps the
  // keys sorted, and onnxruntime_gpu with an underscore is a separate entry.
  EXPECT_EQ(installed_runtimes(), (std::map<std::string, std::string>{{"onnxruntime", "1.29.0"},
                                                                      {"onnxruntime-extensions", "0.9.0"},
                                                                      {"onnxruntime-gpu", "1.30.0"},
                                                                      {"onnxruntime_gpu", "1.0.0"}}));
  EXPECT_EQ(detect_ort_conflict(),
            "Both onnxruntime (CPU) and onnxruntime-gpu are installed \u2014 GPU provider may be hidden");

  const std::string gpu = "Both onnxruntime (CPU) and onnxruntime-gpu are installed \u2014 GPU provider may be hidden";
  const std::string dml =
      "Both onnxruntime (CPU) and onnxruntime-directml are installed \u2014 DirectML provider may be hidden";
  // A conflict needs the plain CPU onnxruntime next to onnxruntime-gpu or onnxruntime-directml;
  // when both are present the GPU message wins, and the underscore spelling never counts.
  const struct {
    std::vector<std::string> names;
    std::string conflict;
  } cases[] = {
      {{}, ""},
      {{"onnxruntime"}, ""},
      {{"onnxruntime-gpu"}, ""},
      {{"onnxruntime-gpu", "onnxruntime-directml"}, ""},
      {{"onnxruntime", "onnxruntime-gpu"}, gpu},
      {{"onnxruntime", "onnxruntime-directml"}, dml},
      {{"onnxruntime", "onnxruntime-directml", "onnxruntime-gpu"}, gpu},
      {{"onnxruntime", "onnxruntime_gpu", "onnxruntime-extensions"}, ""},
  };
  // Only the names matter here; each gets the same version "1.0".
  for (const auto& c : cases) {
    std::map<std::string, std::string> installed;
    for (const auto& n : c.names) installed[n] = "1.0";
    EXPECT_EQ(ort_conflict_of(installed), c.conflict) << ::testing::PrintToString(c.names);
  }
}

// The machine name is matched without regard to case or spelling (aarch64, arm64, ARM64), and the
// ARM refusal is for Linux only, since Windows ARM64 with cuda is accepted; cpu is accepted
// everywhere.
TEST(GpuSetup, TargetSupport) {
  const std::string mac =
      "onnxruntime-gpu (CUDA) is not available on macOS. Apple Silicon/Intel Macs use CPU inference. "
      "Run: za-anpr gpu-setup cpu";
  const std::string arm =
      "onnxruntime-gpu CUDA wheels are x86_64-only. ARM64 Linux must use CPU inference. Run: za-anpr gpu-setup cpu";
  const struct {
    const char *target, *os, *machine;
    std::string refusal;  // empty: supported
  } cases[] = {
      {"cuda", "Darwin", "x86_64", mac},
      {"gpu", "Darwin", "arm64", mac},
      {"gpu", "Linux", "aarch64", arm},
      {"cuda", "Linux", "arm64", arm},
      {"cuda", "Linux", "ARM64", arm},
      {"cuda", "Linux", "x86_64", ""},
      {"cuda", "Windows", "ARM64", ""},
      {"directml", "Linux", "x86_64",
       "onnxruntime-directml is Windows-only (detected: Linux). Run: za-anpr gpu-setup cpu or cuda."},
      {"directml", "Darwin", "arm64",
       "onnxruntime-directml is Windows-only (detected: Darwin). Run: za-anpr gpu-setup cpu or cuda."},
      {"directml", "Windows", "AMD64", ""},
      {"cpu", "Darwin", "arm64", ""},
      {"cpu", "Linux", "aarch64", ""},
  };
  // supported is true exactly when the refusal text is empty.
  for (const auto& c : cases) {
    const TargetSupport s = gpu_target_supported(c.target, c.os, c.machine);
    EXPECT_EQ(s.supported, c.refusal.empty()) << c.target << " " << c.os << " " << c.machine;
    EXPECT_EQ(s.reason_if_not, c.refusal) << c.target << " " << c.os << " " << c.machine;
  }
}

// ---- gpu-info ----

std::string backend_section(const std::string& lines, const std::string& ready, const std::string& tips = "") {
  // Expected gpu-info output from the backend heading to the end: backend lines, summary, ready
  // line and tips.
  return "\n\U0001F680 Model Backend Support (V14\u2013V16):\n" + kRule + "\n" + lines + "\n\U0001F4CB Summary:\n" +
         kRule + "\nAvailable models: V16 (recommended), V15, V14\n" + ready + "\n\n\U0001F4A1 Tips:\n" + tips;
}

TEST(GpuInfo, ReportsWhatTheMachineOffers) {
  TempHome home;
  TempDir work;
  // Path of the runtime library that the loop sets in ZANTREL_ORT_LIBRARY for every case unless a
  // case overrides it.
  const std::string fake = testkit::fake_runtime_library().string();
  // The bundled runtime's version is read in this process, to build the expectation for the case
  // that unsets ZANTREL_ORT_LIBRARY.
  const std::string bundled_version = ort::probe_library(testkit::bundled_runtime_library()).version;
  // With no loadable runtime, CUDA and TensorRT cannot be checked at all, and only the install tip
  // is shown.
  const std::string no_runtime_lines =
      "\u274C CPU (ONNX Runtime not installed)\n\u274C CUDA (Cannot check)\n\u26A0\uFE0F  DirectML (Windows only)\n"
      "\u274C TensorRT (Cannot check)\n";
  const std::string no_runtime = backend_section(no_runtime_lines, "\u26A0\uFE0F  No backends available - install onnxruntime",
                                                 "\u2022 Install onnxruntime: za-anpr-pkg install onnxruntime\n");
  const std::string trt_missing = "\u274C TensorRT (Not available)\n";

  // Each case lists environment changes laid over the loop's defaults, plus an optional step that
  // prepares the store first.
  const struct {
    const char* name;
    process::EnvChanges env;
    std::string expected;
    std::function<void()> before = [] {};
  } cases[] = {
      {"this machine's CPU runtime",
       {{"ZANTREL_ORT_LIBRARY", std::nullopt}},
       backend_section("\u2705 CPU (ONNX Runtime " + bundled_version + ")\n\u274C CUDA (Not available)\n"
                       "\u26A0\uFE0F  DirectML (Windows only)\n" + trt_missing,
                       "Backends ready: cpu")},
      {"CUDA and TensorRT",
       {{"ZANTREL_FAKE_ORT_PROVIDERS", "TensorrtExecutionProvider,CUDAExecutionProvider,CPUExecutionProvider"},
        {"LD_LIBRARY_PATH", kCudaDir + ":" + kTensorrtDir}},
       backend_section("\u2705 CPU (ONNX Runtime 1.30.0)\n\u2705 CUDA (CUDA 12.4) (GPU acceleration available)\n"
                       "\u26A0\uFE0F  DirectML (Windows only)\n\u2705 TensorRT 10.0.1 (NVIDIA optimization)\n",
                       "Backends ready: cpu, cuda, tensorrt")},
      {"CUDA runtime call fails",
       {{"ZANTREL_FAKE_ORT_PROVIDERS", "CUDAExecutionProvider,CPUExecutionProvider"},
        {"ZANTREL_FAKE_CUDART_STATUS", "35"}},
       backend_section("\u2705 CPU (ONNX Runtime 1.30.0)\n\u2705 CUDA (GPU acceleration available)\n"
                       "\u26A0\uFE0F  DirectML (Windows only)\n" + trt_missing,
                       "Backends ready: cpu, cuda")},
      {"CUDA runtime reports 0",
       {{"ZANTREL_FAKE_ORT_PROVIDERS", "CUDAExecutionProvider"}, {"ZANTREL_FAKE_CUDART_VERSION", "0"}},
       backend_section("\u2705 CPU (ONNX Runtime 1.30.0)\n\u2705 CUDA (GPU acceleration available)\n"
                       "\u26A0\uFE0F  DirectML (Windows only)\n" + trt_missing,
                       "Backends ready: cpu, cuda")},
      {"TensorRT provider, library without a version",
       {{"ZANTREL_FAKE_ORT_PROVIDERS", "TensorrtExecutionProvider,CPUExecutionProvider"}},
       backend_section("\u2705 CPU (ONNX Runtime 1.30.0)\n\u274C CUDA (Not available)\n"
                       "\u26A0\uFE0F  DirectML (Windows only)\n\u2705 TensorRT (NVIDIA optimization)\n",
                       "Backends ready: cpu, tensorrt")},
      {"TensorRT installed, provider missing",
       {{"LD_LIBRARY_PATH", kTensorrtDir}, {"ZANTREL_FAKE_TENSORRT_VERSION", "8601"}},
       backend_section("\u2705 CPU (ONNX Runtime 1.30.0)\n\u274C CUDA (Not available)\n"
                       "\u26A0\uFE0F  DirectML (Windows only)\n" + trt_missing +
                       "   \u26A0\uFE0F  TensorRT 8.6.1 installed but not in ONNX Runtime\n"
                       "   \U0001F4A1 Install: za-anpr-pkg install onnxruntime-gpu\n",
                       "Backends ready: cpu")},
      {"no runtime", {{"ZANTREL_ORT_LIBRARY", (work / "missing.so").string()}}, no_runtime},
      {"runtime without its API", {{"ZANTREL_ORT_LIBRARY", testkit::fake_runtime_without_api().string()}}, no_runtime},
      {"CPU and GPU runtimes side by side",
       {},
       backend_section("\u2705 CPU (ONNX Runtime 1.30.0)\n\u274C CUDA (Not available)\n"
                       "\u26A0\uFE0F  DirectML (Windows only)\n" + trt_missing,
                       "Backends ready: cpu",
                       "\u26A0\uFE0F  Both onnxruntime (CPU) and onnxruntime-gpu are installed \u2014 GPU provider may "
                       "be hidden\n   Fix: za-anpr gpu-setup cuda\n"),
       [&] {
         // A CPU and a GPU runtime in the store bring up the conflict tip with its gpu-setup fix.
         put_runtime(home.path(), "onnxruntime", "onnxruntime", "1.29.0");
         put_runtime(home.path(), "onnxruntime-gpu", "onnxruntime-gpu", "1.30.0");
       }},
      {"CPU and DirectML runtimes side by side",
       {},
       backend_section("\u2705 CPU (ONNX Runtime 1.30.0)\n\u274C CUDA (Not available)\n"
                       "\u26A0\uFE0F  DirectML (Windows only)\n" + trt_missing,
                       "Backends ready: cpu",
                       "\u26A0\uFE0F  Both onnxruntime (CPU) and onnxruntime-directml are installed \u2014 DirectML "
                       "provider may be hidden\n   Fix: za-anpr gpu-setup cuda\n"),
       [&] {
         // The cases share one home and run in order, so this one starts from the previous case's
         // store and swaps the GPU runtime for a DirectML one.
         fs::remove_all(home.zantrel_dir() / "runtimes" / "onnxruntime-gpu");
         put_runtime(home.path(), "onnxruntime-directml", "onnxruntime-directml", "1.20.0");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Store changes made here stay for the cases after this one.
    c.before();
    // A stand-in runtime 1.30.0 offering what the case says, and stand-ins
    // that shadow any CUDA runtime or TensorRT of the machine.
    process::EnvChanges env{{"ZANTREL_ORT_LIBRARY", fake},
                            {"ZANTREL_FAKE_ORT_VERSION", "1.30.0"},
                            {"ZANTREL_FAKE_ORT_PROVIDERS", "CPUExecutionProvider"},
                            {"LD_LIBRARY_PATH", kCudaDir + ":" + kNoTensorrtDir},
                            {"ZANTREL_FAKE_CUDART_VERSION", std::nullopt},
                            {"ZANTREL_FAKE_CUDART_STATUS", std::nullopt},
                            {"ZANTREL_FAKE_TENSORRT_VERSION", std::nullopt}};
    // Case entries replace defaults key by key; a nullopt value removes the variable from the
    // child's environment.
    for (const auto& [k, v] : c.env) env[k] = v;
    const auto r = za_anpr({"gpu-info"}, env);
    EXPECT_EQ(r.status, 0) << r.err;
    // Fixed head of the report; the package and OpenCV versions come from the build, so the test
    // needs no update when they change.
    const std::string head = "Zantrel ANPR System Information\n" + std::string(50, '=') +
                             "\n\n\U0001F4E6 Package Version: " + package_version() + "\n\n\U0001F4CA Image Backend:\n" +
                             kRule + "\nOpenCV: " + CV_VERSION + "\n";
    EXPECT_EQ(r.out, head + c.expected);
  }
}

// ---- gpu-setup ----

const std::string kOk = "\u2713";

// Title block printed before anything else by gpu-setup.
std::string header(const std::string& target) {
  return "\nZantrel ANPR \u2014 GPU Setup (" + target + ")\n" + std::string(50, '=') + "\n";
}

// Printed only when something is to be installed or reinstalled, as the already-installed path in
// FreshInstallThenAlreadyInstalled shows.
std::string setting_up(const std::string& target) {
  return "\n\U0001F527 Setting up " + target +
         " backend...\n   (atomic: install new \u2192 verify \u2192 remove old; rollback on failure)\n";
}

// Closing advice for a backend; the gpu target's advice uses cuda.
std::string closing(const std::string& backend) {
  return "\n\u2705 Done. Use --backend " + backend + " to enable:\n   za-anpr photo.jpg --backend " + backend +
         "\n   za-anpr server start  (set backend in server_config.yaml)\n";
}

// Successful CUDA verification; "CUDA 12.4" comes from the runtime version 12040 set in the
// fixture.
const std::string kCudaReady =
    "\n\U0001F50D Verifying...\n\u2705 CUDAExecutionProvider is available!\n"
    "   Providers: CUDAExecutionProvider, CPUExecutionProvider\n   GPU ready (CUDA 12.4)\n" +
    closing("cuda");

// Step 2 succeeds with the version that ZANTREL_FAKE_ORT_VERSION reports.
const std::string kLoadsOk = "\n  Step 2: Verifying onnxruntime-gpu import...\n  \u2713 onnxruntime 1.30.0 imports OK\n";

// Each test gets a home whose runtime store starts empty, a feed in a scratch directory, and the
// real za-anpr-pkg found next to the CLI binary.
struct GpuSetupRun : ::testing::Test {
  TempHome home;
  TempDir work;
  fs::path feed_dir = work / "feed";
  fs::path store = home.zantrel_dir() / "runtimes";
  std::string pkg = (fs::canonical(ZANTREL_CLI_PATH).parent_path() / "za-anpr-pkg").string();

  // The stand-in runtime with CUDA in both variants' feeds; the CUDA runtime
  // stand-in reports 12.4.
  process::EnvChanges env{{"ZANTREL_RUNTIME_FEED", feed_dir.string()},
                          {"ZANTREL_ORT_LIBRARY", std::nullopt},
                          {"ZANTREL_INSTALLER", std::nullopt},
                          {"ZANTREL_FAKE_ORT_VERSION", "1.30.0"},
                          {"ZANTREL_FAKE_ORT_PROVIDERS", "CUDAExecutionProvider,CPUExecutionProvider"},
                          {"LD_LIBRARY_PATH", kCudaDir},
                          {"ZANTREL_FAKE_CUDART_VERSION", "12040"},
                          {"ZANTREL_FAKE_CUDART_STATUS", std::nullopt}};

  // Both variants are published from the same library file and differ in version, so the version a
  // listing shows tells which variant is installed.
  void SetUp() override {
    publish("onnxruntime-gpu", "1.30.0", testkit::fake_runtime_library());
    publish("onnxruntime", "1.29.0", testkit::fake_runtime_library());
  }
  void publish(const std::string& name, const std::string& version, const fs::path& library,
               std::string sha = {}) {
    // Publishing replaces the variant's whole feed folder; a non-empty sha is given to the feed in
    // place of the library's own checksum.
    fs::remove_all(feed_dir / name);
    testkit::FeedFolder(feed_dir / name, name).add(version, library, "libonnxruntime.so.1", std::move(sha));
  }
  // Installs directly with za-anpr-pkg, outside gpu-setup, to prepare a state; the test stops if
  // that fails.
  void pkg_install(const std::string& name) {
    const process::RunResult r = process::run({pkg, "install", name}, {.env = env, .in = process::Stream::null()});
    ASSERT_TRUE(r.status.success()) << r.err;
  }
  cli::test::Ran setup(const std::string& target) { return za_anpr({"gpu-setup", target}, env); }
  // Contents of the store's active file, or "(none)" when it is absent.
  std::string active() const {
    std::error_code ec;
    return fs::exists(store / "active", ec) ? testkit::read_file(store / "active") : "(none)";
  }
  std::string listed() const {
    process::RunResult r = process::run({pkg, "list"}, {.in = process::Stream::null()});
    return r.out;
  }
  // Line that gpu-setup prints before each za-anpr-pkg call it makes.
  std::string ran(const std::string& args) const { return "  \u2192 " + pkg + " " + args + "\n"; }
};

TEST_F(GpuSetupRun, FreshInstallThenAlreadyInstalled) {
  auto r = setup("cuda");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, header("cuda") + setting_up("cuda") + "\n  Step 1: Installing onnxruntime-gpu...\n" +
                       ran("install onnxruntime-gpu") + kLoadsOk + kCudaReady);
  // After a fresh install only the GPU variant is present, and it is the one in use.
  EXPECT_EQ(listed(), "onnxruntime-gpu 1.30.0\n");
  EXPECT_EQ(active(), "onnxruntime-gpu\n");

  // Again: nothing to install, only the verification.
  r = setup("cuda");
  // Second run: the installed list is shown, no install step runs, and the provider is verified
  // again.
  EXPECT_EQ(r.out, header("cuda") + "\n\U0001F4E6 Currently installed:\n   onnxruntime-gpu 1.30.0\n" +
                       "\n\u2705 onnxruntime-gpu 1.30.0 already installed, no conflicts.\n" + kCudaReady);

  // Installed but no longer the runtime in use (another one was removed
  // while active): it is reinstalled, which puts it in use again.
  fs::remove(store / "active");
  // Without an active file the installed variant counts as not in use, so it is reinstalled with
  // --force-reinstall.
  r = setup("cuda");
  EXPECT_NE(r.out.find("\n  Step 1: Reinstalling onnxruntime-gpu...\n" + ran("install --force-reinstall onnxruntime-gpu") +
                       kLoadsOk),
            std::string::npos)
      << r.out;
  EXPECT_EQ(active(), "onnxruntime-gpu\n");
}

TEST_F(GpuSetupRun, ReinstallsAndRemovesTheConflictingRuntime) {
  pkg_install("onnxruntime-gpu");
  // The last install becomes the active runtime, so the CPU variant is in use when gpu-setup
  // starts.
  pkg_install("onnxruntime");  // now the one in use
  const auto r = setup("gpu");
  EXPECT_EQ(r.status, 0) << r.err;
  // Order: the conflict warning, the listing, reinstall, the load check, then removal of the CPU
  // variant as step 3, and verification last.
  EXPECT_EQ(r.out, header("gpu") +
                       "\n\u26A0\uFE0F  Both onnxruntime (CPU) and onnxruntime-gpu are installed \u2014 GPU provider "
                       "may be hidden\n" +
                       "\n\U0001F4E6 Currently installed:\n   onnxruntime 1.29.0\n   onnxruntime-gpu 1.30.0\n" +
                       setting_up("gpu") + "\n  Step 1: Reinstalling onnxruntime-gpu...\n" +
                       ran("install --force-reinstall onnxruntime-gpu") + kLoadsOk +
                       "\n  Step 3: Removing conflicting packages...\n  Uninstalling onnxruntime...\n" +
                       ran("uninstall onnxruntime -y") + kCudaReady);
  EXPECT_EQ(listed(), "onnxruntime-gpu 1.30.0\n");
  EXPECT_EQ(active(), "onnxruntime-gpu\n");
}

// za-anpr-pkg refuses to uninstall the DirectML runtime placed by hand; gpu-setup names it, goes
// on, and still ends with status 0.
TEST_F(GpuSetupRun, AConflictThatCannotBeRemovedIsNamed) {
  pkg_install("onnxruntime");
  put_runtime(home.path(), "onnxruntime-directml", "onnxruntime-directml", "1.20.0");  // za-anpr-pkg refuses it
  const auto r = setup("cuda");
  EXPECT_EQ(r.status, 0) << r.err;
  const std::string expected_start =
      header("cuda") +
      "\n\u26A0\uFE0F  Both onnxruntime (CPU) and onnxruntime-directml are installed \u2014 DirectML provider may be "
      "hidden\n" +
      "\n\U0001F4E6 Currently installed:\n   onnxruntime 1.29.0\n   onnxruntime-directml 1.20.0\n" +
      setting_up("cuda") + "\n  Step 1: Installing onnxruntime-gpu...\n" + ran("install onnxruntime-gpu") + kLoadsOk +
      "\n  Step 3: Removing conflicting packages...\n  Uninstalling onnxruntime...\n" + ran("uninstall onnxruntime -y") +
      "  Uninstalling onnxruntime-directml...\n" + ran("uninstall onnxruntime-directml -y") +
      "  \u2717 Failed: ERROR: no DirectML runtime exists for Linux";
  // Prefix check only, because the uninstaller's failure text continues after what is fixed here.
  EXPECT_EQ(r.out.substr(0, expected_start.size()), expected_start);
  EXPECT_NE(r.out.find("\n  \u26A0\uFE0F  Could not uninstall onnxruntime-directml \u2014 but onnxruntime-gpu is "
                       "installed and works.\n     You may see provider conflicts. Run manually: za-anpr-pkg uninstall "
                       "onnxruntime-directml -y\n" +
                       kCudaReady),
            std::string::npos)
      << r.out;
  // The runtime that could not be removed is still listed next to the new one.
  EXPECT_EQ(listed(), "onnxruntime-directml 1.20.0\nonnxruntime-gpu 1.30.0\n");
}

TEST_F(GpuSetupRun, AFailedInstallChangesNothing) {
  pkg_install("onnxruntime");
  // A checksum of 64 'e' characters does not match the library, so the install is refused.
  publish("onnxruntime-gpu", "1.30.0", testkit::fake_runtime_library(), std::string(64, 'e'));  // lying feed
  const std::string before = listed() + active();
  const auto r = setup("cuda");
  EXPECT_EQ(r.status, 0) << r.err;
  const std::string start = header("cuda") + "\n\U0001F4E6 Currently installed:\n   onnxruntime 1.29.0\n" +
                            setting_up("cuda") + "\n  Step 1: Installing onnxruntime-gpu...\n" +
                            ran("install onnxruntime-gpu") + "  \u2717 Failed: ERROR: checksum mismatch";
  // The command still ends with status 0; the failure shows only in its output.
  EXPECT_EQ(r.out.substr(0, start.size()), start) << r.out;
  const std::string end =
      "\n\n\u2717 Failed to install onnxruntime-gpu.\n   Environment UNCHANGED \u2014 your previous setup still works.\n"
      "   Manual retry: za-anpr-pkg install onnxruntime-gpu\n";
  // Guards the substr below, which throws std::out_of_range when the output is shorter than the
  // tail.
  ASSERT_GE(r.out.size(), end.size());
  EXPECT_EQ(r.out.substr(r.out.size() - end.size()), end);
  // Installed list and active runtime are both as they were before the run.
  EXPECT_EQ(listed() + active(), before);
}

// A library without OrtGetApiBase installs but fails the load check, which triggers the rollback.
TEST_F(GpuSetupRun, AFailedLoadCheckRollsBackToTheCpuRuntime) {
  publish("onnxruntime-gpu", "1.30.0", testkit::fake_runtime_without_api());
  auto r = setup("cuda");
  EXPECT_EQ(r.status, 0) << r.err;
  // Rollback uninstalls the GPU variant and installs the CPU one from the feed, leaving
  // onnxruntime 1.29.0 in use.
  EXPECT_EQ(r.out, header("cuda") + setting_up("cuda") + "\n  Step 1: Installing onnxruntime-gpu...\n" +
                       ran("install onnxruntime-gpu") + "\n  Step 2: Verifying onnxruntime-gpu import...\n" +
                       "  \u2717 onnxruntime import failed after install:\n    ONNX Runtime library " +
                       (store / "onnxruntime-gpu/lib/libonnxruntime.so.1").string() + " has no OrtGetApiBase\n" +
                       "   Rolling back: removing onnxruntime-gpu and reinstalling onnxruntime CPU...\n" +
                       ran("uninstall onnxruntime-gpu -y") + ran("install onnxruntime"));
  EXPECT_EQ(listed(), "onnxruntime 1.29.0\n");
  EXPECT_EQ(active(), "onnxruntime\n");
}

TEST_F(GpuSetupRun, CpuTargetRollbackInstallsNothingAndTheReasonIsCut) {
  pkg_install("onnxruntime-gpu");
  // Every new process is told to load a runtime that is not there; its
  // reason is long and not ASCII.
  std::string long_path = "/nonexistent/";
  for (int i = 0; i < 300; ++i) long_path += "\u00E9";
  // The variable goes into the environment of every process gpu-setup starts, including the load
  // check.
  env["ZANTREL_ORT_LIBRARY"] = long_path;
  const auto r = setup("cpu");
  EXPECT_EQ(r.status, 0) << r.err;
  std::string cut = "ONNX Runtime library could not be loaded from /nonexistent/";  // 59 characters
  // The cut counts characters, not bytes: 59 ASCII characters plus 141 two-byte UTF-8 characters
  // make 200.
  for (int i = 0; i < 141; ++i) cut += "\u00E9";                                        // 200 in all
  const std::string expected_tail = "\n  Step 2: Verifying onnxruntime import...\n"
                                    "  \u2717 onnxruntime import failed after install:\n    " +
                                    cut + "\n   Rolling back: removing onnxruntime and reinstalling onnxruntime CPU...\n" +
                                    ran("uninstall onnxruntime -y");
  // Guards the substr below against output shorter than the expected tail.
  ASSERT_GE(r.out.size(), expected_tail.size());
  EXPECT_EQ(r.out.substr(r.out.size() - expected_tail.size()), expected_tail) << r.out;
  // The variant that was there before stays.
  EXPECT_EQ(listed(), "onnxruntime-gpu 1.30.0\n");
}

// Runs in this process, with ZANTREL_INSTALLER pointing at a program that records each call it
// gets in the calls file.
TEST(GpuSetup, RefusedTargetRunsNoInstaller) {
  TempHome home;
  TempDir dir;
  ScopedEnv installer("ZANTREL_INSTALLER", testkit::fake_installer_path().string());
  ScopedEnv record(testkit::fake_installer::kRecord, (dir / "calls").string());
  const auto r = cli::test::console({"gpu-setup", "directml"});
  EXPECT_EQ(r.status, 0);
  // The refusal prints after the title and still gives status 0.
  EXPECT_EQ(r.out, header("directml") +
                       "\n\u2717 onnxruntime-directml is Windows-only (detected: Linux). Run: za-anpr gpu-setup cpu or "
                       "cuda.\n");
  // No calls file means the installer was never started.
  EXPECT_FALSE(fs::exists(dir / "calls"));
}

TEST(GpuSetup, TargetArgument) {
  std::ostringstream out, err;
  auto parsed = parse_command_line({"gpu-setup"}, out, err);
  ASSERT_TRUE(std::holds_alternative<Namespace>(parsed));
  // gpu-setup with no target defaults to cuda.
  EXPECT_EQ(std::get<Namespace>(parsed).str("gpu_target"), "cuda");
  parsed = parse_command_line({"gpu-setup", "rocm"}, out, err);
  ASSERT_TRUE(std::holds_alternative<ParseExit>(parsed));
  // An unknown target is a usage error with status 2, and the choices are listed in order.
  EXPECT_EQ(std::get<ParseExit>(parsed).status, 2);
  EXPECT_NE(err.str().find("invalid choice: 'rocm' (choose from 'cuda', 'gpu', 'directml', 'cpu')"), std::string::npos)
      << err.str();
}

// ---- Provider verification, in this process ----

TEST(VerifyProvider, ReportsTheProviderOfTheRuntimeNewProcessesLoad) {
  // The library named here is loaded by verify_provider in this process, and the providers it
  // reports come from ZANTREL_FAKE_ORT_PROVIDERS.
  TempHome home;
  ScopedEnv library("ZANTREL_ORT_LIBRARY", testkit::fake_runtime_library().string());
  const std::string head = "\n\U0001F50D Verifying...\n";
  const struct {
    const char* target;
    const char* providers;
    std::string report;
  } cases[] = {
      {"directml", "DmlExecutionProvider,CPUExecutionProvider",
       "\u2705 DmlExecutionProvider is available!\n   Providers: DmlExecutionProvider, CPUExecutionProvider\n" +
           closing("directml")},
      {"directml", "CPUExecutionProvider",
       "\u26A0\uFE0F  DmlExecutionProvider not found in providers: CPUExecutionProvider\n" + closing("directml")},
      {"cpu", "CPUExecutionProvider",
       "\u2705 CPUExecutionProvider is available!\n   Providers: CPUExecutionProvider\n" + closing("cpu")},
      {"gpu", "TensorrtExecutionProvider,CPUExecutionProvider",
       "\u26A0\uFE0F  CUDAExecutionProvider not found in providers: TensorrtExecutionProvider, CPUExecutionProvider\n"
       "   Possible causes:\n   \u2022 CUDA toolkit not installed (need CUDA 12.x)\n   \u2022 cuDNN not installed\n"
       "   \u2022 CUDA libs not in LD_LIBRARY_PATH\n   Check: nvidia-smi\n" +
           closing("cuda")},
  };
  // A missing provider only warns and still prints the closing advice; for gpu the CUDA provider
  // is looked for, the causes are listed and the advice names cuda.
  for (const auto& c : cases) {
    ScopedEnv providers("ZANTREL_FAKE_ORT_PROVIDERS", c.providers);
    testing::internal::CaptureStdout();
    verify_provider(c.target);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), head + c.report) << c.target << " " << c.providers;
  }

  // A library without its API cannot be loaded at all, which prints one failure line and no
  // closing advice.
  ScopedEnv broken("ZANTREL_ORT_LIBRARY", testkit::fake_runtime_without_api().string());
  testing::internal::CaptureStdout();
  verify_provider("cuda");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), head + "\u2717 Cannot import onnxruntime after install\n");
}

}  // namespace
}  // namespace zantrel::cli
