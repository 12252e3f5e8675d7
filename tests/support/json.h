// Small RAII helpers over json-c, for tests (json-c is the oracle of the
// document writer and reader).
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
// json-c's 32-bit conversion of a value.
inline int32_t json_int(const json_object* o) { return json_object_get_int(o); }

}  // namespace zarvo
