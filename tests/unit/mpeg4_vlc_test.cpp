// MPEG-4 Part 2 VLC tables (ISO/IEC 14496-2 Annex B) both ways, the TCOEF
// lookups against a bit-by-bit decoder, and the motion vector code writer.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "bit_string.h"
#include "codec/mpeg4/mpeg4_tables.h"
#include "codec/mpeg4/shared_motion.h"
#include "log_capture.h"
#include "param_name.h"

namespace zarvo::mpeg4 {
namespace {

using testing_support::code_bits;
using testing_support::LogCapture;

// Bytes holding `bits` (a string of '0'/'1') followed by zero padding.
std::vector<uint8_t> pack(const std::string& bits) { return testing_support::BitString().str(bits).bytes(16); }

struct NamedTable {
  const char* name;
  std::span<const VLCCode> codes;
  const VLC* vlc;
};

std::vector<NamedTable> all_tables() {
  const Mpeg4Vlcs& v = mpeg4_vlcs();
  return {{"B-6 mcbpc I", kMcbpcIntra, &v.mcbpc_intra},
          {"B-7 mcbpc P", mpeg4_mcbpc_inter(), &v.mcbpc_inter},
          {"B-8 cbpy", kCbpy, &v.cbpy},
          {"B-12 mvd", kMvd, &v.mvd},
          {"B-13 dc lum", kDcSizeLum, &v.dc_lum},
          {"B-14 dc chrom", kDcSizeChrom, &v.dc_chrom},
          {"B-3 modb", kModb, &v.modb},
          {"B-4 B mb_type", kBMbType, &v.b_mb_type},
          {"B-33 dmv_length", kDmvLength, &v.dmv_length}};
}

class Mpeg4Table : public ::testing::TestWithParam<int> {};

// Every code decodes to its symbol consuming exactly its length, and the
// copy-through writer reproduces the code's bits.
TEST_P(Mpeg4Table, EveryCodeBothWays) {
  const NamedTable t = all_tables()[static_cast<size_t>(GetParam())];
  std::set<int> syms;
  for (const VLCCode& c : t.codes) {
    const std::string bits = code_bits(c.code, c.len);
    const auto data = pack(bits + "1");  // a 1 after the code: no code may read into it unnoticed
    uint8_t out[16] = {};
    BitWriter w;
    w.start(out, sizeof out);
    BitReader gb;
    ASSERT_EQ(gb.init(data.data(), static_cast<int>(bits.size() + 1 + 7) / 8), 0);
    gb.pb = &w;
    EXPECT_EQ(gb.get_vlc(*t.vlc, kVlcDepth), c.sym) << t.name << " code " << bits;
    EXPECT_EQ(gb.bits_count(), c.len) << t.name << " code " << bits;
    w.flush();
    EXPECT_EQ(std::memcmp(out, data.data(), static_cast<size_t>(c.len) / 8), 0) << t.name;
    EXPECT_TRUE(syms.insert(c.sym).second) << t.name << ": symbol " << c.sym << " twice";
  }
}

INSTANTIATE_TEST_SUITE_P(AnnexB, Mpeg4Table, ::testing::Range(0, 9), [](const ::testing::TestParamInfo<int>& i) {
  return testing_support::name_part(all_tables()[static_cast<size_t>(i.param)].name);
});

TEST(Mpeg4Tables, ShapesOfTheTransribedTables) {
  // Kraft sums: what is left over are the codes the standards leave unused.
  auto kraft = [](std::span<const VLCCode> codes) {
    double k = 0;
    for (const VLCCode& c : codes) k += 1.0 / static_cast<double>(1u << c.len);
    return k;
  };
  EXPECT_DOUBLE_EQ(kraft(mpeg4_mcbpc_inter()), 1.0 - 1.0 / 512);  // 000000000 starts the H.263 extension codes
  EXPECT_DOUBLE_EQ(kraft(kCbpy), 1.0 - 2.0 / 64);         // 000000 and 000001 are unused
  EXPECT_DOUBLE_EQ(kraft(kMvd), 1.0 - 2.0 / 4096);
  EXPECT_DOUBLE_EQ(kraft(kModb), 1.0);
  // Tables B-16 and B-17 use the same code words for different events.
  std::set<std::pair<int, int>> inter, intra;
  for (const TcoefCode& c : kInterTcoef) inter.insert({c.code, c.len});
  for (const TcoefCode& c : kIntraTcoef) intra.insert({c.code, c.len});
  EXPECT_EQ(inter.size(), static_cast<size_t>(kTcoefCount));
  EXPECT_EQ(inter, intra);
  // Table B-16: the maximum level per run of ISO/IEC 14496-2 Table B-19 (LAST = 0).
  int lmax[64] = {};
  for (const TcoefCode& c : kIntraTcoef)
    if (!c.last) lmax[c.run] = std::max<int>(lmax[c.run], c.level);
  const int expect[15] = {27, 10, 5, 4, 3, 3, 3, 3, 2, 2, 1, 1, 1, 1, 1};
  for (int r = 0; r < 15; ++r) EXPECT_EQ(lmax[r], expect[r]) << "run " << r;
}

// Bit-by-bit reference decoding of one TCOEF event (code + sign).
bool slow_event(const std::array<TcoefCode, kTcoefCount>& t, const std::string& bits, size_t pos, int* len, int* last,
                int* run, bool* escape) {
  for (int l = 1; l <= 12 && pos + l <= bits.size(); ++l) {
    const std::string prefix = bits.substr(pos, static_cast<size_t>(l));
    if (prefix == "0000011") {
      *escape = true;
      *len = 7;
      return true;
    }
    for (const TcoefCode& c : t)
      if (c.len == l && code_bits(c.code, c.len) == prefix) {
        *escape = false;
        *len = l + 1;
        *last = c.last;
        *run = c.run;
        return true;
      }
  }
  return false;
}

class Mpeg4Tcoef : public ::testing::TestWithParam<bool> {};

TEST_P(Mpeg4Tcoef, EveryEventThroughTheLookups) {
  const bool intra = GetParam();
  const auto& t = intra ? kIntraTcoef : kInterTcoef;
  const TcoefTable& rl = intra ? tcoef_intra_table() : tcoef_inter_table();
  for (const TcoefCode& c : t) {
    for (int sign = 0; sign < 2; ++sign) {
      const std::string bits = code_bits(c.code, c.len) + (sign ? "1" : "0") + "0101010101010";
      const auto data = pack(bits);
      BitReader gb;
      ASSERT_EQ(gb.init(data.data(), 8), 0);
      const RLEntry e = rl.lookup(gb.show_bits(kRLBits));
      EXPECT_EQ(e.kind, kRLEvent);
      EXPECT_EQ(e.len, c.len + 1);
      EXPECT_EQ(e.last, c.last);
      EXPECT_EQ(e.run, c.run);
      EXPECT_EQ(e.level, sign ? -c.level : c.level);
    }
  }
  const auto esc = pack(
      "0000011"
      "000000");
  BitReader gb;
  ASSERT_EQ(gb.init(esc.data(), 4), 0);
  EXPECT_EQ(rl.lookup(gb.show_bits(kRLBits)).kind, kRLEscape);
  const auto bad = pack("000000000000");
  ASSERT_EQ(gb.init(bad.data(), 4), 0);
  EXPECT_EQ(rl.lookup(gb.show_bits(kRLBits)).kind, kRLInvalid);
}

// The multi-event table agrees with event-by-event decoding on random bits.
TEST_P(Mpeg4Tcoef, MultiEventLookupMatchesSlowDecoder) {
  const bool intra = GetParam();
  const auto& t = intra ? kIntraTcoef : kInterTcoef;
  const TcoefTable& rl = intra ? tcoef_intra_table() : tcoef_inter_table();
  std::mt19937 rng(7);
  for (int trial = 0; trial < 3000; ++trial) {
    std::string bits;
    for (int i = 0; i < 12; ++i) bits += (rng() & 3) ? ((rng() & 1) ? '1' : '0') : '0';
    bits += "1111111111111";
    const auto data = pack(bits);
    BitReader gb;
    ASSERT_EQ(gb.init(data.data(), 4), 0);
    const RLMulti m = rl.multi[gb.show_bits(kRLMultiBits)];
    size_t pos = 0;
    int runsum = 0, count = 0, last = 0;
    while (!last) {
      int len = 0, l = 0, run = 0;
      bool escape = false;
      if (!slow_event(t, bits, pos, &len, &l, &run, &escape) || escape || pos + len > 12) break;
      pos += static_cast<size_t>(len);
      runsum += run + 1;
      ++count;
      last = l;
    }
    EXPECT_EQ(m.bits, pos) << bits;
    EXPECT_EQ(m.count, count) << bits;
    EXPECT_EQ(m.runsum, runsum) << bits;
    EXPECT_EQ(m.last, last) << bits;
  }
}

INSTANTIATE_TEST_SUITE_P(InterIntra, Mpeg4Tcoef, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "Intra" : "Inter"; });

std::string written(int diff, int f_code) {
  return testing_support::written_bits([&](BitWriter& w) { mv_write_difference(w, diff, f_code); });
}

struct WriteCase {
  int diff, f_code;
  const char* bits;
};

class Mpeg4MvWriter : public ::testing::TestWithParam<WriteCase> {};

TEST_P(Mpeg4MvWriter, CodeOfADifference) { EXPECT_EQ(written(GetParam().diff, GetParam().f_code), GetParam().bits); }

INSTANTIATE_TEST_SUITE_P(Differences, Mpeg4MvWriter,
                         ::testing::Values(WriteCase{0, 1, "1"}, WriteCase{1, 1, "010"}, WriteCase{-1, 1, "011"},
                                           WriteCase{32, 1, "0000000000101"},  // wraps to -32: magnitude 32, sign 1
                                           WriteCase{-32, 1, "0000000000101"}, WriteCase{64, 1, "1"},  // wraps to 0
                                           WriteCase{5, 2, "000100"},  // magnitude 3 "0001", sign 0, residual 0
                                           WriteCase{-5, 2, "000110"}, WriteCase{6, 2, "000101"}),
                         [](const ::testing::TestParamInfo<WriteCase>& i) {
                           return "diff_" + testing_support::name_part(i.param.diff) + "_fcode" +
                                  std::to_string(i.param.f_code);
                         });

// Every difference of every code size re-decodes to itself (within the
// range -2^(4+f) .. 2^(4+f)-1).
TEST(Mpeg4MvWriter, EveryDifferenceDecodesBack) {
  for (int f = 1; f <= 7; ++f) {
    const int range = 1 << (4 + f);
    for (int d = -range; d < range; ++d) {
      const std::string bits = written(d, f);
      const auto data = pack(bits);
      StreamState s;
      ASSERT_EQ(s.gb.init(data.data(), static_cast<int>(data.size()) - 8), 0);
      EXPECT_EQ(mv_decode_plain(s, 0, f), d) << "f " << f;
      EXPECT_EQ(s.gb.bits_count(), static_cast<int>(bits.size())) << "f " << f << " d " << d;
    }
  }
}

TEST(Mpeg4MvWriter, DecodedVectorsWrapAroundThePredictor) {
  // f = 1: predictor 30 plus difference 5 leaves the range and wraps to -29.
  const auto data = pack(written(5, 1));
  StreamState s;
  ASSERT_EQ(s.gb.init(data.data(), 4), 0);
  EXPECT_EQ(mv_decode_plain(s, 30, 1), 35 - 64);
  const auto bad = pack("000000000000000");
  ASSERT_EQ(s.gb.init(bad.data(), 4), 0);
  EXPECT_EQ(mv_decode_plain(s, 0, 1), kMvInvalid);
}

TEST(Mpeg4Info, StringsOfTheFlagSets) {
  struct Case {
    uint32_t flags;
    const char* text;
  };
  const Case cases[] = {
      {0x1, "I         "},    {0x201, "I      a  "},           {0x3008, "   F f    "},  {0x3040, "   4 f    "},
      {0x3090, "   H f  i "}, {0x3408, "   FGf    "},          {0x3808, "   F f   S"},  {0x3C08, "   FGf   S"},
      {0xF108, "D  F fb   "}, {0xF900 | 0xF108, "D  F fb  S"}, {0x3F100, "Dcq  fb   "}, {0xC008, "   F  b   "}};
  for (const Case& c : cases) {
    char out[11];
    info_string(c.flags, out);
    EXPECT_STREQ(out, c.text) << std::hex << c.flags;
  }
}

}  // namespace
}  // namespace zarvo::mpeg4

