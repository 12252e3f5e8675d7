// Small RAII helpers over json-c.
#pragma once
#include <json-c/json.h>

#include <cstdint>
#include <memory>

namespace zarvo {

struct JsonDeleter {
  void operator()(json_object* o) const { json_object_put(o); }
};
// Owns one reference to a json-c value.
using JsonPtr = std::unique_ptr<json_object, JsonDeleter>;

inline JsonPtr json_take(json_object* o) { return JsonPtr(o); }
// Takes an extra reference.
inline JsonPtr json_share(json_object* o) { return JsonPtr(json_object_get(o)); }

// The 32-bit integer conversion used for every imported number: integers are
// clamped to int32, reals truncated toward zero and clamped, strings parsed as
// 64-bit decimal and clamped (0 when they do not parse), booleans 1/0, and
// null, missing elements, arrays and objects 0.
inline int32_t json_int(const json_object* o) { return json_object_get_int(o); }

}  // namespace zarvo
