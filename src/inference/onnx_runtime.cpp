/*
 * Opens ONNX Runtime with dlopen once per process, installs its API table for the C++ wrapper, and
 * builds one shared environment whose thread pools and log level come from settings made before it
 * exists. A session is built in three steps: make_options loads the library and applies the arena
 * mode and the usable providers, the session is then constructed on env(), and finish collects its
 * port names. The thread count, log severity and environment are guarded by g_env_mutex, and the
 * thread count is frozen once env() has created the environment. probe_library opens another
 * library file on its own handle to read its version and providers, then closes it.
 */
#include "inference/onnx_runtime.h"

#include <dlfcn.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>

#include "common/errors.h"
#include "common/runtime_store.h"
#include "inference/providers.h"

namespace zantrel::ort {
namespace {

std::once_flag g_load_once;
std::string g_load_error;
std::string g_library_path;
// Non-null only after a fully successful load; ensure_loaded relies on this to decide whether to
// throw.
const OrtApiBase* g_base = nullptr;

std::mutex g_env_mutex;
std::unique_ptr<Ort::Env> g_env;
// Errors and worse only, unless a program asks for more.
int g_severity = ORT_LOGGING_LEVEL_ERROR;
// The program's intra-op thread count (-1: none chosen) and the count the
// environment was created with (under g_env_mutex).
int g_chosen_threads = -1;
// Meaningful only while g_env exists; set_intra_op_threads compares new requests against it.
int g_env_threads = 0;

// Upper bound for a thread count from ZANTREL_ORT_THREADS or set_intra_op_threads; larger values
// are rejected or clamped.
constexpr int kMaxThreads = 256;

// Read and written without g_env_mutex, so it is atomic.
std::atomic<ArenaUse> g_arena_use{ArenaUse::kept};

// The variable the runtime reads when its environment is created.
constexpr const char* kTelemetrySwitch = "ORT_DISABLE_TELEMETRY";

// Every failure path returns with g_base null and the reason in g_load_error, which ensure_loaded
// turns into a RuntimeError.
void load() {
  ::setenv(kTelemetrySwitch, "1", /*overwrite=*/0);
  g_library_path = default_library_path();
  // RTLD_NOW resolves all symbols at once, so a broken library fails here rather than at a later
  // call.
  void* handle = dlopen(g_library_path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* why = dlerror();
    g_load_error = "ONNX Runtime library could not be loaded from " + g_library_path + ": " +
                   (why ? why : "unknown error") +
                   " (set ZANTREL_ORT_LIBRARY to the path of libonnxruntime.so.1)";
    return;
  }
  using GetApiBase = const OrtApiBase* (*)();
  auto get_base = reinterpret_cast<GetApiBase>(dlsym(handle, "OrtGetApiBase"));
  if (!get_base) {
    g_load_error = "ONNX Runtime library " + g_library_path + " has no OrtGetApiBase";
    return;
  }
  g_base = get_base();
  // GetApi gives null when the library does not offer the API version this build was compiled
  // against.
  const OrtApi* api = g_base ? g_base->GetApi(ORT_API_VERSION) : nullptr;
  if (!api) {
    g_load_error = "ONNX Runtime library " + g_library_path + " (version " +
                   std::string(g_base ? g_base->GetVersionString() : "?") +
                   ") does not offer API version " + std::to_string(ORT_API_VERSION);
    // Cleared so that ensure_loaded treats the version mismatch as a failed load.
    g_base = nullptr;
    return;
  }
  // Points the Ort:: wrappers at this library's function table; it must come before any other Ort
  // call.
  Ort::InitApi(api);
}

// Provider options stay default-initialised. Names not listed here, CPU among them, add nothing. A
// provider that cannot start throws Ort::Exception, which make_options catches.
void append_provider(Ort::SessionOptions& options, const std::string& name) {
  if (name == "CUDAExecutionProvider") {
    OrtCUDAProviderOptions cuda{};
    options.AppendExecutionProvider_CUDA(cuda);
  } else if (name == "DmlExecutionProvider") {
    options.AppendExecutionProvider("DML", {});
  } else if (name == "TensorrtExecutionProvider") {
    OrtTensorRTProviderOptions trt{};
    options.AppendExecutionProvider_TensorRT(trt);
  }
  // CPU needs no registration: it is always the last resort.
}

// Takes ownership of the built session and copies its input and output names in the runtime's port
// order, so that run can match inputs by position.
Session finish(Ort::Session&& s, std::vector<std::string> applied) {
  Session out;
  out.session = std::make_unique<Ort::Session>(std::move(s));
  out.providers = std::move(applied);
  Ort::AllocatorWithDefaultOptions alloc;
  for (size_t i = 0; i < out.session->GetInputCount(); ++i)
    out.input_names.emplace_back(out.session->GetInputNameAllocated(i, alloc).get());
  for (size_t i = 0; i < out.session->GetOutputCount(); ++i)
    out.output_names.emplace_back(out.session->GetOutputNameAllocated(i, alloc).get());
  return out;
}

std::pair<Ort::SessionOptions, std::vector<std::string>> make_options(const SessionConfig& config) {
  // Must precede building Ort::SessionOptions, which needs the API table installed by load.
  ensure_loaded();
  Ort::SessionOptions options;
  options.SetGraphOptimizationLevel(config.optimization);
  // The environment's pools (see env()); nothing may spin while idle.
  options.DisablePerSessionThreads();
  options.AddConfigEntry("session.intra_op.allow_spinning", "0");
  options.AddConfigEntry("session.inter_op.allow_spinning", "0");
  // Only "none" changes the options here; "shrunk" is applied per run through arena_run_options.
  if (arena_use() == ArenaUse::none) options.DisableCpuMemArena();
  std::vector<std::string> applied;
  // CPU is skipped here and appended at the end, so it always comes last. A provider whose
  // registration throws is left out of applied, so applied names only the providers actually
  // registered.
  for (const auto& name : inference::usable_providers(config.providers, available_providers())) {
    if (name == "CPUExecutionProvider") continue;
    try {
      append_provider(options, name);
      applied.push_back(name);
    } catch (const Ort::Exception&) {
      // The runtime lists the provider but cannot start it here: fall back.
    }
  }
  applied.emplace_back("CPUExecutionProvider");
  return {std::move(options), std::move(applied)};
}

// An empty shape marks a port that is not a tensor, such as a sequence or map.
std::vector<int64_t> shape_of(const Ort::TypeInfo& info) {
  if (info.GetONNXType() != ONNX_TYPE_TENSOR) return {};
  return info.GetTensorTypeAndShapeInfo().GetShape();
}

}  // namespace

void ensure_loaded() {
  // call_once runs load even if it fails only once, so later calls repeat the first error rather
  // than retrying.
  std::call_once(g_load_once, load);
  if (!g_base) throw RuntimeError(g_load_error);
}

std::string library_path() {
  // Before the first load this picks a fresh default, which can differ from what load later opens
  // if the environment changes in between.
  return g_library_path.empty() ? default_library_path() : g_library_path;
}

std::string version() {
  ensure_loaded();
  return g_base->GetVersionString();
}

Ort::Env& env() {
  ensure_loaded();
  std::lock_guard lock(g_env_mutex);
  // The first call fixes the pools. For example, ZANTREL_ORT_THREADS="4" gives 4 intra-op threads
  // whatever the program chose; without the variable or a choice the count is 0. Inter-op is held
  // to one thread and spinning is off.
  if (!g_env) {
    const int threads = resolve_intra_op_threads(std::getenv("ZANTREL_ORT_THREADS"), g_chosen_threads);
    Ort::ThreadingOptions pools;
    pools.SetGlobalIntraOpNumThreads(threads);
    pools.SetGlobalInterOpNumThreads(1);
    pools.SetGlobalSpinControl(0);
    g_env = std::make_unique<Ort::Env>(pools, static_cast<OrtLoggingLevel>(g_severity), "zantrel");
    g_env_threads = threads;
  }
  return *g_env;
}

void set_arena_use(ArenaUse use) { g_arena_use = use; }

ArenaUse arena_use() {
  // Consulted on every call, so the variable wins over set_arena_use. Only the exact lower-case
  // words match; "Shrunk" falls through to the program's choice.
  if (const char* env_value = std::getenv("ZANTREL_ORT_ARENA")) {
    const std::string_view v(env_value);
    if (v == "kept") return ArenaUse::kept;
    if (v == "shrunk") return ArenaUse::shrunk;
    if (v == "none") return ArenaUse::none;
  }
  return g_arena_use.load();
}

const OrtRunOptions* arena_run_options() {
  // Null for "kept" and "none", which means the runtime's default run options.
  if (arena_use() != ArenaUse::shrunk) return nullptr;
  // Made once, never destroyed: runs on any thread may use it until exit.
  static const Ort::RunOptions* const shrinking = [] {
    auto* options = new Ort::RunOptions;
    options->AddConfigEntry("memory.enable_memory_arena_shrinkage", "cpu:0");
    return options;
  }();
  // The wrapper converts to the C handle that the runtime's Run takes.
  return *shrinking;
}

int resolve_intra_op_threads(const char* env_value, int chosen) {
  // The whole string must be a decimal number from 0 to kMaxThreads: "8" gives 8, while "8x", "-1"
  // or "300" fall back to chosen. A chosen value of -1 becomes 0.
  if (env_value && *env_value) {
    int n = -1;
    const char* end = env_value + std::strlen(env_value);
    const auto [ptr, ec] = std::from_chars(env_value, end, n);
    if (ec == std::errc() && ptr == end && n >= 0 && n <= kMaxThreads) return n;
  }
  return chosen >= 0 ? chosen : 0;
}

int usable_processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // Counts the processors in the affinity mask, then falls back to hardware_concurrency when that
  // fails or is zero. It never returns less than 1.
  int processors = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 0;
  if (processors <= 0) processors = static_cast<int>(std::thread::hardware_concurrency());
  return std::max(1, processors);
}

