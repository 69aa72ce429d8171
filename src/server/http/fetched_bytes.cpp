/*
 * Holds a download's bytes either in a std::string or, for capacities from kMappedFrom, in an
 * anonymous mapping aligned to a huge page. Into the mapping, bytes are copied straight in past
 * the first huge page until wait_from_now() is called; otherwise a huge page's bytes wait in
 * kWaitChunk chunks and move_waiting() copies them in once the page is whole, the capacity is
 * reached or finish() runs. Chunks are taken from and given back to one pool shared by all threads
 * under a mutex. memory() and the static memory_* helpers estimate the memory held from capacity,
 * size and waiting bytes.
 */
#include "server/http/fetched_bytes.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <utility>

#include "server/http/block_text.h"

namespace zantrel::web {
namespace {

// Rounds n up to a multiple of unit, e.g. round_up(5000, 4096) is 8192.
std::size_t round_up(std::size_t n, std::size_t unit) { return (n + unit - 1) / unit * unit; }

std::size_t page_size() {
  // Asked once; the function-local static makes the first call's initialization thread-safe.
  static const std::size_t size = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  return size;
}

// The chunks let go, kept for the bytes that wait next (kKeepWaitChunks at
// most; those beyond go back to the allocator). Shared by every thread: a
// download's chunks may be let go on another thread than the one that took
// them.
class WaitChunks {
 public:
  static WaitChunks& get() {
    static WaitChunks* const chunks = new WaitChunks;  // (never destroyed: downloads may end at exit)
    return *chunks;
  }
  char* take() {
    {
      std::lock_guard lock(mutex_);
      // The last chunk kept is reused; only with none kept is one allocated, outside the lock.
      if (!kept_.empty()) {
        char* chunk = kept_.back();
        kept_.pop_back();
        return chunk;
      }
    }
    return new char[FetchedBytes::kWaitChunk];
  }
  // Lets `chunks` go, and empties it.
  void give(std::vector<char*>& chunks) noexcept {
    std::size_t kept = 0;
    {
      std::lock_guard lock(mutex_);
      // kept_ never exceeds the cap, so this cannot underflow: with the pool 2 short of the cap
      // and 5 chunks given, the first 2 are kept and 3 deleted.
      kept = std::min(chunks.size(), FetchedBytes::kKeepWaitChunks - kept_.size());
      kept_.insert(kept_.end(), chunks.begin(), chunks.begin() + static_cast<std::ptrdiff_t>(kept));
    }
    // Deleted outside the lock.
    for (std::size_t i = kept; i < chunks.size(); ++i) delete[] chunks[i];
    chunks.clear();
  }

