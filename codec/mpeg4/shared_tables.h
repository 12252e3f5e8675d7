// Variable-length code tables and scans that ISO/IEC 14496-2 and ITU-T
// H.263 share, transcribed once in the standards' order. The MPEG-4 layer
// builds its lookups from them in mpeg4_tables.cpp, the H.263 layer in
// h263_tables.cpp.
#pragma once
#include <array>
#include <cstdint>
#include <span>

#include "codec/glitch/bitreader.h"
#include "util/error.h"
#include "util/log.h"

namespace zarvo::mpeg4 {

// One entry of a DCT coefficient table: the code without its sign bit and
// the event it codes.
struct TcoefCode {
  uint16_t code;
  uint8_t len;
  uint8_t last;
  uint8_t run;
  uint8_t level;
};

inline constexpr int kTcoefCount = 102;  // events; symbol 102 is the escape
inline constexpr int kTcoefEscape = 102;
inline constexpr VLCCode kTcoefEscapeCode{0x3, 7, kTcoefEscape};  // "0000011"

// ISO/IEC 14496-2 Table B-17 = ITU-T H.263 Table 16: inter TCOEF (H.263:
// every block; Annex I and S read the same code words with Table I.2).
extern const std::array<TcoefCode, kTcoefCount> kInterTcoef;

// Code list of a TCOEF table (including the escape as symbol 102; the other
// symbols are table indices) for building lookups or tests.
std::array<VLCCode, kTcoefCount + 1> tcoef_codes(const std::array<TcoefCode, kTcoefCount>& t);

// The quantiser change of DQUANT 0..3 (ITU-T H.263 Table 12; ISO/IEC
// 14496-2 Table 6-31 dquant): -1, -2, +1, +2.
inline constexpr int kDquant[4] = {-1, -2, 1, 2};

// MCBPC symbols: mb_type * 4 + cbpc, stuffing, and (H.263 only) INTER4V+Q.
inline constexpr int kMcbpcStuffing = 20;
// ITU-T H.263 Table 8 = ISO/IEC 14496-2 Table B-6: MCBPC for I-pictures and
// I-VOPs (types 3 and 4, and stuffing).
extern const std::array<VLCCode, 9> kMcbpcIntra;
// ITU-T H.263 Table 7: MCBPC for P-pictures, symbol = row 0..24 (21 + cbpc:
// INTER4V+Q). ISO/IEC 14496-2 Table B-7 (P- and S-VOPs) is its first 21 rows:
// mpeg4_mcbpc_inter().
extern const std::array<VLCCode, 25> kMcbpcInter;
inline std::span<const VLCCode> mpeg4_mcbpc_inter() { return std::span<const VLCCode>(kMcbpcInter).first(21); }
// ITU-T H.263 Table 13 = ISO/IEC 14496-2 Table B-8: CBPY, symbol = the
// intra pattern (an inter macroblock uses 15 minus it).
extern const std::array<VLCCode, 16> kCbpy;
// ITU-T H.263 Table 14 = ISO/IEC 14496-2 Table B-12: MVD / motion_code
// magnitude 0..32 without the sign bit.
extern const std::array<VLCCode, 33> kMvd;

// Inverse scans (ISO/IEC 14496-2 7.4.2 Figure 7-2; ITU-T H.263 5.4.2
// Figure 14 and Annex I.3): scan position -> raster index (row * 8 +
// column) of the 8x8 block.
extern const std::array<uint8_t, 64> kZigzagScan;
extern const std::array<uint8_t, 64> kAltHorizontalScan;
extern const std::array<uint8_t, 64> kAltVerticalScan;

// The (last, run, level) events of scan positions first..63 of lv, in
// order; at least one of them is not zero.
template <typename Emit>
inline void for_each_tcoef_event(const int16_t* lv, int first, Emit&& emit) {
  int last = 63;
  while (last > first && !lv[last]) --last;
  int run = 0;
  for (int i = first; i <= last; ++i) {
    if (!lv[i]) {
      ++run;
      continue;
    }
    emit(i == last, run, lv[i]);
    run = 0;
  }
}

// Takes one event read at scan position i (the block's next position): its
// level goes to position i + run of lv (kStore). Returns 1 to read on, 0
// after the block's last event, or an error: a position beyond 63 (logged)
// or data that ran out.
template <bool kStore>
[[gnu::always_inline]] inline int place_tcoef_event(const BitReader& gb, int& i, int last, int run, int level,
                                                    int16_t* lv, const void* log, int mb_x, int mb_y) {
  i += run;
  if (i > 63) {
    log_msg(log, kLogError, "ac-tex damaged at %d %d\n", mb_x, mb_y);
    return kErrInvalidData;
  }
  if constexpr (kStore) lv[i] = static_cast<int16_t>(level);
  ++i;
  if (last) return 0;
  if (gb.bits_left() < -8) return kErrInvalidData;
  return 1;
}

}  // namespace zarvo::mpeg4
