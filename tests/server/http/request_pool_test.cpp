// The request threads' two lanes (request_pool.h), in the order the tests
// set: costly jobs take at most their share of the threads and the clients
// share them by what their jobs cost (a table of posted jobs and the order
// they run in; the lane's virtual time as clients come and go), charged
// by what the jobs did once they have run; small jobs
// find a thread whatever the costly ones hold; and a thread gives its
// costly place up when it waits for its connection, lends itself or runs
// a small request next. Then on a real server: which requests are costly
// (Dispatcher::work_cost), and a small answer while costly ones wait.
#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/lent_thread.h"
#include "fixtures/loopback_client.h"
#include "http_test_kit.h"
#include "server/http/request_pool.h"

using namespace zantrel;
using namespace zantrel::web;
using namespace zantrel::web::detail;
using namespace zantrel::web::testing;
using namespace std::chrono_literals;
using Lane = RequestPool::Lane;

namespace {

// Far beyond what any step takes on a loaded machine: a deadline that only
// a pool that never runs the job meets.
constexpr auto kLong = 30s;

// What the jobs did, in order, and gates they wait at.
class Scene {
 public:
  void note(const std::string& what) {
    std::lock_guard lock(mutex_);
    seen_.push_back(what);
    cv_.notify_all();
  }
  // Waits until `what` was noted.
  bool saw(const std::string& what, std::chrono::milliseconds limit = kLong) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, limit, [&] { return noted(what); });
  }
  std::vector<std::string> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  void open(const std::string& gate) { note("open " + gate); }
  // Waits until `gate` is opened (false after kLong: the test has failed).
  bool wait(const std::string& gate) { return saw("open " + gate); }
  // How many noted texts begin with `prefix`.
  int count(const std::string& prefix) {
    std::lock_guard lock(mutex_);
    int n = 0;
    for (const auto& s : seen_) n += s.rfind(prefix, 0) == 0;
    return n;
  }

 private:
  bool noted(const std::string& what) const {
    for (const auto& s : seen_)
      if (s == what) return true;
    return false;
  }
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> seen_;
};

// Costly jobs of eight clients hold every costly place and wait; a small
// job still runs at once, on the threads that are the small ones' own.
TEST(RequestPoolLanes, SmallJobRunsWhileCostlyJobsHoldTheirLane) {
  Scene scene;
  {
    RequestPool pool(4);
    ASSERT_EQ(pool.most_costly(), 2);
    for (int i = 0; i < 8; ++i) {
      const std::string name = "costly " + std::to_string(i);
      pool.post(
          [&scene, name] {
            scene.note(name);
            scene.wait("costly");
          },
          Lane::costly, "client " + std::to_string(i));
    }
    // The first two clients' jobs hold the costly places.
    ASSERT_TRUE(scene.saw("costly 0"));
    ASSERT_TRUE(scene.saw("costly 1"));
    pool.post([&scene] { scene.note("small ran"); });
    EXPECT_TRUE(scene.saw("small ran"));
    EXPECT_EQ(scene.count("costly "), 2);
    scene.open("costly");
  }  // stop(): what is queued runs
  EXPECT_EQ(scene.count("costly "), 8);
}

// One costly place: the clients' jobs take turns, one each, in the order
// the clients came, however many one of them queued first.
TEST(RequestPoolLanes, ClientsTakeTurnsInTheCostlyLane) {
  Scene scene;
  {
    RequestPool pool(2);
    ASSERT_EQ(pool.most_costly(), 1);
    pool.post(
        [&scene] {
          scene.note("gate");
          scene.wait("gate");
        },
        Lane::costly, "g");
    ASSERT_TRUE(scene.saw("gate"));
    for (const char* job : {"a1", "a2", "a3", "b1", "c1", "b2"})
      pool.post([&scene, job] { scene.note(job); }, Lane::costly, std::string(1, job[0]));
    scene.open("gate");
  }
  const std::vector<std::string> expected{"gate", "open gate", "a1", "b1", "c1", "a2", "b2", "a3"};
  EXPECT_EQ(scene.seen(), expected);
}

// What a table case posts to the costly lane: a job of `client` costing
// `cost`, noted as `name` when it runs.
struct Costly {
  const char* name;
  const char* client;
  std::uint64_t cost;
};

