#pragma once
// The one place that talks to ONNX Runtime: opening the library, the
// process-wide environment, the provider list and session creation.
//
// The library is opened at run time, so an accelerator build can replace the
// bundled CPU build without recompiling (see default_library_path for the
// order in which it is looked for).
#include <onnxruntime_cxx_api.h>

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "inference/threads.h"

namespace zantrel::ort {

// Opens the library and initialises the C++ API once. Throws RuntimeError
// with a clear text when the library is missing or cannot be used.
//
// The runtime's own usage telemetry is turned off before the library is
// opened (ORT_DISABLE_TELEMETRY=1, unless the variable is set already): left
// on, every process that creates a runtime environment writes a database
// under ~/.cache/Microsoft and a log file in /tmp, and spends about 100 ms
// of processor time on it at start-up. The variable is set once, at the
// first call, which programs reach before they start threads of their own.
void ensure_loaded();

// The path of the library that was (or would be) opened.
std::string library_path();

// The library a process opens, chosen afresh on each call (ensure_loaded
// chooses once per process): ZANTREL_ORT_LIBRARY when set; else the active
// runtime of the store (see common/runtime_store.h) when it is installed; else
// the runtime bundled with this build (lib/ of the release, or the copy the
// build tree was made with); else the system's libonnxruntime.so.1.
std::string default_library_path();

// What a runtime library offers, read without touching the runtime this
// process uses.
struct LibraryProbe {
  std::string version;                 // e.g. "1.30.0"
  std::vector<std::string> providers;  // in the runtime's order
};

// Opens the library file at `path` apart (its own dlopen, closed again),
// under the same rules as ensure_loaded: it must export OrtGetApiBase and
// offer the API version this build uses. Throws RuntimeError with the reason
// otherwise. Safe beside a loaded runtime, also another copy of the same one.
LibraryProbe probe_library(const std::filesystem::path& path);

// The runtime's version text, e.g. "1.29.0".
std::string version();

// Process-wide environment (created on first use).
Ort::Env& env();

// Default log severity of the environment: 0 verbose, 1 info, 2 warning,
// 3 error (the default), 4 fatal. Applies now when the environment exists,
// else at creation.
void set_default_log_severity(int level);

// Thread counts: inference/threads.h.

// ---- Memory ----
// How sessions on the CPU take memory for the values of a run:
//   kept     the runtime's arena: memory grown by a run stays with the
//            session for later runs (the runtime's default);
//   shrunk   the arena, and at the end of each run what it holds beyond the
//            run's use goes back (the run option
//            "memory.enable_memory_arena_shrinkage");
//   none     no arena: each value is taken from and given back to the C
//            library's heap.
// ZANTREL_ORT_ARENA ("kept", "shrunk" or "none") overrides the program's
// choice. Sessions take the mode in force when they are created, runs the
// mode in force when they start; a program chooses once, before its first
// session.
enum class ArenaUse { kept, shrunk, none };
void set_arena_use(ArenaUse use);
ArenaUse arena_use();
// The run options of arena_use(), or null for the runtime's defaults.
const OrtRunOptions* arena_run_options();

// Providers the loaded runtime offers, in its order
// (e.g. "CUDAExecutionProvider", "CPUExecutionProvider").
std::vector<std::string> available_providers();

struct SessionConfig {
  // Requested providers in order of preference (inference::providers_for).
  // Providers this runtime does not offer are skipped; CPU is always the
  // final fallback.
  std::vector<std::string> providers{"CPUExecutionProvider"};
  GraphOptimizationLevel optimization = ORT_ENABLE_ALL;
};

// A session together with what it was built with.
struct Session {
  std::unique_ptr<Ort::Session> session;
  std::vector<std::string> providers;  // the providers actually applied
  std::vector<std::string> input_names;
  std::vector<std::string> output_names;

  Ort::Session& operator*() const { return *session; }
  Ort::Session* operator->() const { return session.get(); }
};

// Throws Ort::Exception on a bad model, RuntimeError when the runtime is unusable.
Session create_session(const std::filesystem::path& model, const SessionConfig& config = {});
Session create_session(const void* data, std::size_t size, const SessionConfig& config = {});

// Names and static shapes (-1 for symbolic dimensions) of a session's ports.
std::vector<int64_t> input_shape(const Ort::Session& s, std::size_t index);
std::vector<int64_t> output_shape(const Ort::Session& s, std::size_t index);

}  // namespace zantrel::ort
