#pragma once
// The process set-up for serving: what a process does to itself before it
// builds the server application, in one place. The za-anpr-server program,
// the server control's foreground start and every bench that measures
// server code in its own process call prepare_for_serving(), so none of them
// runs the server on a set-up of its own.
//
// The heap's own settings are fixed when the allocator starts, before any
// code runs: they are in heap_config.cpp, linked into the za-anpr-server
// program (and the benches) with jemalloc. What the set-up reports is read
// back from the process, so a program that was linked or set up otherwise
// shows it.
#include <string>
#include <utility>
#include <vector>

namespace zantrel::server {

// What is in force in the process, one line per setting ("name: value").
struct ServingSetup {
  std::vector<std::pair<std::string, std::string>> settings;

  std::string text() const;
  bool operator==(const ServingSetup&) const = default;
};

// Sets the calling process up to serve with `workers` recognition workers,
// before it starts threads of its own (the steps are in
// serving_process.cpp). Call it once, before create_app.
void prepare_for_serving(int workers);

// What is in force now, read back from the process: the heap (jemalloc and
// its settings, or the C library's), the runtime's arena and thread count,
// where OpenCV runs picture work, the open-file soft limit, SIGPIPE,
// standard output's buffering.
ServingSetup serving_setup();

}  // namespace zantrel::server
