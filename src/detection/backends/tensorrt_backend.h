#pragma once
// The TensorRT back end of the generation-14/16 detectors: one engine, one
// execution context, an input and an output device buffer and one stream,
// created once from the engine bytes and reused by every inference. Serves
// one inference at a time (callers that share a detector serialise).
#include <cstddef>
#include <memory>
#include <string>

#include "detection/backends/tensor.h"
#include "detection/backends/tensorrt_layer.h"

namespace zantrel::detection {

class TrtBackend {
 public:
  static constexpr int kOutputRows = 50;
  static constexpr int kOutputValues = 5;
  static constexpr std::size_t kOutputBytes = kOutputRows * kOutputValues * sizeof(float);  // 1000

  TrtBackend() = default;
  // Waits for the stream, frees both buffers, then drops context, engine
  // and stream. A failing step ends the explicit steps silently.
  ~TrtBackend();
  TrtBackend(const TrtBackend&) = delete;
  TrtBackend& operator=(const TrtBackend&) = delete;

  // Deserialises the engine, checks that its tensors are exactly the
  // 1 x 3 x H x W float input and the 1 x 50 x 5 output, creates the context,
  // the buffers (H x W x 12 and 1000 bytes) and the stream, and binds the
  // tensors by name where the TensorRT version can. RuntimeError on
  // failure; what was created so far stays until destruction.
  void initialize(const std::string& model_data, int input_height, int input_width);

  // Copies the input in, runs (execute_async_v3, else _v2, else the oldest
  // call), copies the 1 x 50 x 5 output back and waits for the stream.
  Tensor run(const Tensor& input);

  std::size_t input_bytes() const { return input_bytes_; }

 private:
  void check_engine_tensors(int input_height, int input_width) const;

  std::shared_ptr<trt::Platform> platform_;
  std::unique_ptr<trt::Engine> engine_;
  std::unique_ptr<trt::ExecutionContext> context_;
  std::unique_ptr<trt::DeviceMemory> d_input_;
  std::unique_ptr<trt::DeviceMemory> d_output_;
  std::unique_ptr<trt::Stream> stream_;
  std::size_t input_bytes_ = 0;
};

}  // namespace zantrel::detection
