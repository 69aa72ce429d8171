#pragma once
// The server's administration: the work that replaces what requests read
// with — model loading, a model switch (PUT /api/models), a back-end switch
// of the vehicle attributes (PUT /api/mmc/backend), the health monitor's
// reload — one sequence at a time.
//
//   Administration admin(config, models, mmc, log);
//   admin.load_models();                            // start-up, from the live settings
//   admin.reload_models();                          // the health monitor's reload
//
// It refers to the services it administers, which must outlive it, and
// owns its lock and the process environment it read when it was made
// (start_environment.h). Its lock is waited for only by administrative
// sequences, never by a recognition, a status or a health check: those read
// the slots the sequences replace.
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/errors.h"
#include "common/json.h"
#include "server/core/model_slots.h"
#include "server/core/server_log.h"
#include "server/core/start_environment.h"
#include "server/core/vehicle_attributes.h"
#include "settings/live_settings.h"

namespace zantrel::server {

// A model switch that did not take: what() is the whole text the client is
// told ("Model reload error: <why>" or "Model reload failed -- reverted to
// previous models"); the models serving before go on serving.
class ModelSwitchFailed : public RuntimeError {
 public:
  using RuntimeError::RuntimeError;
};

class Administration {
 public:
  Administration(settings::LiveSettings& config, ModelSlots& models, VehicleAttributes& mmc, ServerLog& log);
  ~Administration();
  Administration(const Administration&) = delete;
  Administration& operator=(const Administration&) = delete;

  // Builds the detector and the recogniser from the "models" section of the
  // settings (detector_version exactly "v16" -> generation 16, else 14;
  // ocr_version exactly "v16" / "v15" -> 16 / 15, else 14; iou_thres 0.5)
  // beside the models in place, which keep serving meanwhile; once both are
  // built it puts them in place (replacing the old ones, freed when their
  // last request lets go) with the configured region, then sets up the
  // vehicle-attribute client with the service account of the environment.
  // Logs its progress; any failure is logged as "Failed to load models:
  // <text>" and gives false; a model that fails to build leaves the state as
  // it was. Settings without the models section or its detector_version,
  // ocr_version, detector_model, ocr_model or region raise KeyError
  // (TypeError for a section that is no mapping); a missing backend or a
  // confidence that is no number is a logged failure. Without settings:
  // the live ones.
  bool load_models(const settings::Settings& configured);
  bool load_models(const settings::ServerConfig& config);
  bool load_models();

  // PUT /api/models: the live settings take the names given (a name that is
  // no text keeps its setting), the models are loaded anew beside the ones
  // serving, and the names now in force are answered. When the load fails
  // the names go back and, if the new models were in place already (a
  // later step failed), the previous ones come back: ModelSwitchFailed.
  // Logs "Reloading models: det=..., ocr=...".
  struct ModelNames {
    std::string detector_model;
    std::string ocr_model;
  };
  ModelNames switch_models(const Json& detector_model, const Json& ocr_model);

  // PUT /api/mmc/backend (`backend` "cloud" or "local", lower-case): the
  // live settings take it, the vehicle-attribute client is built anew; when
  // it is available the settings are saved to the file they came from (a
  // tree built in memory: the default file; a failed save is logged).
  struct BackendSwitch {
    bool available = false;
    std::string backend;  // the back end in place (the one asked for when none is)
  };
  BackendSwitch switch_vehicle_backend(const std::string& backend);

  // The health monitor's reload: the models are dropped and loaded again
  // from the live settings; logs the outcome. True when they loaded.
  bool reload_models();

  // The process environment as it was when the administration was made.
  const StartEnvironment& environment() const { return environment_; }

 private:
  // load_models with lock_ held.
  bool load_models_held(const settings::Settings& configured);

  settings::LiveSettings& config_;  // the settings tree of the running server
  ModelSlots& models_;
  VehicleAttributes& mmc_;
  ServerLog& log_;
  const StartEnvironment environment_ = StartEnvironment::read();
  // Guards every administrative sequence whole: model loading, a model
  // switch with its rollback, a back-end switch and the reload, with the
  // vehicle-attribute set-up each includes (so a switch and a reload never
  // interleave). Held while models build; only those sequences wait for it.
  std::mutex lock_;
};

}  // namespace zantrel::server
