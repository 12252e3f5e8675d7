// Variable-length code tables of ISO/IEC 13818-2 Annex B (shared by
// ISO/IEC 11172-2 Annex B), transcribed in the standard's order, and the
// lookup and writer tables derived from them.
//
// Each table is a list of {code, length, symbol}; the code's bits are
// right-aligned. Lookup tables (VLC) are built once on first use and are
// immutable afterwards.
#pragma once
#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "codec/glitch/bitreader.h"

namespace zarvo::mpeg12 {

// --- symbols -----------------------------------------------------------------
// Table B.1: increments 1..33, plus these two.
inline constexpr int kMbEscape = 34;    // macroblock_escape: +33
inline constexpr int kMbStuffing = 35;  // macroblock_stuffing (ignored)

// macroblock_type flags (Tables B.2 to B.4).
inline constexpr int MB_QUANT = 1;     // macroblock_quant
inline constexpr int MB_FORWARD = 2;   // macroblock_motion_forward
inline constexpr int MB_BACKWARD = 4;  // macroblock_motion_backward
inline constexpr int MB_PATTERN = 8;   // macroblock_pattern
inline constexpr int MB_INTRA = 16;    // macroblock_intra
inline constexpr int MB_NOMC = 32;     // P picture, no motion compensation (zero vector)

// Tables B.14/B.15: a (run, level) pair is run | level << 6; these two mark
// end of block and escape.
inline constexpr int kDctEob = 0x7FF0;
inline constexpr int kDctEscape = 0x7FF1;
constexpr int dct_sym(int run, int level) { return run | (level << 6); }
constexpr int dct_run(int sym) { return sym & 63; }
constexpr int dct_level(int sym) { return sym >> 6; }

// --- transcribed tables --------------------------------------------------------
std::span<const VLCCode> table_b1_mb_address_increment();
std::span<const VLCCode> table_b2_mb_type_i();
std::span<const VLCCode> table_b3_mb_type_p();
std::span<const VLCCode> table_b4_mb_type_b();
std::span<const VLCCode> table_b9_coded_block_pattern();
std::span<const VLCCode> table_b10_motion_code();  // signed motion_code -16..16
std::span<const VLCCode> table_b12_dc_size_luma();
std::span<const VLCCode> table_b13_dc_size_chroma();
// Tables B.14 and B.15 without the sign bit. B.14 lists run 0 / level 1 as
// "11" (the first coefficient of a non-intra block uses "1", handled apart).
std::span<const VLCCode> table_b14_dct_zero();
std::span<const VLCCode> table_b15_dct_one();

// --- derived tables --------------------------------------------------------------
// Code of a (run, level) pair for the writer: len 0 when the table has none.
struct DctCode {
  uint16_t code;
  uint8_t len;
};
inline constexpr int kMaxTableLevel = 40;

// Run/level lookup for the reader's fast path: a code together with its sign
// bit in one entry. First level kRlBits bits; longer codes through a
// subtable (run kRlSub, level = subtable start, len = subtable bits).
struct RLEntry {
  int16_t level;  // signed level
  uint8_t run;    // 0..63, or one of the markers below
  uint8_t len;    // bits consumed at this level
};
inline constexpr int kRlBits = 10;
inline constexpr uint8_t kRlEob = 0xFF, kRlEscape = 0xFE, kRlInvalid = 0xFD, kRlSub = 0xFC;
struct RLTable {
  std::array<RLEntry, 1 << kRlBits> l1;
  std::vector<RLEntry> sub;
};

// Several whole codes per lookup, for readers that only need positions
// (levels not kept): total bits, total scan advance (run + 1 per
// coefficient), and whether the group ends with end of block. len 0: the
// next code is not a short pair; decode it alone.
struct RLGroup {
  uint8_t len;
  uint8_t adv;
  uint8_t eob;
  uint8_t pad;
};
inline constexpr int kGroupBits = 14;

// motion_code with its sign bit in one lookup of kMotionBits bits.
struct MotionEntry {
  int8_t code;  // -16..16
  uint8_t len;  // bits consumed (0: invalid)
};
inline constexpr int kMotionBits = 11;

struct Tables {
  VLC mb_incr, mb_type_i, mb_type_p, mb_type_b, cbp, motion_mag, dc_luma, dc_chroma, dct0, dct1;
  // Writer side.
  std::array<VLCCode, 17> motion_mag_code;           // magnitude 0..16 of Table B.10
  std::array<VLCCode, 12> dc_code[2];                // dct_dc_size 0..11, luma / chroma
  DctCode dct_code[2][64][kMaxTableLevel + 1];       // [table][run][level]
  uint8_t max_level[2][64];                          // largest level coded for each run
  RLTable rl[2];                                     // Tables B.14 and B.15 with sign bits
  std::vector<RLGroup> group[2];                     // 2^kGroupBits entries each
  std::array<MotionEntry, 1 << kMotionBits> motion;  // Table B.10, signed
};

// The tables, built on first use (thread-safe static initialisation).
const Tables& tables();

// macroblock_type flags to the seven-character type string of the info
// feature ("I      ", " c  f  ", ...).
inline constexpr int kMbTypeLength = 7;
const char* mb_type_string(int flags);

}  // namespace zarvo::mpeg12
