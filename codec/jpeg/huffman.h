// Huffman tables of the JPEG decoder: canonical code building (T.81 Annex C),
// table-driven decoding (T.81 F.2.2.3) and the encoder code tables used to
// re-write changed coefficients (T.81 F.1.2).
#pragma once
#include <cstdint>

#include "codec/glitch/bitreader.h"
#include "codec/glitch/bitwriter.h"

namespace zarvo::jpeg {

inline constexpr int kLutBits = 11;

// Copies the n (1..16) bits the caller has peeked (`peek16` = show_bits(16))
// and moves past them: one write to the attached writer, if any.
inline void consume_peeked(BitReader& gb, int n, uint32_t peek16) {
  gb.advance(n);
  if (gb.pb) [[unlikely]]
    gb.pb->write(n, peek16 >> (16 - n));
}

// One entry of the combined AC lookup: a code together with its magnitude
// bits when both fit in kLutBits.
struct AcFast {
  int16_t level;  // the coefficient value
  uint8_t len;    // bits of code + magnitude; 0 when this entry is not fast
  uint8_t run;    // zero run before the coefficient
};

// One entry of the AC skip look-up: a code with the magnitude bits that
// follow it, for reading a block without its values.
struct AcSkip {
  uint8_t len;  // bits of code + magnitude; 0 sends the look-up to the slow path
  uint8_t adv;  // positions the symbol advances (run + 1, or 16 for ZRL); 0 for end of block
  uint8_t zrl;  // 1 for the 16-zero run (carries no coefficient)
  uint8_t pad;
};

struct HuffTable {
  bool defined = false;
  int nb_codes = 0;
  // Largest magnitude the table codes, exported with the scans: 2^c - 1 for
  // the largest DC category c (symbols above 15 are no category and count as
  // 15), or the largest AC size c (the low four bits of a run/size symbol).
  int32_t limit = 0;
  // BITS as the table was built (T.81 B.2.4.2), for re-stating it in a DHT
  // segment; HUFFVAL is huffval[0 .. nb_codes - 1].
  uint8_t bits[16] = {};

  // Decoding: (length << 8) | symbol for codes of at most kLutBits bits;
  // 0 sends the look-up to the slow path (longer code or no code).
  uint16_t lut[1 << kLutBits] = {};
  AcFast fast[1 << kLutBits] = {};
  AcSkip skip[1 << kLutBits] = {};
  // T.81 F.2.2.3 tables for the slow path, per code length 1..16.
  int32_t maxcode[17] = {};
  int32_t mincode[17] = {};
  int32_t valptr[17] = {};
  uint8_t huffval[256] = {};

  // Encoding: code length (0 = no code) and code of each symbol.
  uint8_t enc_len[256] = {};
  uint16_t enc_code[256] = {};

  // Builds the table from BITS and HUFFVAL (T.81 Annex C). Returns
  // kErrInvalidData for an over-full code (more codes than a length holds).
  [[nodiscard]] int build(const uint8_t counts[16], const uint8_t* vals, int nb_vals, bool ac);

  // Reads one code; returns its symbol, or -1 when no code matches.
  inline int decode(BitReader& gb) const {
    const uint32_t peek = gb.show_bits(16);
    const uint16_t e = lut[peek >> (16 - kLutBits)];
    if (e) [[likely]] {
      consume_peeked(gb, e >> 8, peek);
      return e & 0xFF;
    }
    return decode_slow(gb, peek);
  }
  int decode_slow(BitReader& gb, uint32_t peek) const;
  // The symbol of a code longer than kLutBits at the front of `peek`
  // (16 bits) and its length, or -1; consumes nothing.
  inline int slow_lookup(uint32_t peek, int* len) const {
    for (int l = kLutBits + 1; l <= 16; ++l) {
      const int32_t code = static_cast<int32_t>(peek >> (16 - l));
      if (code <= maxcode[l]) {
        const int idx = valptr[l] + code - mincode[l];
        if (idx < 0 || idx >= nb_codes) return -1;
        *len = l;
        return huffval[idx];
      }
    }
    return -1;
  }

  // Writes the code of `sym`; false (nothing written) when the table has none.
  inline bool put(BitWriter& w, int sym) const {
    const int n = enc_len[sym];
    if (!n) return false;
    w.write(n, enc_code[sym]);
    return true;
  }
};

// Work space for re-coding a scan whose values its tables cannot code:
// symbol frequencies and the tables built from them, per class (DC, AC) and
// identifier. Made on first need.
struct TableRebuild {
  uint32_t freq[2][4][256];
  HuffTable table[2][4];
};

// Why BITS cannot be a table's code lengths, or nullptr when they can: more
// than 256 codes, or more codes of some length than the shorter ones leave
// room for (T.81 C.2). `why` receives the text (up to 96 bytes).
const char* huff_counts_invalid(const uint8_t counts[16], char why[96]);

// Code lengths limited to 16 bits for the symbol frequencies `freq` (T.81
// K.2: Figures K.1 to K.4, one code point of the longest length kept free so
// that no code is all 1-bits). Symbols of frequency 0 get no code. Fills
// BITS and HUFFVAL and returns the number of symbols (0 when every frequency
// is 0).
int optimal_table(const uint32_t freq[256], uint8_t counts[16], uint8_t vals[256]);

// Number of bits of |v| (the JPEG magnitude category, T.81 F.1.2.1.1).
inline int magnitude_category(int32_t v) {
  uint32_t a = static_cast<uint32_t>(v < 0 ? -static_cast<int64_t>(v) : v);
  int n = 0;
  while (a) {
    ++n;
    a >>= 1;
  }
  return n;
}

// The s additional bits of a non-zero value (T.81 F.1.2.1.1): v for v > 0,
// v - 1 for v < 0, masked to s bits.
inline uint32_t magnitude_bits(int32_t v, int s) {
  const uint32_t bits = static_cast<uint32_t>(v < 0 ? v - 1 : v);
  return s >= 32 ? bits : bits & ((1u << s) - 1);
}

}  // namespace zarvo::jpeg
