#include "server/core/export_readers.h"

#include <algorithm>
#include <utility>

#include "common/kept_memory.h"
#include "common/process_heap.h"
#include "common/thread_time.h"

namespace zantrel::server {

// ---------------------------------------------------------------- turns

void PageTurns::ask(const std::string& client, Page page) {
  auto [it, added] = clients_.try_emplace(client);
  Client& c = it->second;
  if (added) c.had = floor_;
  c.pages.emplace_back(asked_++, std::move(page));
  // (A client already waiting keeps its place: its first page is the same.)
  if (c.pages.size() == 1) order_.insert(key_of(it->first, c));
}

PageTurns::Taken PageTurns::take() {
  const std::string& name = *std::get<2>(*order_.begin());
  order_.erase(order_.begin());
  Client& c = clients_.at(name);
  Taken taken{name, std::move(c.pages.front().second), c.last.count() > 0 ? c.last : last_page_};
  c.pages.pop_front();
  c.had += taken.counted;
  ++c.reading;
  ++reading_;
  if (!c.pages.empty()) order_.insert(key_of(name, c));
  return taken;
}

void PageTurns::ended(const Taken& taken, Work work) {
  work = std::max(work, Work{0});
  --reading_;
  last_page_ = work;
  const auto it = clients_.find(taken.client);
  if (it != clients_.end()) {
    Client& c = it->second;
    if (!c.pages.empty()) order_.erase(key_of(it->first, c));
    c.had += work - taken.counted;
    c.last = work;
    --c.reading;
    if (!c.pages.empty()) order_.insert(key_of(it->first, c));
  }
  forget_beyond_most();
}

void PageTurns::forget_all() {
  if (!idle()) return;
  // Everyone begins again level.
  clients_.clear();
  floor_ = Work{0};
}

void PageTurns::forget_beyond_most() {
  if (clients_.size() <= kMostKept) return;
  std::vector<Work> idle;
  for (const auto& [name, c] : clients_)
    if (c.pages.empty() && c.reading == 0) idle.push_back(c.had);
  if (idle.empty()) return;
  const auto middle = idle.begin() + static_cast<std::ptrdiff_t>(idle.size() / 2);
  std::nth_element(idle.begin(), middle, idle.end());
  const Work line = *middle;
  for (auto it = clients_.begin(); it != clients_.end();) {
    if (it->second.pages.empty() && it->second.reading == 0 && it->second.had <= line) it = clients_.erase(it);
    else ++it;
  }
  floor_ = std::max(floor_, line);
}

PageTurns::Work PageTurns::had(const std::string& client) const {
  const auto it = clients_.find(client);
  return it == clients_.end() ? floor_ : it->second.had;
}

// ---------------------------------------------------------------- readers

ExportReaders::ExportReaders(int threads, std::chrono::milliseconds idle_release,
                             std::chrono::milliseconds forget_after)
    : idle_release_(std::max(std::chrono::milliseconds(0), idle_release)),
      forget_after_(std::max(std::chrono::milliseconds(0), forget_after)) {
  threads_.reserve(static_cast<std::size_t>(std::max(1, threads)));
  for (int i = 0; i < std::max(1, threads); ++i) threads_.emplace_back([this] { work(); });
}

ExportReaders::~ExportReaders() {
  close();
  for (auto& t : threads_) {
    if (!t.joinable()) continue;
    // Readers released by one of their own pages cannot join that reader.
    if (t.get_id() == std::this_thread::get_id()) t.detach();
    else t.join();
  }
}

bool ExportReaders::post(const std::string& client, std::function<void()> page, std::function<void(Work)> took) {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    turns_.ask(client, [page = std::move(page), took = std::move(took)] {
      const ThreadStopwatch watch;
      page();
      const Work work = watch.elapsed();
      if (took) took(work);
      return work;
    });
  }
  ready_.notify_one();
  return true;
}

void ExportReaders::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  ready_.notify_all();
}

std::size_t ExportReaders::clients_kept() const {
  std::lock_guard lock(mutex_);
  return turns_.kept();
}

void ExportReaders::work() {
  using Clock = std::chrono::steady_clock;
  // A page's blocks are taken again by the next: kept in the reader's own
  // arena while it works, given back when it is idle.
  heap::keep_thread_heap_until_purged();
  bool keeps = false;  // has read a page since it last gave its memory back
  Clock::time_point last_read = Clock::now();
  std::unique_lock lock(mutex_);
  for (;;) {
    const auto ready = [&] { return closed_ || turns_.waiting(); };
    if (!ready()) {
      // Nothing to read: until a page comes, or the counts are to be
      // forgotten, or this reader's memory given back.
      const bool forgets = turns_.idle() && turns_.kept() > 0;
      const Clock::time_point forget_at = idle_since_ + forget_after_;
      const bool releases = keeps && idle_release_.count() > 0;
      const Clock::time_point release_at = last_read + idle_release_;
      if (forgets || releases) {
        const Clock::time_point until = forgets && releases ? std::min(forget_at, release_at)
                                        : forgets           ? forget_at
                                                            : release_at;
        if (ready_.wait_until(lock, until, ready)) continue;
        const Clock::time_point now = Clock::now();
        // (Idle since when it is now: pages may have come and gone meanwhile.)
        if (turns_.idle() && now >= idle_since_ + forget_after_) turns_.forget_all();
        if (releases && now >= release_at) {
          // Idle for a while: what this reader keeps is given back, and
          // the heap it leaves returned to the system.
          lock.unlock();
          release_kept_memory();
          heap::return_freed_soon();
          keeps = false;
          lock.lock();
        }
        continue;
      }
      ready_.wait(lock, ready);
    }
    if (!turns_.waiting()) return;  // closed, and every page read
    PageTurns::Taken taken = turns_.take();
    lock.unlock();
    Work work{0};
    try {
      work = taken.page();  // a page keeps its failure for its export; this is a last guard
    } catch (...) {
    }
    keeps = true;
    taken.page = nullptr;  // what the page held goes before the lock is taken
    last_read = Clock::now();
    lock.lock();
    turns_.ended(taken, work);
    if (turns_.idle()) idle_since_ = last_read;  // this reader waits to forget, next
  }
}

}  // namespace zantrel::server
