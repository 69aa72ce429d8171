#pragma once
// Bytes that arrive a piece at a time (a request body, a form part), kept in
// blocks of at most kBlock bytes, so that what they take is what arrived,
// rounded up to a block (a std::string grown by appending takes up to twice
// its bytes, and more in the allocator's size classes), and joined into one
// text of exactly their size once whole, each block let go as soon as it is
// copied. Not thread-safe.
//
// kBlock is 14 KiB, the largest size jemalloc (the server program's
// allocator) keeps packed in slabs: a block of 16 KiB would take a page
// more than its bytes, as every larger allocation does there.
//
// What blocks let go leave freed is bounded: each text notes the arena its
// blocks come from (the arena of the thread that took them), and the blocks
// it lets go, whichever thread lets them go, are counted against that arena
// (common/process_heap.h, "body blocks": every 8 MiB let go from an arena,
// its freed pages go back to the system if they come to 24 MiB, looked at
// and handed back by the memory-return thread, so that the thread letting
// go does not wait). When many bodies end at once, jemalloc would otherwise
// give the bodies that take their place fresh pages while the freed ones
// are still held; bodies ended one at a time leave little freed, which
// those that follow take again.
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/process_heap.h"

namespace zantrel::web {

class BlockText {
 public:
  static constexpr std::size_t kBlock = 14 * 1024;
  static constexpr std::size_t kLargeBlock = 1u << 20;

  BlockText() = default;
  BlockText(BlockText&& other) noexcept;
  BlockText& operator=(BlockText&& other) noexcept;
  ~BlockText();

  // No more than `n` bytes are expected (a declared length): a block is no
  // larger than what is still expected, so a short body takes no more
  // than its bytes. A text expected to be large (kHandBack or more) is kept
  // in blocks of kLargeBlock mapped from the system for it alone, whose
  // pages are taken as its bytes come and go back to the system as each
  // block is let go: blocks of many such texts read at once are then
  // neither packed together (one text let go would leave holes among the
  // others' blocks) nor kept by the allocator once freed.
  void expect(std::size_t n) { expected_ = n; }
  void append(std::string_view data);
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // The memory of the blocks.
  std::size_t footprint() const { return held_ + blocks_.capacity() * sizeof(Block); }
  // The bytes as one text of exactly their size; the blocks are let go as
  // they are copied, and the text is empty afterwards.
  std::string take();
  // The memory the allocator gave `text` (its size class), none within its
  // inline room.
  static std::size_t memory_of(const std::string& text);

 private:
  // Texts of at least this size hand their blocks back to the system as
  // they are joined, every kHandBackStep bytes (their arena's freed pages,
  // heap::blocks_let_go_at_once).
  static constexpr std::size_t kHandBack = 4u << 20;
  static constexpr std::size_t kHandBackStep = 1u << 20;
  // Every block let go; the text is empty afterwards.
  void release() noexcept;

  // A block's memory: from the allocator, or mapped for the block alone
  // (`mapped` bytes of it).
  struct Free {
    std::size_t mapped = 0;
    void operator()(char* data) const noexcept;
  };
  struct Block {
    std::unique_ptr<char[], Free> data;
    std::size_t size = 0;
    std::size_t capacity = 0;
  };
  // A new block of `capacity` bytes.
  static std::unique_ptr<char[], Free> new_block(std::size_t capacity);
  std::vector<Block> blocks_;
  std::size_t size_ = 0;
  std::size_t held_ = 0;
  std::size_t held_mapped_ = 0;  // of held_, in mapped blocks (not the arena's)
  std::size_t expected_ = 0;  // 0: not known
  heap::Arena arena_;  // where the blocks were taken from
};

}  // namespace zantrel::web
