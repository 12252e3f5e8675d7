// Test helper: collects every line the logger emits while it is alive.
#pragma once
#include <string>
#include <vector>

#include "util/log.h"

namespace zarvo::testing_support {

class LogCapture {
 public:
  // Captured lines are not also printed (the level is restored afterwards).
  LogCapture() : saved_level_(log_get_level()) {
    log_set_level(kLogQuiet);
    log_set_report_sink([this](int level, const std::string& line) { lines_.push_back({level, line}); });
  }
  ~LogCapture() {
    log_set_report_sink(nullptr);
    log_set_level(saved_level_);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  struct Line {
    int level;
    std::string text;
  };
  const std::vector<Line>& lines() const { return lines_; }
  // A line of exactly this level and text was logged.
  bool has(int level, const std::string& text) const {
    for (const auto& l : lines_)
      if (l.level == level && l.text == text) return true;
    return false;
  }
  // Every line, in order, as one text.
  std::string all() const {
    std::string s;
    for (const auto& l : lines_) s += l.text;
    return s;
  }
  // How often `needle` occurs in all().
  int count(const std::string& needle) const {
    const std::string s = all();
    int n = 0;
    for (size_t p = s.find(needle); p != std::string::npos; p = s.find(needle, p + 1)) ++n;
    return n;
  }

 private:
  int saved_level_;
  std::vector<Line> lines_;
};

}  // namespace zarvo::testing_support
