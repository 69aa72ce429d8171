#pragma once
// The models a server reads with: the detector, the shared recogniser and
// the configured region.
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

#include "pipeline/model_api.h"
#include "recognition/generations/ocr_v1x_base.h"
#include "server/core/shared_slot.h"
#include "settings/defaults.h"

namespace zantrel::server {

// The server's recogniser: a generation 14, 15 or 16 recogniser.
using Recogniser = ocr::za_anpr_ocr_v1x_base;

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
  Synchronized<std::string> default_region{settings::defaults::models::region()};  // the configured region
  // Serialises region switches of the shared recogniser (and nothing else).
  std::mutex region_switch;

  LoadedModels take() const { return LoadedModels{detector.load(), ocr.load()}; }
};

}  // namespace zantrel::server
