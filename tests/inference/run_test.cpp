// inference::run and the provider table on real sessions of tiny models.
#include "inference/run.h"

#include <gtest/gtest.h>

#include "common/errors.h"
#include "fixtures/onnx_builder.h"
#include "inference/providers.h"

using namespace zantrel;
using testkit::ElemType;

namespace {

using Names = std::vector<std::string>;

// Ports "x" (float 2 x 3) and "ids" (int64 2 x 3); outputs "sum" = x + ids as
// float16 and "twice" = 2x as float32.
ort::Session two_port_session() {
  // In ONNX's element type numbering, Cast to 1 gives float32 and Cast to 10 gives float16.
  testkit::ModelBuilder b;
  b.input("x", ElemType::Float, {2, 3})
      .input("ids", ElemType::Int64, {2, 3})
      .output("sum", ElemType::Float16, {2, 3})
      .output("twice", ElemType::Float, {2, 3})
      .constant_float("two", {}, {2.0f})
      .node("Cast", {"ids"}, {"ids_f"}, {testkit::Attr::of("to", int64_t{1})})
      .node("Add", {"x", "ids_f"}, {"sum_f"})
      .node("Cast", {"sum_f"}, {"sum"}, {testkit::Attr::of("to", int64_t{10})})
      .node("Mul", {"x", "two"}, {"twice"});
  const std::string bytes = b.bytes();
  return ort::create_session(bytes.data(), bytes.size());
}

// Runs fn and returns the message of a RuntimeError it throws, or a marker string if nothing is
// thrown; any other exception escapes and fails the test.
template <class Fn>
std::string runtime_error_of(Fn&& fn) {
  try {
    fn();
  } catch (const RuntimeError& e) {
    return e.what();
  }
  return "<no RuntimeError>";
}

}  // namespace

// The result keeps the order of the wanted list, not the order in which the runtime offers them,
// and drops what is offered but not wanted: offered TensorRT is not in the auto list, so
// {TensorRT, CUDA, CPU} gives {CUDA, CPU}.
TEST(ProviderList, FixedOrderOfWhatIsOffered) {
  const auto automatic = inference::providers_for("auto");
  EXPECT_EQ(inference::usable_providers(automatic, {"CPUExecutionProvider"}), Names{"CPUExecutionProvider"});
  EXPECT_EQ(inference::usable_providers(automatic, {"CPUExecutionProvider", "CUDAExecutionProvider"}),
            (Names{"CUDAExecutionProvider", "CPUExecutionProvider"}));
  EXPECT_EQ(inference::usable_providers(automatic, {"DmlExecutionProvider", "CPUExecutionProvider"}),
            (Names{"DmlExecutionProvider", "CPUExecutionProvider"}));
  EXPECT_EQ(inference::usable_providers(
                automatic, {"TensorrtExecutionProvider", "CUDAExecutionProvider", "CPUExecutionProvider"}),
            (Names{"CUDAExecutionProvider", "CPUExecutionProvider"}));
  EXPECT_EQ(inference::usable_providers(automatic, {"DmlExecutionProvider", "CUDAExecutionProvider",
                                                    "CPUExecutionProvider"}),
            (Names{"CUDAExecutionProvider", "DmlExecutionProvider", "CPUExecutionProvider"}));
}

// Names match case-sensitively: "trt", the empty name and upper-case "CPU" all fall back to the
// auto list.
TEST(ProviderList, OrderOfEachBackEndName) {
  const std::vector<std::pair<std::string, Names>> table = {
      {"cpu", {"CPUExecutionProvider"}},
      {"cuda", {"CUDAExecutionProvider", "CPUExecutionProvider"}},
      {"dml", {"DmlExecutionProvider", "CPUExecutionProvider"}},
      {"auto", {"CUDAExecutionProvider", "DmlExecutionProvider", "CPUExecutionProvider"}},
      {"trt", {"CUDAExecutionProvider", "DmlExecutionProvider", "CPUExecutionProvider"}},
      {"", {"CUDAExecutionProvider", "DmlExecutionProvider", "CPUExecutionProvider"}},
      {"CPU", {"CUDAExecutionProvider", "DmlExecutionProvider", "CPUExecutionProvider"}},
  };
  for (const auto& [name, want] : table) EXPECT_EQ(inference::providers_for(name), want) << name;
}

