// The server's recognition queues: each client's own, bounded in pictures
// and megapixels, served in turn weighted by megapixels; the pixel budget of
// what runs; a full server queue where the client holding the most gives way.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <map>
#include <tuple>
#include <optional>
#include <string>
#include <vector>

#include "fixtures/crafted_pictures.h"
#include "fixtures/errors.h"
#include "server/core/recognition_admission.h"
#include "server/core/recognition_pool.h"

using namespace zantrel;
using namespace zantrel::server;

namespace {

constexpr int64_t MP = 1'000'000;
const std::string kBusyPlaces = "Server busy: too many requests waiting for recognition; retry later";
const std::string kBusyPixels = "Server busy: too many picture pixels in flight; retry later";

// Queues whose workers are the test: a picture handed to a worker waits in
// `started` until the test lets it end; each picture's end is written down.
class Queues {
 public:
  explicit Queues(AdmissionLimits limits, int workers = 1,
                  RecognitionAdmission::Now now = &RecognitionAdmission::Clock::now)
      : admission(now), workers_(workers) {
    admission.set_limits(limits);
    admission.set_runner([this] { return workers_; }, [this](std::function<void()> job) { started.push_back(job); });
  }

  // Queues picture `name` of `client`; the refusal's text, if refused.
  std::optional<std::string> add(const std::string& client, const std::string& name, int64_t pixels,
                                 RecognitionAdmission::Origin origin = {}) {
    try {
      tickets[name] = admission.enqueue(client, pixels,
                                        {.run = [this, name] {
                                           if (while_running) while_running(name);
                                           ran.push_back(name);
                                         },
                                         .drop = [this, name](std::exception_ptr why) {
                                           try {
                                             std::rethrow_exception(why);
                                           } catch (const std::exception& e) {
                                             dropped.push_back(name + ": " + e.what());
                                           }
                                         },
                                         .ended = [this, name] {
                                           if (when_ended) when_ended(name);
                                           ended.push_back(name);
                                         }},
                                        origin);
      return std::nullopt;
    } catch (const RecognitionBusy& e) {
      return e.what();
    } catch (const PictureOverPixelBudget& e) {
      return std::string("for good: ") + e.what();
    }
  }
  // Lets the oldest picture on a worker end.
  void end_one() {
    ASSERT_FALSE(started.empty());
    auto job = started.front();
    started.pop_front();
    job();
  }
  void end_all() {
    while (!started.empty()) end_one();
  }

  RecognitionAdmission admission;
  std::deque<std::function<void()>> started;
  std::vector<std::string> ran, dropped, ended;
  std::map<std::string, std::shared_ptr<RecognitionAdmission::Ticket>> tickets;
  std::function<void(const std::string&)> while_running;  // in each picture's run
  std::function<void(const std::string&)> when_ended;     // when a picture that ran is told ended

