#pragma once
// Addresses fetched on clients' behalf (Request::fetched), apart from the
// request threads: a request whose handler asks for a picture at a URL
// gives its request thread back while the remote server is asked, and its
// handler runs again once the bytes are in. Internal to the engine.
//
// Every fetch is driven by one of kFetchLoops loops (net/fetch_loop.h:
// libcurl's multi interface and c-ares' name lookups on a thread of its
// own, handed the fetch when it drives the fewest), which checks the
// address (the URL guard's rules: a host name looked up on the loop, each
// lookup within net::kLookupLimit) and downloads it as net::fetch_checked
// does. So a fetch waits on no thread: while its remote server or name
// server is slow it costs its request's connection, its share of a socket
// and the bytes charged to its client; a loop takes as many fetches and
// lookups as come, so how many wait at once is bounded by the connection
// caps and the body budget alone, never by a count that clients share.
//
// A fetch starts only while its client's share has room for what its
// download takes (fetch_rules: kDownloadCost), charged as its transfer
// begins. While its host name is looked up, the fetch is charged what the
// lookup takes, never a step of its own: a client's lookups on a loop
// share a c-ares channel of their own and are charged together, on one
// lease of the client's (lookups_hold: the channel and 1 KiB a lookup),
// and a lookup its client's share has no room for fails as busy. A lookup
// ends with its fetch (at once when its client waits for no other lookup
// on that loop, else once the channel holds more lookups nobody waits for
// than ones waited for: net/name_lookups.h), so a client's lookups and
// their sockets are bounded by its fetches in flight and its share, and
// no count that clients share holds them. The bytes
// are charged to the request's client in the body budget (shared_budget.h)
// as they arrive, in blocks (block_text.h) as a body's are, room taken
// before each block, so that downloads that wait cost the budget, not
// memory beside it: a download is a holder of the budget like a body being
// read, judged by the speed it brings its bytes at, and gives way by the
// same rule (it then fails as a body that gives way is refused: HttpError
// 503 with Retry-After, or a FetchError "too slow" when it was too slow to
// go on anyway). While room is being made for a block the download is
// paused (its time paused counts against neither its speed nor its read
// limit); one still waiting after kTakeMoreWait fails as busy, as one the
// budget has no room for does. A download announced or grown larger than
// what one client may hold fails at once (fetched_beyond_share_fault), and
// one slower than `min_rate` over `rate_window_sec` fails as too slow.
// Once whole, the bytes are one text and their hold stays with the request
// until it ends. The rules are url_fetch_rules.h's.
//
// A fetch ends early when its client goes (its presence), and when the
// server stops (stop()). Thread-safe.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "server/http/request.h"
#include "server/http/shared_budget.h"

namespace zantrel::web::detail {

// The loops that share the fetches: each takes as many as come, so this
// bounds no fetch; several so that the copying of large pictures is spread
// over cores.
inline constexpr int kFetchLoops = 4;

class UrlFetches {
 public:
  struct Limits {
    // The least speed of a download, over each window (0: none).
    std::size_t min_rate = 0;
    int rate_window_sec = 0;
    // The name servers the loops ask (net/name_lookups.h,
    // ZANTREL_URL_FETCH_NAME_SERVERS as read at start; "": those of
    // /etc/resolv.conf).
    std::string name_servers;
  };

  UrlFetches(std::shared_ptr<SharedBudget> bodies, Limits limits);
  ~UrlFetches();  // stop()
  UrlFetches(const UrlFetches&) = delete;
  UrlFetches& operator=(const UrlFetches&) = delete;

  // Fetches what `fetch` names for a request of `client`, into `fetch`
  // (done, bytes or failure, hold); `done` runs once when it has, on its
  // loop's thread (or on the caller's, when stopped already). `presence`:
  // the request's, which ends the fetch when its client goes. `done` must
  // not block. Never waits itself.
  void start(std::shared_ptr<UrlFetch> fetch, const std::string& client, std::shared_ptr<ClientPresence> presence,
             std::function<void()> done);

  // Ends every fetch at once, each failing with "The server is stopping"
  // (those being looked up too: nothing of their lookups reaches them);
  // none starts after.
  void stop();

  // Fetches not yet ended, those being looked up included (for the tests).
  std::size_t running() const;

 private:
  // What the fetches share (url_fetches.cpp), owned here alone: a fetch's
  // callbacks know it by a weak pointer, so one that ends after it has
  // gone is ended as stopping.
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace zantrel::web::detail
