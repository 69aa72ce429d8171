// The rules of a download fetched for a client (url_fetch_rules.h) as
// tables: each row the case it shows and what the rule makes of it.
#include "server/http/url_fetch_rules.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "server/http/block_text.h"
#include "server/http/fetched_bytes.h"

using namespace zantrel;
using namespace zantrel::web;
using namespace zantrel::web::detail;
using namespace zantrel::web::detail::fetch_rules;

namespace {

constexpr std::size_t KiB = 1024;
constexpr std::size_t MiB = 1024 * KiB;
constexpr std::size_t kShare = 128 * MiB;  // a client's share at the defaults

TEST(UrlFetchRules, AFetchStartsOnlyWhileItsClientsShareHasRoomForItsDownload) {
  struct Case {
    const char* why;
    std::size_t client_holds;
    bool starts;
  };
  const Case cases[] = {
      {"a client holding nothing", 0, true},
      {"a client holding some", 100 * MiB, true},
      {"room for the download exactly", kShare - kDownloadCost, true},
      {"a byte short of it", kShare - kDownloadCost + 1, false},
      {"a share full (its bodies, downloads and lookups)", 8192 * 16 * KiB, false},
      {"past the share (charged what had come)", kShare + MiB, false},
  };
  for (const Case& c : cases) EXPECT_EQ(starts_within_share(c.client_holds, kShare), c.starts) << c.why;
}

// A client's lookups on a loop are charged together: the channel they
// share (another for each 4,096) and their bytes, never a step each; a
// lookup starts while the client's share has room for what it adds.
TEST(UrlFetchRules, AClientsLookupsAreChargedTheirChannelAndTheirBytes) {
  struct Case {
    const char* why;
    std::size_t lookups;
    std::size_t hold;
  };
  const Case cases[] = {
      {"none", 0, 0},
      {"one: the channel and its bytes", 1, 77 * KiB},
      {"4,096 on one channel", 4096, 76 * KiB + 4096 * KiB},
      {"one more: a second channel", 4097, 2 * 76 * KiB + 4097 * KiB},
  };
  for (const Case& c : cases) EXPECT_EQ(lookups_hold(c.lookups), c.hold) << c.why;
  EXPECT_TRUE(starts_within_share(kShare - 77 * KiB, kShare, lookups_hold(1)));
  EXPECT_FALSE(starts_within_share(kShare - 77 * KiB + 1, kShare, lookups_hold(1)));
}

TEST(UrlFetchRules, BytesAreKeptWithinTheShareAndTheAnnouncedLength) {
  struct Case {
    const char* why;
    std::size_t kept, arriving;
    std::optional<std::size_t> announced;
    bool kept_too;
  };
  const Case cases[] = {
      {"the first bytes", 0, 16 * KiB, std::nullopt, true},
      {"up to the share", kShare - 16 * KiB, 16 * KiB, std::nullopt, true},
      {"past the share", kShare - 16 * KiB, 16 * KiB + 1, std::nullopt, false},
      {"an announced length that fits (as it is announced)", 0, 16 * MiB, std::nullopt, true},
      {"an announced length past the share (as it is announced)", 0, kShare + 1, std::nullopt, false},
      {"the last bytes of the announced length", 16 * MiB - 100, 100, 16 * MiB, true},
      {"more than announced", 16 * MiB - 100, 101, 16 * MiB, false},
  };
  for (const Case& c : cases) EXPECT_EQ(may_keep(c.kept, c.arriving, kShare, c.announced), c.kept_too) << c.why;
}

TEST(UrlFetchRules, TheLeaseHoldsWhatTheBytesTakeOnceKept) {
  constexpr std::size_t kHuge = FetchedBytes::kHugePage, kChunk = FetchedBytes::kWaitChunk;
  struct Case {
    const char* why;
    std::size_t kept, arriving;
    Keeping keeping;
    std::size_t holds;
  };
  const Case cases[] = {
      {"an announced picture in a text: its text up to these bytes", 300 * KiB, 16 * KiB, {.announced = MiB},
       316 * KiB},
      {"its first bytes", 0, 16 * KiB, {.announced = MiB}, 16 * KiB},
      // A mapped picture: the bytes of its first huge page wait in chunks
      // until it is whole, then move into it; those after go into their
      // huge pages as they come (each taken whole), unless every page's
      // bytes wait (its download held one ahead too long).
      {"a mapped picture's first bytes: in a chunk, no huge page", 0, 16 * KiB,
       {.announced = 16 * MiB, .mapped = true}, 16 * KiB + kChunk},
      {"within its first huge page: its chunks, these bytes and a chunk more", MiB, 16 * KiB,
       {.announced = 16 * MiB, .mapped = true, .blocks_footprint = MiB + 8 * KiB},
       MiB + 8 * KiB + 16 * KiB + kChunk},
      {"filling that huge page: it too, taken before its chunks are let go", kHuge - 16 * KiB, 16 * KiB,
       {.announced = 16 * MiB, .mapped = true, .blocks_footprint = kHuge}, kHuge + kHuge + 16 * KiB + kChunk},
      {"across into the next: that one whole too, ahead of its bytes", kHuge - 8 * KiB, 16 * KiB,
       {.announced = 16 * MiB, .mapped = true, .blocks_footprint = kHuge}, 2 * kHuge + kHuge + 8 * KiB + kChunk},
      {"a later huge page: those before and it, whole", 5 * MiB, 16 * KiB, {.announced = 16 * MiB, .mapped = true},
       3 * kHuge},
      {"a later huge page, every page's bytes waiting: those before and its chunks", 5 * MiB, 16 * KiB,
       {.announced = 16 * MiB, .mapped = true, .blocks_footprint = MiB + 4 * KiB, .every_page_waits = true},
       2 * kHuge + MiB + 4 * KiB + 16 * KiB + kChunk},
      {"filling it, every page's bytes waiting", 4 * MiB - 8 * KiB, 16 * KiB,
       {.announced = 16 * MiB, .mapped = true, .blocks_footprint = kHuge, .every_page_waits = true},
       2 * kHuge + kHuge + 16 * KiB + kChunk},
      {"past the last whole huge page: ordinary pages as written", 3 * MiB, 16 * KiB,
       {.announced = 3 * MiB + 100 * KiB, .mapped = true}, 3 * MiB + 16 * KiB},
      {"its last bytes short of a page", 3 * MiB + 90 * KiB, 10 * KiB - 100,
       {.announced = 3 * MiB + 100 * KiB - 100, .mapped = true}, 3 * MiB + 100 * KiB},
      {"the picture's end in a whole huge page (its length rounded to pages ends it): that page whole",
       4 * MiB - 17 * KiB, 16 * KiB, {.announced = 4 * MiB - KiB, .mapped = true}, 4 * MiB},
      {"the same, every page's bytes waiting: its chunks too until they move", 4 * MiB - 17 * KiB, 16 * KiB,
       {.announced = 4 * MiB - KiB, .mapped = true, .blocks_footprint = 2 * MiB, .every_page_waits = true},
       4 * MiB + 2 * MiB + 16 * KiB + kChunk},
      {"blocks: theirs, these bytes and a block more", 100 * KiB, 16 * KiB,
       {.announced = std::nullopt, .blocks_footprint = 128 * KiB},
       128 * KiB + 16 * KiB + BlockText::kBlock},
      {"no block yet", 0, 16 * KiB, {.announced = std::nullopt, .blocks_footprint = 0}, 16 * KiB + BlockText::kBlock},
  };
  for (const Case& c : cases) EXPECT_EQ(holds_with(c.kept, c.arriving, c.keeping), c.holds) << c.why;
  // Once bytes have moved into their huge page: what the bytes take, the
  // download's own cost at least.
  EXPECT_EQ(holds_once_moved(kHuge + kChunk), kHuge + kChunk);
  EXPECT_EQ(holds_once_moved(0), kDownloadCost);
}

// The bytes of `bytes`' mapping of `length` bytes whose pages are in
// memory (mincore).
std::size_t resident(const FetchedBytes& bytes, std::size_t length) {
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  std::vector<unsigned char> in((length + page - 1) / page);
  EXPECT_EQ(::mincore(const_cast<char*>(bytes.view().data()), length, in.data()), 0);
  return static_cast<std::size_t>(std::count_if(in.begin(), in.end(), [](unsigned char c) { return c & 1; })) * page;
}

// A picture's own mapping: aligned to huge pages, its bytes as written.
// Nothing of it is touched until its first huge page's bytes have all come
// (they wait in chunks as small as what came); those after go into their
// huge pages as they come, until its owner has it give back the one it
// holds ahead of its bytes, and from then on every page's bytes wait until
// it is whole. Its end past its last whole huge page is in ordinary pages
// as its bytes come. Below kMappedFrom a text.
TEST(UrlFetchRules, ALargePictureIsWrittenIntoAMappingOfItsOwn) {
  FetchedBytes small = FetchedBytes::with_room_for(FetchedBytes::kMappedFrom - 1);
  EXPECT_FALSE(small.mapped());
  constexpr std::size_t kLength = 5 * MiB + 3, kHuge = FetchedBytes::kHugePage, kChunk = FetchedBytes::kWaitChunk;
  FetchedBytes large = FetchedBytes::with_room_for(kLength);
  ASSERT_TRUE(large.mapped());
  EXPECT_EQ(large.memory(), 0u);
  std::string expected;
  int letter = 0;
  // Pieces of 64 KiB + 1 up to `to`, each of its own letter, then `check`.
  const auto add_up_to = [&](std::size_t to, const std::function<void(FetchedBytes::Added)>& check) {
    while (large.size() < to) {
      const std::string piece(std::min<std::size_t>(64 * KiB + 1, to - large.size()),
                              static_cast<char>('a' + letter++ % 26));
      expected += piece;
      check(large.append(piece));
    }
  };
  add_up_to(kHuge - 1, [&](FetchedBytes::Added added) {
    EXPECT_FALSE(added.moved || added.ahead);
    EXPECT_EQ(resident(large, kLength), 0u) << large.size();
    EXPECT_EQ(large.memory(), large.waiting_memory());
    EXPECT_GE(large.waiting_memory(), large.size());
    EXPECT_LT(large.waiting_memory(), large.size() + 2 * kChunk);
  });
  add_up_to(3 * MiB, [&](FetchedBytes::Added added) {
    // The first huge page whole, and the next held ahead of its bytes.
    EXPECT_EQ(added.moved, large.size() < kHuge + 64 * KiB + 1);
    EXPECT_EQ(added.ahead, large.size() < kHuge + 64 * KiB + 1);
    EXPECT_TRUE(large.holds_ahead());
    EXPECT_EQ(large.waiting_memory(), 0u);
    EXPECT_EQ(large.memory(), 2 * kHuge);
    // (That huge page, or where the kernel had none to give, its pages
    // written.)
    EXPECT_GE(resident(large, kLength), large.size());
    EXPECT_LE(resident(large, kLength), 2 * kHuge);
  });
  large.wait_from_now();
  EXPECT_FALSE(large.holds_ahead());
  EXPECT_EQ(resident(large, kLength), kHuge);
  EXPECT_GE(large.waiting_memory(), MiB);
  EXPECT_EQ(large.memory(), kHuge + large.waiting_memory());
  add_up_to(2 * kHuge - 1, [&](FetchedBytes::Added added) {
    EXPECT_FALSE(added.moved || added.ahead);
    EXPECT_EQ(resident(large, kLength), kHuge) << large.size();
  });
  add_up_to(kLength, [&](FetchedBytes::Added) {
    EXPECT_FALSE(large.holds_ahead());
    EXPECT_EQ(resident(large, kLength), large.memory()) << large.size();
  });
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(large.view().data()) % FetchedBytes::kHugePage, 0u);
  EXPECT_TRUE(large.view() == expected);
  EXPECT_EQ(large.memory(), 5 * MiB + 4 * KiB);  // (its length in pages: less than three huge pages)
  FetchedBytes moved = std::move(large);
  EXPECT_TRUE(moved.view() == expected);
  EXPECT_EQ(large.size(), 0u);

