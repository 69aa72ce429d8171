#pragma once
// A dense float32 array with its shape: what the engines hand to a model and
// read back from it (inference/run.h).
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace zantrel::inference {

struct Tensor {
  std::vector<int64_t> shape;
  std::vector<float> data;  // row-major

  Tensor() = default;
  explicit Tensor(std::vector<int64_t> dims) : shape(std::move(dims)), data(count(shape)) {}
  Tensor(std::vector<int64_t> dims, std::vector<float> values) : shape(std::move(dims)), data(std::move(values)) {}

  // Number of elements a shape holds; a negative (symbolic) dimension counts as 0.
  static std::size_t count(const std::vector<int64_t>& dims) {
    std::size_t n = 1;
    for (auto d : dims) n *= static_cast<std::size_t>(d < 0 ? 0 : d);
    return n;
  }
  std::size_t byte_size() const { return data.size() * sizeof(float); }
};

}  // namespace zantrel::inference
