// One byte of a text replaced, inserted or removed: the fault the document
// scanner's and reader's tests put anywhere in documents as export prints them.
#pragma once
#include <cstddef>
#include <random>
#include <string>

namespace zarvo::testing_support {

// At byte `at`: `c` replaces it, goes in before it, or it is removed, as the
// generator picks.
inline void one_byte_fault(std::string& text, size_t at, char c, std::mt19937& rng) {
  switch (rng() % 3) {
    case 0:
      text[at] = c;
      break;
    case 1:
      text.insert(at, 1, c);
      break;
    default:
      text.erase(at, 1);
  }
}

}  // namespace zarvo::testing_support
