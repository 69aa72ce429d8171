/*
 * Simulates the TensorRT platform layer in host memory so that backend code can run without a GPU.
 * A test installs it through ScopedFakeTrt. It then hands out a runtime, which builds an engine
 * only from bytes that start with "ENGINE"; each engine context executes by copying its input
 * buffer into last_input and output_values into its output buffer. Every platform call appends a
 * line to log, so tests can check the order of allocations, copies, execution and destruction. The
 * public switches are set before use and choose which query interface exists, how each execute
 * call behaves, which allocation fails and what shapes the tensors have.
 */
#pragma once
// A fake of the TensorRT platform layer: device memory in host vectors, a
// log of every platform call in order, and switches for the gaps between
// TensorRT versions.
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "detection/backends/tensorrt_layer.h"

namespace zantrel::detection::testing {

// The nested fakes keep a raw owner pointer and write to owner->log even in their destructors, so
// the FakeTrt must outlive every runtime, engine, context, stream and buffer it hands out.
class FakeTrt : public trt::Platform, public std::enable_shared_from_this<FakeTrt> {
 public:
  // How one execute call behaves: Works returns, Missing throws trt::MissingOperation,
  // RefusesArguments throws trt::ArgumentsRefused and Fails throws std::runtime_error.
  enum class Call { Works, Missing, RefusesArguments, Fails };

  // Switches.
  bool name_api = true;                  // name-based tensor interface present
  // When name_api is false num_io_tensors throws trt::MissingOperation, and when binding_api is
  // false num_bindings does the same.
  bool binding_api = true;               // position-based binding interface present
  // These drive execute_async_v3, execute_async_v2 and execute_async respectively.
  Call v3 = Call::Works, v2 = Call::Works, v1 = Call::Works;
  // Each pair is (is input, shape); the input is named "images" and any other tensor "output0".
  // The default output 1x50x5 holds 250 floats, which matches the size of output_values.
  std::vector<std::pair<bool, std::vector<int64_t>>> tensors{{true, {1, 3, 320, 320}}, {false, {1, 50, 5}}};
  // Compared with the running count of mem_alloc calls: with 2, the second call still logs and
  // records its size, then throws.
  std::size_t fail_alloc_at = 0;         // 1-based allocation that fails; 0: none
  // compute copies as many bytes as the output buffer holds from here, so this must hold at least
  // that many: 250 floats are 1000 bytes.
  std::vector<float> output_values = std::vector<float>(250, 0.0f);  // what the engine writes

  std::vector<std::string> log;
  std::vector<float> last_input;         // what the engine read from its input buffer
  // Requested sizes in call order, including a size whose allocation failed.
  std::vector<std::size_t> allocations;  // sizes

  // A device buffer backed by host bytes. free() only logs and marks it; the bytes stay readable
  // until destruction, which removes the address from owner->memory.
  struct Memory : trt::DeviceMemory {
    FakeTrt* owner;
    uint64_t addr;
    std::vector<unsigned char> bytes;
    bool freed = false;
    Memory(FakeTrt* o, uint64_t a, std::size_t n) : owner(o), addr(a), bytes(n) {}
    uint64_t address() const override { return addr; }
    void free() override {
      owner->log.push_back("free " + owner->buffer_name(addr));
      freed = true;
    }
    ~Memory() override { owner->memory.erase(addr); }
  };

  // synchronize only logs, because the fake copies complete at call time.
  struct FakeStream : trt::Stream {
    FakeTrt* owner;
    explicit FakeStream(FakeTrt* o) : owner(o) {}
    uint64_t handle() const override { return 0x5157; }
    void synchronize() override { owner->log.push_back("synchronize"); }
    ~FakeStream() override { owner->log.push_back("~stream"); }
  };

  // Keeps the addresses set by name for execute_async_v3, while the v2 and v1 calls take the input
  // at bindings[0] and the output at bindings[1].
  struct Context : trt::ExecutionContext {
    FakeTrt* owner;
    std::map<std::string, uint64_t> addresses;
    explicit Context(FakeTrt* o) : owner(o) {}
    ~Context() override { owner->log.push_back("~context"); }
    void set_tensor_address(const std::string& name, uint64_t address) override {
      owner->log.push_back("set_tensor_address " + name + " " + owner->buffer_name(address));
      addresses[name] = address;
    }
    // The name is logged before the switch, so a missing or failing call still shows in the log.
    void act(Call how, const char* what) {
      owner->log.push_back(what);
      switch (how) {
        case Call::Works: return;
        case Call::Missing: throw trt::MissingOperation(what);
        case Call::RefusesArguments: throw trt::ArgumentsRefused(what);
        case Call::Fails: throw std::runtime_error("device lost");
      }
    }
    // memory.at throws std::out_of_range for an address that is unknown or already destroyed. The
    // whole input is copied as floats: a 1x3x320x320 input is 1228800 bytes, which gives 307200
    // values.
    void compute(uint64_t in, uint64_t out) {
      Memory* i = owner->memory.at(in);
      Memory* o = owner->memory.at(out);
      owner->last_input.resize(i->bytes.size() / 4);
      std::memcpy(owner->last_input.data(), i->bytes.data(), i->bytes.size());
      std::memcpy(o->bytes.data(), owner->output_values.data(), o->bytes.size());
    }
    // Throws std::out_of_range unless both "images" and "output0" were given addresses.
    bool execute_async_v3(uint64_t stream) override {
      act(owner->v3, "execute_async_v3");
      compute(addresses.at("images"), addresses.at("output0"));
      return true;
    }
    bool execute_async_v2(const std::vector<uint64_t>& bindings, uint64_t stream) override {
      act(owner->v2, "execute_async_v2");
      compute(bindings.at(0), bindings.at(1));
      return true;
    }
    bool execute_async(int batch, const std::vector<uint64_t>& bindings, uint64_t stream) override {
      act(owner->v1, "execute_async");
      // Logged after the call name so tests can check the batch size that was passed.
      owner->log.push_back("batch " + std::to_string(batch));
      compute(bindings.at(0), bindings.at(1));
      return false;  // the value is not examined
    }
  };

