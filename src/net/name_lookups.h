#pragma once
// Name lookups driven by an event loop of their owner's (fetch_loop.h):
// c-ares, its sockets watched by the owner's epoll and its time-outs kept
// by the owner's clock, so that a lookup costs a share of its group's
// channel (below: a socket and 73 KiB) and the 0.9 KiB of its questions,
// never a thread, and any number of them run at once.
//
// A lookup reads /etc/hosts, then asks the name servers of
// /etc/resolv.conf (or those of ZANTREL_URL_FETCH_NAME_SERVERS) for the A
// and AAAA records of the name, with the search domains and `ndots` of
// resolv.conf, as the C library's getaddrinfo does (other name services
// of nsswitch.conf are not asked). Its failures read as system_resolve's
// ("Could not resolve host: NAME (Name or service not known)", "...
// (Temporary failure in name resolution)" for name servers that do not
// answer).
//
// Each lookup has a time limit of its own (kLookupLimit from its start):
// past it, it is answered as a lookup the name servers did not answer. The
// channel asks each name server twice, the second time waiting twice as
// long, all within that limit, so c-ares itself gives a lookup up by then
// (a search list whose names are each answered "no such name", slowly,
// may take longer; its answer, once past the limit, reaches nobody).
//
// The lookups of one group (the fetches of one client) share a c-ares
// channel of their own (a socket for each name server it has asked,
// closed once it holds no lookup), so that they can be ended apart from
// everyone else's: c-ares (1.18) ends the lookups of a channel all at
// once (ares_cancel), never one alone. A lookup nobody waits for any more
// (cancelled, or answered at its limit) is "unneeded"; once a channel
// holds more unneeded lookups than needed ones, it is cancelled whole and
// the needed ones are asked again at once (their limits kept), so a
// group's lookups that c-ares holds are never more than twice those
// still waited for, and a cancelled lookup whose group waits for no other
// ends at once, its `hold` let go. A channel cancelled so asks again no
// more lookups than it ends, so the questions asked again are at most
// those cancelled. A channel that
// empties is kept for the next group (kSpareChannels at most), as making
// one costs about 50 us and 73 KiB.
//
// A group's channel holds kMostInChannel lookups at most (a channel tells
// its questions apart by 16-bit ids: it must never hold near 65,536);
// past that the group's next lookups go to another channel of its own.
//
// Used by one thread at a time (the loop's).
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "net/url_guard.h"

struct ares_channeldata;
struct ares_addrinfo;

