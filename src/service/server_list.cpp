#include "service/server_list.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <optional>
#include <thread>

#include "common/console.h"
#include "common/json.h"
#include "common/text_format.h"
#include "service/health.h"
#include "service/listeners.h"
#include "settings/defaults.h"
#include "settings/server_config.h"
#include "settings/settings.h"

namespace zantrel::service {
namespace {

// At most this many probes are in flight at once.
constexpr size_t kMaxParallelProbes = 32;

// The answers of every port's health address, in the order of `pairs`.
std::vector<std::optional<Json>> probe_all(const std::vector<ListenerPair>& pairs, const std::string& host) {
  std::vector<std::optional<Json>> answers(pairs.size());
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t i = next++; i < pairs.size(); i = next++) answers[i] = _query_health(pairs[i].port, host);
  };
  {
    std::vector<std::jthread> workers;
    const size_t count = std::min(pairs.size(), kMaxParallelProbes);
    for (size_t i = 1; i < count; ++i) workers.emplace_back(work);
    work();
  }  // the workers are joined here
  return answers;
}

// Left-aligned in a cell of `width` characters; a longer text is kept whole.
std::string cell(const std::string& text, size_t width) {
  size_t characters = 0;
  for (unsigned char c : text)
    if ((c & 0xC0) != 0x80) ++characters;
  return characters >= width ? text : text + std::string(width - characters, ' ');
}

std::string row(const std::string& number, const std::string& pid, const std::string& port,
                const std::string& version, const std::string& uptime) {
  return "  " + cell(number, 3) + " " + cell(pid, 8) + " " + cell(port, 7) + " " + cell(version, 10) + " " +
         cell(uptime, 10);
}

}  // namespace

std::vector<RunningServer> find_all_servers(const std::string& host) {
  const std::optional<Pid> our_pid = _read_our_pid();
  const int configured_port = static_cast<int>(
      settings::parse_settings(settings::load_config()).server.port.value_or(settings::defaults::server::port()));

  const std::vector<ListenerPair> pairs = _list_listening_ports();
  const std::vector<std::optional<Json>> answers = probe_all(pairs, host);

  std::vector<RunningServer> servers;
  for (size_t i = 0; i < pairs.size(); ++i) {
    const std::optional<Json>& info = answers[i];
    if (!info || !info->is_object() || info->empty()) continue;
    const auto id = info->find("server_id");
    if (id == info->end() || !id->is_string() || id->get<std::string>() != kServerId) continue;
    RunningServer server;
    server.pid = pairs[i].pid;
    server.port = pairs[i].port;
    const auto version = info->find("version");
    server.version = version == info->end() ? "?" : display(*version);
    const auto uptime = info->find("uptime");
    // A value that is no number counts as absent.
    if (uptime != info->end() && uptime->is_number()) server.uptime = uptime->get<double>();
    server.uptime_str = _fmt_uptime(server.uptime);
    server.ours = our_pid ? server.pid == *our_pid : server.port == configured_port;
    servers.push_back(std::move(server));
  }
  return servers;
}

// | seconds s            | text                                 |
// | below 60             | s, no decimals (half to even), "s"   |
// | 60 to below 3600     | s / 60, no decimals, "m"             |
// | 3600 to below 86400  | "{h}h {m}m", or "{h}h" when m is 0   |
// | 86400 and above      | "{d}d {h}h", or "{d}d" when h is 0   |
std::string _fmt_uptime(double seconds) {
  double s = std::isfinite(seconds) ? seconds : 0.0;
  if (s < 60) return format_fixed(s, 0) + "s";
  if (s < 3600) return format_fixed(s / 60, 0) + "m";
  if (s < 86400) {
    const long long h = static_cast<long long>(std::floor(s / 3600));
    const long long m = static_cast<long long>(std::floor(std::fmod(s, 3600) / 60));
    return std::to_string(h) + "h" + (m ? " " + std::to_string(m) + "m" : "");
  }
  // Whole days as text without a cast, however large.
  const std::string d = format_fixed(std::floor(s / 86400), 0);
  const long long h = static_cast<long long>(std::floor(std::fmod(s, 86400) / 3600));
  return d + "d" + (h ? " " + std::to_string(h) + "h" : "");
}

void _print_server_table(const std::vector<RunningServer>& servers) {
  print_line("\n" + row("#", "PID", "Port", "Version", "Uptime"));
  bool any_ours = false;
  for (size_t i = 0; i < servers.size(); ++i) {
    const RunningServer& s = servers[i];
    any_ours = any_ours || s.ours;
    print_line(row(std::to_string(i + 1), std::to_string(s.pid), std::to_string(s.port), s.version, s.uptime_str) +
               " " + (s.ours ? "* (current)" : ""));
  }
  print_line("\n" + std::to_string(servers.size()) + " ANPR server(s) running." +
             (any_ours ? " * = matches current config." : ""));
}

}  // namespace zantrel::service