 private:
  int workers_;
};

TEST(RecognitionQueues, ClientsTakeTurnsWeightedByMegapixels) {
  struct Case {
    const char* what;
    std::vector<std::tuple<const char*, const char*, int64_t>> pictures;  // client, name, pixels, in arrival order
    std::vector<std::string> order;
  };
  const Case cases[] = {
      {"equal pictures: round robin, a newcomer after one picture of each busy client",
       {{"A", "a1", MP}, {"A", "a2", MP}, {"A", "a3", MP}, {"A", "a4", MP}, {"B", "b1", MP}, {"B", "b2", MP},
        {"C", "c1", 0}},
       {"a1", "b1", "c1", "a2", "b2", "a3", "a4"}},
      {"larger pictures wait for their megapixels' worth of turns",
       {{"A", "a1", 8 * MP}, {"A", "a2", 8 * MP}, {"A", "a3", 8 * MP}, {"B", "b1", MP / 3}, {"B", "b2", MP / 3},
        {"B", "b3", MP / 3}, {"B", "b4", MP / 3}},
       {"a1", "b1", "b2", "b3", "b4", "a2", "a3"}},
      {"a small picture goes before the large ones of however many busy clients",
       {{"A", "a1", 64 * MP}, {"B", "b1", 64 * MP}, {"C", "c1", 64 * MP}, {"D", "d1", 64 * MP}, {"E", "e1", 64 * MP},
        {"L", "l1", MP}},
       {"a1", "l1", "b1", "c1", "d1", "e1"}},
      {"a client alone is served without waiting for turns",
       {{"A", "a1", 100 * MP}, {"A", "a2", 100 * MP}},
       {"a1", "a2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Queues q({.pixels_in_flight = 256 * MP, .queued_pictures = 64, .client_pictures = 16, .client_pixels = 512 * MP});
    for (const auto& [client, name, pixels] : c.pictures) EXPECT_EQ(q.add(client, name, pixels), std::nullopt) << name;
    q.end_all();
    EXPECT_EQ(q.ran, c.order);
    EXPECT_EQ(q.admission.pictures_held(), 0);
  }
}

// Four clients each sending a picture of one megapixel again as soon as
// the last one ended, and a client with one of 8 megapixels: the large one
// waits for its megapixels' worth of turns, about 8 pictures of each of
// the others, and no longer, however long they keep sending.
TEST(RecognitionQueues, ALargePictureTakesItsTurnAmongSmallOnesThatKeepComing) {
  Queues q({.pixels_in_flight = 256 * MP, .queued_pictures = 64, .client_pictures = 16, .client_pixels = 512 * MP});
  for (int i = 0; i < 4; ++i) ASSERT_EQ(q.add("S" + std::to_string(i), "S" + std::to_string(i) + "-0", MP), std::nullopt);
  ASSERT_EQ(q.add("L", "large", 8 * MP), std::nullopt);
  int sent = 0;
  q.when_ended = [&](const std::string& name) {
    if (name == "large" || sent >= 400) return;
    const std::string client = name.substr(0, name.find('-'));
    EXPECT_EQ(q.add(client, client + "-" + std::to_string(++sent), MP), std::nullopt);
  };
  q.end_all();
  const auto at = std::find(q.ran.begin(), q.ran.end(), "large") - q.ran.begin();
  EXPECT_GE(at, 28) << "its megapixels' worth of turns";
  EXPECT_LE(at, 40) << "not behind every small picture that came";
  EXPECT_EQ(q.ran.size(), 405u);
}

TEST(RecognitionQueues, EachClientsQueueIsBoundedInPicturesAndMegapixels) {
  Queues q({.pixels_in_flight = 100 * MP, .queued_pictures = 64, .client_pictures = 3, .client_pixels = 50 * MP});
  // A client's first picture only needs to fit the pixel budget.
  EXPECT_EQ(q.add("A", "a1", 80 * MP), std::nullopt);
  EXPECT_EQ(q.add("A", "a2", MP), kBusyPixels);  // 81 of its 50 megapixels
  EXPECT_EQ(q.add("B", "b1", 20 * MP), std::nullopt);
  EXPECT_EQ(q.add("B", "b2", 20 * MP), std::nullopt);
  EXPECT_EQ(q.add("B", "b3", 20 * MP), kBusyPixels);
  EXPECT_EQ(q.add("B", "b3", 0), std::nullopt);
  EXPECT_EQ(q.add("B", "b4", 0), kBusyPlaces);  // its three pictures
  // More than the budget itself: no wait makes room for it.
  EXPECT_EQ(q.add("C", "c1", 101 * MP),
            "for good: Picture too large for this server: its 101000000 pixels are more than the 100000000 pixels "
            "in flight that server.megapixels_in_flight allows");
  EXPECT_EQ(q.admission.pictures_of("B"), 3);
  // What has ended is room again.
  q.end_one();
  EXPECT_EQ(q.add("A", "a2", 40 * MP), std::nullopt);
  q.end_all();
  // A, idle since a1 ended, comes back as a new client: virtual time has
  // moved on by a1's 80 megapixels shared with B, which was waiting, so
  // its 40 megapixels end after B's pictures that waited.
  EXPECT_EQ(q.ran, (std::vector<std::string>{"a1", "b1", "b2", "b3", "a2"}));
  EXPECT_TRUE(q.dropped.empty());
}

TEST(RecognitionQueues, ThePixelBudgetCountsOnlyWhatRuns) {
  // Four workers, 10 megapixels at once: a second 6-megapixel picture waits
  // for the first to end, though workers are free; small ones meanwhile
  // wait their turn behind it.
  Queues q({.pixels_in_flight = 10 * MP, .queued_pictures = 64, .client_pictures = 8, .client_pixels = 100 * MP}, 4);
  EXPECT_EQ(q.add("A", "a1", 6 * MP), std::nullopt);
  EXPECT_EQ(q.add("B", "b1", 6 * MP), std::nullopt);  // waiting: not counted
  EXPECT_EQ(q.admission.pixels_running(), 6 * MP);
  EXPECT_EQ(q.admission.pictures_waiting(), 1);
  EXPECT_EQ(q.started.size(), 1u);
  q.end_one();
  EXPECT_EQ(q.admission.pixels_running(), 6 * MP);
  EXPECT_EQ(q.started.size(), 1u);
  q.end_all();
  EXPECT_EQ(q.ran, (std::vector<std::string>{"a1", "b1"}));
  EXPECT_EQ(q.admission.pixels_running(), 0);
}

TEST(RecognitionQueues, AFullServerQueueMakesTheClientHoldingTheMostGiveWay) {
  Queues q({.pixels_in_flight = 100 * MP, .queued_pictures = 4, .client_pictures = 8, .client_pixels = 100 * MP});
  for (const char* name : {"a1", "a2", "a3"}) EXPECT_EQ(q.add("A", name, MP), std::nullopt);
  EXPECT_EQ(q.add("B", "b1", MP), std::nullopt);
  // Full: a client holding none takes the place of A's newest waiting
  // picture (A holds three); a1 runs and stays.
  EXPECT_EQ(q.add("C", "c1", MP), std::nullopt);
  EXPECT_EQ(q.dropped, (std::vector<std::string>{"a3: " + kBusyPlaces}));
  // Now A holds two, B and C one each: nobody holds two more than B.
  EXPECT_EQ(q.add("B", "b2", MP), kBusyPlaces);
  EXPECT_EQ(q.add("D", "d1", MP), std::nullopt);  // A's a2 gives way
  EXPECT_EQ(q.dropped.size(), 2u);
  EXPECT_EQ(q.add("E", "e1", MP), kBusyPlaces);  // A's one left is running
  q.end_all();
  EXPECT_EQ(q.ran, (std::vector<std::string>{"a1", "b1", "c1", "d1"}));
  EXPECT_EQ(q.admission.pictures_held(), 0);
}

TEST(RecognitionQueues, APictureNotStartedIsWithdrawnOrGivesWayAndGivesItsPlaceBackAtOnce) {
  Queues q({.pixels_in_flight = 100 * MP, .queued_pictures = 8, .client_pictures = 8, .client_pixels = 100 * MP});
  EXPECT_EQ(q.add("A", "a1", 2 * MP), std::nullopt);
  EXPECT_EQ(q.add("A", "a2", 2 * MP), std::nullopt);
  EXPECT_EQ(q.add("B", "b1", MP), std::nullopt);
  // a1 is handed to the worker, not started: withdrawn, its place and
  // pixels are free at once and the next picture goes to the worker.
  EXPECT_TRUE(q.tickets["a1"]->withdraw());
  EXPECT_FALSE(q.tickets["a1"]->withdraw());  // once
  EXPECT_EQ(q.admission.pictures_of("A"), 1);
  EXPECT_EQ(q.admission.pictures_waiting(), 1);
  // a2 waits in its queue; it gives way to another client's memory: the
  // same, but answered as a refusal (it may be sent again).
  EXPECT_TRUE(q.tickets["a2"]->give_way());
  EXPECT_FALSE(q.tickets["a2"]->withdraw());
  EXPECT_EQ(q.admission.pixels_running(), MP);  // b1's alone
  // One that runs is neither withdrawn nor gives way: it runs to its end.
  q.while_running = [&](const std::string& name) {
    EXPECT_FALSE(q.tickets[name]->withdraw());
    EXPECT_FALSE(q.tickets[name]->give_way());
  };
  q.end_all();
  EXPECT_EQ(q.ran, (std::vector<std::string>{"b1"}));
  const std::string gone = JobWithdrawn().what();
  EXPECT_EQ(q.dropped, (std::vector<std::string>{"a1: " + gone, "a2: " + kBusyPlaces}));
  EXPECT_EQ(q.admission.pictures_held(), 0);
  EXPECT_FALSE(q.tickets["b1"]->withdraw());
}

TEST(RecognitionQueues, APictureThatRanIsToldEndedOnceItsPlaceAndPixelsAreFree) {
  // One picture of a client at once and one picture's pixels in flight: a
  // client told its picture has ended holds nothing of it any more, and its
  // next picture is taken at once.
  Queues q({.pixels_in_flight = MP, .queued_pictures = 8, .client_pictures = 1, .client_pixels = 100 * MP});
  EXPECT_EQ(q.add("A", "a1", MP), std::nullopt);
  EXPECT_EQ(q.add("A", "a2", MP), kBusyPlaces);  // a1 holds A's one place
  q.when_ended = [&](const std::string& name) {
    EXPECT_EQ(q.admission.pictures_of("A"), 0) << name;
    EXPECT_EQ(q.admission.pixels_running(), 0) << name;
    if (name == "a1") {
      EXPECT_EQ(q.add("A", "a2", MP), std::nullopt);
    }
  };
  q.end_all();
  EXPECT_EQ(q.ran, (std::vector<std::string>{"a1", "a2"}));
  EXPECT_EQ(q.ended, q.ran);
  EXPECT_TRUE(q.dropped.empty());
}

// The clock of the turns, set by the tests that script them.
RecognitionAdmission::Clock::time_point test_time{};
RecognitionAdmission::Clock::time_point test_now() { return test_time; }

// A step of a script on the test's clock, `at` seconds in: a picture of
// one megapixel sent (a request of its own, sent then; one whose request
// began `began` seconds in; or a batch's later picture, whose refusal is
// no request's answer), and whether it is taken; or, without a client, the
// picture on the worker ending.
struct Step {
  enum Sent { request, item };
  double at;
  const char* client = nullptr;
  const char* name = "";
  bool taken = false;
  Sent sent = request;
  double began = -1;  // -1: when it is sent
};
constexpr bool in = true, refused = false;

struct Script {
  const char* what;
  int64_t queue;  // the server's queue (one worker)
  std::vector<Step> steps;
  std::vector<std::string> ran;  // once every picture has ended
};

void play(const Script& script) {
  SCOPED_TRACE(script.what);
  const auto start = RecognitionAdmission::Clock::now();
  test_time = start;
  const auto at = [&](double s) {
    return start + std::chrono::duration_cast<RecognitionAdmission::Clock::duration>(std::chrono::duration<double>(s));
  };
  Queues q({.pixels_in_flight = 100 * MP, .queued_pictures = script.queue, .client_pictures = 8,
            .client_pixels = 100 * MP},
           1, &test_now);
  for (const Step& step : script.steps) {
    test_time = at(step.at);
    if (!step.client) {
      q.end_one();
      continue;
    }
    RecognitionAdmission::Origin origin{.refusal_answered = step.sent == Step::request};
    if (step.began >= 0) origin.began = at(step.began);
    const std::optional<std::string> refusal = q.add(step.client, step.name, MP, origin);
    EXPECT_EQ(!refusal, step.taken) << step.name << " at " << step.at << " s: " << refusal.value_or("taken");
    if (refusal) {
      EXPECT_EQ(*refusal, kBusyPlaces) << step.name;
    }
  }
  q.end_all();
  EXPECT_EQ(q.ran, script.ran);
  EXPECT_EQ(q.admission.pictures_held(), 0);
}

TEST(RecognitionQueues, ClientsRefusedAtAFullQueueTakeTurnsForThePlacesThatFree) {
  const Script scripts[] = {
      {"a place that frees is held for the client refused before, not taken by one just served sending again",
       2,
       {{0, "A", "a1", in},
        {0, "B", "b1", in},
        {0, "C", "c1", refused},
        {0.5},  // a1 ends: b1 runs, one place free
        {0.5, "A", "a2", refused},
        {1.0, "C", "c2", in}},
       {"a1", "b1", "c2"}},
      {"a client back before its Retry-After loses its turn, and is given none for a minute",
       2,
       {{0, "A", "a1", in},
        {0, "B", "b1", in},
        {0, "C", "c1", refused},
        {0.5, "C", "c2", refused},
        {0.5},
        {0.6, "D", "d1", in},
        {1.0, "C", "c3", refused},
        {1.1},
        {1.2, "E", "e1", in},
        {61.0, "C", "c4", refused},
        {61.5},
        {61.6, "F", "f1", refused, Step::item},
        {62.1, "C", "c5", in}},
       {"a1", "b1", "d1", "e1", "c5"}},
      {"clients come back in the order they were refused; refused again, a client keeps its turn",
       2,
       {{0, "A", "a1", in},
        {0, "B", "b1", in},
        {0, "C", "c1", refused},
        {0.1, "D", "d1", refused},
        {1.0},
        {1.1, "D", "d2", refused},  // C's place comes first
        {1.2, "C", "c2", in},
        {1.5},
        {1.6, "E", "e1", refused},  // D's place, its Retry-After from its second refusal
        {2.1, "D", "d3", in}},
       {"a1", "b1", "c2", "d3"}},
      {"a newcomer waits only for the clients in the line before it: one served that sends again at once, and "
       "then comes back at its Retry-After, stays behind it and behind those refused before it",
       2,
       {{0, "A", "a1", in},
        {0, "B", "b1", in},
        {0, "N", "n1", refused},
        {0.1, "C", "c1", refused},
        {0.5},                      // a1 ends: b1 runs, the place free is held for N
        {0.5, "A", "a2", refused},  // A, just served, sends again at once: a turn behind N and C
        {1.0, "N", "n2", in},
        {1.1, "C", "c2", refused},  // the queue full again: C keeps its turn, first now
        {1.5},
        {1.5, "A", "a3", refused},  // at its Retry-After, but C's place comes first
        {2.1, "C", "c3", in}},
       {"a1", "b1", "n2", "c3"}},
      {"a picture of a request begun before the refusal neither takes nor loses the turn",
       2,
       {{0, "A", "a1", in},
        {0, "B", "b1", in},
        {0.2, "C", "c1", refused},
        {0.5},
        {0.5, "C", "c2", refused, Step::item, 0.1},
        {0.6, "E", "e1", refused, Step::item},
        {1.2, "C", "c3", refused, Step::item, 0.1},
        {1.3, "C", "c4", in}},
       {"a1", "b1", "c4"}},
      {"a client just served that sends again at once, and the last of a line back at Retry-After, wait behind "
       "the whole line, beyond half the queue",
       8,
       {{0, "A", "a1", in},       {0, "B", "b1", in},       {0, "C", "c1", in},       {0, "D", "d1", in},
        {0, "E", "e1", in},       {0, "F", "f1", in},       {0, "G", "g1", in},       {0, "H", "h1", in},
        {0, "I", "i1", refused},  {0, "J", "j1", refused},  {0, "K", "k1", refused},  {0, "L", "l1", refused},
        {0, "M", "m1", refused},  {0, "N", "n1", refused},  {1.0, "I", "i2", refused}, {1.0, "J", "j2", refused},
        {1.0, "K", "k2", refused}, {1.0, "L", "l2", refused}, {1.0, "M", "m2", refused}, {1.0, "N", "n2", refused},
        {1.5},                    {1.5},                    {1.5},                    {1.5},
        {1.5},                    // five ended: three places held, six turns back at Retry-After
        {1.5, "A", "a2", refused},  // behind all six
        {2.0, "N", "n3", refused},  // behind the five before it
        {2.0, "I", "i3", in},     {2.0, "J", "j3", in},     {2.0, "K", "k3", in},     {2.0, "L", "l3", in},
        {2.0, "M", "m3", in}},
       {"a1", "b1", "c1", "d1", "e1", "f1", "g1", "h1", "i3", "j3", "k3", "l3", "m3"}},
      {"a client taking its turn runs before the clients behind it in the line that came back first",
       4,
       {{0, "A", "a1", in},
        {0, "B", "b1", in},
        {0, "C", "c1", in},
        {0, "D", "d1", in},
        {0, "N", "n1", refused},
        {0.1, "F", "f1", refused},
        {0.5},
        {0.6},                   // two places free: N's, and then F's
        {1.1, "F", "f2", in},    // at its Retry-After, before N is back
        {1.2, "N", "n2", in}},   // 0.2 s after its own
       {"a1", "b1", "c1", "d1", "n2", "f2"}},
      {"turns whose clients are away (not back within 3 s of their Retry-After) hold at most half the queue",
       8,
       {{0, "A", "a1", in},       {0, "B", "b1", in},       {0, "C", "c1", in},       {0, "D", "d1", in},
        {0, "E", "e1", in},       {0, "F", "f1", in},       {0, "G", "g1", in},       {0, "H", "h1", in},
        {0, "I", "i1", refused},  {0, "J", "j1", refused},  {0, "K", "k1", refused},  {0, "L", "l1", refused},
        {0, "M", "m1", refused},  {0, "N", "n1", refused},  {1.0, "I", "i2", refused}, {1.0, "J", "j2", refused},
        {1.0, "K", "k2", refused}, {5.5},                   {5.5},                    {5.5},
        {5.5},                    {5.5},                    // three places held, no turn's client back
        {5.5, "Y", "y1", in},     {5.5, "Z", "z1", refused}},
       {"a1", "b1", "c1", "d1", "e1", "f1", "g1", "h1", "y1"}},
      {"at most half the server's queue is held for turns",
       4,
       {{0, "A", "a1", in},
        {0, "B", "b1", in},
        {0, "C", "c1", in},
        {0, "D", "d1", in},
        {0, "E", "e1", refused},
        {0, "F", "f1", refused},
        {0, "G", "g1", refused},
        {0.5},
        {0.5, "H", "h1", refused, Step::item},
        {0.6},
        {0.6, "H", "h2", refused, Step::item},
        {0.7},
        {0.7, "H", "h3", in, Step::item}},
       {"a1", "b1", "c1", "d1", "h3"}},
  };
  for (const Script& script : scripts) play(script);
}

TEST(RecognitionQueues, ATurnLapsesWhenItsClientDoesNotComeBackInTime) {
  // A client refused once, twice or three times (coming back at each
  // Retry-After to a queue still full) and then not again: the place held
  // for it stays held for 16, 18 and 22 s after its last refusal, as long
  // as a client doubling its wait, with randomness, takes to come back and
  // send its picture over a slow link.
  struct Case {
    int refusals;
    double lasts;
  };
  for (const Case& c : {Case{1, 16}, Case{2, 18}, Case{3, 22}}) {
    SCOPED_TRACE(c.refusals);
    std::vector<Step> steps = {{0, "A", "a1", in}, {0, "B", "b1", in}};
    double last = 0;
    for (int i = 0; i < c.refusals; ++i) steps.push_back({last = i, "C", i ? "c-again" : "c1", refused});
    steps.push_back({last + 0.5});
    steps.push_back({last + c.lasts - 0.1, "D", "d1", refused, Step::item});
    steps.push_back({last + c.lasts + 0.1, "D", "d2", in, Step::item});
    play({"", 2, steps, {"a1", "b1", "d2"}});
  }
}

TEST(RecognitionQueues, PixelsComeFromThePictureHeader) {
  struct Case {
    const char* what;
    std::string bytes;
    int64_t pixels;
  };
  const Case cases[] = {
      {"GIF screen", testkit::gif_claiming(13000, 13000), 169'000'000},
      {"PNG header", testkit::png_claiming(9000, 9000), 81'000'000},
      {"over the single-picture limit", testkit::png_claiming(20000, 20000), 0},
      {"no picture", "0123456789", 0},
      {"nothing", "", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(RecognitionAdmission::pixels_of(c.bytes), c.pixels) << c.what;
}

}  // namespace

