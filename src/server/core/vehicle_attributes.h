#pragma once
// The vehicle-attribute service: the one client (cloud or on-device), its
// back end, the daily quota and the service account, the client's set-up
// from the settings tree, and the usage query.
//
//   ServerLog log;
//   VehicleAttributes mmc(log);
//   mmc.set_up(settings, account);        // the administration's, under its lock
//   std::shared_ptr<VehicleAttributeClient> client = mmc.client();
//
// set_up and release leave at most one client in place; each set_up first
// releases (closes) the previous client, then builds the one the "mmc"
// section asks for. The administration runs them one at a time (under its
// lock, with the model loading they belong to), so a back-end switch and a
// reload never interleave and each ends with one client in place. A
// request that took the old client keeps using it until it is done.
//
// The service account (user id and signature) comes from the environment
// (ZANTREL_MMC_USER_ID, ZANTREL_MMC_SIGNATURE), is never written to the
// settings file, and never appears in logs, errors or answers.
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/json.h"
#include "pipeline/model_api.h"
#include "server/core/server_log.h"
#include "server/core/shared_slot.h"
#include "settings/defaults.h"
#include "settings/server_config.h"
#include "settings/settings.h"

namespace zantrel::server {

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
  mutable std::mutex mutex_;  // guards the mark and the figures, written as one
  std::optional<std::string> exhausted_on_;
  Figures figures_;
};

// The vehicle-attribute service account.
struct MmcCredentials {
  std::optional<std::string> username;   // the account's user id
  std::optional<std::string> signature;
};

// The account from ZANTREL_MMC_USER_ID and ZANTREL_MMC_SIGNATURE (absent
// when a variable is unset).
MmcCredentials service_account_from_env();

// The nine arguments the on-device client is built with: mmc.local of the
// typed settings (settings::MmcLocalSettings), each read with its default
// and kind check once, with the settings.
using LocalMmcArgs = settings::MmcLocalSettings;

// Builds a ready on-device client or throws with a text that says what
// failed. The factory in place at start is default_local_mmc_factory();
// without one, choosing the "local" back end fails with "local MMC module
// unavailable (run: za-anpr mmc-setup)".
using LocalMmcFactory = std::function<std::shared_ptr<VehicleAttributeClient>(const LocalMmcArgs&)>;
// za_anpr_mmc_local with the nine arguments. A value of the wrong kind
// (n_gpu_layers that is no integer, a path that is no text, ...) fails here
// with the error its setting holds (TypeError or ValueError naming it).
LocalMmcFactory default_local_mmc_factory();

// The usage figures in the service's answer order.
struct MmcUsage {
  Json mmc_daily_limit = 0;
  Json mmc_calls_today = 0;
  Json mmc_remaining = 0;

  Json to_json() const;
};

// The service. Any thread may read the client, its back end and the quota;
// the client lives in a slot, so a request takes it once and keeps it
// while a switch replaces it. The account is never saved, and the
// signature never logged.
class VehicleAttributes {
 public:
  // Set-up and usage lines go to `log`.
  explicit VehicleAttributes(ServerLog& log);
  VehicleAttributes(const VehicleAttributes&) = delete;
  VehicleAttributes& operator=(const VehicleAttributes&) = delete;

  // The client a request reads with (none while off, or when its set-up
  // failed), and its back end (lower-cased).
  std::shared_ptr<VehicleAttributeClient> client() { return client_.load(); }
  std::shared_ptr<const VehicleAttributeClient> client() const { return client_.load(); }
  bool available() const { return client_.has_value(); }
  std::string backend() const { return backend_.get(); }

  // The daily quota (MmcQuota).
  bool quota_exhausted() const { return quota_.exhausted(); }
  void mark_quota_exhausted() { quota_.mark_exhausted(); }
  void clear_quota_exhausted() { quota_.clear_exhausted(); }
  MmcQuota::Figures quota_figures() const { return quota_.figures(); }
  void set_quota_figures(Json calls_today, Json daily_limit) {
    quota_.set_figures(std::move(calls_today), std::move(daily_limit));
  }
  // The usage query's address (a cloud client's; none before one).
  std::string usage_url() const { return usage_url_.get(); }

  // What GET /api/mmc/status tells: with a cloud back end the usage is
  // asked first (query_usage), so the quota figures are fresh.
  struct Status {
    bool available = false;
    std::string backend;
    bool local = false;
    std::string local_server_url;  // the on-device client's, when it is one
    bool quota_exhausted = false;
    MmcQuota::Figures figures;
  };
  Status status();

  // Asks the usage address for the account's figures (GET with the
  // form-encoded user_id and signature, 3 s, no redirects), keeps calls and
  // limit in the quota and returns the figures. Nothing is sent when the
  // address, the user id or the signature is empty; a failed query logs its
  // line and gives no value. Never throws for a failed request.
  std::optional<MmcUsage> query_usage();

  // The set-up, the administration's (it runs them one at a time, under
  // its lock, so a switch and a reload never interleave). set_up keeps
  // `account`, releases the current client, then builds the one the mmc
  // settings ask for (the back end lower-cased, an empty one taken as the
  // default) and logs the outcome; a failed construction leaves no client.
  // TypeError for settings whose mmc section is not a mapping or whose
  // backend is not text (after the release). release closes and drops the
  // client (a failing close is ignored), leaving the usage address, the
  // account and the quota as they are.
  void set_up(const settings::Settings& configured, const MmcCredentials& account);
  void set_up(const settings::ServerConfig& config, const MmcCredentials& account);
  void release();

  // Installs how an on-device client is built (an empty function removes
  // it; tests put a stand-in here); returns the previous one.
  LocalMmcFactory set_local_factory(LocalMmcFactory factory);

 private:
  void build_local(const settings::MmcSettings& mmc);
  void build_cloud(const settings::MmcSettings& mmc, const MmcCredentials& account);

  ServerLog& log_;
  // Each of these has its own lock; set_up and release are run one at a
  // time by their caller.
  SharedSlot<VehicleAttributeClient> client_;                              // the client, or none
  Synchronized<std::string> backend_{settings::defaults::mmc::backend()};  // its back end, lower-cased
  MmcQuota quota_;                                                         // exhausted mark, calls today, daily limit
  Synchronized<std::string> usage_url_;                                    // the usage query's address
  Synchronized<MmcCredentials> account_;                                   // never saved; the signature never logged
  Synchronized<LocalMmcFactory> local_factory_;                            // how an on-device client is built
};

}  // namespace zantrel::server
