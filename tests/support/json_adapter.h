// Builds the json-c tree of a typed feature value, with the compact row
// serializers on its rows, so that json-c's pretty print of it is the
// document text: the oracle the document writer is tested against.
#pragma once
#include <json-c/json.h>

#include "codec/glitch/features.h"
#include "codec/glitch/schema.h"
#include "codec/glitch/values.h"

namespace zarvo {

// One reference to a new tree, or nullptr (printed as null) where the value's
// type is not the feature's or the value is std::monostate.
json_object* to_json(const fv::FeatureValue& value, schema::Family family, FeatureId id);

}  // namespace zarvo
