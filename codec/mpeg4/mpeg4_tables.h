// Variable-length code tables of ISO/IEC 14496-2 Annex B that only MPEG-4
// uses, transcribed in the standard's order, and the lookup tables built
// from them and from the tables shared with ITU-T H.263 (shared_tables.h).
#pragma once
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "codec/glitch/bitreader.h"
#include "codec/glitch/bitwriter.h"
#include "codec/mpeg4/shared_tables.h"
#include "util/error.h"
#include "util/log.h"

namespace zarvo::mpeg4 {

// ISO/IEC 14496-2 Table B-16: intra TCOEF (the code words of Table B-17,
// other events).
extern const std::array<TcoefCode, kTcoefCount> kIntraTcoef;

// ISO/IEC 14496-2 Tables B-13, B-14: dct_dc_size_luminance/chrominance.
extern const std::array<VLCCode, 13> kDcSizeLum;
extern const std::array<VLCCode, 13> kDcSizeChrom;
// ISO/IEC 14496-2 Table B-3: MODB. Symbol 0: "1", 1: "01", 2: "00".
extern const std::array<VLCCode, 3> kModb;
// ISO/IEC 14496-2 Table B-4: MBTYPES of B-VOPs. Symbol 0 direct,
// 1 interpolate, 2 backward, 3 forward.
extern const std::array<VLCCode, 4> kBMbType;
// ISO/IEC 14496-2 Table B-33: dmv_length of sprite trajectories (0..14).
extern const std::array<VLCCode, 15> kDmvLength;

// A one-level lookup over the longest code of a short table: one peek, one
// consume. An invalid code consumes nothing.
struct FlatVlc {
  struct Entry {
    int8_t sym;
    uint8_t len;  // 0: no code has this prefix
  };
  int bits = 0;
  std::vector<Entry> table;
  [[gnu::always_inline]] inline int read(BitReader& gb) const {
    const uint32_t v = gb.show_bits(bits);
    const Entry e = table[v];
    if (!e.len) [[unlikely]]
      return -1;
    gb.advance(e.len);
    if (gb.pb) [[unlikely]]
      gb.pb->write(e.len, v >> (bits - e.len));
    return e.sym;
  }
};

// Lookup tables built once from the code lists above.
struct Mpeg4Vlcs {
  VLC mcbpc_intra, mcbpc_inter, cbpy, mvd, dc_lum, dc_chrom, modb, b_mb_type, dmv_length;
  // The same short tables as one-level lookups (the macroblock layer's fast path).
  FlatVlc f_mcbpc_intra, f_mcbpc_inter, f_cbpy, f_mvd, f_dc_lum, f_dc_chrom, f_modb, f_b_mb_type;
};
// Max lookup depth for every table above with 9 first-level bits.
inline constexpr int kVlcBits = 9;
inline constexpr int kVlcDepth = 2;
const Mpeg4Vlcs& mpeg4_vlcs();

// TCOEF tables (ISO/IEC 14496-2 Table B-16 intra, B-17 inter) as one type
// for reading and writing events (7.4.1.3).
//
// An entry of the lookup by the next 13 bits (the longest code and its sign).
struct RLEntry {
  uint8_t len;  // bits of the code and its sign (kRLEscape: the 7 escape bits)
  uint8_t last;
  uint8_t run;
  uint8_t kind;  // kRLInvalid, kRLEvent, kRLEscape
  int8_t level;  // signed
};
inline constexpr uint8_t kRLInvalid = 0, kRLEvent = 1, kRLEscape = 2;
inline constexpr int kRLBits = 13;  // longest code with its sign
// The whole events at the start of a 12-bit window (for parsing several
// short events with one lookup when their levels are not wanted).
struct RLMulti {
  uint8_t bits;    // bits of the whole events that fit the window (0: none does)
  uint8_t runsum;  // sum of (run + 1) over them
  uint8_t last;    // the last of them has LAST = 1
  uint8_t count;
};
inline constexpr int kRLMultiBits = 12;

// The lookups for reading, and for writing LMAX and RMAX of the escape
// modes (Tables B-19 to B-22: the largest level per LAST and RUN and the
// largest run per LAST and LEVEL of the table) and the code of each (LAST,
// RUN, LEVEL) the table holds.
struct TcoefTable {
  std::vector<RLEntry> lut;  // 1 << kRLBits entries
  RLMulti multi[1 << kRLMultiBits];
  static constexpr int kMaxRun = 64, kMaxLevel = 32;
  uint8_t lmax[2][kMaxRun] = {};   // 0: the table has no code for (LAST, RUN)
  int8_t rmax[2][kMaxLevel] = {};  // -1: the table has no code for (LAST, LEVEL)
  // Code index into the table's TcoefCode list, or -1.
  int16_t index[2][kMaxRun][kMaxLevel] = {};
  const std::array<TcoefCode, kTcoefCount>* codes = nullptr;

