#include "net/fetch_loop.h"

#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "net/curl_api.h"

namespace zantrel::net {
namespace {

using Clock = std::chrono::steady_clock;

// Whose socket an epoll event is for (the high half of its data; the
// socket in the low half).
enum class Source : std::uint32_t { wake, transfer, lookup };

std::uint64_t tag(Source source, int fd) {
  return (static_cast<std::uint64_t>(source) << 32) | static_cast<std::uint32_t>(fd);
}

// Watches `fd` (of `source`) for `events` in `epoll` (none: for its
// errors only), or no more.
void watch(int epoll, Source source, int fd, std::uint32_t events) {
  epoll_event e{};
  e.events = events;
  e.data.u64 = tag(source, fd);
  if (::epoll_ctl(epoll, EPOLL_CTL_MOD, fd, &e) != 0 && errno == ENOENT) ::epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &e);
}
void unwatch(int epoll, int fd) { ::epoll_ctl(epoll, EPOLL_CTL_DEL, fd, nullptr); }

struct ShareFree {
  void operator()(CURLSH* share) const { curl::share_cleanup(share); }
};

}  // namespace

struct FetchLoop::Shared {
  // What callers ask of the loop, run on its thread.
  using Command = std::function<void(Loop&)>;
  enum class Posted { queued, stopped, no_loop };

  Shared(std::function<void()> on, NameServers servers, std::chrono::milliseconds limit)
      : on_thread(std::move(on)), name_servers(std::move(servers)), lookup_limit(limit) {}
  ~Shared() {
    if (wake >= 0) ::close(wake);
  }

  // Queues `c` for the loop and wakes it, the loop started with the first
  // (`start`: only a start may start it).
  Posted post(Command c, const std::shared_ptr<Shared>& self, bool start = false) {
    std::lock_guard lock(mutex);
    if (stopped) return Posted::stopped;
    if (wake < 0) {
      if (!start || !start_loop(self)) return start ? Posted::no_loop : Posted::stopped;
    }
    const bool was_empty = commands.empty();
    commands.push_back(std::move(c));
    if (was_empty) {
      const uint64_t one = 1;
      [[maybe_unused]] const ssize_t n = ::write(wake, &one, sizeof one);
    }
    return Posted::queued;
  }

  // (mutex held)
  bool start_loop(const std::shared_ptr<Shared>& self);

  const std::function<void()> on_thread;
  const NameServers name_servers;
  const std::chrono::milliseconds lookup_limit;
  std::atomic<std::size_t> running{0};
  std::atomic<std::size_t> lookups{0};
  std::atomic<std::size_t> lookup_channels{0};
  std::atomic<Id> next_id{0};
  std::mutex mutex;  // guards what follows
  std::vector<Command> commands;
  int wake = -1;  // an eventfd the loop sleeps on beside the sockets
  std::thread thread;
  bool stopped = false;
};

// The loop's thread and what only it touches.
struct FetchLoop::Loop {
  struct Download {
    Id id = 0;
    FetchPolicy policy;
    FetchOptions options;
    Ended ended;
    Charges charges;
    // Its URL as checked so far: its addresses once they passed.
    CheckedUrl target;
    bool looking_up = false;  // its name being looked up
    // A DNS cache of its own, whose pinned entry goes with it (in the multi
    // handle's shared cache it would stay for good); made before its
    // transfer, let go after it.
    std::unique_ptr<CURLSH, ShareFree> share;
    std::unique_ptr<CheckedFetch> fetch;
    bool in_multi = false;
  };
  using Timer = std::function<void(Loop&)>;

  explicit Loop(std::shared_ptr<Shared> s) : shared(std::move(s)) {}

