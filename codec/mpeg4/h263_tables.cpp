#include "codec/mpeg4/h263_tables.h"

#include <cstring>

namespace zarvo::h263 {
namespace {

// Codes are written as bit strings; b("0001 01") gives {0b000101, 6}.
struct Bits {
  uint32_t code;
  uint8_t len;
};
constexpr Bits b(const char* s) {
  uint32_t code = 0;
  uint8_t len = 0;
  for (; *s; ++s) {
    if (*s == ' ') continue;
    code = (code << 1) | static_cast<uint32_t>(*s == '1');
    ++len;
  }
  return {code, len};
}
constexpr VLCCode c(const char* s, int sym) {
  const Bits x = b(s);
  return VLCCode{x.code, x.len, static_cast<int16_t>(sym)};
}

// clang-format off
// H.263 Table 8 - VLC table for MCBPC (for I-pictures).
//        code            type*4+CBPC
constexpr VLCCode kMcbpcIntra[] = {
    c("1", 3 * 4 + 0),          // INTRA,   CBPC 00
    c("001", 3 * 4 + 1),        // INTRA,   CBPC 01
    c("010", 3 * 4 + 2),        // INTRA,   CBPC 10
    c("011", 3 * 4 + 3),        // INTRA,   CBPC 11
    c("0001", 4 * 4 + 0),       // INTRA+Q, CBPC 00
    c("0000 01", 4 * 4 + 1),    // INTRA+Q, CBPC 01
    c("0000 10", 4 * 4 + 2),    // INTRA+Q, CBPC 10
    c("0000 11", 4 * 4 + 3),    // INTRA+Q, CBPC 11
    c("0000 0000 1", kMcbpcStuffing),
};

// H.263 Table 7 - VLC table for MCBPC (for P-pictures), index 0..24.
constexpr VLCCode kMcbpcInter[] = {
    c("1", 0),                  //  0 INTER      00
    c("0011", 1),               //  1 INTER      01
    c("0010", 2),               //  2 INTER      10
    c("0001 01", 3),            //  3 INTER      11
    c("011", 4),                //  4 INTER+Q    00
    c("0000 111", 5),           //  5 INTER+Q    01
    c("0000 110", 6),           //  6 INTER+Q    10
    c("0000 0010 1", 7),        //  7 INTER+Q    11
    c("010", 8),                //  8 INTER4V    00
    c("0000 101", 9),           //  9 INTER4V    01
    c("0000 100", 10),          // 10 INTER4V    10
    c("0000 0101", 11),         // 11 INTER4V    11
    c("0001 1", 12),            // 12 INTRA      00
    c("0000 0100", 13),         // 13 INTRA      01
    c("0000 0011", 14),         // 14 INTRA      10
    c("0000 011", 15),          // 15 INTRA      11
    c("0001 00", 16),           // 16 INTRA+Q    00
    c("0000 0010 0", 17),       // 17 INTRA+Q    01
    c("0000 0001 1", 18),       // 18 INTRA+Q    10
    c("0000 0001 0", 19),       // 19 INTRA+Q    11
    c("0000 0000 1", kMcbpcStuffing),  // 20 stuffing
    c("0000 0000 010", 21),     // 21 INTER4V+Q  00
    c("0000 0000 0110 0", 22),  // 22 INTER4V+Q  01
    c("0000 0000 0111 0", 23),  // 23 INTER4V+Q  10
    c("0000 0000 0111 1", 24),  // 24 INTER4V+Q  11
};

// H.263 Table 13 - VLC table for CBPY; symbol = CBPY(I) (bits 1..4 = blocks 1..4).
constexpr VLCCode kCbpy[] = {
    c("0011", 0),    c("0010 1", 1), c("0010 0", 2), c("1001", 3),
    c("0001 1", 4),  c("0111", 5),   c("0000 10", 6), c("1011", 7),
    c("0001 0", 8),  c("0000 11", 9), c("0101", 10), c("1010", 11),
    c("0100", 12),   c("1000", 13),  c("0110", 14),  c("11", 15),
};

// H.263 Table 14 - VLC table for MVD, by magnitude in half samples, without
// the trailing sign bit (identical to ISO/IEC 14496-2 Table B-12).
constexpr VLCCode kMvd[] = {
    c("1", 0),              c("01", 1),             c("001", 2),            c("0001", 3),
    c("0000 11", 4),        c("0000 101", 5),       c("0000 100", 6),       c("0000 011", 7),
    c("0000 0101 1", 8),    c("0000 0101 0", 9),    c("0000 0100 1", 10),   c("0000 0100 01", 11),
    c("0000 0100 00", 12),  c("0000 0011 11", 13),  c("0000 0011 10", 14),  c("0000 0011 01", 15),
    c("0000 0011 00", 16),  c("0000 0010 11", 17),  c("0000 0010 10", 18),  c("0000 0010 01", 19),
    c("0000 0010 00", 20),  c("0000 0001 11", 21),  c("0000 0001 10", 22),  c("0000 0001 01", 23),
    c("0000 0001 00", 24),  c("0000 0000 111", 25), c("0000 0000 110", 26), c("0000 0000 101", 27),
    c("0000 0000 100", 28), c("0000 0000 011", 29), c("0000 0000 010", 30), c("0000 0000 0011", 31),
    c("0000 0000 0010", 32),
};

// H.263 Table 16 - VLC table for TCOEF, index 0..101 (sign bit not shown),
// index 102 ESCAPE.
constexpr VLCCode kTcoef[] = {
    // LAST = 0
    c("10", 0),               c("1111", 1),             c("0101 01", 2),          c("0010 111", 3),
    c("0001 1111", 4),        c("0001 0010 1", 5),      c("0001 0010 0", 6),      c("0000 1000 01", 7),
    c("0000 1000 00", 8),     c("0000 0000 111", 9),    c("0000 0000 110", 10),   c("0000 0100 000", 11),
    c("110", 12),             c("0101 00", 13),         c("0001 1110", 14),       c("0000 0011 11", 15),
    c("0000 0100 001", 16),   c("0000 0101 0000", 17),  c("1110", 18),            c("0001 1101", 19),
    c("0000 0011 10", 20),    c("0000 0101 0001", 21),  c("0110 1", 22),          c("0001 0001 1", 23),
    c("0000 0011 01", 24),    c("0110 0", 25),          c("0001 0001 0", 26),     c("0000 0101 0010", 27),
    c("0101 1", 28),          c("0000 0011 00", 29),    c("0000 0101 0011", 30),  c("0100 11", 31),
    c("0000 0010 11", 32),    c("0000 0101 0100", 33),  c("0100 10", 34),         c("0000 0010 10", 35),
    c("0100 01", 36),         c("0000 0010 01", 37),    c("0100 00", 38),         c("0000 0010 00", 39),
    c("0010 110", 40),        c("0000 0101 0101", 41),  c("0010 101", 42),        c("0010 100", 43),
    c("0001 1100", 44),       c("0001 1011", 45),       c("0001 0000 1", 46),     c("0001 0000 0", 47),
    c("0000 1111 1", 48),     c("0000 1111 0", 49),     c("0000 1110 1", 50),     c("0000 1110 0", 51),
    c("0000 1101 1", 52),     c("0000 1101 0", 53),     c("0000 0100 010", 54),   c("0000 0100 011", 55),
    c("0000 0101 0110", 56),  c("0000 0101 0111", 57),
    // LAST = 1
    c("0111", 58),            c("0000 1100 1", 59),     c("0000 0000 101", 60),   c("0011 11", 61),
    c("0000 0000 100", 62),   c("0011 10", 63),         c("0011 01", 64),         c("0011 00", 65),
    c("0010 011", 66),        c("0010 010", 67),        c("0010 001", 68),        c("0010 000", 69),
    c("0001 1010", 70),       c("0001 1001", 71),       c("0001 1000", 72),       c("0001 0111", 73),
    c("0001 0110", 74),       c("0001 0101", 75),       c("0001 0100", 76),       c("0001 0011", 77),
    c("0000 1100 0", 78),     c("0000 1011 1", 79),     c("0000 1011 0", 80),     c("0000 1010 1", 81),
    c("0000 1010 0", 82),     c("0000 1001 1", 83),     c("0000 1001 0", 84),     c("0000 1000 1", 85),
    c("0000 0001 11", 86),    c("0000 0001 10", 87),    c("0000 0001 01", 88),    c("0000 0001 00", 89),
    c("0000 0100 100", 90),   c("0000 0100 101", 91),   c("0000 0100 110", 92),   c("0000 0100 111", 93),
    c("0000 0101 1000", 94),  c("0000 0101 1001", 95),  c("0000 0101 1010", 96),  c("0000 0101 1011", 97),
    c("0000 0101 1100", 98),  c("0000 0101 1101", 99),  c("0000 0101 1110", 100), c("0000 0101 1111", 101),
    c("0000 011", kTcoefEscape),
};

// H.263 Table 11 - VLC table for MODB.
constexpr VLCCode kModb[] = {c("0", 0), c("10", 1), c("11", 2)};

// H.263 Annex I, Table I.1 - VLC for INTRA_MODE.
constexpr VLCCode kIntraMode[] = {c("0", 0), c("10", 1), c("11", 2)};

// clang-format on

// RUN/LEVEL structure of Table 16: for each LAST, the maximum LEVEL per RUN.
constexpr std::array<TcoefEntry, 102> make_tcoef_table() {
  std::array<TcoefEntry, 102> t{};
  constexpr uint8_t kMaxLevel0[27] = {12, 6, 4, 3, 3, 3, 3, 2, 2, 2, 2, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1};
  size_t i = 0;
  for (uint8_t run = 0; run < 27; ++run)
    for (uint8_t level = 1; level <= kMaxLevel0[run]; ++level) t[i++] = {0, run, level};
  for (uint8_t run = 0; run < 41; ++run) {
    const uint8_t max = run == 0 ? 3 : run == 1 ? 2 : 1;
    for (uint8_t level = 1; level <= max; ++level) t[i++] = {1, run, level};
  }
  return t;
}

// Annex I Table I.2: (LAST, RUN, |LEVEL|) per Table 16 symbol.
constexpr std::array<TcoefEntry, 102> kAic = {{
    // Table 16 symbols 0..57 (LAST = 0)
    {0, 0, 1},
    {0, 1, 1},
    {0, 3, 1},
    {0, 5, 1},
    {0, 7, 1},
    {0, 8, 1},
    {0, 9, 1},
    {0, 10, 1},
    {0, 11, 1},
    {0, 4, 3},
    {0, 9, 2},
    {0, 13, 1},
    {0, 0, 2},
    {0, 1, 2},
    {0, 1, 4},
    {0, 1, 5},
    {0, 1, 6},
    {0, 1, 7},
    {0, 0, 3},
    {0, 3, 2},
    {0, 2, 3},
    {0, 3, 4},
    {0, 0, 5},
    {0, 4, 2},
    {0, 3, 3},
    {0, 0, 4},
    {0, 5, 2},
    {0, 5, 3},
    {0, 2, 1},
    {0, 6, 2},
    {0, 0, 25},
    {0, 4, 1},
    {0, 7, 2},
    {0, 0, 24},
    {0, 0, 8},
    {0, 8, 2},
    {0, 0, 7},
    {0, 2, 4},
    {0, 0, 6},
    {0, 12, 1},
    {0, 0, 9},
    {0, 0, 23},
    {0, 2, 2},
    {0, 1, 3},
    {0, 6, 1},
    {0, 0, 10},
    {0, 0, 12},
    {0, 0, 11},
    {0, 0, 18},
    {0, 0, 17},
    {0, 0, 16},
    {0, 0, 15},
    {0, 0, 14},
    {0, 0, 13},
    {0, 0, 20},
    {0, 0, 19},
    {0, 0, 22},
    {0, 0, 21},
    // Table 16 symbols 58..101 (LAST = 1)
    {1, 0, 1},
    {1, 14, 1},
    {1, 20, 1},
    {1, 1, 1},
    {1, 19, 1},
    {1, 2, 1},
    {1, 3, 1},
    {1, 0, 2},
    {1, 5, 1},
    {1, 6, 1},
    {1, 4, 1},
    {1, 0, 3},
    {1, 9, 1},
    {1, 10, 1},
    {1, 11, 1},
    {1, 12, 1},
    {1, 13, 1},
    {1, 8, 1},
    {1, 7, 1},
    {1, 0, 4},
    {1, 17, 1},
    {1, 18, 1},
    {1, 16, 1},
    {1, 15, 1},
    {1, 2, 2},
    {1, 1, 2},
    {1, 0, 6},
    {1, 0, 5},
    {1, 4, 2},
    {1, 3, 2},
    {1, 1, 3},
    {1, 0, 7},
    {1, 2, 3},
    {1, 1, 4},
    {1, 0, 9},
    {1, 0, 8},
    {1, 21, 1},
    {1, 22, 1},
    {1, 23, 1},
    {1, 7, 2},
    {1, 6, 2},
    {1, 5, 2},
    {1, 3, 3},
    {1, 0, 10},
}};

VLC build(int bits, std::span<const VLCCode> codes) {
  VLC v;
  const int ret = vlc_init(v, bits, codes);
  ZARVO_ASSERT(ret >= 0);
  return v;
}

}  // namespace

const std::array<TcoefEntry, 102> kTcoefTable = make_tcoef_table();
const std::array<TcoefEntry, 102> kAicTable = kAic;

// clang-format off
const std::array<uint8_t, 64> kZigzag = {
     0,  1,  8, 16,  9,  2,  3, 10, 17, 24, 32, 25, 18, 11,  4,  5,
    12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13,  6,  7, 14, 21, 28,
    35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51,
    58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63,
};
const std::array<uint8_t, 64> kAltHorizontal = {
     0,  1,  2,  3,  8,  9, 16, 17, 10, 11,  4,  5,  6,  7, 15, 14,
    13, 12, 19, 18, 24, 25, 32, 33, 26, 27, 20, 21, 22, 23, 28, 29,
    30, 31, 34, 35, 40, 41, 48, 49, 42, 43, 36, 37, 38, 39, 44, 45,
    46, 47, 50, 51, 56, 57, 58, 59, 52, 53, 54, 55, 60, 61, 62, 63,
};
const std::array<uint8_t, 64> kAltVertical = {
     0,  8, 16, 24,  1,  9,  2, 10, 17, 25, 32, 40, 48, 56, 57, 49,
    41, 33, 26, 18,  3, 11,  4, 12, 19, 27, 34, 42, 50, 58, 35, 43,
    51, 59, 20, 28,  5, 13,  6, 14, 21, 29, 36, 44, 52, 60, 37, 45,
    53, 61, 22, 30,  7, 15, 23, 31, 38, 46, 54, 62, 39, 47, 55, 63,
};
// clang-format on

const TcoefCodes& tcoef_writer() {
  static const TcoefCodes t = [] {
    TcoefCodes c;
    std::memset(&c, -1, sizeof c);
    for (int table = 0; table < 2; ++table) {
      const auto& e = table ? kAicTable : kTcoefTable;
      for (size_t i = 0; i < e.size(); ++i) c.sym[table][e[i].last][e[i].run][e[i].level] = static_cast<int8_t>(i);
    }
    return c;
  }();
  return t;
}
static_assert(make_tcoef_table()[57].run == 26 && make_tcoef_table()[58].last == 1 &&
              make_tcoef_table()[101].run == 40);

std::span<const VLCCode> mcbpc_intra_codes() { return kMcbpcIntra; }
std::span<const VLCCode> mcbpc_inter_codes() { return kMcbpcInter; }
std::span<const VLCCode> cbpy_codes() { return kCbpy; }
std::span<const VLCCode> mvd_codes() { return kMvd; }
std::span<const VLCCode> tcoef_codes() { return kTcoef; }
std::span<const VLCCode> modb_codes() { return kModb; }
std::span<const VLCCode> intra_mode_codes() { return kIntraMode; }

const Tables& tables() {
  static const Tables t{
      build(6, kMcbpcIntra), build(7, kMcbpcInter), build(6, kCbpy),      build(9, kMvd),
      build(9, kTcoef),      build(2, kModb),       build(2, kIntraMode),
  };
  return t;
}

int mba_length(int mb_count) {
  // Table K.2: 1-48, 49-99, 100-396, 397-1584, 1585-6336, 6337-9216 macroblocks.
  if (mb_count <= 48) return 6;
  if (mb_count <= 99) return 7;
  if (mb_count <= 396) return 9;
  if (mb_count <= 1584) return 11;
  if (mb_count <= 6336) return 13;
  return 14;
}

}  // namespace zarvo::h263