// One costly place, held by a gate's job while `jobs` are posted; the
// order they then run in.
std::vector<std::string> costly_order(const std::vector<Costly>& jobs) {
  Scene scene;
  {
    RequestPool pool(2);
    EXPECT_EQ(pool.most_costly(), 1);
    pool.post(
        [&scene] {
          scene.note("gate");
          scene.wait("gate");
        },
        Lane::costly, "g");
    EXPECT_TRUE(scene.saw("gate"));
    for (const Costly& job : jobs)
      pool.post([&scene, name = job.name] { scene.note(name); }, Lane::costly, job.client, job.cost);
    scene.open("gate");
  }  // stop(): what is queued runs
  std::vector<std::string> order = scene.seen();
  order.erase(order.begin(), order.begin() + 2);  // the gate's own
  return order;
}

// The costly lane takes the job whose span in virtual time ends first
// (each client's jobs one after the other, each as long as its cost), of
// two that end alike the one posted first.
TEST(RequestPoolShares, CostlyJobsAreTakenByWhatTheyCost) {
  struct Case {
    const char* what;
    std::vector<Costly> jobs;
    std::vector<std::string> order;
  };
  const std::vector<Case> cases = {
      {"a client asking little goes before clients asking much",
       {{"a", "a", 1000}, {"b", "b", 1000}, {"c", "c", 20}},
       {"c", "a", "b"}},
      {"a client's jobs follow one another: its share follows what it asks for",
       {{"a1", "a", 100}, {"a2", "a", 100}, {"a3", "a", 100}, {"a4", "a", 100}, {"b", "b", 250}},
       {"a1", "a2", "b", "a3", "a4"}},
      {"a little asked behind much asked of the same client waits for it",
       {{"a big", "a", 1000}, {"a small", "a", 20}, {"b", "b", 500}},
       {"b", "a big", "a small"}},
      {"equal ends: the job posted first", {{"b", "b", 50}, {"a", "a", 50}, {"c", "c", 49}}, {"c", "b", "a"}},
      {"equal costs take turns, one each",
       {{"a1", "a", 1}, {"a2", "a", 1}, {"a3", "a", 1}, {"b1", "b", 1}, {"c1", "c", 1}, {"b2", "b", 1}},
       {"a1", "b1", "c1", "a2", "b2", "a3"}},
      {"a cost of 0 counts as 1", {{"a1", "a", 0}, {"a2", "a", 0}, {"b", "b", 1}}, {"a1", "b", "a2"}},
      {"a cost beyond the most counts as the most, however many are queued",
       {{"a1", "a", UINT64_MAX}, {"a2", "a", UINT64_MAX}, {"b", "b", CostRule::kMostCost}},
       {"a1", "b", "a2"}},
  };
  for (const Case& c : cases) EXPECT_EQ(costly_order(c.jobs), c.order) << c.what;
}

// A client that posts once the lane has moved on begins at the lane's
// virtual time (the beginning of the job taken last), not where its own
// clock stood: time it asked for nothing earns it nothing. Here b's 250
// rows begin where a's second page began (100), so a's third page (ending
// at 300) goes before them.
TEST(RequestPoolShares, ALateClientBeginsAtTheVirtualTime) {
  Scene scene;
  {
    RequestPool pool(2);
    pool.post(
        [&scene] {
          scene.note("gate");
          scene.wait("gate");
        },
        Lane::costly, "g");
    ASSERT_TRUE(scene.saw("gate"));
    for (const char* name : {"a1", "a2", "a3", "a4"})
      pool.post(
          [&scene, name] {
            scene.note(name);
            if (std::string(name) == "a2") scene.wait("b posted");
          },
          Lane::costly, "a", 100);
    scene.open("gate");
    ASSERT_TRUE(scene.saw("a2"));
    pool.post([&scene] { scene.note("b"); }, Lane::costly, "b", 250);
    scene.open("b posted");
  }
  const std::vector<std::string> expected{"gate", "open gate", "a1", "a2", "open b posted", "a3", "b", "a4"};
  EXPECT_EQ(scene.seen(), expected);
}

