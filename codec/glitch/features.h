// The eight glitch features: their ids, names and descriptions.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

namespace zarvo {

enum FeatureId : int {
  FEAT_INFO = 0,
  FEAT_Q_DCT = 1,
  FEAT_Q_DC = 2,
  FEAT_MV = 3,
  FEAT_QSCALE = 4,
  FEAT_DQT = 5,
  FEAT_DHT = 6,
  FEAT_MB = 7,
  FEAT_COUNT = 8,  // also "no feature"
};

// The FeatureId whose name equals `name` exactly, or FEAT_COUNT.
FeatureId feature_from_name(std::string_view name);
const char* feature_name(int id);
const char* feature_description(int id);
// False for q_dct and mb, true for the others.
bool feature_is_default(int id);
// The names of the features whose bits `mask` sets, in id order, joined by `sep`.
std::string feature_list(uint32_t mask, const char* sep);

}  // namespace zarvo
