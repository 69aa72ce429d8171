// A process on the server program's heap (anpr_serving_process: jemalloc
// and its settings) that holds request bodies as the server does, lets a
// wave of them go at once from another thread, as when many bodies end
// together, takes as many new ones, and reads what the heap then holds
// beyond what is allocated; WAVES times over, each wave drawing other
// bodies:
//
//   block_heap_probe BODIES [WAVES]
//
// prints "allocated_kib A resident_kib R freed_kib F" for the wave whose
// resident size went furthest beyond what was allocated (F: what that
// wave let go), then " memory_threads T": the threads of the process named
// as the heap's memory-return thread, once a trim has been asked for too
// and done (so both kinds of hand-back have run).
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/process_heap.h"
#include "server/http/block_text.h"

namespace {

using zantrel::web::BlockText;

// A body as the nearly-done flood sends it: 1 MiB less 16 KiB, in reads of
// a block.
std::unique_ptr<BlockText> body() {
  auto text = std::make_unique<BlockText>();
  text->expect(1024 * 1024);
  const std::string read(BlockText::kBlock, 'A');
  for (std::size_t got = 0; got + 16 * 1024 < 1024 * 1024; got += read.size()) text->append(read);
  return text;
}

// The threads of this process with the memory-return thread's name.
int memory_threads() {
  int found = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::string name;
    std::getline(std::ifstream(task.path() / "comm"), name);
    if (name == zantrel::heap::kThreadName) ++found;
  }
  return found;
}

}  // namespace

int main(int argc, char** argv) {
  const int bodies = argc >= 2 ? std::atoi(argv[1]) : 0;
  const int waves = argc == 3 ? std::atoi(argv[2]) : argc == 2 ? 1 : 0;
  if (bodies <= 0 || waves <= 0 || !zantrel::heap::on_jemalloc()) {
    std::fprintf(stderr, "usage: block_heap_probe BODIES [WAVES] (on jemalloc)\n");
    return 2;
  }
  std::vector<std::unique_ptr<BlockText>> held;
  for (int i = 0; i < bodies; ++i) held.push_back(body());
  std::size_t worst_allocated = 0;
  std::size_t worst_resident = 0;
  std::size_t worst_freed = 0;
  const auto beyond = [](std::size_t resident, std::size_t allocated) {
    return resident - std::min(resident, allocated);
  };
  for (int wave = 0; wave < waves; ++wave) {
    // Nearly half of them, drawn (with a seed of the wave's own), end at
    // once.
    std::size_t freed = 0;
    std::thread([&] {
      std::mt19937 draw(1 + wave);
      for (int i = 0; i < bodies; ++i)
        if (std::uniform_int_distribution<int>(0, 99)(draw) < 45) {
          freed += held[i]->footprint();
          held[i].reset();
        }
    }).join();
    for (auto& text : held)
      if (!text) text = body();
    // The server's hand-backs run on the memory-return thread: what is held
    // once those asked for are done.
    zantrel::heap::wait_for_hand_backs();
    const std::optional<zantrel::heap::Usage> usage = zantrel::heap::usage();
    if (!usage) {
      std::fprintf(stderr, "block_heap_probe: the allocator keeps no statistics\n");
      return 2;
    }
    const std::size_t allocated = usage->allocated;
    const std::size_t resident = usage->resident;
    if (wave == 0 || beyond(resident, allocated) > beyond(worst_resident, worst_allocated)) {
      worst_allocated = allocated;
      worst_resident = resident;
      worst_freed = freed;
    }
  }
  zantrel::heap::return_freed_soon();
  zantrel::heap::wait_for_hand_backs();
  std::printf("allocated_kib %zu resident_kib %zu freed_kib %zu memory_threads %d\n", worst_allocated / 1024,
              worst_resident / 1024, worst_freed / 1024, memory_threads());
  return 0;
}
