// The eight glitch features: their ids, names and descriptions.
#pragma once
#include <cstdint>
#include <initializer_list>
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

// A set of features (FEAT_COUNT means none and is never a member).
class FeatureSet {
 public:
  constexpr FeatureSet() = default;
  constexpr FeatureSet(std::initializer_list<FeatureId> ids) {
    for (FeatureId f : ids) add(f);
  }
  // The features whose bits (bit f: FeatureId f) `bits` sets; other bits are
  // not features and are dropped.
  static constexpr FeatureSet from_bits(uint32_t bits) {
    FeatureSet s;
    s.bits_ = static_cast<uint8_t>(bits & kAll);
    return s;
  }

  static constexpr FeatureSet all() { return from_bits(kAll); }

  constexpr bool has(int f) const { return f >= 0 && f < FEAT_COUNT && ((bits_ >> f) & 1) != 0; }
  constexpr bool any() const { return bits_ != 0; }
  constexpr FeatureSet& add(int f) {
    if (f >= 0 && f < FEAT_COUNT) bits_ = static_cast<uint8_t>(bits_ | 1u << f);
    return *this;
  }
  constexpr FeatureSet& remove(int f) {
    if (f >= 0 && f < FEAT_COUNT) bits_ = static_cast<uint8_t>(bits_ & ~(1u << f));
    return *this;
  }
  // Bit f set for each feature f.
  constexpr uint32_t bits() const { return bits_; }

  friend constexpr FeatureSet operator&(FeatureSet a, FeatureSet b) { return from_bits(a.bits_ & b.bits_); }
  friend constexpr FeatureSet operator|(FeatureSet a, FeatureSet b) { return from_bits(a.bits_ | b.bits_); }
  friend constexpr bool operator==(FeatureSet a, FeatureSet b) = default;

 private:
  static constexpr uint32_t kAll = (1u << FEAT_COUNT) - 1;
  uint8_t bits_ = 0;
};

// What the front end asks of one decoder instance, fixed before it is opened:
// the features it exports (export run), the features it imports from the
// document and writes into the re-written packet (apply run: the two sets
// are given together), and whether it re-writes every packet (an output
// file is written: replicate, apply, or export with an output name).
struct FeatureMasks {
  FeatureSet exports{};
  FeatureSet imports{};
  FeatureSet applies{};
  bool rewrite = false;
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