  // A download shorter than its announced length: what waited moves in at
  // its end, into the huge page it was for.
  FetchedBytes shorter = FetchedBytes::with_room_for(kLength);
  const std::string some(kHuge - 5, 'q');
  shorter.append(some);
  EXPECT_EQ(resident(shorter, kLength), 0u);
  shorter.finish();
  EXPECT_TRUE(shorter.view() == some);
  EXPECT_EQ(shorter.waiting_memory(), 0u);
  EXPECT_EQ(shorter.memory(), kHuge);
  EXPECT_GE(resident(shorter, kLength), kHuge - 4 * KiB);
  EXPECT_LE(resident(shorter, kLength), kHuge);
}

TEST(UrlFetchRules, ADownloadPausesWhileItsRoomIsMadeAndGivesUpOnlyInThatPause) {
  EXPECT_EQ(take_on(BudgetLease::Grant::granted), http::Take::all);
  EXPECT_EQ(take_on(BudgetLease::Grant::waiting), http::Take::later);
  EXPECT_EQ(take_on(BudgetLease::Grant::refused), http::Take::stop);
  struct Case {
    const char* why;
    bool paused;
    std::uint64_t pauses, this_wait;
    bool gives_up;
  };
  const Case cases[] = {
      {"still in the pause its time limit is for", true, 3, 3, true},
      {"its room came: going on", false, 3, 3, false},
      {"paused again since (a later pause has its own limit)", true, 4, 3, false},
      {"going on after a later pause", false, 4, 3, false},
  };
  for (const Case& c : cases) EXPECT_EQ(gives_up_waiting(c.paused, c.pauses, c.this_wait), c.gives_up) << c.why;
}

