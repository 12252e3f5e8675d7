// Test helper: readable names for parameterised tests (what gtest prints
// after the test's name instead of the case's index).
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace zarvo::testing_support {

// A text as a test name: letters and digits as they are, every other
// character '_'; "empty" for the empty text.
inline std::string name_part(std::string_view text) {
  if (text.empty()) return "empty";
  std::string s;
  for (char c : text) s += (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ? c : '_';
  return s;
}

// A number as a test name: "m" for a minus sign.
inline std::string name_part(int64_t v) {
  return v < 0 ? "m" + std::to_string(-(v + 1) + uint64_t{1}) : std::to_string(v);
}

// Names a case by its `name` member.
struct ByName {
  template <class T>
  std::string operator()(const ::testing::TestParamInfo<T>& info) const {
    return name_part(info.param.name);
  }
};

// Names a case whose parameter is a text (a fixture's file name) by that text.
struct ByText {
  template <class T>
  std::string operator()(const ::testing::TestParamInfo<T>& info) const {
    return name_part(info.param);
  }
};

}  // namespace zarvo::testing_support
