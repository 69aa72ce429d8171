// The export readers' turns (PageTurns): the next page is that of the
// client that has had least of the readers, by what its pages took; and
// the reader threads (ExportReaders) that take pages so.
#include "server/core/export_readers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace zantrel::server {
namespace {

using namespace std::chrono_literals;

// Runs a script of PageTurns steps, each a word:
//   a+     client a asks for a page
//   ?      a page is taken; its client is written down
//   a=10   a's earliest page taken and not yet ended ends, having taken 10 ms
//   !      the readers have been idle long enough (forget_all)
// and gives the clients written down, in order, with blanks between.
std::string run_turns(const std::string& script) {
  PageTurns turns;
  std::map<std::string, std::vector<PageTurns::Taken>> reading;
  std::string taken_clients;
  std::istringstream words(script);
  for (std::string word; words >> word;) {
    if (word == "!") {
      turns.forget_all();
    } else if (word == "?") {
      PageTurns::Taken taken = turns.take();
      taken_clients += (taken_clients.empty() ? "" : " ") + taken.client;
      reading[taken.client].push_back(std::move(taken));
    } else if (word.back() == '+') {
      turns.ask(word.substr(0, word.size() - 1), [] { return PageTurns::Work{0}; });
    } else {
      const std::size_t eq = word.find('=');
      std::vector<PageTurns::Taken>& pages = reading[word.substr(0, eq)];
      turns.ended(pages.front(), std::chrono::milliseconds(std::stoi(word.substr(eq + 1))));
      pages.erase(pages.begin());
    }
  }
  return taken_clients;
}

// In each script, h's page is read throughout where the readers are to
// stay busy (it never ends), so that no count is forgotten.
TEST(PageTurns, TheClientThatHasHadLeastGoesNext) {
  struct Case {
    const char* what;
    const char* script;
    const char* taken;
  };
  const Case cases[] = {
      {"a client new to the readers goes ahead of one that has had them, though it asked later",
       "h+ ? a+ ? a=10 a+ b+ ? ?", "h a b a"},
      {"of clients that have had alike, the page asked for first", "h+ ? b+ a+ a+ ? ? ?", "h b a a"},
      {"pages one client asked for at once (many connections) take turns with another's, one count for all",
       "h+ ? a+ a+ a+ ? a=10 b+ ? ? b=10 ?", "h a b a a"},
      {"a page being read counts as much as its client's page before it took",
       "h+ ? a+ ? a=10 b+ ? b=15 a+ a+ b+ ? ? ?", "h a b a b a"},
      {"once read, a page counts what it took, not what it counted as",
       "h+ ? a+ ? a=100 a+ ? a=1 b+ ? b=150 b+ a+ ? ?", "h a a b a b"},
      {"a client's first page counts as much as the readers' page before it took, until it ends",
       "h+ ? d+ ? d=30 a+ ? a=40 b+ ? b+ d+ ? ?", "h d a b d b"},
      {"while the readers are busy, what a client had stays counted, and is not forgotten",
       "h+ ? a+ ? a=50 ! b+ ? b=10 ! a+ b+ ? ?", "h a b b a"},
      {"readers idle for a moment (between exports) keep the counts", "a+ ? a=50 b+ ? b=10 a+ b+ ? ?",
       "a b b a"},
      {"readers idle long enough forget every count: each client begins again level",
       "a+ ? a=50 ! b+ ? b=10 ! a+ b+ ? ?", "a b a b"},
  };
  for (const Case& c : cases) EXPECT_EQ(run_turns(c.script), c.taken) << c.what;
}

// More clients than the counts kept come and go while the readers stay
// busy: the lower half of those with nothing waiting is forgotten, and a
// client with no count begins at the highest count forgotten, still ahead
// of the clients kept, which have had more.
TEST(PageTurns, CountsKeptStayBoundedWhileTheReadersStayBusy) {
  PageTurns turns;
  const auto none = [] { return PageTurns::Work{0}; };
  turns.ask("holder", none);
  const PageTurns::Taken holder = turns.take();  // read throughout
  const int clients = static_cast<int>(PageTurns::kMostKept) + 1;
  for (int i = 0; i < clients; ++i) {
    turns.ask("c" + std::to_string(i), none);
    turns.ended(turns.take(), std::chrono::milliseconds(1 + i));
  }
  EXPECT_LE(turns.kept(), PageTurns::kMostKept / 2 + 2);
  const PageTurns::Work floor = turns.had("new");
  EXPECT_GE(floor, std::chrono::milliseconds(PageTurns::kMostKept / 2));
  EXPECT_EQ(turns.had("c0"), floor);  // forgotten
  const std::string last = "c" + std::to_string(clients - 1);
  EXPECT_EQ(turns.had(last), floor + std::chrono::milliseconds(clients));  // kept, from the floor
  turns.ask(last, none);
  turns.ask("new", none);
  EXPECT_EQ(turns.take().client, "new");
  EXPECT_EQ(turns.take().client, last);
  (void)holder;
}

// Readers left idle for their time to forget forget every count (while
// busy they forget none: PageTurns above).
TEST(ExportReaders, ForgetTheCountsOnceIdleForTheirTime) {
  ExportReaders readers(1, 0ms, 50ms);
  std::atomic<int> read{0};
  ASSERT_TRUE(readers.post("a", [&read] { ++read; }));
  const auto until = [](const std::function<bool()>& done) {
    const auto end = std::chrono::steady_clock::now() + 30s;
    while (!done() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(5ms);
    return done();
  };
  ASSERT_TRUE(until([&] { return read == 1; }));
  EXPECT_TRUE(until([&] { return readers.clients_kept() == 0; }));
}

// The threads: a page that holds the only reader lets a's three pages and
// b's one queue behind it; b's, asked for last, is read second (a has had
// one by then), where pages taken in the order asked would read it last.
// Each page's processor time is told; pages waiting when the readers close
// are still read, and none is taken after.
TEST(ExportReaders, ReadEachClientsPagesInTurnsAndTellWhatTheyTook) {
  std::mutex mutex;
  std::condition_variable changed;
  bool open = false;
  bool holding = false;
  std::vector<std::string> read;
  std::atomic<int> told{0};
  std::atomic<int> told_positive{0};
  const auto took = [&](std::chrono::nanoseconds work) {
    ++told;
    if (work.count() > 0) ++told_positive;
  };
  {
    ExportReaders readers(1, 0ms);
    // Some processor time, as a page's reading and writing takes.
    const auto spin = [] {
      volatile unsigned sum = 0;
      for (unsigned i = 0; i < 200000; ++i) sum = sum + i;
    };
    ASSERT_TRUE(readers.post("g", [&] {
      spin();
      std::unique_lock lock(mutex);
      holding = true;
      changed.notify_all();
      changed.wait(lock, [&] { return open; });
    }));
    {
      std::unique_lock lock(mutex);
      ASSERT_TRUE(changed.wait_for(lock, 30s, [&] { return holding; }));
    }
    const auto page = [&](const char* name) {
      return [&, name] {
        spin();
        std::lock_guard lock(mutex);
        read.push_back(name);
      };
    };
    for (const char* name : {"a1", "a2", "a3"}) ASSERT_TRUE(readers.post("a", page(name), took));
    ASSERT_TRUE(readers.post("b", page("b1"), took));
    {
      std::lock_guard lock(mutex);
      open = true;
    }
    changed.notify_all();
    readers.close();
    EXPECT_FALSE(readers.post("c", page("c1"), took));
  }
  EXPECT_EQ(read, (std::vector<std::string>{"a1", "b1", "a2", "a3"}));
  EXPECT_EQ(told, 4);
  EXPECT_EQ(told_positive, 4);
}

}  // namespace
}  // namespace zantrel::server
