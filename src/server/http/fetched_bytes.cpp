#include "server/http/fetched_bytes.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <utility>

#include "server/http/block_text.h"

namespace zantrel::web {
namespace {

std::size_t round_up(std::size_t n, std::size_t unit) { return (n + unit - 1) / unit * unit; }

std::size_t page_size() {
  static const std::size_t size = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  return size;
}

}  // namespace

FetchedBytes FetchedBytes::with_room_for(std::size_t capacity) {
  FetchedBytes out;
  if (capacity >= kMappedFrom) {
    // A mapping a huge page longer, whose start is moved on to a huge
    // page's and whose ends beyond its length are let go.
    const std::size_t length = round_up(capacity, page_size());
    void* at = ::mmap(nullptr, length + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (at != MAP_FAILED) {
      const auto base = reinterpret_cast<std::uintptr_t>(at);
      const std::uintptr_t start = round_up(base, kHugePage);
      if (start > base) ::munmap(at, start - base);
      const std::uintptr_t end = start + length, mapped_end = base + length + kHugePage;
      if (mapped_end > end) ::munmap(reinterpret_cast<void*>(end), mapped_end - end);
      out.map_ = reinterpret_cast<char*>(start);
      out.length_ = length;
      out.capacity_ = capacity;
      // (Ordinary pages where the kernel gives no huge ones.)
      ::madvise(out.map_, length, MADV_HUGEPAGE);
      return out;
    }
  }
  out.text_.reserve(capacity);
  return out;
}

FetchedBytes::FetchedBytes(FetchedBytes&& other) noexcept
    : text_(std::move(other.text_)),
      map_(std::exchange(other.map_, nullptr)),
      length_(std::exchange(other.length_, 0)),
      capacity_(std::exchange(other.capacity_, 0)),
      size_(std::exchange(other.size_, 0)),
      waiting_(std::move(other.waiting_)) {}

FetchedBytes& FetchedBytes::operator=(FetchedBytes&& other) noexcept {
  if (this != &other) {
    unmap();
    text_ = std::move(other.text_);
    map_ = std::exchange(other.map_, nullptr);
    length_ = std::exchange(other.length_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
    size_ = std::exchange(other.size_, 0);
    waiting_ = std::move(other.waiting_);
  }
  return *this;
}

FetchedBytes::~FetchedBytes() { unmap(); }

void FetchedBytes::unmap() {
  waiting_ = BlockText();
  if (map_) ::munmap(map_, length_);
  map_ = nullptr;
  length_ = capacity_ = size_ = 0;
}

bool FetchedBytes::append(std::string_view bytes) {
  if (!mapped()) {
    text_.append(bytes);
    return false;
  }
  bytes = bytes.substr(0, capacity_ - size_);
  const std::size_t end = huge_end(capacity_);
  bool moved = false;
  while (!bytes.empty() && size_ < end) {
    // Up to the end of the huge page they are in, waiting until it is
    // whole.
    const std::size_t n = std::min(bytes.size(), kHugePage - size_ % kHugePage);
    waiting_.append(bytes.substr(0, n));
    size_ += n;
    bytes.remove_prefix(n);
    if (size_ % kHugePage == 0 || size_ == capacity_) {
      move_waiting();
      moved = true;
    }
  }
  if (!bytes.empty()) {
    // (Past the last whole huge page: into the mapping's ordinary pages.)
    std::memcpy(map_ + size_, bytes.data(), bytes.size());
    size_ += bytes.size();
  }
  return moved;
}

void FetchedBytes::finish() {
  if (!waiting_.empty()) move_waiting();
}

void FetchedBytes::move_waiting() { waiting_.move_to(map_ + size_ - waiting_.size()); }

std::size_t FetchedBytes::memory() const {
  if (!mapped()) return BlockText::memory_of(text_);
  return memory_of_mapping(capacity_, size_ - waiting_.size()) + waiting_.footprint();
}

std::size_t FetchedBytes::huge_end(std::size_t capacity) {
  return round_up(capacity, page_size()) / kHugePage * kHugePage;
}

std::size_t FetchedBytes::written_of(std::size_t capacity, std::size_t size) {
  const std::size_t end = huge_end(capacity);
  return size >= end || size == capacity ? size : size / kHugePage * kHugePage;
}

std::size_t FetchedBytes::memory_of_mapping(std::size_t capacity, std::size_t written) {
  const std::size_t end = huge_end(capacity);
  if (written <= end) return round_up(written, kHugePage);
  return end + round_up(written - end, page_size());
}

std::size_t FetchedBytes::memory_while_adding(std::size_t capacity, std::size_t size, std::size_t waiting_memory,
                                              std::size_t arriving) {
  const std::size_t end = huge_end(capacity);
  const std::size_t after = std::min(size + arriving, capacity);
  // Bytes that wait in blocks on their way (a block more for them).
  const std::size_t waiting = std::min(after, end) - std::min(size, end);
  return memory_of_mapping(capacity, written_of(capacity, after)) + waiting_memory +
         (waiting > 0 ? waiting + BlockText::kBlock : 0);
}

}  // namespace zantrel::web
