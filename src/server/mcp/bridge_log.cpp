/*
 * Builds each message into one line, LEVEL:logger:message plus a newline, and writes it to
 * standard error with one fwrite; debug lines pass only when verbose_enabled() says so.
 */
#include "server/mcp/bridge_log.h"

#include <cstdio>
#include <string>

#include "common/console.h"

namespace zantrel::server::mcp_log {
namespace {

void write_line(const char* level, std::string_view message) {
  std::string line;
  // 48 bytes covers the longest level, the logger name, both colons and the newline.
  line.reserve(message.size() + 48);
  line += level;
  line += ':';
  line += kLoggerName;
  line += ':';
  line += message;
  line += '\n';
  // One write: lines of concurrent calls never interleave.
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace

void debug(std::string_view message) {
  if (verbose_enabled()) write_line("DEBUG", message);
}
void info(std::string_view message) { write_line("INFO", message); }
void error(std::string_view message) { write_line("ERROR", message); }

}  // namespace zantrel::server::mcp_log
