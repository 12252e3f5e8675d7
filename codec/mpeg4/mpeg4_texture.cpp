// ISO/IEC 14496-2 6.2.8 block(), 7.4.1: intra DC and TCOEF events of the
// blocks of a macroblock, read without their levels (the replicate path;
// the q_dct hooks read levels in mpeg4_blocks.cpp).

#include <algorithm>
#include <bit>

#include "codec/mpeg4/mpeg4_layer.h"
#include "codec/mpeg4/mpeg4_rvlc_tables.h"
#include "codec/mpeg4/mpeg4_tables.h"
#include "codec/mpeg4/shared_motion.h"
#include "util/error.h"

namespace zarvo::mpeg4 {

namespace {

// The TCOEF events of one block from position i, over a reader (and
// writer) held in locals so the hot loop keeps them in registers.
inline uint64_t read_be64(const uint8_t* p) { return (static_cast<uint64_t>(read_be32(p)) << 32) | read_be32(p + 4); }

// Runs of short events straight from a 64-bit cache of the stream (the
// reader has no writer here). The cache loads 8 bytes at the current byte,
// which every buffer given to the decoder allows (packet, held-back and
// extradata buffers carry kInputPadding zero bytes). Returns with gb at the first event that needs
// the general path, or -1 after the block's last event, or an error.
inline int coefficient_runs(BitReader& gb, const RLTable& table, int& i) {
  uint32_t pos = gb.index;
  uint64_t cache = read_be64(gb.buffer + (pos >> 3)) << (pos & 7);
  int valid = 64 - static_cast<int>(pos & 7);
  for (;;) {
    if (valid < kRLMultiBits) {
      cache = read_be64(gb.buffer + (pos >> 3)) << (pos & 7);
      valid = 64 - static_cast<int>(pos & 7);
    }
    const RLMulti mu = table.multi[cache >> (64 - kRLMultiBits)];
    if (!mu.bits) break;
    cache <<= mu.bits;
    valid -= mu.bits;
    pos += mu.bits;
    i += mu.runsum;
    if (i > 64) {
      gb.index = pos;
      return kErrInvalidData;
    }
    if (mu.last) {
      gb.index = pos;
      return -1;
    }
  }
  gb.index = pos;
  return 0;
}

// The reader comes without a writer (decode_block copies the bits).
int decode_coefficients(BitReader& gb, const RLTable& table, int i, const void* log, int mb_x, int mb_y) {
  for (;;) {
    // Multi-event runs move at most 12 bits past a valid code at a time, so
    // they stay within the data and its padding.
    const int runs = coefficient_runs(gb, table, i);
    if (gb.index > static_cast<uint32_t>(gb.size_in_bits_plus8))
      gb.index = static_cast<uint32_t>(gb.size_in_bits_plus8);
    if (runs == -1) return 0;
    if (runs < 0) {
      log_msg(log, kLogError, "ac-tex damaged at %d %d\n", mb_x, mb_y);
      return kErrInvalidData;
    }
    const uint32_t bits = gb.show_bits(kRLBits);
    RLEntry e = table.lookup(bits);
    int last, run;
    if (e.kind == kRLEvent) [[likely]] {
      // The code and its sign in one step (the peeked bits are the copied ones).
      gb.advance(e.len);
      if (gb.pb) gb.pb->write(e.len, bits >> (kRLBits - e.len));
      last = e.last;
      run = e.run;
    } else if (e.kind == kRLEscape) {
      gb.skip_bits(e.len);
      if (gb.show_bits(2) == 3) {  // escape type 3: fixed length
        gb.skip_bits(2);
        last = static_cast<int>(gb.get_bits1());
        run = static_cast<int>(gb.get_bits(6));
        gb.check_marker(log, "1. marker bit missing in 3. esc");
        gb.get_bits(12);
        gb.check_marker(log, "2. marker bit missing in 3. esc");
      } else {
        // escape type 1 ("0", level offset) or 2 ("10", run offset)
        gb.skip_bits(gb.show_bits1() ? 2 : 1);
        e = table.lookup(gb.show_bits(kRLBits));
        if (e.kind != kRLEvent) {
          log_msg(log, kLogError, "illegal ac vlc code at %dx%d\n", mb_x, mb_y);
          return kErrInvalidData;
        }
        gb.skip_bits(e.len);
        last = e.last;
        run = e.run;
      }
    } else {
      log_msg(log, kLogError, "illegal ac vlc code at %dx%d\n", mb_x, mb_y);
      return kErrInvalidData;
    }
    i += run;
    if (i > 63) {
      log_msg(log, kLogError, "ac-tex damaged at %d %d\n", mb_x, mb_y);
      return kErrInvalidData;
    }
    ++i;
    if (last) return 0;
    if (gb.bits_left() < -8) return kErrInvalidData;
  }
}

}  // namespace

int Mpeg4Layer::decode_dc(StreamState& s, int n) {
  BitReader& gb = s.gb;
  const Mpeg4Vlcs& v = *vlcs_;
  const int size = (n < 4 ? v.f_dc_lum : v.f_dc_chrom).read(gb);
  if (size < 0) {
    log_msg(s.avctx, kLogError, "illegal dc vlc\n");
    return kErrInvalidData;
  }
  if (size > 0) {
    gb.get_bits(size);  // dct_dc_differential
    if (size > 8) gb.check_marker(s.avctx, "dc marker bit");
  }
  return 0;
}

// block(): intra DC (unless already read in a partition) and the TCOEF
// events of ISO/IEC 14496-2 Tables B-16/B-17 with the three escape modes of
// 7.4.1.3.
int Mpeg4Layer::decode_block(StreamState& s, bool intra, int n, bool coded, bool dc_vlc, bool dc_read) {
  BitReader& gb = s.gb;
  int i = 0;
  if (intra) {
    if (dc_vlc) {
      if (!dc_read) ZARVO_TRY(decode_dc(s, n));
      i = 1;
    }
  }
  if (!coded) return 0;
  // The coefficients are parsed without the writer and their bits copied
  // in one run afterwards: the same bits, far fewer writer calls.
  BitReader r = gb;
  r.pb = nullptr;
  const uint32_t start = r.index;
  int ret;
  if (rvlc_texture_) {
    int16_t lv[64] = {};
    ret = read_rvlc_levels(r, intra, i, lv, s.avctx, s.mb_x, s.mb_y);
  } else {
    ret = decode_coefficients(r, intra ? *rl_intra_ : *rl_inter_, i, s.avctx, s.mb_x, s.mb_y);
  }
  if (gb.pb) copy_bits(*gb.pb, gb, start, r.index);
  gb.index = r.index;
  return ret;
}

}  // namespace zarvo::mpeg4
