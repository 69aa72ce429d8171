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
// wave let go).
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/heap_arenas.h"
#include "server/core/memory_return.h"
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

std::size_t stat(zantrel::server::Mallctl control, const char* name) {
  std::size_t value = 0;
  std::size_t size = sizeof value;
  control(name, &value, &size, nullptr, 0);
  return value;
}

}  // namespace

int main(int argc, char** argv) {
  const int bodies = argc >= 2 ? std::atoi(argv[1]) : 0;
  const int waves = argc == 3 ? std::atoi(argv[2]) : argc == 2 ? 1 : 0;
  const zantrel::server::Mallctl control = zantrel::server::jemalloc_control();
  if (bodies <= 0 || waves <= 0 || !control) {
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
    // The server's hand-backs run on a thread of their own: what is held
    // once those asked for are done.
    zantrel::wait_for_arena_hand_backs();
    std::uint64_t epoch = 1;
    std::size_t size = sizeof epoch;
    control("epoch", &epoch, &size, &epoch, size);
    const std::size_t allocated = stat(control, "stats.allocated");
    const std::size_t resident = stat(control, "stats.resident");
    if (wave == 0 || beyond(resident, allocated) > beyond(worst_resident, worst_allocated)) {
      worst_allocated = allocated;
      worst_resident = resident;
      worst_freed = freed;
    }
  }
  std::printf("allocated_kib %zu resident_kib %zu freed_kib %zu\n", worst_allocated / 1024, worst_resident / 1024,
              worst_freed / 1024);
  return 0;
}