  void run() {
    if (shared->on_thread) shared->on_thread();
    epoll = ::epoll_create1(EPOLL_CLOEXEC);
    watch(epoll, Source::wake, shared->wake, EPOLLIN);
    std::vector<epoll_event> events(256);
    while (!stopping) {
      const int n = ::epoll_wait(epoll, events.data(), static_cast<int>(events.size()), wait_ms());
      for (int i = 0; i < n; ++i) {
        const std::uint64_t data = events[i].data.u64;
        const int fd = static_cast<int>(data & 0xffffffffu);
        const std::uint32_t e = events[i].events;
        const bool in = (e & (EPOLLIN | EPOLLERR | EPOLLHUP)) != 0, out = (e & EPOLLOUT) != 0;
        switch (static_cast<Source>(data >> 32)) {
          case Source::wake: {
            uint64_t count = 0;
            [[maybe_unused]] const ssize_t r = ::read(fd, &count, sizeof count);
            take_commands();
            break;
          }
          case Source::transfer:
            act(fd, ((e & EPOLLIN) ? CURL_CSELECT_IN : 0) | (out ? CURL_CSELECT_OUT : 0) |
                        ((e & (EPOLLERR | EPOLLHUP)) ? CURL_CSELECT_ERR : 0));
            break;
          case Source::lookup:
            if (lookups) lookups->ready(fd, in, out);
            break;
        }
      }
      const auto now = Clock::now();
      if (curl_due && now >= *curl_due) {
        curl_due.reset();
        act(CURL_SOCKET_TIMEOUT, 0);
      }
      if (lookups) {
        if (const auto due = lookups->due(); due && now >= *due) lookups->on_time();
        for (NameLookups::Answer& a : lookups->take_answers()) looked_up(std::move(a));
      }
      run_timers();
      collect();
      try_next_addresses();
      shared->lookups.store(lookups ? lookups->running() : 0);
      shared->lookup_channels.store(lookups ? lookups->channels() : 0);
    }
    while (!downloads.empty()) end(*downloads.begin()->second, {}, nullptr);
    timers.clear();
    // Lookups still held end (nothing of them answered), their sockets
    // let go while the epoll is there.
    lookups.reset();
    shared->lookups.store(0);
    shared->lookup_channels.store(0);
    if (multi) curl::multi_cleanup(multi);
    ::close(epoll);
  }

  void take_commands() {
    std::vector<Shared::Command> taken;
    {
      std::lock_guard lock(shared->mutex);
      taken.swap(shared->commands);
    }
    for (Shared::Command& c : taken) c(*this);
  }

  Download* find(Id id) {
    const auto it = downloads.find(id);
    return it == downloads.end() ? nullptr : it->second.get();
  }

  // ------------------------------------------------------------ a download's steps

  // The check that needs no lookup; then the lookup, or the transfer.
  void begin(Id id, const std::string& url, FetchPolicy policy, FetchOptions options, Ended ended, Charges charges) {
    if (find(id)) {  // (an id given twice: the first goes on)
      shared->running.fetch_sub(1);
      if (ended) ended({}, std::make_exception_ptr(FetchError(http::kNoTransferText)));
      return;
    }
    Download& d = *downloads.emplace(id, std::make_unique<Download>()).first->second;
    d.id = id;
    d.policy = std::move(policy);
    d.options = std::move(options);
    d.ended = std::move(ended);
    d.charges = std::move(charges);
    std::shared_ptr<void> hold;
    try {
      d.target = check_before_lookup(url, d.policy);
      if (!d.target.host_is_literal && d.charges.lookup) hold = d.charges.lookup();
    } catch (...) {
      end(d, {}, std::current_exception());
      return;
    }
    if (d.target.host_is_literal) {
      connect(d);
      return;
    }
    if (!lookups)
      lookups.emplace(shared->name_servers, [epoll = epoll](int fd, bool readable, bool writable) {
        // (Neither: c-ares is closing it.)
        if (!readable && !writable) unwatch(epoll, fd);
        else watch(epoll, Source::lookup, fd, (readable ? EPOLLIN : 0u) | (writable ? EPOLLOUT : 0u));
      }, shared->lookup_limit);
    d.looking_up = true;
    lookups->look_up(id, d.target.host, d.charges.group, std::move(hold));
  }

  // A lookup's answer: the check of the addresses found, then the transfer.
  void looked_up(NameLookups::Answer a) {
    Download* d = find(a.ticket);
    if (!d || !d->looking_up) return;  // ended meanwhile
    d->looking_up = false;
    try {
      if (!a.failure.empty()) throw FetchError(a.failure);
      check_found_addresses(d->target, std::move(a.addresses), d->policy);
    } catch (...) {
      end(*d, {}, std::current_exception());
      return;
    }
    connect(*d);
  }

  // The download of the checked addresses, handed to libcurl.
  void connect(Download& d) {
    try {
      if (d.charges.download) d.charges.download();
      d.fetch = std::make_unique<CheckedFetch>(d.target, d.options);
      if (!multi) open_multi();
      d.share.reset(curl::share_init());
      if (!multi || !d.share) throw FetchError(http::kNoTransferText);
      curl::share_setopt(d.share.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
      CURL* easy = static_cast<CURL*>(d.fetch->transfer().handle());
      curl::easy_setopt(easy, CURLOPT_SHARE, d.share.get());
      // Each download on a connection of its own, checked as it is made,
      // in HTTP/1.1 (a pause then leaves the server's bytes in the kernel,
      // with no stream window to keep).
      curl::easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L);
      curl::easy_setopt(easy, CURLOPT_FRESH_CONNECT, 1L);
      curl::easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
      // libcurl knows it by its id.
      curl::easy_setopt(easy, CURLOPT_PRIVATE, reinterpret_cast<void*>(static_cast<std::uintptr_t>(d.id)));
      // An attempt to connect that failed is followed by the next address
      // at once (http::Transfer::try_next_address).
      d.fetch->transfer().on_attempt_ended([this, id = d.id] { next_address.push_back(id); });
      if (curl::multi_add_handle(multi, easy) != CURLM_OK) throw FetchError(http::kNoTransferText);
      d.in_multi = true;
    } catch (...) {
      end(d, {}, std::current_exception());
      return;
    }
    look_at_read_limit(d.id);
  }

