#include "server/core/administration.h"

#include <filesystem>
#include <optional>

#include "common/errors.h"
#include "common/generation.h"
#include "detection/v14/detector_v14.h"
#include "detection/v16/detector_v16.h"
#include "recognition/generations/plate_ocr_v14.h"
#include "recognition/generations/plate_ocr_v15.h"
#include "recognition/generations/plate_ocr_v16.h"
#include "server/core/settings_values.h"
#include "settings/defaults.h"
#include "settings/writes.h"

namespace zantrel::server {

Administration::Administration(settings::LiveSettings& config, ModelSlots& models, VehicleAttributes& mmc,
                               ServerLog& log)
    : config_(config), models_(models), mmc_(mmc), log_(log) {}

Administration::~Administration() = default;

bool Administration::load_models(const settings::ServerConfig& config) {
  return load_models(settings::parse_settings(config));
}

bool Administration::load_models() { return load_models(*config_.settings()); }

bool Administration::load_models(const settings::Settings& configured) {
  std::lock_guard lock(lock_);
  return load_models_held(configured);
}

bool Administration::load_models_held(const settings::Settings& configured) {
  const settings::ModelsSettings& models = configured.models;
  const std::string& detector_version = models.detector_version.get();
  const std::string& ocr_version = models.ocr_version.get();
  const std::string backend_text = models.backend.value_or(settings::defaults::models::backend());

  // Model names may be a client's (PUT /api/models).
  add_log(log_, "Loading detector " + detector_version + " (" + client_text(models.detector_model.get()) +
              ", backend=" + backend_text + ")...",
          "info");
  add_log(log_, "Loading OCR " + ocr_version + " (" + client_text(models.ocr_model.get()) +
              ", region=" + models.region.get() + ", backend=" + backend_text + ")...",
          "info");

  try {
    const std::string& backend = models.backend.get();
    const double confidence = models.confidence.get();
    const std::string& detector_model = models.detector_model.get();

    std::shared_ptr<DetectorModel> detector;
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

    // Both are built (beside the models serving now): they take their
    // places one right after the other, so recognitions never find none.
    models_.install(LoadedModels{std::move(detector), std::move(recogniser)}, region);
    add_log(log_, "Models loaded successfully!", "success");

    mmc_.set_up(configured, environment_.service_account);
    return true;
  } catch (const std::exception& e) {
    add_log(log_, "Failed to load models: " + detail::error_message(e), "error");
    return false;
  }
}

Administration::ModelNames Administration::switch_models(const Json& detector_model, const Json& ocr_model) {
  // One sequence at a time: never overlapping the health monitor's reload
  // or a back-end switch.
  std::lock_guard lock(lock_);

  const settings::ModelNamesChange names = config_.update(
      [&](settings::ServerConfig& config) { return settings::set_model_names(config, detector_model, ocr_model); });
  add_log(log_,
          "Reloading models: det=" + client_text(display(names.current.detector)) +
              ", ocr=" + client_text(display(names.current.ocr)) + "...",
          "info");
  const auto revert_names = [&] {
    config_.update([&](settings::ServerConfig& config) { settings::restore_model_names(config, names.previous); });
  };

  // The new models are built beside the ones serving, which keep answering
  // recognitions until both new ones are in place; a load that fails leaves
  // them serving as they were.
  const LoadedModels previous = models_.take();
  const std::string previous_region = models_.default_region();
  bool loaded = false;
  try {
    loaded = load_models_held(*config_.settings());
  } catch (const std::exception& e) {
    revert_names();
    throw ModelSwitchFailed(std::string("Model reload error: ") + e.what());
  }
  if (!loaded) {
    revert_names();
    if (models_.detector() != previous.detector) {
      // Both models were in place when a later step (the vehicle-attribute
      // client) failed: the previous ones come back.
      models_.install(previous, previous_region);
    }
    throw ModelSwitchFailed("Model reload failed -- reverted to previous models");
  }
  const std::shared_ptr<const settings::Settings> configured = config_.settings();
  return ModelNames{configured->models.detector_model.get(), configured->models.ocr_model.get()};
}

Administration::BackendSwitch Administration::switch_vehicle_backend(const std::string& backend) {
  // One switch at a time; never in the middle of a model reload.
  std::lock_guard lock(lock_);
  config_.update([&](settings::ServerConfig& config) { settings::set_mmc_backend(config, backend); });
  const settings::ServerConfig config = config_.copy();
  mmc_.set_up(config, environment_.service_account);

  BackendSwitch done;
  done.available = mmc_.available();
  if (done.available) {
    // Back to the file the settings came from (a server started with
    // --config keeps its own file); a tree built in memory goes to the
    // default file as it was at start.
    const std::filesystem::path file =
        config.loaded_from().empty() ? environment_.settings_file : config.loaded_from();
    try {
      settings::save_config(config, file);
    } catch (const std::exception& e) {
      add_log(log_, std::string("Could not save the settings: ") + e.what(), "warning");
    }
  }
  done.backend = mmc_.backend();
  if (done.backend.empty()) done.backend = backend;
  return done;
}

bool Administration::reload_models() {
  std::lock_guard lock(lock_);
  models_.unload();
  return load_models_held(*config_.settings());
}

}  // namespace zantrel::server
