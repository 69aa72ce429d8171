// Who makes room for a new connection when max_connections are open: a
// request head that has not come whole before anyone's connection kept
// alive after a request, then the client holding the most, and never a
// client's only kept-alive connection for another client's.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "fixtures/loopback_client.h"
#include "http_test_kit.h"

using namespace zantrel;
using namespace zantrel::web;
using namespace zantrel::web::testing;
using namespace std::chrono_literals;

namespace {

using testkit::RawClient;

std::string get(const std::string& target) { return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"; }

// Sends `bytes` on `c` and reads one answer: its status (0: none, the
// connection closed or reset).
int answer_to(RawClient& c, const std::string& bytes) {
  const std::size_t before = c.got().size();
  if (!c.send(bytes)) return 0;
  c.read(5s, [&](const std::string& got) { return RawClient::answer_complete(got.substr(before)); });
  const std::string answer = c.got().substr(before);
  if (!RawClient::answer_complete(answer) || answer.rfind("HTTP/1.1 ", 0) != 0) return 0;
  return std::stoi(answer.substr(9, 3));
}

TEST(ConnectionCap, AHeadNotYetWholeGivesWayBeforeAnyClientsOnlyConnection) {
  // A connection held when the fifth comes: one kept alive after a
  // request, or one whose head has begun ("GET ... HTTP/1.1" and no more).
  enum class Held { kept_alive, head };
  struct Holder {
    const char* from;
    Held held;
  };
  struct Case {
    const char* what;
    std::vector<Holder> holders;  // in the order they connect
    const char* newcomer;
    bool admitted;
    // Of each address's connections, how many are still served afterwards.
    std::map<std::string, int> left;
  };
  const Case cases[] = {
      {"heads go before the only kept-alive connection of a client, the oldest first",
       {{"127.0.0.2", Held::kept_alive}, {"127.0.0.3", Held::head}, {"127.0.0.4", Held::head}, {"127.0.0.5", Held::head}},
       "127.0.0.6",
       true,
       {{"127.0.0.2", 1}, {"127.0.0.3", 0}, {"127.0.0.4", 1}, {"127.0.0.5", 1}}},
      {"without heads, the client holding the most gives way, not the oldest kept-alive connection",
       {{"127.0.0.2", Held::kept_alive},
        {"127.0.0.3", Held::kept_alive},
        {"127.0.0.3", Held::kept_alive},
        {"127.0.0.3", Held::kept_alive}},
       "127.0.0.6",
       true,
       {{"127.0.0.2", 1}, {"127.0.0.3", 2}}},
      {"every client holding one kept-alive connection: the newcomer is refused",
       {{"127.0.0.2", Held::kept_alive},
        {"127.0.0.3", Held::kept_alive},
        {"127.0.0.4", Held::kept_alive},
        {"127.0.0.5", Held::kept_alive}},
       "127.0.0.6",
       false,
       {{"127.0.0.2", 1}, {"127.0.0.3", 1}, {"127.0.0.4", 1}, {"127.0.0.5", 1}}},
      {"the client holding the most is refused a connection more",
       {{"127.0.0.2", Held::kept_alive},
        {"127.0.0.2", Held::kept_alive},
        {"127.0.0.2", Held::kept_alive},
        {"127.0.0.3", Held::kept_alive}},
       "127.0.0.2",
       false,
       {{"127.0.0.2", 3}, {"127.0.0.3", 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto server = start_server(test_routes(), [] {
      ServerOptions o = engine_options();
      o.max_connections = 4;
      o.head_timeout_sec = 60;
      o.keep_alive_timeout_sec = 60;
      return o;
    }());
    std::vector<std::unique_ptr<RawClient>> held;
    for (const Holder& h : c.holders) {
      held.push_back(std::make_unique<RawClient>(server->port(), h.from));
      if (h.held == Held::kept_alive) ASSERT_EQ(answer_to(*held.back(), get("/api/items/1")), 200);
      else ASSERT_TRUE(held.back()->send("GET /api/items/2 HTTP/1.1\r\n"));
    }
    // Until the server has seen the heads unfinished (its sweep, four
    // times a second) and has done with the kept-alive connections'
    // answers, the newcomer may be refused.
    int status = 0;
    std::string refusal;
    wait_until([&] {
      RawClient newcomer(server->port(), c.newcomer);
      status = answer_to(newcomer, get("/api/items/3"));
      if (status != 200) refusal = newcomer.got();
      return status == 200 || !c.admitted;
    });
    EXPECT_EQ(status, c.admitted ? 200 : 503);
    if (!c.admitted) {
      EXPECT_NE(refusal.find("Retry-After: 1\r\n"), std::string::npos) << refusal;
    }
    std::map<std::string, int> left;
    for (std::size_t i = 0; i < held.size(); ++i) {
      const Holder& h = c.holders[i];
      const bool served = answer_to(*held[i], h.held == Held::kept_alive ? get("/api/items/4")
                                                                          : "Host: 127.0.0.1\r\n\r\n") == 200;
      left[h.from] += served;
    }
    EXPECT_EQ(left, c.left);
  }
}

}  // namespace
