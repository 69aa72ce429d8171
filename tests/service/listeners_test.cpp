// Listening-socket discovery: the parsers of ss, netstat and lsof output,
// and the choice of program per system and its fall-backs, against fake
// programs on a temporary PATH.
#include "service_test_support.h"

namespace zantrel::service::test {
namespace {

using Pairs = std::vector<ListenerPair>;

// Checks the parsers that turn the output of listing programs into (port, pid) pairs, and the
// choice of listing program on each system. The four sample outputs mix rows that must count with
// rows that must be skipped. In kSs the skipped rows are one without a users field, one on port 0
// and one that is ESTAB, and the nginx row keeps only the first of its two pids. ListingChoice
// installs FakePrograms, sets the system through test_platform, and checks both the pairs and the
// exact commands run, in order.
const char* kSs =
    "State  Recv-Q Send-Q Local Address:Port  Peer Address:PortProcess\n"
    "LISTEN 0      2048         0.0.0.0:8000       0.0.0.0:*    users:((\"za-anpr-server\",pid=4242,fd=7))\n"
    "LISTEN 0      2048            [::]:8000          [::]:*    users:((\"za-anpr-server\",pid=4242,fd=8))\n"
    "LISTEN 0      128        127.0.0.1:9000       0.0.0.0:*    users:((\"nginx\",pid=77,fd=6),(\"nginx\",pid=78,fd=6))\n"
    "LISTEN 0      128        127.0.0.1:9100       0.0.0.0:*    \n"
    "LISTEN 0      128        127.0.0.1:0          0.0.0.0:*    users:((\"x\",pid=5,fd=1))\n"
    "ESTAB  0      0          127.0.0.1:9200     127.0.0.1:5555 users:((\"y\",pid=6,fd=3))\n";

// The row whose owner is "-" is dropped, and the tcp6 address ":::8001" still yields port 8001.
const char* kNetstat =
    "Active Internet connections (only servers)\n"
    "Proto Recv-Q Send-Q Local Address           Foreign Address         State       PID/Program name\n"
    "tcp        0      0 0.0.0.0:8000            0.0.0.0:*               LISTEN      4242/za-anpr-server\n"
    "tcp        0      0 127.0.0.1:631           0.0.0.0:*               LISTEN      -\n"
    "tcp6       0      0 :::8001                 :::*                    LISTEN      4343/python3\n";

// The short line, the non-numeric pid "abc" and the address "nowhere" without a port are all
// skipped, while the IPv4 and IPv6 rows of one process both count.
const char* kLsof =
    "COMMAND    PID USER   FD   TYPE DEVICE SIZE/OFF NODE NAME\n"
    "za-anpr-s 4242 me    7u  IPv4 0x1      0t0  TCP *:8000 (LISTEN)\n"
    "za-anpr-s 4242 me    8u  IPv6 0x2      0t0  TCP [::1]:8000 (LISTEN)\n"
    "short line\n"
    "nginx     abc  me    6u  IPv4 0x3      0t0  TCP 127.0.0.1:9000 (LISTEN)\n"
    "sshd        90 root  3u  IPv4 0x4      0t0  TCP nowhere (LISTEN)\n";

// Windows line ends; port 8000 is listed before 800, and process 0 owns 135.
const char* kWindowsNetstat =
    "\r\nActive Connections\r\n\r\n"
    "  Proto  Local Address          Foreign Address        State           PID\r\n"
    "  TCP    0.0.0.0:8000           0.0.0.0:0              LISTENING       4242\r\n"
    "  TCP    0.0.0.0:800            0.0.0.0:0              LISTENING       77\r\n"
    "  TCP    [::]:8000              [::]:0                 LISTENING       4242\r\n"
    "  TCP    0.0.0.0:135            0.0.0.0:0              LISTENING       0\r\n"
    "  TCP    127.0.0.1:5000         127.0.0.1:49822        ESTABLISHED     99\r\n";

// The parsers keep duplicates, such as the two 8000 rows of one process; removing them is left to
// the listing.
TEST(ListenerParsers, ReadEachProgramsOutput) {
  EXPECT_EQ(parse_ss_output(kSs), (Pairs{{8000, 4242}, {8000, 4242}, {9000, 77}}));
  // The ss parser also reads netstat -tlnp output.
  EXPECT_EQ(parse_ss_output(kNetstat), (Pairs{{8000, 4242}, {8001, 4343}}));
  EXPECT_EQ(parse_lsof_output(kLsof), (Pairs{{8000, 4242}, {8000, 4242}}));
  // Only LISTENING rows count; the row owned by process 0 is dropped as well.
  EXPECT_EQ(parse_windows_netstat(kWindowsNetstat), (Pairs{{8000, 4242}, {800, 77}, {8000, 4242}}));
  // A listing naming process ids no process can have lists nothing for them.
  EXPECT_EQ(parse_ss_output("LISTEN 0 1 0.0.0.0:8000 0.0.0.0:* users:((\"x\",pid=4294967295,fd=3))\n"
                            "LISTEN 0 1 0.0.0.0:8001 0.0.0.0:* users:((\"x\",pid=0,fd=3))\n"),
            Pairs{});
  // The lsof header is skipped even though its last field looks like an address.
  EXPECT_EQ(parse_lsof_output("COMMAND PID USER FD TYPE DEVICE SIZE/OFF NODE 127.0.0.1:1\n"), Pairs{});  // header
}

// The first owner with a numeric pid wins; a netstat "pid/name" field gives its pid, and "-" or a
// line with no owner gives none.
TEST(ListenerParsers, ProcessIdOfOneLine) {
  const std::vector<std::pair<std::string, std::optional<Pid>>> cases = {
      {"LISTEN 0 128 0.0.0.0:8000 0.0.0.0:* users:((\"a\",pid=4242,fd=3),(\"b\",pid=99,fd=3))", 4242},
      {"LISTEN 0 128 0.0.0.0:8000 0.0.0.0:* users:((\"a\",pid=x,fd=3),(\"b\",pid=99,fd=3))", 99},
      {"tcp 0 0 0.0.0.0:8000 0.0.0.0:* LISTEN 4242/za-anpr-server", 4242},
      {"tcp 0 0 0.0.0.0:8000 0.0.0.0:* LISTEN -", std::nullopt},
      {"LISTEN 0 128 127.0.0.1:9100 0.0.0.0:*", std::nullopt},
      {"   ", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [line, pid] : cases) EXPECT_EQ(_extract_pid_from_ss_line(line), pid) << line;
}

// One fake program: the output it prints and the exit status it ends with.
struct Program {
  std::string name;
  std::string output;
  int status = 0;
};

struct ListingCase {
  const char* title;
  std::string system;
  // expected holds the pairs after the listing has removed duplicates; calls holds the exact
  // command lines run, in order.
  std::vector<Program> programs;  // the others are missing
  Pairs expected;
  std::vector<std::string> calls;
};

class ListingChoice : public ServiceTest {};

// On Linux, ss, netstat and lsof are tried in that order, moving on when a program fails, prints
// only blanks or is missing. The "ss" case shows that the duplicate 8000 rows are merged.
TEST_F(ListingChoice, EachSystemAndFallBack) {
  const std::string ss = "ss -tlnp", netstat = "netstat -tlnp", lsof = "lsof -nP -iTCP -sTCP:LISTEN";
  const std::vector<ListingCase> cases = {
      {"ss", "Linux", {{"ss", kSs}, {"netstat", kNetstat}}, {{8000, 4242}, {9000, 77}}, {ss}},
      {"ss fails", "Linux", {{"ss", kSs, 1}, {"netstat", kNetstat}}, {{8000, 4242}, {8001, 4343}}, {ss, netstat}},
      {"ss blank", "Linux", {{"ss", " \n\t\n"}, {"netstat", kNetstat}}, {{8000, 4242}, {8001, 4343}}, {ss, netstat}},
      {"ss missing", "Linux", {{"netstat", kNetstat}}, {{8000, 4242}, {8001, 4343}}, {netstat}},
      {"lsof last", "Linux", {{"ss", "", 0}, {"netstat", kNetstat, 2}, {"lsof", kLsof}}, {{8000, 4242}}, {ss, netstat, lsof}},
      {"nothing", "Linux", {}, {}, {}},
      {"macOS", "Darwin", {{"ss", kSs}, {"lsof", kLsof}}, {{8000, 4242}}, {lsof}},
      {"macOS lsof fails", "Darwin", {{"lsof", kLsof, 1}}, {}, {lsof}},
      {"Windows", "Windows", {{"netstat", kWindowsNetstat, 1}}, {{8000, 4242}, {800, 77}}, {"netstat -ano"}},
  };
  for (const ListingCase& c : cases) {
    SCOPED_TRACE(c.title);
    FakePrograms programs;
    for (const Program& p : c.programs) programs.add(p.name, p.output, p.status);
    ScopedPlatform system(test_platform(clock_, c.system, false));
    EXPECT_EQ(_list_listening_ports(), c.expected);
    EXPECT_EQ(programs.calls(), c.calls);
  }
}

TEST_F(ListingChoice, PortAndProcessQueriesMatchExactly) {
  FakePrograms programs;
  programs.add("netstat", kWindowsNetstat);
  ScopedPlatform system(test_platform(clock_, "Windows", false));
  // Ports match exactly: 800 is not found inside 8000, whose row is listed first.
  EXPECT_EQ(_find_pid_on_port(800), 77);  // not the owner of 8000, listed first
  EXPECT_EQ(_find_pid_on_port(8000), 4242);
  EXPECT_EQ(_find_pid_on_port(80), std::nullopt);
  EXPECT_EQ(_find_pid_on_port(135), std::nullopt);  // process 0 is never a listener
  // A pid with two listening rows maps to the port of its first row.
  EXPECT_EQ(_port_for_pid(4242), 8000);
  EXPECT_EQ(_port_for_pid(99), std::nullopt);
}

TEST_F(ListingChoice, RealListingFindsOwnListener) {
  // The host's own listing tools must find a real Listener both by port and by pid.
  Listener listener;
  ASSERT_TRUE(listener.wait_listening());
  EXPECT_EQ(_find_pid_on_port(listener.port()), listener.pid());
  EXPECT_EQ(_port_for_pid(listener.pid()), listener.port());
}

}  // namespace
}  // namespace zantrel::service::test
