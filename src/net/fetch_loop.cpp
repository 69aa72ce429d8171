#include "net/fetch_loop.h"

#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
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

// Thrown by the resolver of a check made on the loop's thread: the check
// needs a name lookup, which is made on a thread of its own.
struct LookupFirst {
  std::string host;
};

struct Command {
  enum class Kind { start, checked, resume, cancel, timer, stop };
  explicit Command(Kind k, FetchLoop::Id i = 0) : kind(k), id(i) {}
  Kind kind;
  FetchLoop::Id id;
  // start
  std::string url;
  FetchPolicy policy;
  FetchOptions options;
  FetchLoop::Ended ended;
  // checked: the target, or what the check threw
  std::optional<CheckedUrl> target;
  std::exception_ptr failure;
  // timer (and start's `checked`)
  Clock::time_point due;
  std::function<void()> then;
};

struct ShareFree {
  void operator()(CURLSH* share) const { curl::share_cleanup(share); }
};

}  // namespace

struct FetchLoop::Shared {
  Shared(std::function<void()> on, Resolver r, std::size_t most)
      : on_thread(std::move(on)), resolve(std::move(r)), most_lookups(most) {}
  ~Shared() {
    if (wake >= 0) ::close(wake);
  }

  // Queues `c` for the loop and wakes it (mutex held; the loop started).
  void post(Command c) {
    const bool was_empty = commands.empty();
    commands.push_back(std::move(c));
    if (was_empty) {
      const uint64_t one = 1;
      [[maybe_unused]] const ssize_t n = ::write(wake, &one, sizeof one);
    }
  }

  const std::function<void()> on_thread;
  const Resolver resolve;
  const std::size_t most_lookups;
  std::atomic<std::size_t> running{0};
  std::mutex mutex;  // guards what follows
  std::condition_variable lookups_ended;
  std::vector<Command> commands;
  int wake = -1;  // an eventfd the loop sleeps on beside the sockets
  std::thread thread;
  bool stopped = false;
  std::size_t lookups = 0;  // lookup threads not yet ended
  std::atomic<Id> next_id{0};
};

// The loop's thread and what only it touches.
struct FetchLoop::Loop {
  struct Download {
    Id id = 0;
    std::string url;
    FetchPolicy policy;
    FetchOptions options;
    Ended ended;
    std::function<void()> checked;
    // A DNS cache of its own, whose pinned entry goes with it (in the multi
    // handle's shared cache it would stay for good); made before its
    // transfer, let go after it.
    std::unique_ptr<CURLSH, ShareFree> share;
    std::unique_ptr<CheckedFetch> fetch;
    bool in_multi = false;
  };

  explicit Loop(std::shared_ptr<Shared> s) : shared(std::move(s)) {}

  void run() {
    if (shared->on_thread) shared->on_thread();
    epoll = ::epoll_create1(EPOLL_CLOEXEC);
    watch(shared->wake, EPOLLIN);
    std::vector<epoll_event> events(256);
    while (!stopping) {
      const int n = ::epoll_wait(epoll, events.data(), static_cast<int>(events.size()), wait_ms());
      for (int i = 0; i < n; ++i) {
        const int fd = events[i].data.fd;
        if (fd == shared->wake) {
          uint64_t count = 0;
          [[maybe_unused]] const ssize_t r = ::read(fd, &count, sizeof count);
          take_commands();
          continue;
        }
        const uint32_t e = events[i].events;
        const int flags = ((e & EPOLLIN) ? CURL_CSELECT_IN : 0) | ((e & EPOLLOUT) ? CURL_CSELECT_OUT : 0) |
                          ((e & (EPOLLERR | EPOLLHUP)) ? CURL_CSELECT_ERR : 0);
        act(fd, flags);
      }
      if (curl_due && Clock::now() >= *curl_due) {
        curl_due.reset();
        act(CURL_SOCKET_TIMEOUT, 0);
      }
      run_timers();
      collect();
    }
    for (auto& [id, d] : downloads) end(*d, {}, nullptr);
    downloads.clear();
    timers.clear();
    if (multi) curl::multi_cleanup(multi);
    ::close(epoll);
  }

