/*
 * Checks the message error_text gives for a code and the numeric values of the tag codes. The
 * parameterised suite compares one code with its text per row and builds the test's name from that
 * same text, so two rows with equal texts would clash. A code with no message of its own, -1234567
 * here, is expected to appear as a number in a generic text.
 */
#include "util/error.h"
#include "param_name.h"

#include <gtest/gtest.h>

namespace zarvo {
namespace {

struct ErrorCase {
  int code;
  const char* text;
};

class ErrorText : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(ErrorText, Names) { EXPECT_EQ(error_text(GetParam().code), GetParam().text); }

INSTANTIATE_TEST_SUITE_P(Codes, ErrorText,
                         ::testing::Values(ErrorCase{kErrInvalidArgument, "Invalid argument"},
                                           ErrorCase{kErrNoMemory, "Cannot allocate memory"},
                                           ErrorCase{kErrTryAgain, "Resource temporarily unavailable"},
                                           ErrorCase{kErrEOF, "End of file"},
                                           ErrorCase{kErrInvalidData, "Invalid data found when processing input"},
                                           ErrorCase{kErrDecoderNotFound, "Decoder not found"},
                                           ErrorCase{-1234567, "Error number -1234567 occurred"}),
                         [](const ::testing::TestParamInfo<ErrorCase>& i) {
                           return testing_support::name_part(i.param.text);
                         });

TEST(ErrorCodes, TagsAreNegativeAndDistinct) {
  const int tags[] = {kErrEOF, kErrInvalidData, kErrPatchWelcome, kErrDecoderNotFound, kErrBug};
  for (int a : tags) {
    EXPECT_LT(a, -4095) << a;  // never mistaken for a negated errno
    int same = 0;
    // The inner loop meets the tag itself too, so a distinct value counts to 1; two equal tags
    // would count to 2 and both be reported.
    for (int b : tags) same += a == b;
    EXPECT_EQ(same, 1) << a;
  }
}

}  // namespace
}  // namespace zarvo