// Until `done` holds (false after kLong: the test has failed).
template <class Done>
bool until(Done&& done) {
  const auto deadline = std::chrono::steady_clock::now() + kLong;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Once the lane has nothing waiting or running, it forgets every clock: a
// client that had a 1,000-row page (asked, or found by what the job did)
// then begins level with one new to the lane, and of their equal jobs its
// own, posted first, runs first.
TEST(RequestPoolShares, AnIdleLaneForgetsItsClocksAndWhatJobsDid) {
  for (const bool measured : {false, true}) {
    SCOPED_TRACE(measured ? "what the job did" : "rows asked");
    Scene scene;
    {
      RequestPool pool(2);
      if (measured)
        pool.post(
            [&] {
              scene.note("a page");
              pool.ended(50ms);
            },
            Lane::costly, "a", 1);
      else
        pool.post([&scene] { scene.note("a page"); }, Lane::costly, "a", 1000);
      ASSERT_TRUE(scene.saw("a page"));
      ASSERT_TRUE(until([&] { return pool.clocks_kept() == 0; }));
      pool.post(
          [&scene] {
            scene.note("gate");
            scene.wait("gate");
          },
          Lane::costly, "g");
      ASSERT_TRUE(scene.saw("gate"));
      pool.post([&scene] { scene.note("a"); }, Lane::costly, "a", 100);
      pool.post([&scene] { scene.note("b"); }, Lane::costly, "b", 100);
      scene.open("gate");
    }
    const std::vector<std::string> expected{"a page", "gate", "open gate", "a", "b"};
    EXPECT_EQ(scene.seen(), expected);
  }
}

// Clients new to the lane keep coming, one 1,000-row page each, each
// posted as the one before runs, while client x's second page waits
// (ending at 2,000 in virtual time, where each newcomer's ends 1,000 after
// the time it comes): the virtual time moves on with the pages taken, so x
// is reached after a few of them, not after all; and the lane keeps the
// clocks of a few clients, not of every one that came.
TEST(RequestPoolShares, ClientsNewToTheLaneDoNotHoldOneThatWaits) {
  constexpr int kNewcomers = 20;
  Scene scene;
  std::size_t most_clocks = 0;
  {
    RequestPool pool(2);
    std::function<void(int)> newcomer = [&](int i) {
      pool.post(
          [&, i] {
            scene.note("f" + std::to_string(i));
            if (i + 1 < kNewcomers) newcomer(i + 1);
            most_clocks = std::max(most_clocks, pool.clocks_kept());
          },
          Lane::costly, "f" + std::to_string(i), 1000);
    };
    pool.post(
        [&scene] {
          scene.note("gate");
          scene.wait("gate");
        },
        Lane::costly, "g");
    ASSERT_TRUE(scene.saw("gate"));
    pool.post([&scene] { scene.note("x1"); }, Lane::costly, "x", 1000);
    pool.post([&scene] { scene.note("x2"); }, Lane::costly, "x", 1000);
    newcomer(0);
    scene.open("gate");
    ASSERT_TRUE(scene.saw("f" + std::to_string(kNewcomers - 1)));
  }
  const std::vector<std::string> seen = scene.seen();
  const auto at = [&](const std::string& s) { return std::find(seen.begin(), seen.end(), s) - seen.begin(); };
  EXPECT_LT(at("x2"), at("f3"));
  EXPECT_LE(most_clocks, 3u);
}

// What a client's request is told to cost and the processor time it took.
struct Asked {
  std::uint64_t cost;
  std::chrono::microseconds took;
};
struct AskingClient {
  std::string name;
  std::vector<Asked> asks;
};

// One costly place, held by a gate's job while each client's first request
// is posted, in the order given; each request, as it ends, tells what it
// did (RequestPool::ended) and posts its client's next, as a client on one
// connection does. The order they ran in ("a1", "a2", ...).
std::vector<std::string> measured_order(const std::vector<AskingClient>& clients) {
  Scene scene;
  std::size_t all = 0;
  for (const AskingClient& c : clients) all += c.asks.size();
  RequestPool pool(2);
  std::function<void(const AskingClient&, std::size_t)> ask = [&](const AskingClient& c, std::size_t i) {
    pool.post(
        [&, i] {
          scene.note(c.name + std::to_string(i + 1));
          pool.ended(c.asks[i].took);
          if (i + 1 < c.asks.size()) ask(c, i + 1);
        },
        Lane::costly, c.name, c.asks[i].cost);
  };
  pool.post(
      [&scene] {
        scene.note("gate");
        scene.wait("gate");
      },
      Lane::costly, "g");
  EXPECT_TRUE(scene.saw("gate"));
  for (const AskingClient& c : clients) ask(c, 0);
  scene.open("gate");
  EXPECT_TRUE(until([&] { return scene.seen().size() == all + 2; }));
  pool.stop();
  std::vector<std::string> order = scene.seen();
  order.erase(order.begin(), order.begin() + 2);  // the gate's own
  return order;
}

// The charge rule alone: a told cost orders a job (held to 1 ... the
// most); each unit of it covers 1 ms (20 units of 50 us); what a job took
// beyond that is charged a unit for each 50 us, rounded down; work done
// elsewhere is charged whole; no charge is more than the most.
TEST(CostRule, RowsAskedOrderAJobAndTimeBeyondThemIsCharged) {
  static_assert(CostRule::kTimePerCost == 50us && CostRule::kTimeCovered == 1ms);
  constexpr std::uint64_t kMost = CostRule::kMostCost;
  struct Case {
    const char* what;
    std::uint64_t told;
    std::chrono::nanoseconds took;
    std::uint64_t ordered;
    std::uint64_t beyond;
    std::uint64_t elsewhere;  // of `took`, done for the client elsewhere
  };
  const Case cases[] = {
      {"a row that took what it covers", 1, 1ms, 1, 0, 20},
      {"a row that took less than a unit more", 1, 1ms + 49us, 1, 0, 20},
      {"a row that took one unit more", 1, 1050us, 1, 1, 21},
      {"a row that took 50 ms: 980 units more", 1, 50ms, 1, 980, 1000},
      {"100 rows that took 80 ms: charged their cost alone", 100, 80ms, 100, 0, 1600},
      {"100 rows that took 110 ms: 200 more", 100, 110ms, 100, 200, 2200},
      {"no rows counts as one", 0, 2ms, 1, 20, 40},
      {"more rows than the most count as the most", UINT64_MAX, 1ms, kMost, 0, 20},
      {"no time taken", 5, 0ns, 5, 0, 0},
      {"a time that went back counts as none", 5, -3ms, 5, 0, 0},
      {"an hour: the most, however long", 1, 1h, 1, kMost, kMost},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CostRule::ordered(c.told), c.ordered) << c.what;
    EXPECT_EQ(CostRule::beyond(c.told, c.took), c.beyond) << c.what;
    EXPECT_EQ(CostRule::elsewhere(c.took), c.elsewhere) << c.what;
  }
}

