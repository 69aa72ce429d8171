/*
 * Feeds a model from caller-owned float or int64 buffers, or from an earlier run's Output, and
 * wraps its results. run checks the inputs against the session's ports, wraps each buffer as a
 * tensor over the caller's memory, and calls the runtime's C Run with the arena run options. Each
 * Output owns one returned value and caches its type, shape and count for typed reads. RunAccess
 * alone reaches the private members of both types. The buffers behind an Input must stay alive
 * until run returns.
 */
#include "inference/run.h"

#include <algorithm>

#include "common/errors.h"
#include "common/strings.h"

namespace zantrel::inference {
namespace {

// For example, {1, 3, 224} becomes "[1, 3, 224]".
std::string shape_text(const std::vector<int64_t>& shape) {
  std::string out = "[";
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (i) out += ", ";
    out += std::to_string(shape[i]);
  }
  return out + "]";
}

std::string names_text(const std::vector<std::string>& names) { return join(names, ", "); }

const Ort::MemoryInfo& cpu_memory() {
  // Made on first use and shared by every input tensor.
  static const Ort::MemoryInfo info = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
  return info;
}

}  // namespace

// Views tensor.data, so the tensor must outlive the run.
Input::Input(const Tensor& tensor) : Input(std::span<const float>(tensor.data), tensor.shape) {}

Input::Input(std::span<const float> values, std::vector<int64_t> shape)
    : type_(ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT),
      values_(values.data()),
      count_(values.size()),
      shape_(std::move(shape)) {}

Input::Input(std::span<const int64_t> values, std::vector<int64_t> shape)
    : type_(ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64),
      values_(values.data()),
      count_(values.size()),
      shape_(std::move(shape)) {}

// Rvalue-qualified, so it chains on a temporary, as in Input(t).named("x").
Input Input::named(std::string port) && {
  name_ = std::move(port);
  return std::move(*this);
}

Output::Output(Ort::Value value) : value_(std::move(value)) {
  // A null or non-tensor value keeps is_tensor_ false and the type, shape and count at their
  // defaults.
  if (static_cast<const OrtValue*>(value_) == nullptr || !value_.IsTensor()) return;
  is_tensor_ = true;
  const auto info = value_.GetTensorTypeAndShapeInfo();
  type_ = info.GetElementType();
  shape_ = info.GetShape();
  count_ = info.GetElementCount();
}

bool Output::is_floating() const {
  return type_ == ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT || type_ == ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT16 ||
         type_ == ONNX_TENSOR_ELEMENT_DATA_TYPE_DOUBLE;
}

// Reads float32 in place, with no conversion; other element types throw.
std::span<const float> Output::floats() const {
  if (type_ != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT) throw RuntimeError("the model output is not a float32 tensor");
  return {value_.GetTensorData<float>(), count_};
}

// Produces a new float32 copy: float16 goes through ToFloat and double is narrowed.
Tensor Output::to_float_tensor() const {
  Tensor out(shape_, std::vector<float>(count_));
  switch (type_) {
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT: {
      const float* p = value_.GetTensorData<float>();
      std::copy(p, p + count_, out.data.begin());
      break;
    }
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT16: {
      const Ort::Float16_t* p = value_.GetTensorData<Ort::Float16_t>();
      for (std::size_t i = 0; i < count_; ++i) out.data[i] = p[i].ToFloat();
      break;
    }
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_DOUBLE: {
      const double* p = value_.GetTensorData<double>();
      for (std::size_t i = 0; i < count_; ++i) out.data[i] = static_cast<float>(p[i]);
      break;
    }
    default:
      throw RuntimeError("the model output is not a floating-point tensor");
  }
  return out;
}

struct RunAccess {
  static const OrtValue* value(const Output& o) { return o.value_; }

  // Inputs pair with ports by position. A name set with named replaces the port name at that
  // position, but the count must still equal the number of ports.
  static std::vector<Output> run(const ort::Session& session, const std::vector<Input>& inputs,
                                 bool first_only) {
    if (!session.session) throw RuntimeError("the model session is not open");
    const auto& ports = session.input_names;
    if (inputs.size() != ports.size())
      throw RuntimeError("the model takes " + std::to_string(ports.size()) + " input(s) (" + names_text(ports) +
                         "), " + std::to_string(inputs.size()) + " given");

    std::vector<const char*> names;
    std::vector<Ort::Value> owned;  // tensors over the callers' values
    std::vector<const OrtValue*> values;
    names.reserve(inputs.size());
    owned.reserve(inputs.size());
    values.reserve(inputs.size());
    for (std::size_t i = 0; i < inputs.size(); ++i) {
      const Input& in = inputs[i];
      const std::string& name = in.name_.empty() ? ports[i] : in.name_;
      names.push_back(name.c_str());
      // An Input made from an Output passes that value on unchanged, with no count or shape check.
      if (in.value_) {
        values.push_back(in.value_);
        continue;
      }
      if (in.type_ == ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED) throw RuntimeError("input '" + name + "' has no value");
      // For example, shape [2, 3] needs 6 values, so an Input holding 5 is refused.
      const std::size_t needed = Tensor::count(in.shape_);
      if (in.count_ != needed)
        throw RuntimeError("input '" + name + "' holds " + std::to_string(in.count_) + " value(s); its shape " +
                           shape_text(in.shape_) + " needs " + std::to_string(needed));
      // The runtime reads inputs in place and does not write to them.
      void* data = const_cast<void*>(in.values_);
      if (in.type_ == ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT)
        owned.push_back(Ort::Value::CreateTensor<float>(cpu_memory(), static_cast<float*>(data), in.count_,
                                                        in.shape_.data(), in.shape_.size()));
      else  // int64, the only other kind an Input holds
        owned.push_back(Ort::Value::CreateTensor<int64_t>(cpu_memory(), static_cast<int64_t*>(data), in.count_,
                                                          in.shape_.data(), in.shape_.size()));
      // owned keeps these tensor wrappers alive until Run has returned.
      values.push_back(owned.back());
    }

    std::vector<const char*> output_names;
    if (first_only) {
      // With first_only, only the first declared output is requested.
      if (session.output_names.empty()) throw RuntimeError("the model has no outputs");
      output_names.push_back(session.output_names.front().c_str());
    } else {
      for (const auto& n : session.output_names) output_names.push_back(n.c_str());
    }
    std::vector<OrtValue*> results(output_names.size(), nullptr);
    // The runtime fills results; a failure status becomes an Ort::Exception.
    Ort::ThrowOnError(Ort::GetApi().Run(*session.session, ort::arena_run_options(), names.data(), values.data(),
                                        values.size(), output_names.data(), output_names.size(), results.data()));
    std::vector<Ort::Value> owned_results;  // owned at once, so nothing leaks if reading one fails
    owned_results.reserve(results.size());
    for (OrtValue* r : results) owned_results.emplace_back(r);
    std::vector<Output> outputs;
    outputs.reserve(results.size());
    for (auto& r : owned_results) outputs.emplace_back(std::move(r));
    return outputs;
  }
};

// Borrows the Output's value, so that Output must outlive any run using this Input.
Input::Input(const Output& output)
    : type_(output.element_type()),
      count_(output.element_count()),
      shape_(output.shape()),
      value_(RunAccess::value(output)) {}

std::vector<Output> run(const ort::Session& session, const std::vector<Input>& inputs) {
  return RunAccess::run(session, inputs, false);
}

Output run_first(const ort::Session& session, const std::vector<Input>& inputs) {
  // The single requested Output is moved out of the vector.
  return std::move(RunAccess::run(session, inputs, true).front());
}

}  // namespace zantrel::inference
