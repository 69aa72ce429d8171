#pragma once
// Downloads of URLs fetched on others' behalf (url_guard.h), all driven by
// one thread of their own: the transfers through libcurl's multi
// interface, the name lookups through c-ares (name_lookups.h), both on the
// loop's epoll. A download in progress costs its socket and what its
// caller keeps of its bytes, a lookup its share of its group's c-ares
// channel and the bytes of its questions, never a thread, however slowly a
// remote server or a name server answers. The thread (started with the
// first download) sleeps in epoll on the sockets, the timers and a wake-up
// of its own; an idle download or lookup costs it nothing.
//
// Each download is first checked with the URL split once
// (check_before_lookup): an address literal has its address then; a host
// name is looked up on the loop (within kLookupLimit, its failures worded
// as system_resolve's) and the addresses found are checked
// (check_found_addresses). Then the checked addresses are downloaded as
// fetch_checked does (CheckedFetch: pinned, the address checked again as
// each connection is made, no proxy, no redirect, its limits and hooks),
// each on a connection of its own (HTTP/1.1, never reused), its read limit
// kept by the loop, and an attempt to connect that failed followed by the
// next address at once (http::Transfer::try_next_address). The hooks run
// on the loop's thread and must not block; take_data may leave bytes for
// later (http::Take::later), and resume() goes on.
//
// The loop owns each download from start() to its end; libcurl, the
// lookups and the timers know it by its id only, and what ends it (its
// transfer done, its check failed, cancel(), stop()) ends it one way:
// its lookup or its transfer let go, then its `ended` run once. A lookup
// ends with its download, at once when the other lookups of its group
// are not waited for either, else soon after (name_lookups.h).
//
// Thread-safe: start, resume, cancel and after from any thread, hooks
// included; stop too.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>

#include "net/name_lookups.h"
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

  // `on_thread` runs first on the loop's thread (to give it an arena);
  // the lookups ask `name_servers` (none: those of /etc/resolv.conf),
  // each within `lookup_limit`.
  explicit FetchLoop(std::function<void()> on_thread = nullptr, NameServers name_servers = {},
                     std::chrono::milliseconds lookup_limit = kLookupLimit);
  ~FetchLoop();  // stop()
  FetchLoop(const FetchLoop&) = delete;
  FetchLoop& operator=(const FetchLoop&) = delete;

  // What a caller charges for a download's steps, each on the loop's
  // thread: `lookup` as the lookup of its URL's host name starts (the hold
  // it makes is kept while c-ares holds the lookup; what it throws the
  // download fails with), `download` once the URL has passed the guard (its
  // name looked up), before its transfer is made. The lookups of one
  // `group` (a client's) share a c-ares channel of their own.
  struct Charges {
    std::string group;
    std::function<std::shared_ptr<void>()> lookup;
    std::function<void()> download;
  };

  // A new id for a download (ids are never reused).
  Id new_id();
  // Checks and downloads `url` as download `id` (new_id()).
  void start(Id id, std::string url, FetchPolicy policy, FetchOptions options, Ended ended, Charges charges = {});
  // A download paused by its take_data goes on (nothing when it is not
  // paused, or has ended).
  void resume(Id id);
  // Ends a download (its lookup's answer unread, its transfer) as stopped.
  void cancel(Id id);
  // `then` runs on the loop's thread once `delay` (from this call) has
  // passed, unless download `id` has ended by then.
  void after(Id id, std::chrono::milliseconds delay, std::function<void()> then);

  // Ends every download as stopped and the loop's thread; a download
  // started after ends at once. From any other thread, their `ended` have
  // run when this returns; from the loop's own (a hook), they run as the
  // loop ends, once the hook has returned (this never waits there).
  void stop();

  // Downloads not yet ended, those being looked up included.
  std::size_t running() const;
  // Name lookups c-ares still holds, those whose downloads have ended
  // included (as of the loop's latest turn), and the c-ares channels that
  // hold them.
  std::size_t lookups() const;
  std::size_t lookup_channels() const;

 private:
  struct Shared;  // what callers and the loop share
  struct Loop;    // the loop's thread's own
  std::shared_ptr<Shared> shared_;
};

}  // namespace zantrel::net
