#pragma once
// The command families of za-anpr and the table that lists them.
//
// Each family lives in its own file (`<family>_command.{h,cpp}`) and hands
// out one `Command` row. The table in commands.cpp lists the rows in the
// order the help shows them; the argument tree, the implied `read`, and the
// dispatch are all built from it (main_entry.cpp), so adding a family is one
// new file and one row, never a branch in the entry.
#include <span>
#include <string_view>

#include "cli/argparse.h"

namespace zantrel::cli {

struct Command {
  // The sub-command word.
  std::string_view name{};
  // Help line under "Available commands"; with `listed` false the name
  // appears only in the braces of the usage ({model-info,version,read}).
  std::string_view help{};
  bool listed = true;
  // Shown above and below the sub-command's own option list, as written
  // (line breaks kept).
  std::string_view description{};
  std::string_view epilog{};
  // True: the word always means this command. False: when a file or folder
  // of that name exists in the working folder, the word is taken as an
  // input of the implied `read` instead.
  bool reserved_name = true;
  // Adds the sub-command's arguments (and sub-commands) to its parser; null
  // when it takes none.
  void (*add_arguments)(Parser& parser) = nullptr;
  // Runs the command with the parsed arguments. A failure that leaves it is
  // printed as "Error: " + message with status 1; throwing CommandExit ends
  // the run with the status it carries.
  void (*run)(const Namespace& args) = nullptr;
};

// A command that ends the process with a status of its own.
struct CommandExit {
  int status;
};

// All families, in help order.
std::span<const Command> command_table();

// The row named `name`, or null.
const Command* find_command(std::span<const Command> table, std::string_view name);

}  // namespace zantrel::cli
