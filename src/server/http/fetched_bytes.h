#pragma once
// The bytes of a URL fetched for a request (Request::fetched, url_fetches.h):
// a text, or, for a download whose server announced a length of
// kMappedFrom or more, a mapping of that length of its own, aligned to the
// kernel's huge pages (2 MiB) and marked for them, which the download
// writes its bytes into as they come and which goes with it.
//
// Why a mapping: each page of memory the process has not touched before
// costs a fault on its first write, and in a virtual machine whose pages
// are mapped by its host as they are touched that fault costs tens of
// microseconds: writing a 16 MiB picture into fresh pages took about
// 100 ms, nearly all of it faults, where writing it into huge pages takes
// about 5 ms (8 faults in place of 4,096). A mapping of its own gives the
// picture its huge pages without marking memory the allocator hands out
// for anything else; it is unmapped with the bytes.
//
// Its memory is taken a huge page at a time (memory()): what its download
// is charged covers the huge page its next bytes go into before they are
// written (url_fetch_rules.h). Where the system has no huge page to give,
// the kernel gives ordinary pages.
#include <cstddef>
#include <string>
#include <string_view>

namespace zantrel::web {

class FetchedBytes {
 public:
  static constexpr std::size_t kHugePage = std::size_t{2} << 20;
  static constexpr std::size_t kMappedFrom = kHugePage;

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
  // Adds `bytes` (a mapping's: within its capacity).
  void append(std::string_view bytes);
  std::string_view view() const { return mapped() ? std::string_view(map_, size_) : std::string_view(text_); }
  std::size_t size() const { return mapped() ? size_ : text_.size(); }
  // What it takes in memory: a mapping's huge pages written to (its
  // length at most), a text's allocation.
  std::size_t memory() const;
  // What a mapping of room for `capacity` bytes takes once its first
  // `size` bytes are written: huge pages up to them, its length at most.
  static std::size_t memory_of_mapping(std::size_t capacity, std::size_t size);

 private:
  void unmap();

  std::string text_;
  char* map_ = nullptr;
  std::size_t length_ = 0;  // of the mapping
  std::size_t size_ = 0;    // written to it
};

}  // namespace zantrel::web
