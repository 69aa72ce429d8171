#include "server/app/serving_process.h"

#include <stdio_ext.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <exception>
#include <thread>

#include <opencv2/core/utility.hpp>

#include "common/process_heap.h"
#include "inference/onnx_runtime.h"
#include "server/app/open_files.h"

namespace zantrel::server {
namespace {

const char* arena_name(ort::ArenaUse use) {
  switch (use) {
    case ort::ArenaUse::kept:
      return "kept";
    case ort::ArenaUse::shrunk:
      return "shrunk";
    case ort::ArenaUse::none:
      return "none";
  }
  return "?";
}

std::string sigpipe() {
  struct sigaction now {};
  if (sigaction(SIGPIPE, nullptr, &now) != 0) return "?";
  if (now.sa_handler == SIG_IGN) return "ignored";
  if (now.sa_handler == SIG_DFL) return "default";
  return "handled";
}

// Where OpenCV runs a loop it could split: a few stripes that take a
// millisecond each, long enough for a pool's threads to take some.
std::string opencv_work() {
  const auto caller = std::this_thread::get_id();
  std::atomic<bool> elsewhere{false};
  cv::parallel_for_(cv::Range(0, 8), [&](const cv::Range&) {
    if (std::this_thread::get_id() != caller) elsewhere = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }, 8);
  return elsewhere ? "OpenCV's pool" : "the calling thread";
}

}  // namespace

std::string ServingSetup::text() const {
  std::string out;
  for (const auto& [name, value] : settings) out += name + ": " + value + "\n";
  return out;
}

void prepare_for_serving(int workers) {
  // A log file as standard output (a background server) stays current.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  // A console that went away must not end the server: writes to it just fail.
  std::signal(SIGPIPE, SIG_IGN);
  // Connections and event streams are descriptors: as many as the process
  // may have (the caps left at their defaults follow, create_app).
  raise_open_file_limit();
  // The C library's heap, where it serves (a process without jemalloc): two
  // arenas, which malloc_trim can hand back (common/process_heap.h).
  heap::share_heap_arenas();
  // Picture work stays on the thread that asked for it: the recognition
  // workers already run many pictures at once, and OpenCV's own pool on top
  // of them only adds thread switches.
  cv::setNumThreads(0);
  // Recognition workers x runtime threads should not exceed the cores. (A
  // process that already made a session keeps the count it has.)
  try {
    ort::set_intra_op_threads(std::max(1, ort::usable_processors() / std::max(1, workers)));
  } catch (const std::exception&) {
  }
  // The runtime takes the values of a run from the program's allocator,
  // where each recognition worker's own arena keeps them for its next run
  // while it works and gives them back once it is idle
  // (common/process_heap.h), instead of keeping the largest run's
  // worth in an arena of its own for good (docs/performance.md, "Plates
  // found and images saved").
  ort::set_arena_use(ort::ArenaUse::none);
}

ServingSetup serving_setup() {
  ServingSetup s;
  s.settings = {
      {"heap", heap::description()},
      {"runtime arena", arena_name(ort::arena_use())},
      {"runtime threads", std::to_string(ort::intra_op_threads())},
      {"OpenCV picture work", opencv_work()},
      {"open files", std::to_string(open_file_soft_limit())},
      {"SIGPIPE", sigpipe()},
      {"standard output", __flbf(stdout) ? "line-buffered" : "buffered"},
  };
  return s;
}

}  // namespace zantrel::server