void set_intra_op_threads(int threads) {
  // For example, -5 becomes 0 and 1000 becomes 256.
  threads = std::clamp(threads, 0, kMaxThreads);
  std::lock_guard lock(g_env_mutex);
  // Once the environment exists, a call is refused only if the effective count would change.
  // Because ZANTREL_ORT_THREADS overrides the program's choice, any value passes while the
  // variable still matches the environment.
  if (g_env && resolve_intra_op_threads(std::getenv("ZANTREL_ORT_THREADS"), threads) != g_env_threads)
    throw RuntimeError("ONNX Runtime threads are fixed at the first session (" + std::to_string(g_env_threads) +
                       "); set them before any session is created");
  g_chosen_threads = threads;
}

int intra_op_threads() {
  std::lock_guard lock(g_env_mutex);
  if (g_env) return g_env_threads;
  // The count env() would use if it were called now.
  return resolve_intra_op_threads(std::getenv("ZANTREL_ORT_THREADS"), g_chosen_threads);
}

void set_default_log_severity(int level) {
  level = std::clamp(level, 0, 4);
  std::lock_guard lock(g_env_mutex);
  g_severity = level;
  // Updates a live environment as well; otherwise the level is used when env() creates it.
  if (g_env) g_env->UpdateEnvWithCustomLogLevel(static_cast<OrtLoggingLevel>(level));
}

