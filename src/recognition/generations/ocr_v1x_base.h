#pragma once
// The single-pass plate recogniser shared by generations 14, 15 and 16. The
// common code lives in one library (plate_ocr_common); a Generation record
// holds every point in which the generations differ, and each generation's
// library (plate_ocr_v14, plate_ocr_v15, plate_ocr_v16) defines its record,
// its class and its factory.
//
// A recogniser reads plate crops with one ONNX Runtime session run per call
// and limits the characters it may emit to those of its current region.
// Prediction may run on many threads at once while another thread switches
// the region: every call takes one snapshot of the region's allowed ids and
// decodes wholly under it. A caller that reads several crops under one region
// (all plates of an image, say) takes a PinnedRegionReader: it shares the
// recogniser's session and keeps one region snapshot for all its calls.
#include <opencv2/core.hpp>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.h"
#include "pipeline/model_api.h"

namespace zantrel::ort {
struct Session;
}  // namespace zantrel::ort

namespace zantrel::ocr {

// One row of a generation's REGION_MAPPING: normalised token -> region key.
struct RegionEntry {
  std::string_view token;
  std::string_view key;
};
using RegionTable = std::span<const RegionEntry>;

// Vocabulary indices a region may emit.
using IndexList = std::vector<int64_t>;

// Region key -> allowed indices, in the order the model configuration gave
// the keys. A null list stands for a configuration value that is not a list
// of integers (kept as it stands by generations 14 and 15; selecting that
// region fails).
using NationalMappings = std::vector<std::pair<std::string, std::shared_ptr<const IndexList>>>;

// Everything in which the generations differ.
struct Generation {
  std::string_view prefix;            // "v16_": the optional model-name prefix
  std::string_view tag;               // "[OCR-V16] ": console lines and warnings
  const char* colour;                 // colour of the console lines
  std::string_view banner;            // the factory's first line
  std::string_view constructor_line;  // "Initializing V16: "
  std::string_view load_failure;      // "Load failed (rv16)"
  std::string_view type_name;         // "za_anpr_ocr_v16_base"
  const std::vector<std::string>& (*model_names)();               // the catalogue, names after the prefix
  std::vector<std::string> (*download)(const std::string& name);  // -> model file, configuration file
  RegionTable region_mapping;                                     // the generation's REGION_MAPPING
  // The generation-16 rules: "+" in a region token is spelled "plus";
  // national mappings are merged and gain group entries; an unknown region
  // warns and falls back to "univ"; crops are not standardised by mean/std.
  bool latest_rules;
};

// Region helpers of a generation.
std::string normalize_region_token(const Generation& gen, std::string_view region);
// REGION_MAPPING's key for a normalised token, else the token itself.
std::string resolve_region(const Generation& gen, const std::string& token);
NationalMappings normalize_national_mappings(const Generation& gen, const Json& mappings);

// The factory's two lines before construction (banner, then model, region
// and back end), when ZANTREL_VERBOSE is at least 1.
void announce(const Generation& gen, const std::optional<std::string>& model,
              const std::optional<std::string>& region, const std::optional<std::string>& backend);

class PinnedRegionReader;

class za_anpr_ocr_v1x_base : public RegionalOcrModel, public std::enable_shared_from_this<za_anpr_ocr_v1x_base> {
 public:
  ~za_anpr_ocr_v1x_base() override;

  za_anpr_ocr_v1x_base(const za_anpr_ocr_v1x_base&) = delete;
  za_anpr_ocr_v1x_base& operator=(const za_anpr_ocr_v1x_base&) = delete;

  // One crop: a picture read in its own channel order (the pipeline wraps a
  // BGR array as an "RGB" picture), or an H x W x 3 BGR byte array.
  // Throws ValueError for an empty crop or one that is not 3 x 8-bit,
  // RuntimeError when the model's scores are unusable or it is not loaded,
  // and the runtime's own Ort::Exception (a std::exception) when a run fails.
  PlateReading predict(const imaging::Picture& plate) override;
  PlateReading predict(const cv::Mat& crop);
  // Several crops, one session run; an empty list gives an empty list.
  std::vector<PlateReading> predict(const std::vector<cv::Mat>& crops);
  std::vector<PlateReading> predict_batch(const std::vector<cv::Mat>& crops) override { return predict(crops); }

  // "za_anpr_ocr_v14_base", "za_anpr_ocr_v15_base" or "za_anpr_ocr_v16_base".
  std::string type_name() const override;

  // ValueError "Invalid region: <region>. Valid: ..." for a region the
  // generation does not know (generation 16 warns and reads with every
  // character instead).
  void set_region(const std::string& region) override;
  std::string current_region() const override;
  std::vector<std::string> available_regions() const override;

  // Region pinning. Both need the recogniser to be owned by a std::shared_ptr
  // (std::bad_weak_ptr otherwise); the reader keeps the recogniser alive.
  // A reader bound to the region in force now.
  std::shared_ptr<PinnedRegionReader> pin_region();
  // Switches the region exactly as set_region does (same checks, warnings
  // and errors) and returns a reader bound to the region this call
  // installed, whatever other threads switch to afterwards.
  std::shared_ptr<PinnedRegionReader> set_region_pinned(const std::string& region);

