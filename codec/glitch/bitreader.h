// BitReader: most-significant-bit-first bit reader with copy-through.
//
// Every bit a consuming operation reads is written, unchanged and in order, to
// the attached BitWriter (when one is attached); peeks copy nothing. Reading
// past the end never fails: the index stops at size_in_bits + 8 and the zero
// bits of the buffer's padding are returned (and copied). Every buffer given
// to a reader must be followed by at least 8 zero bytes (CodedPacket data is
// followed by kInputPadding).
#pragma once
#include <cstdint>
#include <span>
#include <vector>

#include "codec/glitch/bitwriter.h"
#include "util/error.h"
#include "util/log.h"

namespace zarvo {

inline uint32_t read_be32(const uint8_t* p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | p[3];
}
inline uint64_t read_be64(const uint8_t* p) { return (static_cast<uint64_t>(read_be32(p)) << 32) | read_be32(p + 4); }

// One entry of a VLC lookup table. len > 0: a code of len bits (at this
// level) decoding to sym. len < 0: a subtable of -len bits starting at index
// sym. len == 0: no code has this prefix (sym is -1).
struct VLCElem {
  int16_t sym;
  int16_t len;
};

// One code of a variable-length code table, as transcribed from a standard:
// the code's bits right-aligned in `code`, its length, and its symbol.
struct VLCCode {
  uint32_t code;
  uint8_t len;
  int16_t sym;
};

// Multi-level lookup table for get_vlc().
struct VLC {
  int bits = 0;  // index bits of the first level
  std::vector<VLCElem> table;
};

// Builds a lookup table with `nb_bits` first-level bits (1..kMaxVlcBits) from
// a code list; codes of length 0 are ignored. Returns kErrInvalidData when two
// codes collide (one is a prefix of another, or the list is over-full), a code
// is longer than 32 bits or does not fit its length, and kErrInvalidArgument
// for a bad nb_bits; a rejected list leaves a table in which every code is
// invalid. Codes longer than nb_bits go to subtables of at most nb_bits index
// bits each, so a code of length L needs ceil(L / nb_bits) levels
// (get_vlc's max_depth).
inline constexpr int kMaxVlcBits = 16;
[[nodiscard]] int vlc_init(VLC& vlc, int nb_bits, std::span<const VLCCode> codes);

struct BitReader {
  const uint8_t* buffer = nullptr;
  const uint8_t* buffer_end = nullptr;
  uint32_t index = 0;
  int32_t size_in_bits = 0;
  int32_t size_in_bits_plus8 = 8;
  BitWriter* pb = nullptr;  // attached writer, or none

  // Starts over `byte_size` bytes (at most 268,435,455) with no writer. An
  // invalid size gives an empty reader and kErrInvalidData.
  [[nodiscard]] int init(const uint8_t* data, int byte_size) {
    if (byte_size < 0 || byte_size > 0x0FFFFFFF || (!data && byte_size)) return init_bits(nullptr, -1);
    return init_bits(data, byte_size * 8);
  }
  [[nodiscard]] int init_bits(const uint8_t* data, int bit_size) {
    static const uint8_t kZeros[16] = {};
    int ret = 0;
    if (bit_size < 0 || bit_size >= 2147483640 || !data) {
      data = kZeros;
      bit_size = 0;
      ret = kErrInvalidData;
    }
    buffer = data;
    size_in_bits = bit_size;
    size_in_bits_plus8 = bit_size + 8;
    buffer_end = data + ((bit_size + 7) >> 3);
    index = 0;
    pb = nullptr;
    return ret;
  }

  // --- peeks: copy nothing --------------------------------------------------
  // n (1..25) bits at the current position.
  inline uint32_t show_bits(int n) const { return (read_be32(buffer + (index >> 3)) << (index & 7)) >> (32 - n); }
  inline uint32_t show_bits1() const { return (buffer[index >> 3] >> (7 - (index & 7))) & 1; }
  uint32_t show_bits_long(int n) const {
    if (n <= 25) return n ? show_bits(n) : 0;
    const uint32_t hi = show_bits(16) << (n - 16);
    BitReader tmp = *this;
    tmp.pb = nullptr;
    tmp.skip_bits(16);
    return hi | tmp.show_bits(n - 16);
  }