std::vector<std::string> available_providers() {
  ensure_loaded();
  return Ort::GetAvailableProviders();
}

Session create_session(const std::filesystem::path& model, const SessionConfig& config) {
  auto [options, applied] = make_options(config);
  // make_options runs first and loads the library, so env() and the session constructor find the
  // API installed.
  return finish(Ort::Session(env(), model.c_str(), options), std::move(applied));
}

Session create_session(const void* data, std::size_t size, const SessionConfig& config) {
  auto [options, applied] = make_options(config);
  return finish(Ort::Session(env(), data, size, options), std::move(applied));
}

std::vector<int64_t> input_shape(const Ort::Session& s, std::size_t index) {
  return shape_of(s.GetInputTypeInfo(index));
}

std::vector<int64_t> output_shape(const Ort::Session& s, std::size_t index) {
  return shape_of(s.GetOutputTypeInfo(index));
}

// ---- Which library a process opens, and probing one apart ----

namespace {

// The runtime that ships with this build: beside this library in a release
// (<release>/lib/), else the copy the build was made with.
std::optional<std::string> bundled_library() {
  std::error_code ec;
  Dl_info info{};
  // dladdr on one of this library's own functions yields its file, and the runtime is looked for
  // in that file's directory. Filesystem errors go into ec and count as not found.
  if (dladdr(reinterpret_cast<const void*>(&bundled_library), &info) != 0 && info.dli_fname) {
    const auto beside = std::filesystem::path(info.dli_fname).parent_path() / runtime_store::kLibraryName;
    if (std::filesystem::is_regular_file(beside, ec)) return beside.string();
  }
#ifdef ZANTREL_ORT_BUNDLED_LIBRARY
  if (std::filesystem::is_regular_file(ZANTREL_ORT_BUNDLED_LIBRARY, ec)) return ZANTREL_ORT_BUNDLED_LIBRARY;
#endif
  return std::nullopt;
}

// dlopen's error text, or a stand-in.
std::string dl_error() {
  const char* why = dlerror();
  return why ? why : "unknown error";
}

}  // namespace

