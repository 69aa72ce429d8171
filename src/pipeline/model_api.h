#pragma once
// The calling conventions shared by detectors, recognisers and the pipeline.
#include <opencv2/core.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "imaging/picture.h"

namespace zantrel {

// One plate box found by a detector, in pixels of the caller's image.
// Generation-14/16 detectors fill `box` from their `bbox` (clamped to the
// image, class "license_plate"); the legacy detector fills `box` unclamped
// and sets `class_id`.
struct Detection {
  std::array<double, 4> box{};  // x1, y1, x2, y2
  double score = 0;             // a 32-bit float widened to double
  std::optional<int64_t> class_id;  // legacy records only
};

// Any detector: an H x W x 3 BGR array in, plate boxes out.
class DetectorModel {
 public:
  virtual ~DetectorModel() = default;
  virtual std::vector<Detection> detector(const cv::Mat& image) = 0;
  // The class name, e.g. "za_anpr_detector_v16_cpu".
  virtual std::string type_name() const = 0;
};

// The text of one plate and its confidence as an integer percent 0..100.
struct PlateReading {
  std::string text;
  int confidence = 0;
};

// Any recogniser: one plate picture in, one reading out.
class OcrModel {
 public:
  virtual ~OcrModel() = default;
  virtual PlateReading predict(const imaging::Picture& plate) = 0;
  // Several crops (BGR arrays) in one call; recognisers that read in batches
  // override this. The default reads them one by one.
  virtual std::vector<PlateReading> predict_batch(const std::vector<cv::Mat>& plates) {
    std::vector<PlateReading> out;
    out.reserve(plates.size());
    for (const auto& p : plates) out.push_back(predict(imaging::Picture(p, imaging::Mode::RGB)));
    return out;
  }
  // The class name; the pipeline hands all crops at once to recognisers whose
  // type name contains "v14" (any case).
  virtual std::string type_name() const = 0;
};

// Recognisers with per-region character sets.
class RegionalOcrModel : public OcrModel {
 public:
  virtual void set_region(const std::string& region) = 0;
  virtual std::string current_region() const = 0;
  virtual std::vector<std::string> available_regions() const = 0;
};

// A vehicle-attribute client (cloud or on-device). `queries` is a list of
// {"ocr": text, "ltrb": [x1, y1, x2, y2] as fractions of the image}; the
// answer holds "results" (one record of mmc_ keys per query, in order) and
// answer-level keys such as "mmc_model_sec" and "mmc_request_sec".
class VehicleAttributeClient {
 public:
  virtual ~VehicleAttributeClient() = default;
  virtual Json enrich(const cv::Mat& image, const Json& queries) = 0;
  // Releases what the client holds (an on-device client's model server, for
  // instance). The server calls it when it drops a client; the client is not
  // used afterwards. Clients that hold nothing, such as the cloud client,
  // keep this default.
  virtual void close() {}
};

}  // namespace zantrel
