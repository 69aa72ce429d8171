#include "server/http/block_text.h"

#include <dlfcn.h>
#include <malloc.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace zantrel::web {

void BlockText::append(std::string_view data) {
  while (!data.empty()) {
    if (blocks_.empty() || blocks_.back().size == blocks_.back().capacity) {
      std::size_t capacity = kBlock;
      if (expected_ > size_) capacity = std::min(capacity, expected_ - size_);
      capacity = std::max(capacity, std::min(kBlock, data.size()));
      blocks_.push_back({std::make_unique_for_overwrite<char[]>(capacity), 0, capacity});
      held_ += capacity;
    }
    Block& last = blocks_.back();
    const std::size_t n = std::min(data.size(), last.capacity - last.size);
    std::memcpy(last.data.get() + last.size, data.data(), n);
    last.size += n;
    size_ += n;
    data.remove_prefix(n);
  }
}

std::string BlockText::take() {
  std::string out;
  out.reserve(size_);  // from empty: exactly this
  // A large text's blocks go back to the system as they are copied, a
  // MiB at a time, so that joining it takes little more than its size.
  const bool hand_back = size_ >= kHandBack;
  std::size_t copied = 0;
  for (Block& block : blocks_) {
    out.append(block.data.get(), block.size);
    block.data.reset();
    copied += block.size;
    if (hand_back && copied >= kHandBackStep) {
      hand_back_blocks();
      copied = 0;
    }
  }
  blocks_.clear();
  blocks_.shrink_to_fit();
  if (hand_back) hand_back_blocks();
  size_ = 0;
  held_ = 0;
  return out;
}

// The allocator keeps freed blocks for a few seconds (its freed pages are
// handed back on a timer): those of a large text being joined are handed
// back at once, from the arena of the thread that lets them go, so that the
// text and its blocks are not both held. On the C library's heap, nothing.
void BlockText::hand_back_blocks() {
  using Mallctl = int (*)(const char*, void*, std::size_t*, void*, std::size_t);
  static const auto control = reinterpret_cast<Mallctl>(dlsym(RTLD_DEFAULT, "mallctl"));
  if (!control) return;
  control("thread.tcache.flush", nullptr, nullptr, nullptr, 0);
  unsigned arena = 0;
  std::size_t size = sizeof arena;
  if (control("thread.arena", &arena, &size, nullptr, 0) != 0) return;
  char name[32];
  std::snprintf(name, sizeof name, "arena.%u.purge", arena);
  control(name, nullptr, nullptr, nullptr, 0);
}

std::size_t BlockText::memory_of(const std::string& text) {
  const char* data = text.data();
  const auto* self = reinterpret_cast<const char*>(&text);
  if (data >= self && data < self + sizeof text) return 0;
  return malloc_usable_size(const_cast<char*>(data));
}

}  // namespace zantrel::web
