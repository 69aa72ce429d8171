// The server's line of waiting connections: clients in turn, and the
// newest of those that had sent nothing looked at again.
#include "server/http/line_of_clients.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using zantrel::web::detail::LineOfClients;
using Line = LineOfClients<std::string>;

namespace {

std::vector<std::string> served(Line& line) {
  std::vector<std::string> out;
  while (auto next = line.pop()) out.push_back(*next);
  return out;
}

}  // namespace

// A client of one connection that comes behind a flood's many is served
// after one of each flood client's, not after all of them; each client's
// own are served the oldest first, and a client that left the line and
// came back takes its turn at the back.
TEST(LineOfClients, ClientsTakeTurnsInTheOrderTheyCame) {
  Line line;
  for (int i = 0; i < 3; ++i) line.push("flood-a", "a" + std::to_string(i), false);
  for (int i = 0; i < 3; ++i) line.push("flood-b", "b" + std::to_string(i), false);
  line.push("honest", "h0", false);
  EXPECT_EQ(line.size(), 7u);
  EXPECT_EQ(*line.pop(), "a0");
  EXPECT_EQ(*line.pop(), "b0");
  EXPECT_EQ(*line.pop(), "h0");  // after one of each, not after all six
  line.push("honest", "h1", false);  // back after it left: behind a and b
  EXPECT_EQ(served(line), (std::vector<std::string>{"a1", "b1", "h1", "a2", "b2"}));
  EXPECT_TRUE(line.empty());
  EXPECT_FALSE(line.pop());
}

// The newest `most` of those unseen are looked at, newest first; one seen
// is never looked at again, one taken leaves the line (its client's turn
// then serves its next), and one served at its turn is looked at no more.
TEST(LineOfClients, TheNewestUnseenAreLookedAtAgainAndMayBeTaken) {
  Line line;
  for (int i = 0; i < 6; ++i) line.push("c" + std::to_string(i % 2), "u" + std::to_string(i), true);
  line.push("c2", "s6", false);  // had sent something: never looked at
  std::vector<std::string> looked;
  line.look_again(3, [&](const std::string&, std::string& item) {
    looked.push_back(item);
    if (item == "u5") return Line::Look::taken;
    if (item == "u4") return Line::Look::seen;
    return Line::Look::unseen;
  });
  EXPECT_EQ(looked, (std::vector<std::string>{"u5", "u4", "u3"}));
  EXPECT_EQ(line.size(), 6u);  // u5 left
  looked.clear();
  line.look_again(10, [&](const std::string&, std::string& item) {
    looked.push_back(item);
    return Line::Look::unseen;
  });
  EXPECT_EQ(looked, (std::vector<std::string>{"u3", "u2", "u1", "u0"}));
  EXPECT_EQ(*line.pop(), "u0");  // c0's turn
  looked.clear();
  line.look_again(10, [&](const std::string&, std::string& item) {
    looked.push_back(item);
    return Line::Look::unseen;
  });
  EXPECT_EQ(looked, (std::vector<std::string>{"u3", "u2", "u1"}));
  // c1's next is u3, then u5 (taken) is passed over.
  EXPECT_EQ(served(line), (std::vector<std::string>{"u1", "s6", "u2", "u3", "u4"}));
}
