#include "inference/onnx_runtime.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "common/errors.h"
#include "fixtures/onnx_builder.h"
#include "fixtures/temp_home.h"

using namespace zantrel;

namespace {

// Runs the detector-shaped fixture on a constant-per-channel picture.
std::vector<float> run_detector(ort::Session& s, int size, const float means[3]) {
  std::vector<float> input(3 * size * size);
  for (int c = 0; c < 3; ++c) std::fill_n(input.begin() + c * size * size, size * size, means[c]);
  const std::array<int64_t, 4> shape{1, 3, size, size};
  auto mem = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
  Ort::Value in = Ort::Value::CreateTensor<float>(mem, input.data(), input.size(), shape.data(), shape.size());
  const char* in_names[] = {s.input_names[0].c_str()};
  const char* out_names[] = {s.output_names[0].c_str()};
  auto out = s->Run(Ort::RunOptions{nullptr}, in_names, &in, 1, out_names, 1);
  auto info = out[0].GetTensorTypeAndShapeInfo();
  EXPECT_EQ(info.GetShape(), (std::vector<int64_t>{1, 50, 5}));
  const float* p = out[0].GetTensorData<float>();
  return {p, p + info.GetElementCount()};
}

// A model with one unused constant, which the runtime warns about while loading it.
std::string model_that_warns() {
  testkit::ModelBuilder b;
  b.input("x", testkit::ElemType::Float, {2})
      .output("y", testkit::ElemType::Float, {2})
      .constant_float("unused", {1}, {1.0f})
      .node("Neg", {"x"}, {"y"});
  return b.bytes();
}

// What the runtime writes to standard error while it creates a session.
std::string log_of_a_session(const std::string& model) {
  testing::internal::CaptureStderr();
  ort::create_session(model.data(), model.size());
  return testing::internal::GetCapturedStderr();
}

// Threads of this process.
int thread_count() {
  int n = 0;
  for ([[maybe_unused]] const auto& t : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// Creates a session of the detector fixture and runs it once.
ort::Session run_new_session(const std::string& model) {
  ort::Session s = ort::create_session(model.data(), model.size());
  const float means[3] = {0.25f, 0.5f, 0.75f};
  run_detector(s, 32, means);
  return s;
}

}  // namespace

TEST(OnnxRuntime, LoadsAndListsCpuProvider) {
  const auto providers = ort::available_providers();
  EXPECT_NE(std::find(providers.begin(), providers.end(), "CPUExecutionProvider"), providers.end());
  EXPECT_EQ(ort::version().rfind("1.29", 0), 0u) << ort::version();
}

TEST(OnnxRuntime, DetectorModelFromBytesAndPathComputesFromInput) {
  const auto model = testkit::make_detector_linear_model(32);
  const std::string bytes = model.bytes();
  testkit::TempDir dir;
  testkit::write_file(dir / "det.onnx", bytes);

  auto from_bytes = ort::create_session(bytes.data(), bytes.size());
  auto from_path = ort::create_session(dir / "det.onnx", {{"CUDAExecutionProvider", "CPUExecutionProvider"}});
  EXPECT_EQ(from_bytes.input_names, std::vector<std::string>{"images"});
  EXPECT_EQ(from_bytes.output_names, std::vector<std::string>{"output0"});
  // CUDA is not offered by this runtime, so only CPU is applied.
  EXPECT_EQ(from_path.providers, std::vector<std::string>{"CPUExecutionProvider"});
  EXPECT_EQ(ort::input_shape(*from_bytes, 0), (std::vector<int64_t>{1, 3, 32, 32}));

  const float rgb[3] = {0.25f, 0.5f, 0.75f};
  const float bgr[3] = {0.75f, 0.5f, 0.25f};
  const auto expected = model.expected(rgb);
  for (auto* s : {&from_bytes, &from_path}) {
    const auto got = run_detector(*s, 32, rgb);
    ASSERT_EQ(got.size(), expected.size());
    for (size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], expected[i], 1e-4) << i;
  }
  // Swapping the channels changes the answer.
  const auto swapped = run_detector(from_bytes, 32, bgr);
  int differing = 0;
  for (size_t i = 0; i < swapped.size(); ++i) differing += std::abs(swapped[i] - expected[i]) > 1e-3;
  EXPECT_GT(differing, 200);
}

TEST(OnnxRuntime, BadModelBytesThrow) {
  const std::string junk = "not a model";
  EXPECT_THROW(ort::create_session(junk.data(), junk.size()), Ort::Exception);
  EXPECT_THROW(ort::create_session(std::filesystem::path("/nonexistent/model.onnx")), Ort::Exception);
}

TEST(OnnxRuntime, SeverityCanChangeAfterEnvExists) {
  const std::string model = model_that_warns();
  ort::env();
  ort::set_default_log_severity(2);
  EXPECT_NE(log_of_a_session(model).find("[W:onnxruntime"), std::string::npos);
  ort::set_default_log_severity(0);
  EXPECT_NE(log_of_a_session(model).find("[I:onnxruntime"), std::string::npos);
  ort::set_default_log_severity(3);
  EXPECT_EQ(log_of_a_session(model), "");
}

TEST(OnnxRuntimeDeathTest, RuntimeLogsErrorsOnlyByDefault) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // A fresh process, so the environment is created at the default severity.
  EXPECT_EXIT(
      {
        const std::string log = log_of_a_session(model_that_warns());
        std::fprintf(stderr, "%s", log.c_str());
        std::exit(log.empty() ? 0 : 4);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(OnnxRuntimeDeathTest, TheRuntimeWritesNoTelemetryFiles) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // A fresh process, so the library is opened and its environment created
  // here, with no choice of the user's in the way.
  EXPECT_EXIT(
      {
        namespace fs = std::filesystem;
        int found = 0;
        {
          testkit::TempHome home;
          ::unsetenv("ORT_DISABLE_TELEMETRY");
          // A log of this name may be left over from an earlier process
          // with the same id: only one written from now on counts.
          const fs::path log = "/tmp/mat-debug-" + std::to_string(::getpid()) + ".log";
          std::error_code ec;
          const auto before = fs::last_write_time(log, ec);
          const bool existed = !ec;
          run_new_session(testkit::make_detector_linear_model(32).bytes());
          const auto after = fs::last_write_time(log, ec);
          if (!ec && (!existed || after != before)) found |= 1;
          if (fs::exists(home.path() / ".cache" / "Microsoft")) found |= 2;
        }
        std::exit(found);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(OnnxRuntimeDeathTest, MissingLibraryGivesClearError) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ::setenv("ZANTREL_ORT_LIBRARY", "/nonexistent/libonnxruntime.so.1", 1);
        try {
          ort::available_providers();
        } catch (const RuntimeError& e) {
          std::fprintf(stderr, "%s: %s\n", e.kind(), e.what());
          std::exit(3);
        }
        std::exit(0);
      },
      ::testing::ExitedWithCode(3),
      "RuntimeError: ONNX Runtime library could not be loaded from /nonexistent/libonnxruntime.so.1");
}

TEST(OnnxRuntime, IntraOpThreadCountRule) {
  struct Case {
    const char* env;
    int chosen;
    int expected;
  };
  const Case cases[] = {
      {nullptr, -1, 0},   // nobody chose: the runtime's own count
      {nullptr, 3, 3},    // the program's choice
      {"", 3, 3},         // empty is unset
      {"2", 3, 2},        // the variable overrides the program
      {"0", 3, 0},        // 0 asks for the runtime's own count
      {"256", 1, 256},
      {"257", 1, 1},      // out of range, not a number, or with more text: ignored
      {"-1", 1, 1},
      {"four", 1, 1},
      {"4 ", 1, 1},
      {"+4", -1, 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ort::resolve_intra_op_threads(c.env, c.chosen), c.expected) << (c.env ? c.env : "(unset)") << " " << c.chosen;
}

TEST(OnnxRuntime, UsableProcessorsFollowTheAffinityMask) {
  cpu_set_t all;
  ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
  EXPECT_EQ(ort::usable_processors(), CPU_COUNT(&all));
  // A taskset or cpuset limit of one processor counts, whatever the machine has.
  cpu_set_t one;
  CPU_ZERO(&one);
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
    if (CPU_ISSET(cpu, &all)) {
      CPU_SET(cpu, &one);
      break;
    }
  ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
  const int limited = ort::usable_processors();
  ASSERT_EQ(sched_setaffinity(0, sizeof all, &all), 0);
  EXPECT_EQ(limited, 1);
}

TEST(OnnxRuntime, SessionsShareTheEnvironmentsThreads) {
  const std::string model = testkit::make_detector_linear_model(32).bytes();
  ort::Session first = run_new_session(model);
  const int before = thread_count();
  std::vector<ort::Session> more;
  for (int i = 0; i < 4; ++i) more.push_back(run_new_session(model));
  EXPECT_EQ(thread_count(), before);

  // The count is fixed with the environment: the same count may be set again,
  // another may not.
  EXPECT_NO_THROW(ort::set_intra_op_threads(ort::intra_op_threads()));
  testkit::ScopedEnv no_override("ZANTREL_ORT_THREADS", std::nullopt);
  EXPECT_THROW(ort::set_intra_op_threads(ort::intra_op_threads() + 1), RuntimeError);
}

TEST(OnnxRuntimeDeathTest, ThreadCountIsTheProgramsUnlessTheVariableOverridesIt) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Fresh processes: the pool is made with the first session. The calling
  // thread is one of the count, so n threads add n - 1 workers (plus at most
  // one thread the runtime keeps for itself).
  auto pool_growth = [](const char* variable, int chosen, int expected_count) {
    if (variable) ::setenv("ZANTREL_ORT_THREADS", variable, 1);
    else ::unsetenv("ZANTREL_ORT_THREADS");
    ort::set_intra_op_threads(chosen);
    if (ort::intra_op_threads() != expected_count) std::exit(10);
    const int before = thread_count();
    const auto s = run_new_session(testkit::make_detector_linear_model(32).bytes());
    const int added = thread_count() - before;
    std::fprintf(stderr, "added %d\n", added);
    std::exit(added >= expected_count - 1 && added <= expected_count ? 0 : 11);
  };
  EXPECT_EXIT(pool_growth(nullptr, 4, 4), ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(pool_growth("1", 4, 1), ::testing::ExitedWithCode(0), "");
}
