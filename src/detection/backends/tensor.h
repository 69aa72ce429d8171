#pragma once
// The detector network's input and output as the detectors pass them between
// their steps: the inference layer's float32 tensor.
#include "inference/tensor.h"

namespace zantrel::detection {

using Tensor = inference::Tensor;

}  // namespace zantrel::detection
