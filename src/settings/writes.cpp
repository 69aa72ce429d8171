/*
 * Applies single, range-checked edits to a ServerConfig's settings tree: each function finds or
 * creates its section, writes only its own keys and leaves the rest untouched. set_model_names
 * returns the names as they were before, so restore_model_names can put that pair back.
 */
#include "settings/writes.h"

#include "common/errors.h"

namespace zantrel::settings {

void set_thread_count(ServerConfig& config, int64_t count) {
  // The range check runs before the tree is touched, so a refused count leaves the tree unchanged.
  if (count < kFewestThreads || count > kMostThreads)
    throw ValueError("Thread count must be between " + std::to_string(kFewestThreads) + " and " +
                     std::to_string(kMostThreads));
  Json& server = config.tree()["server"];
  if (server.is_null()) server = Json::object();
  // A server value of another kind, such as a number, stays as it is and the count is dropped
  // without an error.
  if (server.is_object()) server["threads"] = count;
}

void set_start_options(ServerConfig& config, const StartSettings& options) {
  Json& server = config["server"];
  if (options.host) server["host"] = *options.host;
  if (options.port) server["port"] = *options.port;
  if (options.threads) server["threads"] = *options.threads;
}

ModelNamesChange set_model_names(ServerConfig& config, const Json& detector, const Json& ocr) {
  Json& models = config.tree().at("models");
  ModelNamesChange change;
  change.previous = {models.value("detector_model", Json()), models.value("ocr_model", Json())};
  // A name that is not truthy leaves the stored one in place, so previous and current are equal
  // for that key.
  if (truthy(detector)) models["detector_model"] = detector;
  if (truthy(ocr)) models["ocr_model"] = ocr;
  // Read with value(): a reference from models[...] could be moved by the
  // other key's insertion when one of them is missing.
  change.current = {models.value("detector_model", Json()), models.value("ocr_model", Json())};
  return change;
}

void restore_model_names(ServerConfig& config, const ModelNames& names) {
  Json& models = config.tree()["models"];
  models["detector_model"] = names.detector;
  models["ocr_model"] = names.ocr;
}

void set_mmc_backend(ServerConfig& config, const std::string& backend, bool replace_other_kinds) {
  if (!config.tree().is_object()) config.tree() = Json::object();
  Json& mmc = config.tree()["mmc"];
  // An absent or null mmc section becomes a mapping. Another kind becomes one only with
  // replace_other_kinds; otherwise the next check throws before mmc is written.
  if (mmc.is_null() || (replace_other_kinds && !mmc.is_object())) mmc = Json::object();
  if (!mmc.is_object()) throw TypeError("the mmc settings are not a mapping");
  mmc["backend"] = backend;
  mmc["enabled"] = true;
}

}  // namespace zantrel::settings
