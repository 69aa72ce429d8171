#include "common/kept_memory.h"

#include <algorithm>
#include <mutex>
#include <vector>

#include "common/process_heap.h"

namespace zantrel {
namespace {

struct Registry {
  std::mutex mutex;
  std::vector<KeptMemoryRelease> releases;
};

// Never destroyed: libraries may register while others are unloaded, and
// threads may release while the process exits.
Registry& registry() {
  static Registry* const r = new Registry;
  return *r;
}

}  // namespace

bool register_kept_memory(KeptMemoryRelease release) noexcept {
  try {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    if (release && std::find(r.releases.begin(), r.releases.end(), release) == r.releases.end())
      r.releases.push_back(release);
  } catch (...) {
    // No memory for the entry: that place keeps its buffers, as before.
  }
  return true;
}

void release_kept_memory() noexcept {
  Registry& r = registry();
  std::vector<KeptMemoryRelease> releases;
  try {
    std::lock_guard lock(r.mutex);
    releases = r.releases;
  } catch (...) {
    return;
  }
  for (KeptMemoryRelease release : releases) release();
  heap::flush_thread_cache();
}

}  // namespace zantrel
