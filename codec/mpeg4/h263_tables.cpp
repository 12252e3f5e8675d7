/*
 * Turns code lists written as bit strings into the forms that the H.263 reader and writer use.
 * Codewords become VLCCode entries at compile time through b and c, and build expands the lists,
 * both local and shared with MPEG-4, into lookup tables on the first call to tables(). The
 * coefficient events take a second path: two 102-row tables map a symbol to its LAST, RUN and
 * level, and tcoef_writer inverts both so that an encoder can go from an event back to the symbol.
 */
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
    // Any character other than a space adds one bit, so leading zeros count towards the length:
    // "0001" has value 1 and length 4.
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
// H.263 Table 11 - VLC table for MODB.
constexpr VLCCode kModb[] = {c("0", 0), c("10", 1), c("11", 2)};

// H.263 Annex I, Table I.1 - VLC for INTRA_MODE.
constexpr VLCCode kIntraMode[] = {c("0", 0), c("10", 1), c("11", 2)};

// clang-format on

// LAST, RUN, |LEVEL| of the rows of Table 16.
std::array<TcoefEntry, 102> events_of(const std::array<mpeg4::TcoefCode, mpeg4::kTcoefCount>& t) {
  std::array<TcoefEntry, 102> e{};
  for (size_t i = 0; i < e.size(); ++i) e[i] = TcoefEntry{t[i].last, t[i].run, t[i].level};
  return e;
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

// The first argument is the index width of the lookup table in bits. A rejected code list trips
// the assertion here.
VLC build(int bits, std::span<const VLCCode> codes) {
  VLC v;
  const int ret = vlc_init(v, bits, codes);
  ZARVO_ASSERT(ret >= 0);
  return v;
}

}  // namespace

// Computed at run time because events_of is not constexpr. tcoef_writer reads it, so the first
// call there must come after this initialisation.
const std::array<TcoefEntry, 102> kTcoefTable = events_of(mpeg4::kInterTcoef);
const std::array<TcoefEntry, 102> kAicTable = kAic;

const TcoefCodes& tcoef_writer() {
  static const TcoefCodes t = [] {
    TcoefCodes c;
    // Filling with 0xFF bytes sets each int8_t to -1, the mark for an event without a code.
    std::memset(&c, -1, sizeof c);
    for (int table = 0; table < 2; ++table) {
      const auto& e = table ? kAicTable : kTcoefTable;
      // Row 9 of kAicTable is {0, 4, 3}, so sym[1][0][4][3] becomes 9. Symbols up to 101 fit in
      // int8_t, and level 25 lands in the last slot of its row.
      for (size_t i = 0; i < e.size(); ++i) c.sym[table][e[i].last][e[i].run][e[i].level] = static_cast<int8_t>(i);
    }
    return c;
  }();
  return t;
}
std::span<const VLCCode> tcoef_codes() {
  // Static storage keeps the returned span valid after the call.
  static const std::array<VLCCode, mpeg4::kTcoefCount + 1> codes = mpeg4::tcoef_codes(mpeg4::kInterTcoef);
  return codes;
}
std::span<const VLCCode> modb_codes() { return kModb; }
std::span<const VLCCode> intra_mode_codes() { return kIntraMode; }

const Tables& tables() {
  // The initialisers are positional and the members share one type, so their order must match
  // struct Tables; the compiler would not notice a swap.
  static const Tables t{
      build(6, mpeg4::kMcbpcIntra), build(7, mpeg4::kMcbpcInter), build(6, mpeg4::kCbpy),
      build(9, mpeg4::kMvd),        build(9, tcoef_codes()),      build(2, kModb),
      build(2, kIntraMode),
  };
  return t;
}

// A 176x144 picture has 11 * 9 = 99 macroblocks and gets 7 bits, while 352x288 has 22 * 18 = 396
// and gets 9. Counts above 6336 all give 14.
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