  // ------------------------------------------------------------ commands

  void take_commands() {
    std::vector<Command> taken;
    {
      std::lock_guard lock(shared->mutex);
      taken.swap(shared->commands);
    }
    for (Command& c : taken) {
      switch (c.kind) {
        case Command::Kind::start:
          begin(std::move(c));
          break;
        case Command::Kind::checked:
          checked(c.id, std::move(c.target), c.failure);
          break;
        case Command::Kind::resume:
          resume(c.id);
          break;
        case Command::Kind::cancel:
          if (Download* d = find(c.id)) finish(*d, {}, nullptr);
          break;
        case Command::Kind::timer:
          timers.emplace(c.due, std::make_pair(c.id, std::move(c.then)));
          break;
        case Command::Kind::stop:
          stopping = true;
          break;
      }
    }
  }

  Download* find(Id id) {
    const auto it = downloads.find(id);
    return it == downloads.end() ? nullptr : it->second.get();
  }

  // The check, on this thread unless it needs a name lookup.
  void begin(Command c) {
    auto owned = std::make_unique<Download>();
    Download& d = *owned;
    d.id = c.id;
    d.url = std::move(c.url);
    d.policy = std::move(c.policy);
    d.options = std::move(c.options);
    d.ended = std::move(c.ended);
    d.checked = std::move(c.then);
    if (!downloads.try_emplace(d.id, std::move(owned)).second) {  // (an id given twice)
      end(*owned, {}, std::make_exception_ptr(FetchError("could not start an HTTP transfer")));
      return;
    }
    std::optional<CheckedUrl> target;
    try {
      target = check_fetch_url(d.url, d.policy, [](const std::string& host) -> std::vector<IpAddress> {
        throw LookupFirst{host};
      });
    } catch (const LookupFirst& first) {
      look_up(d, first.host);
      return;
    } catch (...) {
      finish(d, {}, std::current_exception());
      return;
    }
    connect(d, std::move(*target));
  }

  // The check again on a thread of its own, for this lookup alone.
  void look_up(Download& d, const std::string& host) {
    bool room = false;
    {
      std::lock_guard lock(shared->mutex);
      room = shared->lookups < shared->most_lookups;
      if (room) ++shared->lookups;
    }
    if (!room) {
      no_lookup(d, host);
      return;
    }
    try {
      std::thread([shared = shared, id = d.id, url = d.url, policy = d.policy] {
        pthread_setname_np(pthread_self(), "url-lookup");
        Command c(Command::Kind::checked, id);
        try {
          c.target = check_fetch_url(url, policy, shared->resolve);
        } catch (...) {
          c.failure = std::current_exception();
        }
        std::lock_guard lock(shared->mutex);
        --shared->lookups;
        shared->lookups_ended.notify_all();
        if (!shared->stopped) shared->post(std::move(c));
      }).detach();
    } catch (const std::system_error&) {
      {
        std::lock_guard lock(shared->mutex);
        --shared->lookups;
      }
      no_lookup(d, host);
    }
  }

  void no_lookup(Download& d, const std::string& host) {
    finish(d, {}, std::make_exception_ptr(FetchError("Could not resolve host: " + host + " (no thread to look it up)")));
  }

  void checked(Id id, std::optional<CheckedUrl> target, std::exception_ptr failure) {
    Download* d = find(id);
    if (!d) return;  // cancelled meanwhile
    if (failure || !target) {
      finish(*d, {}, failure);
      return;
    }
    connect(*d, std::move(*target));
  }

