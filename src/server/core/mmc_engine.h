#pragma once
// The vehicle-attribute service: the one client (cloud or on-device), its
// back end, the daily quota and the service account, the client's set-up
// from the settings tree, and the usage query.
//
//   ServerLog log;
//   VehicleAttributes mmc(log);
//   _init_mmc(mmc, settings, service_account_from_env());
//   std::shared_ptr<VehicleAttributeClient> client = mmc.client.load();
//
// _init_mmc and _release_mmc leave at most one client in place; each
// _init_mmc first releases (closes) the previous client, then builds the one
// the "mmc" section asks for. _init_mmc holds the service's set-up lock
// throughout, so overlapping calls (a back-end switch during a reload) run
// one after the other and each ends with one client in place. A request
// that took the old client keeps using it until it is done.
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
  mutable std::mutex mutex_;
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

// The service. Every member may be read and replaced from any thread; the
// client lives in a SharedSlot, so a request takes it once and keeps it
// while a switch replaces it. The account is never saved, and the
// signature never logged.
class VehicleAttributes {
 public:
  // Set-up and usage lines go to `log`.
  explicit VehicleAttributes(ServerLog& log);
  VehicleAttributes(const VehicleAttributes&) = delete;
  VehicleAttributes& operator=(const VehicleAttributes&) = delete;

  ServerLog& log;
  SharedSlot<VehicleAttributeClient> client;                              // the client, or none
  Synchronized<std::string> backend{settings::defaults::mmc::backend()};  // its back end, lower-cased
  MmcQuota quota;                                                         // exhausted mark, calls today, daily limit
  Synchronized<std::string> usage_url;                                    // the usage query's address
  Synchronized<std::string> user_id;                                      // service account (never saved)
  Synchronized<std::string> signature;                                    // service account (never logged or saved)
  // How an on-device client is built (tests put a stand-in here).
  Synchronized<LocalMmcFactory> local_factory;
  // Held by _init_mmc throughout (re-entrant).
  std::recursive_mutex setup;
};

// Installs `factory` (an empty function removes it); returns the previous one.
LocalMmcFactory set_local_mmc_factory(VehicleAttributes& mmc, LocalMmcFactory factory);

// Closes and drops the current client (a failing close is ignored); leaves
// the usage address, the account and the quota figures as they are.
void _release_mmc(VehicleAttributes& mmc);

// Releases the current client, then builds the one the mmc settings ask
// for (the back end lower-cased, an empty one taken as the default) and logs the
// outcome; a failed construction leaves no client. TypeError for settings
// whose mmc section is not a mapping or whose backend is not text (after the
// release).
void _init_mmc(VehicleAttributes& mmc, const settings::Settings& configured, const MmcCredentials& creds);
// The same for the typed reading of `config`.
void _init_mmc(VehicleAttributes& mmc, const settings::ServerConfig& config, const MmcCredentials& creds);

// The usage figures in the service's answer order.
struct MmcUsage {
  Json mmc_daily_limit = 0;
  Json mmc_calls_today = 0;
  Json mmc_remaining = 0;

  Json to_json() const;
};

// Asks the usage address for the account's figures (GET with the
// form-encoded user_id and signature, 3 s, no redirects), stores calls and
// limit in mmc.quota and returns the figures. Nothing is sent when the
// address, the user id or the signature is empty; a failed query logs its
// line and gives no value. Never throws for a failed request.
std::optional<MmcUsage> _query_mmc_usage(VehicleAttributes& mmc);

}  // namespace zantrel::server
