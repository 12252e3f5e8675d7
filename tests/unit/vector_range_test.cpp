/*
 * Checks how a value is matched to the smallest range code that can hold it. Code f with a given
 * base covers -base * 2^(f-1) to base * 2^(f-1) - 1, so each step doubles the span. The
 * parameterized cases probe both ends of these ranges and compare the chosen code with the range
 * itself, and a last test covers clamping.
 */
#include "codec/glitch/vector_range.h"
#include "param_name.h"

#include <gtest/gtest.h>

namespace zarvo {
namespace {

// When no code up to max_f holds v, want is max_f + 1: 4096 with base 16 and max_f 9 expects 10.
struct FCodeCase {
  int v, base, max_f, want;
};

class SmallestFCode : public ::testing::TestWithParam<FCodeCase> {};

TEST_P(SmallestFCode, IsTheFirstRangeHoldingTheValue) {
  const FCodeCase& c = GetParam();
  const int f = smallest_f_code(c.v, c.base, c.max_f);
  EXPECT_EQ(f, c.want);
  if (f <= c.max_f) {
    EXPECT_TRUE(vector_range(f, c.base).holds(c.v));
    // The ranges nest, so failing the next smaller one rules out all below it. Code 1 has no
    // smaller neighbour.
    if (f > 1) {
      EXPECT_FALSE(vector_range(f - 1, c.base).holds(c.v));
    }
  }
}

// The range's ends: 16 * 2^(f-1) - 1 still fits, 16 * 2^(f-1) needs the next code.
INSTANTIATE_TEST_SUITE_P(Edges, SmallestFCode,
                         ::testing::Values(FCodeCase{0, 16, 9, 1}, FCodeCase{15, 16, 9, 1}, FCodeCase{-16, 16, 9, 1},
                                           FCodeCase{16, 16, 9, 2}, FCodeCase{-17, 16, 9, 2}, FCodeCase{43, 16, 9, 3},
                                           FCodeCase{64, 16, 9, 4}, FCodeCase{-64, 16, 9, 3}, FCodeCase{4095, 16, 9, 9},
                                           FCodeCase{-4096, 16, 9, 9}, FCodeCase{4096, 16, 9, 10},
                                           FCodeCase{1023, 16, 7, 7}, FCodeCase{1024, 16, 7, 8},
                                           FCodeCase{31, 32, 7, 1}, FCodeCase{32, 32, 7, 2}, FCodeCase{-2048, 32, 7, 7},
                                           FCodeCase{2147483647, 16, 9, 10}, FCodeCase{-2147483647 - 1, 16, 9, 10}),
                         [](const ::testing::TestParamInfo<FCodeCase>& i) {
                           const FCodeCase& c = i.param;
                           // gtest needs unique names made of letters, digits and underscores, so
                           // v, which may be negative, goes through name_part.
                           return testing_support::name_part(c.v) + "_base" + std::to_string(c.base) + "_max" +
                                  std::to_string(c.max_f);
                         });

TEST(VectorRange, ClampsToItsEnds) {
  const VectorRange r = vector_range(2, 16);
  EXPECT_EQ(r.lo, -32);
  EXPECT_EQ(r.hi, 31);
  EXPECT_EQ(r.clamp(100), 31);
  EXPECT_EQ(r.clamp(-100), -32);
  EXPECT_EQ(r.clamp(5), 5);
}

}  // namespace
}  // namespace zarvo
