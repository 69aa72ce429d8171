#include "server/http/block_text.h"

#include <malloc.h>

#include <algorithm>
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
  for (Block& block : blocks_) {
    out.append(block.data.get(), block.size);
    block.data.reset();
  }
  blocks_.clear();
  blocks_.shrink_to_fit();
  size_ = 0;
  held_ = 0;
  return out;
}

std::size_t BlockText::memory_of(const std::string& text) {
  const char* data = text.data();
  const auto* self = reinterpret_cast<const char*>(&text);
  if (data >= self && data < self + sizeof text) return 0;
  return malloc_usable_size(const_cast<char*>(data));
}

}  // namespace zantrel::web
