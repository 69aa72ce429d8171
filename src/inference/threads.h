#pragma once
// The ONNX Runtime thread count of a process, which a program that embeds
// the libraries chooses before its first session. No ONNX Runtime header is
// needed for it (inference/onnx_runtime.h includes this one).

namespace zantrel::ort {

// Every session runs on the environment's shared thread pools, so a process
// holds one set of runtime threads however many sessions it creates, and
// idle runtime threads sleep instead of spinning. The intra-op pool's size
// is fixed when the environment is created (at the first session); it is
//   1. ZANTREL_ORT_THREADS when it holds a whole number 0..256 (the user's
//      override; 0 asks for the runtime's own choice), else
//   2. the count the program chose with set_intra_op_threads(), else
//   3. the runtime's own choice (one thread per physical core).
// The calling thread is one of the count: 1 means no extra thread at all.
// Operators within one model run one after the other (no inter-op threads).

// The program's choice of intra-op threads (0: the runtime's own). Call it
// before the first session: once the environment exists with another count,
// it throws RuntimeError. Values are clamped to 0..256.
void set_intra_op_threads(int threads);

// The processors this process may run on (its affinity mask, so a cpuset or
// taskset limit counts), at least 1: what thread counts are chosen from.
int usable_processors();

// The intra-op thread count in force (or that the environment will get):
// 0 for the runtime's own choice.
int intra_op_threads();

// The count rule above, without the process state: `env_value` is
// ZANTREL_ORT_THREADS (null when unset), `chosen` the program's count or
// -1 when it chose none. Text that is not a whole number 0..256 counts as unset.
int resolve_intra_op_threads(const char* env_value, int chosen);

}  // namespace zantrel::ort
