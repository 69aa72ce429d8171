// A program with the fault its argument names, for the test of what a
// sanitizer build does with findings: "leak" (a block nobody frees),
// "heap-read" (a read past the end of a block), "overflow" (a signed
// integer overflow); anything else: none.
#include <climits>
#include <cstdlib>
#include <string_view>

namespace {

__attribute__((noinline)) void lose_a_block() {
  void* volatile block = std::malloc(24);
  block = nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view fault = argc > 1 ? argv[1] : "";
  if (fault == "leak") lose_a_block();
  if (fault == "heap-read") {
    char* volatile block = static_cast<char*>(std::malloc(8));
    const int past = block[argc + 6];  // argc is 2: block[8]
    std::free(block);
    return past;
  }
  if (fault == "overflow") {
    volatile int most = INT_MAX;
    return most + argc;
  }
  return 0;
}
