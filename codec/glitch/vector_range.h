// Motion vector ranges of the f_code family. A component coded with f_code f
// lies in [-base * 2^(f-1), base * 2^(f-1) - 1]: base 16 in MPEG-1/2
// (ISO/IEC 11172-2 2.4.4.2, ISO/IEC 13818-2 7.6.3.1), 32 in MPEG-4 Part 2
// (ISO/IEC 14496-2 7.6.3). Decoders re-code imported vectors with the
// smallest f_code that holds them, so a standard decoder reconstructs them.
#pragma once
#include <algorithm>

namespace zarvo {

struct VectorRange {
  int lo = 0, hi = 0;
  constexpr bool holds(int v) const { return v >= lo && v <= hi; }
  constexpr int clamp(int v) const { return std::clamp(v, lo, hi); }
};

// The range of f_code f (1..30 kept away from overflow by callers' limits).
constexpr VectorRange vector_range(int f_code, int base) {
  const int half = base << (f_code - 1);
  return {-half, half - 1};
}

// The smallest f_code in [1, max_f] whose range holds v, or max_f + 1 when
// none does.
constexpr int smallest_f_code(int v, int base, int max_f) {
  for (int f = 1; f <= max_f; ++f)
    if (vector_range(f, base).holds(v)) return f;
  return max_f + 1;
}

}  // namespace zarvo
