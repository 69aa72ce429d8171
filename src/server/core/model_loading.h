#pragma once
// Model loading and the per-request region of the shared recogniser.
#include <memory>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "recognition/generations/ocr_v1x_base.h"
#include "server/core/administration.h"
#include "server/core/model_slots.h"
#include "settings/server_config.h"
#include "settings/settings.h"

namespace zantrel::server {

// Builds the detector and the recogniser from the "models" section of the
// settings (detector_version exactly "v16" -> generation 16, else 14;
// ocr_version exactly "v16" / "v15" -> 16 / 15, else 14; iou_thres 0.5)
// beside the models in admin.models, which keep serving meanwhile; once both
// are built it puts them in their slots (replacing the old ones, freed when
// their last request lets go), records the default region, copies the
// service account
// (ZANTREL_MMC_USER_ID, ZANTREL_MMC_SIGNATURE) into admin.mmc and sets up
// the vehicle-attribute client (_init_mmc). Logs its progress; any failure
// is logged as "Failed to load models: <text>" and gives false; a model that
// fails to build leaves the state as it was. Settings without the models
// section or its detector_version, ocr_version, detector_model, ocr_model or
// region raise KeyError (TypeError for a section that is no mapping); a
// missing backend or a confidence that is no number is a logged failure.
// Holds admin.admin_mutex throughout; frees no model in use.
bool init_models(Administration& admin, const settings::Settings& configured);
// The same for the typed reading of `config`.
bool init_models(Administration& admin, const settings::ServerConfig& config);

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

// The recogniser a request reads with: a reader pinned to one region of
// `recogniser`. Without a region (or an empty one) it is the region the
// recogniser has now. Otherwise the requested region (region_for_lookup),
// lower-cased and
// stripped, is compared with the region of a snapshot taken first: equal ->
// that snapshot, without any lock; different -> the recogniser is switched
// (set_region with the text as given) under models.region_switch and the reader is
// bound to that switch. The switch stays in force for later requests. An
// alias ("eup" for "euplus") never compares equal and switches every time.
// Errors of the switch reach the caller (the lock released).
std::shared_ptr<ocr::PinnedRegionReader> _get_ocr_for_region(ModelSlots& models,
                                                              const std::shared_ptr<Recogniser>& recogniser,
                                                              const std::optional<std::string>& region);
// The same for models.ocr; RuntimeError "Not initialized" when there is none.
std::shared_ptr<ocr::PinnedRegionReader> _get_ocr_for_region(ModelSlots& models,
                                                              const std::optional<std::string>& region = std::nullopt);

}  // namespace zantrel::server