  // The read limit is looked at when it may have run out (libcurl wakes a
  // transfer only for its socket and its own timers): the transfer ends
  // when no byte moved for it; otherwise it is looked at again then.
  void look_at_read_limit(Id id) {
    Download* d = find(id);
    if (!d || !d->in_multi || d->options.read_timeout.count() <= 0) return;
    http::Transfer& t = d->fetch->transfer();
    const auto now = Clock::now();
    const auto deadline = t.read_deadline();
    if (deadline && *deadline <= now) {
      t.read_timed_out();
      transfer_done(*d, CURLE_ABORTED_BY_CALLBACK);
      return;
    }
    at(deadline.value_or(now + d->options.read_timeout), id, [id](Loop& loop) { loop.look_at_read_limit(id); });
  }

  void resume(Id id) {
    Download* d = find(id);
    if (!d || !d->in_multi || !d->fetch->transfer().paused()) return;
    // The bytes left for later come again within the call; a hook may stop
    // the download there.
    const int code = d->fetch->transfer().resume();
    if (code != CURLE_OK) transfer_done(*d, code);
  }

  void cancel(Id id) {
    if (Download* d = find(id)) end(*d, {}, nullptr);
  }

  // libcurl is done with `d`'s transfer, with `code`: the download ends
  // with what fetch_checked would make of it.
  void transfer_done(Download& d, int code) {
    std::string bytes;
    std::exception_ptr failure;
    take_out(d);
    try {
      bytes = d.fetch->finish(code);
    } catch (...) {
      failure = std::current_exception();
    }
    end(d, std::move(bytes), failure);
  }

  // ------------------------------------------------------------ the end

  // Ends `d`: its lookup (its answer never read) or its transfer let go,
  // the download forgotten, then its `ended` run.
  void end(Download& d, std::string bytes, std::exception_ptr failure) {
    if (d.looking_up && lookups) lookups->cancel(d.id);
    take_out(d);
    Ended ended = std::move(d.ended);
    downloads.erase(d.id);  // (d is gone)
    shared->running.fetch_sub(1);
    if (!ended) return;
    try {
      ended(std::move(bytes), failure);
    } catch (...) {
      // (must not throw; nothing to tell)
    }
  }

  void take_out(Download& d) {
    if (!d.in_multi) return;
    curl::multi_remove_handle(multi, static_cast<CURL*>(d.fetch->transfer().handle()));
    d.in_multi = false;
  }

  void collect() {
    if (!multi) return;
    int left = 0;
    while (CURLMsg* m = curl::multi_info_read(multi, &left)) {
      if (m->msg != CURLMSG_DONE) continue;
      char* id = nullptr;
      curl::easy_getinfo(m->easy_handle, CURLINFO_PRIVATE, &id);
      const CURLcode code = m->data.result;
      if (Download* d = find(static_cast<Id>(reinterpret_cast<std::uintptr_t>(id)))) transfer_done(*d, code);
    }
  }

  // The transfers whose attempt to connect ended in libcurl's latest
  // calls try their next addresses.
  void try_next_addresses() {
    while (!next_address.empty()) {
      std::vector<Id> ids;
      ids.swap(next_address);
      for (const Id id : ids)
        if (Download* d = find(id); d && d->in_multi) d->fetch->transfer().try_next_address();
    }
  }

  // ------------------------------------------------------------ timers

  // `then` at `when`, unless download `id` has ended by then.
  void at(Clock::time_point when, Id id, Timer then) { timers.emplace(when, std::make_pair(id, std::move(then))); }

  void run_timers() {
    const auto now = Clock::now();
    while (!timers.empty() && timers.begin()->first <= now) {
      auto [id, then] = std::move(timers.begin()->second);
      timers.erase(timers.begin());
      if (find(id) && then) then(*this);
    }
  }

  // How long epoll may sleep: until libcurl's timer, the lookups' or the
  // next of ours.
  int wait_ms() const {
    std::optional<Clock::time_point> due = curl_due;
    const auto sooner = [&](Clock::time_point t) {
      if (!due || t < *due) due = t;
    };
    if (!timers.empty()) sooner(timers.begin()->first);
    if (lookups)
      if (const auto t = lookups->due()) sooner(*t);
    if (!due) return -1;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*due - Clock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 60'000));
  }

  // ------------------------------------------------------------ libcurl

