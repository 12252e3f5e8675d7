// Fuzz helper: changes an exported vector field in place so that an apply run
// meets vectors and shapes the bitstream never had. Every component becomes
// -v * mul + add; with hole_every > 0 every hole_every-th entry becomes null,
// the one after it loses its x (a component the reader refused) and the one
// after that changes between a pair and a list of pairs (an entry of another
// shape than the macroblock's).
#pragma once
#include <cstddef>

#include "codec/glitch/values.h"
#include "fuzz_perturb.h"

inline void fuzz_perturb(zarvo::fv::VectorField& v, const FuzzPerturb& p) {
  for (size_t d = 0; d < 2; ++d) {
    for (int32_t& c : v.comp[d])
      if (c != zarvo::fv::kNone) c = -c * p.mul + p.add;
    if (!p.hole_every) continue;
    for (size_t i = 0; i < v.entry[d].size(); ++i) {
      zarvo::fv::VectorField::Entry& e = v.entry[d][i];
      if (e.first < 0) continue;
      const size_t phase = i % (p.hole_every + 2);
      if (phase == p.hole_every - 1)
        e.first = -1;
      else if (phase == p.hole_every)
        v.comp[d][2 * static_cast<size_t>(e.first)] = zarvo::fv::kNone;
      else if (phase == p.hole_every + 1)
        e.list = !e.list;
    }
  }
}
