#include "cli/mmc_backend_command.h"

#include <chrono>
#include <string>

#include "cli/server_client.h"
#include "common/console.h"
#include "common/json.h"
#include "common/text_format.h"
#include "common/unicode.h"
#include "net/http_client.h"
#include "settings/server_config.h"
#include "settings/settings.h"
#include "settings/writes.h"

namespace zantrel::cli {

namespace {

constexpr auto kSwitchTimeout = std::chrono::seconds(120);

// The back end the settings name; mmc.backend's default when they name none.
std::string current_backend(const settings::ServerConfig& config) {
  const settings::Settings configured = settings::parse_settings(config);
  if (const std::string* backend = configured.mmc.backend.if_ok()) return *backend;
  return settings::defaults::mmc::backend();
}

// Writes the choice: backend and enabled of the mmc section, with the rest
// of the tree as the file would hold it.
void save_choice(const settings::ServerConfig& loaded, const std::string& backend) {
  // Never replace a settings file that failed to load: the loaded tree's own
  // save refuses, with the reason, before anything is written.
  if (loaded.load_failed()) settings::save_config(loaded);
  // The two keys are the user's choice, so they reach the file also when an
  // ANPR_ variable holds the same value (a save leaves out what the
  // environment supplied). Every other value the environment supplied stays
  // out of the file.
  settings::ServerConfig chosen(loaded.file_tree());
  settings::set_mmc_backend(chosen, backend, /*replace_other_kinds=*/true);
  settings::save_config(chosen);
}

// Asks a running server to switch; one line tells the outcome.
void live_switch(const std::string& address, const std::string& backend) {
  http::Request request;
  request.method = "PUT";
  request.url = "http://" + address + "/api/mmc/backend";
  request.headers = {{"Content-Type", "application/json"}};
  Json body = Json::object();
  body["backend"] = backend;
  request.body = dump_compact(body);
  request.connect_timeout = kSwitchTimeout;
  request.read_timeout = kSwitchTimeout;

  http::Response response;
  try {
    response = http::send(request);
  } catch (const http::Error&) {
    print_line("   (No running server on " + address + " \u2014 change applies on next `za-anpr server start`.)");
    return;
  }
  // A server answered: anything but a 2xx JSON object with success set is a
  // failure of the switch, not a missing server.
  Json answer;
  bool success = false;
  if (response.status >= 200 && response.status < 300) {
    try {
      answer = parse_json(response.body);
      success = answer.is_object() && answer.contains("success") && truthy(answer.at("success"));
    } catch (const std::exception&) {
    }
  }
  if (!success) {
    print_line("   \u26A0\uFE0F  Live switch reported failure; check server logs.");
    return;
  }
  const std::string switched = answer.contains("backend") ? display(answer.at("backend")) : backend;
  print_line("   \u21BB Live server switched to '" + switched + "' (no restart needed).");
}

void add_mmc_backend_arguments(Parser& p) {
  p.add_argument({.dest = "backend",
                  .nargs = Nargs::Optional,
                  .choices = {"cloud", "local"},
                  .help = "Backend to use (omit to show current)"});
  p.add_argument({.flags = {"--host"}, .dest = "host", .help = "Running server host (for live switch)"});
  p.add_argument(
      {.flags = {"--port"}, .dest = "port", .kind = Kind::Integer, .help = "Running server port (for live switch)"});
}

}  // namespace

void cmd_mmc_backend(const Namespace& args) {
  const settings::ServerConfig config = settings::load_config();
  const std::string current = current_backend(config);

  const std::string requested = args.str("backend");
  if (requested.empty()) {
    print_line("\nCurrent MMC backend: " + current);
    print_line("Switch with: za-anpr mmc-backend <cloud|local>");
    return;
  }
  const std::string backend = unicode_lower(requested);
  if (backend != "cloud" && backend != "local") {
    print_line("\u2717 backend must be 'cloud' or 'local'");
    return;
  }

  save_choice(config, backend);
  print_line("\n\u2705 MMC backend set to '" + backend + "' in server_config.yaml (was '" + current + "').");

  live_switch(server_address(args), backend);
}

const Command& mmc_backend_command() {
  static constexpr Command row{.name = "mmc-backend",
                               .help = "View/switch MMC backend (cloud | local)",
                               .reserved_name = false,
                               .add_arguments = add_mmc_backend_arguments,
                               .run = cmd_mmc_backend};
  return row;
}

}  // namespace zantrel::cli
