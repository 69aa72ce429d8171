/*
 * Builds and replaces the single vehicle-attribute client, keeps the daily quota, and asks the
 * cloud service for usage figures. set_up stores the account and releases the old client. It then
 * sends any back end named "local" to build_local and every other name to build_cloud. Each
 * builder stores a client on success, or empties the slot and logs on failure. build_cloud also
 * records the usage address that query_usage combines with the stored account. The answers
 * query_usage gets go into MmcQuota, whose set_figures can clear the exhausted mark but never sets
 * it.
 */
#include "server/core/vehicle_attributes.h"

#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <mutex>

#include "common/errors.h"
#include "common/unicode.h"
#include "net/http_client.h"
#include "common/timestamps.h"
#include "server/core/settings_values.h"
#include "vehicle_attributes/cloud/mmc_cloud.h"
#include "vehicle_attributes/local/mmc_local.h"

namespace zantrel::server {
namespace {

using detail::error_message;

// Thrown when no on-device factory is installed; build_local's catch turns it into an error log
// line.
constexpr const char* kLocalUnavailable = "local MMC module unavailable (run: za-anpr mmc-setup)";
// Appended to the 401 and 403 lines; it names the variables, never their values.
constexpr const char* kAccountHint =
    " Check the service account in ZANTREL_MMC_USER_ID and ZANTREL_MMC_SIGNATURE (server environment).";
constexpr const char* kQueryEnding = " -- MMC inference will still be attempted per-request";

// Unlike getenv, an unset variable becomes nullopt, while a variable set to empty text becomes an
// empty string.
std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::optional<std::string>(v) : std::nullopt;
}

// Value of `key` in a mapping, or `fallback` when absent.
Json get_or(const Json& mapping, const char* key, Json fallback) {
  // An answer holding only {"mmc_calls_today": 5} gives a limit of 0 and a remaining count of 0.
  auto it = mapping.find(key);
  return it == mapping.end() ? std::move(fallback) : *it;
}

}  // namespace

void VehicleAttributes::build_local(const settings::MmcSettings& mmc) {
  try {
    // The factory is copied out under its lock and called without it, so a slow model load never
    // blocks set_local_factory.
    const LocalMmcFactory factory = local_factory_.get();
    if (!factory) throw RuntimeError(kLocalUnavailable);
    const LocalMmcArgs& local = mmc.local.get();
    add_log(log_, "Loading local MMC model (Qwen3-VL)... this may take a moment", "info");
    auto client = factory(local);
    // A factory that returns null counts as a failure, just like one that throws.
    if (!client) throw RuntimeError("the on-device client could not be created");
    client_.store(std::move(client));
    add_log(log_, "MMC local (on-device VLM) enrichment enabled", "success");
  } catch (const std::exception& e) {
    // Empties the slot whatever step threw, including the log line after the store.
    client_.reset();
    add_log(log_, "Local MMC init failed: " + error_message(e), "error");
  }
}

void VehicleAttributes::build_cloud(const settings::MmcSettings& mmc, const MmcCredentials& account) {
  try {
    auto client = std::make_shared<za_anpr_mmc>(account.username, account.signature, mmc.api_secret);
    // The usage address comes from the new client's own address, so the usage query asks the
    // service this client talks to.
    usage_url_.set(za_anpr_mmc::usage_url(client->_url));
    client_.store(std::move(client));
    add_log(log_, "MMC cloud enrichment enabled", "success");
  } catch (const std::exception& e) {
    client_.reset();
    add_log(log_, "MMC client init failed: " + error_message(e), "warning");
  }
}

// ---------------------------------------------------------------- quota

std::string MmcQuota::local_date() { return iso_now().substr(0, 10); }

// A mark set on one date reads false on any other date, without ever being cleared.
bool MmcQuota::exhausted(const std::string& today) const {
  std::lock_guard lock(mutex_);
  return exhausted_on_ && *exhausted_on_ == today;
}

void MmcQuota::mark_exhausted(const std::string& today) {
  std::lock_guard lock(mutex_);
  exhausted_on_ = today;
}

void MmcQuota::clear_exhausted() {
  std::lock_guard lock(mutex_);
  exhausted_on_.reset();
}

MmcQuota::Figures MmcQuota::figures() const {
  std::lock_guard lock(mutex_);
  return figures_;
}

void MmcQuota::set_figures(Json calls_today, Json daily_limit) {
  // Computed before taking the lock, since it reads only the arguments. Calls 40 with limit 50
  // clear the mark; 50 with 50, a limit of 0, or a non-number leave it as it is.
  const bool calls_left = calls_today.is_number() && daily_limit.is_number() &&
                          daily_limit.get<double>() > 0 && calls_today.get<double>() < daily_limit.get<double>();
  std::lock_guard lock(mutex_);
  figures_ = Figures{std::move(calls_today), std::move(daily_limit)};
  if (calls_left) exhausted_on_.reset();
}

// ---------------------------------------------------------------- the client

VehicleAttributes::VehicleAttributes(ServerLog& log) : log_(log), local_factory_(default_local_mmc_factory()) {}

MmcCredentials service_account_from_env() {
  return MmcCredentials{env_text("ZANTREL_MMC_USER_ID"), env_text("ZANTREL_MMC_SIGNATURE")};
}

