/*
 * Runs the event streams' Asio context on one thread of its own, with a repeating sweep and a
 * queue of wakes. start() sets the sweep, a work guard and the thread; stop() drops the guard,
 * stops the context and joins. A wake from any thread adds a weak pointer under mutex_, and only
 * the first wake since the last drain posts call_woken.
 */
#include "server/http/event_stream_loop.h"

#include <boost/asio/post.hpp>

#include <pthread.h>

#include <cstdio>
#include <exception>

namespace zantrel::web::detail {
namespace {

// Without taking memory (this may be how the failure came about).
void report_loop_failure(const char* what) noexcept {
  std::fputs("Exception in the event loop: ", stderr);
  std::fputs(what, stderr);
  std::fputs("\n", stderr);
}

}  // namespace

void run_until_stopped(boost::asio::io_context& loop) {
  for (;;) {
    try {
      // A normal return from run() ends the thread; a throwing handler unwinds out of run(), so
      // after the report run() is entered again for the handlers still queued.
      loop.run();
      return;
    } catch (const std::exception& e) {
      report_loop_failure(e.what());
    } catch (...) {
      report_loop_failure("unknown failure");
    }
  }
}

EventStreamLoop::~EventStreamLoop() { stop(); }

void EventStreamLoop::start(std::function<bool()> sweep, std::chrono::steady_clock::duration every) {
  std::lock_guard lock(thread_mutex_);
  sweep_ = std::move(sweep);
  sweep_every_ = every;
  work_ = std::make_unique<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>>(
      io_.get_executor());
  // Posted, not called, so that the first sweep also runs on the loop's thread.
  boost::asio::post(io_, [this] { this->sweep(); });
  thread_ = std::thread([this] {
    pthread_setname_np(pthread_self(), "http-streams");
    run_until_stopped(io_);
  });
}

void EventStreamLoop::end_sweeps() {
  boost::asio::post(io_, [this] {
    boost::system::error_code ec;
    // The timer is touched only on the loop's thread; the cancelled wait sees an error and does
    // not sweep again.
    sweep_timer_.cancel(ec);
  });
}

void EventStreamLoop::stop() {
  std::thread thread;
  {
    std::lock_guard lock(thread_mutex_);
    work_.reset();
    // The loop's own thread cannot wait for itself: it keeps its thread,
    // which ends once the handler calling this returns, for a stop on
    // another thread to join.
    if (thread_.get_id() != std::this_thread::get_id()) thread.swap(thread_);
  }
  io_.stop();
  if (thread.joinable()) thread.join();
}

void EventStreamLoop::sweep() {
  // A false return ends the sweeps: the timer is not set again.
  if (!sweep_()) return;
  sweep_timer_.expires_after(sweep_every_);
  sweep_timer_.async_wait([this](const boost::system::error_code& ec) {
    if (!ec) sweep();
  });
}

void EventStreamLoop::wake(std::weak_ptr<Stream> stream) {
  {
    std::lock_guard lock(mutex_);
    woken_.push_back(std::move(stream));
    // A call_woken is already posted and will take this entry with the rest.
    if (posted_) return;
    posted_ = true;
  }
  boost::asio::post(io_, [this] { call_woken(); });
}

void EventStreamLoop::call_woken() {
  std::vector<std::weak_ptr<Stream>> woken;
  {
    std::lock_guard lock(mutex_);
    // The queue is taken under the lock and the streams are called outside it, so a woken() that
    // wakes streams fills a fresh queue and posts anew instead of blocking.
    woken.swap(woken_);
    posted_ = false;
  }
  for (const auto& weak : woken)
    if (const auto stream = weak.lock()) stream->woken();
}

}  // namespace zantrel::web::detail
