/*
 * Tests available_backends, which turns the runtime's provider list and whether TensorRT is loaded
 * into an ordered list of back-end names, and choose_backend, which maps a request onto that list.
 * It then checks the host-probing wrappers detect_available_backends and get_best_backend on this
 * build.
 */
#include "detection/backends/backend_choice.h"

#include <gtest/gtest.h>

#include "detection/backends/tensorrt_layer.h"

namespace zantrel::detection {
namespace {

using Providers = std::optional<std::vector<std::string>>;
using Names = std::vector<std::string>;

// providers is nullopt when the provider query failed; available is the expected list in order;
// each choice pairs a request with the name it must yield.
struct ChoiceCase {
  Providers providers;
  bool has_tensorrt;
  Names available;
  // request -> chosen back end
  std::vector<std::pair<std::optional<std::string>, std::string>> choices;
};

TEST(BackendChoice, ProviderListsAndRequests) {
  // In the second case the TensorRT provider without a loaded TensorRT gives trt_onnx, "trt" falls
  // back to it, "auto" still prefers cuda and the missing dml falls to cpu.
  const std::vector<ChoiceCase> cases{
      {Names{"CPUExecutionProvider"},
       false,
       {"cpu"},
       {{"auto", "cpu"}, {"cuda", "cpu"}, {"dml", "cpu"}, {"trt", "cpu"}, {"trt_onnx", "cpu"}, {"cpu", "cpu"}}},
      {Names{"TensorrtExecutionProvider", "CUDAExecutionProvider", "CPUExecutionProvider"},
       false,
       {"cpu", "cuda", "trt_onnx"},
       {{"auto", "cuda"}, {"trt", "trt_onnx"}, {"trt_onnx", "trt_onnx"}, {"dml", "cpu"}, {"cuda", "cuda"}}},
      {Names{"DmlExecutionProvider", "CUDAExecutionProvider", "CPUExecutionProvider"},
       true,
       {"cpu", "dml", "cuda", "trt"},
       {{"auto", "cuda"}, {"trt", "trt"}, {"trt_onnx", "cpu"}, {"dml", "dml"}}},
      {Names{"DmlExecutionProvider", "CPUExecutionProvider"}, false, {"cpu", "dml"}, {{"auto", "dml"}}},
      // TensorRT loaded wins over the runtime's TensorRT provider; never both.
      {Names{"TensorrtExecutionProvider"}, true, {"cpu", "trt"}, {{"auto", "cpu"}, {"trt_onnx", "cpu"}}},
      // The provider query failed: CPU only, whatever else is true.
      {std::nullopt, true, {"cpu"}, {{"auto", "cpu"}, {"trt", "cpu"}}},
      // Requests in another case, unknown names, empty and absent: CPU.
      {Names{"CUDAExecutionProvider", "DmlExecutionProvider"},
       false,
       {"cpu", "dml", "cuda"},
       {{"AUTO", "cpu"}, {"Cuda", "cpu"}, {"gpu", "cpu"}, {"", "cpu"}, {std::nullopt, "cpu"}, {" cuda", "cpu"}}},
  };
  for (const auto& c : cases) {
    // Requests are resolved against the computed list, not the expected one, so an error in the
    // list shows in both checks.
    const auto available = available_backends(c.providers, c.has_tensorrt);
    EXPECT_EQ(available, c.available);
    for (const auto& [request, chosen] : c.choices)
      EXPECT_EQ(choose_backend(request, available), chosen) << "request " << request.value_or("<absent>");
  }
}

TEST(BackendChoice, ThisBuildHasNoTensorRtAndOffersCpu) {
  EXPECT_FALSE(trt::has_tensorrt());
  const auto available = detect_available_backends();
  ASSERT_FALSE(available.empty());
  EXPECT_EQ(available.front(), "cpu");
  EXPECT_EQ(std::count(available.begin(), available.end(), "trt"), 0);
  // get_best_backend must agree with choose_backend over the detected list, and an unknown request
  // ends on cpu.
  EXPECT_EQ(get_best_backend("trt"), choose_backend("trt", available));
  EXPECT_EQ(get_best_backend("no-such-backend"), "cpu");
}

}  // namespace
}  // namespace zantrel::detection