// A request's cost orders it before it runs, and covers 1 ms of processor
// time a unit; once it has run, its client's clock moves on by what it
// took beyond that (50 us to a unit), so the client's next requests begin
// that much later. One that took no more than its cost covers is charged
// its cost.
TEST(RequestPoolShares, AClientIsChargedWhatItsRequestsDid) {
  struct Case {
    const char* what;
    std::vector<AskingClient> clients;
    std::vector<std::string> order;
  };
  const std::vector<Case> cases = {
      {"requests told to cost 1 that took 50 ms (980 more) go behind another client's 20",
       {{"a", {{1, 50ms}, {1, 50ms}, {1, 50ms}}}, {"b", {{20, 1ms}, {20, 1ms}}}},
       {"a1", "b1", "b2", "a2", "a3"}},
      {"requests that took less than their cost covers are charged their cost",
       {{"a", {{100, 80ms}, {100, 80ms}}}, {"b", {{210, 1ms}}}},
       {"a1", "a2", "b1"}},
      {"what a request took beyond what its cost covers counts in full (10 ms: 200 more)",
       {{"a", {{100, 110ms}, {100, 110ms}}}, {"b", {{210, 1ms}}}},
       {"a1", "b1", "a2"}},
  };
  for (const Case& c : cases) EXPECT_EQ(measured_order(c.clients), c.order) << c.what;
}

