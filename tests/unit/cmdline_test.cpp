/*
 * Checks how feature arguments and whole command lines turn into a GlitchOptions, and which
 * message and status a bad one gives. The feature tests call select_feature directly. Most
 * command-line tests go through parse(), which builds an option table over one GlitchOptions, runs
 * parse_command_line with store_file_name as the callback for file names, and returns outcome,
 * options and captured log together. The table's entries write into the options object they were
 * built from, so that object has to stay in place while parsing runs. Failure rows compare the
 * complete log, so a changed or additional message breaks them.
 */
#include "frontend/cmdline.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "log_capture.h"
#include "param_name.h"
#include "util/error.h"

namespace zarvo {
namespace {

using testing_support::LogCapture;

// One argument and its expected effect. The feature and stream fields are read only for accepted
// arguments; rejected rows fill them with 0.
struct FeatureArgCase {
  const char* name;
  std::string arg;
  int result;   // 0 or the error
  int feature;  // selected feature when accepted
  int stream;
};

class SelectFeature : public ::testing::TestWithParam<FeatureArgCase> {};

TEST_P(SelectFeature, ParsesNameAndStream) {
  const auto& c = GetParam();
  GlitchOptions o;
  EXPECT_EQ(select_feature(o, c.arg.c_str()), c.result);
  if (c.result == 0) {
    EXPECT_TRUE(o.selection_given);
    // Exactly the named feature may be selected, so the loop also catches a selection that spills
    // over to another one.
    for (int f = 0; f < FEAT_COUNT; ++f) EXPECT_EQ(o.features[f].selected, f == c.feature) << f;
    EXPECT_EQ(o.features[c.feature].stream, c.stream);
  } else {
    // A rejected argument must leave no trace: neither the general flag nor a feature's own flag
    // may be set.
    EXPECT_FALSE(o.selection_given);
    for (const auto& fc : o.features) EXPECT_FALSE(fc.selected);
  }
}

// A stream of -1 stands for a name without a number. The number is read from the leading digits,
// so "2x" gives 2, and 2147483647 is the largest one accepted. In the last two rows "mv:" and 251
// blanks make 254 characters, so the digit is the 255th and is kept; one more blank makes it the
// 256th and it is lost, leaving no number.
INSTANTIATE_TEST_SUITE_P(
    Arguments, SelectFeature,
    ::testing::Values(FeatureArgCase{"name_only", "mv", 0, FEAT_MV, -1},
                      FeatureArgCase{"stream_0", "mv:0", 0, FEAT_MV, 0},
                      FeatureArgCase{"digits_then_text", "mv:2x", 0, FEAT_MV, 2},
                      FeatureArgCase{"q_dc_stream_17", "q_dc:17", 0, FEAT_Q_DC, 17},
                      FeatureArgCase{"largest_stream", "mb:2147483647", 0, FEAT_MB, 2147483647},
                      FeatureArgCase{"colon_without_stream", "mv:", kErrInvalidArgument, 0, 0},
                      FeatureArgCase{"negative_stream", "mv:-1", kErrInvalidArgument, 0, 0},
                      FeatureArgCase{"text_before_digits", "mv:x1", kErrInvalidArgument, 0, 0},
                      FeatureArgCase{"stream_past_int", "mv:2147483648", kErrInvalidArgument, 0, 0},
                      FeatureArgCase{"upper_case", "MV", kErrInvalidArgument, 0, 0},
                      FeatureArgCase{"empty", "", kErrInvalidArgument, 0, 0},
                      FeatureArgCase{"no_name", ":1", kErrInvalidArgument, 0, 0},
                      FeatureArgCase{"long_name", std::string(300, 'm'), kErrInvalidArgument, 0, 0},
                      // Only 255 characters are kept: the digit after 252 blanks is cut off.
                      FeatureArgCase{"digit_at_255", "mv:" + std::string(251, ' ') + "5", 0, FEAT_MV, 5},
                      FeatureArgCase{"digit_past_255", "mv:" + std::string(252, ' ') + "5", kErrInvalidArgument, 0, 0}),
    testing_support::ByName());

TEST(SelectFeature, LaterOptionOverwritesStreamAndKeepsOthers) {
  GlitchOptions o;
  ASSERT_EQ(select_feature(o, "mv:1"), 0);
  ASSERT_EQ(select_feature(o, "info"), 0);
  // Naming mv again replaces its stream 1 with 4, while the selection of info made in between
  // stays.
  ASSERT_EQ(select_feature(o, "mv:4"), 0);
  EXPECT_EQ(o.features[FEAT_MV].stream, 4);
  EXPECT_TRUE(o.features[FEAT_INFO].selected);
  EXPECT_EQ(o.features[FEAT_INFO].stream, -1);
}

TEST(SelectFeature, DefaultSelectionLeavesOutQdctAndMb) {
  GlitchOptions o;
  apply_default_selection(o);
  for (int f = 0; f < FEAT_COUNT; ++f) {
    EXPECT_EQ(o.features[f].selected, f != FEAT_Q_DCT && f != FEAT_MB) << f;
    EXPECT_EQ(o.features[f].stream, -1);
  }
}

// Parses a command line (without the program name) with the glitch table.
struct Parsed {
  ParseOutcome outcome;
  GlitchOptions o;
  // Everything logged while the command line was parsed, in order.
  std::string log;
};

// The argument pointers refer to the strings in args, which is taken by value and not changed
// after argv is built, so they stay valid for the whole parse.
Parsed parse(std::vector<std::string> args) {
  Parsed p;
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  LogCapture cap;
  // The entries write into p.o, so the table is used only inside this function and is not part of
  // the result.
  const OptionTable table = glitch_option_entries(p.o);
  p.outcome = parse_command_line(argv, table, [&p](const char* n) { return store_file_name(p.o, n); });
  p.log = cap.all();
  return p;
}

TEST(CommandLine, FileNamesAndOptionsInAnyOrder) {
  // File names are assigned by position among themselves: the first is the input, the second the
  // output, whatever options stand between them.
  const Parsed p = parse({"-f", "mv:1", "in.avi", "-e", "-weird.json", "out.avi", "-t", "-y"});
  ASSERT_FALSE(p.outcome.exit) << p.log;
  EXPECT_EQ(p.o.input_name, "in.avi");
  EXPECT_EQ(p.o.output_name, "out.avi");
  EXPECT_EQ(p.o.export_path, "-weird.json");  // an option's argument is consumed even with a '-'
  EXPECT_FALSE(p.o.apply_path.has_value());
  EXPECT_EQ(p.o.test_flag, 1);
  EXPECT_EQ(p.o.overwrite_flag, 1);
  EXPECT_EQ(p.o.features[FEAT_MV].stream, 1);
}

TEST(CommandLine, DoubleDashEndsOptions) {
  // The first -t sets the flag. The one after the double dash is a plain name and becomes the
  // output file.
  const Parsed p = parse({"-t", "--", "-strange-name.avi", "-t"});
  ASSERT_FALSE(p.outcome.exit) << p.log;
  EXPECT_EQ(p.o.input_name, "-strange-name.avi");
  EXPECT_EQ(p.o.output_name, "-t");
  EXPECT_EQ(p.o.test_flag, 1);
}

TEST(CommandLine, DashAloneIsAFileName) {
  const Parsed p = parse({"-", "-"});
  ASSERT_FALSE(p.outcome.exit);
  EXPECT_EQ(p.o.input_name, "-");
  EXPECT_EQ(p.o.output_name, "-");
}

TEST(CommandLine, NoPrefixClearsBooleans) {
  // "-not" is the prefix "no" in front of option t, and "-noy" the same for y. Each follows the
  // option it clears, so the later one wins.
  const Parsed p = parse({"-t", "-not", "-y", "-noy"});
  ASSERT_FALSE(p.outcome.exit) << p.log;
  EXPECT_EQ(p.o.test_flag, 0);
  EXPECT_EQ(p.o.overwrite_flag, 0);
}

TEST(CommandLine, StringOptionKeepsLastCopyAndColonSuffixIsIgnoredInLookup) {
  // The lookup ignores the colon and what follows, so "-a:x" finds option a and its argument
  // replaces the first one.
  const Parsed p = parse({"-a", "one.json", "-a:x", "two.json"});
  ASSERT_FALSE(p.outcome.exit) << p.log;
  EXPECT_EQ(p.o.apply_path, "two.json");
}

// The message is the whole expected log, not a part of it.
struct FailureCase {
  const char* name;
  std::vector<std::string> args;
  int status;
  std::string message;
};

class CommandLineFailure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(CommandLineFailure, EndsWithStatusAndMessage) {
  const Parsed p = parse(GetParam().args);
  EXPECT_TRUE(p.outcome.exit);
  EXPECT_EQ(p.outcome.status, GetParam().status);
  EXPECT_EQ(p.log, GetParam().message);
}

// Where the "no" prefix does not lead to a known option, the message shows the name as typed:
// "notest", not "test". An error from select_feature is reported by the parser with the value, the
// option and the error's text.
INSTANTIATE_TEST_SUITE_P(
    Rows, CommandLineFailure,
    ::testing::Values(
        FailureCase{"unknown_option", {"-x"}, 1, "Unrecognized option 'x'\n"},
        FailureCase{"no_prefix_of_unknown", {"-notest"}, 1, "Unrecognized option 'notest'\n"},
        FailureCase{"bare_no", {"-no"}, 1, "Unrecognized option 'no'\n"},
        FailureCase{"e_without_argument", {"in.avi", "-e"}, 1, "Missing argument for option 'e'\n"},
        FailureCase{"f_without_argument", {"-f"}, 1, "Missing argument for option 'f'\n"},
        FailureCase{"three_file_names", {"a", "b", "c"}, 1, "Too many filenames (at most one input and one output)\n"},
        FailureCase{
            "f_colon_without_stream", {"-f", "mv:"}, 1, "Failed to set value 'mv:' for option 'f': Invalid argument\n"},
        FailureCase{
            "f_negative_stream", {"-f", "mv:-1"}, 1, "Failed to set value 'mv:-1' for option 'f': Invalid argument\n"},
        FailureCase{
            "f_unknown_feature", {"-f", "bogus"}, 1, "Failed to set value 'bogus' for option 'f': Invalid argument\n"},
        // Parsing stops at the first failure: the option after it is never seen.
        FailureCase{"stops_at_first_failure", {"-x", "-f", "bogus"}, 1, "Unrecognized option 'x'\n"}),
    testing_support::ByName());

TEST(CommandLine, ExitEntrySeesNextElementWithoutConsumingIt) {
  GlitchOptions o;
  std::string topic;
  OptionTable table = glitch_option_entries(o);
  // The handler receives the next element, or null if there is none, which is why it tests arg
  // before using it.
  table.insert(table.begin(), OptionDef{"h", OPT_EXIT, OptionHandler([&topic](const std::string&, const char* arg) {
                                          topic = arg ? arg : "(none)";
                                          return 0;
                                        }),
                                        "show help", "topic"});
  std::vector<std::string> args = {"-h", "input.avi"};
  std::vector<char*> argv = {args[0].data(), args[1].data()};
  const ParseOutcome r = parse_command_line(argv, table, [&o](const char* n) { return store_file_name(o, n); });
  // Exit is also set when a handler ends the program normally; status 0 tells that apart from the
  // failures above, which give 1.
  EXPECT_TRUE(r.exit);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(topic, "input.avi");
  EXPECT_FALSE(o.input_name.has_value());  // the program ended before the file name
}

TEST(NumberOption, RangeAndIntegerChecks) {
  LogCapture cap;
  double d = 0;
  // Each refused text breaks one rule: "1x" has text after the number, 4294967296 is a whole
  // number outside the range, and 1.5 is inside the range but not whole. The log must therefore
  // hold three messages, one for each.
  EXPECT_TRUE(parse_number_option("t", "1", true, -2147483648.0, 2147483647.0, &d));
  EXPECT_EQ(d, 1);
  EXPECT_FALSE(parse_number_option("t", "1x", true, -2147483648.0, 2147483647.0, &d));
  EXPECT_FALSE(parse_number_option("t", "4294967296", true, -2147483648.0, 2147483647.0, &d));
  EXPECT_FALSE(parse_number_option("t", "1.5", true, -2147483648.0, 2147483647.0, &d));
  EXPECT_EQ(cap.all(),
            "Expected number for t but found: 1x\n"
            "The value for t was 4294967296 which is not within -2147483648.000000 - 2147483647.000000\n"
            "Expected int64 for t but found 1.5\n");
}

}  // namespace
}  // namespace zarvo
