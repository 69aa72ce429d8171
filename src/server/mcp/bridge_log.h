#pragma once
// The MCP bridge's diagnostic logger, "zantrel_anpr.anpr_mcp_bridge": one
// whole line per message on standard error,
//
//   INFO:zantrel_anpr.anpr_mcp_bridge:MCP: Tool call: detect_plate
//
// Info and error lines are always written; debug lines only while
// ZANTREL_VERBOSE is 1 or more (read per line). (The tool server holds the
// lines a client causes, its calls and their failures, to a rate limit
// before they get here.) Nothing here touches the server's log ring. Any
// thread may log.
#include <string_view>

namespace zantrel::server::mcp_log {

inline constexpr const char* kLoggerName = "zantrel_anpr.anpr_mcp_bridge";

void debug(std::string_view message);
void info(std::string_view message);
void error(std::string_view message);

}  // namespace zantrel::server::mcp_log
