#pragma once
// Image preparation of the encoder-decoder plate recogniser: validates its
// configuration once, then turns each plate picture into the encoder input
// (centre crop, resize, bytes, normalise, rescale, channels first, float32).
//
// The recogniser's models expect the crop's channels in the order the
// picture holds them (no reversal) and the normalisation applied before the
// rescale factor; both are kept on purpose.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "imaging/picture.h"

namespace zantrel::image_prep {

// A numeric array of 64-bit floats in row-major order: height x width, or
// height x width x channels.
struct NdArray {
  std::vector<int64_t> shape;
  std::vector<double> data;
};

// A single-precision array in row-major order.
struct FloatTensor {
  std::vector<int64_t> shape;
  std::vector<float> data;
};

// The result of preparing one picture: the record {"pixel_values": [array]},
// the array channels x height x width (height x width for an "L" picture).
struct ProcessorOutput {
  std::vector<FloatTensor> pixel_values;
};

// The picture's bytes as numbers in its own channel order: height x width
// for "L", height x width x channels otherwise.
NdArray to_array(const imaging::Picture& picture);

class CustomImageProcessor {
 public:
  // The ten keys every configuration must hold, in the order they are checked.
  static const std::vector<std::string>& required_keys();

  // cfg must be a mapping (a configuration record passes its toDict()); it is
  // copied and validated. Throws TypeError "Expected dict or DotMap, got <kind>"
  // for any other value and ValueError naming the offending key or value.
  explicit CustomImageProcessor(const Json& cfg);

  // Validates and prepares one picture. Picture problems throw ValueError
  // with their own text; any later failure throws ValueError
  // "Image processing failed: <cause>".
  ProcessorOutput operator()(const imaging::Picture& image) const;

  // The transforms, each reading its settings from cfg() at every call.
  imaging::Picture center_crop(const imaging::Picture& image) const;
  imaging::Picture resize(const imaging::Picture& image) const;
  NdArray normalize(const NdArray& image) const;
  NdArray rescale(const NdArray& image) const;

  // The processor's own configuration (null when cleared). set_cfg accepts a
  // mapping or null (TypeError otherwise) and is not validated again.
  const Json& cfg() const { return cfg_; }
  void set_cfg(Json cfg);

  const std::optional<std::vector<std::string>>& expected_keys() const { return expected_keys_; }
  void set_expected_keys(std::optional<std::vector<std::string>> keys) { expected_keys_ = std::move(keys); }

 private:
  void validate_cfg() const;
  void validate_image(const imaging::Picture& image) const;
  void normalize_in_place(NdArray& image) const;
  void rescale_in_place(NdArray& image) const;
  bool switch_on(const char* key) const;

  Json cfg_;
  std::optional<std::vector<std::string>> expected_keys_;
};

}  // namespace zantrel::image_prep
