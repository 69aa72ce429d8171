#pragma once
// The loop of the event streams (server.h): an Asio io_context that one
// thread of its own runs, to which an event stream's connection moves as
// its answer begins (ConnectionSocket::move_to), and the queue through
// which the streams' sources wake them. Writing to streams, however many
// and however slowly their clients read, so never holds up the event loop
// that accepts connections and reads heads. Internal to the engine.
//
// One thread runs the context: the handlers of its connections never run
// at once, so they need no strand of their own, and the loop calls a woken
// stream itself.
//
// A wake from any thread (a record published on a request thread, a
// session's end) costs a short lock and a place in the queue; the first
// wake after the loop has taken the queue posts once to the loop, which
// then calls every stream queued meanwhile. So a record that wakes
// thousands of streams costs its writer a lock each, not a post each.
#include <boost/asio/io_context.hpp>

#include <memory>
#include <mutex>
#include <vector>

namespace zantrel::web::detail {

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
  EventStreamLoop(const EventStreamLoop&) = delete;
  EventStreamLoop& operator=(const EventStreamLoop&) = delete;

  // Run by one thread (the server's), stopped after its connections ended.
  boost::asio::io_context& context() { return io_; }

  // From any thread: `stream` (when it still lives) is called on the loop's
  // thread soon, once for each wake.
  void wake(std::weak_ptr<Stream> stream);

 private:
  // On the loop: every stream queued so far.
  void call_woken();

  boost::asio::io_context io_{1};
  std::mutex mutex_;  // guards woken_ and posted_
  std::vector<std::weak_ptr<Stream>> woken_;
  bool posted_ = false;  // a call_woken is on its way
};

}  // namespace zantrel::web::detail
