#pragma once
// The rules of a download fetched for a client (url_fetches.h), each a
// function of what it is told, to be read at once and tried on its table
// of cases (tests/server/http/url_fetch_rules_test.cpp): the client's
// share, what the download is charged, when it pauses, and what its end
// makes of its request. Internal to the engine.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "net/http_client.h"
#include "net/name_lookups.h"
#include "server/http/shared_budget.h"

namespace zantrel::web::detail::fetch_rules {

// What a download takes beside its bytes while it runs (libcurl's handle
// with its receive buffer, the connection's and ours: about 21 KiB): the
// least its lease holds from the start of its transfer (its name looked
// up) until its bytes are one text.
inline constexpr std::size_t kDownloadCost = 32 * 1024;
// What a name lookup takes while c-ares holds it (its questions and
// answers: 0.9 KiB measured with c-ares 1.18), and the channel a client's
// lookups on one fetch loop share (73 KiB, its socket aside), which is
// there while they are (net/name_lookups.h: another for each
// kMostInChannel). A client's lookups on a loop are charged together, on
// one lease of its: lookups_hold(n), n the lookups c-ares holds.
inline constexpr std::size_t kLookupCost = 1024;
inline constexpr std::size_t kLookupChannelCost = 76 * 1024;
constexpr std::size_t lookups_hold(std::size_t lookups) {
  const std::size_t channels = (lookups + net::NameLookups::kMostInChannel - 1) / net::NameLookups::kMostInChannel;
  return channels * kLookupChannelCost + lookups * kLookupCost;
}

// ------------------------------------------------------------ the client's share

// A fetch starts only while its client's share has room for what its
// download takes (kDownloadCost) beside all the client holds already (its
// bodies, downloads and lookups); a lookup, for the `more` its client's
// lookups on its loop are charged for it.
bool starts_within_share(std::size_t client_holds, std::size_t share, std::size_t more = kDownloadCost);

// Whether a download that keeps `kept` bytes may keep `arriving` more:
// within what one client may hold, and within the length its server
// announced (none: not announced).
bool may_keep(std::size_t kept, std::size_t arriving, std::size_t share, std::optional<std::size_t> announced);

// ------------------------------------------------------------ charging

// How a download keeps its bytes: a picture of announced length in one
// buffer of that length (fetched_bytes.h), a text whose pages are taken as
// its bytes come, or a mapping whose huge pages are taken as each is whole
// (the bytes of the one not yet whole waiting in chunks); one without, in
// blocks. `blocks_footprint`: what the blocks (or chunks) it has take.
struct Keeping {
  std::optional<std::size_t> announced;
  bool mapped = false;
  std::size_t blocks_footprint = 0;
  bool every_page_waits = false;  // (a mapping's: not only its first)
};

// What the download's lease holds once `arriving` more bytes are kept: for
// a text, what it has up to them; for a mapping, its pages written (a huge
// page that bytes go into ahead, whole) and its chunks, and for bytes that
// wait in chunks on their way, them and a chunk more (a huge page they fill
// taken before its chunks are let go); for blocks, theirs and a block more
// for them.
std::size_t holds_with(std::size_t kept, std::size_t arriving, const Keeping& keeping);

// How long a download may hold a huge page of its picture ahead of its
// bytes (fetched_bytes.h): one that brings 2 MiB a second fills it within
// that; a slower one gives the page back, and its bytes wait in chunks.
inline constexpr std::chrono::milliseconds kHeldAhead{1000};

// What the download's lease holds once the bytes that waited for a huge
// page have moved into it (`memory`: what the bytes take now), their chunks
// let go, or a huge page held ahead has been given back: that, and never
// less than the download itself takes.
std::size_t holds_once_moved(std::size_t memory);

// ------------------------------------------------------------ pausing

// What the download does with bytes whose room the budget answered so:
// keeps them; pauses (its server's bytes wait in the kernel, its pause
// counted against neither its speed nor its read limit) until the room is
// granted, and gets them again then; or stops.
http::Take take_on(BudgetLease::Grant grant);

// Whether the download gives its room up (and fails as busy) when the
// `this_wait`-th pause has lasted kTakeMoreWait: it is still paused, and
// in that very pause (not in a later one, the room of that one granted).
bool gives_up_waiting(bool paused, std::uint64_t pauses, std::uint64_t this_wait);

// ------------------------------------------------------------ the end

// Why a download was stopped before it was whole, when it was (the
// server's stop ends it as stopped too, told apart by
// EndState::server_stopping).
enum class Stop : int { none, client_gone, gave_way };

// What a download that ended makes of its request.
enum class Ending {
  whole,              // its bytes, one text
  failed,             // what its check or its transfer threw
  stopping,           // "The server is stopping"
  client_gone,        // "The client has gone"
  too_slow_for_room,  // given way, too slow to go on anyway
  busy,               // given way for room, or refused room (503, Retry-After)
  beyond_share,       // larger than one client may hold (503, no Retry-After)
};

struct EndState {
  bool failed = false;  // its check or transfer threw
  Stop stop = Stop::none;
  bool server_stopping = false;
  bool too_slow = false;  // its lease was too slow to go on
  bool beyond = false;    // it passed its client's share or announced length
  bool refused = false;   // the budget refused it room
};
// In this order: what it threw; why it was stopped (the server stopping
// when nothing else stopped it); passing the share; refused room.
Ending ending(const EndState& s);

}  // namespace zantrel::web::detail::fetch_rules
