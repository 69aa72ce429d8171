// Who makes room for a new connection when max_connections are open: a
// request head that has not come whole first, then the connection kept
// alive between requests that has been idle longest, of the client holding
// the most first, whoever holds it (a client's only one too: its client
// opens another); a body in flight, or a connection younger than a stall
// that has brought nothing yet, only of a client holding two more than the
// newcomer, and never a connection running a request.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/stopwatch.h"
#include "fixtures/loopback_client.h"
#include "http_test_kit.h"

using namespace zantrel;
using namespace zantrel::web;
using namespace zantrel::web::testing;
using namespace std::chrono_literals;

namespace {

using testkit::RawClient;

// How long after its connection opened a head that has not come whole
// counts as stalled.
constexpr auto kStalledHead = 500ms;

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

TEST(ConnectionCap, ANewcomerTakesThePlaceOfAStalledHeadThenOfTheConnectionIdleLongest) {
  // A connection held when the fifth comes: one kept alive after a
  // request, one whose head has begun ("GET ... HTTP/1.1" and no more), one
  // whose body is on its way (the server has said 100 Continue), or one
  // that has brought nothing yet.
  enum class Held { kept_alive, head, body, nothing };
  struct Holder {
    const char* from;
    Held held;
    bool asks_again = false;  // on its kept-alive connection, once every holder is in place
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
      {"stalled heads go before the only kept-alive connection of a client, the oldest first",
       {{"127.0.0.3", Held::head},
        {"127.0.0.4", Held::head},
        {"127.0.0.5", Held::head},
        {"127.0.0.2", Held::kept_alive}},
       "127.0.0.6",
       true,
       {{"127.0.0.2", 1}, {"127.0.0.3", 0}, {"127.0.0.4", 1}, {"127.0.0.5", 1}}},
      {"without heads, the client holding the most gives way, not the connection idle longest of another",
       {{"127.0.0.2", Held::kept_alive},
        {"127.0.0.3", Held::kept_alive},
        {"127.0.0.3", Held::kept_alive},
        {"127.0.0.3", Held::kept_alive}},
       "127.0.0.6",
       true,
       {{"127.0.0.2", 1}, {"127.0.0.3", 2}}},
      {"every client holding one kept-alive connection: the one idle longest gives way",
       {{"127.0.0.2", Held::kept_alive},
        {"127.0.0.3", Held::kept_alive},
        {"127.0.0.4", Held::kept_alive},
        {"127.0.0.5", Held::kept_alive}},
       "127.0.0.6",
       true,
       {{"127.0.0.2", 0}, {"127.0.0.3", 1}, {"127.0.0.4", 1}, {"127.0.0.5", 1}}},
      {"idle longest is since the last answer, not since the connection opened",
       {{"127.0.0.2", Held::kept_alive, true},
        {"127.0.0.3", Held::kept_alive},
        {"127.0.0.4", Held::kept_alive},
        {"127.0.0.5", Held::kept_alive}},
       "127.0.0.6",
       true,
       {{"127.0.0.2", 1}, {"127.0.0.3", 0}, {"127.0.0.4", 1}, {"127.0.0.5", 1}}},
      {"the client holding the most gets a connection more in place of its own idle longest",
       {{"127.0.0.2", Held::kept_alive},
        {"127.0.0.2", Held::kept_alive},
        {"127.0.0.2", Held::kept_alive},
        {"127.0.0.3", Held::kept_alive}},
       "127.0.0.2",
       true,
       {{"127.0.0.2", 2}, {"127.0.0.3", 1}}},
      {"bodies in flight of clients holding one each: the newcomer is refused",
       {{"127.0.0.2", Held::body}, {"127.0.0.3", Held::body}, {"127.0.0.4", Held::body}, {"127.0.0.5", Held::body}},
       "127.0.0.6",
       false,
       {{"127.0.0.2", 1}, {"127.0.0.3", 1}, {"127.0.0.4", 1}, {"127.0.0.5", 1}}},
      {"a body in flight of a client holding two more than the newcomer gives way",
       {{"127.0.0.2", Held::body}, {"127.0.0.2", Held::body}, {"127.0.0.3", Held::body}, {"127.0.0.4", Held::body}},
       "127.0.0.6",
       true,
       {{"127.0.0.2", 1}, {"127.0.0.3", 1}, {"127.0.0.4", 1}}},
      {"connections younger than a stall that have brought nothing yet, of clients holding one each: the newcomer "
       "is refused, and their requests, sent then, are answered",
       {{"127.0.0.2", Held::nothing},
        {"127.0.0.3", Held::nothing},
        {"127.0.0.4", Held::nothing},
        {"127.0.0.5", Held::nothing}},
       "127.0.0.6",
       false,
       {{"127.0.0.2", 1}, {"127.0.0.3", 1}, {"127.0.0.4", 1}, {"127.0.0.5", 1}}},
      {"but of a client holding two more than the newcomer, one gives way",
       {{"127.0.0.2", Held::nothing},
        {"127.0.0.2", Held::nothing},
        {"127.0.0.3", Held::nothing},
        {"127.0.0.4", Held::nothing}},
       "127.0.0.6",
       true,
       {{"127.0.0.2", 1}, {"127.0.0.3", 1}, {"127.0.0.4", 1}}},
  };
  const std::string body_head =
      "POST /api/binary HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Connections that have brought nothing are young only while the
    // newcomer comes within a stall of them: on a machine too busy for
    // that, the case is set up again.
    const bool young = std::any_of(c.holders.begin(), c.holders.end(),
                                   [](const Holder& h) { return h.held == Held::nothing; });
    for (int attempt = 1;; ++attempt) {
      auto server = start_server(test_routes(), [] {
        ServerOptions o = engine_options();
        o.max_connections = 4;
        o.head_timeout_sec = 60;
        o.keep_alive_timeout_sec = 60;
        // One request thread: a request is answered only after the one
        // before it has been answered and its connection kept alive, so the
        // holders' connections are idle in the order they were answered.
        o.connection_threads = 1;
        return o;
      }());
      std::vector<std::unique_ptr<RawClient>> held;
      Stopwatch since_holders;
      for (const Holder& h : c.holders) {
        held.push_back(std::make_unique<RawClient>(server->port(), h.from));
        if (h.held == Held::kept_alive) {
          ASSERT_EQ(answer_to(*held.back(), get("/api/items/1")), 200);
        } else if (h.held == Held::head) {
          ASSERT_TRUE(held.back()->send("GET /api/items/2 HTTP/1.1\r\n"));
        } else if (h.held == Held::body) {
          ASSERT_TRUE(held.back()->send(body_head));
          ASSERT_TRUE(held.back()->read_until("HTTP/1.1 100 Continue\r\n\r\n", 5s)) << held.back()->got();
        }
      }
      for (std::size_t i = 0; i < held.size(); ++i) {
        if (c.holders[i].asks_again) {
          ASSERT_EQ(answer_to(*held[i], get("/api/items/5")), 200);
        }
      }
      // A head stalls half a second after its connection opened (before a
      // kept-alive connection is taken), and the holders' connections were
      // opened before the last holder was answered: the server takes its
      // connections in the order they come.
      if (std::any_of(c.holders.begin(), c.holders.end(), [](const Holder& h) { return h.held == Held::head; }))
        std::this_thread::sleep_for(kStalledHead);
      RawClient newcomer(server->port(), c.newcomer);
      const int status = answer_to(newcomer, get("/api/items/3"));
      if (young && since_holders.seconds() >= 0.4 && attempt < 5) continue;
      EXPECT_EQ(status, c.admitted ? 200 : 503) << newcomer.got();
      if (!c.admitted) {
        EXPECT_NE(newcomer.got().find("Retry-After: 1\r\n"), std::string::npos) << newcomer.got();
      }
      std::map<std::string, int> left;
      for (std::size_t i = 0; i < held.size(); ++i) {
        const Holder& h = c.holders[i];
        const std::string rest = h.held == Held::head ? "Host: 127.0.0.1\r\n\r\n"
                                 : h.held == Held::body ? "abcd"
                                                        : get("/api/items/4");
        left[h.from] += answer_to(*held[i], rest) == 200;
      }
      EXPECT_EQ(left, c.left);
      break;
    }
  }
}

}  // namespace
