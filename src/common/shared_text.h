#pragma once
// A text made once and read by many (an answer sent to every client that
// asks for it while it is unchanged): immutable once made, shared through
// std::shared_ptr<const SharedText>, freed with its last holder.
//
// Something may be attached to it for exactly as long as it lives (the
// server's charge for its memory on a budget): made by the first caller that
// asks, the same one for every caller after, destroyed with the text. And it
// may be withdrawn (its charge gave way to others): whoever keeps it to
// share it further (a cache, told by the call it gave the text) lets it go,
// and makes the text anew for its next reader.
//
// Thread-safe.
#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

namespace zantrel {

class SharedText {
 public:
  // The text keeps the room it was made in when that room is at most half
  // again its bytes (a text written by appending has up to twice its bytes;
  // a large answer's copy into memory of its own would cost a fresh page
  // for every 4 KiB of it, where the room it was made in is in use), else
  // no room beyond its bytes: whoever charges its memory charges the
  // allocator's block (BlockText::memory_of). `on_withdraw` runs once, on
  // the thread that withdraws it (it must not block).
  explicit SharedText(std::string text, std::function<void()> on_withdraw = {})
      : text_(fitted(std::move(text))), withdrawal_(std::make_shared<Withdrawal>()) {
    withdrawal_->then = std::move(on_withdraw);
  }
  SharedText(const SharedText&) = delete;
  SharedText& operator=(const SharedText&) = delete;

  const std::string& text() const { return text_; }
  std::string_view view() const { return text_; }
  std::size_t size() const { return text_.size(); }

  // The attachment `make` made on the first call (or the one made before).
  // `make` is handed the text's withdraw(), as a call that stays safe to
  // make after the text is gone (for an attachment that outlives it).
  using Make = std::function<std::shared_ptr<void>(std::function<void()> withdraw)>;
  std::shared_ptr<void> attachment(const Make& make) const {
    std::lock_guard lock(mutex_);
    if (!attached_) attached_ = make([w = withdrawal_] { w->run(); });
    return attached_;
  }

  bool withdrawn() const { return withdrawal_->done.load(std::memory_order_acquire); }
  void withdraw() const { withdrawal_->run(); }

 private:
  static std::string fitted(std::string text) {
    if (text.capacity() - text.size() > text.size() / 2) text.shrink_to_fit();
    return text;
  }

  struct Withdrawal {
    std::atomic<bool> done{false};
    std::function<void()> then;
    void run() {
      if (!done.exchange(true, std::memory_order_acq_rel) && then) then();
    }
  };

  const std::string text_;
  const std::shared_ptr<Withdrawal> withdrawal_;
  mutable std::mutex mutex_;
  mutable std::shared_ptr<void> attached_;
};

}  // namespace zantrel
