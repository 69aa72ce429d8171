// The event streams' loop (event_stream_loop.h): its thread, and its stop
// from either side of it.
#include "server/http/event_stream_loop.h"

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>

#include <atomic>
#include <chrono>
#include <future>

namespace zantrel::web::detail {
namespace {

using namespace std::chrono_literals;

// A handler on the loop's own thread stops the loop: the context stops
// (nothing posted after it runs) and the thread, which cannot wait for
// itself, ends once that handler has returned and is joined by the stop
// that follows from another thread. Before, the loop's thread destroyed
// itself still joinable there, and the process ended (std::terminate).
TEST(EventStreamLoop, StopsFromItsOwnThread) {
  EventStreamLoop loop;
  std::atomic<int> sweeps{0};
  loop.start(
      [&sweeps] {
        ++sweeps;
        return true;
      },
      1h);
  std::promise<void> stopped_there;
  std::atomic<bool> after_stop{false};
  boost::asio::post(loop.context(), [&] {
    loop.stop();
    boost::asio::post(loop.context(), [&after_stop] { after_stop = true; });
    stopped_there.set_value();
  });
  ASSERT_EQ(stopped_there.get_future().wait_for(30s), std::future_status::ready);
  loop.stop();  // joins the loop's thread
  EXPECT_TRUE(loop.context().stopped());
  EXPECT_FALSE(after_stop);
  EXPECT_EQ(sweeps, 1);
}

// From another thread, stop() waits for the loop's thread; a second stop,
// and the destructor's, do nothing more.
TEST(EventStreamLoop, StopsFromAnotherThreadOnce) {
  std::atomic<bool> ran{false};
  {
    EventStreamLoop loop;
    loop.start([] { return false; }, 1h);
    std::promise<void> running;
    boost::asio::post(loop.context(), [&] {
      ran = true;
      running.set_value();
    });
    ASSERT_EQ(running.get_future().wait_for(30s), std::future_status::ready);
    loop.stop();
    EXPECT_TRUE(loop.context().stopped());
    loop.stop();
  }
  EXPECT_TRUE(ran);
}

}  // namespace
}  // namespace zantrel::web::detail
