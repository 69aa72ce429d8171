#pragma once
// Addresses fetched on clients' behalf (Request::fetched), apart from the
// request threads: a request whose handler asks for a picture at a URL
// gives its request thread back while the remote server is asked, and its
// handler runs again once the bytes are in. Internal to the engine.
//
// Every fetch is driven by one of a few loops (`loops`; net/fetch_loop.h:
// libcurl's multi interface on a thread of its own, handed the fetch when
// it drives the fewest), which checks the address (net::check_fetch_url; a
// name looked up on a thread made for that lookup alone) and downloads it
// as net::fetch_checked does. So a fetch waits on no thread: while its
// remote server is slow it costs its request's connection, its own socket
// and the bytes charged to its client; a loop takes as many fetches as
// come, so how many wait at once is bounded by the connection caps and the
// body budget alone, never by a count of threads that clients share. (More
// than one loop only spreads the copying of large pictures over cores.)
//
// The bytes are charged to the request's client in the body budget
// (shared_budget.h) as they arrive, in blocks (block_text.h) as a body's
// are, room taken before each block, and from its start the download holds
// at least what it takes itself (32 KiB for libcurl's handle and
// buffers), so that downloads that wait cost the budget, not memory beside
// it: a download is a holder of the budget
// like a body being read, judged by the speed it brings its bytes at, and
// gives way by the same rule (it then fails as a body that gives way is
// refused: HttpError 503 with Retry-After, or a FetchError "too slow" when
// it was too slow to go on anyway). While room is being made for a block
// the download is paused (its time paused counts against neither its speed
// nor its read limit); one still waiting after kTakeMoreWait fails as
// busy, as one the budget has no room for does. A download announced or
// grown larger than what one client may hold fails at once
// (fetched_beyond_share_fault), and one slower than `min_rate` over
// `rate_window_sec` fails as too slow. Once whole, the bytes are one text
// and their hold stays with the request until it ends.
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

class UrlFetches {
 public:
  struct Limits {
    // The loops that share the downloads (each as many as come; several
    // so that the copying of large pictures is spread over cores).
    int loops = 4;
    // The least speed of a download, over each window (0: none).
    std::size_t min_rate = 0;
    int rate_window_sec = 0;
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

  // Ends every fetch at once, each failing with "The server is stopping";
  // none starts after. A name lookup still running past `patience` is left
  // to end alone: nothing of it reaches its request.
  void stop(std::chrono::milliseconds patience = std::chrono::seconds(2));

  // Fetches not yet ended, lookups included (for the tests).
  std::size_t running() const;

 private:
  // What the fetches share, which their callbacks keep alive
  // (url_fetches.cpp).
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace zantrel::web::detail
