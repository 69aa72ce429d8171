/*
 * Builds a new detector and recogniser from the models settings, stores them in the shared slots
 * under the administration lock, then sets up the vehicle-attribute client. A typed config is
 * first parsed into Settings. The file also picks the region-pinned reader a request uses. Region
 * texts pass through region_for_lookup, so oversized client text is cut short before any
 * comparison or switch.
 */
#include "server/core/model_loading.h"

#include <mutex>

#include "common/errors.h"
#include "common/generation.h"
#include "common/text_format.h"
#include "common/unicode.h"
#include "detection/v14/detector_v14.h"
#include "detection/v16/detector_v16.h"
#include "recognition/generations/plate_ocr_v14.h"
#include "recognition/generations/plate_ocr_v15.h"
#include "recognition/generations/plate_ocr_v16.h"
#include "server/core/mmc_engine.h"
#include "server/core/server_log.h"
#include "server/core/settings_values.h"
#include "settings/defaults.h"

namespace zantrel::server {

bool init_models(Administration& admin, const settings::ServerConfig& config) {
  return init_models(admin, settings::parse_settings(config));
}

bool init_models(Administration& admin, const settings::Settings& configured) {
  std::lock_guard lock(admin.admin_mutex);

  const settings::ModelsSettings& models = configured.models;
  // These reads sit outside the try, so a missing required value escapes init_models instead of
  // becoming a logged failure.
  const std::string& detector_version = models.detector_version.get();
  const std::string& ocr_version = models.ocr_version.get();
  // value_or serves only the log line; the backend used for building is read by get() inside the
  // try, so a missing backend becomes a logged failure.
  const std::string backend_text = models.backend.value_or(settings::defaults::models::backend());

  // Model names may be a client's (PUT /api/models).
  add_log(admin.log, "Loading detector " + detector_version + " (" + client_text(models.detector_model.get()) +
              ", backend=" + backend_text + ")...",
          "info");
  add_log(admin.log, "Loading OCR " + ocr_version + " (" + client_text(models.ocr_model.get()) +
              ", region=" + models.region.get() + ", backend=" + backend_text + ")...",
          "info");

  try {
    const std::string& backend = models.backend.get();
    const double confidence = models.confidence.get();
    const std::string& detector_model = models.detector_model.get();

    std::shared_ptr<DetectorModel> detector;
    // Only an exact version text picks generation 16; any other falls back to 14, and the IoU
    // threshold is fixed at 0.5.
    if (choose_generation(detector_version, VersionRule::detector_exact_else_v14) == Generation::v16)
      detector = za_anpr_detector_v16(detector_model, backend, confidence, 0.5);
    else
      detector = za_anpr_detector_v14(detector_model, backend, confidence, 0.5);

    const std::string& ocr_model = models.ocr_model.get();
    const std::string& region = models.region.get();
    std::shared_ptr<Recogniser> recogniser;
    switch (choose_generation(ocr_version, VersionRule::recogniser_exact_else_v14)) {
      case Generation::v16:
        recogniser = za_anpr_ocr_v16(ocr_model, region, backend);
        break;
      case Generation::v15:
        recogniser = za_anpr_ocr_v15(ocr_model, region, backend);
        break;
      case Generation::v14:
        recogniser = za_anpr_ocr_v14(ocr_model, region, backend);
        break;
    }

    // Both are built (beside the models serving now): the state takes them
    // one right after the other, so recognitions never find none.
    admin.models.detector.store(std::move(detector));
    admin.models.ocr.store(recogniser);

    admin.models.default_region.set(region);
    add_log(admin.log, "Models loaded successfully!", "success");

    // The account is copied into mmc before _init_mmc builds the client; an unset variable becomes
    // an empty string.
    const MmcCredentials& creds = admin.environment.service_account;
    admin.mmc.user_id.set(creds.username.value_or(""));
    admin.mmc.signature.set(creds.signature.value_or(""));
    _init_mmc(admin.mmc, configured, creds);
    return true;
  } catch (const std::exception& e) {
    add_log(admin.log, "Failed to load models: " + detail::error_message(e), "error");
    return false;
  }
}

std::string region_for_lookup(std::string_view region) {
  // Characters (code points) counted only as far as the bound.
  std::size_t chars = 0;
  for (const char c : region) {
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80 && ++chars > kMaxRegionChars)
      return escape_controls(region, kMaxRegionChars);
  }
  return std::string(region);
}

std::shared_ptr<ocr::PinnedRegionReader> _get_ocr_for_region(ModelSlots& models,
                                                              const std::shared_ptr<Recogniser>& recogniser,
                                                              const std::optional<std::string>& region) {
  if (!recogniser) throw RuntimeError("Not initialized");
  // The snapshot comes first: the comparison and the reading use the same one.
  auto reader = recogniser->pin_region();
  if (!region || region->empty()) return reader;
  const std::string asked = region_for_lookup(*region);
  std::string current = reader->current_region();
  // A recogniser that reports no region is taken to be in the default region recorded when the
  // models were loaded.
  if (current.empty()) current = models.default_region.get();
  if (unicode_strip(unicode_lower(asked)) == current) return reader;
  // Only the switch is serialised; the equal case above returns without taking the lock.
  std::lock_guard lock(models.region_switch);
  return recogniser->set_region_pinned(asked);
}

std::shared_ptr<ocr::PinnedRegionReader> _get_ocr_for_region(ModelSlots& models, const std::optional<std::string>& region) {
  return _get_ocr_for_region(models, models.ocr.load(), region);
}

}  // namespace zantrel::server
