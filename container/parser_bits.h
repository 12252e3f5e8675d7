// A small MSB-first bit reader over a byte range for the frame parsers'
// header reads; reads past the end return zero bits.
#pragma once
#include <cstdint>

namespace zarvo {

class HeaderBits {
 public:
  HeaderBits(const uint8_t* p, int64_t size) : p_(p), size_bits_(size > 0 ? size * 8 : 0) {}
  uint32_t get(int n) {
    uint32_t v = 0;
    for (int k = 0; k < n; ++k) v = (v << 1) | bit();
    return v;
  }
  uint32_t bit() {
    if (pos_ >= size_bits_) {
      ++pos_;
      return 0;
    }
    const uint32_t b = (p_[pos_ >> 3] >> (7 - (pos_ & 7))) & 1;
    ++pos_;
    return b;
  }
  void skip(int n) { pos_ += n; }
  bool overrun() const { return pos_ > size_bits_; }

 private:
  const uint8_t* p_;
  int64_t size_bits_;
  int64_t pos_ = 0;
};

// Offset of the next start code prefix 00 00 01 at or after `from` whose
// code byte lies inside the data, or -1.
inline int64_t next_start_code(const uint8_t* p, int64_t size, int64_t from) {
  for (int64_t i = from; i + 4 <= size; ++i) {
    if (p[i + 2] > 1) {
      i += 2;  // neither p[i+1] nor p[i+2] can start a prefix ending before i+5
      continue;
    }
    if (p[i] == 0 && p[i + 1] == 0 && p[i + 2] == 1) return i;
  }
  return -1;
}

}  // namespace zarvo
