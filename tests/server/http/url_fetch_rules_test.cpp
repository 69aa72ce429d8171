// The rules of a download fetched for a client (url_fetch_rules.h) as
// tables: each row the case it shows and what the rule makes of it.
#include "server/http/url_fetch_rules.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>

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
  constexpr std::size_t kHuge = FetchedBytes::kHugePage;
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
      {"a mapped picture's first bytes: their huge page whole", 0, 16 * KiB, {.announced = 16 * MiB, .mapped = true},
       kHuge},
      {"within that huge page: no more", kHuge - 32 * KiB, 16 * KiB, {.announced = 16 * MiB, .mapped = true}, kHuge},
      {"to its end exactly", kHuge - 16 * KiB, 16 * KiB, {.announced = 16 * MiB, .mapped = true}, kHuge},
      {"into the next: that one whole too", kHuge - 8 * KiB, 16 * KiB, {.announced = 16 * MiB, .mapped = true},
       2 * kHuge},
      {"the last huge page, past the picture's end: its mapping's length at most", 3 * MiB, 16 * KiB,
       {.announced = 3 * MiB + 100 * KiB, .mapped = true}, 3 * MiB + 100 * KiB},
      {"blocks: theirs, these bytes and a block more", 100 * KiB, 16 * KiB,
       {.announced = std::nullopt, .blocks_footprint = 128 * KiB},
       128 * KiB + 16 * KiB + BlockText::kBlock},
      {"no block yet", 0, 16 * KiB, {.announced = std::nullopt, .blocks_footprint = 0}, 16 * KiB + BlockText::kBlock},
  };
  for (const Case& c : cases) EXPECT_EQ(holds_with(c.kept, c.arriving, c.keeping), c.holds) << c.why;
}

// A picture's own mapping: aligned to huge pages, its bytes as written, its
// memory a huge page at a time; below kMappedFrom a text.
TEST(UrlFetchRules, ALargePictureIsWrittenIntoAMappingOfItsOwn) {
  FetchedBytes small = FetchedBytes::with_room_for(FetchedBytes::kMappedFrom - 1);
  EXPECT_FALSE(small.mapped());
  FetchedBytes large = FetchedBytes::with_room_for(5 * MiB + 3);
  ASSERT_TRUE(large.mapped());
  EXPECT_EQ(large.memory(), 0u);
  std::string expected;
  for (int i = 0; large.size() < 5 * MiB + 3; ++i) {
    const std::size_t n = std::min<std::size_t>(64 * KiB + 1, 5 * MiB + 3 - large.size());
    const std::string piece(n, static_cast<char>('a' + i % 26));
    large.append(piece);
    expected += piece;
  }
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(large.view().data()) % FetchedBytes::kHugePage, 0u);
  EXPECT_TRUE(large.view() == expected);
  EXPECT_EQ(large.memory(), 5 * MiB + 4 * KiB);  // (its length in pages: less than three huge pages)
  FetchedBytes moved = std::move(large);
  EXPECT_TRUE(moved.view() == expected);
  EXPECT_EQ(large.size(), 0u);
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