// A client's clock that the virtual time has passed, and so forgotten,
// while its job ran still moves on by what the job took beyond its cost,
// from the job's end: a's next job (cost 1) goes behind b's of 20, where
// it would go first had nothing been charged.
TEST(RequestPoolShares, AForgottenClockMovesOnByWhatItsJobDid) {
  Scene scene;
  {
    RequestPool pool(4);
    ASSERT_EQ(pool.most_costly(), 2);
    pool.post(
        [&scene] {
          scene.note("gate");
          scene.wait("gate");
        },
        Lane::costly, "g");
    ASSERT_TRUE(scene.saw("gate"));
    // a's job (cost 1, ending at 1) holds the other place until told.
    pool.post(
        [&] {
          scene.note("a1");
          scene.wait("a1 ends");
          pool.ended(50ms);
          pool.post([&scene] { scene.note("a2"); }, Lane::costly, "a", 1);
          pool.post([&scene] { scene.note("b"); }, Lane::costly, "b", 20);
        },
        Lane::costly, "a", 1);
    ASSERT_TRUE(scene.saw("a1"));
    // c's jobs take the gate's place: the second begins at 5, past a's
    // clock; then h's job holds that place.
    pool.post([&scene] { scene.note("c1"); }, Lane::costly, "c", 5);
    pool.post([&scene] { scene.note("c2"); }, Lane::costly, "c", 5);
    pool.post(
        [&scene] {
          scene.note("h");
          scene.wait("h");
        },
        Lane::costly, "h", 100);
    scene.open("gate");
    ASSERT_TRUE(scene.saw("h"));
    scene.open("a1 ends");
    ASSERT_TRUE(scene.saw("a2"));
    scene.open("h");
  }
  const std::vector<std::string> seen = scene.seen();
  const auto at = [&](const std::string& s) { return std::find(seen.begin(), seen.end(), s) - seen.begin(); };
  EXPECT_LT(at("c2"), at("h"));
  EXPECT_LT(at("b"), at("a2"));
}

// Work done for a client elsewhere (an export's pages, read ahead on other
// threads) moves its clock on as its own jobs' work does: a's job goes
// behind b's of the same cost, posted after it. While the lane has
// nothing waiting or running it is charged to nobody; and the charge of a
// pool that has gone does nothing.
TEST(RequestPoolShares, WorkDoneElsewhereCountsForItsClient) {
  for (const bool idle : {false, true}) {
    SCOPED_TRACE(idle ? "charged while the lane is idle" : "charged while the lane is busy");
    Scene scene;
    std::function<void(std::chrono::nanoseconds)> charge_a;
    {
      RequestPool pool(2);
      charge_a = pool.charge_for("a");
      if (idle) charge_a(50ms);
      pool.post(
          [&scene] {
            scene.note("gate");
            scene.wait("gate");
          },
          Lane::costly, "g");
      ASSERT_TRUE(scene.saw("gate"));
      if (!idle) charge_a(50ms);
      pool.post([&scene] { scene.note("a"); }, Lane::costly, "a", 20);
      pool.post([&scene] { scene.note("b"); }, Lane::costly, "b", 20);
      scene.open("gate");
    }
    charge_a(50ms);
    const std::vector<std::string> charged{"gate", "open gate", "b", "a"};
    const std::vector<std::string> not_charged{"gate", "open gate", "a", "b"};
    EXPECT_EQ(scene.seen(), idle ? not_charged : charged);
  }
}

