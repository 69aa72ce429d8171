// The za-anpr-server program at its default settings under an open-file
// limit of 4,096 (so max_connections is 3,840), against request heads sent
// a byte every 2 s from many loopback addresses, more connections than the
// server holds: the heads make room for clients that send their requests,
// so health and small requests are answered throughout, on a connection
// kept alive between them (as a dashboard's) and on new ones alike.
#include <string>
#include <thread>

#include "fixtures/loopback_flood.h"
#include "hostile_program.h"

namespace zantrel::server::test {
namespace {

struct HeadsFlood {
  const char* name;
  int addresses;
  int per_address;
};
void PrintTo(const HeadsFlood& f, std::ostream* os) { *os << f.name; }

class SlowHeads : public HostileClients, public ::testing::WithParamInterface<HeadsFlood> {};

// Sends `request` on `c` and reads one whole answer: whether it is a 200
// holding `expect`; what it met otherwise goes to `missed`.
bool answered_on(Raw& c, const std::string& request, const std::string& expect, std::string& missed) {
  const std::size_t before = c.got().size();
  const bool sent = c.send(request);
  c.read(kProbeLimit, [&](const std::string& got) { return Raw::answer_complete(got.substr(before)); });
  const std::string answer = c.got().substr(before);
  if (sent && Raw::answer_complete(answer) && answer.rfind("HTTP/1.1 200", 0) == 0 &&
      answer.find(expect) != std::string::npos)
    return true;
  missed += (answer.empty() ? std::string(c.closed() ? "closed" : "no answer") : answer.substr(0, 60)) + "; ";
  return false;
}

TEST_P(SlowHeads, NeverCostHealthOrSmallRequestsTheirAnswers) {
  const HeadsFlood& f = GetParam();
  raise_open_files();
  start("", {}, {"prlimit", "--nofile=4096:4096"});
  ASSERT_NE(server_->out().find("Open files: soft limit 4096 kept (hard limit 4096)"), std::string::npos)
      << server_->out();
  testkit::LoopbackFlood flood(port_, {.addresses = f.addresses,
                                       .per_address = f.per_address,
                                       .opening = request_head("GET /api/history?limit=10 HTTP/1.1",
                                                               "Accept: application/json\r\n"),
                                       .fill_byte_every = 2s});
  ASSERT_GE(flood.connected_at_start(), flood.size() * 9 / 10);
  // The server is full: it has ended connections of the flood (or refused
  // them) to make room for others of it.
  ASSERT_TRUE(eventually([&] { return !flood.answers().empty(); }, 60s));

  // A client keeping one connection alive asks for health every 500 ms,
  // and every third time marks the alerts read on it too; meanwhile health
  // is probed on new connections.
  auto kept = std::make_unique<Raw>(port_, "127.0.0.1");
  int asked = 0, answered = 0;
  std::string missed;
  const auto ask = [&](const std::string& request, const std::string& expect) {
    ++asked;
    const bool fine = answered_on(*kept, request, expect, missed);
    answered += fine;
    if (!fine) kept = std::make_unique<Raw>(port_, "127.0.0.1");  // the next on a new one
    return fine;
  };
  const bool health = health_answers_throughout([&] {
    for (int round = 0; round < 12; ++round) {
      if (ask(request_head("GET /api/health?pretty=false HTTP/1.1"), "\"server_id\"") && round % 3 == 2)
        ask(request_head("POST /api/alerts/read?pretty=false HTTP/1.1",
                         "Content-Type: application/json\r\nContent-Length: 2\r\n") +
                "{}",
            "\"marked\"");
      std::this_thread::sleep_for(500ms);
    }
  }, [this] { return probe(); });
  std::string ended;
  for (const auto& [status, n] : flood.answers()) ended += std::to_string(status) + " x" + std::to_string(n) + " ";
  RecordProperty("flood_ended", ended);
  RecordProperty("flood_reopened", flood.reopened());
  EXPECT_EQ(answered, asked) << missed;
  EXPECT_TRUE(health) << missed_probes();
}

INSTANTIATE_TEST_SUITE_P(
    MoreThanTheServerHolds, SlowHeads,
    ::testing::Values(
        // 4,800 connections, 64 from each address (the most one client may
        // hold), and 4,800 addresses with one each.
        HeadsFlood{"SixtyFourFromEachOfSeventyFiveAddresses", 75, 64},
        HeadsFlood{"OneFromEachOfFourThousandEightHundredAddresses", 4800, 1}),
    [](const ::testing::TestParamInfo<HeadsFlood>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zantrel::server::test
