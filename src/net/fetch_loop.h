#pragma once
// Downloads of URLs fetched on others' behalf (url_guard.h), all driven by
// one thread of their own through libcurl's multi interface: a download in
// progress costs its socket and what its caller keeps of its bytes, never a
// thread, however slowly its server sends. The thread (started with the
// first download) sleeps in epoll on the downloads' sockets, libcurl's
// timer and a wake-up of its own; an idle download costs it nothing.
//
// Each download is first checked (check_fetch_url under its policy): on the
// loop's thread when that needs no name lookup (an address literal, a URL
// refused before any lookup); otherwise on a thread made for that lookup
// alone, so that a lookup that hangs holds up only its own download. Then
// the checked addresses are downloaded as fetch_checked does (CheckedFetch:
// pinned, the address checked again as each connection is made, no proxy,
// no redirect, its limits and hooks), each on a connection of its own
// (HTTP/1.1, never reused), its read limit kept by the loop. The hooks
// run on the loop's thread and must not block; take_data may leave bytes
// for later (http::Take::later), and resume() goes on.
//
// Thread-safe: start, resume and cancel from any thread, hooks included.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>

#include "net/url_guard.h"

namespace zantrel::net {

class FetchLoop {
 public:
  using Id = std::uint64_t;
  // Once per download: the bytes (those collected when no hook keeps them)
  // or what check_fetch_url or fetch_checked would have thrown; "" and no
  // failure when it was stopped (by cancel() or stop(); a hook that stops
  // it ends it as fetch_checked then returns). On the loop's thread, or on
  // start()'s once stopped. Must not block.
  using Ended = std::function<void(std::string bytes, std::exception_ptr failure)>;

  // The most name lookups running at once (each on a thread of its own,
  // which stays until its lookup returns even when its download was
  // cancelled); a download whose lookup finds none free fails as a lookup
  // that could not be made.
  static constexpr std::size_t kMostLookups = 256;

  // `on_thread` runs first on the loop's thread (to give it an arena);
  // `resolve` looks names up (on the lookups' threads).
  explicit FetchLoop(std::function<void()> on_thread = nullptr, Resolver resolve = system_resolve,
                     std::size_t most_lookups = kMostLookups);
  ~FetchLoop();  // stop()
  FetchLoop(const FetchLoop&) = delete;
  FetchLoop& operator=(const FetchLoop&) = delete;

  // A new id for a download (ids are never reused).
  Id new_id();
  // Checks and downloads `url` as download `id` (new_id()). `checked`,
  // when set, runs on the loop's thread once the URL passed its check,
  // before the download begins.
  void start(Id id, std::string url, FetchPolicy policy, FetchOptions options, Ended ended,
             std::function<void()> checked = nullptr);
  // A download paused by its take_data goes on (nothing when it is not
  // paused, or has ended).
  void resume(Id id);
  // Ends a download (its lookup, its transfer) as stopped.
  void cancel(Id id);
  // From the loop's thread (a hook or `ended`): `then` runs there once
  // `delay` has passed, unless download `id` has ended by then.
  void after(Id id, std::chrono::milliseconds delay, std::function<void()> then);

  // Ends every download as stopped (their `ended` run before this returns)
  // and the loop's thread; a download started after ends at once. Name
  // lookups still running are waited for up to `patience`; one that takes
  // longer is left to end alone (nothing of it reaches anyone).
  void stop(std::chrono::milliseconds patience = std::chrono::seconds(2));

  // Downloads not yet ended, lookups included.
  std::size_t running() const;

 private:
  struct Shared;  // what callers, the loop and its lookups share
  struct Loop;    // the loop's thread's own
  std::shared_ptr<Shared> shared_;
};

}  // namespace zantrel::net
