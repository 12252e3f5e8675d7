// Fuzz helper: changes an exported feature object in place so that an apply
// run meets values the bitstream never had. Every integer element of a list
// becomes -v * mul + add; with hole_every > 0 every hole_every-th non-integer
// element becomes null (a document with holes); with `hex` set, string
// elements become that text (macroblock bits).
#pragma once
#include <json-c/json.h>

#include <cstddef>

#include "tests/support/json.h"

struct FuzzPerturb {
  int mul = 2;
  int add = 1;
  size_t hole_every = 0;
  const char* hex = nullptr;
};

inline void fuzz_perturb(json_object* o, const FuzzPerturb& p, int depth = 0) {
  if (!o || depth > 8) return;
  if (json_object_is_type(o, json_type_object)) {
    json_object_object_foreach(o, key, val) {
      (void)key;
      fuzz_perturb(val, p, depth + 1);
    }
  } else if (json_object_is_type(o, json_type_array)) {
    for (size_t i = 0; i < json_object_array_length(o); ++i) {
      json_object* e = json_object_array_get_idx(o, i);
      if (e && json_object_is_type(e, json_type_int))
        json_object_array_put_idx(o, i, json_object_new_int(-zarvo::json_int(e) * p.mul + p.add));
      else if (p.hex && e && json_object_is_type(e, json_type_string))
        json_object_array_put_idx(o, i, json_object_new_string(p.hex));
      else if (p.hole_every && i % p.hole_every == p.hole_every - 1)
        json_object_array_put_idx(o, i, nullptr);
      else
        fuzz_perturb(e, p, depth + 1);
    }
  }
}