namespace zantrel::net {

// The longest a lookup may take. The C library's resolver, as configured
// by default (timeout 5 s, 2 attempts), gives up on a name server that
// does not answer after 20 s (getaddrinfo of both families); a name server
// that answers at all answers within a few seconds (a cold cache, a slow
// chain of delegations), and two tries of each fit in 10 s. It is a third
// of the connect time-out (FetchOptions, 30 s), and halves the time a
// lookup whose fetch has gone is kept (its bytes, what its client is
// charged for it).
inline constexpr std::chrono::milliseconds kLookupLimit{10'000};

// ZANTREL_URL_FETCH_NAME_SERVERS: the name servers the fetch loops ask in
// place of those of /etc/resolv.conf, separated by commas or blanks, each
// an address with or without a port ("127.0.0.1:5353", "[::1]:53",
// "192.0.2.53", "::1"). Unset or empty: those of /etc/resolv.conf. An entry
// that is not such an address makes every lookup fail with a FetchError
// naming it (as ZANTREL_URL_FETCH_ALLOW does).
struct NameServers {
  // In c-ares' form ("127.0.0.1:5353,[::1]:53"); "" for the system's.
  std::string list;
  int count = 0;
  std::optional<std::string> fault;

  // The variable's value (the server reads it once, at start).
  static NameServers parse(std::string_view text);
};

class NameLookups {
 public:
  using Clock = std::chrono::steady_clock;
  using Ticket = std::uint64_t;
  // What the owner's loop watches a socket of the lookups for (neither:
  // no longer, as it is about to be closed); called within the calls
  // below.
  using Watch = std::function<void(int fd, bool readable, bool writable)>;

  // A lookup's end: the addresses of its name, or the FetchError text.
  struct Answer {
    Ticket ticket = 0;
    std::string host;
    std::vector<IpAddress> addresses;
    std::string failure;
  };

  // Lookups one channel holds at most (answered or not); then a new one
  // takes the group's next.
  static constexpr std::size_t kMostInChannel = 4096;
  // Channels kept empty for the next group, at most.
  static constexpr std::size_t kSpareChannels = 4;

  // Nothing is opened until the first lookup.
  NameLookups(NameServers servers, Watch watch, std::chrono::milliseconds limit = kLookupLimit);
  // Every lookup ends (nothing of it answered), its sockets unwatched.
  ~NameLookups();
  NameLookups(const NameLookups&) = delete;
  NameLookups& operator=(const NameLookups&) = delete;

  // Looks `host` up (a name, not an address literal) for `ticket` (never
  // given twice), on the channel of `group`. `hold` is kept until c-ares
  // lets the lookup go: what its owner charged for it.
  void look_up(Ticket ticket, const std::string& host, const std::string& group,
               std::shared_ptr<void> hold = nullptr);
  // Nobody waits for lookup `ticket` any more: its answer is never given,
  // and it ends by the rule above (at once when its group waits for no
  // other lookup). Nothing for a lookup that has ended.
  void cancel(Ticket ticket);
  // A watched socket is ready.
  void ready(int fd, bool readable, bool writable);
  // When the lookups' clock next needs a look (c-ares' time-outs, the
  // lookups' limits); none while no lookup runs.
  std::optional<Clock::time_point> due() const { return due_; }
  // The clock's look, once due.
  void on_time();
  // Lookups answered since the last call, in the order they ended.
  std::vector<Answer> take_answers();
  // Lookups c-ares still holds (answered or not), and the channels that
  // hold them (spares aside).
  std::size_t running() const { return asked_.size(); }
  std::size_t channels() const { return channels_.size(); }

 private:
  struct Channel {
    NameLookups* owner = nullptr;
    ares_channeldata* handle = nullptr;
    std::string group;
    std::unordered_set<Ticket> held;  // the lookups it holds
    std::size_t unneeded = 0;         // of those, the ones nobody waits for
  };
  struct Asked {
    Channel* channel;
    Ticket ticket;
    std::string host;
    Clock::time_point deadline;
    std::shared_ptr<void> hold;
    bool answered = false;   // its answer given (at its limit, before c-ares let it go)
    bool cancelled = false;  // nobody waits for it
  };

  // The channel of `group` that takes its new lookups, made (or taken from
  // the spares) when none does; none when it cannot be made (`why` then
  // says why).
  Channel* taking(const std::string& group, std::string& why);
  // Asks c-ares about `a` (in asked_ already).
  void ask(Asked& a);
  void answer(Asked& a, std::vector<IpAddress> addresses, std::string failure);
  // `a` is waited for no more (answered at its limit, or cancelled).
  void unneeded(Asked& a);
  // Ends the unneeded lookups of `c` when the rule above says so.
  void settle(Channel& c);
  // Lets go of deadlines that need no look, and of channels that hold no
  // lookups (kept as spares, or closed); then works out due_.
  void tidy();
  static void on_found(void* arg, int status, int timeouts, ares_addrinfo* found);
  static void on_socket_state(void* channel, int fd, int readable, int writable);

  const NameServers servers_;
  const Watch watch_;
  const std::chrono::milliseconds limit_;
  int server_count_ = 0;  // the name servers a channel asks, once counted
  std::vector<std::unique_ptr<Channel>> channels_;  // those holding lookups, or just made
  std::vector<std::unique_ptr<Channel>> spares_;    // empty, kept for the next group
  std::unordered_map<std::string, Channel*> taking_;  // each group's channel that takes its lookups
  std::unordered_map<int, Channel*> socket_of_;       // whose each watched socket is
  std::unordered_map<Ticket, Asked> asked_;
  // Lookups not yet answered by their deadlines, in the order of those
  // (each is its start and the same limit).
  std::deque<std::pair<Clock::time_point, Ticket>> deadlines_;
  std::vector<Answer> answers_;
  std::optional<Clock::time_point> due_;
};

}  // namespace zantrel::net
