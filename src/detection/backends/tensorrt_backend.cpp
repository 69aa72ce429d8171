/*
 * Runs a serialised TensorRT engine for the detector through the TensorRT platform layer.
 * initialize deserialises the engine and refuses it unless it has exactly one 1x3xHxW input and
 * one 1 x kOutputRows x kOutputValues output. It then allocates one device buffer per tensor and a
 * stream, and binds the buffers by name where the API offers that. run copies the input to the
 * device, tries three execution calls from newest to oldest, copies the output back and waits on
 * the stream. The destructor waits on the stream before freeing.
 */
#include "detection/backends/tensorrt_backend.h"

#include <vector>

#include "common/errors.h"

namespace zantrel::detection {
namespace {

std::string shape_text(const std::vector<int64_t>& shape) {
  std::string out;
  // Joins the dimensions with "x": {1,3,640,640} gives "1x3x640x640", and an empty shape reads
  // "()".
  for (size_t i = 0; i < shape.size(); ++i) out += (i ? "x" : "") + std::to_string(shape[i]);
  return out.empty() ? "()" : out;
}

}  // namespace

TrtBackend::~TrtBackend() {
  try {
    // Pending work on the stream is waited for before the buffers it uses are freed.
    if (stream_) stream_->synchronize();
    if (d_input_) d_input_->free();
    if (d_output_) d_output_->free();
  } catch (...) {
    // Release must not fail; what is left goes with the objects below.
  }
  // The context is released before the engine it was created from.
  context_.reset();
  engine_.reset();
  d_input_.reset();
  d_output_.reset();
  stream_.reset();
}

void TrtBackend::check_engine_tensors(int input_height, int input_width) const {
  const std::vector<int64_t> want_in{1, 3, input_height, input_width};
  const std::vector<int64_t> want_out{1, kOutputRows, kOutputValues};
  std::vector<std::pair<bool, std::vector<int64_t>>> tensors;  // (is input, shape)
  // The named-tensor API is tried first; MissingOperation switches to position-based bindings.
  try {
    const int n = engine_->num_io_tensors();
    for (int i = 0; i < n; ++i) {
      const std::string name = engine_->get_tensor_name(i);
      tensors.emplace_back(engine_->get_tensor_mode(name) == trt::TensorIOMode::Input,
                           engine_->get_tensor_shape(name));
    }
  } catch (const trt::MissingOperation&) {
    // An older TensorRT: read the bindings by position instead.
    tensors.clear();
    const int n = engine_->num_bindings();
    for (int i = 0; i < n; ++i) tensors.emplace_back(engine_->binding_is_input(i), engine_->get_binding_shape(i));
  }
  int inputs = 0, outputs = 0;
  // The engine must have exactly two tensors, one input and one output, each with the exact shape.
  // For example, an engine built for 320 and loaded for a 640 input is refused, and both shapes
  // are listed in the error.
  bool fits = tensors.size() == 2;
  for (const auto& [is_input, shape] : tensors) {
    if (is_input) {
      ++inputs;
      fits = fits && shape == want_in;
    } else {
      ++outputs;
      fits = fits && shape == want_out;
    }
  }
  if (!fits || inputs != 1 || outputs != 1) {
    std::string found;
    for (const auto& [is_input, shape] : tensors)
      found += std::string(found.empty() ? "" : ", ") + (is_input ? "input " : "output ") + shape_text(shape);
    throw RuntimeError("TensorRT engine tensors (" + found + ") do not match the detector's input " +
                       shape_text(want_in) + " and output " + shape_text(want_out));
  }
}

void TrtBackend::initialize(const std::string& model_data, int input_height, int input_width) {
  platform_ = trt::platform();
  if (!platform_) throw RuntimeError("TensorRT not available");

  auto runtime = platform_->create_runtime(trt::LoggerSeverity::Warning);
  engine_ = runtime->deserialize_cuda_engine(model_data);
  if (!engine_) throw RuntimeError("Failed to deserialize TensorRT engine");

  // The buffers below are sized for the fixed tensor layout: an engine with
  // other tensors would be overrun, so it is refused here.
  check_engine_tensors(input_height, input_width);

  context_ = engine_->create_execution_context();
  // 12 bytes per pixel is 3 float32 channels of 4 bytes each. At 640 x 640 this gives 4915200
  // bytes, the size of the 1x3x640x640 tensor that prepare_input writes.
  input_bytes_ = static_cast<std::size_t>(input_height) * static_cast<std::size_t>(input_width) * 12;
  d_input_ = platform_->mem_alloc(input_bytes_);
  d_output_ = platform_->mem_alloc(kOutputBytes);
  stream_ = platform_->create_stream();

  // Binding addresses by name serves execute_async_v3, which takes no binding list.
  try {
    const int n = engine_->num_io_tensors();
    for (int i = 0; i < n; ++i) {
      const std::string name = engine_->get_tensor_name(i);
      const uint64_t address = engine_->get_tensor_mode(name) == trt::TensorIOMode::Input ? d_input_->address()
                                                                                            : d_output_->address();
      context_->set_tensor_address(name, address);
    }
  } catch (const trt::MissingOperation&) {
    // An older TensorRT binds by position at execution time.
  }
}

Tensor TrtBackend::run(const Tensor& input) {
  if (!context_ || !d_input_ || !d_output_ || !stream_) throw RuntimeError("TensorRT backend not initialized");
  // The copy moves the whole host array: it must be exactly the input buffer.
  if (input.byte_size() != input_bytes_)
    throw ValueError("Input tensor of " + std::to_string(input.byte_size()) + " bytes does not fit the " +
                     std::to_string(input_bytes_) + "-byte TensorRT input buffer");

  Tensor output({1, kOutputRows, kOutputValues});
  platform_->memcpy_htod_async(*d_input_, input.data.data(), input.byte_size(), *stream_);

  const uint64_t handle = stream_->handle();
  // Input first and output second, the positional order that execute_async_v2 and execute_async
  // take.
  const std::vector<uint64_t> bindings{d_input_->address(), d_output_->address()};
  // Each call is tried in turn. MissingOperation or ArgumentsRefused moves on to the next call;
  // any other exception propagates.
  bool done = false;
  try {
    context_->execute_async_v3(handle);
    done = true;
  } catch (const trt::MissingOperation&) {
  } catch (const trt::ArgumentsRefused&) {
  }
  if (!done) {
    try {
      context_->execute_async_v2(bindings, handle);
      done = true;
    } catch (const trt::MissingOperation&) {
    } catch (const trt::ArgumentsRefused&) {
    }
  }
  if (!done) {
    try {
      context_->execute_async(1, bindings, handle);
      done = true;
    } catch (const trt::MissingOperation&) {
    } catch (const trt::ArgumentsRefused&) {
    }
  }
  if (!done) throw RuntimeError("Failed to execute TensorRT inference - no compatible API found");

  platform_->memcpy_dtoh_async(output.data.data(), output.byte_size(), *d_output_, *stream_);
  // The output array on the host is complete only once the stream has finished the asynchronous
  // copy.
  stream_->synchronize();
  return output;
}

}  // namespace zantrel::detection
