#pragma once
// Small holders for values that many threads read while another replaces
// them. Each operation is one short critical section; nothing runs under the
// lock but a pointer or value copy, and a replaced object is released after
// the lock is let go (its destructor never runs while the slot is locked).
#include <memory>
#include <mutex>
#include <utility>

namespace zantrel::server {

// A replaceable shared object (a model, a client, the store). Readers take
// their own reference with load() and keep using that object for as long as
// they need it, even when the slot is replaced or emptied meanwhile. What a
// const slot hands out is const too: the object can be changed only by a
// holder of the slot itself, so a service given as const changes nothing
// through its slots.
template <class T>
class SharedSlot {
 public:
  SharedSlot() = default;
  SharedSlot(const SharedSlot&) = delete;
  SharedSlot& operator=(const SharedSlot&) = delete;

  std::shared_ptr<T> load() {
    std::lock_guard lock(mutex_);
    return value_;
  }
  std::shared_ptr<const T> load() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  // Puts `value` in place and hands back what was there.
  std::shared_ptr<T> exchange(std::shared_ptr<T> value) {
    {
      std::lock_guard lock(mutex_);
      value_.swap(value);
    }
    return value;
  }
  void store(std::shared_ptr<T> value) { exchange(std::move(value)); }
  void reset() { exchange(nullptr); }
  bool has_value() const { return load() != nullptr; }

 private:
  mutable std::mutex mutex_;  // guards value_ (the pointer; the object is shared)
  std::shared_ptr<T> value_;
};

// A plain value read as a copy and written whole.
template <class T>
class Synchronized {
 public:
  Synchronized() = default;
  explicit Synchronized(T value) : value_(std::move(value)) {}
  Synchronized(const Synchronized&) = delete;
  Synchronized& operator=(const Synchronized&) = delete;

  T get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  void set(T value) {
    std::lock_guard lock(mutex_);
    value_ = std::move(value);
  }
  // Runs fn(T&) under the lock and returns its result.
  template <class F>
  decltype(auto) update(F&& fn) {
    std::lock_guard lock(mutex_);
    return std::forward<F>(fn)(value_);
  }

 private:
  mutable std::mutex mutex_;  // guards value_
  T value_{};
};

}  // namespace zantrel::server
