#pragma once
// The server state: models, vehicle-attribute client and credentials, quota,
// counters, settings, store, log ring and results folder. One lives in each
// ServerContext (server_context.h), which the application owns.
//
// Concurrency: every field can be read and replaced from any thread.
// Replaceable objects (detector, recogniser, vehicle-attribute client, store)
// live in SharedSlots: a request takes them once,
//
//   RequestSnapshot models = ctx.state.snapshot();
//   if (!models.models_loaded()) -> 503
//   auto reader = _get_ocr_for_region(ctx, models.ocr, region);   // model_loading.h
//   zantrel_anpr_from_cv2(models.detector.get(), reader.get(), bgr, client);
//
// and keeps using what it took while a reload or back-end switch replaces
// them; the replaced objects are freed when the last user lets go. Texts are
// read as copies; settings are read from config.settings(), the tree as
// copies (config.copy()), and changed under its lock (config.update(...)).
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/json.h"
#include "pipeline/model_api.h"
#include "recognition/generations/ocr_v1x_base.h"
#include "server/core/log_ring.h"
#include "server/core/recognition_pool.h"
#include "server/core/shared_slot.h"
#include "server/store/anpr_database.h"
#include "settings/defaults.h"
#include "settings/live_settings.h"
#include "settings/server_config.h"

namespace zantrel::server {

// The server's recogniser: a generation 14, 15 or 16 recogniser.
using Recogniser = ocr::za_anpr_ocr_v1x_base;

// The settings of the running application: the tree and its typed reading
// behind one lock (settings/live_settings.h).
using ConfigStore = settings::LiveSettings;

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

// The vehicle-attribute daily quota: the exhausted mark and the figures of
// the latest answer that carried them (calls today and daily limit, as the
// service gave them), kept together so the pair is always written as one.
class MmcQuota {
 public:
  struct Figures {
    Json calls_today = 0;
    Json daily_limit = 0;
  };

  // The mark; it reads false again once the local date differs from the
  // date it was set on ("YYYY-MM-DD"; the current local date by default).
  bool exhausted(const std::string& today = local_date()) const;
  void mark_exhausted(const std::string& today = local_date());
  void clear_exhausted();

  Figures figures() const;
  Json calls_today() const { return figures().calls_today; }
  Json daily_limit() const { return figures().daily_limit; }
  // Writes both figures. Calls below a positive limit clear the mark.
  void set_figures(Json calls_today, Json daily_limit);

  static std::string local_date();

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> exhausted_on_;
  Figures figures_;
};

// What one request takes from the state, once.
struct RequestSnapshot {
  std::shared_ptr<DetectorModel> detector;
  std::shared_ptr<Recogniser> ocr;
  std::shared_ptr<VehicleAttributeClient> mmc;
  std::shared_ptr<store::ANPRDatabase> db;

  bool models_loaded() const { return detector && ocr; }
};

// The one server state, fields in their documented order.
class ServerState {
 public:
  ServerState();
  ServerState(const ServerState&) = delete;
  ServerState& operator=(const ServerState&) = delete;

  SharedSlot<DetectorModel> detector;                        // none until models load
  SharedSlot<Recogniser> ocr;                                 // the shared recogniser, or none
  OcrCache ocr_cache;                                         // region -> recogniser
  Synchronized<std::string> default_region{settings::defaults::models::region()};  // the configured region
  SharedSlot<VehicleAttributeClient> mmc;                     // the vehicle-attribute client, or none
  Synchronized<std::string> mmc_backend{settings::defaults::mmc::backend()};  // its back end, lower-cased
  MmcQuota mmc_quota;                                         // exhausted mark, calls today, daily limit
  Synchronized<std::string> mmc_usage_url;                    // the usage query's address
  Synchronized<std::string> mmc_user_id;                      // service account (never saved)
  Synchronized<std::string> mmc_signature;                    // service account (never logged or saved)
  const double start_time;                                    // wall-clock seconds when the state was made
  std::atomic<int64_t> request_count{0};                      // images recognised
  std::atomic<int64_t> error_count{0};                        // failed recognition requests
  ConfigStore config;                                         // the live settings tree
  SharedSlot<store::ANPRDatabase> db;                         // the detection store, or none
  LogRing log_queue;                                          // the last 500 log entries
  Synchronized<std::optional<std::filesystem::path>> results_dir;  // saved images go to its "images"

  // The detector, recogniser, client and store, each taken once.
  RequestSnapshot snapshot() const;
};

// The package version text.
extern const std::string _pkg_version;

}  // namespace zantrel::server
