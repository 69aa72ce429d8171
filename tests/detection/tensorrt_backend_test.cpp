/*
 * Checks TrtBackend against a fake TensorRT layer installed by ScopedFakeTrt, which records every
 * platform call as a line in fake.log. initialize must deserialise the engine, create the context,
 * size and allocate both device buffers, create the stream and bind tensors in that order. run
 * must copy in, execute, copy out and synchronise, and destruction must release everything in
 * reverse. Tests compare exact log sequences and the recorded allocations, and steer failures
 * through the fake's fields (v3, v2, v1, name_api, tensors, fail_alloc_at).
 */
#include "detection/backends/tensorrt_backend.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <numeric>
#include <optional>

#include "common/errors.h"
#include "fake_tensorrt.h"

namespace zantrel::detection {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::FakeTrt;
using testing::ScopedFakeTrt;

// The fake deserialises these bytes into an engine, while "not an engine" is refused in the
// initialisation tests.
const std::string kEngine = "ENGINE bytes";

// Fills the tensor with 0, 1, 2, …, so the fake's recorded input can reveal reordering as well as
// loss.
Tensor input_for(int size) {
  Tensor t({1, 3, size, size});
  std::iota(t.data.begin(), t.data.end(), 0.0f);
  return t;
}

// Returns the log lines recorded from position from onward, so one step's calls can be checked on
// their own.
std::vector<std::string> calls_after(const std::vector<std::string>& log, std::size_t from) {
  return {log.begin() + static_cast<std::ptrdiff_t>(from), log.end()};
}

TEST(TrtBackend, InitialisesRunsAndReleasesInOrder) {
  ScopedFakeTrt scope;
  FakeTrt& fake = *scope.fake;
  std::iota(fake.output_values.begin(), fake.output_values.end(), 0.5f);
  {
    TrtBackend backend;
    backend.initialize(kEngine, 320, 320);
    // 1 x 3 x 320 x 320 floats at 4 bytes is 1228800 bytes. The output 1 x 50 x 5 floats is 1000
    // bytes.
    EXPECT_THAT(fake.log, ElementsAre("runtime(warning)", "deserialize_cuda_engine", "create_execution_context",
                                      "mem_alloc 1228800", "mem_alloc 1000", "stream",
                                      "set_tensor_address images d_input", "set_tensor_address output0 d_output"));

    const Tensor input = input_for(320);
    const std::size_t mark = fake.log.size();
    const Tensor out = backend.run(input);
    EXPECT_THAT(calls_after(fake.log, mark),
                ElementsAre("memcpy_htod_async d_input 1228800", "execute_async_v3", "memcpy_dtoh_async d_output 1000",
                            "synchronize"));
    EXPECT_EQ(fake.last_input, input.data);
    EXPECT_EQ(out.shape, (std::vector<int64_t>{1, 50, 5}));
    EXPECT_EQ(out.data, fake.output_values);
    fake.log.clear();
  }
  // Teardown synchronises before freeing the device buffers, then destroys the context, the engine
  // and finally the stream.
  EXPECT_THAT(fake.log, ElementsAre("synchronize", "free d_input", "free d_output", "~context", "~engine", "~stream"));
}

TEST(TrtBackend, BufferSizesFollowTheInputResolution) {
  for (int size : {320, 480, 640}) {
    ScopedFakeTrt scope;
    scope.fake->tensors = {{true, {1, 3, size, size}}, {false, {1, 50, 5}}};
    TrtBackend backend;
    backend.initialize(kEngine, size, size);
    // The input buffer is size * size * 3 channels * 4 bytes, for example 480 * 480 * 12 =
    // 2764800. The output stays 1000 bytes.
    EXPECT_THAT(scope.fake->allocations,
                ElementsAre(static_cast<std::size_t>(size) * size * 12, static_cast<std::size_t>(1000)));
  }
}

TEST(TrtBackend, ExecutionFallsBackAcrossVersionsOnEveryCall) {
  using Call = FakeTrt::Call;
  struct Case {
    Call v3, v2, v1;
    std::vector<std::string> calls;  // execution calls of one run
    std::optional<std::string> error;
  };
  // A missing call, or one that refuses its arguments, moves on to the next older API. The oldest
  // call is logged with batch 1. When all three are missing, a RuntimeError names the lack of an
  // API. Any other failure propagates unchanged and stops the chain.
  const std::vector<Case> cases{
      {Call::Missing, Call::Works, Call::Works, {"execute_async_v3", "execute_async_v2"}, std::nullopt},
      {Call::RefusesArguments, Call::Works, Call::Works, {"execute_async_v3", "execute_async_v2"}, std::nullopt},
      {Call::Missing, Call::RefusesArguments, Call::Works,
       {"execute_async_v3", "execute_async_v2", "execute_async", "batch 1"}, std::nullopt},
      {Call::Missing, Call::Missing, Call::Missing,
       {"execute_async_v3", "execute_async_v2", "execute_async"},
       "Failed to execute TensorRT inference - no compatible API found"},
      // Any other failure passes out at once.
      {Call::Fails, Call::Works, Call::Works, {"execute_async_v3"}, "device lost"},
      {Call::Missing, Call::Fails, Call::Works, {"execute_async_v3", "execute_async_v2"}, "device lost"},
  };
  for (const auto& c : cases) {
    ScopedFakeTrt scope;
    FakeTrt& fake = *scope.fake;
    fake.v3 = c.v3;
    fake.v2 = c.v2;
    fake.v1 = c.v1;
    TrtBackend backend;
    backend.initialize(kEngine, 320, 320);
    const Tensor input = input_for(320);
    // Running twice shows that a fallback is found again on each call rather than cached from the
    // first.
    for (int round = 0; round < 2; ++round) {  // nothing is remembered between calls
      const std::size_t mark = fake.log.size();
      std::vector<std::string> want{"memcpy_htod_async d_input 1228800"};
      want.insert(want.end(), c.calls.begin(), c.calls.end());
      if (c.error) {
        try {
          backend.run(input);
          ADD_FAILURE() << "no error";
        } catch (const std::exception& e) {
          EXPECT_EQ(std::string(e.what()), *c.error);
          // Only the no-API message is checked for its type. The "device lost" error comes
          // straight from the fake.
          if (c.error->rfind("Failed", 0) == 0) {
            EXPECT_NE(dynamic_cast<const RuntimeError*>(&e), nullptr);
          }
        }
      } else {
        EXPECT_EQ(backend.run(input).data, fake.output_values);
        want.insert(want.end(), {"memcpy_dtoh_async d_output 1000", "synchronize"});
      }
      EXPECT_EQ(calls_after(fake.log, mark), want);
    }
  }
}

TEST(TrtBackend, OlderTensorRtBindsByPosition) {
  ScopedFakeTrt scope;
  FakeTrt& fake = *scope.fake;
  // Without the name API no tensor addresses are set, and execute_async_v2 receives the buffers by
  // position, input first.
  fake.name_api = false;
  fake.v3 = FakeTrt::Call::Missing;
  std::iota(fake.output_values.begin(), fake.output_values.end(), 1.0f);
  TrtBackend backend;
  backend.initialize(kEngine, 320, 320);
  for (const auto& line : fake.log) EXPECT_THAT(line, ::testing::Not(HasSubstr("set_tensor_address")));
  const Tensor input = input_for(320);
  EXPECT_EQ(backend.run(input).data, fake.output_values);  // execute_async_v2 with [d_input, d_output]
  EXPECT_EQ(fake.last_input, input.data);
}

TEST(TrtBackend, InitialisationFailures) {
  {
    // Without a ScopedFakeTrt no platform layer is present, and initialize reports that first.
    TrtBackend backend;  // no platform layer installed
    try {
      backend.initialize(kEngine, 320, 320);
      ADD_FAILURE();
    } catch (const RuntimeError& e) {
      EXPECT_STREQ(e.what(), "TensorRT not available");
    }
  }
  {
    ScopedFakeTrt scope;
    {
      TrtBackend backend;
      try {
        backend.initialize("not an engine", 320, 320);
        ADD_FAILURE();
      } catch (const RuntimeError& e) {
        EXPECT_STREQ(e.what(), "Failed to deserialize TensorRT engine");
      }
      scope.fake->log.clear();
    }
    // Deserialisation failed before any other object existed, so the destructor makes no platform
    // calls.
    EXPECT_TRUE(scope.fake->log.empty()) << "nothing to release";
  }
  {
    // Stopped after the engine and context exist, before any buffer: release
    // skips the synchronisation and the frees.
    ScopedFakeTrt scope;
    // The fake fails the allocation step, so the stream is never created, and the destructor only
    // destroys the context and the engine without a synchronise or free.
    scope.fake->fail_alloc_at = 1;
    {
      TrtBackend backend;
      EXPECT_THROW(backend.initialize(kEngine, 320, 320), std::runtime_error);
      scope.fake->log.clear();
    }
    EXPECT_THAT(scope.fake->log, ElementsAre("~context", "~engine"));
  }
}

TEST(TrtBackend, RefusesEnginesWhoseTensorsDoNotFitTheBuffers) {
  using Tensors = std::vector<std::pair<bool, std::vector<int64_t>>>;
  // Each layout must be refused: an input larger than the 320 x 320 request, an output with more
  // rows than 50, an extra output, two inputs, or symbolic input dimensions.
  const std::vector<Tensors> bad{
      {{true, {1, 3, 640, 640}}, {false, {1, 50, 5}}},  // larger input than the detector's
      {{true, {1, 3, 320, 320}}, {false, {1, 100, 5}}},  // more rows than the output buffer
      {{true, {1, 3, 320, 320}}, {false, {1, 50, 5}}, {false, {1, 50, 5}}},
      {{true, {1, 3, 320, 320}}, {true, {1, 50, 5}}},
      {{true, {1, 3, -1, -1}}, {false, {1, 50, 5}}},
  };
  for (bool name_api : {true, false}) {
    for (const auto& tensors : bad) {
      ScopedFakeTrt scope;
      scope.fake->tensors = tensors;
      scope.fake->name_api = name_api;
      TrtBackend backend;
      try {
        backend.initialize(kEngine, 320, 320);
        ADD_FAILURE();
      } catch (const RuntimeError& e) {
        EXPECT_THAT(e.what(), HasSubstr("do not match"));
      }
      // The check runs before allocation for both binding styles, so a refused engine allocates no
      // device memory.
      EXPECT_TRUE(scope.fake->allocations.empty());
    }
  }
}

TEST(TrtBackend, RefusesAnInputTensorOfAnotherSize) {
  ScopedFakeTrt scope;
  TrtBackend backend;
  backend.initialize(kEngine, 320, 320);
  const std::size_t mark = scope.fake->log.size();
  // A 640 x 640 tensor does not match the 320 x 320 buffer and is refused before any copy, leaving
  // the log unchanged.
  EXPECT_THROW(backend.run(input_for(640)), ValueError);
  EXPECT_EQ(scope.fake->log.size(), mark) << "nothing reached the device";
}

}  // namespace
}  // namespace zantrel::detection