// Worked values: sum = x + ids, so 0.5 + 1 = 1.5, -2 + 4 = 2 and 0.25 + 5 = 5.25, all of which
// float16 holds exactly.
TEST(InferenceRun, TypedInputsByPortAndOutputsInOrder) {
  const auto session = two_port_session();
  const std::vector<float> x{0.5f, 1.0f, 1.5f, -2.0f, 0.25f, 3.0f};
  const std::vector<int64_t> ids{1, 2, 3, 4, 5, 6};

  const auto outputs = inference::run(session, {inference::Input(x, {2, 3}), inference::Input(ids, {2, 3})});
  ASSERT_EQ(outputs.size(), 2u);
  EXPECT_TRUE(outputs[0].is_tensor());
  EXPECT_EQ(outputs[0].element_type(), ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT16);
  EXPECT_EQ(outputs[0].shape(), (std::vector<int64_t>{2, 3}));
  // float16 is converted on request, never handed out as float32 in place.
  EXPECT_EQ(outputs[0].to_float_tensor().data, (std::vector<float>{1.5f, 3.0f, 4.5f, 2.0f, 5.25f, 9.0f}));
  // floats() refuses a float16 tensor instead of handing out its data read as float32.
  EXPECT_THROW(outputs[0].floats(), RuntimeError);
  const auto twice = outputs[1].floats();
  EXPECT_EQ(std::vector<float>(twice.begin(), twice.end()), (std::vector<float>{1.0f, 2.0f, 3.0f, -4.0f, 0.5f, 6.0f}));

  // Named inputs in another order; the first output only.
  const auto first = inference::run_first(
      session, {inference::Input(ids, {2, 3}).named("ids"), inference::Input(x, {2, 3}).named("x")});
  // Binding inputs by name lets them come in any order and still give the same first output.
  EXPECT_EQ(first.to_float_tensor().data, outputs[0].to_float_tensor().data);

  // An output fed back in as it is.
  const auto again = inference::run(session, {inference::Input(outputs[1]), inference::Input(ids, {2, 3})});
  // Passing the "twice" output back in as x gives 2 * 2x, so 0.5 becomes 2 and -2 becomes -8.
  EXPECT_EQ(again[1].to_float_tensor().data, (std::vector<float>{2.0f, 4.0f, 6.0f, -8.0f, 1.0f, 12.0f}));
}

TEST(InferenceRun, WrongInputsGiveClearErrors) {
  const auto session = two_port_session();
  const std::vector<float> x(6, 1.0f);
  const std::vector<int64_t> ids(6, 1);

  // The input count is checked first, and the message lists the model's ports in their own order.
  EXPECT_EQ(runtime_error_of([&] { inference::run(session, {inference::Input(x, {2, 3})}); }),
            "the model takes 2 input(s) (x, ids), 1 given");
  EXPECT_EQ(runtime_error_of([&] {
              inference::run(session, {inference::Input(x, {2, 3}), inference::Input(ids, {2, 3}),
                                       inference::Input(x, {2, 3})});
            }),
            "the model takes 2 input(s) (x, ids), 3 given");
  // The number of values must equal the product of the shape (2 * 4 = 8, but 6 are given); this is
  // checked before the runtime sees the input.
  EXPECT_EQ(runtime_error_of([&] {
              inference::run(session, {inference::Input(x, {2, 4}), inference::Input(ids, {2, 3})});
            }),
            "input 'x' holds 6 value(s); its shape [2, 4] needs 8");

  // A shape the model does not take, or an element type it does not take:
  // the runtime's own error, naming the port.
  for (const auto& inputs : {std::vector<inference::Input>{inference::Input(x, {3, 2}), inference::Input(ids, {2, 3})},
                             std::vector<inference::Input>{inference::Input(x, {2, 3}), inference::Input(x, {2, 3})}}) {
    // A 3 x 2 x still holds 6 values and passes the count check, and floats passed to the int64
    // port pass it too, so only the runtime rejects these.
    try {
      inference::run(session, inputs);
      ADD_FAILURE() << "no error";
    } catch (const Ort::Exception& e) {
      const std::string text = e.what();
      EXPECT_TRUE(text.find("x") != std::string::npos || text.find("ids") != std::string::npos) << text;
    }
  }
  // A default-constructed Session is not open, and run says so instead of calling into the
  // runtime.
  ort::Session closed;
  EXPECT_EQ(runtime_error_of([&] { inference::run(closed, {}); }), "the model session is not open");
}

// The arena use is a process-wide setting, so the earlier mode is put back at the end for the
// tests that follow; only the shrunk mode gives run options.
TEST(InferenceRun, EveryArenaUseGivesTheSameValues) {
  const auto before = ort::arena_use();
  const std::vector<float> x{0.5f, 1.0f, 1.5f, -2.0f, 0.25f, 3.0f};
  const std::vector<int64_t> ids{1, 2, 3, 4, 5, 6};
  struct Case {
    ort::ArenaUse use;
    bool shrinking_run;  // runs carry the shrinkage option
  };
  for (const Case c : {Case{ort::ArenaUse::kept, false}, Case{ort::ArenaUse::shrunk, true},
                       Case{ort::ArenaUse::none, false}}) {
    ort::set_arena_use(c.use);
    EXPECT_EQ(ort::arena_use(), c.use);
    EXPECT_EQ(ort::arena_run_options() != nullptr, c.shrinking_run);
    // A session made in this mode, run a few times.
    const auto session = two_port_session();
    for (int i = 0; i < 3; ++i) {
      const auto outputs = inference::run(session, {inference::Input(x, {2, 3}), inference::Input(ids, {2, 3})});
      EXPECT_EQ(outputs[1].to_float_tensor().data, (std::vector<float>{1.0f, 2.0f, 3.0f, -4.0f, 0.5f, 6.0f}));
    }
  }
  ort::set_arena_use(before);
}
