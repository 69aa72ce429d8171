#include "server/http/block_text.h"

#include <dlfcn.h>
#include <malloc.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <utility>

namespace zantrel::web {
namespace {

using Mallctl = int (*)(const char*, void*, std::size_t*, void*, std::size_t);

// jemalloc's control call when the process runs on it, else null.
Mallctl heap_control() noexcept {
  static const auto control = reinterpret_cast<Mallctl>(dlsym(RTLD_DEFAULT, "mallctl"));
  return control;
}

// jemalloc numbers its arenas below this.
constexpr unsigned kArenaSlots = 4096;

// For each arena, what blocks taken from it and let go have held since its
// freed pages were last handed back.
std::array<std::atomic<std::size_t>, kArenaSlots> g_let_go{};

}  // namespace

BlockText::BlockText(BlockText&& other) noexcept
    : blocks_(std::move(other.blocks_)),
      size_(std::exchange(other.size_, 0)),
      held_(std::exchange(other.held_, 0)),
      expected_(std::exchange(other.expected_, 0)),
      arena_(std::exchange(other.arena_, kNoArena)) {
  other.blocks_.clear();
}

BlockText& BlockText::operator=(BlockText&& other) noexcept {
  if (this != &other) {
    release();
    blocks_ = std::move(other.blocks_);
    other.blocks_.clear();
    size_ = std::exchange(other.size_, 0);
    held_ = std::exchange(other.held_, 0);
    expected_ = std::exchange(other.expected_, 0);
    arena_ = std::exchange(other.arena_, kNoArena);
  }
  return *this;
}

BlockText::~BlockText() { release(); }

void BlockText::release() noexcept {
  const std::size_t held = held_;
  blocks_.clear();
  blocks_.shrink_to_fit();
  size_ = 0;
  held_ = 0;
  if (held > 0) let_go(held, false);
}

unsigned BlockText::arena_of_thread() noexcept {
  const Mallctl control = heap_control();
  unsigned arena = 0;
  std::size_t size = sizeof arena;
  if (!control || control("thread.arena", &arena, &size, nullptr, 0) != 0 || arena >= kArenaSlots) return kNoArena;
  return arena;
}

void BlockText::let_go(std::size_t bytes, bool joining_large) noexcept {
  if (arena_ == kNoArena) return;
  const std::size_t every = joining_large ? kHandBackStep : kLookEvery;
  std::atomic<std::size_t>& count = g_let_go[arena_];
  if (count.fetch_add(bytes, std::memory_order_relaxed) + bytes < every) return;
  // Of threads letting go at the same moment, one looks.
  if (count.exchange(0, std::memory_order_relaxed) < every) return;
  if (joining_large || freed_pages_of(arena_) >= kMostFreed) hand_back_blocks(arena_);
}

std::size_t BlockText::freed_pages_of(unsigned arena) noexcept {
  const Mallctl control = heap_control();
  std::uint64_t epoch = 1;
  std::size_t size = sizeof epoch;
  char name[48];
  std::snprintf(name, sizeof name, "stats.arenas.%u.pdirty", arena);
  std::size_t pages = 0;
  std::size_t page = 0;
  std::size_t pages_size = sizeof pages;
  std::size_t page_size = sizeof page;
  // Without the allocator's statistics, as if they were many.
  if (!control || control("epoch", &epoch, &size, &epoch, size) != 0 ||
      control(name, &pages, &pages_size, nullptr, 0) != 0 || control("arenas.page", &page, &page_size, nullptr, 0) != 0)
    return SIZE_MAX;
  return pages * page;
}

void BlockText::append(std::string_view data) {
  while (!data.empty()) {
    if (blocks_.empty() || blocks_.back().size == blocks_.back().capacity) {
      std::size_t capacity = kBlock;
      if (expected_ > size_) capacity = std::min(capacity, expected_ - size_);
      capacity = std::max(capacity, std::min(kBlock, data.size()));
      if (blocks_.empty()) arena_ = arena_of_thread();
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
  for (Block& block : blocks_) {
    out.append(block.data.get(), block.size);
    block.data.reset();
    let_go(block.capacity, hand_back);
  }
  blocks_.clear();
  blocks_.shrink_to_fit();
  if (hand_back && arena_ != kNoArena) {
    g_let_go[arena_].store(0, std::memory_order_relaxed);
    hand_back_blocks(arena_);
  }
  size_ = 0;
  held_ = 0;
  return out;
}

// The freed pages of `arena` back to the system, and the calling thread's
// cache of freed blocks with them.
void BlockText::hand_back_blocks(unsigned arena) noexcept {
  const Mallctl control = heap_control();
  if (!control) return;
  control("thread.tcache.flush", nullptr, nullptr, nullptr, 0);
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
