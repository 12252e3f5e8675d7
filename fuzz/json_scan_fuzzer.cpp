// Fuzz target: the document scanner against json-c's tokenizer
// (tests/support/scan_differential.h), read in one piece and through a small
// buffer whose edges fall anywhere in the text; a difference aborts.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "tests/support/scan_differential.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (size_t buffer : {size_t{0}, size_t{65} + size % 200}) {
    const std::string what = zarvo::testing_support::scan_differs_from_json_c(text, buffer);
    if (!what.empty()) {
      std::fprintf(stderr, "json_scan_fuzzer (buffer %zu): %s\n", buffer, what.c_str());
      std::abort();
    }
  }
  return 0;
}
