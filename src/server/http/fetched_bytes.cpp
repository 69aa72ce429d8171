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
      size_(std::exchange(other.size_, 0)) {}

FetchedBytes& FetchedBytes::operator=(FetchedBytes&& other) noexcept {
  if (this != &other) {
    unmap();
    text_ = std::move(other.text_);
    map_ = std::exchange(other.map_, nullptr);
    length_ = std::exchange(other.length_, 0);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

FetchedBytes::~FetchedBytes() { unmap(); }

void FetchedBytes::unmap() {
  if (map_) ::munmap(map_, length_);
  map_ = nullptr;
  length_ = size_ = 0;
}

void FetchedBytes::append(std::string_view bytes) {
  if (!mapped()) {
    text_.append(bytes);
    return;
  }
  const std::size_t n = std::min(bytes.size(), length_ - size_);
  std::memcpy(map_ + size_, bytes.data(), n);
  size_ += n;
}

std::size_t FetchedBytes::memory() const {
  return mapped() ? memory_of_mapping(length_, size_) : BlockText::memory_of(text_);
}

std::size_t FetchedBytes::memory_of_mapping(std::size_t capacity, std::size_t size) {
  return std::min(round_up(capacity, page_size()), round_up(size, kHugePage));
}

}  // namespace zantrel::web