  // --- consuming reads: copy what they consume -------------------------------
  inline void advance(int n) {
    const uint32_t next = index + static_cast<uint32_t>(n);
    index = next < static_cast<uint32_t>(size_in_bits_plus8) ? next : static_cast<uint32_t>(size_in_bits_plus8);
  }
  // Moves past n (1..31) bits whose value was already peeked, copying them.
  inline void consume(int n, uint32_t bits) {
    advance(n);
    if (pb) [[unlikely]]
      pb->write(n, bits);
  }
  // n in 1..25.
  inline uint32_t get_bits(int n) {
    const uint32_t v = show_bits(n);
    advance(n);
    if (pb) [[unlikely]]
      pb->write(n, v);
    return v;
  }
  // n in 0..25.
  inline uint32_t get_bitsz(int n) { return n ? get_bits(n) : 0; }
  inline uint32_t get_bits1() {
    const uint32_t v = show_bits1();
    advance(1);
    if (pb) [[unlikely]]
      pb->write(1, v);
    return v;
  }
  // n in 0..32; above 25 copied as a 16-bit and an (n-16)-bit write.
  uint32_t get_bits_long(int n) {
    if (n == 0) return 0;
    if (n <= 25) return get_bits(n);
    const uint32_t hi = get_bits(16);
    return (hi << (n - 16)) | get_bits(n - 16);
  }
  uint64_t get_bits64(int n) {
    if (n <= 32) return get_bits_long(n);
    const uint64_t hi = get_bits_long(n - 32);
    return (hi << 32) | get_bits_long(32);
  }
  // Two's complement n-bit read (n in 1..25); the raw bits are copied.
  inline int32_t get_sbits(int n) {
    const uint32_t v = get_bits(n);
    return static_cast<int32_t>(v << (32 - n)) >> (32 - n);
  }
  int32_t get_sbits_long(int n) {
    if (n <= 0) return 0;
    const uint32_t v = get_bits_long(n);
    return n == 32 ? static_cast<int32_t>(v) : static_cast<int32_t>(v << (32 - n)) >> (32 - n);
  }
  // MPEG DC/escape sign rule: n bits, negative when the first bit is 0
  // (value - (2^n - 1)). n in 1..25.
  inline int32_t get_xbits(int n) {
    const uint32_t v = get_bits(n);
    return (v >> (n - 1)) ? static_cast<int32_t>(v) : static_cast<int32_t>(v) - static_cast<int32_t>((1u << n) - 1);
  }
  inline void skip_bits(int n) {
    if (pb) [[unlikely]] {
      while (n > 25) {
        get_bits(25);
        n -= 25;
      }
      if (n > 0) get_bits(n);
      return;
    }
    advance(n);
  }
  inline void skip_bits1() { get_bits1(); }
  // Skips to the next byte boundary, copying the skipped bits; returns a
  // pointer to that byte.
  const uint8_t* align() {
    const int n = static_cast<int>((-index) & 7);
    if (n) skip_bits(n);
    return buffer + (index >> 3);
  }
  // 0/1/2 codes: "0" -> 0, "10" -> 1, "11" -> 2.
  inline int decode012() {
    if (!get_bits1()) return 0;
    return static_cast<int>(get_bits1()) + 1;
  }
  // "1" -> 0, "01" -> 1, "00" -> 2.
  inline int decode210() {
    if (get_bits1()) return 0;
    return 2 - static_cast<int>(get_bits1());
  }
  // Reads a marker bit; a 0 bit is logged with the caller's text.
  int check_marker(const void* logctx, const char* msg) {
    const int bit = static_cast<int>(get_bits1());
    if (!bit)
      log_msg(logctx, kLogInfo, "Marker bit missing at %d of %d %s\n", static_cast<int>(index) - 1, size_in_bits, msg);
    return bit;
  }
  // Skips runs of (stop bit 1 + 8 data bits); invalid data when the data ends first.
  int skip_1stop_8data_bits() {
    if (bits_left() <= 0) return kErrInvalidData;
    while (get_bits1()) {
      get_bits(8);
      if (bits_left() <= 0) return kErrInvalidData;
    }
    return 0;
  }

  // Variable-length code through a lookup table of up to max_depth levels.
  // Returns the symbol (-1 for an invalid code; an invalid code consumes the
  // bits of the levels it walked). Copies exactly the code's bits.
  inline int get_vlc(const VLC& vlc, int max_depth) {
    const VLCElem* table = vlc.table.data();
    int nb = vlc.bits;
    uint32_t raw = show_bits(nb);
    const VLCElem* e = &table[raw];
    for (int depth = 1; e->len < 0 && depth < max_depth; ++depth) {
      consume(nb, raw);
      const int base = e->sym;
      nb = -e->len;
      raw = show_bits(nb);
      e = &table[base + raw];
    }
    if (e->len > 0) {
      // The code's bits at this level are the top len bits of the peek.
      consume(e->len, raw >> (nb - e->len));
      return e->sym;
    }
    return -1;
  }

  int bits_count() const { return static_cast<int>(index); }
  int bits_left() const { return size_in_bits - static_cast<int>(index); }
};

}  // namespace zarvo
