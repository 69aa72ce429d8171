#include "server/core/model_loading.h"

#include <mutex>
#include <optional>
#include <string_view>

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

namespace zantrel::server {
namespace {


const Json& required(const Json& mapping, const char* key) {
  if (!mapping.is_object()) throw TypeError("the models settings are not a mapping");
  auto it = mapping.find(key);
  if (it == mapping.end()) throw missing_key(key);
  return *it;
}

// A name handed to a factory: a text as it is, any other value in its
// plain form (which no catalogue holds, so the factory refuses it).
std::string name_text(const Json& value) { return display(value); }

std::optional<std::string> optional_text(const Json& value) {
  if (value.is_null()) return std::nullopt;
  return display(value);
}

double number(const Json& value, const char* what) {
  if (value.is_boolean()) return value.get<bool>() ? 1.0 : 0.0;
  if (!value.is_number()) throw TypeError(std::string(what) + " must be a number, not " + display(value));
  return value.get<double>();
}

// A version setting's text; none for a value that is not text.
std::optional<std::string_view> text_or_none(const Json& value) {
  if (!value.is_string()) return std::nullopt;
  return value.get_ref<const std::string&>();
}

}  // namespace

bool init_models(ServerContext& ctx, const settings::ServerConfig& config) {
  std::lock_guard admin(ctx.admin_mutex);

  if (!config.tree().is_object()) throw TypeError("the settings tree is not a mapping");
  const Json& models = required(config.tree(), "models");
  const Json detector_version = required(models, "detector_version");
  const Json ocr_version = required(models, "ocr_version");
  const auto backend_it = models.find("backend");
  const std::string backend_text = backend_it == models.end() ? "cpu" : display(*backend_it);

  // Model names may be a client's (PUT /api/models).
  add_log(ctx, "Loading detector " + display(detector_version) + " (" +
              client_text(display(required(models, "detector_model"))) + ", backend=" + backend_text + ")...",
          "info");
  add_log(ctx, "Loading OCR " + display(ocr_version) + " (" + client_text(display(required(models, "ocr_model"))) +
              ", region=" + display(required(models, "region")) + ", backend=" + backend_text + ")...",
          "info");

  try {
    const Json& backend = required(models, "backend");
    const double confidence = number(required(models, "confidence"), "confidence");
    const std::string detector_model = name_text(required(models, "detector_model"));

    std::shared_ptr<DetectorModel> detector;
    if (choose_generation(text_or_none(detector_version), VersionRule::detector_exact_else_v14) == Generation::v16)
      detector = za_anpr_detector_v16(detector_model, display(backend), confidence, 0.5);
    else
      detector = za_anpr_detector_v14(detector_model, display(backend), confidence, 0.5);

    const std::string ocr_model = name_text(required(models, "ocr_model"));
    const Json& region = required(models, "region");
    std::shared_ptr<Recogniser> recogniser;
    switch (choose_generation(text_or_none(ocr_version), VersionRule::recogniser_exact_else_v14)) {
      case Generation::v16:
        recogniser = za_anpr_ocr_v16(ocr_model, optional_text(region), optional_text(backend));
        break;
      case Generation::v15:
        recogniser = za_anpr_ocr_v15(ocr_model, optional_text(region), optional_text(backend));
        break;
      case Generation::v14:
        recogniser = za_anpr_ocr_v14(ocr_model, optional_text(region), optional_text(backend));
        break;
    }

    // Both are built (beside the models serving now): the state takes them
    // one right after the other, so recognitions never find none.
    ctx.state.detector.store(std::move(detector));
    ctx.state.ocr.store(recogniser);

    ctx.state.default_region.set(display(region));
    ctx.state.ocr_cache.put(display(region), std::move(recogniser));
    add_log(ctx, "Models loaded successfully!", "success");

    const MmcCredentials creds = service_account_from_env();
    ctx.state.mmc_user_id.set(creds.username.value_or(""));
    ctx.state.mmc_signature.set(creds.signature.value_or(""));
    _init_mmc(ctx, config, creds);
    return true;
  } catch (const std::exception& e) {
    add_log(ctx, "Failed to load models: " + detail::error_message(e), "error");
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

std::shared_ptr<ocr::PinnedRegionReader> _get_ocr_for_region(ServerContext& ctx, const std::shared_ptr<Recogniser>& recogniser,
                                                              const std::optional<std::string>& region) {
  if (!recogniser) throw RuntimeError("Not initialized");
  // The snapshot comes first: the comparison and the reading use the same one.
  auto reader = recogniser->pin_region();
  if (!region || region->empty()) return reader;
  const std::string asked = region_for_lookup(*region);
  std::string current = reader->current_region();
  if (current.empty()) current = ctx.state.default_region.get();
  if (unicode_strip(unicode_lower(asked)) == current) return reader;
  std::lock_guard lock(ctx.ocr_cache_lock);
  return recogniser->set_region_pinned(asked);
}

std::shared_ptr<ocr::PinnedRegionReader> _get_ocr_for_region(ServerContext& ctx, const std::optional<std::string>& region) {
  return _get_ocr_for_region(ctx, ctx.state.ocr.load(), region);
}

}  // namespace zantrel::server
