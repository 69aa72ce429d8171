#include "server/http/event_stream_loop.h"

#include <boost/asio/post.hpp>

namespace zantrel::web::detail {

void EventStreamLoop::wake(std::weak_ptr<Stream> stream) {
  {
    std::lock_guard lock(mutex_);
    woken_.push_back(std::move(stream));
    if (posted_) return;
    posted_ = true;
  }
  boost::asio::post(io_, [this] { call_woken(); });
}

void EventStreamLoop::call_woken() {
  std::vector<std::weak_ptr<Stream>> woken;
  {
    std::lock_guard lock(mutex_);
    woken.swap(woken_);
    posted_ = false;
  }
  for (const auto& weak : woken)
    if (const auto stream = weak.lock()) stream->woken();
}

}  // namespace zantrel::web::detail
