// Annex B tables of ISO/IEC 13818-2 (identical to ISO/IEC 11172-2 Annex B
// where both define them), in the standard's row order.
#include "codec/mpeg12/vlc_tables.h"

#include <algorithm>
#include <cstdlib>

namespace zarvo::mpeg12 {
namespace {

// A code written as in the standard ("0000 0011 001"); spaces are ignored.
constexpr VLCCode C(const char* bits, int sym) {
  // Leading zeros leave code at 0 but still count in len, so the pair (code, len) is what
  // identifies a codeword. "0001 1" gives code 3 with len 5, while "011" gives code 3 with len 3.
  uint32_t code = 0;
  uint8_t len = 0;
  for (; *bits; ++bits) {
    // Characters other than 0 and 1 add no bit, which is how the grouping spaces drop out.
    if (*bits == '0' || *bits == '1') {
      code = (code << 1) | static_cast<uint32_t>(*bits - '0');
      ++len;
    }
  }
  // The narrowing to int16_t keeps every symbol used here intact: the largest is kDctEscape,
  // 0x7FF1, just under the int16_t maximum of 0x7FFF.
  return VLCCode{code, len, static_cast<int16_t>(sym)};
}
// Packs a pair into one symbol, which dct_run and dct_level undo. R(1, 2) is 1 | 2 << 6 = 129, and
// 129 & 63 gives run 1, 129 >> 6 gives level 2. The largest level in the tables is 40, so no pair
// reaches the end of block and escape markers at 0x7FF0 and 0x7FF1.
constexpr int R(int run, int level) { return dct_sym(run, level); }

// Table B.1 - Variable length codes for macroblock_address_increment.
constexpr std::array kB1 = {
    C("1", 1),
    C("011", 2),
    C("010", 3),
    C("0011", 4),
    C("0010", 5),
    C("0001 1", 6),
    C("0001 0", 7),
    C("0000 111", 8),
    C("0000 110", 9),
    C("0000 1011", 10),
    C("0000 1010", 11),
    C("0000 1001", 12),
    C("0000 1000", 13),
    C("0000 0111", 14),
    C("0000 0110", 15),
    C("0000 0101 11", 16),
    C("0000 0101 10", 17),
    C("0000 0101 01", 18),
    C("0000 0101 00", 19),
    C("0000 0100 11", 20),
    C("0000 0100 10", 21),
    C("0000 0100 011", 22),
    C("0000 0100 010", 23),
    C("0000 0100 001", 24),
    C("0000 0100 000", 25),
    C("0000 0011 111", 26),
    C("0000 0011 110", 27),
    C("0000 0011 101", 28),
    C("0000 0011 100", 29),
    C("0000 0011 011", 30),
    C("0000 0011 010", 31),
    C("0000 0011 001", 32),
    C("0000 0011 000", 33),
    C("0000 0001 111", kMbStuffing),  // macroblock_stuffing (ISO/IEC 11172-2 only)
    C("0000 0001 000", kMbEscape),    // macroblock_escape
};

// Table B.2 - Variable length codes for macroblock_type in I-pictures.
constexpr std::array kB2 = {
    C("1", MB_INTRA),
    C("01", MB_INTRA | MB_QUANT),
};

// Table B.3 - Variable length codes for macroblock_type in P-pictures.
constexpr std::array kB3 = {
    C("1", MB_FORWARD | MB_PATTERN),                  // MC, coded
    C("01", MB_PATTERN | MB_NOMC),                    // No MC, coded
    C("001", MB_FORWARD),                             // MC, not coded
    C("0001 1", MB_INTRA),                            // intra
    C("0001 0", MB_QUANT | MB_FORWARD | MB_PATTERN),  // MC, coded, quant
    C("0000 1", MB_QUANT | MB_PATTERN | MB_NOMC),     // No MC, coded, quant
    C("0000 01", MB_INTRA | MB_QUANT),                // intra, quant
};

// Table B.4 - Variable length codes for macroblock_type in B-pictures.
constexpr std::array kB4 = {
    C("10", MB_FORWARD | MB_BACKWARD),                              // interp, not coded
    C("11", MB_FORWARD | MB_BACKWARD | MB_PATTERN),                 // interp, coded
    C("010", MB_BACKWARD),                                          // bwd, not coded
    C("011", MB_BACKWARD | MB_PATTERN),                             // bwd, coded
    C("0010", MB_FORWARD),                                          // fwd, not coded
    C("0011", MB_FORWARD | MB_PATTERN),                             // fwd, coded
    C("0001 1", MB_INTRA),                                          // intra
    C("0001 0", MB_QUANT | MB_FORWARD | MB_BACKWARD | MB_PATTERN),  // interp, coded, quant
    C("0000 11", MB_QUANT | MB_FORWARD | MB_PATTERN),               // fwd, coded, quant
    C("0000 10", MB_QUANT | MB_BACKWARD | MB_PATTERN),              // bwd, coded, quant
    C("0000 01", MB_INTRA | MB_QUANT),                              // intra, quant
};

// Table B.9 - Variable length codes for coded_block_pattern.
constexpr std::array kB9 = {
    C("111", 60),         C("1101", 4),         C("1100", 8),         C("1011", 16),        C("1010", 32),
    C("1001 1", 12),      C("1001 0", 48),      C("1000 1", 20),      C("1000 0", 40),      C("0111 1", 28),
    C("0111 0", 44),      C("0110 1", 52),      C("0110 0", 56),      C("0101 1", 1),       C("0101 0", 61),
    C("0100 1", 2),       C("0100 0", 62),      C("0011 11", 24),     C("0011 10", 36),     C("0011 01", 3),
    C("0011 00", 63),     C("0010 111", 5),     C("0010 110", 9),     C("0010 101", 17),    C("0010 100", 33),
    C("0010 011", 6),     C("0010 010", 10),    C("0010 001", 18),    C("0010 000", 34),    C("0001 1111", 7),
    C("0001 1110", 11),   C("0001 1101", 19),   C("0001 1100", 35),   C("0001 1011", 13),   C("0001 1010", 49),
    C("0001 1001", 21),   C("0001 1000", 41),   C("0001 0111", 14),   C("0001 0110", 50),   C("0001 0101", 22),
    C("0001 0100", 42),   C("0001 0011", 15),   C("0001 0010", 51),   C("0001 0001", 23),   C("0001 0000", 43),
    C("0000 1111", 25),   C("0000 1110", 37),   C("0000 1101", 26),   C("0000 1100", 38),   C("0000 1011", 29),
    C("0000 1010", 45),   C("0000 1001", 53),   C("0000 1000", 57),   C("0000 0111", 30),   C("0000 0110", 46),
    C("0000 0101", 54),   C("0000 0100", 58),   C("0000 0011 1", 31), C("0000 0011 0", 47), C("0000 0010 1", 55),
    C("0000 0010 0", 59), C("0000 0001 1", 27), C("0000 0001 0", 39), C("0000 0000 1", 0),
};

// Table B.10 - Variable length codes for motion_code (the last bit of every
// non-zero code is its sign).
constexpr std::array kB10 = {
    C("0000 0011 001", -16),
    C("0000 0011 011", -15),
    C("0000 0011 101", -14),
    C("0000 0011 111", -13),
    C("0000 0100 001", -12),
    C("0000 0100 011", -11),
    C("0000 0100 11", -10),
    C("0000 0101 01", -9),
    C("0000 0101 11", -8),
    C("0000 0111", -7),
    C("0000 1001", -6),
    C("0000 1011", -5),
    C("0000 111", -4),
    C("0001 1", -3),
    C("0011", -2),
    C("011", -1),
    C("1", 0),
    C("010", 1),
    C("0010", 2),
    C("0001 0", 3),
    C("0000 110", 4),
    C("0000 1010", 5),
    C("0000 1000", 6),
    C("0000 0110", 7),
    C("0000 0101 10", 8),
    C("0000 0101 00", 9),
    C("0000 0100 10", 10),
    C("0000 0100 010", 11),
    C("0000 0100 000", 12),
    C("0000 0011 110", 13),
    C("0000 0011 100", 14),
    C("0000 0011 010", 15),
    C("0000 0011 000", 16),
};

// Table B.12 - Variable length codes for dct_dc_size_luminance.
constexpr std::array kB12 = {
    C("100", 0),    C("00", 1),      C("01", 2),       C("101", 3),       C("110", 4),          C("1110", 5),
    C("1111 0", 6), C("1111 10", 7), C("1111 110", 8), C("1111 1110", 9), C("1111 1111 0", 10), C("1111 1111 1", 11),
};

// Table B.13 - Variable length codes for dct_dc_size_chrominance.
constexpr std::array kB13 = {
    C("00", 0),
    C("01", 1),
    C("10", 2),
    C("110", 3),
    C("1110", 4),
    C("1111 0", 5),
    C("1111 10", 6),
    C("1111 110", 7),
    C("1111 1110", 8),
    C("1111 1111 0", 9),
    C("1111 1111 10", 10),
    C("1111 1111 11", 11),
};

// Table B.14 - DCT coefficients Table zero (sign bit s omitted).
constexpr std::array kB14 = {
    C("10", kDctEob),
    C("11", R(0, 1)),  // "1 s" when it is the first coefficient of a non-intra block
    C("011", R(1, 1)),
    C("0100", R(0, 2)),
    C("0101", R(2, 1)),
    C("0010 1", R(0, 3)),
    C("0011 1", R(3, 1)),
    C("0011 0", R(4, 1)),
    C("0001 10", R(1, 2)),
    C("0001 11", R(5, 1)),
    C("0001 01", R(6, 1)),
    C("0001 00", R(7, 1)),
    C("0000 110", R(0, 4)),
    C("0000 100", R(2, 2)),
    C("0000 111", R(8, 1)),
    C("0000 101", R(9, 1)),
    C("0000 01", kDctEscape),
    C("0010 0110", R(0, 5)),
    C("0010 0001", R(0, 6)),
    C("0010 0101", R(1, 3)),
    C("0010 0100", R(3, 2)),
    C("0010 0111", R(10, 1)),
    C("0010 0011", R(11, 1)),
    C("0010 0010", R(12, 1)),
    C("0010 0000", R(13, 1)),
    C("0000 0010 10", R(0, 7)),
    C("0000 0011 00", R(1, 4)),
    C("0000 0010 11", R(2, 3)),
    C("0000 0011 11", R(4, 2)),
    C("0000 0010 01", R(5, 2)),
    C("0000 0011 10", R(14, 1)),
    C("0000 0011 01", R(15, 1)),
    C("0000 0010 00", R(16, 1)),
    C("0000 0001 1101", R(0, 8)),
    C("0000 0001 1000", R(0, 9)),
    C("0000 0001 0011", R(0, 10)),
    C("0000 0001 0000", R(0, 11)),
    C("0000 0001 1011", R(1, 5)),
    C("0000 0001 0100", R(2, 4)),
    C("0000 0001 1100", R(3, 3)),
    C("0000 0001 0010", R(4, 3)),
    C("0000 0001 1110", R(6, 2)),
    C("0000 0001 0101", R(7, 2)),
    C("0000 0001 0001", R(8, 2)),
    C("0000 0001 1111", R(17, 1)),
    C("0000 0001 1010", R(18, 1)),
    C("0000 0001 1001", R(19, 1)),
    C("0000 0001 0111", R(20, 1)),
    C("0000 0001 0110", R(21, 1)),
    C("0000 0000 1101 0", R(0, 12)),
    C("0000 0000 1100 1", R(0, 13)),
    C("0000 0000 1100 0", R(0, 14)),
    C("0000 0000 1011 1", R(0, 15)),
    C("0000 0000 1011 0", R(1, 6)),
    C("0000 0000 1010 1", R(1, 7)),
    C("0000 0000 1010 0", R(2, 5)),
    C("0000 0000 1001 1", R(3, 4)),
    C("0000 0000 1001 0", R(5, 3)),
    C("0000 0000 1000 1", R(9, 2)),
    C("0000 0000 1000 0", R(10, 2)),
    C("0000 0000 1111 1", R(22, 1)),
    C("0000 0000 1111 0", R(23, 1)),
    C("0000 0000 1110 1", R(24, 1)),
    C("0000 0000 1110 0", R(25, 1)),
    C("0000 0000 1101 1", R(26, 1)),
    C("0000 0000 0111 11", R(0, 16)),
    C("0000 0000 0111 10", R(0, 17)),
    C("0000 0000 0111 01", R(0, 18)),
    C("0000 0000 0111 00", R(0, 19)),
    C("0000 0000 0110 11", R(0, 20)),
    C("0000 0000 0110 10", R(0, 21)),
    C("0000 0000 0110 01", R(0, 22)),
    C("0000 0000 0110 00", R(0, 23)),
    C("0000 0000 0101 11", R(0, 24)),
    C("0000 0000 0101 10", R(0, 25)),
    C("0000 0000 0101 01", R(0, 26)),
    C("0000 0000 0101 00", R(0, 27)),
    C("0000 0000 0100 11", R(0, 28)),
    C("0000 0000 0100 10", R(0, 29)),
    C("0000 0000 0100 01", R(0, 30)),
    C("0000 0000 0100 00", R(0, 31)),
    C("0000 0000 0011 000", R(0, 32)),
    C("0000 0000 0010 111", R(0, 33)),
    C("0000 0000 0010 110", R(0, 34)),
    C("0000 0000 0010 101", R(0, 35)),
    C("0000 0000 0010 100", R(0, 36)),
    C("0000 0000 0010 011", R(0, 37)),
    C("0000 0000 0010 010", R(0, 38)),
    C("0000 0000 0010 001", R(0, 39)),
    C("0000 0000 0010 000", R(0, 40)),
    C("0000 0000 0011 111", R(1, 8)),
    C("0000 0000 0011 110", R(1, 9)),
    C("0000 0000 0011 101", R(1, 10)),
    C("0000 0000 0011 100", R(1, 11)),
    C("0000 0000 0011 011", R(1, 12)),
    C("0000 0000 0011 010", R(1, 13)),
    C("0000 0000 0011 001", R(1, 14)),
    C("0000 0000 0001 0011", R(1, 15)),
    C("0000 0000 0001 0010", R(1, 16)),
    C("0000 0000 0001 0001", R(1, 17)),
    C("0000 0000 0001 0000", R(1, 18)),
    C("0000 0000 0001 0100", R(6, 3)),
    C("0000 0000 0001 1010", R(11, 2)),
    C("0000 0000 0001 1001", R(12, 2)),
    C("0000 0000 0001 1000", R(13, 2)),
    C("0000 0000 0001 0111", R(14, 2)),
    C("0000 0000 0001 0110", R(15, 2)),
    C("0000 0000 0001 0101", R(16, 2)),
    C("0000 0000 0001 1111", R(27, 1)),
    C("0000 0000 0001 1110", R(28, 1)),
    C("0000 0000 0001 1101", R(29, 1)),
    C("0000 0000 0001 1100", R(30, 1)),
    C("0000 0000 0001 1011", R(31, 1)),
};

// Table B.15 - DCT coefficients Table one (sign bit s omitted).
constexpr std::array kB15 = {
    C("0110", kDctEob),
    C("10", R(0, 1)),
    C("010", R(1, 1)),
    C("110", R(0, 2)),
    C("0010 1", R(2, 1)),
    C("0111", R(0, 3)),
    C("0011 1", R(3, 1)),
    C("0001 10", R(4, 1)),
    C("0011 0", R(1, 2)),
    C("0001 11", R(5, 1)),
    C("0000 110", R(6, 1)),
    C("0000 100", R(7, 1)),
    C("1110 0", R(0, 4)),
    C("0000 111", R(2, 2)),
    C("0000 101", R(8, 1)),
    C("1111 000", R(9, 1)),
    C("0000 01", kDctEscape),
    C("1110 1", R(0, 5)),
    C("0001 01", R(0, 6)),
    C("1111 001", R(1, 3)),
    C("0010 0110", R(3, 2)),
    C("1111 010", R(10, 1)),
    C("0010 0001", R(11, 1)),
    C("0010 0101", R(12, 1)),
    C("0010 0100", R(13, 1)),
    C("0001 00", R(0, 7)),
    C("0010 0111", R(1, 4)),
    C("1111 1100", R(2, 3)),
    C("1111 1101", R(4, 2)),
    C("0000 0010 0", R(5, 2)),
    C("0000 0010 1", R(14, 1)),
    C("0000 0011 1", R(15, 1)),
    C("0000 0011 01", R(16, 1)),
    C("1111 011", R(0, 8)),
    C("1111 100", R(0, 9)),
    C("0010 0011", R(0, 10)),
    C("0010 0010", R(0, 11)),
    C("0010 0000", R(1, 5)),
    C("0000 0011 00", R(2, 4)),
    C("0000 0001 1100", R(3, 3)),
    C("0000 0001 0010", R(4, 3)),
    C("0000 0001 1110", R(6, 2)),
    C("0000 0001 0101", R(7, 2)),
    C("0000 0001 0001", R(8, 2)),
    C("0000 0001 1111", R(17, 1)),
    C("0000 0001 1010", R(18, 1)),
    C("0000 0001 1001", R(19, 1)),
    C("0000 0001 0111", R(20, 1)),
    C("0000 0001 0110", R(21, 1)),
    C("1111 1010", R(0, 12)),
    C("1111 1011", R(0, 13)),
    C("1111 1110", R(0, 14)),
    C("1111 1111", R(0, 15)),
    C("0000 0000 1011 0", R(1, 6)),
    C("0000 0000 1010 1", R(1, 7)),
    C("0000 0000 1010 0", R(2, 5)),
    C("0000 0000 1001 1", R(3, 4)),
    C("0000 0000 1001 0", R(5, 3)),
    C("0000 0000 1000 1", R(9, 2)),
    C("0000 0000 1000 0", R(10, 2)),
    C("0000 0000 1111 1", R(22, 1)),
    C("0000 0000 1111 0", R(23, 1)),
    C("0000 0000 1110 1", R(24, 1)),
    C("0000 0000 1110 0", R(25, 1)),
    C("0000 0000 1101 1", R(26, 1)),
    C("0000 0000 0111 11", R(0, 16)),
    C("0000 0000 0111 10", R(0, 17)),
    C("0000 0000 0111 01", R(0, 18)),
    C("0000 0000 0111 00", R(0, 19)),
    C("0000 0000 0110 11", R(0, 20)),
    C("0000 0000 0110 10", R(0, 21)),
    C("0000 0000 0110 01", R(0, 22)),
    C("0000 0000 0110 00", R(0, 23)),
    C("0000 0000 0101 11", R(0, 24)),
    C("0000 0000 0101 10", R(0, 25)),
    C("0000 0000 0101 01", R(0, 26)),
    C("0000 0000 0101 00", R(0, 27)),
    C("0000 0000 0100 11", R(0, 28)),
    C("0000 0000 0100 10", R(0, 29)),
    C("0000 0000 0100 01", R(0, 30)),
    C("0000 0000 0100 00", R(0, 31)),
    C("0000 0000 0011 000", R(0, 32)),
    C("0000 0000 0010 111", R(0, 33)),
    C("0000 0000 0010 110", R(0, 34)),
    C("0000 0000 0010 101", R(0, 35)),
    C("0000 0000 0010 100", R(0, 36)),
    C("0000 0000 0010 011", R(0, 37)),
    C("0000 0000 0010 010", R(0, 38)),
    C("0000 0000 0010 001", R(0, 39)),
    C("0000 0000 0010 000", R(0, 40)),
    C("0000 0000 0011 111", R(1, 8)),
    C("0000 0000 0011 110", R(1, 9)),
    C("0000 0000 0011 101", R(1, 10)),
    C("0000 0000 0011 100", R(1, 11)),
    C("0000 0000 0011 011", R(1, 12)),
    C("0000 0000 0011 010", R(1, 13)),
    C("0000 0000 0011 001", R(1, 14)),
    C("0000 0000 0001 0011", R(1, 15)),
    C("0000 0000 0001 0010", R(1, 16)),
    C("0000 0000 0001 0001", R(1, 17)),
    C("0000 0000 0001 0000", R(1, 18)),
    C("0000 0000 0001 0100", R(6, 3)),
    C("0000 0000 0001 1010", R(11, 2)),
    C("0000 0000 0001 1001", R(12, 2)),
    C("0000 0000 0001 1000", R(13, 2)),
    C("0000 0000 0001 0111", R(14, 2)),
    C("0000 0000 0001 0110", R(15, 2)),
    C("0000 0000 0001 0101", R(16, 2)),
    C("0000 0000 0001 1111", R(27, 1)),
    C("0000 0000 0001 1110", R(28, 1)),
    C("0000 0000 0001 1101", R(29, 1)),
    C("0000 0000 0001 1100", R(30, 1)),
    C("0000 0000 0001 1011", R(31, 1)),
};

// A negative result goes to assert_failed instead of back to the caller, which is why make_tables
// has no error path of its own.
void build(VLC& vlc, int bits, std::span<const VLCCode> codes) {
  // The tables are constants of this file; a failure is a transcription bug.
  if (vlc_init(vlc, bits, codes) < 0) assert_failed("vlc_init(vlc, bits, codes) >= 0", __FILE__, __LINE__);
}

// Fills a run/level table from a code list (pairs get both sign variants).
void build_rl(RLTable& t, std::span<const VLCCode> codes) {
  // A complete codeword as the reader meets it, with the sign bit already appended for pairs, so
  // len can reach 17 (16 table bits plus the sign). The len inside e stays 0 until placement,
  // because the stored value depends on which level the entry lands in.
  struct Full {
    uint32_t bits;
    int len;
    RLEntry e;
  };
  // Collected first because the codes are walked twice: once to size the subtables and once to
  // place the entries.
  std::vector<Full> all;
  for (const VLCCode& c : codes) {
    // The two markers must be tested before the symbol is split. They carry no sign bit, and
    // kDctEob taken as a pair would read as run 48, level 511.
    if (c.sym == kDctEob) {
      all.push_back({c.code, c.len, {0, kRlEob, 0}});
    } else if (c.sym == kDctEscape) {
      // Only the escape prefix itself is entered; the run and level that follow it in the stream
      // are left to the reader.
      all.push_back({c.code, c.len, {0, kRlEscape, 0}});
    } else {
      const int run = dct_run(c.sym), level = dct_level(c.sym);
      // Sign 0 is positive and 1 is negative. In Table B.14 "011" for run 1, level 1 becomes 0110
      // with level +1 and 0111 with level -1, both 4 bits long.
      for (int sign = 0; sign < 2; ++sign)
        all.push_back({(c.code << 1) | static_cast<uint32_t>(sign),
                       c.len + 1,
                       {static_cast<int16_t>(sign ? -level : level), static_cast<uint8_t>(run), 0}});
    }
  }
  // Slots that no code covers keep kRlInvalid, so a reader can tell a bad bit pattern from a real
  // entry.
  t.l1.fill(RLEntry{0, kRlInvalid, 0});
  // Subtable starts are taken from the size of sub, so it has to be empty before the layout loop.
  t.sub.clear();
  // Subtable sizes per first-level prefix.
  int sub_bits[1 << kRlBits] = {};
  // First pass over the long codes. Codes sharing the same first kRlBits bits share one subtable,
  // which is indexed by a fixed number of bits and so must be wide enough for the longest of them.
  for (const Full& f : all)
    if (f.len > kRlBits) {
      // In Table B.14 "0000 0010 10" plus its sign is 11 bits long. The top ten give prefix 10 and
      // one bit is left, so that prefix needs a subtable of two entries.
      const uint32_t prefix = f.bits >> (f.len - kRlBits);
      sub_bits[prefix] = std::max(sub_bits[prefix], f.len - kRlBits);
    }
  // Lays the subtables end to end in rising prefix order and points each first-level slot at its
  // own. This has to be finished before the placing loop, which reads the start back from l1.
  for (uint32_t p = 0; p < (1u << kRlBits); ++p) {
    // A width of 0 means no long code starts with this prefix, so the slot is left for a short
    // code or stays invalid.
    if (!sub_bits[p]) continue;
    // The start offset travels in the int16_t level field, so sub must stay below 32768 entries.
    // Table B.14 needs only 240.
    t.l1[p] = RLEntry{static_cast<int16_t>(t.sub.size()), kRlSub, static_cast<uint8_t>(sub_bits[p])};
    // New slots also start as invalid. For Table B.14 the all-zero prefix gets 7 bits, 128 slots,
    // and the first 32 stay invalid because no code has that many leading zeros.
    t.sub.resize(t.sub.size() + (1u << sub_bits[p]), RLEntry{0, kRlInvalid, 0});
  }
  // Second pass, placing the entries. It relies on the codes being prefix-free: a short code that
  // was also the start of a longer one would overwrite the slot pointing to its subtable.
  for (const Full& f : all) {
    RLEntry e = f.e;
    if (f.len <= kRlBits) {
      e.len = static_cast<uint8_t>(f.len);
      // A short code owns every index that begins with it, whatever bits follow. End of block "10"
      // in Table B.14 has 2 bits, so it starts at 2 << 8 = 512 and fills the 256 slots up to 767.
      const uint32_t first = f.bits << (kRlBits - f.len);
      for (uint32_t j = 0; j < (1u << (kRlBits - f.len)); ++j) t.l1[first + j] = e;
    } else {
      const uint32_t prefix = f.bits >> (f.len - kRlBits);
      const int sb = sub_bits[prefix];
      const int rest = f.len - kRlBits;
      // Only the bits beyond the first level are stored here; a reader has to consume kRlBits for
      // the first lookup as well.
      e.len = static_cast<uint8_t>(rest);
      // Drops the prefix and pads the remaining bits to the subtable width. For run 0, level 32 in
      // Table B.14 with sign 0, rest is 6 and sb is 7: the low bits 110000 are 48, shifted to 96,
      // and the entry fills slots 96 and 97.
      const uint32_t first = (f.bits & ((1u << rest) - 1)) << (sb - rest);
      for (uint32_t j = 0; j < (1u << (sb - rest)); ++j) t.sub[t.l1[prefix].level + first + j] = e;
    }
  }
}

// Decodes every possible 14-bit window ahead of time by walking the first level of t, so t must
// already be complete. For Table B.14 the walk takes run 0, level 1 as "11" plus sign, so its
// groups do not fit the first coefficient of a non-intra block, where that pair has the shorter
// form.
void build_groups(std::vector<RLGroup>& g, const RLTable& t) {
  g.assign(1u << kGroupBits, RLGroup{0, 0, 0, 0});
  for (uint32_t v = 0; v < (1u << kGroupBits); ++v) {
    // pos counts the bits of whole codes taken so far, and adv the scan positions they move over.
    int pos = 0, adv = 0;
    bool eob = false;
    for (;;) {
      const int rest = kGroupBits - pos;
      if (rest <= 0) break;
      // The next kRlBits bits of v from pos (zeros beyond the index).
      const uint32_t next = ((v << pos) & ((1u << kGroupBits) - 1)) >> (kGroupBits - kRlBits);
      const RLEntry& e = t.l1[next];
      // Stops before a code that needs a subtable, an escape or an invalid pattern. The e.len >
      // rest test rejects a match that used padding zeros past the window, since the real stream
      // may hold other bits there. Whatever was taken before stays valid.
      if (e.run == kRlSub || e.run == kRlEscape || e.run == kRlInvalid || e.len > rest) break;
      pos += e.len;
      // End of block is counted in pos but adds nothing to adv, and no code after it belongs to
      // the same block.
      if (e.run == kRlEob) {
        eob = true;
        break;
      }
      // Each coefficient covers its zero run plus itself. With Table B.14 the window 0110 110 10
      // followed by any five bits gives advances 2 and 1, then end of block: len 9, adv 3, eob 1.
      adv += e.run + 1;
      if (adv > 64) break;
    }
    if (adv > 255) adv = 255;
    // When the very first code could not be taken, pos is still 0, and that len of 0 tells the
    // reader to decode it by the ordinary route.
    g[v] = RLGroup{static_cast<uint8_t>(pos), static_cast<uint8_t>(adv), static_cast<uint8_t>(eob), 0};
  }
}

// Builds everything in one go, reader tables and writer tables from the same code lists so that
// the two sides agree. The caller receives a heap object, and tables() keeps it for the life of
// the program.
Tables* make_tables() {
  // The empty braces zero the plain arrays. The writer tables depend on it: a len of 0 in dct_code
  // means the pair has no code, and max_level grows from 0.
  auto* t = new Tables{};
  // For the macroblock types, the block pattern and the DC sizes the width given equals the
  // longest code of the table. The address increment and DCT tables have longer codes than their
  // width of 9, up to 11 and 16 bits.
  build(t->mb_incr, 9, kB1);
  build(t->mb_type_i, 2, kB2);
  build(t->mb_type_p, 6, kB3);
  build(t->mb_type_b, 6, kB4);
  build(t->cbp, 9, kB9);
  build(t->dc_luma, 9, kB12);
  build(t->dc_chroma, 10, kB13);
  build(t->dct0, 9, kB14);
  build(t->dct1, 9, kB15);
  // motion_code magnitudes: the non-negative rows of Table B.10 without their sign bit.
  std::array<VLCCode, 17> mag{};
  // Negative rows are skipped because they differ from the positive ones only in the sign bit, and
  // a negative symbol would index outside mag.
  for (const VLCCode& c : kB10) {
    if (c.sym < 0) continue;
    // The shift removes the sign bit: magnitude 16 goes from code 24 with 11 bits to code 12 with
    // 10 bits. Zero has no sign bit, so its one-bit code is taken whole. Indexing by symbol puts
    // the rows in order of magnitude.
    mag[c.sym] = c.sym == 0 ? c : VLCCode{c.code >> 1, static_cast<uint8_t>(c.len - 1), c.sym};
  }
  t->motion_mag_code = mag;
  build(t->motion_mag, 9, mag);
  // Indexed by size, so the writer finds a code without searching: dc_code[0][3] is 101 with 3
  // bits. Both tables list sizes 0 to 11, which fills all twelve slots.
  for (const VLCCode& c : kB12) t->dc_code[0][c.sym] = c;
  for (const VLCCode& c : kB13) t->dc_code[1][c.sym] = c;
  // Index 0 is Table B.14 and 1 is Table B.15, the same order as rl and group.
  for (int tab = 0; tab < 2; ++tab) {
    for (const VLCCode& c : tab ? std::span<const VLCCode>(kB15) : std::span<const VLCCode>(kB14)) {
      // The markers have no place in an array indexed by run and level: kDctEob would split into
      // level 511, far beyond kMaxTableLevel.
      if (c.sym == kDctEob || c.sym == kDctEscape) continue;
      const int run = dct_run(c.sym), level = dct_level(c.sym);
      // Stored without the sign, which the writer has to add after the code. The longest codes
      // have 16 bits and just fit uint16_t.
      t->dct_code[tab][run][level] = DctCode{static_cast<uint16_t>(c.code), c.len};
      // Gives the writer a quick bound per run. In Table B.14 run 0 ends at 40, run 1 at 18 and
      // run 31 at 1; runs from 32 up stay 0, so no level of theirs has a code.
      if (level > t->max_level[tab][run]) t->max_level[tab][run] = static_cast<uint8_t>(level);
    }
  }
  build_rl(t->rl[0], kB14);
  build_rl(t->rl[1], kB15);
  // A len of 0 marks an invalid index. The smallest 11-bit code is 24, so slots 0 to 23 keep this
  // value.
  t->motion.fill(MotionEntry{0, 0});
  for (const VLCCode& c : kB10) {
    // The longest motion code is exactly kMotionBits long, so one level is enough and the shift is
    // not negative. "011" for -1 starts at 3 << 8 = 768 and fills 256 slots, with its sign bit
    // included in the stored length of 3.
    const uint32_t first = c.code << (kMotionBits - c.len);
    for (uint32_t j = 0; j < (1u << (kMotionBits - c.len)); ++j)
      t->motion[first + j] = MotionEntry{static_cast<int8_t>(c.sym), c.len};
  }
  // Has to follow build_rl, whose first-level entries it reads.
  build_groups(t->group[0], t->rl[0]);
  build_groups(t->group[1], t->rl[1]);
  return t;
}

}  // namespace

// These accessors return views of constant arrays with static storage, so the spans stay valid for
// the whole run and nothing is copied.
std::span<const VLCCode> table_b1_mb_address_increment() { return kB1; }
std::span<const VLCCode> table_b2_mb_type_i() { return kB2; }
std::span<const VLCCode> table_b3_mb_type_p() { return kB3; }
std::span<const VLCCode> table_b4_mb_type_b() { return kB4; }
std::span<const VLCCode> table_b9_coded_block_pattern() { return kB9; }
std::span<const VLCCode> table_b10_motion_code() { return kB10; }
std::span<const VLCCode> table_b12_dc_size_luma() { return kB12; }
std::span<const VLCCode> table_b13_dc_size_chroma() { return kB13; }
std::span<const VLCCode> table_b14_dct_zero() { return kB14; }
std::span<const VLCCode> table_b15_dct_one() { return kB15; }

const Tables& tables() {
  // The first call builds the tables, and other threads arriving meanwhile wait for it. The object
  // is not deleted, so references to it still hold while other static objects are being destroyed
  // at exit.
  static const Tables* t = make_tables();
  return *t;
}

// Returns a pointer into a static array covering all 64 flag combinations. Callers must not free
// it, and equal flags give the same pointer.
const char* mb_type_string(int f) {
  // Positions: I (intra), c (pattern), q (quant), F (no MC, coded), f
  // (forward or no MC), b (backward), 0 (no MC: zero vector).
  static char strings[64][8];
  // The initialiser of this static runs once, under the language's guard for local statics, so the
  // strings are complete before any caller reads them.
  static const bool built = [] {
    for (int v = 0; v < 64; ++v) {
      char* s = strings[v];
      s[0] = (v & MB_INTRA) ? 'I' : ' ';
      s[1] = (v & MB_PATTERN) ? 'c' : ' ';
      s[2] = (v & MB_QUANT) ? 'q' : ' ';
      // F needs both flags, while f below appears for either forward or no MC. A P macroblock that
      // is coded without MC has flags 8 + 32 = 40 and reads " c Ff 0".
      s[3] = ((v & MB_NOMC) && (v & MB_PATTERN)) ? 'F' : ' ';
      s[4] = (v & (MB_FORWARD | MB_NOMC)) ? 'f' : ' ';
      s[5] = (v & MB_BACKWARD) ? 'b' : ' ';
      s[6] = (v & MB_NOMC) ? '0' : ' ';
      // The terminator takes the eighth byte, after the kMbTypeLength characters.
      s[7] = 0;
    }
    return true;
  }();
  (void)built;
  // The six flags use exactly the values 0 to 63, so the mask keeps the index inside the array and
  // ignores higher bits.
  return strings[f & 63];
}

}  // namespace zarvo::mpeg12
