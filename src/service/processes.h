#pragma once
// The pid file of the background server, process liveness and process
// termination.
//
// Process ids are `Pid` (wide enough for anything a file, a listing or a
// command line holds). Only 1 .. the largest pid_t names a process: every
// other value (0, negatives, 4294967295, ...) is refused before any call
// reaches the system, since a signal to 0 or to a negative number would hit
// a whole process group or every process of the user. A pid file holding
// such a value reads as none; such a process counts as not alive and is
// never signalled.
//
// Thread safety: every function may run on any thread; none keeps state.
#include <filesystem>
#include <functional>
#include <optional>

namespace zantrel::service {

using Pid = long long;

// True for 1 .. the largest pid_t.
bool valid_pid(Pid pid);

// server.pid in the configuration directory; nothing is created or tested.
std::filesystem::path get_pid_file();

// The process id in the pid file (surrounding white space removed, a
// decimal integer), or none: no file, a read error, text that is no
// integer, or an integer that names no process (see above). The file is
// left as it is.
std::optional<Pid> _read_our_pid();

// Whether `pid` names a live process. POSIX: signal 0 succeeds and the
// process is no zombie (an ended process nobody reaped yet; our own ended
// children are reaped first). Any refusal of the probe, another user's
// process included, counts as not alive. Windows: `tasklist /FI "PID eq
// <pid>"` prints the pid; a failure to run tasklist throws OsError.
bool _is_process_alive(Pid pid);

// Writes the pid in decimal, nothing else, replacing the whole file.
void write_pid_file(Pid pid);
// Removes the pid file; a file that is already gone is no error (other
// failures throw std::filesystem::filesystem_error).
void remove_pid_file();

// The parent process id of `pid`, or none when it cannot be found (gone,
// or on Windows, where it is never looked up).
std::optional<Pid> parent_of(Pid pid);
// True when `pid` is `ancestor` or one of its descendants.
bool is_same_or_descendant(Pid pid, Pid ancestor);

// A last check made right before the first signal of a termination; the
// process is left alone when it answers false. Server control passes "the
// process still listens on the port it was found on".
using StillTarget = std::function<bool()>;

// Termination for the upgrade: SIGTERM, up to 10 liveness checks 0.3 s
// apart, then SIGKILL (Windows: `taskkill /F /PID <pid>` at once). None
// does nothing.
//
// Termination for the stop command: SIGTERM (SIGKILL with `force`), up to
// 10 liveness checks 0.5 s apart, then SIGKILL unless `force` (Windows:
// `taskkill /PID <pid>`, the checks, `taskkill /F /PID <pid>`; with `force`
// only the latter).
//
// Both are quiet: a vanished process, a refused signal or a missing
// taskkill ends them without a word. On POSIX the process is held through a
// pidfd taken before `still_target` runs, so every signal of the schedule
// reaches the process that was checked, never a later one that reused its
// pid. Each returns true when its first step was sent.
bool _kill_pid(std::optional<Pid> pid, const StillTarget& still_target = {});
bool _kill_pid_with_signal(Pid pid, bool force = false, const StillTarget& still_target = {});

}  // namespace zantrel::service
