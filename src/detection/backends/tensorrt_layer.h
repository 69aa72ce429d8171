#pragma once
// The platform layer the TensorRT back end runs on: the few operations of
// TensorRT (engine deserialisation, execution contexts, tensor binding,
// execution) and of the CUDA driver interface (device buffers, streams,
// asynchronous copies) that the detectors call.
//
// This build ships no implementation: has_tensorrt() is false unless an
// accelerator build installs one with install_platform(). The interface
// mirrors how the back end uses the platform, including the gaps between
// TensorRT versions: an operation a version lacks throws MissingOperation,
// one that exists but refuses the arguments throws ArgumentsRefused.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace zantrel::detection::trt {

// The operation does not exist in this TensorRT version.
class MissingOperation : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The operation exists but does not accept these arguments.
class ArgumentsRefused : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

enum class LoggerSeverity { InternalError, Error, Warning, Info, Verbose };
enum class TensorIOMode { None, Input, Output };

class ExecutionContext {
 public:
  virtual ~ExecutionContext() = default;
  virtual void set_tensor_address(const std::string& name, uint64_t address) = 0;
  // Enqueue one inference on the stream. Newest interface: tensors bound by name.
  virtual bool execute_async_v3(uint64_t stream_handle) = 0;
  // Older interface: tensors bound by position (input first).
  virtual bool execute_async_v2(const std::vector<uint64_t>& bindings, uint64_t stream_handle) = 0;
  // Oldest interface: explicit batch size.
  virtual bool execute_async(int batch_size, const std::vector<uint64_t>& bindings, uint64_t stream_handle) = 0;
};

class Engine {
 public:
  virtual ~Engine() = default;
  // Name-based tensor interface (newer versions).
  virtual int num_io_tensors() const = 0;
  virtual std::string get_tensor_name(int index) const = 0;
  virtual TensorIOMode get_tensor_mode(const std::string& name) const = 0;
  virtual std::vector<int64_t> get_tensor_shape(const std::string& name) const = 0;
  // Position-based binding interface (older versions).
  virtual int num_bindings() const = 0;
  virtual bool binding_is_input(int index) const = 0;
  virtual std::vector<int64_t> get_binding_shape(int index) const = 0;

  virtual std::unique_ptr<ExecutionContext> create_execution_context() = 0;
};

class Runtime {
 public:
  virtual ~Runtime() = default;
  // nullptr when the bytes are not a serialised engine.
  virtual std::unique_ptr<Engine> deserialize_cuda_engine(const std::string& bytes) = 0;
};

// A device allocation; its address is what tensors are bound to. free()
// releases it (destruction releases it too when free() was not called).
class DeviceMemory {
 public:
  virtual ~DeviceMemory() = default;
  virtual uint64_t address() const = 0;
  virtual void free() = 0;
};

class Stream {
 public:
  virtual ~Stream() = default;
  virtual uint64_t handle() const = 0;
  virtual void synchronize() = 0;
};

class Platform {
 public:
  virtual ~Platform() = default;
  // A runtime whose logger reports at the given severity.
  virtual std::unique_ptr<Runtime> create_runtime(LoggerSeverity logger_severity) = 0;
  virtual std::unique_ptr<DeviceMemory> mem_alloc(std::size_t bytes) = 0;
  virtual std::unique_ptr<Stream> create_stream() = 0;
  // Queue a copy of `bytes` host bytes into the device buffer, and back.
  virtual void memcpy_htod_async(DeviceMemory& device, const void* host, std::size_t bytes, Stream& stream) = 0;
  virtual void memcpy_dtoh_async(void* host, std::size_t bytes, DeviceMemory& device, Stream& stream) = 0;
};

// The installed platform layer, or nullptr (this build installs none).
std::shared_ptr<Platform> platform();
// True when a platform layer is installed: the TensorRT back end "trt" exists.
bool has_tensorrt();
// Installs (or, with nullptr, removes) the platform layer.
void install_platform(std::shared_ptr<Platform> layer);

}  // namespace zantrel::detection::trt
