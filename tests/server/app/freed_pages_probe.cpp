// A process on the server program's heap (anpr_serving_process: jemalloc
// and its settings) with a body budget of 256 MiB, filled by bodies of
// 1 MiB that one thread takes; another thread lets them all go at once (as
// when a wave of requests ends and their texts are freed where they were
// handled), and a third takes as many new ones, each asking the budget for
// its room first. The new bodies come from an arena of their own, so they
// cannot be given the freed pages: those stay resident until they are
// handed back.
//
//   freed_pages_probe counted|uncounted
//
// counted: the budget counts the heap's freed pages (as the server's body
// budget does); uncounted: it does not. Prints "growth_kib G budget_kib B
// waited W": the process's peak resident size (VmHWM) over its size before
// the first bodies, the budget, and how many new bodies waited for room.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/process_heap.h"
#include "server/http/shared_budget.h"

namespace {

using zantrel::web::detail::BudgetLease;
using zantrel::web::detail::SharedBudget;
namespace heap = zantrel::heap;

constexpr std::size_t kMiB = 1024 * 1024;
constexpr std::size_t kBudget = 256 * kMiB;
constexpr std::size_t kBody = kMiB;

long status_kib(const std::string& key) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind(key + ":", 0) == 0) return std::stol(line.substr(key.size() + 1));
  return -1;
}

// A body: its room in the budget, then its text (every page written).
struct Body {
  std::unique_ptr<BudgetLease> lease;
  std::unique_ptr<char[]> text;
};

// A body taken on the calling thread once the budget grants its room;
// false if it was refused or waited more than a minute.
bool take(SharedBudget& budget, Body& body, int& waited) {
  body.lease = std::make_unique<BudgetLease>(budget, "client");
  struct Wake {
    std::mutex mutex;
    std::condition_variable cv;
    bool granted = false;
  };
  auto wake = std::make_shared<Wake>();
  switch (body.lease->grow_to(kBody, [wake] {
    {
      std::lock_guard lock(wake->mutex);
      wake->granted = true;
    }
    wake->cv.notify_all();
  })) {
    case BudgetLease::Grant::refused:
      return false;
    case BudgetLease::Grant::waiting: {
      ++waited;
      std::unique_lock lock(wake->mutex);
      if (!wake->cv.wait_for(lock, std::chrono::minutes(1), [&] { return wake->granted; })) return false;
      break;
    }
    case BudgetLease::Grant::granted:
      break;
  }
  body.text.reset(new char[kBody]);
  std::memset(body.text.get(), 'x', kBody);
  return true;
}

// Runs `work` on a thread of its own that takes its memory from `arena`.
template <typename Work>
void on_arena(heap::Arena arena, Work work) {
  std::thread([&] {
    heap::use_arena(arena);
    work();
  }).join();
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc == 2 ? argv[1] : "";
  if ((mode != "counted" && mode != "uncounted") || !heap::on_jemalloc()) {
    std::fprintf(stderr, "usage: freed_pages_probe counted|uncounted (on jemalloc)\n");
    return 2;
  }
  auto budget = std::make_shared<SharedBudget>(kBudget, kBudget, 64 * 1024);
  if (mode == "counted")
    budget->count_heap([](bool hand_back, std::function<void(std::size_t)> done) {
      return heap::read_freed_pages(hand_back, std::move(done));
    });
  const heap::Arena first_arena = heap::new_arena();
  const heap::Arena second_arena = heap::new_arena();
  if (first_arena.none() || second_arena.none()) {
    std::fprintf(stderr, "freed_pages_probe: no arenas of its own\n");
    return 2;
  }
  const long before_kib = status_kib("VmRSS");
  if (!(std::ofstream("/proc/self/clear_refs") << "5")) {
    std::fprintf(stderr, "freed_pages_probe: cannot reset the peak resident size\n");
    return 2;
  }
  std::vector<Body> bodies(kBudget / kBody);
  int waited = 0;
  bool taken = true;
  on_arena(first_arena, [&] {
    for (Body& body : bodies) taken = taken && take(*budget, body, waited);
  });
  // Let go at once, texts first, each body's room with it.
  std::thread([&] {
    for (Body& body : bodies) {
      body.text.reset();
      body.lease.reset();
    }
  }).join();
  waited = 0;
  on_arena(second_arena, [&] {
    for (Body& body : bodies) taken = taken && take(*budget, body, waited);
  });
  if (!taken) {
    std::fprintf(stderr, "freed_pages_probe: a body was refused or waited too long\n");
    return 1;
  }
  std::printf("growth_kib %ld budget_kib %zu waited %d\n", status_kib("VmHWM") - before_kib, kBudget / 1024, waited);
  bodies.clear();
  heap::wait_for_hand_backs();
  return 0;
}
