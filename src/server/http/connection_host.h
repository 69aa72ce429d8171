#pragma once
// What a connection of the engine (connection.h) asks of the server that
// runs it (server_core.h), and what the server keeps of it: the route
// layer, the request threads, the budgets, the fetch loops, the stop and
// the event streams' loop; the connection's place in the server's caps.
// Internal to the engine.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <list>
#include <memory>
#include <mutex>

namespace zantrel::web {

class Connection;
class Dispatcher;

namespace detail {

class EventStreamLoop;
class RequestPool;
class SharedBudget;
class UrlFetches;

using Clock = std::chrono::steady_clock;

// The server's stop as its connections see it: a producer's
// StreamSink::wait wakes on it.
struct StopSignal {
  std::mutex mutex;
  std::condition_variable cv;
  std::atomic<bool> stopping{false};

  void raise() {
    {
      std::lock_guard lock(mutex);
      stopping = true;
    }
    cv.notify_all();
  }
};

// A connection's place in its server: where the server lists it, whether it
// counts against the connection caps and whether it holds an event-stream
// slot. The server's own, under the server's lock.
struct ServerPlace {
  std::list<std::shared_ptr<Connection>>::iterator entry;
  bool counted = true;
  bool stream_counted = false;
};

class ConnectionHost {
 public:
  virtual const Dispatcher& dispatcher() const = 0;
  virtual RequestPool& pool() = 0;
  // Bodies in flight with the answers waiting for their readers, and
  // unfinished heads (shared_budget.h).
  virtual SharedBudget& bodies() = 0;
  virtual SharedBudget& heads() = 0;
  // Addresses fetched on requests' behalf (Request::fetched).
  virtual UrlFetches& fetches() = 0;
  virtual StopSignal& stop_signal() = 0;
  bool stopping() { return stop_signal().stopping; }

  // The connection's slot is free (its answer is whole; what is left is
  // dropping input, or it closed). Once per connection.
  virtual void release(Connection& c) = 0;
  // `c` waits for its next request, kept alive after an answer: from now
  // on it may be closed to give a newcomer its place.
  virtual void kept_alive(Connection& c) = 0;
  // Whether an event stream may start on `c`; may end the oldest stream of
  // the client holding the most when all streams are taken.
  virtual bool admit_stream(Connection& c) = 0;
  // `c` has closed: it leaves the server.
  virtual void forget(Connection& c) = 0;
  // The loop of the event streams (event_stream_loop.h), to which an event
  // stream's connection moves as its answer begins.
  virtual EventStreamLoop& event_streams() = 0;

 protected:
  ~ConnectionHost() = default;
};

}  // namespace detail
}  // namespace zantrel::web
