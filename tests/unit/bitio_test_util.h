// Helpers shared by the bit I/O tests: a log capture and a plain bit string.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "util/log.h"

namespace zarvo::testing {

// Collects every logged line while it lives.
class LogCapture {
 public:
  // Lines still reach the capture while standard error stays quiet.
  LogCapture() : level_(log_get_level()) {
    log_set_report_sink([this](int, const std::string& line) { text_ += line; });
    log_set_level(kLogQuiet);
  }
  ~LogCapture() {
    log_set_report_sink(nullptr);
    log_set_level(level_);
  }
  const std::string& text() const { return text_; }
  int count(const std::string& needle) const {
    int n = 0;
    for (size_t p = text_.find(needle); p != std::string::npos; p = text_.find(needle, p + 1)) ++n;
    return n;
  }

 private:
  int level_;
  std::string text_;
};

// The obvious bit-at-a-time model of an MSB-first bitstream.
struct BitString {
  std::vector<bool> bits;
  void put(int n, uint64_t v) {
    for (int i = n - 1; i >= 0; --i) bits.push_back((v >> i) & 1);
  }
  std::vector<uint8_t> bytes() const {
    std::vector<uint8_t> out((bits.size() + 7) / 8, 0);
    for (size_t i = 0; i < bits.size(); ++i)
      if (bits[i]) out[i / 8] |= static_cast<uint8_t>(0x80 >> (i % 8));
    return out;
  }
  static BitString of(const uint8_t* data, size_t nbits) {
    BitString s;
    for (size_t i = 0; i < nbits; ++i) s.bits.push_back((data[i / 8] >> (7 - i % 8)) & 1);
    return s;
  }
};

}  // namespace zarvo::testing
