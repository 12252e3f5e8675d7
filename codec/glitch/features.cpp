/*
 * Keeps the fixed table of features and answers lookups by name, by id and by bit mask from it. A
 * FeatureId is the table index and also the bit number in a mask.
 */
#include "codec/glitch/features.h"

namespace zarvo {
namespace {

struct FeatureInfo {
  const char* name;
  const char* description;
  bool is_default;
};

// Entries must stay in FeatureId order, because the lookups index by id without a range check.
constexpr FeatureInfo kFeatures[FEAT_COUNT] = {
    {"info", "info", true},
    {"q_dct", "quantized DCT coefficients", false},
    {"q_dc", "quantized DCT coefficients (DC only)", true},
    {"mv", "motion vectors", true},
    {"qscale", "quantization scale", true},
    {"dqt", "quantization table", true},
    {"dht", "huffman table", true},
    {"mb", "macroblock", false},
};

}  // namespace

FeatureId feature_from_name(std::string_view name) {
  for (int i = 0; i < FEAT_COUNT; ++i)
    if (name == kFeatures[i].name) return static_cast<FeatureId>(i);
  return FEAT_COUNT;
}

const char* feature_name(int id) { return kFeatures[id].name; }
const char* feature_description(int id) { return kFeatures[id].description; }
bool feature_is_default(int id) { return kFeatures[id].is_default; }

// With sep ",", mask 0x0A (bits 1 and 3) gives "q_dct,mv".
std::string feature_list(uint32_t mask, const char* sep) {
  std::string s;
  for (int f = 0; f < FEAT_COUNT; ++f) {
    if (!(mask & (1u << f))) continue;
    if (!s.empty()) s += sep;
    s += kFeatures[f].name;
  }
  return s;
}

}  // namespace zarvo