  struct FakeEngine : trt::Engine {
    FakeTrt* owner;
    explicit FakeEngine(FakeTrt* o) : owner(o) {}
    ~FakeEngine() override { owner->log.push_back("~engine"); }
    // Index lookups beyond tensors throw std::out_of_range.
    std::string name(int i) const { return owner->tensors.at(i).first ? "images" : "output0"; }
    int num_io_tensors() const override {
      if (!owner->name_api) throw trt::MissingOperation("num_io_tensors");
      return static_cast<int>(owner->tensors.size());
    }
    std::string get_tensor_name(int index) const override { return name(index); }
    trt::TensorIOMode get_tensor_mode(const std::string& n) const override {
      return n == "images" ? trt::TensorIOMode::Input : trt::TensorIOMode::Output;
    }
    // Returns the first tensor whose input flag matches the name, or an empty shape if none does.
    std::vector<int64_t> get_tensor_shape(const std::string& n) const override {
      for (const auto& [in, shape] : owner->tensors)
        if ((n == "images") == in) return shape;
      return {};
    }
    int num_bindings() const override {
      if (!owner->binding_api) throw trt::MissingOperation("num_bindings");
      return static_cast<int>(owner->tensors.size());
    }
    bool binding_is_input(int i) const override { return owner->tensors.at(i).first; }
    std::vector<int64_t> get_binding_shape(int i) const override { return owner->tensors.at(i).second; }
    std::unique_ptr<trt::ExecutionContext> create_execution_context() override {
      owner->log.push_back("create_execution_context");
      return std::make_unique<Context>(owner);
    }
  };

  struct FakeRuntime : trt::Runtime {
    FakeTrt* owner;
    explicit FakeRuntime(FakeTrt* o) : owner(o) {}
    // The attempt is logged even when the bytes are rejected and nullptr is returned.
    std::unique_ptr<trt::Engine> deserialize_cuda_engine(const std::string& bytes) override {
      owner->log.push_back("deserialize_cuda_engine");
      if (bytes.rfind("ENGINE", 0) != 0) return nullptr;
      return std::make_unique<FakeEngine>(owner);
    }
  };

  std::unique_ptr<trt::Runtime> create_runtime(trt::LoggerSeverity severity) override {
    log.push_back(severity == trt::LoggerSeverity::Warning ? "runtime(warning)" : "runtime(other)");
    return std::make_unique<FakeRuntime>(this);
  }
  // The size is recorded and logged before the failure check. Addresses are 0x1000 times the call
  // count, so the first buffer is 0x1000 and the second 0x2000, and a failed call still uses up
  // its number.
  std::unique_ptr<trt::DeviceMemory> mem_alloc(std::size_t bytes) override {
    allocations.push_back(bytes);
    log.push_back("mem_alloc " + std::to_string(bytes));
    if (allocations.size() == fail_alloc_at) throw std::runtime_error("out of device memory");
    auto m = std::make_unique<Memory>(this, 0x1000 * (allocations.size()), bytes);
    memory[m->addr] = m.get();
    return m;
  }
  std::unique_ptr<trt::Stream> create_stream() override {
    log.push_back("stream");
    return std::make_unique<FakeStream>(this);
  }
  // The device argument must come from this fake's mem_alloc. The copy happens at once, the stream
  // is ignored, and an oversized copy throws after it is logged.
  void memcpy_htod_async(trt::DeviceMemory& device, const void* host, std::size_t bytes, trt::Stream&) override {
    auto& m = static_cast<Memory&>(device);
    log.push_back("memcpy_htod_async " + buffer_name(m.addr) + " " + std::to_string(bytes));
    if (bytes > m.bytes.size()) throw std::logic_error("device buffer overrun");
    std::memcpy(m.bytes.data(), host, bytes);
  }
  void memcpy_dtoh_async(void* host, std::size_t bytes, trt::DeviceMemory& device, trt::Stream&) override {
    auto& m = static_cast<Memory&>(device);
    log.push_back("memcpy_dtoh_async " + buffer_name(m.addr) + " " + std::to_string(bytes));
    if (bytes > m.bytes.size()) throw std::logic_error("device buffer overrun");
    std::memcpy(host, m.bytes.data(), bytes);
  }

  // The first allocation is the input buffer, the second the output buffer.
  std::string buffer_name(uint64_t addr) const {
    // Any other address, such as that of a third allocation, is named "?".
    return addr == 0x1000 ? "d_input" : addr == 0x2000 ? "d_output" : "?";
  }

  // Non-owning pointers to live buffers, added by mem_alloc and removed by Memory's destructor.
  std::map<uint64_t, Memory*> memory;
};

// Installs a fake for the scope of a test.
class ScopedFakeTrt {
 public:
  // The test keeps fake so it can set switches and read the log; the destructor installs nullptr
  // in its place.
  ScopedFakeTrt() : fake(std::make_shared<FakeTrt>()) { trt::install_platform(fake); }
  ~ScopedFakeTrt() { trt::install_platform(nullptr); }
  std::shared_ptr<FakeTrt> fake;
};

}  // namespace zantrel::detection::testing
