/*
 * Runs the server program. It parses the command line and loads the settings, putting --host and
 * --port over the file's values, then validates the server section and prepares the process. It
 * then either prints the setup or builds the application and serves it. A bad argument prints the
 * usage and a message to standard error and returns 2. Any std::exception after parsing prints
 * "Error: <text>" and returns 1.
 */
#include "server/app/server_program.h"

#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "common/errors.h"
#include "common/text_format.h"
#include "server/app/app_server.h"
#include "server/app/create_app.h"
#include "server/app/serving_process.h"
#include "settings/server_config.h"
#include "settings/settings.h"
#include "settings/writes.h"

namespace zantrel::server {
namespace {

constexpr const char* kUsage =
    "usage: za-anpr-server [-h] [--host HOST] [--port PORT] [--config FILE] [--print-setup]\n";

void write_err(const std::string& text) { std::fwrite(text.data(), 1, text.size(), stderr); }

struct Arguments {
  std::optional<std::string> host;
  std::optional<int> port;
  std::optional<std::string> config;
  bool help = false;
  bool print_setup = false;
};

struct UsageError {
  std::string message;
};

Arguments parse(int argc, char** argv) {
  Arguments a;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "-h" || arg == "--help") {
      a.help = true;
      continue;
    }
    if (arg == "--print-setup") {
      a.print_setup = true;
      continue;
    }
    std::string name(arg), value;
    bool inline_value = false;
    // Only "--name=value" splits at the first '='. A "-x=1" stays whole and is rejected as
    // unrecognized.
    if (auto eq = arg.find('='); arg.starts_with("--") && eq != std::string_view::npos) {
      name = std::string(arg.substr(0, eq));
      value = std::string(arg.substr(eq + 1));
      inline_value = true;
    }
    if (name != "--host" && name != "--port" && name != "--config")
      throw UsageError{"unrecognized arguments: " + std::string(arg)};
    if (!inline_value) {
      // A value-taking flag given last, as a bare "--port", has nothing to consume. A repeated
      // flag keeps its last value.
      if (i + 1 >= argc) throw UsageError{"argument " + name + ": expected one argument"};
      value = argv[++i];
    }
    if (name == "--host") {
      a.host = value;
    } else if (name == "--config") {
      a.config = value;
    } else {
      auto port = parse_int(value);
      // Both "0" and "70000" fail here, as does any text parse_int rejects.
      if (!port || *port < 1 || *port > 65535) throw UsageError{"argument --port: invalid port: '" + value + "'"};
      a.port = static_cast<int>(*port);
    }
  }
  return a;
}

std::string failure_text(const std::exception& e) {
  if (const auto* error = dynamic_cast<const Error*>(&e)) {
    // Errors of kind "RuntimeError" show only their message; other Error kinds are formatted by
    // error_text.
    if (std::strcmp(error->kind(), "RuntimeError") == 0) return error->what();
    return error_text(*error);
  }
  return e.what();
}

}  // namespace

int server_main(int argc, char** argv) {
  Arguments args;
  try {
    args = parse(argc, argv);
  } catch (const UsageError& e) {
    write_err(kUsage);
    write_err("za-anpr-server: error: " + e.message + "\n");
    return 2;
  }
  // Checked after parsing, so a bad argument exits 2 even alongside -h.
  if (args.help) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  try {
    settings::ServerConfig config =
        settings::load_config(args.config ? std::optional<std::filesystem::path>(*args.config) : std::nullopt);
    // Threads are passed as nullopt, so the configured thread count stands.
    settings::set_start_options(config, {.host = args.host, .port = args.port, .threads = std::nullopt});
    const settings::Settings configured = settings::parse_settings(config);
    configured.server.require();
    prepare_for_serving(configured.server.threads.get());
    // Printed after prepare_for_serving, so the setup shown is what it put in force.
    if (args.print_setup) {
      std::fputs(serving_setup().text().c_str(), stdout);
      return 0;
    }
    const std::string host = configured.server.host.get();
    const int port = static_cast<int>(configured.server.port.get());
    // Host and port were copied out first, because config is moved away here.
    auto app = create_app(std::move(config));
    serve_app(*app, host, port);
    return 0;
  } catch (const std::exception& e) {
    write_err("Error: " + failure_text(e) + "\n");
    return 1;
  }
}

}  // namespace zantrel::server