  // The download of the checked addresses, handed to libcurl.
  void connect(Download& d, CheckedUrl target) {
    try {
      if (const auto checked = std::exchange(d.checked, nullptr)) checked();
      d.fetch = std::make_unique<CheckedFetch>(target, d.options);
      if (!multi) open_multi();
      d.share.reset(curl::share_init());
      if (!multi || !d.share) throw FetchError("could not start an HTTP transfer");
      curl::share_setopt(d.share.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
      CURL* easy = static_cast<CURL*>(d.fetch->transfer().handle());
      curl::easy_setopt(easy, CURLOPT_SHARE, d.share.get());
      // Each download on a connection of its own, checked as it is made,
      // in HTTP/1.1 (a pause then leaves the server's bytes in the kernel,
      // with no stream window to keep).
      curl::easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L);
      curl::easy_setopt(easy, CURLOPT_FRESH_CONNECT, 1L);
      curl::easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
      curl::easy_setopt(easy, CURLOPT_PRIVATE, &d);
      if (curl::multi_add_handle(multi, easy) != CURLM_OK) throw FetchError("could not start an HTTP transfer");
      d.in_multi = true;
    } catch (...) {
      finish(d, {}, std::current_exception());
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
      done(*d, CURLE_ABORTED_BY_CALLBACK);
      return;
    }
    timers.emplace(deadline.value_or(now + d->options.read_timeout),
                   std::make_pair(id, [this, id] { look_at_read_limit(id); }));
  }

  void resume(Id id) {
    Download* d = find(id);
    if (!d || !d->in_multi || !d->fetch->transfer().paused()) return;
    // The bytes left for later come again within the call; a hook may stop
    // the download there.
    const int code = d->fetch->transfer().resume();
    if (code != CURLE_OK) done(*d, code);
  }

  // ------------------------------------------------------------ ends

  // libcurl is done with `d`, with `code`: what fetch_checked would make
  // of it.
  void done(Download& d, int code) {
    std::string bytes;
    std::exception_ptr failure;
    take_out(d);
    try {
      bytes = d.fetch->finish(code);
    } catch (...) {
      failure = std::current_exception();
    }
    finish(d, std::move(bytes), failure);
  }

  void take_out(Download& d) {
    if (!d.in_multi) return;
    curl::multi_remove_handle(multi, static_cast<CURL*>(d.fetch->transfer().handle()));
    d.in_multi = false;
  }

  // Ends `d` (its transfer let go first) and lets it go.
  void finish(Download& d, std::string bytes, std::exception_ptr failure) {
    end(d, std::move(bytes), failure);
    downloads.erase(d.id);
  }

  void end(Download& d, std::string bytes, std::exception_ptr failure) {
    take_out(d);
    d.fetch.reset();
    d.share.reset();
    Ended ended = std::move(d.ended);
    shared->running.fetch_sub(1);
    if (!ended) return;
    try {
      ended(std::move(bytes), failure);
    } catch (...) {
      // (must not throw; nothing to tell)
    }
  }

  void collect() {
    if (!multi) return;
    int left = 0;
    while (CURLMsg* m = curl::multi_info_read(multi, &left)) {
      if (m->msg != CURLMSG_DONE) continue;
      Download* d = nullptr;
      curl::easy_getinfo(m->easy_handle, CURLINFO_PRIVATE, reinterpret_cast<char**>(&d));
      const CURLcode code = m->data.result;
      if (d) done(*d, code);
    }
  }

  void run_timers() {
    const auto now = Clock::now();
    while (!timers.empty() && timers.begin()->first <= now) {
      auto [id, then] = std::move(timers.begin()->second);
      timers.erase(timers.begin());
      if (find(id) && then) then();
    }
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

  // How long epoll may sleep: until libcurl's timer or the next of ours.
  int wait_ms() const {
    std::optional<Clock::time_point> due = curl_due;
    if (!timers.empty() && (!due || timers.begin()->first < *due)) due = timers.begin()->first;
    if (!due) return -1;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*due - Clock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 60'000));
  }

  void watch(int fd, uint32_t events) {
    epoll_event e{};
    e.events = events;
    e.data.fd = fd;
    if (::epoll_ctl(epoll, EPOLL_CTL_MOD, fd, &e) != 0 && errno == ENOENT) ::epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &e);
  }

