#include "server/http/answer_hold.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <utility>

namespace zantrel::web::detail {
namespace {

// How long a request thread waits for room being made for a source.
constexpr auto kReserveWait = std::chrono::seconds(5);

}  // namespace

AnswerHold::AnswerHold(SharedBudget& budget, std::string client, std::size_t most, std::function<void()> give_way)
    : most_(most),
      give_way_(give_way), lease_(std::make_unique<BudgetLease>(budget, std::move(client), std::move(give_way))) {}

void AnswerHold::follow() {
  if (!lease_ || waiting_) return;
  const std::size_t want = source_ + sending_;
  const std::size_t held = lease_->held();
  if (want <= held) {
    lease_->shrink_to(want);
  } else if (!lease_->try_grow_to(want)) {
    lease_->charge(want - held);  // the memory exists already
  }
}

AnswerBudgetHold::Room AnswerHold::reserve(std::size_t bytes, std::function<void()> resume) {
  std::unique_lock lock(mutex_);
  if (!lease_ || waiting_) return Room::refused;
  // Waiting before the ask: the room may be granted on another thread
  // before grow_to returns here.
  waiting_ = true;
  auto on_granted = [weak = weak_from_this(), resume = std::move(resume)] {
    if (auto self = weak.lock()) self->waiting_ = false;
    if (resume) resume();
  };
  switch (lease_->grow_to(source_ + sending_ + bytes, std::move(on_granted))) {
    case BudgetLease::Grant::granted:
      waiting_ = false;
      source_ += bytes;
      return Room::granted;
    case BudgetLease::Grant::waiting:
      source_ += bytes;  // the source's from now: the lease holds it once granted
      return Room::waiting;
    case BudgetLease::Grant::refused:
      // Refused for its client's share while the budget has room: an
      // answer its client asked for is made all the same, and counts
      // against that client.
      if (lease_->grow_past_share(source_ + sending_ + bytes)) {
        waiting_ = false;
        source_ += bytes;
        return Room::granted;
      }
      break;
  }
  waiting_ = false;
  // An answer under way cannot go on without its next bytes.
  const bool ends = under_way_;
  lock.unlock();
  if (ends && give_way_) give_way_();
  return Room::refused;
}

bool AnswerHold::reserve_now(std::size_t bytes) {
  struct Wake {
    std::mutex mutex;
    std::condition_variable cv;
    bool granted = false;
  };
  auto wake = std::make_shared<Wake>();
  const Room room = reserve(bytes, [wake] {
    {
      std::lock_guard lock(wake->mutex);
      wake->granted = true;
    }
    wake->cv.notify_all();
  });
  if (room != Room::waiting) return room == Room::granted;
  {
    std::unique_lock lock(wake->mutex);
    if (wake->cv.wait_for(lock, kReserveWait, [&] { return wake->granted; })) return true;
  }
  std::lock_guard lock(mutex_);
  if (!lease_ || lease_->stop_waiting()) return static_cast<bool>(lease_);  // granted meanwhile
  waiting_ = false;
  source_ -= std::min(source_, bytes);
  return false;
}

void AnswerHold::made(std::size_t reserved, std::size_t made) {
  std::lock_guard lock(mutex_);
  source_ = source_ - std::min(source_, reserved) + made;
  follow();
}

void AnswerHold::handed(std::size_t given, std::size_t framed) {
  std::lock_guard lock(mutex_);
  // Judged from the answer's first byte (room taken while the answer was
  // being made is the server's work, as a whole body waiting is).
  if (!under_way_ && lease_) lease_->judge_at_once();
  under_way_ = true;
  source_ -= std::min(source_, given);
  sending_ += framed;
  follow();
}

void AnswerHold::taken(std::size_t n, std::size_t brought) {
  std::lock_guard lock(mutex_);
  sending_ -= std::min(sending_, n);
  follow();
  if (lease_ && brought > 0) lease_->brought(brought);
}

void AnswerHold::end() {
  std::unique_ptr<BudgetLease> lease;
  {
    std::lock_guard lock(mutex_);
    lease = std::move(lease_);
    source_ = sending_ = 0;
  }
  // Its room goes back outside the lock (others' resumes run).
}

}  // namespace zantrel::web::detail
