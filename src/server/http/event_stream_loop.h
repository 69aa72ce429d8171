#pragma once
// The loop of the event streams (server.h): an Asio io_context that one
// thread of its own runs, to which an event stream's connection moves as
// its answer begins (ConnectionSocket::move_to), and the queue through
// which the streams' sources wake them. Writing to streams, however many
// and however slowly their clients read, so never holds up the event loop
// that accepts connections and reads heads. Internal to the engine.
//
// One thread runs the context, the loop's own ("http-streams"), from
// start() to stop(): the handlers of its connections never run at once, so
// they need no strand of their own, and the loop calls a woken stream
// itself. The loop also keeps the streams' sweep on that thread: it calls
// the sweep it was started with at once and then at each interval (the
// server's, server.cpp: which of its connections here are past their
// deadlines), so the streams' time limits cost the event loop nothing.
//
//   loop.start([&] { sweep_streams(); return !stopping; }, 250ms);
//   ... connections move to loop.context() ...
//   loop.end_sweeps();   // stopping: no sweep while the connections end
//   ... the connections end ...
//   loop.stop();         // the thread has ended
//
// A wake from any thread (a record published on a request thread, a
// session's end) costs a short lock and a place in the queue; the first
// wake after the loop has taken the queue posts once to the loop, which
// then calls every stream queued meanwhile. So a record that wakes
// thousands of streams costs its writer a lock each, not a post each.
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace zantrel::web::detail {

// Runs `loop` on this thread until it stops. A handler that throws (the
// connections' own handlers catch what they can; this is the last guard)
// is reported on stderr and the loop goes on: no exception leaves a loop
// thread. The event loop's threads (server.cpp) and the event streams'
// thread run by it.
void run_until_stopped(boost::asio::io_context& loop);

class EventStreamLoop {
 public:
  // What the loop calls for a woken stream, on its thread.
  class Stream {
   public:
    virtual void woken() = 0;

   protected:
    ~Stream() = default;
  };

  EventStreamLoop() = default;
  // Stops the loop (stop()) when it still runs. Not on the loop's own
  // thread.
  ~EventStreamLoop();
  EventStreamLoop(const EventStreamLoop&) = delete;
  EventStreamLoop& operator=(const EventStreamLoop&) = delete;

  // The context the loop's thread runs, for the connections that move to it.
  boost::asio::io_context& context() { return io_; }

  // Starts the loop's thread, which runs the context until stop() (with or
  // without work queued), and the sweep: `sweep`, on that thread, at once
  // and then `every` after each call for as long as it returns true and
  // end_sweeps() was not called.
  void start(std::function<bool()> sweep, std::chrono::steady_clock::duration every);
  // From any thread: the sweep's next call, when one is waiting for its
  // time, is called off (the context goes on running for the connections).
  void end_sweeps();
  // Stops the context (once the connections on it have ended) and, from
  // any thread but the loop's own, waits for the thread to end. On the
  // loop's own thread (a handler's) it only stops the context: the thread
  // ends once that handler returns, and the next stop() from another
  // thread (the destructor's) joins it.
  void stop();

  // From any thread: `stream` (when it still lives) is called on the loop's
  // thread soon, once for each wake.
  void wake(std::weak_ptr<Stream> stream);

 private:
  // On the loop: every stream queued so far.
  void call_woken();
  // On the loop: the sweep, and its next call set.
  void sweep();

  boost::asio::io_context io_{1};
  std::mutex mutex_;  // guards woken_ and posted_
  std::vector<std::weak_ptr<Stream>> woken_;
  bool posted_ = false;  // a call_woken is on its way

  // The sweep and its timer (the loop's thread alone, once started).
  std::function<bool()> sweep_;
  std::chrono::steady_clock::duration sweep_every_{};
  boost::asio::steady_timer sweep_timer_{io_};

  std::mutex thread_mutex_;  // guards thread_ and work_
  std::thread thread_;
  // Keeps the context running while it has nothing to do, until stop().
  std::unique_ptr<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
};

}  // namespace zantrel::web::detail
