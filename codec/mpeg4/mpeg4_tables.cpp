/*
 * Holds the constant MPEG-4 code lists and turns them, along with the shared ones, into lookup
 * tables, then uses those tables to read and write coefficient events. The three accessors near
 * the end build their tables on first call and return a reference to the same object afterwards.
 * The coefficient tables carry both directions: a lookup by the next stream bits for reading, and
 * indexes by last, run and level for writing. The writer tries a table code first, then the two
 * short escapes, and falls back to the fixed-length one. Reader and writer depend on the same lmax
 * and rmax, so an edit to a code list changes both together.
 */
#include "codec/mpeg4/mpeg4_tables.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "util/error.h"
#include "util/log.h"

namespace zarvo::mpeg4 {

// clang-format off
// ISO/IEC 14496-2 Table B-16 -- VLC table for intra TCOEF.
//   code (sign bit not included), length, LAST, RUN, |LEVEL|
const std::array<TcoefCode, kTcoefCount> kIntraTcoef = {{
    // LAST = 0, RUN = 0, LEVEL 1..27
    {0x2, 2, 0, 0, 1},   {0x6, 3, 0, 0, 2},   {0xf, 4, 0, 0, 3},   {0xd, 5, 0, 0, 4},
    {0xc, 5, 0, 0, 5},   {0x15, 6, 0, 0, 6},  {0x13, 6, 0, 0, 7},  {0x12, 6, 0, 0, 8},
    {0x17, 7, 0, 0, 9},  {0x1f, 8, 0, 0, 10}, {0x1e, 8, 0, 0, 11}, {0x1d, 8, 0, 0, 12},
    {0x25, 9, 0, 0, 13}, {0x24, 9, 0, 0, 14}, {0x23, 9, 0, 0, 15}, {0x21, 9, 0, 0, 16},
    {0x21, 10, 0, 0, 17}, {0x20, 10, 0, 0, 18}, {0xf, 10, 0, 0, 19}, {0xe, 10, 0, 0, 20},
    {0x7, 11, 0, 0, 21}, {0x6, 11, 0, 0, 22}, {0x20, 11, 0, 0, 23}, {0x21, 11, 0, 0, 24},
    {0x50, 12, 0, 0, 25}, {0x51, 12, 0, 0, 26}, {0x52, 12, 0, 0, 27},
    // RUN = 1, LEVEL 1..10
    {0xe, 4, 0, 1, 1},   {0x14, 6, 0, 1, 2},  {0x16, 7, 0, 1, 3},  {0x1c, 8, 0, 1, 4},
    {0x20, 9, 0, 1, 5},  {0x1f, 9, 0, 1, 6},  {0xd, 10, 0, 1, 7},  {0x22, 11, 0, 1, 8},
    {0x53, 12, 0, 1, 9}, {0x55, 12, 0, 1, 10},
    // RUN = 2..9
    {0xb, 5, 0, 2, 1},   {0x15, 7, 0, 2, 2},  {0x1e, 9, 0, 2, 3},  {0xc, 10, 0, 2, 4},
    {0x56, 12, 0, 2, 5},
    {0x11, 6, 0, 3, 1},  {0x1b, 8, 0, 3, 2},  {0x1d, 9, 0, 3, 3},  {0xb, 10, 0, 3, 4},
    {0x10, 6, 0, 4, 1},  {0x22, 9, 0, 4, 2},  {0xa, 10, 0, 4, 3},
    {0xd, 6, 0, 5, 1},   {0x1c, 9, 0, 5, 2},  {0x8, 10, 0, 5, 3},
    {0x12, 7, 0, 6, 1},  {0x1b, 9, 0, 6, 2},  {0x54, 12, 0, 6, 3},
    {0x14, 7, 0, 7, 1},  {0x1a, 9, 0, 7, 2},  {0x57, 12, 0, 7, 3},
    {0x19, 8, 0, 8, 1},  {0x9, 10, 0, 8, 2},
    {0x18, 8, 0, 9, 1},  {0x23, 11, 0, 9, 2},
    // RUN = 10..14, LEVEL 1
    {0x17, 8, 0, 10, 1}, {0x19, 9, 0, 11, 1}, {0x18, 9, 0, 12, 1}, {0x7, 10, 0, 13, 1},
    {0x58, 12, 0, 14, 1},
    // LAST = 1, RUN = 0, LEVEL 1..8
    {0x7, 4, 1, 0, 1},   {0xc, 6, 1, 0, 2},   {0x16, 8, 1, 0, 3},  {0x17, 9, 1, 0, 4},
    {0x6, 10, 1, 0, 5},  {0x5, 11, 1, 0, 6},  {0x4, 11, 1, 0, 7},  {0x59, 12, 1, 0, 8},
    // RUN = 1..6
    {0xf, 6, 1, 1, 1},   {0x16, 9, 1, 1, 2},  {0x5, 10, 1, 1, 3},
    {0xe, 6, 1, 2, 1},   {0x4, 10, 1, 2, 2},
    {0x11, 7, 1, 3, 1},  {0x24, 11, 1, 3, 2},
    {0x10, 7, 1, 4, 1},  {0x25, 11, 1, 4, 2},
    {0x13, 7, 1, 5, 1},  {0x5a, 12, 1, 5, 2},
    {0x15, 8, 1, 6, 1},  {0x5b, 12, 1, 6, 2},
    // RUN = 7..20, LEVEL 1
    {0x14, 8, 1, 7, 1},  {0x13, 8, 1, 8, 1},  {0x1a, 8, 1, 9, 1},  {0x15, 9, 1, 10, 1},
    {0x14, 9, 1, 11, 1}, {0x13, 9, 1, 12, 1}, {0x12, 9, 1, 13, 1}, {0x11, 9, 1, 14, 1},
    {0x26, 11, 1, 15, 1}, {0x27, 11, 1, 16, 1}, {0x5c, 12, 1, 17, 1}, {0x5d, 12, 1, 18, 1},
    {0x5e, 12, 1, 19, 1}, {0x5f, 12, 1, 20, 1},
}};

// ISO/IEC 14496-2 Table B-13 -- dct_dc_size_luminance 0..12.
const std::array<VLCCode, 13> kDcSizeLum = {{
    {0x3, 3, 0}, {0x3, 2, 1}, {0x2, 2, 2}, {0x2, 3, 3}, {0x1, 3, 4}, {0x1, 4, 5}, {0x1, 5, 6},
    {0x1, 6, 7}, {0x1, 7, 8}, {0x1, 8, 9}, {0x1, 9, 10}, {0x1, 10, 11}, {0x1, 11, 12},
}};

// ISO/IEC 14496-2 Table B-14 -- dct_dc_size_chrominance 0..12.
const std::array<VLCCode, 13> kDcSizeChrom = {{
    {0x3, 2, 0}, {0x2, 2, 1}, {0x1, 2, 2}, {0x1, 3, 3}, {0x1, 4, 4}, {0x1, 5, 5}, {0x1, 6, 6},
    {0x1, 7, 7}, {0x1, 8, 8}, {0x1, 9, 9}, {0x1, 10, 10}, {0x1, 11, 11}, {0x1, 12, 12},
}};

// ISO/IEC 14496-2 Table B-3 -- MODB: "1" (no mb_type, no cbpb), "01" (mb_type), "00" (mb_type, cbpb).
const std::array<VLCCode, 3> kModb = {{{0x1, 1, 0}, {0x1, 2, 1}, {0x0, 2, 2}}};

// ISO/IEC 14496-2 Table B-4 -- MBTYPES in B-VOPs: direct, interpolate, backward, forward.
const std::array<VLCCode, 4> kBMbType = {{{0x1, 1, 0}, {0x1, 2, 1}, {0x1, 3, 2}, {0x1, 4, 3}}};

// ISO/IEC 14496-2 Table B-33 -- dmv_length of warping_mv_code(), 0..14.
const std::array<VLCCode, 15> kDmvLength = {{
    {0x0, 2, 0},    {0x2, 3, 1},    {0x3, 3, 2},     {0x4, 3, 3},     {0x5, 3, 4},
    {0x6, 3, 5},    {0xe, 4, 6},    {0x1e, 5, 7},    {0x3e, 6, 8},    {0x7e, 7, 9},
    {0xfe, 8, 10},  {0x1fe, 9, 11}, {0x3fe, 10, 12}, {0x7fe, 11, 13}, {0xffe, 12, 14},
}};
// clang-format on

namespace {

void build(VLC& vlc, std::span<const VLCCode> codes) {
  if (vlc_init(vlc, kVlcBits, codes) < 0) {
    // The tables are constants: a failure is a defect of this file.
    assert_failed("vlc_init(vlc, kVlcBits, codes) >= 0", __FILE__, __LINE__);
  }
}

// Expands a code list into a table indexed by the next f.bits bits, where f.bits is the longest
// code length. Entries that no code reaches keep length 0, which FlatVlc::read reports as -1. The
// codes must be prefix-free, or a later one would overwrite part of an earlier one's range.
FlatVlc flat(std::span<const VLCCode> codes) {
  FlatVlc f;
  for (const VLCCode& c : codes) f.bits = std::max<int>(f.bits, c.len);
  f.table.assign(size_t{1} << f.bits, FlatVlc::Entry{-1, 0});
  for (const VLCCode& c : codes) {
    // A code shorter than f.bits owns every index that begins with it. In kModb the longest code
    // has 2 bits, so "1" fills entries 2 and 3, while "01" and "00" fill one entry each.
    const uint32_t first = c.code << (f.bits - c.len);
    for (uint32_t j = 0; j < (1u << (f.bits - c.len)); ++j)
      f.table[first + j] = FlatVlc::Entry{static_cast<int8_t>(c.sym), c.len};
  }
  return f;
}

Mpeg4Vlcs make_vlcs() {
  Mpeg4Vlcs v;
  build(v.mcbpc_intra, kMcbpcIntra);
  build(v.mcbpc_inter, mpeg4_mcbpc_inter());
  build(v.cbpy, kCbpy);
  build(v.mvd, kMvd);
  build(v.dc_lum, kDcSizeLum);
  build(v.dc_chrom, kDcSizeChrom);
  build(v.modb, kModb);
  build(v.b_mb_type, kBMbType);
  build(v.dmv_length, kDmvLength);
  // The one-level forms come from the same lists as the tables above, so both give the same
  // symbols. dmv_length has no one-level form.
  v.f_mcbpc_intra = flat(kMcbpcIntra);
  v.f_mcbpc_inter = flat(mpeg4_mcbpc_inter());
  v.f_cbpy = flat(kCbpy);
  v.f_mvd = flat(kMvd);
  v.f_dc_lum = flat(kDcSizeLum);
  v.f_dc_chrom = flat(kDcSizeChrom);
  v.f_modb = flat(kModb);
  v.f_b_mb_type = flat(kBMbType);
  return v;
}

TcoefTable make_tcoef(const std::array<TcoefCode, kTcoefCount>& t) {
  std::vector<RLEntry> tab(1u << kRLBits, RLEntry{0, 0, 0, kRLInvalid, 0});
  // Fills all 13-bit windows that start with the given prefix. Intra code 0x2 of length 2 with
  // sign 0 becomes prefix 4 of length 3, which covers entries 4096 to 5119.
  auto fill = [&](uint32_t prefix, int len, RLEntry e) {
    const uint32_t first = prefix << (kRLBits - len);
    for (uint32_t j = 0; j < (1u << (kRLBits - len)); ++j) tab[first + j] = e;
  };
  TcoefTable out{};
  out.codes = &t;
  // Setting every byte to 0xFF yields -1 in the int8_t and the int16_t arrays alike. lmax stays
  // zero, its own mark for a missing code.
  std::memset(out.rmax, -1, sizeof out.rmax);
  std::memset(out.index, -1, sizeof out.index);
  for (size_t i = 0; i < t.size(); ++i) {
    const TcoefCode& k = t[i];
    // The sign bit follows the code, so both signs get entries and one lookup returns the signed
    // level.
    for (uint32_t sign = 0; sign < 2; ++sign)
      fill((static_cast<uint32_t>(k.code) << 1) | sign, k.len + 1,
           RLEntry{static_cast<uint8_t>(k.len + 1), k.last, k.run, kRLEvent,
                   static_cast<int8_t>(sign ? -k.level : k.level)});
    out.lmax[k.last][k.run] = std::max(out.lmax[k.last][k.run], k.level);
    out.rmax[k.last][k.level] = std::max<int8_t>(out.rmax[k.last][k.level], static_cast<int8_t>(k.run));
    out.index[k.last][k.run][k.level] = static_cast<int16_t>(i);
  }
  fill(kTcoefEscapeCode.code, kTcoefEscapeCode.len, RLEntry{kTcoefEscapeCode.len, 0, 0, kRLEscape, 0});
  // Precomputes, for every 12-bit window, how many whole events it starts with. The walk stops
  // after an event with LAST set, because the bits behind it no longer belong to the block.
  for (uint32_t v = 0; v < (1u << kRLMultiBits); ++v) {
    int pos = 0, runsum = 0, count = 0, last = 0;
    while (!last) {
      // Drops the bits already used and aligns the rest to the 13-bit lookup, with zeros shifted
      // in at the end. Those zeros are not stream bits, so the length check below rejects any
      // event that would reach into them.
      const uint32_t window = ((v << pos) << (kRLBits - kRLMultiBits)) & ((1u << kRLBits) - 1);
      const RLEntry e = tab[window];
      if (e.kind != kRLEvent || pos + e.len > kRLMultiBits) break;
      pos += e.len;
      // An event moves the scan position past its zeros and its own coefficient, hence run + 1.
      // The intra window 100100100100 holds four events of run 0, giving 12 bits and a runsum of
      // 4.
      runsum += e.run + 1;
      ++count;
      last = e.last;
    }
    // pos stays 0 when the window starts with an escape, an invalid code or a 13-bit event;
    // short_event_runs then leaves that event to the general path.
    out.multi[v] = RLMulti{static_cast<uint8_t>(pos), static_cast<uint8_t>(runsum), static_cast<uint8_t>(last),
                           static_cast<uint8_t>(count)};
  }
  // The table may be moved out only now, since the loop above still reads it.
  out.lut = std::move(tab);
  return out;
}

}  // namespace

const TcoefTable& tcoef_intra_table() {
  static const TcoefTable t = make_tcoef(kIntraTcoef);
  return t;
}

const TcoefTable& tcoef_inter_table() {
  static const TcoefTable t = make_tcoef(kInterTcoef);
  return t;
}

const Mpeg4Vlcs& mpeg4_vlcs() {
  static const Mpeg4Vlcs v = make_vlcs();
  return v;
}

int read_tcoef_levels(BitReader& gb, const TcoefTable& t, int i, int16_t* lv, const void* log, int mb_x, int mb_y) {
  return tcoef_detail::read_tcoef<true>(gb, t, i, lv, log, mb_x, mb_y);
}

// One event with the shortest code: the table's, escape type 1 (LEVEL less
// LMAX), type 2 (RUN less RMAX + 1), or type 3 (fixed length, 30 bits).
void write_tcoef_event(BitWriter& w, const TcoefTable& t, int last, int run, int level) {
  const int a = std::abs(level);
  const uint32_t sign = level < 0 ? 1 : 0;
  // An event found in the table has a level within lmax and a run within rmax, so neither short
  // escape could apply to it.
  if (const TcoefCode* c = t.code(last, run, a)) {
    w.write(c->len + 1, (static_cast<uint32_t>(c->code) << 1) | sign);
    return;
  }
  const TcoefCode* best = nullptr;
  // 30 is the length of the type 3 form, so a short escape has to beat it. On a tie between types
  // 1 and 2, type 1 stays.
  int best_len = 30, prefix = 0, prefix_len = 0;
  // Intra example: last 0, run 0, level 30 has lmax 27, so the code for level 3 is sent, 13 bits
  // in all. The reader adds 27 back with the level's sign.
  if (const int lmax = t.lmax[last][run]; lmax && a > lmax)
    if (const TcoefCode* c = t.code(last, run, a - lmax); c && 8 + c->len + 1 < best_len) {
      best = c;
      best_len = 8 + c->len + 1;
      prefix = 0x6;  // 0000011 0
      prefix_len = 8;
    }
  // The bound keeps a inside rmax. Intra example: last 0, run 16, level 1 has rmax 14, so run 1 is
  // sent and the reader adds 15 back.
  if (a < TcoefTable::kMaxLevel)
    if (const int rmax = t.rmax[last][a]; rmax >= 0 && run > rmax)
      if (const TcoefCode* c = t.code(last, run - rmax - 1, a); c && 9 + c->len + 1 < best_len) {
        best = c;
        best_len = 9 + c->len + 1;
        prefix = 0xE;  // 0000011 10
        prefix_len = 9;
      }
  if (best) {
    w.write(prefix_len, static_cast<uint32_t>(prefix));
    w.write(best->len + 1, (static_cast<uint32_t>(best->code) << 1) | sign);
    return;
  }
  w.write(9, 0xF);  // 0000011 11
  w.write(1, static_cast<uint32_t>(last));
  // The run has to fit 6 bits, 0 to 63. The single 1 bits around the level are the markers that
  // read_tcoef checks.
  w.write(6, static_cast<uint32_t>(run));
  w.write(1, 1);
  w.write_signed(12, level);
  w.write(1, 1);
}

// The events of scan positions first..63 of lv; at least one is not zero.
void write_tcoef_events(BitWriter& w, const TcoefTable& t, const int16_t* lv, int first) {
  // Each event picks its form independently, so one block can mix table codes and escapes.
  for_each_tcoef_event(lv, first, [&](bool last, int run, int level) { write_tcoef_event(w, t, last, run, level); });
}

}  // namespace zarvo::mpeg4
