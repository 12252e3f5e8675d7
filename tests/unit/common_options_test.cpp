/*
 * Checks the options for log level, allocation limit, CPU flags and report files, mostly with
 * tables of arguments and expected results. The log level and the allocation limit are global
 * state, so the tests that change them put the old values back: LoggerState does it around its
 * tests, MaxAlloc does it by hand. The CPU flag, quoting and template tests need no restoring,
 * since they compare only what a call returns or writes to a local variable.
 */
#include "frontend/common_options.h"

#include <gtest/gtest.h>

#include "log_capture.h"
#include "param_name.h"
#include "util/error.h"
#include "util/log.h"
#include "util/memory.h"

namespace zarvo {
namespace {

using testing_support::LogCapture;

// Restores the logger's level and flags after each test.
class LoggerState : public ::testing::Test {
 protected:
  void SetUp() override {
    level_ = log_get_level();
    flags_ = log_get_flags();
  }
  void TearDown() override {
    log_set_level(level_);
    log_set_flags(flags_);
  }
  int level_ = 0, flags_ = 0;
};

struct LevelCase {
  const char* arg;
  int level;      // expected level afterwards (start: info)
  bool collapse;  // repeated-line collapsing afterwards
};

// The parameter comes from WithParamInterface, not TestWithParam, because LoggerState already
// derives from testing::Test and a second copy of that base would make the class ambiguous.
class LogLevelArgument : public LoggerState, public ::testing::WithParamInterface<LevelCase> {};

TEST_P(LogLevelArgument, SetsLevelAndCollapsing) {
  // A known starting level shows whether an argument leaves the level alone: "repeat" without a
  // name must still give info, 32.
  log_set_level(kLogInfo);
  log_set_flags(GetParam().collapse ? 0 : kLogSkipRepeated);  // the opposite of what is expected
  ASSERT_TRUE(set_log_level_argument(GetParam().arg));
  EXPECT_EQ(log_get_level(), GetParam().level);
  EXPECT_EQ((log_get_flags() & kLogSkipRepeated) != 0, GetParam().collapse);
}

// A number is taken as it is, even one without a name such as 99. The "repeat" prefix turns
// collapsing off, with or without a plus after it; an argument without the prefix turns it on.
INSTANTIATE_TEST_SUITE_P(
    Names, LogLevelArgument,
    ::testing::Values(LevelCase{"quiet", -8, true}, LevelCase{"panic", 0, true}, LevelCase{"fatal", 8, true},
                      LevelCase{"error", 16, true}, LevelCase{"warning", 24, true}, LevelCase{"info", 32, true},
                      LevelCase{"verbose", 40, true}, LevelCase{"debug", 48, true}, LevelCase{"trace", 56, true},
                      LevelCase{"99", 99, true}, LevelCase{"-8", -8, true}, LevelCase{"repeat+debug", 48, false},
                      LevelCase{"repeatdebug", 48, false}, LevelCase{"repeat", 32, false},
                      LevelCase{"repeat+", 32, false}),
    [](const ::testing::TestParamInfo<LevelCase>& i) { return testing_support::name_part(i.param.arg); });

TEST_F(LoggerState, InvalidLevelListsTheNames) {
  LogCapture cap;
  EXPECT_FALSE(set_log_level_argument("loud"));
  EXPECT_FALSE(set_log_level_argument("debug+repeat"));  // "repeat" only as a prefix is stripped
  // The full list follows each refused argument, so it appears twice in the expected log.
  const std::string names =
      "\"quiet\"\n\"panic\"\n\"fatal\"\n\"error\"\n\"warning\"\n\"info\"\n\"verbose\"\n\"debug\"\n\"trace\"\n";
  EXPECT_EQ(cap.all(), "Invalid loglevel \"loud\". Possible levels are numbers or:\n" + names +
                           "Invalid loglevel \"debug+repeat\". Possible levels are numbers or:\n" + names);
}

TEST(MaxAlloc, DecimalInFullOnly) {
  // The limit is global, so it is saved here and put back at the end. The checks between are
  // EXPECTs, which do not leave the test when they fail, so the restore is still reached.
  const uint64_t saved = memory_max_alloc();
  LogCapture cap;
  EXPECT_TRUE(set_max_alloc_argument("4096"));
  EXPECT_EQ(memory_max_alloc(), 4096u);
  // The limit is inclusive: 4096 bytes pass and 4097 fail.
  EXPECT_EQ(memory_check_alloc(4096), 0);
  EXPECT_EQ(memory_check_alloc(4097), kErrNoMemory);
  // Text, a suffix, an empty argument, a sign and a number too large for 64 bits are all refused,
  // and the earlier limit stays.
  for (const char* bad : {"abc", "1k", "", "-1", "99999999999999999999999"})
    EXPECT_FALSE(set_max_alloc_argument(bad)) << bad;
  EXPECT_EQ(memory_max_alloc(), 4096u);
  EXPECT_TRUE(cap.has(kLogFatal, "Invalid max_alloc \"abc\".\n"));
  memory_set_max_alloc(saved);
}

struct CpuCase {
  const char* arg;
  int result;
  unsigned flags;
};

class CpuFlags : public ::testing::TestWithParam<CpuCase> {};

TEST_P(CpuFlags, Parse) {
  LogCapture cap;
  // The start value is not 0, so the empty argument's expected 0 proves that the call wrote the
  // result.
  unsigned flags = 0xdead;
  EXPECT_EQ(parse_cpu_flags(GetParam().arg, &flags), GetParam().result);
  // For refused arguments only the error is checked, not what is left in flags.
  if (GetParam().result != 0) return;
  EXPECT_EQ(flags, GetParam().flags);
}

// Names joined by plus add up: mmx 0x1 and cmov 0x100000 give 0x100001. A minus takes a name out,
// a number is used as the mask itself, and a trailing sign or unread text makes the argument
// invalid.
INSTANTIATE_TEST_SUITE_P(
    Cases, CpuFlags,
    ::testing::Values(CpuCase{"mmx", 0, 0x1}, CpuCase{"+mmx+cmov", 0, 0x100001}, CpuCase{"sse2-sse", 0, 0x10},
                      CpuCase{"0x30", 0, 0x30}, CpuCase{"", 0, 0}, CpuCase{"warp9", kErrInvalidArgument, 0},
                      CpuCase{"mmx+", kErrInvalidArgument, 0}, CpuCase{"0x3z", kErrInvalidArgument, 0}),
    [](const ::testing::TestParamInfo<CpuCase>& i) { return testing_support::name_part(i.param.arg); });

struct QuoteCase {
  const char* name;
  const char* arg;
  const char* quoted;
};

class ReportQuoting : public ::testing::TestWithParam<QuoteCase> {};

TEST_P(ReportQuoting, QuotesAndEscapes) { EXPECT_EQ(quote_report_argument(GetParam().arg), GetParam().quoted); }

// Letters, digits and - _ . : / @ + need no quotes, and an empty argument stays empty. Inside
// quotes a backslash goes before a double quote, dollar, backslash or backquote. Control
// characters and bytes beyond ASCII are written one byte at a time in hex, so the two-byte é gives
// \xc3\xa9.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReportQuoting,
    ::testing::Values(QuoteCase{"plain", "plain-name_1.avi", "plain-name_1.avi"}, QuoteCase{"colon", "mv:0", "mv:0"},
                      QuoteCase{"path_at_plus", "/a/b@c+Z", "/a/b@c+Z"}, QuoteCase{"empty", "", ""},
                      QuoteCase{"space", "a b", "\"a b\""}, QuoteCase{"double_quote", "x\"y", "\"x\\\"y\""},
                      QuoteCase{"dollar", "$HOME", "\"\\$HOME\""}, QuoteCase{"backslash", "a\\b", "\"a\\\\b\""},
                      QuoteCase{"backquote", "`id`", "\"\\`id\\`\""},
                      QuoteCase{"control_characters", "t\tn\n", "\"t\\x09n\\x0a\""},
                      QuoteCase{"utf8", "caf\xc3\xa9", "\"caf\\xc3\\xa9\""}, QuoteCase{"brackets", "[x]", "\"[x]\""},
                      QuoteCase{"tilde", "~", "\"~\""}, QuoteCase{"equals", "a=b", "\"a=b\""}),
    testing_support::ByName());

TEST(ReportTemplate, Expansion) {
  std::tm tm{};
  // tm_year counts from 1900 and tm_mon from 0, so month 2 is March and the date reads 20240307,
  // each part padded with zeros.
  tm.tm_year = 2024 - 1900;
  tm.tm_mon = 2;
  tm.tm_mday = 7;
  tm.tm_hour = 9;
  tm.tm_min = 5;
  tm.tm_sec = 3;
  EXPECT_EQ(expand_report_template("%p-%t.log", tm), "zarvo-20240307-090503.log");
  EXPECT_EQ(expand_report_template("100%%_%p", tm), "100%_zarvo");
  // An unknown letter disappears together with its percent sign, and so does a percent sign at the
  // very end.
  EXPECT_EQ(expand_report_template("a%qb%", tm), "ab");
  EXPECT_EQ(expand_report_template("plain.log", tm), "plain.log");
}

}  // namespace
}  // namespace zarvo
