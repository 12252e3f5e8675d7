// Entropy-coded data of a scan, shared by the scan files: where it ends in
// the input, the two kinds of bit access the block loops use (a bit position
// in a register when nothing is copied, the reader itself when its bits go
// to a writer), and the AC decoding of one block with or without its values
// (T.81 F.2.2.2). Everything here is inline: it runs once per block.
#pragma once
#include <cstdint>

#include "codec/glitch/bitreader.h"
#include "codec/jpeg/huffman.h"

namespace zarvo::jpeg {

// End of a scan's entropy-coded data in the input: the 0xFF (or the first of
// its fill bytes) of the first marker other than RSTn. JPEG-LS (T.87 A.1)
// stuffs a 0 bit after 0xFF instead of a 0x00 byte.
const uint8_t* find_scan_end(const uint8_t* s, const uint8_t* end, bool ls);

// Bit access for skip_ac: a bit position kept in a register when nothing is
// copied, or the reader itself when its bits go to a writer.
struct RawBits {
  uint32_t idx;
  uint32_t lim;
  const uint8_t* buf;
  uint32_t peek16() const { return (read_be32(buf + (idx >> 3)) << (idx & 7)) >> 16; }
  void skip(int n) {
    idx += static_cast<uint32_t>(n);
    if (idx > lim) idx = lim;
  }
};
struct CopyBits {
  BitReader& gb;
  uint32_t peek16() const { return gb.show_bits(16); }
  void skip(int n) { gb.skip_bits(n); }
};

// The AC codes and magnitude bits of one block, values not needed (T.81
// F.2.2.2, Figure F.13). Returns 0, -1 for a code the table lacks, -2 for a
// position past 63 (*pos says where).
template <class Bits>
inline int skip_ac(Bits& br, const HuffTable& ac, int* pos) {
  int i = 0;
  for (;;) {
    const uint32_t peek = br.peek16();
    const AcSkip e = ac.skip[peek >> (16 - kLutBits)];
    int adv, len;
    bool zrl;
    if (e.len) {
      len = e.len;
      adv = e.adv;
      zrl = e.zrl;
    } else {
      // A code longer than the look-up.
      int clen = 0;
      const int sym = ac.slow_lookup(peek, &clen);
      if (sym < 0) {
        *pos = i;
        return -1;
      }
      const int run = sym >> 4, size = sym & 15;
      len = clen + size;
      zrl = size == 0 && run == 15;
      adv = size ? run + 1 : zrl ? 16 : 0;
    }
    br.skip(len);
    if (!adv) return 0;
    i += adv;
    if (i >= 63) {
      if (i > 63 && !zrl) {
        *pos = i;
        return -2;
      }
      return 0;
    }
  }
}

// AC coefficients of one block (T.81 F.2.2.2, Figure F.13): returns 0, or
// -1 for a code the table lacks and -2 for a position past 63 (*pos says
// where). With kValues the levels go to blk[position] (zigzag order).
template <bool kValues, class T = int16_t>
inline int read_ac(BitReader& gb, const HuffTable& ac, T* blk, int* pos) {
  if constexpr (!kValues) {
    if (!gb.pb) {
      RawBits r{gb.index, static_cast<uint32_t>(gb.size_in_bits_plus8), gb.buffer};
      const int ret = skip_ac(r, ac, pos);
      gb.index = r.idx;
      return ret;
    }
    CopyBits c{gb};
    return skip_ac(c, ac, pos);
  }
  int i = 0;
  while (i < 63) {
    const uint32_t peek = gb.show_bits(16);
    const AcFast f = ac.fast[peek >> (16 - kLutBits)];
    int level;
    if (f.len) {
      consume_peeked(gb, f.len, peek);
      i += f.run + 1;
      level = f.level;
    } else {
      const uint16_t e = ac.lut[peek >> (16 - kLutBits)];
      int sym;
      if (e) {
        consume_peeked(gb, e >> 8, peek);
        sym = e & 0xFF;
      } else {
        sym = ac.decode_slow(gb, peek);
        if (sym < 0) {
          *pos = i;
          return -1;
        }
      }
      const int s = sym & 15;
      if (!s) {
        if ((sym >> 4) == 15) {
          i += 16;
          continue;
        }
        break;
      }
      i += (sym >> 4) + 1;
      level = gb.get_xbits(s);
    }
    if (i > 63) {
      *pos = i;
      return -2;
    }
    blk[i] = static_cast<T>(level);
  }
  return 0;
}

}  // namespace zarvo::jpeg
