/*
 * Keeps bytes that arrive in pieces in a list of blocks and joins them into one string once whole.
 * append fills the last block and opens a new one, sized by expect(), from the allocator below
 * kLargeBlock or mapped from the system at or above it. held_ and held_mapped_ count the two
 * kinds, so that only allocator memory is counted against the arena noted at the first block. take
 * copies the blocks out and lets each go as soon as it is copied; release lets them all go on
 * move-assignment and destruction.
 */
#include "server/http/block_text.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

namespace zantrel::web {

void BlockText::Free::operator()(char* data) const noexcept {
  // A mapped block records its length for munmap; a length of zero means the block came from
  // new[].
  if (mapped > 0) ::munmap(data, mapped);
  else delete[] data;
}

std::unique_ptr<char[], BlockText::Free> BlockText::new_block(std::size_t capacity) {
  if (capacity < kLargeBlock) return std::unique_ptr<char[], Free>(new char[capacity], Free{});
  // Blocks of kLargeBlock or more bypass the allocator, so freeing one gives its pages straight
  // back to the system.
  void* mapped = ::mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  // A failed mapping is reported like a failed new, as std::bad_alloc.
  if (mapped == MAP_FAILED) throw std::bad_alloc();
  return std::unique_ptr<char[], Free>(static_cast<char*>(mapped), Free{capacity});
}

BlockText::BlockText(BlockText&& other) noexcept
    : blocks_(std::move(other.blocks_)),
      size_(std::exchange(other.size_, 0)),
      held_(std::exchange(other.held_, 0)),
      held_mapped_(std::exchange(other.held_mapped_, 0)),
      expected_(std::exchange(other.expected_, 0)),
      arena_(std::exchange(other.arena_, heap::Arena{})) {}

BlockText& BlockText::operator=(BlockText&& other) noexcept {
  if (this != &other) {
    // The blocks held before are let go and counted against their own arena before arena_ is
    // overwritten.
    release();
    blocks_ = std::move(other.blocks_);
    size_ = std::exchange(other.size_, 0);
    held_ = std::exchange(other.held_, 0);
    held_mapped_ = std::exchange(other.held_mapped_, 0);
    expected_ = std::exchange(other.expected_, 0);
    arena_ = std::exchange(other.arena_, heap::Arena{});
  }
  return *this;
}

BlockText::~BlockText() { release(); }

void BlockText::release() noexcept {
  // Computed before the counters are cleared: only allocator blocks count against the arena, since
  // mapped ones go back through munmap when the vector is cleared.
  const std::size_t held = held_ - held_mapped_;
  blocks_.clear();
  blocks_.shrink_to_fit();
  size_ = 0;
  held_ = 0;
  held_mapped_ = 0;
  if (held > 0) heap::blocks_let_go(arena_, held);
}

void BlockText::append(std::string_view data) {
  while (!data.empty()) {
    if (blocks_.empty() || blocks_.back().size == blocks_.back().capacity) {
      // Example: after expect(5 MiB), which is at least kHandBack (4 MiB), blocks are 1 MiB; after
      // expect(3000), the next line cuts the first block to the 3000 bytes still expected.
      std::size_t capacity = expected_ >= kHandBack ? kLargeBlock : kBlock;
      if (expected_ > size_) capacity = std::min(capacity, expected_ - size_);
      // When more arrives than was expected, the block still takes up to kBlock of the new data;
      // since data is not empty, capacity is at least 1.
      capacity = std::max(capacity, std::min(kBlock, data.size()));
      // The arena is noted at the first block, so that blocks are counted against the thread that
      // took them.
      if (blocks_.empty()) arena_ = heap::thread_arena();
      blocks_.push_back({new_block(capacity), 0, capacity});
      held_ += capacity;
      if (capacity >= kLargeBlock) held_mapped_ += capacity;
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
  const bool from_arena = held_ > held_mapped_;
  for (Block& block : blocks_) {
    out.append(block.data.get(), block.size);
    // The deleter's mapped length tells the block's kind before reset frees it.
    const bool mapped = block.data.get_deleter().mapped > 0;
    block.data.reset();
    // (A mapped block's pages went back with it.)
    if (mapped)
      continue;
    else if (hand_back)
      heap::blocks_let_go_at_once(arena_, block.capacity, kHandBackStep);
    else
      heap::blocks_let_go(arena_, block.capacity);
  }
  blocks_.clear();
  blocks_.shrink_to_fit();
  // Once every block is copied, the arena's freed pages are handed back at once, but only when
  // some block came from the arena.
  if (hand_back && from_arena) heap::hand_back_at_once(arena_);
  size_ = 0;
  held_ = 0;
  held_mapped_ = 0;
  return out;
}

std::size_t BlockText::memory_of(const std::string& text) {
  const char* data = text.data();
  const auto* self = reinterpret_cast<const char*>(&text);
  // A short string keeps its characters inside the string object itself, so they cost no
  // allocation.
  if (data >= self && data < self + sizeof text) return 0;
  return heap::memory_of_block(data);
}

}  // namespace zantrel::web