  static int on_socket(CURL*, curl_socket_t socket, int what, void* self, void*) {
    auto* loop = static_cast<Loop*>(self);
    if (what == CURL_POLL_REMOVE) {
      ::epoll_ctl(loop->epoll, EPOLL_CTL_DEL, socket, nullptr);
      return 0;
    }
    const uint32_t events = ((what & CURL_POLL_IN) ? EPOLLIN : 0u) | ((what & CURL_POLL_OUT) ? EPOLLOUT : 0u);
    loop->watch(socket, events);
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
  std::multimap<Clock::time_point, std::pair<Id, std::function<void()>>> timers;
  bool stopping = false;
};

FetchLoop::FetchLoop(std::function<void()> on_thread, Resolver resolve, std::size_t most_lookups)
    : shared_(std::make_shared<Shared>(std::move(on_thread), std::move(resolve), most_lookups)) {}

FetchLoop::~FetchLoop() { stop(); }

FetchLoop::Id FetchLoop::new_id() { return shared_->next_id.fetch_add(1) + 1; }

void FetchLoop::start(Id id, std::string url, FetchPolicy policy, FetchOptions options, Ended ended,
                      std::function<void()> checked) {
  Shared& s = *shared_;
  bool no_loop = false;
  {
    std::lock_guard lock(s.mutex);
    if (!s.stopped && s.wake < 0) {
      // The loop, with the first download.
      s.wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
      if (s.wake >= 0) {
        try {
          s.thread = std::thread([shared = shared_] {
            pthread_setname_np(pthread_self(), "url-fetch");
            Loop(shared).run();
          });
        } catch (const std::system_error&) {
          ::close(s.wake);
          s.wake = -1;
        }
      }
      no_loop = s.wake < 0;
    }
    if (!s.stopped && !no_loop) {
      s.running.fetch_add(1);
      Command c(Command::Kind::start, id);
      c.url = std::move(url);
      c.policy = std::move(policy);
      c.options = std::move(options);
      c.ended = std::move(ended);
      c.then = std::move(checked);
      s.post(std::move(c));
      return;
    }
  }
  if (ended) ended({}, no_loop ? std::make_exception_ptr(FetchError("could not start an HTTP transfer")) : nullptr);
}

void FetchLoop::resume(Id id) {
  std::lock_guard lock(shared_->mutex);
  if (!shared_->stopped && shared_->wake >= 0) shared_->post(Command(Command::Kind::resume, id));
}

void FetchLoop::cancel(Id id) {
  std::lock_guard lock(shared_->mutex);
  if (!shared_->stopped && shared_->wake >= 0) shared_->post(Command(Command::Kind::cancel, id));
}

void FetchLoop::after(Id id, std::chrono::milliseconds delay, std::function<void()> then) {
  Command c(Command::Kind::timer, id);
  c.due = Clock::now() + delay;
  c.then = std::move(then);
  std::lock_guard lock(shared_->mutex);
  if (!shared_->stopped && shared_->wake >= 0) shared_->post(std::move(c));
}

void FetchLoop::stop(std::chrono::milliseconds patience) {
  Shared& s = *shared_;
  std::thread thread;
  {
    std::lock_guard lock(s.mutex);
    if (s.stopped) return;
    s.stopped = true;
    if (s.wake >= 0) s.post(Command(Command::Kind::stop));
    thread.swap(s.thread);
  }
  if (thread.joinable()) {
    if (thread.get_id() == std::this_thread::get_id()) thread.detach();  // (from a hook: it ends on its own)
    else thread.join();
  }
  std::unique_lock lock(s.mutex);
  s.lookups_ended.wait_for(lock, patience, [&] { return s.lookups == 0; });
}

std::size_t FetchLoop::running() const { return shared_->running.load(); }

}  // namespace zantrel::net
