#pragma once
// Addresses fetched on clients' behalf (Request::fetched), apart from the
// request threads: a request whose handler asks for a picture at a URL
// gives its request thread back while the remote server is asked, and its
// handler runs again once the bytes are in. Internal to the engine.
//
// Fetch threads of their own (at most `threads`, started as fetches come)
// resolve the address and check it (net::check_fetch_url), then download
// it (net::fetch_checked). The threads are shared by client (the key of
// client_identity.h): a client runs at most `per_client` fetches at once,
// and a free thread takes the fetch of the waiting client that runs the
// fewest (of several, the one whose fetch has waited longest), so clients
// that fetch from slow servers keep no other client waiting longer than
// one fetch's end. A waiting fetch costs its request's connection only,
// which the connection caps bound.
//
// The bytes are charged to the request's client in the body budget
// (shared_budget.h) as they arrive, in blocks (block_text.h) as a body's
// are, room taken before each block: a download is a holder of the budget
// like a body being read, judged by the speed it brings its bytes at, and
// gives way by the same rule (it then fails as a body that gives way is
// refused: HttpError 503 with Retry-After, or a FetchError "too slow" when
// it was too slow to go on anyway). A download announced or grown larger
// than what one client may hold fails at once (fetched_beyond_share_fault),
// one the budget has no room for fails as busy, and one slower than
// `min_rate` over `rate_window_sec` fails as too slow. Once whole, the
// bytes are one text and their hold stays with the request until it ends.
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
    int threads = 16;
    int per_client = 4;
    // The least speed of a download, over each window (0: none).
    std::size_t min_rate = 0;
    int rate_window_sec = 0;
  };

  UrlFetches(std::shared_ptr<SharedBudget> bodies, Limits limits);
  ~UrlFetches();  // stop()
  UrlFetches(const UrlFetches&) = delete;
  UrlFetches& operator=(const UrlFetches&) = delete;

  // Fetches what `fetch` names for a request of `client`, into `fetch`
  // (done, bytes or failure, hold); `done` runs once when it has, on a
  // fetch thread (or on the caller's, when stopped already). `presence`:
  // the request's, which ends the fetch when its client goes. `done` must
  // not block.
  void start(std::shared_ptr<UrlFetch> fetch, const std::string& client, std::shared_ptr<ClientPresence> presence,
             std::function<void()> done);

  // Ends every fetch: waiting ones fail at once, running ones as soon as
  // their download notices (a second at most), each failing with "The
  // server is stopping"; none starts after. A thread that a name lookup
  // keeps past `patience` is left to end alone: its fetch is failed for it
  // and nothing of it reaches its request after.
  void stop(std::chrono::milliseconds patience = std::chrono::seconds(2));

  // Fetches running and waiting (for the tests).
  std::size_t running() const;
  std::size_t waiting() const;

 private:
  // What the threads share, which a thread left to end alone keeps alive
  // (url_fetches.cpp).
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace zantrel::web::detail
