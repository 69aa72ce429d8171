#pragma once
// One run of a session on its own port names: inputs borrowed as float32 or
// int64 arrays (or an earlier output passed on as it is), outputs read back
// as float32.
//
//   const inference::Output scores = inference::run_first(session, {inference::Input(tensor)});
//   if (!scores.is_tensor()) ...                     // the caller words its own errors
//   std::span<const float> v = scores.floats();      // float32 in place
//   inference::Tensor t = scores.to_float_tensor();  // float16 and double converted
//
// Thread safety: several threads may run one session at once (the runtime
// allows concurrent runs); Input and Output are plain values owned by the
// calling thread.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "inference/onnx_runtime.h"
#include "inference/tensor.h"

namespace zantrel::inference {

class Output;
struct RunAccess;

// One input of a run. The values are borrowed, never copied or written: they
// must stay alive until the run returns.
class Input {
 public:
  Input(const Tensor& tensor);  // NOLINT: a tensor is the common input
  Input(std::span<const float> values, std::vector<int64_t> shape);
  Input(std::span<const int64_t> values, std::vector<int64_t> shape);
  // An earlier run's output, in its own element type.
  Input(const Output& output);  // NOLINT

  // Feeds the named port instead of the port at the same position.
  Input named(std::string port) &&;

  const std::string& name() const { return name_; }
  const std::vector<int64_t>& shape() const { return shape_; }

 private:
  friend struct RunAccess;
  ONNXTensorElementDataType type_ = ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED;
  const void* values_ = nullptr;
  std::size_t count_ = 0;
  std::vector<int64_t> shape_;
  const OrtValue* value_ = nullptr;  // set for an earlier output
  std::string name_;
};

// One output of a run; owns the runtime's value.
class Output {
 public:
  explicit Output(Ort::Value value);

  bool is_tensor() const { return is_tensor_; }
  // ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED when not a tensor.
  ONNXTensorElementDataType element_type() const { return type_; }
  // Empty when not a tensor.
  const std::vector<int64_t>& shape() const { return shape_; }
  std::size_t element_count() const { return count_; }
  // float32, float16 or double.
  bool is_floating() const;

  // The values of a float32 tensor in place (valid while this output lives);
  // RuntimeError for anything else.
  std::span<const float> floats() const;
  // The values of a float32, float16 or double tensor as float32 (a copy);
  // RuntimeError for anything else.
  Tensor to_float_tensor() const;

 private:
  friend struct RunAccess;
  Ort::Value value_;
  bool is_tensor_ = false;
  ONNXTensorElementDataType type_ = ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED;
  std::vector<int64_t> shape_;
  std::size_t count_ = 0;
};

// Runs the session. Inputs feed the session's ports in order (or the port
// they name); there must be one per port. Returns every output, in the order
// of the session's output names. RuntimeError, naming the ports, for a wrong
// number of inputs or values that do not fill their shape; the runtime's own
// Ort::Exception for anything it refuses (a wrong shape or element type).
std::vector<Output> run(const ort::Session& session, const std::vector<Input>& inputs);

// The same, fetching the first output only (RuntimeError when there is none).
Output run_first(const ort::Session& session, const std::vector<Input>& inputs);

}  // namespace zantrel::inference
