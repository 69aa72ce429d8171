// Running-server discovery with fake listeners, the uptime text and the
// table.
#include "service/server_list.h"
#include "service_test_support.h"

namespace zantrel::service::test {
namespace {

// Seconds and minutes round to the nearest, halves to even: 0.5 gives 0s, 1.5 gives 2s, 90 and 150
// both give 2m, and 3599 gives 60m without moving up to hours.
TEST(ServerTable, UptimeText) {
  // From an hour on, the smaller unit is cut, not rounded, and left out when zero: 7199 is 1h 59m;
  // days show hours only.
  const std::vector<std::pair<double, std::string>> cases = {
      {0, "0s"},    {0.5, "0s"},   {1.5, "2s"},      {59.4, "59s"},     {59.6, "60s"},  {60, "1m"},
      {90, "2m"},   {150, "2m"},   {3599, "60m"},    {3600, "1h"},      {3660, "1h 1m"}, {7199, "1h 59m"},
      {86400, "1d"}, {90000, "1d 1h"}, {1e20, "1157407407407407d 9h"}};
  for (const auto& [seconds, text] : cases) EXPECT_EQ(_fmt_uptime(seconds), text) << seconds;
}

// A value wider than its column is not cut and shifts the rest of its row; the row marked ours
// ends in "* (current)", and the count line then explains the mark.
TEST(ServerTable, PrintsHeaderRowsAndCount) {
  const std::vector<RunningServer> servers = {
      {.pid = 4242, .port = 8000, .version = "1.0.0", .uptime = 90, .uptime_str = "2m", .ours = true},
      {.pid = 77, .port = 8001, .version = "1.1.0-rc.1+build", .uptime = 0, .uptime_str = "0s", .ours = false},
  };
  ::testing::internal::CaptureStdout();
  _print_server_table(servers);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "\n"
            "  #   PID      Port    Version    Uptime    \n"
            "  1   4242     8000    1.0.0      2m         * (current)\n"
            "  2   77       8001    1.1.0-rc.1+build 0s         \n"
            "\n"
            "2 ANPR server(s) running. * = matches current config.\n");
  ::testing::internal::CaptureStdout();
  // With no servers the header still prints and the count line has no legend.
  _print_server_table({});
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "\n  #   PID      Port    Version    Uptime    \n\n0 ANPR server(s) running.\n");
}

class Discovery : public ServiceTest {};

// Only configured and bare count as servers; the other five answer otherwise or not at all.
TEST_F(Discovery, KeepsAnprServersInListingOrder) {
  namespace fl = testkit::fake_listener;
  // The configured port first, then servers and other programs.
  Listener configured(Env{{fl::kVersion, "1.0.0"}, {fl::kUptime, "3660"}}, port_);
  Listener foreign(Env{{fl::kAnswer, "foreign"}});
  Listener not_found(Env{{fl::kAnswer, "404"}});
  Listener list(Env{{fl::kAnswer, "list"}});
  Listener empty(Env{{fl::kAnswer, "empty"}});
  Listener bare(Env{{fl::kVersion, "-"}, {fl::kUptime, "-"}});
  Listener silent(Env{{fl::kAnswer, "silent"}});
  for (Listener* l : {&configured, &foreign, &not_found, &list, &empty, &bare, &silent})
    ASSERT_TRUE(l->wait_listening());

  // Kept in the order of the listing.
  std::vector<int> expected;
  // The expected order is read from the same listing discovery uses, not assumed.
  for (const ListenerPair& pair : _list_listening_ports())
    if (pair.port == configured.port() || pair.port == bare.port()) expected.push_back(pair.port);
  ASSERT_EQ(expected.size(), 2u);

  const auto start = std::chrono::steady_clock::now();
  const std::vector<RunningServer> found = find_all_servers();
  // The silent port costs one probe's 3 s, not more: the probes run side by side.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4500ms);
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ((std::vector<int>{found[0].port, found[1].port}), expected);
  const RunningServer& a = found[0].port == port_ ? found[0] : found[1];
  const RunningServer& b = found[0].port == port_ ? found[1] : found[0];
  EXPECT_EQ(a.pid, configured.pid());
  EXPECT_EQ(a.version, "1.0.0");
  EXPECT_EQ(a.uptime, 3660);
  EXPECT_EQ(a.uptime_str, "1h 1m");
  EXPECT_TRUE(a.ours);  // no pid file: the configured port decides
  EXPECT_EQ(b.pid, bare.pid());
  // The "-" answers of bare become "?" and 0.
  EXPECT_EQ(b.version, "?");
  EXPECT_EQ(b.uptime, 0);
  EXPECT_EQ(b.uptime_str, "0s");
  EXPECT_FALSE(b.ours);
}

// A usable pid file picks the server that is ours whatever its port; without one the configured
// port decides.
TEST_F(Discovery, PidFileDecidesWhichIsOurs) {
  Listener configured(Env{}, port_);
  Listener other;
  ASSERT_TRUE(configured.wait_listening());
  ASSERT_TRUE(other.wait_listening());
  // An ended, reaped process gives a pid that names no server.
  process::Child gone = process::spawn({"/bin/sh", "-c", "exit 0"});
  const Pid gone_pid = gone.pid();
  gone.wait();

  const auto ours_ports = [] {
    std::vector<int> ports;
    for (const RunningServer& s : find_all_servers())
      if (s.ours) ports.push_back(s.port);
    return ports;
  };
  write_pid_file(std::to_string(other.pid()));
  EXPECT_EQ(ours_ports(), std::vector<int>{other.port()});
  // A pid file naming an ended process marks nothing ours, not even the configured port's server.
  write_pid_file(std::to_string(gone_pid));
  EXPECT_EQ(ours_ports(), std::vector<int>{});
  // Zero, non-numeric text and an empty file count as no pid file.
  for (const char* unusable : {"0", "letters", ""}) {
    write_pid_file(unusable);
    EXPECT_EQ(ours_ports(), std::vector<int>{port_}) << unusable;
  }
}

}  // namespace
}  // namespace zantrel::service::test
