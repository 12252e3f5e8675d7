/*
 * Checks the logger's text output by pointing its process-wide stream at a temporary file and
 * reading that file back. The fixture saves the level and flags before each test and restores them
 * afterwards, so a test may change either freely. A report sink is outside that restore, so the
 * test that sets one removes it itself.
 */
#include "util/log.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace zarvo {
namespace {

// Logs into a temporary stream and returns what was written.
class LogOutput : public ::testing::Test {
 protected:
  void SetUp() override {
    level_ = log_get_level();
    flags_ = log_get_flags();
    f_ = std::tmpfile();
    ASSERT_NE(f_, nullptr);
    log_set_stream(f_);
    log_set_level(kLogInfo);
  }
  void TearDown() override {
    // Detach the stream before closing it, so the logger never holds a closed file.
    log_set_stream(nullptr);
    log_set_level(level_);
    log_set_flags(flags_);
    std::fclose(f_);
  }
  std::string text() {
    // Flushing and rewinding must come between the logger's writes and the reads on this same
    // stream.
    std::fflush(f_);
    std::rewind(f_);
    std::string s;
    char buf[256];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f_)) > 0) s.append(buf, n);
    return s;
  }
  std::FILE* f_ = nullptr;
  int level_ = 0, flags_ = 0;
};

struct Ctx {
  const LogLabel* log_label;
};

TEST_F(LogOutput, ContextPrefixAndLevelFilter) {
  static const LogLabel cls{"QUILOutput"};
  Ctx ctx{&cls};
  Ctx anonymous{nullptr};
  log_msg(&ctx, kLogError, "Unable to open %s\n", "x");
  log_msg(&anonymous, kLogWarning, "no class\n");
  log_msg(nullptr, kLogDebug, "hidden\n");
  log_msg(nullptr, kLogInfo, "shown\n");
  char prefix[64];
  // The prefix holds the context's address, so the expected text is built at run time.
  std::snprintf(prefix, sizeof prefix, "[QUILOutput @ %p] ", static_cast<void*>(&ctx));
  EXPECT_EQ(text(), std::string(prefix) + "Unable to open x\nno class\nshown\n");
}

TEST_F(LogOutput, RepeatedLinesCollapseOnlyWhenAsked) {
  log_set_flags(kLogSkipRepeated);
  for (int i = 0; i < 3; ++i) log_msg(nullptr, kLogError, "same\n");
  log_msg(nullptr, kLogError, "other\n");
  log_msg(nullptr, kLogError, "other\n");
  // The one pending repeat of "other" is still reported after the flag is cleared.
  log_set_flags(0);
  log_msg(nullptr, kLogError, "x\n");
  log_msg(nullptr, kLogError, "x\n");
  EXPECT_EQ(text(), "same\n    Last message repeated 2 times\nother\n    Last message repeated 1 times\nx\nx\n");
}

TEST_F(LogOutput, LongLinesAreNotCut) {
  const std::string big(5000, 'z');
  log_msg(nullptr, kLogInfo, "%s\n", big.c_str());
  EXPECT_EQ(text(), big + "\n");
}

TEST_F(LogOutput, SinkSeesLinesBelowTheLevelToo) {
  std::string seen;
  log_set_report_sink([&seen](int level, const std::string& line) { seen += std::to_string(level) + ":" + line; });
  log_msg(nullptr, kLogDebug, "d\n");
  log_msg(nullptr, kLogError, "e\n");
  // The sink captures a local by reference, so it must go before the test returns.
  log_set_report_sink(nullptr);
  EXPECT_EQ(seen, "48:d\n16:e\n");
  EXPECT_EQ(text(), "e\n");
}

}  // namespace
}  // namespace zarvo
