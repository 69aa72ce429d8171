#include "server/http/block_text.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace zantrel::web {

BlockText::BlockText(BlockText&& other) noexcept
    : blocks_(std::move(other.blocks_)),
      size_(std::exchange(other.size_, 0)),
      held_(std::exchange(other.held_, 0)),
      expected_(std::exchange(other.expected_, 0)),
      arena_(std::exchange(other.arena_, heap::Arena{})) {}

BlockText& BlockText::operator=(BlockText&& other) noexcept {
  if (this != &other) {
    release();
    blocks_ = std::move(other.blocks_);
    size_ = std::exchange(other.size_, 0);
    held_ = std::exchange(other.held_, 0);
    expected_ = std::exchange(other.expected_, 0);
    arena_ = std::exchange(other.arena_, heap::Arena{});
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
  if (held > 0) heap::blocks_let_go(arena_, held);
}

void BlockText::append(std::string_view data) {
  while (!data.empty()) {
    if (blocks_.empty() || blocks_.back().size == blocks_.back().capacity) {
      std::size_t capacity = kBlock;
      if (expected_ > size_) capacity = std::min(capacity, expected_ - size_);
      capacity = std::max(capacity, std::min(kBlock, data.size()));
      if (blocks_.empty()) arena_ = heap::thread_arena();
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
    if (hand_back)
      heap::blocks_let_go_at_once(arena_, block.capacity, kHandBackStep);
    else
      heap::blocks_let_go(arena_, block.capacity);
  }
  blocks_.clear();
  blocks_.shrink_to_fit();
  if (hand_back) heap::hand_back_at_once(arena_);
  size_ = 0;
  held_ = 0;
  return out;
}

std::size_t BlockText::memory_of(const std::string& text) {
  const char* data = text.data();
  const auto* self = reinterpret_cast<const char*>(&text);
  if (data >= self && data < self + sizeof text) return 0;
  return heap::memory_of_block(data);
}

}  // namespace zantrel::web
