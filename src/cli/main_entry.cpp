/*
 * Turns a raw command line into one command's run. The parser is rebuilt from the command table on
 * every call. A leading path-like argument gets "read" put in front of it, and a parse that names
 * no command prints the top-level help. run then dispatches to the matching row. CommandExit
 * becomes its own status, and any other exception becomes an "Error: " line with status 1.
 */
#include "cli/main_entry.h"

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <iostream>
#include <unistd.h>

#include "cli/version_command.h"
#include "common/console.h"

namespace fs = std::filesystem;

namespace zantrel::cli {

Parser build_parser(std::span<const Command> table) {
  Parser p("zantrel-anpr", "Zantrel ANPR CLI - License Plate Detection and Recognition");
  p.add_version(version_text());
  p.add_subparsers("command", "Available commands");
  for (const Command& c : table) {
    Parser& sub = p.add_parser(std::string(c.name), std::string(c.help), c.listed, std::string(c.description),
                               std::string(c.epilog));
    if (c.add_arguments) c.add_arguments(sub);
  }
  return p;
}

std::vector<std::string> apply_implied_read(std::vector<std::string> args, std::span<const Command> table) {
  if (args.empty()) return args;
  const std::string& first = args.front();
  if (first.empty() || first[0] == '-') return args;
  const Command* command = find_command(table, first);
  // Only a reserved row protects its name. A row that is not reserved still turns into an image
  // path when a file or folder of that name exists.
  if (command && command->reserved_name) return args;
  // The character test never touches the disk, so "photo.jpg" or "*.jpg" becomes read even when no
  // such file exists. A bare word like "plates" becomes read only if it exists.
  const bool path_like = first.find_first_of("./\\*") != std::string::npos;
  // With the error code, a path that cannot be checked counts as absent instead of throwing.
  std::error_code ec;
  if (path_like || fs::exists(first, ec)) args.insert(args.begin(), "read");
  return args;
}

std::variant<Namespace, ParseExit> parse_command_line(std::vector<std::string> args, std::ostream& out,
                                                      std::ostream& err, std::span<const Command> table) {
  const Parser parser = build_parser(table);
  auto parsed = parser.parse(apply_implied_read(std::move(args), table), out, err);
  // Only a parsed namespace without a command shows help. A ParseExit passes through with its own
  // status.
  if (auto* ns = std::get_if<Namespace>(&parsed); ns && ns->is_none("command")) {
    out << parser.format_help();
    return ParseExit{0};
  }
  return parsed;
}

int run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err, std::span<const Command> table) {
  auto parsed = parse_command_line(args, out, err, table);
  if (auto* e = std::get_if<ParseExit>(&parsed)) return e->status;
  const Namespace& ns = std::get<Namespace>(parsed);
  const Command* command = find_command(table, ns.str("command"));
  // A name missing from the table, or a row without a run function, ends with 0 and does nothing.
  if (!command || !command->run) return 0;
  // CommandExit is caught before std::exception, so a status the command chose is not turned into
  // the generic 1.
  try {
    command->run(ns);
  } catch (const CommandExit& e) {
    return e.status;
  } catch (const std::exception& e) {
    print_line(std::string("Error: ") + e.what());
    return 1;
  }
  return 0;
}

namespace {
void on_interrupt(int) {
  static const char msg[] = "\nOperation cancelled.\n";
  // The handler uses only write and _exit, which skips stream flushing and destructors. sizeof
  // minus one drops the terminating NUL.
  [[maybe_unused]] auto n = ::write(STDOUT_FILENO, msg, sizeof msg - 1);
  ::_exit(1);
}
}  // namespace

int console_main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  // The handler is installed before parsing, so Ctrl-C is covered from the first step. The
  // uninstall prompt swaps it out temporarily and then puts it back.
  std::signal(SIGINT, on_interrupt);
  const int status = run(args, std::cout, std::cerr);
  std::cout.flush();
  return status;
}

}  // namespace zantrel::cli
