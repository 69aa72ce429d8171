#pragma once
// One command family's row in the table of za-anpr's commands
// (commands.h), and the exit a command may end with. Each family's header
// includes this alone, never the table.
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

}  // namespace zantrel::cli