  // What loading read, for callers that report on the model.
  const Generation& generation() const { return gen_; }
  const std::string& model_name() const { return model_name_; }
  const std::optional<std::string>& backend() const { return backend_; }
  const Json& config() const { return config_; }
  const std::vector<std::optional<std::string>>& vocab() const { return vocab_; }
  const NationalMappings& national_mappings() const { return national_mappings_; }
  const std::vector<float>& mean() const { return mean_; }
  const std::vector<float>& std_dev() const { return std_; }
  const std::vector<int64_t>& input_size() const { return input_size_; }  // height, width
  int32_t max_seq_length() const { return max_seq_length_; }
  const std::string& provider() const;  // the session's first active provider
  bool initialized() const { return initialized_; }
  int32_t verbose() const { return verbose_; }

  static constexpr int32_t pad_id = 0;
  static constexpr int32_t bos_id = 1;
  static constexpr int32_t unk_id = 2;
  static constexpr int32_t eos_id = 3;

  // The batch tensor (N x 3 x H x W float32, row-major) fed to the model.
  std::vector<float> preprocess_batch(const std::vector<cv::Mat>& crops) const;

 protected:
  // Loads the model and its configuration through the model cache and
  // applies the region; on return the recogniser is ready. No value for
  // model_name or region is refused; no value for backend takes the
  // automatic provider choice.
  za_anpr_ocr_v1x_base(const Generation& gen, const std::optional<std::string>& model_name,
                       const std::optional<std::string>& region, const std::optional<std::string>& backend);

 private:
  friend class PinnedRegionReader;

  struct RegionState {
    std::string region;
    std::shared_ptr<const IndexList> allowed;
  };

  void download_and_load_model(const std::string& name);
  std::shared_ptr<const RegionState> make_region_state(const std::string& region) const;
  void initialize_backend();
  void print(const std::string& message) const;
  std::shared_ptr<const RegionState> region_snapshot() const;
  std::vector<PlateReading> predict_batch_impl(const std::vector<const cv::Mat*>& crops,
                                              const RegionState& region);
  std::vector<PlateReading> predict_crops(const std::vector<cv::Mat>& crops, const RegionState& region);
  // Writes the batch tensor into `tensor` (every value; its memory reused),
  // resizing each crop through `resized` and `pass`.
  void preprocess(const std::vector<const cv::Mat*>& crops, std::vector<float>& tensor, cv::Mat& resized,
                  cv::Mat& pass) const;
  PlateReading postprocess_single(const float* scores, int64_t steps, int64_t width, const IndexList& allowed) const;
  std::string decode_indices(const std::vector<int64_t>& ids) const;
  std::shared_ptr<const IndexList> all_indices() const;

  const Generation& gen_;
  std::unique_ptr<ort::Session> session_;  // always there; empty until the model loads
  std::string model_name_;
  std::string initial_region_;
  std::optional<std::string> backend_;
  Json config_;
  std::vector<std::optional<std::string>> vocab_;  // entries that are not texts: no value
  bool vocab_null_ = false;                         // the configuration's vocab was null
  NationalMappings national_mappings_;
  std::vector<float> mean_;
  std::vector<float> std_;
  std::vector<int64_t> input_size_;
  int32_t max_seq_length_ = 0;
  std::string model_bytes_;
  bool initialized_ = false;
  int32_t verbose_ = 0;

  mutable std::mutex region_mutex_;                 // guards the pointer swap only
  std::shared_ptr<const RegionState> region_state_;  // immutable once published
};

// A reader of one recogniser bound to one region: every call reads under the
// region the reader was made with, while the recogniser itself may be
// switched meanwhile. It shares the recogniser's session (no model is loaded)
// and its type name, so the pipeline treats it as the recogniser. Safe to use
// from several threads at once, like the recogniser.
class PinnedRegionReader final : public OcrModel {
 public:
  PlateReading predict(const imaging::Picture& plate) override;
  PlateReading predict(const cv::Mat& crop);
  std::vector<PlateReading> predict(const std::vector<cv::Mat>& crops);
  std::vector<PlateReading> predict_batch(const std::vector<cv::Mat>& crops) override { return predict(crops); }
  std::string type_name() const override { return recogniser_->type_name(); }

  // The region key the reader reads under ("euplus" for a request of "eup").
  const std::string& current_region() const { return region_->region; }
  const std::shared_ptr<za_anpr_ocr_v1x_base>& recogniser() const { return recogniser_; }

 private:
  friend class za_anpr_ocr_v1x_base;
  PinnedRegionReader(std::shared_ptr<za_anpr_ocr_v1x_base> recogniser,
                     std::shared_ptr<const za_anpr_ocr_v1x_base::RegionState> region)
      : recogniser_(std::move(recogniser)), region_(std::move(region)) {}

  std::shared_ptr<za_anpr_ocr_v1x_base> recogniser_;
  std::shared_ptr<const za_anpr_ocr_v1x_base::RegionState> region_;
};

}  // namespace zantrel::ocr
