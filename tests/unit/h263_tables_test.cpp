// The H.263 VLC tables checked both ways: every code decodes to its entry
// through the lookup tables, a bit-by-bit decoder agrees with them on random
// streams, and the vector writers emit the codes the readers accept.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <random>
#include <string>
#include <vector>

#include "bit_string.h"
#include "codec/mpeg4/h263_tables.h"
#include "codec/mpeg4/shared_motion.h"
#include "param_name.h"

namespace zarvo::h263 {
namespace {

using testing_support::BitString;
using testing_support::written_bits;

// Holds functions and not the tables themselves, so registering the cases at start-up copies
// pointers only, and the tables are first touched when a test runs.
struct TableCase {
  const char* name;
  std::span<const VLCCode> (*codes)();
  const VLC& (*vlc)();
  // The expected number of codes, written by hand, so that an entry lost from or added to a table
  // is noticed even if the rest still decodes.
  size_t count;
};

const TableCase kTables[] = {
    {"mcbpc_intra_table8", [] { return std::span<const VLCCode>(mpeg4::kMcbpcIntra); },
     []() -> const VLC& { return tables().mcbpc_intra; }, 9},
    {"mcbpc_inter_table7", [] { return std::span<const VLCCode>(mpeg4::kMcbpcInter); },
     []() -> const VLC& { return tables().mcbpc_inter; }, 25},
    {"cbpy_table13", [] { return std::span<const VLCCode>(mpeg4::kCbpy); },
     []() -> const VLC& { return tables().cbpy; }, 16},
    {"mvd_table14", [] { return std::span<const VLCCode>(mpeg4::kMvd); }, []() -> const VLC& { return tables().mvd; },
     33},
    {"tcoef_table16", tcoef_codes, []() -> const VLC& { return tables().tcoef; }, 103},
    {"modb_table11", modb_codes, []() -> const VLC& { return tables().modb; }, 3},
    {"intra_mode_tableI1", intra_mode_codes, []() -> const VLC& { return tables().intra_mode; }, 3},
};

class VlcTable : public ::testing::TestWithParam<TableCase> {};

// Bytes of one code followed by `tail` (zero-padded for the reader).
std::vector<uint8_t> code_bytes(const VLCCode& c, uint32_t tail_bits, int tail_len) {
  // The code goes first with its top bit leading, and the tail follows directly, without
  // alignment. The buffer then grows to 64 bytes, of which the test lets the reader use 32.
  std::vector<uint8_t> buf = BitString().put(c.len, c.code).put(tail_len, tail_bits).bytes();
  buf.resize(64, 0);
  return buf;
}

// Checks the lookup tables against the code lists they stand for: each code must give its symbol
// and move the reader by exactly its own length.
TEST_P(VlcTable, EveryCodeDecodesToItsSymbolAndNothingElse) {
  const TableCase& t = GetParam();
  const auto codes = t.codes();
  ASSERT_EQ(codes.size(), t.count);
  double kraft = 0;
  for (const VLCCode& c : codes) {
    // A code of length n takes up 1/2^n of the code space, so a one-bit code uses 0.5 and a
    // three-bit code 0.125. Prefix-free codes cannot add up to more than 1.
    kraft += 1.0 / static_cast<double>(1u << c.len);
    // Whatever follows the code must not change what is decoded.
    for (uint32_t tail : {0u, 0x1FFFFFu, 0x155555u}) {
      const auto bytes = code_bytes(c, tail, 21);
      BitReader gb;
      ASSERT_EQ(gb.init(bytes.data(), 32), 0);
      EXPECT_EQ(gb.get_vlc(t.vlc(), 3), c.sym) << t.name << " code of symbol " << c.sym;
      EXPECT_EQ(gb.bits_count(), c.len) << t.name << " symbol " << c.sym;
    }
  }
  EXPECT_LE(kraft, 1.0) << t.name << " is not a prefix code";
}

// A slow decoder that compares the stream with each code in turn.
int slow_decode(std::span<const VLCCode> codes, const std::string& bits, size_t pos, int& len) {
  for (const VLCCode& c : codes) {
    // A code that would run past the end of the string cannot match and must not be compared,
    // since that would index outside it.
    if (pos + c.len > bits.size()) continue;
    bool match = true;
    // Codes are stored right-aligned, so the first bit in the stream is the highest used one. For
    // a three-bit code the shifts are 2, 1 and 0.
    for (int i = 0; i < c.len && match; ++i)
      match = bits[pos + static_cast<size_t>(i)] == (((c.code >> (c.len - 1 - i)) & 1) ? '1' : '0');
    if (match) {
      len = c.len;
      // The first match is the answer whatever the order of the list, because no code may be the
      // beginning of another.
      return c.sym;
    }
  }
  // No code fits. The length is left untouched, and the caller compares this -1 directly with the
  // result of get_vlc, so both decoders have to report failure in the same way.
  return -1;
}

TEST_P(VlcTable, LookupAgreesWithBitByBitDecodingOnRandomStreams) {
  const TableCase& t = GetParam();
  // The fixed seed gives the same streams on each run, so a failure can be repeated.
  std::mt19937 rng(1234);
  for (int trial = 0; trial < 200; ++trial) {
    // The 16 zero bytes at the end are padding for the reader; neither init nor the bit string
    // counts them as data.
    std::vector<uint8_t> bytes(64 + 16, 0);
    for (int i = 0; i < 64; ++i) bytes[static_cast<size_t>(i)] = static_cast<uint8_t>(rng());
    std::string bits;
    for (int i = 0; i < 64; ++i)
      for (int b = 7; b >= 0; --b) bits += ((bytes[static_cast<size_t>(i)] >> b) & 1) ? '1' : '0';
    BitReader gb;
    ASSERT_EQ(gb.init(bytes.data(), 64), 0);
    size_t pos = 0;
    // Stops while more than 32 bits are left, so that the end of the data never decides a result
    // and the two decoders differ only if the tables do.
    while (pos + 32 < bits.size()) {
      int len = 0;
      const int want = slow_decode(t.codes(), bits, pos, len);
      const int got = gb.get_vlc(t.vlc(), 3);
      ASSERT_EQ(got, want) << t.name << " at bit " << pos;
      // After an undecodable code there is no position to continue from, so the trial ends once
      // both decoders have agreed on the failure.
      if (want < 0) break;
      pos += static_cast<size_t>(len);
      // Keeps the two decoders in step. A wrong length would otherwise show up later as a puzzling
      // symbol mismatch.
      ASSERT_EQ(static_cast<size_t>(gb.bits_count()), pos);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(H263, VlcTable, ::testing::ValuesIn(kTables),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(H263Tcoef, RunLevelStructureOfTable16) {
  // Spot checks against the printed table: index, LAST, RUN, LEVEL.
  struct Row {
    int index, last, run, level;
  };
  // The rows sit at the edges of runs. Run 0 holds levels 1 to 12 at indices 0 to 11, so run 1 has
  // to start at 12; entries with LAST 1 begin at 58.
  for (const Row r : {Row{0, 0, 0, 1}, Row{11, 0, 0, 12}, Row{12, 0, 1, 1}, Row{17, 0, 1, 6}, Row{21, 0, 2, 4},
                      Row{33, 0, 6, 3}, Row{41, 0, 10, 2}, Row{42, 0, 11, 1}, Row{57, 0, 26, 1}, Row{58, 1, 0, 1},
                      Row{60, 1, 0, 3}, Row{62, 1, 1, 2}, Row{63, 1, 2, 1}, Row{101, 1, 40, 1}}) {
    const TcoefEntry& e = kTcoefTable[static_cast<size_t>(r.index)];
    EXPECT_EQ(e.last, r.last) << r.index;
    EXPECT_EQ(e.run, r.run) << r.index;
    EXPECT_EQ(e.level, r.level) << r.index;
  }
}

TEST(H263Tcoef, TableI2GivesEveryCodewordOneEventAndKeepsLast) {
  // Spot checks: Table 16 symbol -> Table I.2 LAST, RUN, LEVEL.
  struct Row {
    int index, last, run, level;
  };
  // The same codeword means different events in the two tables: symbol 12 is run 1, level 1 in
  // Table 16 but run 0, level 2 here.
  for (const Row r : {Row{0, 0, 0, 1}, Row{1, 0, 1, 1}, Row{12, 0, 0, 2}, Row{18, 0, 0, 3}, Row{30, 0, 0, 25},
                      Row{11, 0, 13, 1}, Row{58, 1, 0, 1}, Row{59, 1, 14, 1}, Row{96, 1, 23, 1}, Row{101, 1, 0, 10}}) {
    const TcoefEntry& e = kAicTable[static_cast<size_t>(r.index)];
    EXPECT_EQ(e.last, r.last) << r.index;
    EXPECT_EQ(e.run, r.run) << r.index;
    EXPECT_EQ(e.level, r.level) << r.index;
  }
  // Both tables: LAST as in Table 16, each event once, the levels of a
  // (LAST, RUN) contiguous from 1, and the writer finds each symbol.
  for (int table = 0; table < 2; ++table) {
    const auto& t = table ? kAicTable : kTcoefTable;
    // Both arrays are indexed by LAST and RUN and start at zero, so runs that a table does not use
    // compare as 0 against 0 at the end.
    int max_level[2][64] = {};
    int count[2][64] = {};
    for (size_t i = 0; i < t.size(); ++i) {
      EXPECT_EQ(t[i].last, kTcoefTable[i].last) << table << " " << i;
      // Has to stop the test on failure, because the level is used as an array index a few lines
      // further on.
      ASSERT_LE(t[i].level, kTcoefMaxLevel);
      max_level[t[i].last][t[i].run] = std::max<int>(max_level[t[i].last][t[i].run], t[i].level);
      ++count[t[i].last][t[i].run];
      // Two entries with the same event would share one slot of the writer's table, and one of
      // them would find the other's index here.
      EXPECT_EQ(tcoef_writer().sym[table][t[i].last][t[i].run][t[i].level], static_cast<int>(i)) << table << " " << i;
    }
    // Distinct levels whose count equals the highest one leave no gap. Run 0 of Table 16 has 12
    // entries and a top level of 12; if one level were missing, it would be 11 against 12.
    for (int last = 0; last < 2; ++last)
      for (int run = 0; run < 64; ++run) EXPECT_EQ(count[last][run], max_level[last][run]) << table << last << run;
  }
}

TEST(H263Scans, AreEachAPermutationStartingAtDc) {
  for (const auto* scan : {&mpeg4::kZigzagScan, &mpeg4::kAltHorizontalScan, &mpeg4::kAltVerticalScan}) {
    std::array<int, 64> seen{};
    for (uint8_t p : *scan) ++seen[p];
    // A count of one for each of the 64 positions means that none is missing or visited twice, so
    // no coefficient is lost or overwritten.
    for (int n : seen) EXPECT_EQ(n, 1);
    EXPECT_EQ((*scan)[0], 0);
  }
  // Alternate horizontal runs along the top row first, alternate vertical down the left column.
  EXPECT_EQ(mpeg4::kAltHorizontalScan[3], 3);
  // Positions are row * 8 + column, so 24 is the fourth row of the left column, and the 8 expected
  // from the zigzag below is the second row of that column.
  EXPECT_EQ(mpeg4::kAltVerticalScan[3], 24);
  EXPECT_EQ(mpeg4::kZigzagScan[2], 8);
}

// Bytes holding `bits` ('0'/'1'), zero-padded for the reader.
std::vector<uint8_t> bytes_of(const std::string& bits) { return BitString().str(bits).bytes(16); }

struct MvdCase {
  int diff;
  const char* bits;  // Table 14 code with its sign bit
};

class MvdWriter : public ::testing::TestWithParam<MvdCase> {};

TEST_P(MvdWriter, WritesTheTable14CodeWithTheSixBitWrap) {
  EXPECT_EQ(written_bits([&](BitWriter& w) { mpeg4::mv_write_difference(w, GetParam().diff, 1); }), GetParam().bits);
}

// The last bit is the sign, as 010 and 011 for 1 and -1 show. Differences are reduced modulo 64
// first, so 33 becomes -31 and gets the same code.
INSTANTIATE_TEST_SUITE_P(
    H263, MvdWriter,
    ::testing::Values(MvdCase{0, "1"}, MvdCase{1, "010"}, MvdCase{-1, "011"}, MvdCase{4, "0000110"},
                      MvdCase{-31, "0000000000111"}, MvdCase{-32, "0000000000101"},
                      // +32 wraps to -32 (another sign bit), +64 to 0.
                      MvdCase{32, "0000000000101"}, MvdCase{64, "1"}, MvdCase{33, "0000000000111"}),
    [](const ::testing::TestParamInfo<MvdCase>& i) { return "diff_" + testing_support::name_part(i.param.diff); });

// Differences run from -63 to 63, beyond what the code can hold, so writer and reader must wrap
// alike. With p = 31 and v = -32 the difference -63 is sent as 1, and 31 + 1 = 32 comes back as
// -32.
TEST(H263Mvd, EveryDifferenceRoundTripsAroundEveryPredictor) {
  for (int p = -32; p < 32; ++p) {
    for (int v = -32; v < 32; ++v) {
      const std::string bits = written_bits([&](BitWriter& w) { mpeg4::mv_write_difference(w, v - p, 1); });
      const auto bytes = bytes_of(bits);
      BitReader gb;
      ASSERT_EQ(gb.init(bytes.data(), static_cast<int>(bytes.size())), 0);
      EXPECT_EQ(decode_mvd(gb, p, false), v) << "p=" << p << " v=" << v;
      EXPECT_EQ(gb.bits_count(), static_cast<int>(bits.size()));
    }
  }
}

TEST(H263Mvd, LongVectorModeReachesBeyondTheStandardRange) {
  struct Case {
    int pred, diff, want;
  };
  // Annex D.1: predictors inside -31..32 take p + d unwrapped; beyond, a sum
  // past +-63 comes back by 64.
  for (const Case c : {Case{20, 20, 40}, Case{-20, -25, -45}, Case{40, 30, 6}, Case{40, -30, 10}, Case{-40, -30, -6},
                       Case{0, -32, -32}, Case{32, 31, 63}}) {
    const auto bytes = bytes_of(written_bits([&](BitWriter& w) { mpeg4::mv_write_difference(w, c.diff, 1); }));
    BitReader gb;
    ASSERT_EQ(gb.init(bytes.data(), static_cast<int>(bytes.size())), 0);
    EXPECT_EQ(decode_mvd(gb, c.pred, true), c.want) << c.pred << " + " << c.diff;
  }
}

TEST(H263Mvd, UndecodableCodeGivesTheErrorValue) {
  // No code of the table consists of zeros alone. The failure is reported through the returned
  // value, so callers have to compare with kBadVector before using it as a vector.
  const auto bytes = bytes_of("000000000000000000");
  BitReader gb;
  ASSERT_EQ(gb.init(bytes.data(), 3), 0);
  EXPECT_EQ(decode_mvd(gb, 0, false), kBadVector);
}

TEST(H263UmvPlus, Table3CodesAndRoundTrip) {
  EXPECT_EQ(written_bits([](BitWriter& w) { write_umv_diff(w, 0); }), "1");
  EXPECT_EQ(written_bits([](BitWriter& w) { write_umv_diff(w, 1); }), "000");
  EXPECT_EQ(written_bits([](BitWriter& w) { write_umv_diff(w, -1); }), "010");
  EXPECT_EQ(written_bits([](BitWriter& w) { write_umv_diff(w, 2); }), "00100");
  // After the opening 0, each magnitude bit below the top one is followed by a 1, then comes the
  // sign, and a 0 ends the code. For -3, binary 11, that gives 0, 1 1, 1 0.
  EXPECT_EQ(written_bits([](BitWriter& w) { write_umv_diff(w, -3); }), "01110");
  // Steps by 37 far from zero and by 1 near it. Starting at -5000 the coarse steps land on -116
  // and then -79, so each value from -79 to 100 is tried, and the last one is 4984.
  for (int d = -5000; d <= 5000; d += (d > -100 && d < 100) ? 1 : 37) {
    const std::string bits = written_bits([&](BitWriter& w) { write_umv_diff(w, d); });
    const auto bytes = bytes_of(bits);
    BitReader gb;
    ASSERT_EQ(gb.init(bytes.data(), static_cast<int>(bytes.size())), 0);
    EXPECT_EQ(decode_umv_diff(gb), d);
    EXPECT_EQ(gb.bits_count(), static_cast<int>(bits.size())) << d;
  }
}

TEST(H263Mba, LengthsOfTableK2) {
  EXPECT_EQ(mba_length(48), 6);     // sub-QCIF
  EXPECT_EQ(mba_length(99), 7);     // QCIF
  EXPECT_EQ(mba_length(300), 9);    // 320x240
  EXPECT_EQ(mba_length(396), 9);    // CIF
  EXPECT_EQ(mba_length(1584), 11);  // 4CIF
  EXPECT_EQ(mba_length(6336), 13);  // 16CIF
  // The length follows the steps of the table and not the width of the last address: 8159 would
  // fit in 13 bits, but 14 are expected. A formula based on the bit width would fail here.
  EXPECT_EQ(mba_length(8160), 14);
}

}  // namespace
}  // namespace zarvo::h263
