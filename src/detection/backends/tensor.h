#pragma once
// A dense float32 array with its shape: the detector network's input and
// output as the detectors pass them between their steps.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace zantrel::detection {

struct Tensor {
  std::vector<int64_t> shape;
  std::vector<float> data;  // row-major

  Tensor() = default;
  explicit Tensor(std::vector<int64_t> dims) : shape(std::move(dims)), data(count(shape)) {}
  Tensor(std::vector<int64_t> dims, std::vector<float> values) : shape(std::move(dims)), data(std::move(values)) {}

  static std::size_t count(const std::vector<int64_t>& dims) {
    std::size_t n = 1;
    for (auto d : dims) n *= static_cast<std::size_t>(d < 0 ? 0 : d);
    return n;
  }
  std::size_t byte_size() const { return data.size() * sizeof(float); }
};

}  // namespace zantrel::detection
