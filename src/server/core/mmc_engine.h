#pragma once
// The vehicle-attribute engine: the one client in ctx.state.mmc (cloud or
// on-device), its set-up from the settings tree, and the usage query.
//
// _init_mmc and _release_mmc leave at most one client in place; each
// _init_mmc first releases (closes) the previous client, then builds the one
// the "mmc" section asks for. _init_mmc holds ctx.admin_mutex throughout, so
// overlapping calls (a back-end switch during a reload) run one after the
// other and each ends with one client in place. A request that took the old
// client keeps using it until it is done.
//
// The service account (user id and signature) comes from the environment
// (ZANTREL_MMC_USER_ID, ZANTREL_MMC_SIGNATURE), is never written to the
// settings file, and never appears in logs, errors or answers.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/json.h"
#include "pipeline/model_api.h"
#include "settings/server_config.h"
#include "settings/settings.h"

namespace zantrel::server {

class ServerContext;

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
// Installs `factory` (an empty function removes it); returns the previous one.
LocalMmcFactory set_local_mmc_factory(ServerContext& ctx, LocalMmcFactory factory);
// za_anpr_mmc_local with the nine arguments. A value of the wrong kind
// (n_gpu_layers that is no integer, a path that is no text, ...) fails here
// with the error its setting holds (TypeError or ValueError naming it).
LocalMmcFactory default_local_mmc_factory();

// Closes and drops the current client (a failing close is ignored); leaves
// the usage address, the account and the quota figures as they are.
void _release_mmc(ServerContext& ctx);

// Releases the current client, then builds the one the mmc settings ask
// for (the back end lower-cased, an empty one taken as "cloud") and logs the
// outcome; a failed construction leaves no client. TypeError for settings
// whose mmc section is not a mapping or whose backend is not text (after the
// release).
void _init_mmc(ServerContext& ctx, const settings::Settings& configured, const MmcCredentials& creds);
// The same for the typed reading of `config`.
void _init_mmc(ServerContext& ctx, const settings::ServerConfig& config, const MmcCredentials& creds);

// The usage figures in the service's answer order.
struct MmcUsage {
  Json mmc_daily_limit = 0;
  Json mmc_calls_today = 0;
  Json mmc_remaining = 0;

  Json to_json() const;
};

// Asks the usage address for the account's figures (GET with the
// form-encoded user_id and signature, 3 s, no redirects), stores calls and
// limit in ctx.state.mmc_quota and returns the figures. Nothing is sent when the
// address, the user id or the signature is empty; a failed query logs its
// line and gives no value. Never throws for a failed request.
std::optional<MmcUsage> _query_mmc_usage(ServerContext& ctx);

}  // namespace zantrel::server
