// Downloads driven by one loop (net/fetch_loop.h), from stand-ins on
// 127.0.0.1: names are looked up each on a thread of its own (a scripted
// resolver stands in for the system's, so nothing leaves the machine), and
// a download its hook pauses goes on with the same bytes, its pause counted
// against neither its least speed nor its read limit.
#include "net/fetch_loop.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>

#include "fixtures/http_stub.h"
#include "fixtures/picture_server.h"

using namespace zantrel;
using namespace std::chrono_literals;

namespace {

net::FetchPolicy loopback_allowed() {
  net::FetchPolicy policy;
  policy.allow.push_back(*net::Cidr::parse("127.0.0.1/32"));
  return policy;
}

struct Outcome {
  std::string bytes;
  std::string failure;  // what() of what it failed with
};

// A download's end, as a future.
struct Awaited {
  std::shared_ptr<std::promise<Outcome>> promise = std::make_shared<std::promise<Outcome>>();
  std::future<Outcome> future = promise->get_future();

  net::FetchLoop::Ended ended() const {
    return [promise = promise](std::string bytes, std::exception_ptr failure) {
      Outcome o{std::move(bytes), ""};
      try {
        if (failure) std::rethrow_exception(failure);
      } catch (const std::exception& e) {
        o.failure = e.what();
      }
      promise->set_value(std::move(o));
    };
  }
};

// A lookup that hangs (of "hanging.test", until let go) holds up only its
// own download: another name, looked up meanwhile, and an address literal
// are downloaded at once.
TEST(FetchLoop, AHangingLookupHoldsUpOnlyItsOwnDownload) {
  testkit::StubServer host;
  testkit::ScriptedResponse jpeg;
  jpeg.body = "jpeg";
  host.on("GET", "/car.jpg", jpeg);
  struct Gate {
    std::mutex mutex;
    std::condition_variable cv;
    bool open = false;
  };
  auto gate = std::make_shared<Gate>();
  const net::Resolver resolve = [gate](const std::string& name) -> std::vector<net::IpAddress> {
    if (name == "hanging.test") {
      std::unique_lock lock(gate->mutex);
      gate->cv.wait(lock, [&] { return gate->open; });
      throw net::FetchError("Could not resolve host: " + name);
    }
    return {net::IpAddress::v4(127, 0, 0, 1)};
  };
  net::FetchLoop loop(nullptr, resolve);
  const std::string port = std::to_string(host.port());
  Awaited hanging, named, literal;
  loop.start(loop.new_id(), "http://hanging.test:" + port + "/car.jpg", loopback_allowed(), {}, hanging.ended());
  loop.start(loop.new_id(), "http://quick.test:" + port + "/car.jpg", loopback_allowed(), {}, named.ended());
  loop.start(loop.new_id(), "http://127.0.0.1:" + port + "/car.jpg", loopback_allowed(), {}, literal.ended());
  for (Awaited* quick : {&named, &literal}) {
    ASSERT_EQ(quick->future.wait_for(30s), std::future_status::ready);
    const Outcome o = quick->future.get();
    EXPECT_EQ(o.failure, "");
    EXPECT_EQ(o.bytes, "jpeg");
  }
  EXPECT_NE(hanging.future.wait_for(0s), std::future_status::ready);
  {
    std::lock_guard lock(gate->mutex);
    gate->open = true;
  }
  gate->cv.notify_all();
  ASSERT_EQ(hanging.future.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(hanging.future.get().failure, "Could not resolve host: hanging.test");
  EXPECT_EQ(loop.running(), 0u);
}

// Lookups have threads of their own up to a limit: with one, a second
// name waits for no thread while the first hangs (even cancelled, its
// thread stays until it returns) and fails at once, an address literal
// needs none, and once the hanging lookup returns a name is looked up again.
TEST(FetchLoop, LookupsBeyondTheirLimitFailAtOnce) {
  testkit::StubServer host;
  testkit::ScriptedResponse jpeg;
  jpeg.body = "jpeg";
  host.on("GET", "/car.jpg", jpeg);
  struct Gate {
    std::mutex mutex;
    std::condition_variable cv;
    bool open = false;
  };
  auto gate = std::make_shared<Gate>();
  const net::Resolver resolve = [gate](const std::string& name) -> std::vector<net::IpAddress> {
    if (name == "hanging.test") {
      std::unique_lock lock(gate->mutex);
      gate->cv.wait(lock, [&] { return gate->open; });
    }
    return {net::IpAddress::v4(127, 0, 0, 1)};
  };
  net::FetchLoop loop(nullptr, resolve, 1);
  const std::string port = std::to_string(host.port());
  Awaited hanging, refused, literal;
  const net::FetchLoop::Id first = loop.new_id();
  loop.start(first, "http://hanging.test:" + port + "/car.jpg", loopback_allowed(), {}, hanging.ended());
  loop.cancel(first);
  ASSERT_EQ(hanging.future.wait_for(30s), std::future_status::ready);
  loop.start(loop.new_id(), "http://quick.test:" + port + "/car.jpg", loopback_allowed(), {}, refused.ended());
  loop.start(loop.new_id(), "http://127.0.0.1:" + port + "/car.jpg", loopback_allowed(), {}, literal.ended());
  ASSERT_EQ(refused.future.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(refused.future.get().failure, "Could not resolve host: quick.test (no thread to look it up)");
  ASSERT_EQ(literal.future.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(literal.future.get().bytes, "jpeg");
  {
    std::lock_guard lock(gate->mutex);
    gate->open = true;
  }
  gate->cv.notify_all();
  // The hanging lookup's thread ends on its own; then names are looked up.
  bool fetched = false;
  for (int i = 0; i < 300 && !fetched; ++i) {
    Awaited again;
    loop.start(loop.new_id(), "http://quick.test:" + port + "/car.jpg", loopback_allowed(), {}, again.ended());
    ASSERT_EQ(again.future.wait_for(30s), std::future_status::ready);
    const Outcome o = again.future.get();
    fetched = o.failure.empty() && o.bytes == "jpeg";
    if (!fetched) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(fetched);
}

// The hook leaves the first bytes for later; the loop resumes the download
// 3 s on, past its least-speed window (2 s) and its read limit (2 s): the
// download goes on from the very bytes it paused at and is whole.
TEST(FetchLoop, APausedDownloadGoesOnWithTheSameBytesItsPauseNotCounted) {
  std::string picture(1 << 20, '\0');
  for (std::size_t i = 0; i < picture.size(); ++i) picture[i] = static_cast<char>(i * 7 + i / 251);
  testkit::PictureServer remote(picture, 0);
  net::FetchLoop loop;
  const net::FetchLoop::Id id = loop.new_id();
  std::string kept;  // the loop's thread's until the download ends
  bool paused = false;
  net::FetchOptions options{.read_timeout = 2s, .total_timeout = 30s, .min_rate = 1024, .rate_window = 2s};
  options.take_data = [&](std::string_view bytes) {
    if (!paused) {
      paused = true;
      loop.after(id, 3s, [&] { loop.resume(id); });
      return http::Take::later;
    }
    kept.append(bytes);
    return http::Take::all;
  };
  Awaited download;
  loop.start(id, remote.url(), loopback_allowed(), options, download.ended());
  ASSERT_EQ(download.future.wait_for(60s), std::future_status::ready);
  const Outcome o = download.future.get();
  EXPECT_EQ(o.failure, "");
  EXPECT_TRUE(paused);
  EXPECT_EQ(kept.size(), picture.size());
  EXPECT_TRUE(kept == picture);
}

}  // namespace
