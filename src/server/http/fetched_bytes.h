#pragma once
// The bytes of a URL fetched for a request (Request::fetched, url_fetches.h):
// a text, or, for a download whose server announced a length of
// kMappedFrom or more, a mapping of that length of its own, aligned to the
// kernel's huge pages (2 MiB) and marked for them, which its bytes go into
// as they come and which goes with it.
//
// Why a mapping: each page of memory the process has not touched before
// costs a fault on its first write, and in a virtual machine whose pages
// are mapped by its host as they are touched that fault costs tens of
// microseconds: a small program writing 16 MiB into fresh pages 16 KiB at
// a time took 96-160 ms here, nearly all of it faults, and into huge pages
// 4-5 ms (8 faults in place of 4,096); the fetch threads' processor time
// for a 16 MiB picture fell from 226 ms to 28 ms with them
// (docs/performance.md). A mapping of its own gives the picture its huge
// pages without marking memory the allocator hands out for anything else;
// it is unmapped with the bytes.
//
// Its pages are touched only as its bytes arrive. The bytes of its first
// huge page wait in chunks of kWaitChunk, and move into the mapping once
// they have all come (or the picture's, or its download ended short of its
// length: finish()); the first write there takes the huge page whole, at
// one fault. Once a huge page's worth has come, the bytes that follow are
// written into their huge pages as they come, each taken as its first
// bytes are written: a download that brought 2 MiB may hold one huge page
// ahead of its bytes, for a moment at the speed it has shown. Its owner
// gives it that moment: should the page's bytes not have all come by then,
// wait_from_now() moves them out to chunks and gives the page back, and
// from then on every huge page's bytes wait until whole. The end of a
// mapping past its last whole huge page cannot have one: bytes there are
// written into its ordinary pages as they come. So a download that
// trickles holds what has arrived, in chunks, not a huge page from its
// first byte, and what it is charged covers what its next bytes take
// before they are written (url_fetch_rules.h). Where the system has no
// huge page to give, the kernel gives ordinary pages.
//
// The chunks let go are kept, kKeepWaitChunks of them at most, for the
// bytes that wait next: their pages are in memory already, so waiting
// costs a copy, not the faults that the huge pages spare (the allocator's
// blocks, let go as each huge page filled, were given again on fresh
// pages: 280 faults a 16 MiB picture).
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace zantrel::web {

class FetchedBytes {
 public:
  static constexpr std::size_t kHugePage = std::size_t{2} << 20;
  static constexpr std::size_t kMappedFrom = kHugePage;
  // A chunk of bytes that wait for their huge page (the body budget's step),
  // and how many chunks let go are kept for others (8 MiB).
  static constexpr std::size_t kWaitChunk = 16 * 1024;
  static constexpr std::size_t kKeepWaitChunks = 512;

  FetchedBytes() = default;
  explicit FetchedBytes(std::string text) : text_(std::move(text)) {}
  // Room for `capacity` bytes, mapped (kMappedFrom or more, and the system
  // has room for the mapping) or in a text of that capacity.
  static FetchedBytes with_room_for(std::size_t capacity);
  FetchedBytes(FetchedBytes&& other) noexcept;
  FetchedBytes& operator=(FetchedBytes&& other) noexcept;
  FetchedBytes(const FetchedBytes&) = delete;
  FetchedBytes& operator=(const FetchedBytes&) = delete;
  ~FetchedBytes();

  bool mapped() const { return map_ != nullptr; }
  // What adding bytes did to a mapping: bytes that waited moved into it
  // (their chunks let go: memory() fell by them as it rose by their huge
  // page), and a huge page taken ahead of its bytes (holds_ahead()) that was
  // not before.
  struct Added {
    bool moved = false;
    bool ahead = false;
  };
  // Adds `bytes` (a mapping's: within its capacity).
  Added append(std::string_view bytes);
  // Whether a mapping holds a huge page ahead of its bytes (taken, and not
  // all its bytes come).
  bool holds_ahead() const;
  // The bytes of a huge page held ahead move out to chunks, the page goes
  // back to the system, and every huge page's bytes wait until whole from
  // now on.
  void wait_from_now();
  bool every_page_waits() const { return every_page_waits_; }
  // No more bytes come (a download shorter than its announced length): a
  // mapping's bytes that wait move into it.
  void finish();
  // The bytes (a mapping's: once all have come, or after finish()).
  std::string_view view() const { return mapped() ? std::string_view(map_, size_) : std::string_view(text_); }
  std::size_t size() const { return mapped() ? size_ : text_.size(); }
  // What it takes in memory: a mapping's pages written to and the chunks of
  // the bytes that wait, a text's allocation.
  std::size_t memory() const;
  // Of that, the chunks of a mapping's bytes that wait (and their list).
  std::size_t waiting_memory() const { return waiting_.size() * kWaitChunk + waiting_.capacity() * sizeof(char*); }
  // What a mapping of room for `capacity` bytes takes once its first
  // `written` bytes are written into it: the huge pages up to them, and
  // past its last whole huge page its ordinary pages up to them.
  static std::size_t memory_of_mapping(std::size_t capacity, std::size_t written);
  // The most such a mapping that has `size` bytes, those waiting in chunks
  // of `waiting_memory`, takes while `arriving` more are added (a huge page
  // they fill is taken before its chunks are let go; one they go into
  // ahead, whole).
  static std::size_t memory_while_adding(std::size_t capacity, std::size_t size, std::size_t waiting_memory,
                                         std::size_t arriving, bool every_page_waits);

 private:
  void unmap();
  // Whether bytes are written into their huge page as they come.
  bool writes_ahead() const;
  // `bytes` wait in chunks.
  void wait(std::string_view bytes);
  // The bytes that wait move into the mapping, their chunks let go.
  void move_waiting();
  void let_waiting_go();
  // Where the mapping's last whole huge page ends.
  static std::size_t huge_end(std::size_t capacity);
  // The bytes written into a mapping of `capacity` once `size` have come,
  // those before `waits_to` waiting until their huge page is whole.
  static std::size_t written_of(std::size_t capacity, std::size_t size, std::size_t waits_to);

  std::string text_;
  char* map_ = nullptr;
  std::size_t length_ = 0;    // of the mapping
  std::size_t capacity_ = 0;  // of the bytes it has room for
  std::size_t size_ = 0;      // come, waiting included
  // The bytes of a huge page not yet whole, in chunks (the last one filled
  // up to waiting_size_ % kWaitChunk).
  std::vector<char*> waiting_;
  std::size_t waiting_size_ = 0;
  bool every_page_waits_ = false;  // (not only the first)
};

}  // namespace zantrel::web
