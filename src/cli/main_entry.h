#pragma once
// The za-anpr entry: the argument tree built from the command table, the
// implied `read`, and the guarded dispatch to one command.
#include <iosfwd>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "cli/argparse.h"
#include "cli/commands.h"

namespace zantrel::cli {

// The whole argument tree: the top-level options and one sub-parser per
// row, in table order.
Parser build_parser(std::span<const Command> table = command_table());

// Inserts "read" in front of a first argument that looks like an image path
// (args exclude the program name): one holding ".", "/", "\" or "*", or
// naming an existing file or folder, unless it begins with "-" or is a
// reserved command name.
std::vector<std::string> apply_implied_read(std::vector<std::string> args,
                                            std::span<const Command> table = command_table());

// Parses a command line (without the program name), implied read included.
// With no command the top-level help goes to out and the parse ends with 0.
std::variant<Namespace, ParseExit> parse_command_line(std::vector<std::string> args, std::ostream& out,
                                                      std::ostream& err,
                                                      std::span<const Command> table = command_table());

// Runs the command line and returns the exit status. Help and usage errors
// go to out/err; commands print on standard output, and so does the
// "Error: " line of a failure that leaves the command (status 1).
int run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
        std::span<const Command> table = command_table());

// Entry of the za-anpr program: Ctrl-C while it runs prints
// "\nOperation cancelled." and ends the process with status 1.
int console_main(int argc, char** argv);

}  // namespace zantrel::cli