  inline RLEntry lookup(uint32_t bits13) const { return lut[bits13]; }
  // The table's code for (last, run, |level|), or nullptr.
  const TcoefCode* code(int last, int run, int level) const {
    if (run < 0 || run >= kMaxRun || level <= 0 || level >= kMaxLevel) return nullptr;
    const int i = index[last][run][level];
    return i < 0 ? nullptr : &(*codes)[static_cast<size_t>(i)];
  }
};
const TcoefTable& tcoef_intra_table();  // Table B-16
const TcoefTable& tcoef_inter_table();  // Table B-17

namespace tcoef_detail {
// Runs of whole short events from a 64-bit cache of the stream, kept in
// locals so the loop holds them in registers. Multi-event runs move at most
// 12 bits past a valid code at a time, so they stay within the data and its
// padding. Returns with gb at the first event that needs the general path,
// or -1 after the block's last event, or an error (a position beyond 63).
inline int short_event_runs(BitReader& gb, const TcoefTable& t, int& i) {
  uint32_t pos = gb.index;
  uint64_t cache = read_be64(gb.buffer + (pos >> 3)) << (pos & 7);
  int valid = 64 - static_cast<int>(pos & 7);
  int ret = 0;
  for (;;) {
    if (valid < kRLMultiBits) {
      cache = read_be64(gb.buffer + (pos >> 3)) << (pos & 7);
      valid = 64 - static_cast<int>(pos & 7);
    }
    const RLMulti mu = t.multi[cache >> (64 - kRLMultiBits)];
    if (!mu.bits) break;
    cache <<= mu.bits;
    valid -= mu.bits;
    pos += mu.bits;
    i += mu.runsum;
    if (i > 64) {
      ret = kErrInvalidData;
      break;
    }
    if (mu.last) {
      ret = -1;
      break;
    }
  }
  gb.index = std::min(pos, static_cast<uint32_t>(gb.size_in_bits_plus8));
  return ret;
}

// The TCOEF events of one block from scan position i with the three escape
// modes of 7.4.1.3, storing their levels in lv (kLevels) or only walking
// them.
template <bool kLevels>
[[gnu::always_inline]] inline int read_tcoef(BitReader& gb, const TcoefTable& t, int i, int16_t* lv, const void* log,
                                             int mb_x, int mb_y) {
  for (;;) {
    if constexpr (!kLevels) {
      const int runs = short_event_runs(gb, t, i);
      if (runs == -1) return 0;
      if (runs < 0) {
        log_msg(log, kLogError, "ac-tex damaged at %d %d\n", mb_x, mb_y);
        return kErrInvalidData;
      }
    }
    RLEntry e = t.lookup(gb.show_bits(kRLBits));
    int last, run, level;
    if (e.kind == kRLEvent) [[likely]] {
      gb.advance(e.len);
      last = e.last;
      run = e.run;
      level = e.level;
    } else if (e.kind == kRLEscape) {
      gb.advance(e.len);
      if (gb.show_bits(2) == 3) {  // type 3: LAST, RUN, marker, 12-bit LEVEL, marker
        gb.advance(2);
        last = static_cast<int>(gb.get_bits1());
        run = static_cast<int>(gb.get_bits(6));
        gb.check_marker(log, "1. marker bit missing in 3. esc");
        level = gb.get_sbits(12);
        gb.check_marker(log, "2. marker bit missing in 3. esc");
      } else {
        const bool run_offset = gb.show_bits1();  // "10": type 2; "0": type 1
        gb.advance(run_offset ? 2 : 1);
        e = t.lookup(gb.show_bits(kRLBits));
        if (e.kind != kRLEvent) {
          log_msg(log, kLogError, "illegal ac vlc code at %dx%d\n", mb_x, mb_y);
          return kErrInvalidData;
        }
        gb.advance(e.len);
        last = e.last;
        run = e.run;
        level = e.level;
        if (run_offset) {
          run += t.rmax[last][std::abs(level)] + 1;
        } else {
          const int lmax = t.lmax[last][run];
          level += level < 0 ? -lmax : lmax;
        }
      }
    } else {
      log_msg(log, kLogError, "illegal ac vlc code at %dx%d\n", mb_x, mb_y);
      return kErrInvalidData;
    }
    if (const int r = place_tcoef_event<kLevels>(gb, i, last, run, level, lv, log, mb_x, mb_y); r <= 0) return r;
  }
}

}  // namespace tcoef_detail

// Read the TCOEF events of one block from scan position i, over a reader
// without a writer. Both return 0, or an error after logging it (an invalid
// code, a position beyond 63).
// read_tcoef_levels stores each level at its scan position in lv (which the
// caller zeroes).
[[nodiscard]] int read_tcoef_levels(BitReader& gb, const TcoefTable& t, int i, int16_t* lv, const void* log, int mb_x,
                                    int mb_y);
// skip_tcoef_events only walks them (the replicate path), taking runs of
// short events a lookup at a time straight from the stream: it loads 8 bytes
// at the current byte, which every buffer given to the decoder allows
// (packet, held-back and extradata buffers carry kInputPadding zero bytes).
[[nodiscard, gnu::always_inline]] inline int skip_tcoef_events(BitReader& gb, const TcoefTable& t, int i,
                                                               const void* log, int mb_x, int mb_y) {
  return tcoef_detail::read_tcoef<false>(gb, t, i, nullptr, log, mb_x, mb_y);
}

// Writes one event with the shortest code: the table's, escape type 1 (LEVEL
// less LMAX), type 2 (RUN less RMAX + 1) or type 3 (fixed length, 30 bits).
// level: not zero, within +-2047.
void write_tcoef_event(BitWriter& w, const TcoefTable& t, int last, int run, int level);
// Writes the events of scan positions first..63 of lv, the last with LAST = 1;
// at least one of them is not zero.
void write_tcoef_events(BitWriter& w, const TcoefTable& t, const int16_t* lv, int first);

}  // namespace zarvo::mpeg4