LocalMmcFactory default_local_mmc_factory() {
  return [](const LocalMmcArgs& a) -> std::shared_ptr<VehicleAttributeClient> {
    za_anpr_mmc_local::Options o;
    o.model_path = a.model_path.get();
    o.mmproj_path = a.mmproj_path.get();
    o.server_url = a.server_url.get();
    o.n_gpu_layers = a.n_gpu_layers.get();
    o.ctx = a.ctx.get();
    o.mmc_expand = a.mmc_expand.get();
    o.target_long = a.target_long.get();
    o.hf_endpoint = a.hf_endpoint.get();
    o.allow_download = a.allow_download;
    return std::make_shared<za_anpr_mmc_local>(o);
  };
}

LocalMmcFactory VehicleAttributes::set_local_factory(LocalMmcFactory factory) {
  local_factory_.update([&](LocalMmcFactory& slot) { slot.swap(factory); });
  return factory;
}

void VehicleAttributes::release() {
  // The client is taken out under the lock, so close() runs without holding the slot. Requests
  // that took their own reference keep using it.
  auto client = client_.exchange(nullptr);
  if (!client) return;
  try {
    client->close();
  } catch (...) {
    // a failing close still drops the client
  }
}

void VehicleAttributes::set_up(const settings::ServerConfig& config, const MmcCredentials& account) {
  // Parsing happens first, so a parse that throws leaves the account, the client and the back end
  // untouched.
  set_up(settings::parse_settings(config), account);
}

void VehicleAttributes::set_up(const settings::Settings& configured, const MmcCredentials& account) {
  // The account is kept even when MMC turns out disabled or the build fails.
  account_.set(account);
  release();

  const settings::MmcSettings& mmc = configured.mmc;
  mmc.require();
  // Returns with no client, and backend_ keeps whatever the previous set-up stored.
  if (!mmc.enabled) {
    add_log(log_, "MMC disabled by config", "info");
    return;
  }
  // For example, "Cloud" becomes "cloud"; an unknown name also reaches build_cloud.
  std::string name = unicode_lower(mmc.backend.get());
  if (name.empty()) name = settings::defaults::mmc::backend();
  backend_.set(name);

  if (name == "local") build_local(mmc);
  else build_cloud(mmc, account);
}

VehicleAttributes::Status VehicleAttributes::status() {
  Status s;
  // Loaded once, so available and the local server URL describe the same client even if a switch
  // happens meanwhile.
  const std::shared_ptr<VehicleAttributeClient> client = client_.load();
  s.available = client != nullptr;
  s.backend = backend_.get();
  if (s.backend == "local") {
    s.local = true;
    // Null when there is no client or it is of another type, leaving the URL empty.
    if (const auto* local = dynamic_cast<const za_anpr_mmc_local*>(client.get())) s.local_server_url = local->server_url;
    return s;
  }
  // The result is ignored; the call exists to update the quota before it is read just below.
  query_usage();  // refreshes the figures; sends nothing without a cloud client and account
  s.quota_exhausted = quota_.exhausted();
  s.figures = quota_.figures();
  return s;
}

// ---------------------------------------------------------------- usage query

Json MmcUsage::to_json() const {
  Json j = Json::object();
  j["mmc_daily_limit"] = mmc_daily_limit;
  j["mmc_calls_today"] = mmc_calls_today;
  j["mmc_remaining"] = mmc_remaining;
  return j;
}

std::optional<MmcUsage> VehicleAttributes::query_usage() {
  const std::string url = usage_url_.get();
  const MmcCredentials account = account_.get();
  // An absent field reads as empty text, so an unset variable stops the query just as an empty one
  // does.
  const std::string user = account.username.value_or("");
  const std::string signature = account.signature.value_or("");
  if (url.empty() || user.empty() || signature.empty()) return std::nullopt;

  try {
    http::Request request;
    request.method = "GET";
    request.url = url + "?" + http::form_encode({{"user_id", user}, {"signature", signature}});
    request.connect_timeout = std::chrono::seconds(3);
    request.read_timeout = std::chrono::seconds(3);
    // With redirects off, a 3xx answer falls outside 200–299 and is logged as a failed query.
    request.follow_redirects = false;
    const http::Response response = http::send(request);

    if (response.status < 200 || response.status > 299) {
      if (response.status == 403)
        add_log(log_, std::string("MMC credentials rejected (403).") + kAccountHint, "error");
      else if (response.status == 401)
        add_log(log_, std::string("MMC authentication failed (401).") + kAccountHint, "error");
      else
        add_log(log_, "MMC usage query failed: HTTP " + std::to_string(response.status) + kQueryEnding, "warning");
      return std::nullopt;
    }

    const Json answer = parse_json(response.body);
    // This throw lands in the catch below, which logs it as a failed query.
    if (!answer.is_object()) throw ValueError("the usage answer is not a JSON object");
    MmcUsage usage;
    // Values are kept as the service typed them. A text value passes through, and set_figures then
    // leaves the mark as it is.
    usage.mmc_calls_today = get_or(answer, "mmc_calls_today", 0);
    usage.mmc_daily_limit = get_or(answer, "mmc_daily_limit", 0);
    usage.mmc_remaining = get_or(answer, "mmc_remaining", 0);
    // Only calls and limit are kept; the remaining count is returned but not stored.
    quota_.set_figures(usage.mmc_calls_today, usage.mmc_daily_limit);
    return usage;
  } catch (const std::exception& e) {
    // Catches failures from sending, from parsing, and from an answer that is not an object, so
    // query_usage returns nullopt instead of throwing.
    add_log(log_, "MMC usage query failed: " + error_message(e) + kQueryEnding, "warning");
    return std::nullopt;
  }
}

}  // namespace zantrel::server