std::string default_library_path() {
  // Precedence: variable, then active store runtime, then bundled copy, then a bare name the
  // dynamic loader searches for.
  if (const char* p = std::getenv("ZANTREL_ORT_LIBRARY"); p && *p) return p;
  if (auto active = runtime_store::active_library()) return active->string();
  if (auto bundled = bundled_library()) return *bundled;
  return runtime_store::kLibraryName;
}

LibraryProbe probe_library(const std::filesystem::path& path) {
  // A path with a slash, so the dynamic loader opens exactly this file. A
  // library already loaded from this very file is shared (reference counted);
  // any other file is a separate copy whose symbols stay local to it.
  const std::string file = path.has_parent_path() ? path.string() : "./" + path.string();
  // Clears any earlier error, so dl_error reports this dlopen's failure.
  dlerror();
  void* handle = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) throw RuntimeError("ONNX Runtime library could not be loaded from " + path.string() + ": " + dl_error());
  // Closes the handle on every exit, thrown errors included. The version and provider names are
  // copied into std::string first, so the returned probe keeps none of the library's memory.
  struct Closer {
    void* handle;
    ~Closer() { dlclose(handle); }
  } closer{handle};

  using GetApiBase = const OrtApiBase* (*)();
  auto get_base = reinterpret_cast<GetApiBase>(dlsym(handle, "OrtGetApiBase"));
  const OrtApiBase* base = get_base ? get_base() : nullptr;
  if (!base) throw RuntimeError("ONNX Runtime library " + path.string() + " has no OrtGetApiBase");
  LibraryProbe probe;
  // Each function pointer is checked before it is called, and a null version text becomes empty.
  const char* version = base->GetVersionString ? base->GetVersionString() : nullptr;
  probe.version = version ? version : "";
  const OrtApi* api = base->GetApi ? base->GetApi(ORT_API_VERSION) : nullptr;
  if (!api)
    throw RuntimeError("ONNX Runtime library " + path.string() + " (version " + probe.version +
                       ") does not offer API version " + std::to_string(ORT_API_VERSION));
  char** names = nullptr;
  int count = 0;
  // A non-null status means failure; its message is copied before the status is released.
  if (OrtStatus* status = api->GetAvailableProviders(&names, &count)) {
    const std::string message = api->GetErrorMessage(status);
    api->ReleaseStatus(status);
    throw RuntimeError("ONNX Runtime library " + path.string() + " could not list its providers: " + message);
  }
  for (int i = 0; i < count; ++i) probe.providers.emplace_back(names[i]);
  // A failure while releasing only frees its status; the probe is returned either way.
  if (OrtStatus* status = api->ReleaseAvailableProviders(names, count)) api->ReleaseStatus(status);
  return probe;
}

}  // namespace zantrel::ort