// A thread that has read its connection's next costly request runs it
// there only when no waiting job's span ends as soon or sooner: the
// thread's client (x) has a job of 1 running (its clock at 1), another
// client's job (y) waits.
TEST(RequestPoolShares, NextCostlyRequestRunsHereWhenItsSpanEndsFirst) {
  struct Case {
    const char* what;
    std::uint64_t here;     // the next request's cost
    std::uint64_t waiting;  // the waiting job's
    bool runs_here;
  };
  const Case cases[] = {
      {"a small next request before a large waiting one", 20, 1000, true},
      {"a large next request behind a small waiting one", 1000, 20, false},
      {"ending alike: the waiting one was posted first", 99, 100, false},
      {"ending just before it", 98, 100, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Scene scene;
    RequestPool pool(2);
    bool here = !c.runs_here;
    pool.post(
        [&] {
          scene.note("x");
          scene.wait("y posted");
          here = pool.run_here(Lane::costly, "x", c.here);
          if (here) scene.note("x again");
        },
        Lane::costly, "x", 1);
    ASSERT_TRUE(scene.saw("x"));
    pool.post([&scene] { scene.note("y"); }, Lane::costly, "y", c.waiting);
    scene.open("y posted");
    ASSERT_TRUE(scene.saw("y"));
    pool.stop();
    EXPECT_EQ(here, c.runs_here);
    // The job run here held the costly place: y waited for it.
    if (c.runs_here) {
      const std::vector<std::string> seen = scene.seen();
      EXPECT_LT(std::find(seen.begin(), seen.end(), "x again"), std::find(seen.begin(), seen.end(), "y"));
    }
  }
}

// A thread that has read its connection's next request itself runs it
// there (RequestPool::run_here) unless another client's costly job waits
// for its turn; a small request gives the thread's costly place to that
// job at once.
TEST(RequestPoolLanes, NextRequestOnTheSameThreadKeepsTheTurns) {
  Scene scene;
  RequestPool pool(2);
  bool costly_here = true, small_here = false;
  pool.post(
      [&] {
        scene.note("a");
        scene.wait("b posted");
        costly_here = pool.run_here(Lane::costly);
        small_here = pool.run_here(Lane::small);
        scene.saw("b ran");
      },
      Lane::costly, "a");
  ASSERT_TRUE(scene.saw("a"));
  pool.post([&scene] { scene.note("b ran"); }, Lane::costly, "b");
  scene.open("b posted");
  // b ran while a's job still ran (a waits for it).
  EXPECT_TRUE(scene.saw("b ran"));
  pool.stop();
  EXPECT_FALSE(costly_here);
  EXPECT_TRUE(small_here);
}

// With no other costly job waiting, the thread keeps (or takes) a costly
// place for its next costly request, and the place is then held: another
// client's costly job waits until the thread has done.
TEST(RequestPoolLanes, NextCostlyRequestRunsHereWhenNoneWaits) {
  Scene scene;
  RequestPool pool(2);
  bool here = false;
  pool.post(
      [&] {
        here = pool.run_here(Lane::costly);
        scene.note("a");
        scene.wait("a");
        scene.note("a done");
      },
      Lane::small);
  ASSERT_TRUE(scene.saw("a"));
  pool.post([&scene] { scene.note("b"); }, Lane::costly, "b");
  // An idle thread is there; the small job it would take runs at once, the
  // costly one does not start.
  pool.post([&scene] { scene.note("small"); });
  ASSERT_TRUE(scene.saw("small"));
  scene.open("a");
  ASSERT_TRUE(scene.saw("b"));
  pool.stop();
  EXPECT_TRUE(here);
  const std::vector<std::string> seen = scene.seen();
  const auto at = [&](const std::string& s) { return std::find(seen.begin(), seen.end(), s) - seen.begin(); };
  EXPECT_LT(at("a done"), at("b"));
}

// A thread waiting for its connection's next request (lingering), or lent
// while its handler waits for work elsewhere, gives its costly place to a
// costly job that waits.
TEST(RequestPoolLanes, LingeringOrLentThreadGivesItsCostlyPlaceUp) {
  for (const bool lend : {false, true}) {
    SCOPED_TRACE(lend ? "lent" : "lingering");
    Scene scene;
    RequestPool pool(2);
    pool.post(
        [&] {
          scene.note("a");
          scene.wait("b posted");
          if (lend) {
            const ThreadLent lent;
            scene.saw("b ran");
          } else {
            const bool lingers = pool.begin_linger();
            scene.saw("b ran");
            if (lingers) pool.end_linger();
          }
        },
        Lane::costly, "a");
    ASSERT_TRUE(scene.saw("a"));
    pool.post([&scene] { scene.note("b ran"); }, Lane::costly, "b");
    scene.open("b posted");
    EXPECT_TRUE(scene.saw("b ran"));
    pool.stop();
  }
}

// Two costly jobs lend their threads (their costly places go to two others)
// and their waits end while those two run: they wait for costly places
// again, so costly jobs run on at most two threads (the lane's share of
// four) throughout. The first costly place that comes free goes to one of
// them, ahead of a third costly job waiting to start.
TEST(RequestPoolLanes, ACostlyJobBackFromALentWaitTakesACostlyPlaceFirst) {
  Scene scene;
  RequestPool pool(4);
  ASSERT_EQ(pool.most_costly(), 2);
  for (const std::string name : {"a", "b"})
    pool.post(
        [&scene, name] {
          {
            const ThreadLent lent;
            scene.note(name + " lent");
            scene.wait(name + " back");
          }
          scene.note("after " + name);
          scene.wait("end");
        },
        Lane::costly, name);
  ASSERT_TRUE(scene.saw("a lent") && scene.saw("b lent"));
  for (const std::string name : {"c", "d"})
    pool.post(
        [&scene, name] {
          scene.note(name + " ran");
          scene.wait(name + " done");
        },
        Lane::costly, name);
  ASSERT_TRUE(scene.saw("c ran") && scene.saw("d ran"));
  scene.open("a back");
  scene.open("b back");
  // Both places are c's and d's: a and b wait.
  ASSERT_TRUE(wait_until([&] { return pool.returning() == 2; }, kLong));
  EXPECT_EQ(scene.count("after "), 0);
  pool.post([&scene] { scene.note("e ran"); }, Lane::costly, "e");
  scene.open("c done");
  ASSERT_TRUE(wait_until([&] { return scene.count("after ") > 0; }, kLong));
  EXPECT_EQ(scene.count("after "), 1);  // d holds the other place
  EXPECT_EQ(scene.count("e ran"), 0);
  scene.open("d done");
  EXPECT_TRUE(scene.saw("after a") && scene.saw("after b"));
  scene.open("end");
  EXPECT_TRUE(scene.saw("e ran"));
  pool.stop();
  EXPECT_EQ(pool.lent(), 0);
}

// A lent thread whose stand-in cannot be started (the system has no room
// for another thread: here a default stack no mapping can hold) leaves the
// pool as it was: its lent count comes down when the wait ends, and the job
// that waited for a thread runs once one is free.
TEST(RequestPoolLanes, AStandInThatCannotStartLeavesNothingLent) {
  Scene scene;
  RequestPool pool(1);
  pool.post([&] {
    scene.wait("second posted");
    pthread_attr_t usual;
    pthread_getattr_default_np(&usual);
    pthread_attr_t huge;
    pthread_attr_init(&huge);
    pthread_attr_setstacksize(&huge, std::size_t{1} << 46);
    pthread_setattr_default_np(&huge);
    {
      const ThreadLent lent;  // the pool tries to start a thread for the second job
      scene.note(pool.lent() == 1 && pool.threads() == 1 ? "lent alone" : "lent with another");
    }
    pthread_setattr_default_np(&usual);
    pthread_attr_destroy(&huge);
    pthread_attr_destroy(&usual);
    scene.note(pool.lent() == 0 ? "none lent" : "still lent");
  });
  pool.post([&] { scene.note("second ran"); });
  scene.open("second posted");
  EXPECT_TRUE(scene.saw("second ran"));
  EXPECT_EQ(scene.count("lent alone"), 1);
  EXPECT_EQ(scene.count("none lent"), 1);
  EXPECT_EQ(pool.lent(), 0);
  pool.stop();
}

// A server of two request threads (one costly place) whose costly
// requests, of each kind the route table can declare, wait at a gate:
// three connections ask for one, one of them runs and two wait their
// turn; a small request is answered meanwhile.
TEST(RequestLanesOnServer, SmallAnswerWhileCostlyRequestsWait) {
  struct Kind {
    const char* what;
    const char* target;
  };
  const Kind kinds[] = {{"a route with an answer cost", "/cost"},
                        {"a route marked costly", "/marked"},
                        {"a mount's costly request", "/mount/costly"}};
  for (const Kind& kind : kinds) {
    SCOPED_TRACE(kind.what);
    Scene scene;
    const auto gated = [&scene](const Request&) {
      scene.note("entered");
      scene.wait("gate");
      return Response::text("done");
    };
    RouteTable routes;
    routes.add({.method = "GET", .path = "/cost", .answer_cost = [](const Request&) { return std::size_t{1}; },
                .handler = gated});
    routes.add({.method = "GET", .path = "/marked", .costly = true, .handler = gated});
    routes.add({.method = "GET", .path = "/quick", .handler = [](const Request&) { return Response::text("ok"); }});
    routes.mount("/mount", gated, [](const Request& r) { return r.path() == "/mount/costly"; });
    ServerOptions options = engine_options();
    options.connection_threads = 2;
    const auto server = start_server(std::move(routes), options);

    std::vector<std::unique_ptr<testkit::RawClient>> costly;
    for (int i = 0; i < 3; ++i) {
      costly.push_back(std::make_unique<testkit::RawClient>(server->port()));
      ASSERT_TRUE(costly.back()->send("GET " + std::string(kind.target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    }
    ASSERT_TRUE(scene.saw("entered"));
    const http::Response quick = request(*server, "GET", "/quick");
    EXPECT_EQ(quick.status, 200);
    EXPECT_EQ(scene.count("entered"), 1);
    scene.open("gate");
    for (const auto& c : costly) {
      c->read(kLong, testkit::RawClient::answer_complete);
      EXPECT_EQ(c->status(), 200);
    }
    EXPECT_EQ(scene.count("entered"), 3);
  }
}

}  // namespace
