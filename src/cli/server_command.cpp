/*
 * Implements the `server` command family. add_server_arguments declares each subcommand's options,
 * and server_command bundles them with cmd_server and the help text. cmd_server routes the chosen
 * name through a table, either to a local handler or to the API handlers declared in the header.
 * The process handlers check --host, pass the parsed options on to the service layer, and turn its
 * reported failures into CommandExit{1}. logs prints or follows the server log, using last_lines
 * to cut its tail.
 */
#include "cli/server_command.h"

#include <algorithm>
#include <climits>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/console.h"
#include "common/errors.h"
#include "common/files.h"
#include "common/process.h"
#include "common/unicode.h"
#include "service/server_list.h"
#include "service/server_start.h"
#include "service/server_stop.h"
#include "service/upgrade.h"
#include "settings/defaults.h"

namespace fs = std::filesystem;

namespace zantrel::cli {

// server_command uses everything after the first line break as the parser epilog, so the Usage
// line must stay a single line for that split to remain right.
const std::string_view SERVER_HELP =
    "Usage: za-anpr server <command>\n"
    "\n"
    "Server lifecycle:\n"
    "  start    Start the ANPR REST API server\n"
    "  stop     Stop the background server\n"
    "  restart  Restart the server\n"
    "  status   Check if server is running\n"
    "  list     List all running ANPR server instances\n"
    "  upgrade  Upgrade package and restart server\n"
    "  logs     View server logs\n"
    "\n"
    "Server API (talk to running server):\n"
    "  detect   Send image(s) for plate detection\n"
    "  health   Show server health status\n"
    "  mmc      MMC status and quota\n"
    "  region   View/change default OCR region\n"
    "\n"
    "Quick start:\n"
    "  za-anpr server start --daemon            # start in background\n"
    "  za-anpr server detect car.jpg            # detect (local only)\n"
    "  za-anpr server detect car.jpg --mmc      # detect + MMC enrichment\n"
    "  za-anpr server detect *.jpg --region kr  # batch with region\n"
    "  za-anpr server health                    # check health\n"
    "  za-anpr server list                      # list all running instances\n"
    "  za-anpr server stop --port 8001          # stop specific instance\n"
    "  za-anpr server stop --all                # stop all instances\n"
    "  za-anpr server mmc                       # MMC status\n"
    "  za-anpr server region                    # view region\n"
    "  za-anpr server region korea              # change region\n"
    "\n"
    "REST API (curl):\n"
    "  curl -X POST http://127.0.0.1:8000/api/anpr -F \"image=@car.jpg\"\n"
    "  curl -X POST http://127.0.0.1:8000/api/anpr/mmc -F \"image=@car.jpg\"\n"
    "  curl http://127.0.0.1:8000/api/health\n"
    "  (Windows PowerShell: use curl.exe instead of curl)\n"
    "\n"
    "Web UI & docs:\n"
    "  http://127.0.0.1:8000/                    # Dashboard\n"
    "  http://127.0.0.1:8000/docs                # Swagger UI\n"
    "\n"
    "Run 'za-anpr server <command> -h' for command options.";

namespace {

std::optional<std::string> optional_text(const Namespace& args, const std::string& dest) {
  // An option never given yields nullopt, so the service layer applies its own default. An option
  // given as empty text still yields a string.
  if (args.is_none(dest)) return std::nullopt;
  return args.str(dest);
}

// A host made only of digits (after trimming) was meant as a port.
bool looks_like_port(const std::optional<std::string>& host) {
  if (!host) return false;
  const std::string trimmed = unicode_strip(*host);
  return !trimmed.empty() && std::all_of(trimmed.begin(), trimmed.end(), [](char c) { return c >= '0' && c <= '9'; });
}

void start(const Namespace& args) {
  const auto host = optional_text(args, "host");
  if (looks_like_port(host)) {
    // The refusal returns without throwing, so no start is attempted and no failure status is set.
    print_line("\n\u2717 Invalid --host value: '" + *host + "'");
    print_line("   '" + *host + "' looks like a port number, not a hostname.");
    print_line("   Did you mean: za-anpr server start --port " + *host + " ?");
    print_line("   Valid --host examples: 127.0.0.1, localhost, 0.0.0.0, 192.168.1.10");
    return;
  }
  // A start that failed (the server died, its models could not be loaded)
  // ends with status 1, so scripts can tell. A server that already runs is
  // the server asked for: status 0, after the two lines that say so.
  const service::StartOutcome outcome = service::start_server_outcome({.host = host,
                                                                       .port = args.integer("port"),
                                                                       .daemon = args.flag("daemon"),
                                                                       .threads = args.integer("threads"),
                                                                       .config_path = optional_text(args, "config")});
  if (outcome == service::StartOutcome::failed) throw CommandExit{1};
}

// The one-line refusal of restart and upgrade; true when it was printed.
bool refused_host(const std::optional<std::string>& host) {
  // Uses the same test as start but prints a single line instead of four.
  if (!looks_like_port(host)) return false;
  print_line("\n\u2717 Invalid --host: '" + *host + "'. Did you mean --port " + *host + "?");
  return true;
}

void restart(const Namespace& args) {
  const auto host = optional_text(args, "host");
  if (refused_host(host)) return;
  // A false result from restart_server becomes exit status 1. A refused host above returns
  // normally instead.
  if (!service::restart_server({.host = host, .port = args.integer("port"), .threads = args.integer("threads")}))
    throw CommandExit{1};
}

void upgrade(const Namespace& args) {
  const auto host = optional_text(args, "host");
  if (refused_host(host)) return;
  std::optional<int> port;
  if (const auto given = args.integer("port")) {
    // Only the int range is checked here. 70000 passes on to upgrade_server, while 5000000000
    // raises ValueError before the cast could change its value.
    if (*given < INT_MIN || *given > INT_MAX) throw ValueError("port out of range: " + std::to_string(*given));
    port = static_cast<int>(*given);
  }
  service::upgrade_server(host, port, optional_text(args, "pip_args"));
}

void stop(const Namespace& args) {
  // These destinations come from stop's own --port, --pid and --all, so they never meet the host
  // and port that other subcommands read.
  service::stop_server({.force = args.flag("force"),
                        .target_port = args.integer("target_port"),
                        .target_pid = args.integer("target_pid"),
                        .stop_all = args.flag("stop_all")});
}

void list(const Namespace&) {
  const auto servers = service::find_all_servers();
  // With no servers found, a message is printed instead of an empty table.
  if (servers.empty()) {
    print_line("\nNo ANPR servers running.");
    return;
  }
  service::_print_server_table(servers);
}

void logs(const Namespace& args) {
  const fs::path log = service::server_log_file();
  std::error_code ec;
  // With the error_code overload, a failed existence check (for example, no permission) counts as
  // a missing file instead of throwing.
  if (!fs::exists(log, ec)) {
    print_line("No log file found");
    return;
  }
  if (args.flag("follow")) {
    // Ctrl-C ends tail (it is in our foreground group) while this process
    // ignores it, so the command then ends quietly and normally.
    process::run_foreground({"tail", "-f", log.string()});
    return;
  }
  // last_lines returns views into text, so text must stay alive while out is built.
  const std::string text = read_file(log);
  std::string out;
  // The fallback of 50 matches the parser default. -n 0 prints every line, and -n -3 prints all
  // but the first three.
  for (std::string_view line : last_lines(text, args.integer("lines").value_or(50))) out.append(line).append("\n");
  print_raw(out);
}

void add_server_arguments(Parser& p) {
  // Both defaults are read at compile time and written into the help strings below, so the help
  // always shows the current settings.
  constexpr std::string_view kDefaultHost = settings::defaults::server::host();
  constexpr int kDefaultPort = settings::defaults::server::port();
  p.add_subparsers("server_command", "Server commands");

  Parser& start = p.add_parser("start", "Start the ANPR server", true);
  start.add_argument(
      {.flags = {"--host"}, .dest = "host", .help = "Host to bind to (default: " + std::string(kDefaultHost) + ")"});
  start.add_argument({.flags = {"--port"},
                      .dest = "port",
                      .kind = Kind::Integer,
                      .help = "Port (default: " + std::to_string(kDefaultPort) + ")"});
  start.add_argument({.flags = {"--daemon", "-d"}, .dest = "daemon", .kind = Kind::Flag, .help = "Run in background"});
  // --workers and --threads are two spellings that both fill threads, the destination start reads.
  start.add_argument(
      {.flags = {"--workers", "--threads"},
       .dest = "threads",
       .kind = Kind::Integer,
       .help = "Worker thread pool size (default: " + std::to_string(settings::defaults::server::threads()) + ")"});
  start.add_argument({.flags = {"--config"}, .dest = "config", .help = "Path to server_config.yaml"});

  Parser& stop = p.add_parser("stop", "Stop the background server", true);
  // -f means force here and follow under logs. They live in separate subparsers, so the two
  // meanings never clash.
  stop.add_argument({.flags = {"--force", "-f"}, .dest = "force", .kind = Kind::Flag, .help = "Force kill (SIGKILL)"});
  stop.add_argument(
      {.flags = {"--port"}, .dest = "target_port", .kind = Kind::Integer, .help = "Stop server on this port"});
  stop.add_argument({.flags = {"--pid"}, .dest = "target_pid", .kind = Kind::Integer, .help = "Stop server with this PID"});
  stop.add_argument(
      {.flags = {"--all"}, .dest = "stop_all", .kind = Kind::Flag, .help = "Stop all running ANPR servers"});

  Parser& restart = p.add_parser("restart", "Restart the server", true);
  restart.add_argument({.flags = {"--host"}, .dest = "host", .help = "Host to bind to"});
  restart.add_argument({.flags = {"--port"}, .dest = "port", .kind = Kind::Integer, .help = "Port"});
  restart.add_argument({.flags = {"--workers", "--threads"},
                        .dest = "threads",
                        .kind = Kind::Integer,
                        .help = "Worker thread pool size"});

  p.add_parser("status", "Check if server is running", true);
  p.add_parser("list", "List all running ANPR server instances", true);

  Parser& upgrade = p.add_parser("upgrade", "Upgrade package and restart server", true);
  upgrade.add_argument({.flags = {"--host"}, .dest = "host", .help = "Host after restart"});
  upgrade.add_argument({.flags = {"--port"}, .dest = "port", .kind = Kind::Integer, .help = "Port after restart"});
  upgrade.add_argument({.flags = {"--pip-args"}, .dest = "pip_args", .help = "Extra pip arguments"});

  Parser& logs = p.add_parser("logs", "View server logs", true);
  logs.add_argument(
      {.flags = {"--lines", "-n"}, .dest = "lines", .kind = Kind::Integer, .default_value = 50LL, .help = "Number of lines"});
  logs.add_argument({.flags = {"--follow", "-f"}, .dest = "follow", .kind = Kind::Flag, .help = "Tail logs"});

  Parser& detect = p.add_parser("detect", "Send image(s) to running server for detection", true);
  // A positional with one-or-more arity, so detect with no image at all is rejected by the parser.
  detect.add_argument({.dest = "images", .nargs = Nargs::OneOrMore, .help = "Image file(s) or glob patterns"});
  detect.add_argument(
      {.flags = {"--mmc"}, .dest = "mmc", .kind = Kind::Flag, .help = "Include MMC enrichment (make, model, color)"});
  detect.add_argument({.flags = {"--region"}, .dest = "region", .help = "OCR region for this request"});
  detect.add_argument(
      {.flags = {"--host"}, .dest = "host", .help = "Server host (default: " + std::string(kDefaultHost) + ")"});
  detect.add_argument({.flags = {"--port"},
                       .dest = "port",
                       .kind = Kind::Integer,
                       .help = "Server port (default: " + std::to_string(kDefaultPort) + ")"});

  Parser& health = p.add_parser("health", "Show server health status", true);
  health.add_argument({.flags = {"--host"}, .dest = "host", .help = "Server host"});
  health.add_argument({.flags = {"--port"}, .dest = "port", .kind = Kind::Integer, .help = "Server port"});

  Parser& mmc = p.add_parser("mmc", "MMC status and quota", true);
  mmc.add_argument({.flags = {"--host"}, .dest = "host", .help = "Server host"});
  mmc.add_argument({.flags = {"--port"}, .dest = "port", .kind = Kind::Integer, .help = "Server port"});

  Parser& region = p.add_parser("region", "View/change server default region", true);
  region.add_argument({.dest = "name",
                       .nargs = Nargs::Optional,
                       .help = "New region (univ, euplus, eu, asia, na, korea, china, japan, or 2-letter country code)"});
  region.add_argument({.flags = {"--host"}, .dest = "host", .help = "Server host"});
  region.add_argument({.flags = {"--port"}, .dest = "port", .kind = Kind::Integer, .help = "Server port"});
}

}  // namespace

std::vector<std::string_view> last_lines(std::string_view text, long long count) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    // A break is "\r\n" taken as one, or a lone "\r" or "\n". Empty text gives no lines at all.
    const std::size_t end = text.find_first_of("\r\n", start);
    if (end == std::string_view::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, end - start));
    // end + 1 is checked against the size before reading past a final "\r". Example:
    // "a\r\nb\n\nc\n" gives "a", "b", "", "c", because the loop stops at the end and the final
    // break adds no empty line.
    start = end + (text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n' ? 2 : 1);
  }
  const auto size = static_cast<long long>(lines.size());
  long long first = 0;
  // Example with four lines: a count of 2 keeps the last two, and 10 keeps all four because max
  // clamps the start at 0. A count of -1 drops the first line, -10 drops all four, and 0 keeps
  // everything.
  if (count > 0)
    first = std::max(0LL, size - count);
  else if (count < 0)
    first = count < -size ? size : -count;  // -k: all but the first k
  return {lines.begin() + first, lines.end()};
}

