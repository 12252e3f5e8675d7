/*
 * Checks the lookup of glitch features by name, their descriptions and defaults, and the set that
 * keeps them as bits. Ids run from 0 to 7, and 8 is the result for a text that is no feature name.
 * The set tests rely on the same ids, since a feature's id is its bit position.
 */
#include "codec/glitch/features.h"
#include "param_name.h"

#include <gtest/gtest.h>

namespace zarvo {
namespace {

struct NameCase {
  const char* text;
  int id;
};

class FeatureFromName : public ::testing::TestWithParam<NameCase> {};

TEST_P(FeatureFromName, ExactCaseSensitiveWholeString) { EXPECT_EQ(feature_from_name(GetParam().text), GetParam().id); }

INSTANTIATE_TEST_SUITE_P(Registry, FeatureFromName,
                         ::testing::Values(NameCase{"info", 0}, NameCase{"q_dct", 1}, NameCase{"q_dc", 2},
                                           NameCase{"mv", 3}, NameCase{"qscale", 4}, NameCase{"dqt", 5},
                                           NameCase{"dht", 6}, NameCase{"mb", 7}, NameCase{"MV", 8}, NameCase{"mv ", 8},
                                           NameCase{"", 8}, NameCase{"q_d", 8}),
                         [](const ::testing::TestParamInfo<NameCase>& i) {
                           // gtest refuses empty and duplicate names, so name_part has to give the
                           // empty text a name and keep "mv", "MV" and "mv " apart.
                           return testing_support::name_part(i.param.text);
                         });

TEST(FeatureRegistry, DescriptionsAndDefaults) {
  EXPECT_STREQ(feature_description(1), "quantized DCT coefficients");
  EXPECT_STREQ(feature_description(2), "quantized DCT coefficients (DC only)");
  EXPECT_STREQ(feature_description(6), "huffman table");
  for (int f = 0; f < FEAT_COUNT; ++f) EXPECT_EQ(feature_is_default(f), f != FEAT_Q_DCT && f != FEAT_MB) << f;
}

// A feature set holds features only: bits that are no feature (the old
// output flag 0x100, FEAT_COUNT) are never members.
TEST(FeatureSet, HoldsFeaturesOnly) {
  // 0x1FF has nine bits set; bit 8 is dropped, which leaves the eight features, 0xFF.
  EXPECT_EQ(FeatureSet::from_bits(0x1FF), FeatureSet::all());
  EXPECT_EQ(FeatureSet::all().bits(), 0xFFu);
  EXPECT_FALSE(FeatureSet::all().has(FEAT_COUNT));
  EXPECT_FALSE(FeatureSet().add(FEAT_COUNT).any());
  const FeatureSet s{FEAT_MV, FEAT_QSCALE};
  // Ids 3 and 4: 0x08 | 0x10 = 0x18.
  EXPECT_EQ(s.bits(), 0x18u);
  EXPECT_TRUE(s.has(FEAT_MV) && s.has(FEAT_QSCALE) && !s.has(FEAT_INFO));
  EXPECT_EQ((s & FeatureSet{FEAT_MV, FEAT_MB}), FeatureSet{FEAT_MV});
  // remove changes a copy, as s is const: {3, 4} without 3 and with 7 is {4, 7}. The parentheses
  // keep the macro from splitting the braces at their comma.
  EXPECT_EQ(FeatureSet(s).remove(FEAT_MV) | FeatureSet{FEAT_MB}, (FeatureSet{FEAT_QSCALE, FEAT_MB}));
}

}  // namespace
}  // namespace zarvo