namespace zarvo::mpeg4 {
namespace {

// One TCOEF event (LAST = 1) written with the shortest code (ISO/IEC 14496-2
// 7.4.1.3), its bits, and what a reader takes from them.
struct EventCase {
  bool intra;
  int last, run, level;
  int bits;          // length of the code written
  const char* mode;  // "table", "esc1", "esc2", "esc3"
};

class Mpeg4EventWriter : public ::testing::TestWithParam<EventCase> {};

TEST_P(Mpeg4EventWriter, ShortestCodeReadsBack) {
  const EventCase& c = GetParam();
  const TcoefTable& t = c.intra ? tcoef_intra_table() : tcoef_inter_table();
  uint8_t out[32] = {};
  BitWriter w;
  w.start(out, sizeof out);
  write_tcoef_event(w, t, c.last, c.run, c.level);
  const int n = w.bits_count();
  w.flush();
  EXPECT_EQ(n, c.bits);
  const std::string mode = n < 8 || (out[0] != 0x06 && out[0] != 0x07) ? "table"
                           : out[0] == 0x06                            ? "esc1"
                           : (out[1] & 0x80) == 0                      ? "esc2"
                                                                       : "esc3";
  // A table code never starts with 0000011; the escapes do.
  EXPECT_EQ(mode, c.mode);
  BitReader r;
  ASSERT_GE(r.init(out, sizeof out - 16), 0);
  int16_t lv[64] = {};
  ASSERT_EQ(read_tcoef_levels(r, t, 0, lv, nullptr, 0, 0), 0);  // a LAST event ends the block
  EXPECT_EQ(lv[c.run], c.level);
  EXPECT_EQ(static_cast<int>(r.index), n);
}

INSTANTIATE_TEST_SUITE_P(Modes, Mpeg4EventWriter,
                         ::testing::Values(
                             // Table B-17: LAST 0, RUN 0, LEVEL 1 is "10" + sign.
                             EventCase{false, 1, 0, 1, 5, "table"}, EventCase{false, 1, 0, -3, 12, "table"},
                             // LMAX(1, 0) = 3 in Table B-17: level 4 is level 1 after escape type 1 (8 + 4 + 1 bits).
                             EventCase{false, 1, 0, 4, 13, "esc1"}, EventCase{false, 1, 0, -6, 20, "esc1"},
                             // RMAX(1, 1) = 40: run 41 is run 0 after escape type 2 (9 + 4 + 1 bits).
                             EventCase{false, 1, 41, 1, 14, "esc2"},
                             // Beyond both offsets: fixed length.
                             EventCase{false, 1, 0, 300, 30, "esc3"}, EventCase{false, 1, 63, -2047, 30, "esc3"},
                             EventCase{false, 1, 20, 2047, 30, "esc3"},
                             // Table B-16 (intra): LMAX(1, 0) = 8; level 9 is level 1 of escape 1.
                             EventCase{true, 1, 0, 9, 13, "esc1"}, EventCase{true, 1, 0, 27, 30, "esc3"},
                             // RMAX(1, 1) = 20 in Table B-16: run 21 escapes to run 0.
                             EventCase{true, 1, 21, -1, 14, "esc2"}),
                         [](const ::testing::TestParamInfo<EventCase>& i) {
                           const EventCase& c = i.param;
                           return std::string(c.intra ? "intra" : "inter") + "_last" + std::to_string(c.last) + "_run" +
                                  std::to_string(c.run) + "_level_" + testing_support::name_part(c.level);
                         });

// An event whose run, with the offset of escape type 2 (or without one),
// takes the block past position 63 is damage, whether the levels are read or
// the events only walked.
TEST(Mpeg4EventWriter, RunPastTheBlockIsDamaged) {
  const TcoefTable& t = tcoef_inter_table();
  struct Case {
    int first, run;
  } const cases[] = {{60, 41}, {23, 41}, {60, 4}};  // 41: escape type 2 (RMAX(1, 1) = 40); 4: a table code
  for (const Case& c : cases) {
    uint8_t out[32] = {};
    BitWriter w;
    w.start(out, sizeof out);
    write_tcoef_event(w, t, 1, c.run, 1);
    w.flush();
    const bool past = c.first + c.run > 63;
    for (const bool levels : {true, false}) {
      BitReader r;
      ASSERT_GE(r.init(out, sizeof out - 16), 0);
      int16_t lv[64] = {};
      LogCapture log;
      const int ret = levels ? read_tcoef_levels(r, t, c.first, lv, nullptr, 0, 0)
                             : skip_tcoef_events(r, t, c.first, nullptr, 0, 0);
      EXPECT_EQ(ret, past ? kErrInvalidData : 0) << c.first << " " << c.run << " levels " << levels;
      EXPECT_EQ(log.all().find("ac-tex damaged") != std::string::npos, past);
    }
  }
}

TEST(Mpeg4EventWriter, BlocksOfManyEventsReadBack) {
  std::mt19937 rng(7);
  for (bool intra : {false, true}) {
    const TcoefTable& t = intra ? tcoef_intra_table() : tcoef_inter_table();
    for (int round = 0; round < 500; ++round) {
      int16_t lv[64] = {};
      const int count = 1 + static_cast<int>(rng() % 20);
      for (int k = 0; k < count; ++k) {
        const int pos = static_cast<int>(rng() % 64);
        int level = static_cast<int>(rng() % 7) - 3;
        if (rng() % 5 == 0) level = static_cast<int>(rng() % 4095) - 2047;
        lv[pos] = static_cast<int16_t>(level);
      }
      lv[rng() % 64] = 1;  // at least one event
      uint8_t out[1024] = {};
      BitWriter w;
      w.start(out, sizeof out);
      write_tcoef_events(w, t, lv, 0);
      const int n = w.bits_count();
      w.flush();
      BitReader r;
      ASSERT_GE(r.init(out, sizeof out - 16), 0);
      int16_t back[64] = {};
      ASSERT_EQ(read_tcoef_levels(r, t, 0, back, nullptr, 0, 0), 0);
      EXPECT_EQ(static_cast<int>(r.index), n);
      EXPECT_EQ(std::memcmp(lv, back, sizeof lv), 0) << "round " << round;
      // Walking the events without their levels ends at the same bit.
      BitReader walk;
      ASSERT_GE(walk.init(out, sizeof out - 16), 0);
      ASSERT_EQ(skip_tcoef_events(walk, t, 0, nullptr, 0, 0), 0) << "round " << round;
      EXPECT_EQ(static_cast<int>(walk.index), n) << "round " << round;
    }
  }
}

}  // namespace
}  // namespace zarvo::mpeg4
