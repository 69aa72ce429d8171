#pragma once
// The models a server reads with: the detector, the shared recogniser and
// the configured region, and the region the recogniser reads in.
//
// Every function can be called from any thread. A request takes the models
// once,
//
//   LoadedModels taken = models.take();
//   if (!taken.loaded()) -> 503
//   auto reader = models.reader_for(taken.ocr, region);
//   zantrel_anpr_from_cv2(taken.detector.get(), reader.get(), bgr, client);
//
// and keeps using what it took while a reload replaces them; the replaced
// models are freed when the last user lets go. The administration puts
// models in place (install, unload); nothing else replaces them. A const
// ModelSlots hands out const models, which can read and report but not
// switch a region: a switch takes the non-const slots (switch_region,
// reader_for) and so their region lock.
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/errors.h"
#include "pipeline/model_api.h"
#include "recognition/generations/ocr_v1x_base.h"
#include "server/core/shared_slot.h"
#include "settings/defaults.h"

namespace zantrel::server {

class ServerLog;

// The server's recogniser: a generation 14, 15 or 16 recogniser.
using Recogniser = ocr::za_anpr_ocr_v1x_base;

// The detector and the recogniser, each taken once.
struct LoadedModels {
  std::shared_ptr<DetectorModel> detector;
  std::shared_ptr<Recogniser> ocr;

  bool loaded() const { return detector && ocr; }
};

// Region texts of more characters than this name no region.
inline constexpr std::size_t kMaxRegionChars = 64;

// The region text handed to the recogniser for `region`: the text itself, or
// for one of more than kMaxRegionChars characters a stand-in of its first
// characters (control characters escaped) and an ellipsis. No region or
// alias is that long and none holds the ellipsis, so the stand-in is
// answered as any unknown region is (generation 16 warns and reads in
// "univ", 14 and 15 refuse it with "Invalid region: ..."), while the rest of
// the client's text is never read, lower-cased, logged or printed.
std::string region_for_lookup(std::string_view region);

// A region switch found no recogniser (what() "OCR model not loaded").
class RecogniserNotLoaded : public RuntimeError {
 public:
  RecogniserNotLoaded() : RuntimeError("OCR model not loaded") {}
};

// The recogniser refused the region of a switch; what() says so whole:
// "Failed to set region '<region>': <why>".
class RegionRefused : public ValueError {
 public:
  using ValueError::ValueError;
};

class ModelSlots {
 public:
  // A region switch logs its line on `log`, which must outlive the slots.
  explicit ModelSlots(ServerLog& log) : log_(log) {}
  ModelSlots(const ModelSlots&) = delete;
  ModelSlots& operator=(const ModelSlots&) = delete;

  // Both models, each taken once.
  LoadedModels take() { return LoadedModels{detector_.load(), recogniser_.load()}; }
  std::shared_ptr<DetectorModel> detector() { return detector_.load(); }
  std::shared_ptr<Recogniser> recogniser() { return recogniser_.load(); }
  // The same, read-only.
  std::shared_ptr<const DetectorModel> detector() const { return detector_.load(); }
  std::shared_ptr<const Recogniser> recogniser() const { return recogniser_.load(); }
  // Both models are in place.
  bool loaded() const { return detector_.has_value() && recogniser_.has_value(); }
  // The region the models were configured with, or the one a switch chose.
  std::string default_region() const { return default_region_.get(); }

  // Puts both models in place, one right after the other (recognitions
  // never find none), with their region.
  void install(LoadedModels models, std::string region);
  // Takes both out (requests answer "Models not loaded" until the next
  // install); what requests took stays theirs.
  void unload();

  // PUT /api/region: the shared recogniser reads in `region` (a region,
  // alias, country code or name; region_for_lookup) from now on, which
  // becomes the default region; logs "Default region changed: A -> B" on
  // the slots' log.
  // RecogniserNotLoaded without a recogniser; RegionRefused when it
  // refuses the region (nothing changes).
  struct RegionChange {
    std::string previous;
    std::string current;
  };
  RegionChange switch_region(std::string_view region);

  // The recogniser a request reads with: a reader pinned to one region of
  // `recogniser`. Without a region (or an empty one) it is the region the
  // recogniser has now. Otherwise the requested region (region_for_lookup),
  // lower-cased and stripped, is compared with the region of a snapshot
  // taken first: equal -> that snapshot, without any lock; different -> the
  // recogniser is switched (set_region with the text as given) under the
  // region lock and the reader is bound to that switch. The switch stays in
  // force for later requests. An alias ("eup" for "euplus") never compares
  // equal and switches every time. Errors of the switch reach the caller
  // (the lock released).
  std::shared_ptr<ocr::PinnedRegionReader> reader_for(const std::shared_ptr<Recogniser>& recogniser,
                                                       const std::optional<std::string>& region);
  // The same for the recogniser in place; RuntimeError "Not initialized"
  // when there is none.
  std::shared_ptr<ocr::PinnedRegionReader> reader_for(const std::optional<std::string>& region = std::nullopt);

 private:
  ServerLog& log_;  // region switches
  SharedSlot<DetectorModel> detector_;    // none until models load (its own lock)
  SharedSlot<Recogniser> recogniser_;     // the shared recogniser, or none (its own lock)
  Synchronized<std::string> default_region_{settings::defaults::models::region()};  // (its own lock)
  // Guards the shared recogniser's region: every switch of it, by
  // switch_region and by reader_for; and install, so that a region switch
  // and a new pair of models never interleave.
  std::mutex region_lock_;
};

}  // namespace zantrel::server
