#pragma once
// `za-anpr server …`: the server family. Process commands (start, stop,
// restart, upgrade, list, logs) go through server control; status, health,
// mmc, detect and region ask a running server over its REST API
// (server_client.h). Every command reports on standard output; failures it
// handles become printed lines and a normal return.
#include <string>
#include <string_view>
#include <vector>

#include "cli/command.h"

namespace zantrel::cli {

// The family's help text, 41 lines without a final line break. `server`
// alone prints it whole; `server -h` shows it from its second line on.
extern const std::string_view SERVER_HELP;

// Dispatches on server_command; with none, prints SERVER_HELP and touches
// nothing else.
void cmd_server(const Namespace& args);

// The status of the configured server (server control), then its detailed
// health and vehicle-attribute status with 5 s requests of its own.
void cmd_server_status(const Namespace& args);
// Reports of the server at --host/--port.
void cmd_server_health(const Namespace& args);
void cmd_server_mmc(const Namespace& args);
// One upload per image file (wildcards expanded) to /api/anpr or
// /api/anpr/mmc, plates printed per file.
void cmd_server_detect(const Namespace& args);
// Changes the server's default region (a name given) or shows it.
void cmd_server_region(const Namespace& args);

// The last `count` lines of a text (0: all; -k: all but the first k).
// Lines end at "\n", "\r\n" or "\r"; a final line break makes no empty line.
std::vector<std::string_view> last_lines(std::string_view text, long long count);

// "45s", "2m", "1.5h": below a minute in whole seconds, below an hour in
// whole minutes, else hours with one decimal (printf rounding).
std::string uptime_text(double seconds);

// The inputs of `detect` expanded: each as a wildcard pattern (not
// recursive, directory order, hidden names only for a pattern part that
// begins with a dot), else itself when that path exists, else a warning.
std::vector<std::string> expand_image_inputs(const std::vector<std::string>& inputs);

const Command& server_command();

}  // namespace zantrel::cli
