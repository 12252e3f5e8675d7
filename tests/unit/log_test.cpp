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
    log_set_level(AV_LOG_INFO);
  }
  void TearDown() override {
    log_set_stream(nullptr);
    log_set_level(level_);
    log_set_flags(flags_);
    std::fclose(f_);
  }
  std::string text() {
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
  const AVClass* av_class;
};

TEST_F(LogOutput, ContextPrefixAndLevelFilter) {
  static const AVClass cls{"QUILOutput"};
  Ctx ctx{&cls};
  Ctx anonymous{nullptr};
  av_log(&ctx, AV_LOG_ERROR, "Unable to open %s\n", "x");
  av_log(&anonymous, AV_LOG_WARNING, "no class\n");
  av_log(nullptr, AV_LOG_DEBUG, "hidden\n");
  av_log(nullptr, AV_LOG_INFO, "shown\n");
  char prefix[64];
  std::snprintf(prefix, sizeof prefix, "[QUILOutput @ %p] ", static_cast<void*>(&ctx));
  EXPECT_EQ(text(), std::string(prefix) + "Unable to open x\nno class\nshown\n");
}

TEST_F(LogOutput, RepeatedLinesCollapseOnlyWhenAsked) {
  log_set_flags(AV_LOG_SKIP_REPEATED);
  for (int i = 0; i < 3; ++i) av_log(nullptr, AV_LOG_ERROR, "same\n");
  av_log(nullptr, AV_LOG_ERROR, "other\n");
  av_log(nullptr, AV_LOG_ERROR, "other\n");
  log_set_flags(0);
  av_log(nullptr, AV_LOG_ERROR, "x\n");
  av_log(nullptr, AV_LOG_ERROR, "x\n");
  EXPECT_EQ(text(), "same\n    Last message repeated 2 times\nother\n    Last message repeated 1 times\nx\nx\n");
}

TEST_F(LogOutput, LongLinesAreNotCut) {
  const std::string big(5000, 'z');
  av_log(nullptr, AV_LOG_INFO, "%s\n", big.c_str());
  EXPECT_EQ(text(), big + "\n");
}

TEST_F(LogOutput, SinkSeesLinesBelowTheLevelToo) {
  std::string seen;
  log_set_report_sink([&seen](int level, const std::string& line) { seen += std::to_string(level) + ":" + line; });
  av_log(nullptr, AV_LOG_DEBUG, "d\n");
  av_log(nullptr, AV_LOG_ERROR, "e\n");
  log_set_report_sink(nullptr);
  EXPECT_EQ(seen, "48:d\n16:e\n");
  EXPECT_EQ(text(), "e\n");
}

}  // namespace
}  // namespace zarvo
