// Test helper: an MSB-first bit string, built field by field or from bytes.
// It is the obvious bit-at-a-time model of a bitstream, the way tests write
// syntax by hand ("0000 0000 0000 0000 1000 00"), and the way they print
// what a reader or writer saw.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "codec/glitch/bitwriter.h"

namespace zarvo::testing_support {

class BitString {
 public:
  // The n (0 to 64) low bits of v, most significant first.
  BitString& put(int n, uint64_t v) {
    for (int i = n - 1; i >= 0; --i) bits_ += ((v >> i) & 1) ? '1' : '0';
    return *this;
  }
  // Bits written as '0' and '1'; spaces are ignored.
  BitString& str(std::string_view s) {
    for (char c : s)
      if (c != ' ') bits_ += c;
    return *this;
  }
  int size() const { return static_cast<int>(bits_.size()); }
  bool bit(size_t i) const { return bits_[i] == '1'; }
  // The bits as '0'/'1' characters.
  const std::string& text() const { return bits_; }
  // The bits in bytes, zero bits up to the byte boundary, then `padding`
  // zero bytes.
  std::vector<uint8_t> bytes(size_t padding = 0) const {
    std::vector<uint8_t> b((bits_.size() + 7) / 8 + padding, 0);
    for (size_t i = 0; i < bits_.size(); ++i)
      if (bits_[i] == '1') b[i / 8] |= static_cast<uint8_t>(0x80 >> (i % 8));
    return b;
  }
  // The first `nbits` bits of `data`.
  static BitString of(const uint8_t* data, size_t nbits) {
    BitString s;
    for (size_t i = 0; i < nbits; ++i) s.bits_ += ((data[i / 8] >> (7 - i % 8)) & 1) ? '1' : '0';
    return s;
  }

 private:
  std::string bits_;
};

// The bits of a code of `len` bits, as '0'/'1' characters.
inline std::string code_bits(uint32_t code, int len) { return BitString().put(len, code).text(); }

// The bits `emit(BitWriter&)` writes (at most 256 bytes), as '0'/'1' characters.
template <class F>
std::string written_bits(F&& emit) {
  std::vector<uint8_t> buf(256, 0);
  BitWriter w;
  w.start(buf.data(), static_cast<int>(buf.size()));
  emit(w);
  const int n = w.bits_count();
  w.flush();
  return BitString::of(buf.data(), static_cast<size_t>(n)).text();
}

}  // namespace zarvo::testing_support
