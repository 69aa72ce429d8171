#pragma once
// The command families of za-anpr and the table that lists them.
//
// Each family lives in its own file (`<family>_command.{h,cpp}`) and hands
// out one `Command` row (command.h). The table in commands.cpp lists the
// rows in the order the help shows them; the argument tree, the implied
// `read`, and the dispatch are all built from it (main_entry.cpp), so adding
// a family is one new file and one row, never a branch in the entry.
#include <span>
#include <string_view>

#include "cli/command.h"

namespace zantrel::cli {

// All families, in help order.
std::span<const Command> command_table();

// The row named `name`, or null.
const Command* find_command(std::span<const Command> table, std::string_view name);

}  // namespace zantrel::cli
