/*
 * Counts lines per fixed window under the object's lock; the first call opens a window, and
 * dropped lines stay counted across windows until a written line reports them.
 */
#include "common/line_rate_limit.h"

namespace zantrel {

LineRateLimit::Turn LineRateLimit::admit(Clock::time_point now) {
  std::lock_guard lock(mutex_);
  if (!started_ || now - window_start_ >= window_) {
    started_ = true;
    window_start_ = now;
    written_ = 0;
  }
  Turn turn;
  if (written_ >= lines_) {
    ++suppressed_;
    return turn;
  }
  ++written_;
  turn.write = true;
  turn.suppressed_before = suppressed_;
  suppressed_ = 0;
  return turn;
}

std::string LineRateLimit::more_like_this(std::uint64_t count) {
  return std::to_string(count) + " more like this";
}

}  // namespace zantrel
