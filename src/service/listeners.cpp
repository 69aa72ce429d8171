/*
 * Turns the text printed by the system's socket-listing programs into (port, pid) pairs and
 * answers port and pid lookups from them. Small helpers split text into lines and white-space
 * tokens and read a port after the last colon. One parser per output format picks the local
 * address and the owning pid, and drops lines without a usable port or pid. _list_listening_ports
 * picks the program by platform system, falls back from ss to netstat to lsof elsewhere, and keeps
 * the first pair per port. Both lookups run a fresh listing on each call and scan it in order.
 */
#include "service/listeners.h"

#include <set>
#include <string>

#include "common/text_format.h"
#include "service/platform.h"

namespace zantrel::service {
namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Lines, whatever their ends (\n, \r\n or \r).
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\n' && text[i] != '\r') continue;
    lines.push_back(text.substr(start, i - start));
    // A '\r' directly followed by '\n' is one line end, so "a\r\nb" gives "a" and "b" with no
    // empty line between; "a\n\nb" still gives "a", "" and "b".
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    start = i + 1;
  }
  // A last line without an end is kept, while text ending in a line end adds no empty line after
  // it.
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

// Pieces between runs of white space; none is empty.
std::vector<std::string_view> tokens_of(std::string_view line) {
  std::vector<std::string_view> tokens;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && is_space(line[i])) ++i;
    const size_t start = i;
    while (i < line.size() && !is_space(line[i])) ++i;
    // Trailing white space leaves start equal to i, so no empty token is pushed.
    if (i > start) tokens.push_back(line.substr(start, i - start));
  }
  return tokens;
}

bool blank(std::string_view text) {
  for (char c : text)
    if (!is_space(c)) return false;
  return true;
}

// The text after the last ':' as a port above 0 ("0.0.0.0:8000",
// "[::]:8000", "*:8000").
std::optional<int> port_of(std::string_view address) {
  // The last colon is used so that bracketed IPv6 addresses such as "[::]:8000" give 8000. No
  // colon, or text after it that is not 1 to 65535, gives none.
  const auto colon = address.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const auto value = parse_int(address.substr(colon + 1));
  if (!value || *value <= 0 || *value > 65535) return std::nullopt;
  return static_cast<int>(*value);
}

// Decides the ss, netstat, lsof fallback. A run counts only if it started, did not time out,
// exited successfully and printed something other than white space.
bool usable(const std::optional<process::RunResult>& r) { return r && r->status.success() && !blank(r->out); }

}  // namespace

std::optional<Pid> _extract_pid_from_ss_line(std::string_view line) {
  // Each "pid=" is tried in turn, and one not followed by a digit moves on to the next. For
  // example, users:(("srv",pid=4242,fd=3)) gives 4242.
  for (size_t at = line.find("pid="); at != std::string_view::npos; at = line.find("pid=", at + 1)) {
    size_t end = at + 4;
    while (end < line.size() && line[end] >= '0' && line[end] <= '9') ++end;
    if (end > at + 4) return parse_int(line.substr(at + 4, end - at - 4));
  }
  // Without any "pid=N", the last column is cut at its first '/', so "4242/srv" gives 4242. A last
  // column without '/' is parsed whole.
  const auto tokens = tokens_of(line);
  if (tokens.empty()) return std::nullopt;
  std::string_view last = tokens.back();
  last = last.substr(0, last.find('/'));
  return parse_int(last);
}

std::vector<ListenerPair> parse_ss_output(std::string_view text) {
  std::vector<ListenerPair> pairs;
  for (std::string_view line : lines_of(text)) {
    if (line.find("LISTEN") == std::string_view::npos) continue;
    std::optional<std::string_view> local;
    for (std::string_view token : tokens_of(line))
      if (token.find(':') != std::string_view::npos && token.front() != '(') {
        local = token;
        break;
      }
    if (!local) continue;
    const auto port = port_of(*local);
    if (!port) continue;
    const auto pid = _extract_pid_from_ss_line(line);
    // Pairs whose pid is outside 1 to the largest pid_t are dropped.
    if (pid && valid_pid(*pid)) pairs.push_back({*port, *pid});
  }
  return pairs;
}

std::vector<ListenerPair> parse_lsof_output(std::string_view text) {
  std::vector<ListenerPair> pairs;
  const auto lines = lines_of(text);
  // Starts at 1 to skip lsof's header line.
  for (size_t i = 1; i < lines.size(); ++i) {
    const auto tokens = tokens_of(lines[i]);
    // Lines with fewer than nine columns are skipped. The second column is read as the pid and the
    // ninth as the address, so "*:8000" gives 8000.
    if (tokens.size() < 9) continue;
    const auto pid = parse_int(tokens[1]);
    if (!pid || tokens[8].find(':') == std::string_view::npos) continue;
    const auto port = port_of(tokens[8]);
    if (port && valid_pid(*pid)) pairs.push_back({*port, *pid});
  }
  return pairs;
}

std::vector<ListenerPair> parse_windows_netstat(std::string_view text) {
  std::vector<ListenerPair> pairs;
  for (std::string_view line : lines_of(text)) {
    if (line.find("LISTENING") == std::string_view::npos) continue;
    const auto tokens = tokens_of(line);
    std::optional<std::string_view> local;
    for (std::string_view token : tokens)
      if (token.find(':') != std::string_view::npos) {
        local = token;
        break;
      }
    if (!local) continue;
    const auto port = port_of(*local);
    // tokens is never empty here, because the line contains "LISTENING", so back() is defined. The
    // last column is taken as the pid.
    const auto pid = parse_int(tokens.back());
    if (port && pid && valid_pid(*pid)) pairs.push_back({*port, *pid});
  }
  return pairs;
}

std::vector<ListenerPair> _lsof_listeners() {
  const auto r = try_run({"lsof", "-nP", "-iTCP", "-sTCP:LISTEN"});
  // A start failure, a timeout or an unsuccessful exit gives an empty list.
  if (!r || !r->status.success()) return {};
  return parse_lsof_output(r->out);
}

std::vector<ListenerPair> _list_listening_ports() {
  std::vector<ListenerPair> found;
  if (on_windows()) {
    // The exit status is not checked on Windows; whatever netstat printed is parsed.
    if (const auto r = try_run({"netstat", "-ano"})) found = parse_windows_netstat(r->out);
  } else if (on_macos()) {
    found = _lsof_listeners();
  } else {
    auto r = try_run({"ss", "-tlnp"});
    if (!usable(r)) r = try_run({"netstat", "-tlnp"});
    // ss and netstat -tlnp outputs share one parser. If neither run is usable, lsof is tried.
    found = usable(r) ? parse_ss_output(r->out) : _lsof_listeners();
  }
  std::vector<ListenerPair> unique;
  std::set<int> seen;
  for (const ListenerPair& pair : found)
    if (seen.insert(pair.port).second) unique.push_back(pair);
  return unique;
}

std::optional<Pid> _find_pid_on_port(long long port) {
  for (const ListenerPair& pair : _list_listening_ports())
    if (pair.port == port) return pair.pid;
  return std::nullopt;
}

std::optional<int> _port_for_pid(Pid pid) {
  for (const ListenerPair& pair : _list_listening_ports())
    if (pair.pid == pid) return pair.port;
  return std::nullopt;
}

}  // namespace zantrel::service
