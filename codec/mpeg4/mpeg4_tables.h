// Variable-length code tables of ISO/IEC 14496-2 Annex B that only MPEG-4
// uses, transcribed in the standard's order, and the lookup tables built
// from them and from the tables shared with ITU-T H.263 (shared_tables.h).
#pragma once
#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "codec/glitch/bitreader.h"
#include "codec/glitch/bitwriter.h"
#include "codec/mpeg4/shared_tables.h"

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

// Flat lookup of a TCOEF table over 13 bits (the longest code plus its
// sign): one entry per 13-bit prefix.
struct RLEntry {
  uint8_t len;  // bits of the code and its sign (kRLEscape: the 7 escape bits)
  uint8_t last;
  uint8_t run;
  uint8_t kind;  // kRLInvalid, kRLEvent, kRLEscape, kRLSub (run = subtable)
};
inline constexpr uint8_t kRLInvalid = 0, kRLEvent = 1, kRLEscape = 2, kRLSub = 3;
inline constexpr int kRLBits = 13;   // longest code with its sign
inline constexpr int kRLL1Bits = 9;  // first level; the other 4 bits index a subtable
// Two-level lookup of Table B-17 (inter) or Table B-16 (intra), indexed by
// the next 13 bits.
struct RLMulti {
  uint8_t bits;    // bits of the whole events that fit the window (0: none does)
  uint8_t runsum;  // sum of (run + 1) over them
  uint8_t last;    // the last of them has LAST = 1
  uint8_t count;
};
inline constexpr int kRLMultiBits = 12;
struct RLTable {
  RLEntry l1[1 << kRLL1Bits];
  std::vector<RLEntry> l2;
  // Every run of complete non-escape events within the next 12 bits, for
  // parsing several short events with one lookup.
  RLMulti multi[1 << kRLMultiBits];
  inline RLEntry lookup(uint32_t bits13) const {
    const RLEntry e = l1[bits13 >> (kRLBits - kRLL1Bits)];
    if (e.kind != kRLSub) [[likely]]
      return e;
    return l2[(static_cast<size_t>(e.run) << (kRLBits - kRLL1Bits)) + (bits13 & ((1u << (kRLBits - kRLL1Bits)) - 1))];
  }
};
const RLTable& rl_inter_table();
const RLTable& rl_intra_table();

// A TCOEF table for reading levels and for writing events (ISO/IEC 14496-2
// 7.4.1.3): a flat lookup of the next 13 bits giving the event with its
// signed level, LMAX and RMAX of the escape modes (Tables B-19 to B-22, the
// largest level per LAST and RUN and the largest run per LAST and LEVEL of
// the table), and the code of each (LAST, RUN, LEVEL) the table holds.
struct TcoefCoder {
  struct Entry {
    uint8_t len;  // code and sign bit (the 7 bits of the escape)
    uint8_t last;
    uint8_t run;
    int8_t level;  // signed
    uint8_t kind;  // kRLInvalid, kRLEvent, kRLEscape
  };
  static constexpr int kMaxRun = 64, kMaxLevel = 32;
  std::vector<Entry> lut;          // 1 << kRLBits entries
  uint8_t lmax[2][kMaxRun] = {};   // 0: the table has no code for (LAST, RUN)
  int8_t rmax[2][kMaxLevel] = {};  // -1: the table has no code for (LAST, LEVEL)
  // Code index into the table's TcoefCode list, or -1.
  int16_t index[2][kMaxRun][kMaxLevel] = {};
  const std::array<TcoefCode, kTcoefCount>* codes = nullptr;

  // The table's code for (last, run, |level|), or nullptr.
  const TcoefCode* code(int last, int run, int level) const {
    if (run < 0 || run >= kMaxRun || level <= 0 || level >= kMaxLevel) return nullptr;
    const int i = index[last][run][level];
    return i < 0 ? nullptr : &(*codes)[static_cast<size_t>(i)];
  }
};
const TcoefCoder& tcoef_intra_coder();  // Table B-16
const TcoefCoder& tcoef_inter_coder();  // Table B-17

// Reads the TCOEF events of one block from scan position i, over a reader
// without a writer, storing each level at its scan position in lv (which the
// caller zeroes). Returns 0, or an error after logging it (an invalid code, a
// position beyond 63).
[[nodiscard]] int read_tcoef_levels(BitReader& gb, const TcoefCoder& t, int i, int16_t* lv, const void* log, int mb_x,
                                    int mb_y);
// Writes one event with the shortest code: the table's, escape type 1 (LEVEL
// less LMAX), type 2 (RUN less RMAX + 1) or type 3 (fixed length, 30 bits).
// level: not zero, within +-2047.
void write_tcoef_event(BitWriter& w, const TcoefCoder& t, int last, int run, int level);
// Writes the events of scan positions first..63 of lv, the last with LAST = 1;
// at least one of them is not zero.
void write_tcoef_events(BitWriter& w, const TcoefCoder& t, const int16_t* lv, int first);

}  // namespace zarvo::mpeg4
