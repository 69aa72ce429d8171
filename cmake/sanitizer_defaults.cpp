// Run-time defaults of a sanitizer build (-DZANTREL_SANITIZE=...), linked
// into every target so that a test, a program and every child it starts
// behave the same without any environment. ASAN_OPTIONS, LSAN_OPTIONS and
// UBSAN_OPTIONS given at run time still win over these.
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

extern "C" {

// A finding ends the program with a failure and a stack trace, and its
// summary line (which UndefinedBehaviorSanitizer beside AddressSanitizer
// leaves out unless asked) goes to __sanitizer_report_error_summary below.
const char* __asan_default_options() { return "halt_on_error=1"; }
const char* __ubsan_default_options() { return "halt_on_error=1:print_stacktrace=1:print_summary=1"; }

// The summary line of every finding goes to standard error, as without this
// hook, and, when ZANTREL_SANITIZER_FINDINGS names a file, is added to it
// with the program's name and process id. The test programs name one for
// each run and fail when it is not empty at the end, so that a finding in a
// child whose end no test looks at (a leak found as a server stops) still
// fails the test that started it. This runs inside the sanitizer's report: no
// allocation, and each line is one write (appends of several processes to
// the file do not mix).
void __sanitizer_report_error_summary(const char* summary) {
  char line[1024];
  size_t at = 0;
  auto add = [&](const char* text) {
    for (; *text && at < sizeof line - 1; ++text) line[at++] = *text;
  };
  auto put = [&](int fd) {
    for (size_t done = 0; done < at;) {
      const ssize_t n = ::write(fd, line + done, at - done);
      if (n <= 0 && errno != EINTR) return;
      if (n > 0) done += static_cast<size_t>(n);
    }
  };
  add(summary);
  add("\n");
  put(2);

  const char* findings = ::getenv("ZANTREL_SANITIZER_FINDINGS");
  if (!findings || !*findings) return;
  const int fd = ::open(findings, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  char pid[24];
  size_t digits = 0;
  for (unsigned long n = static_cast<unsigned long>(::getpid()); n || !digits; n /= 10) pid[digits++] = char('0' + n % 10);
  at = 0;
  add(program_invocation_short_name);
  add("[");
  while (digits && at < sizeof line - 1) line[at++] = pid[--digits];
  add("]: ");
  add(summary);
  add("\n");
  put(fd);
  ::close(fd);
}

// Quiet when nothing is found: tests compare what programs print on
// standard error.
const char* __lsan_default_options() { return "print_suppressions=0"; }

// ONNX Runtime keeps allocations of its own until the process ends (14 bytes
// made while its environment is created, 80 bytes of every further copy that
// is loaded), inside the prebuilt library, which is not ours to change;
// nothing of ours is suppressed.
const char* __lsan_default_suppressions() { return "leak:libonnxruntime.so.1\n"; }

// Libraries opened at run time stay loaded until the process ends: a leak
// inside one that was closed could only be reported without its name, so
// neither traced nor suppressed (ONNX Runtime keeps some bytes of every copy
// it loads, also of a copy that a probe opens and closes).
__attribute__((visibility("default"))) int dlclose(void*) { return 0; }

}  // extern "C"