 private:
  WaitChunks() { kept_.reserve(FetchedBytes::kKeepWaitChunks); }
  std::mutex mutex_;
  std::vector<char*> kept_;
};

}  // namespace

FetchedBytes FetchedBytes::with_room_for(std::size_t capacity) {
  FetchedBytes out;
  if (capacity >= kMappedFrom) {
    // A mapping a huge page longer, whose start is moved on to a huge
    // page's and whose ends beyond its length are let go.
    const std::size_t length = round_up(capacity, page_size());
    // Asks for one huge page more, so that a start moved up to a huge page boundary still has
    // length bytes after it.
    void* at = ::mmap(nullptr, length + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (at != MAP_FAILED) {
      const auto base = reinterpret_cast<std::uintptr_t>(at);
      const std::uintptr_t start = round_up(base, kHugePage);
      // The slack before start and after end is unmapped, leaving exactly map_ to map_ + length_
      // for unmap() to release.
      if (start > base) ::munmap(at, start - base);
      const std::uintptr_t end = start + length, mapped_end = base + length + kHugePage;
      if (mapped_end > end) ::munmap(reinterpret_cast<void*>(end), mapped_end - end);
      out.map_ = reinterpret_cast<char*>(start);
      out.length_ = length;
      // capacity_ keeps the size asked for; length_ is the page-rounded size mapped.
      out.capacity_ = capacity;
      // (Ordinary pages where the kernel gives no huge ones.)
      ::madvise(out.map_, length, MADV_HUGEPAGE);
      return out;
    }
  }
  // Smaller capacities, and a failed mmap, fall back to the string.
  out.text_.reserve(capacity);
  return out;
}

// Leaves other unmapped with no waiting chunks, so its destructor releases nothing.
FetchedBytes::FetchedBytes(FetchedBytes&& other) noexcept
    : text_(std::move(other.text_)),
      map_(std::exchange(other.map_, nullptr)),
      length_(std::exchange(other.length_, 0)),
      capacity_(std::exchange(other.capacity_, 0)),
      size_(std::exchange(other.size_, 0)),
      waiting_(std::exchange(other.waiting_, {})),
      waiting_size_(std::exchange(other.waiting_size_, 0)),
      every_page_waits_(std::exchange(other.every_page_waits_, false)) {}

FetchedBytes& FetchedBytes::operator=(FetchedBytes&& other) noexcept {
  if (this != &other) {
    // This object's own mapping and chunks are released before it takes other's.
    unmap();
    text_ = std::move(other.text_);
    map_ = std::exchange(other.map_, nullptr);
    length_ = std::exchange(other.length_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
    size_ = std::exchange(other.size_, 0);
    waiting_ = std::exchange(other.waiting_, {});
    waiting_size_ = std::exchange(other.waiting_size_, 0);
    every_page_waits_ = std::exchange(other.every_page_waits_, false);
  }
  return *this;
}

FetchedBytes::~FetchedBytes() { unmap(); }

void FetchedBytes::unmap() {
  // Chunks go back to the pool first; shrink_to_fit then frees the emptied vector's storage.
  let_waiting_go();
  waiting_.shrink_to_fit();
  if (map_) ::munmap(map_, length_);
  map_ = nullptr;
  length_ = capacity_ = size_ = 0;
  every_page_waits_ = false;
}

FetchedBytes::Added FetchedBytes::append(std::string_view bytes) {
  Added added;
  if (!mapped()) {
    text_.append(bytes);
    return added;
  }
  // The mapping never grows: bytes past capacity_ are cut off.
  bytes = bytes.substr(0, capacity_ - size_);
  const bool ahead_before = holds_ahead();
  // Kept to tell at the end whether the bytes held ahead are new.
  const std::size_t page_before = size_ / kHugePage;
  const std::size_t end = huge_end(capacity_);
  while (!bytes.empty() && size_ < end) {
    // Up to the end of the huge page they are in: written into it, or
    // waiting until it is whole.
    const std::size_t n = std::min(bytes.size(), kHugePage - size_ % kHugePage);
    if (writes_ahead()) std::memcpy(map_ + size_, bytes.data(), n);
    else wait(bytes.substr(0, n));
    size_ += n;
    bytes.remove_prefix(n);
    // A page just made whole, or the capacity reached, moves its waiting bytes into place.
    if (waiting_size_ > 0 && (size_ % kHugePage == 0 || size_ == capacity_)) {
      move_waiting();
      added.moved = true;
    }
  }
  if (!bytes.empty()) {
    // (Past the last whole huge page: into the mapping's ordinary pages.)
    std::memcpy(map_ + size_, bytes.data(), bytes.size());
    size_ += bytes.size();
  }
  // ahead is reported only when a partial huge page now holds bytes written ahead and did not
  // already hold them in the same page before this call.
  added.ahead = holds_ahead() && !(ahead_before && size_ / kHugePage == page_before);
  return added;
}

bool FetchedBytes::writes_ahead() const { return !every_page_waits_ && size_ >= kHugePage; }

bool FetchedBytes::holds_ahead() const {
  // True while a huge page inside huge_end(capacity_) is partly filled by bytes written straight
  // into it.
  return mapped() && writes_ahead() && size_ % kHugePage != 0 && size_ < huge_end(capacity_) && size_ != capacity_;
}

void FetchedBytes::wait_from_now() {
  if (!mapped()) return;
  // The bytes already written into the current partial huge page are copied into chunks and that
  // page is discarded, so from here on every page waits until whole.
  if (holds_ahead()) {
    const std::size_t start = size_ / kHugePage * kHugePage;
    wait(std::string_view(map_ + start, size_ - start));
    ::madvise(map_ + start, kHugePage, MADV_DONTNEED);
  }
  every_page_waits_ = true;
}

void FetchedBytes::wait(std::string_view bytes) {
  while (!bytes.empty()) {
    // A new chunk is taken exactly when waiting_size_ is a multiple of kWaitChunk, 0 included.
    const std::size_t at = waiting_size_ % kWaitChunk;
    if (at == 0) waiting_.push_back(WaitChunks::get().take());
    const std::size_t n = std::min(bytes.size(), kWaitChunk - at);
    std::memcpy(waiting_.back() + at, bytes.data(), n);
    waiting_size_ += n;
    bytes.remove_prefix(n);
  }
}

void FetchedBytes::finish() {
  // Moves the bytes of a last page that never became whole.
  if (waiting_size_ > 0) move_waiting();
  waiting_.shrink_to_fit();
}

void FetchedBytes::move_waiting() {
  // The waiting bytes are the last waiting_size_ of the size_ counted, so they belong at size_ -
  // waiting_size_.
  char* to = map_ + size_ - waiting_size_;
  for (std::size_t i = 0; i < waiting_.size(); ++i) {
    // Every chunk but the last is full: with 2.5 chunks waiting, the third copies half a chunk.
    const std::size_t n = std::min(kWaitChunk, waiting_size_ - i * kWaitChunk);
    std::memcpy(to, waiting_[i], n);
    to += n;
  }
  let_waiting_go();
  // (None wait for a later huge page.)
  if (writes_ahead() || size_ >= huge_end(capacity_) || size_ == capacity_) waiting_.shrink_to_fit();
}

void FetchedBytes::let_waiting_go() {
  WaitChunks::get().give(waiting_);
  waiting_size_ = 0;
}

std::size_t FetchedBytes::memory() const {
  if (!mapped()) return BlockText::memory_of(text_);
  // Waiting bytes are counted as chunks, not as mapped pages.
  return memory_of_mapping(capacity_, size_ - waiting_size_) + waiting_memory();
}

std::size_t FetchedBytes::huge_end(std::size_t capacity) {
  // The end of the last huge page wholly inside the page-rounded capacity; bytes beyond it are in
  // ordinary pages.
  return round_up(capacity, page_size()) / kHugePage * kHugePage;
}

std::size_t FetchedBytes::written_of(std::size_t capacity, std::size_t size, std::size_t waits_to) {
  // Below waits_to only whole huge pages count as written, since a partial one's bytes still wait
  // in chunks; at or past waits_to, or at capacity, all of size does.
  return size >= waits_to || size == capacity ? size : size / kHugePage * kHugePage;
}

std::size_t FetchedBytes::memory_of_mapping(std::size_t capacity, std::size_t written) {
  const std::size_t end = huge_end(capacity);
  // Within huge_end memory grows a huge page at a time: with 1.5 huge pages written, 2 count; past
  // it, a page at a time.
  if (written <= end) return round_up(written, kHugePage);
  return end + round_up(written - end, page_size());
}

std::size_t FetchedBytes::memory_while_adding(std::size_t capacity, std::size_t size, std::size_t waiting_memory,
                                              std::size_t arriving, bool every_page_waits) {
  // Estimates the memory held once arriving more bytes have been appended, before they are.
  const std::size_t after = std::min(size + arriving, capacity);
  // Bytes wait in chunks up to here (a chunk more for those on their way).
  const std::size_t waits_to = every_page_waits ? huge_end(capacity) : kHugePage;
  // The part of the arriving bytes that lands below waits_to and so waits in chunks.
  const std::size_t waiting = std::min(after, waits_to) - std::min(size, waits_to);
  return memory_of_mapping(capacity, written_of(capacity, after, waits_to)) + waiting_memory +
         (waiting > 0 ? waiting + kWaitChunk : 0);
}

}  // namespace zantrel::web
