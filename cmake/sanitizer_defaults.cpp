// Run-time defaults of a sanitizer build (-DZANTREL_SANITIZE=...), linked
// into every target so that a test, a program and every child it starts
// behave the same without any environment. ASAN_OPTIONS, LSAN_OPTIONS and
// UBSAN_OPTIONS given at run time still win over these.

extern "C" {

// A finding ends the program with a failure and a stack trace.
const char* __asan_default_options() { return "halt_on_error=1"; }
const char* __ubsan_default_options() { return "halt_on_error=1:print_stacktrace=1"; }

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