TEST(UrlFetchRules, WhatADownloadsEndMakesOfItsRequest) {
  struct Case {
    const char* why;
    EndState state;
    Ending ending;
  };
  const Case cases[] = {
      {"whole", {}, Ending::whole},
      {"its check or transfer failed (before anything else)",
       {.failed = true, .stop = Stop::client_gone, .server_stopping = true, .beyond = true}, Ending::failed},
      {"the server stopping", {.server_stopping = true}, Ending::stopping},
      {"its client gone, the server stopping since", {.stop = Stop::client_gone, .server_stopping = true},
       Ending::client_gone},
      {"given way for room", {.stop = Stop::gave_way}, Ending::busy},
      {"given way, too slow to go on anyway", {.stop = Stop::gave_way, .too_slow = true}, Ending::too_slow_for_room},
      {"past its client's share", {.beyond = true}, Ending::beyond_share},
      {"past its share, the server stopping", {.server_stopping = true, .beyond = true}, Ending::stopping},
      {"refused room (or its pause lapsed)", {.refused = true}, Ending::busy},
      {"past its share and refused", {.beyond = true, .refused = true}, Ending::beyond_share},
  };
  for (const Case& c : cases) EXPECT_EQ(ending(c.state), c.ending) << c.why;
}

}  // namespace