void cmd_server(const Namespace& args) {
  const std::string sub = args.str("server_command");
  // With no subcommand the help text is printed and nothing else is read or run.
  if (sub.empty()) {
    print_line(SERVER_HELP);
    return;
  }
  // In the order the family has always tested its names.
  static const std::pair<std::string_view, void (*)(const Namespace&)> dispatch[] = {
      {"start", start},
      {"stop", stop},
      {"restart", restart},
      {"upgrade", upgrade},
      {"status", cmd_server_status},
      {"list", list},
      {"detect", cmd_server_detect},
      {"health", cmd_server_health},
      {"mmc", cmd_server_mmc},
      {"region", cmd_server_region},
      {"logs", logs},
  };
  // The first matching name runs. A name not in the table returns without printing anything.
  for (const auto& [name, run] : dispatch)
    if (name == sub) return run(args);
}

const Command& server_command() {
  // Static locals build the epilog once and keep the returned reference valid for the rest of the
  // program; the row's epilog points at this string.
  static const std::string epilog(SERVER_HELP.substr(SERVER_HELP.find('\n') + 1));
  static const Command row{.name = "server",
                           .help = "Manage ANPR REST API server",
                           .epilog = epilog,
                           .add_arguments = add_server_arguments,
                           .run = cmd_server};
  return row;
}

}  // namespace zantrel::cli