  void open_multi() {
    multi = curl::multi_init();
    if (!multi) return;
    curl::multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &Loop::on_socket);
    curl::multi_setopt(multi, CURLMOPT_SOCKETDATA, this);
    curl::multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &Loop::on_timer);
    curl::multi_setopt(multi, CURLMOPT_TIMERDATA, this);
  }

  void act(curl_socket_t socket, int flags) {
    if (!multi) return;
    int running = 0;
    curl::multi_socket_action(multi, socket, flags, &running);
  }

  static int on_socket(CURL*, curl_socket_t socket, int what, void* self, void*) {
    const int epoll = static_cast<Loop*>(self)->epoll;
    if (what == CURL_POLL_REMOVE) {
      unwatch(epoll, socket);
      return 0;
    }
    watch(epoll, Source::transfer, socket,
          ((what & CURL_POLL_IN) ? EPOLLIN : 0u) | ((what & CURL_POLL_OUT) ? EPOLLOUT : 0u));
    return 0;
  }

  static int on_timer(CURLM*, long timeout_ms, void* self) {
    auto* loop = static_cast<Loop*>(self);
    if (timeout_ms < 0) loop->curl_due.reset();
    else loop->curl_due = Clock::now() + std::chrono::milliseconds(timeout_ms);
    return 0;
  }

  const std::shared_ptr<Shared> shared;
  std::unordered_map<Id, std::unique_ptr<Download>> downloads;
  CURLM* multi = nullptr;
  int epoll = -1;
  std::optional<Clock::time_point> curl_due;
  std::multimap<Clock::time_point, std::pair<Id, Timer>> timers;
  std::vector<Id> next_address;  // (try_next_addresses)
  std::optional<NameLookups> lookups;  // made with the first name to look up
  bool stopping = false;
};

bool FetchLoop::Shared::start_loop(const std::shared_ptr<Shared>& self) {
  wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) return false;
  try {
    thread = std::thread([self] {
      pthread_setname_np(pthread_self(), "url-fetch");
      Loop(self).run();
    });
  } catch (const std::system_error&) {
    ::close(wake);
    wake = -1;
    return false;
  }
  return true;
}

FetchLoop::FetchLoop(std::function<void()> on_thread, NameServers name_servers,
                     std::chrono::milliseconds lookup_limit)
    : shared_(std::make_shared<Shared>(std::move(on_thread), std::move(name_servers), lookup_limit)) {}

FetchLoop::~FetchLoop() { stop(); }

FetchLoop::Id FetchLoop::new_id() { return shared_->next_id.fetch_add(1) + 1; }

void FetchLoop::start(Id id, std::string url, FetchPolicy policy, FetchOptions options, Ended ended,
                      Charges charges) {
  shared_->running.fetch_add(1);
  auto begin = [id, url = std::move(url), policy = std::move(policy), options = std::move(options), ended,
                charges = std::move(charges)](Loop& loop) mutable {
    loop.begin(id, url, std::move(policy), std::move(options), std::move(ended), std::move(charges));
  };
  const Shared::Posted posted = shared_->post(std::move(begin), shared_, true);
  if (posted == Shared::Posted::queued) return;
  shared_->running.fetch_sub(1);
  if (!ended) return;
  ended({}, posted == Shared::Posted::no_loop ? std::make_exception_ptr(FetchError(http::kNoTransferText)) : nullptr);
}

void FetchLoop::resume(Id id) {
  shared_->post([id](Loop& loop) { loop.resume(id); }, shared_);
}

void FetchLoop::cancel(Id id) {
  shared_->post([id](Loop& loop) { loop.cancel(id); }, shared_);
}

void FetchLoop::after(Id id, std::chrono::milliseconds delay, std::function<void()> then) {
  const auto when = Clock::now() + delay;
  shared_->post([id, when, then = std::move(then)](Loop& loop) mutable {
    loop.at(when, id, [then = std::move(then)](Loop&) { then(); });
  }, shared_);
}

void FetchLoop::stop() {
  Shared& s = *shared_;
  std::thread thread;
  {
    std::lock_guard lock(s.mutex);
    if (s.stopped) return;
    if (s.wake >= 0) {
      s.commands.push_back([](Loop& loop) { loop.stopping = true; });
      const uint64_t one = 1;
      [[maybe_unused]] const ssize_t n = ::write(s.wake, &one, sizeof one);
    }
    s.stopped = true;
    thread.swap(s.thread);
  }
  if (!thread.joinable()) return;
  if (thread.get_id() == std::this_thread::get_id()) thread.detach();  // (from a hook: it ends on its own)
  else thread.join();
}

std::size_t FetchLoop::running() const { return shared_->running.load(); }

std::size_t FetchLoop::lookups() const { return shared_->lookups.load(); }

std::size_t FetchLoop::lookup_channels() const { return shared_->lookup_channels.load(); }

}  // namespace zantrel::net
