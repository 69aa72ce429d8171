#pragma once
// The models a server reads with: the detector, the shared recogniser, the
// recognisers model loading recorded by region, and the configured region.
//
// Every slot can be read and replaced from any thread. A request takes the
// models once,
//
//   LoadedModels taken = models.take();
//   if (!taken.loaded()) -> 503
//   auto reader = _get_ocr_for_region(models, taken.ocr, region);   // model_loading.h
//   zantrel_anpr_from_cv2(taken.detector.get(), reader.get(), bgr, client);
//
// and keeps using what it took while a reload replaces them; the replaced
// models are freed when the last user lets go.
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "pipeline/model_api.h"
#include "recognition/generations/ocr_v1x_base.h"
#include "server/core/shared_slot.h"
#include "settings/defaults.h"

namespace zantrel::server {

// The server's recogniser: a generation 14, 15 or 16 recogniser.
using Recogniser = ocr::za_anpr_ocr_v1x_base;

// Recognisers recorded by model loading under their configured region, in
// the order they were first recorded. Nothing looks a recogniser up here to
// read with it; the entries only keep them.
class OcrCache {
 public:
  void put(const std::string& region, std::shared_ptr<Recogniser> recogniser);
  void clear();
  std::size_t size() const;
  std::vector<std::string> regions() const;
  std::shared_ptr<Recogniser> get(const std::string& region) const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, std::shared_ptr<Recogniser>>> entries_;
};

// The detector and the recogniser, each taken once.
struct LoadedModels {
  std::shared_ptr<DetectorModel> detector;
  std::shared_ptr<Recogniser> ocr;

  bool loaded() const { return detector && ocr; }
};

class ModelSlots {
 public:
  ModelSlots() = default;
  ModelSlots(const ModelSlots&) = delete;
  ModelSlots& operator=(const ModelSlots&) = delete;

  SharedSlot<DetectorModel> detector;  // none until models load
  SharedSlot<Recogniser> ocr;          // the shared recogniser, or none
  OcrCache ocr_cache;                  // region -> recogniser
  Synchronized<std::string> default_region{settings::defaults::models::region()};  // the configured region
  // Serialises region switches of the shared recogniser (and nothing else).
  std::mutex region_switch;

  LoadedModels take() const { return LoadedModels{detector.load(), ocr.load()}; }
};

}  // namespace zantrel::server
