// Annex B tables of ISO/IEC 13818-2: every code decodes to its entry, the
// writers reproduce every entry's code, and the escape forms round-trip.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "bit_string.h"
#include "codec/mpeg12/context.h"
#include "codec/mpeg12/vlc_tables.h"

namespace zarvo::mpeg12 {
namespace {

using testing_support::code_bits;
using testing_support::written_bits;

// One row per Annex B table. The pointer to member names a field of Tables, and the test applies
// it to the object that tables() returns. The depth goes to get_vlc unchanged: 1 for the
// macroblock type tables, 2 for the others.
struct TableCase {
  const char* name;
  std::span<const VLCCode> (*codes)();
  const VLC Tables::*vlc;
  int depth;
};

class AnnexBTable : public ::testing::TestWithParam<TableCase> {};

TEST_P(AnnexBTable, EveryCodeDecodesToItsEntryAndTheCodeIsPrefixFree) {
  const TableCase& c = GetParam();
  const VLC& vlc = tables().*c.vlc;
  double kraft = 0;
  for (const VLCCode& e : c.codes()) {
    // A code of len bits claims 1/2^len of the code space, so a 3-bit code adds 0.125.
    kraft += 1.0 / static_cast<double>(1u << e.len);
    // The code followed by ones and by zeros: only `len` bits may be taken.
    for (uint32_t tail : {0u, 0xFFFFFFFFu}) {
      // The reader is told of 8 bytes only; the other 8 stay zero behind them.
      uint8_t buf[16] = {};
      // The code sits at the top of the 64-bit word and the tail fills the rest: 011 followed by
      // ones gives a first byte of 0x7F. A length of 64 would make the right shift undefined,
      // hence the condition.
      const uint64_t word = (static_cast<uint64_t>(e.code) << (64 - e.len)) |
                            (e.len < 64 ? (static_cast<uint64_t>(tail) << 32 | tail) >> e.len : 0);
      // Most significant byte first, the order in which the reader takes bits.
      for (int i = 0; i < 8; ++i) buf[i] = static_cast<uint8_t>(word >> (56 - 8 * i));
      BitReader gb;
      ASSERT_EQ(gb.init(buf, 8), 0);
      const int sym = gb.get_vlc(vlc, c.depth);
      if (std::string(c.name) == "B.10") {
        // The lookup table holds magnitudes; the sign is the last bit.
        const int mag = e.sym < 0 ? -e.sym : e.sym;
        ASSERT_EQ(sym, mag) << code_bits(e.code, e.len);
        // The sign bit must be left unread for the caller. The entry for +4 is 0000110, so the
        // lookup stops after 6 of its 7 bits; the entry for 0 has no sign and is taken whole.
        EXPECT_EQ(gb.bits_count(), e.sym ? e.len - 1 : e.len);
      } else {
        ASSERT_EQ(sym, e.sym) << c.name << " " << code_bits(e.code, e.len);
        EXPECT_EQ(gb.bits_count(), e.len) << c.name << " " << code_bits(e.code, e.len);
      }
    }
  }
  // A sum above 1 would prove that codes overlap. A sum of at most 1 does not prove the opposite,
  // so single collisions have to show up in the decodes above.
  EXPECT_LE(kraft, 1.0) << c.name;
}

INSTANTIATE_TEST_SUITE_P(Mpeg12, AnnexBTable,
                         ::testing::Values(TableCase{"B.1", table_b1_mb_address_increment, &Tables::mb_incr, 2},
                                           TableCase{"B.2", table_b2_mb_type_i, &Tables::mb_type_i, 1},
                                           TableCase{"B.3", table_b3_mb_type_p, &Tables::mb_type_p, 1},
                                           TableCase{"B.4", table_b4_mb_type_b, &Tables::mb_type_b, 1},
                                           TableCase{"B.9", table_b9_coded_block_pattern, &Tables::cbp, 2},
                                           TableCase{"B.10", table_b10_motion_code, &Tables::motion_mag, 2},
                                           TableCase{"B.12", table_b12_dc_size_luma, &Tables::dc_luma, 2},
                                           TableCase{"B.13", table_b13_dc_size_chroma, &Tables::dc_chroma, 2},
                                           TableCase{"B.14", table_b14_dct_zero, &Tables::dct0, 2},
                                           TableCase{"B.15", table_b15_dct_one, &Tables::dct1, 2}),
                         [](const auto& info) {
                           // Test names may hold only letters, digits and underscores, so "B.10"
                           // becomes "B10".
                           std::string n = info.param.name;
                           n.erase(n.find('.'), 1);
                           return n;
                         });

TEST(AnnexBTables, SizesAndCompleteness) {
  EXPECT_EQ(table_b1_mb_address_increment().size(), 35u);
  EXPECT_EQ(table_b9_coded_block_pattern().size(), 64u);
  // One entry for each motion code from -16 to 16.
  EXPECT_EQ(table_b10_motion_code().size(), 33u);
  EXPECT_EQ(table_b14_dct_zero().size(), 113u);  // 111 pairs, end of block, escape
  EXPECT_EQ(table_b15_dct_one().size(), 113u);
  // Table B.14 fills its code space except the prefix 0000 0000 0000.
  double k = 0;
  // The stored length leaves out the sign bit, so one term covers both signs.
  for (const VLCCode& e : table_b14_dct_zero()) k += 1.0 / static_cast<double>(1u << e.len);  // both signs of a pair
  EXPECT_DOUBLE_EQ(k, 1.0 - 1.0 / 4096);
}

// The context is returned by value, but the decoder context it points to is static, so the pointer
// stays valid and is shared by all contexts made here. Keeping levels lets round_trip compare what
// the decoder stored.
Mpeg12Context make_context(bool mpeg2, int intra_vlc_format = 0) {
  Mpeg12Context s;
  static DecoderContext ctx;
  s.avctx = &ctx;
  s.mpeg2 = mpeg2;
  s.intra_vlc_format = intra_vlc_format;
  s.keep_levels = true;
  s.tables = &tables();
  return s;
}

// The block writer reproduces the code of every (run, level) entry.
TEST(BlockWriter, ReproducesEveryTableEntry) {
  for (int tab = 0; tab < 2; ++tab) {
    const auto codes = tab ? table_b15_dct_one() : table_b14_dct_zero();
    const std::string eob = tab ? "0110" : "10";
    for (const VLCCode& e : codes) {
      // These two symbols are not (run, level) pairs and have no coefficient to write.
      if (e.sym == kDctEob || e.sym == kDctEscape) continue;
      const int run = dct_run(e.sym), level = dct_level(e.sym);
      for (int sign = 0; sign < 2; ++sign) {
        // Intra block, DC difference 0 (luma "100"), one AC coefficient.
        Mpeg12Context s = make_context(true, tab);
        // Equal to lv[0], which makes the DC difference 0. The context is made anew for each sign
        // because write_block moves the predictor.
        s.dc_pred[0] = 128;
        int16_t lv[64] = {};
        lv[0] = 128;
        // The run counts zeros after the DC coefficient: run 3 puts the level at scan position 4.
        lv[1 + run] = static_cast<int16_t>(sign ? -level : level);
        const std::string got = written_bits([&](BitWriter& w) { write_block(s, w, lv, 1 + run, 0, true); });
        EXPECT_EQ(got, "100" + code_bits(e.code, e.len) + (sign ? "1" : "0") + eob)
            << tab << " " << run << "," << level;
        if (tab) continue;
        // Non-intra block (Table B.14); run 0 level 1 first uses "1 s".
        int16_t nv[64] = {};
        // Without a separate DC the run counts from position 0.
        nv[run] = static_cast<int16_t>(sign ? -level : level);
        // A non-intra block cannot start with end of block ("10"), which frees the one-bit form
        // for its first coefficient.
        const std::string first = (run == 0 && level == 1) ? "1" : code_bits(e.code, e.len);
        EXPECT_EQ(written_bits([&](BitWriter& w) { write_block(s, w, nv, run, 4, false); }),
                  first + (sign ? "1" : "0") + "10");
      }
    }
  }
}

TEST(BlockWriter, DcDifferencesUseTablesB12AndB13) {
  Mpeg12Context s = make_context(false);
  for (int diff : {0, 1, -1, 2, -3, 7, -8, 255, -255}) {
    for (int n : {0, 4, 5}) {
      // Each write leaves its own DC in the predictor, so it is reset before the next.
      s.dc_pred[0] = s.dc_pred[1] = s.dc_pred[2] = 128;
      int16_t lv[64] = {};
      lv[0] = static_cast<int16_t>(128 + diff);
      const std::string got = written_bits([&](BitWriter& w) { write_block(s, w, lv, 0, n, true); });
      int size = 0;
      while ((1 << size) <= std::abs(diff)) ++size;
      const VLCCode& c = tables().dc_code[n < 4 ? 0 : 1][size];
      // Negative differences are sent as diff - 1 in the low size bits: -3 has size 2 and gives
      // 00, -8 has size 4 and gives 0111. A difference of 0 has no value bits.
      const std::string value =
          size ? code_bits(static_cast<uint32_t>(diff < 0 ? diff - 1 : diff) & ((1u << size) - 1), size) : "";
      EXPECT_EQ(got, code_bits(c.code, c.len) + value + "10") << diff << " block " << n;
      // Luma blocks share predictor 0; block 4 uses predictor 1 and block 5 uses predictor 2.
      EXPECT_EQ(s.dc_pred[n < 4 ? 0 : 1 + (n & 1)], 128 + diff);
    }
  }
}

// Writes levels with the block writer, reads them back with the block decoder.
void round_trip(bool mpeg2, bool intra, const std::vector<std::pair<int, int>>& coefs, const std::string& expect_bits) {
  Mpeg12Context s = make_context(mpeg2);
  int16_t lv[64] = {};
  int last = 0;
  // The same value as the predictor set below, so the DC difference is 0.
  if (intra) lv[0] = 100;
  for (auto [pos, level] : coefs) {
    lv[pos] = static_cast<int16_t>(level);
    last = std::max(last, pos);
  }
  std::vector<uint8_t> buf(64 + kInputPadding, 0);
  BitWriter w;
  w.start(buf.data(), 64);
  s.dc_pred[0] = 100;
  write_block(s, w, lv, last, 0, intra);
  // Taken before the flush, so n is the exact bit length at which every reader must stop.
  const int n = w.bits_count();
  w.flush();
  if (!expect_bits.empty()) {
    std::string got;
    for (int i = 0; i < n; ++i) got += ((buf[i >> 3] >> (7 - (i & 7))) & 1) ? '1' : '0';
    EXPECT_NE(got.find(expect_bits), std::string::npos) << got;
  }
  // Both reader paths: the fast one (no writer) and the copying one, whose
  // copy must equal what was written.
  for (bool copying : {false, true}) {
    std::vector<uint8_t> copy(64, 0);
    BitWriter cw;
    cw.start(copy.data(), 64);
    ASSERT_EQ(s.gb.init(buf.data(), 64), 0);
    if (copying) s.gb.pb = &cw;
    // Writing and each decode may move the predictor, so every pass starts from the same one.
    s.dc_pred[0] = 100;
    ASSERT_EQ(intra ? decode_intra_block(s, 0) : decode_non_intra_block(s, 0), 0);
    EXPECT_EQ(s.gb.bits_count(), n);
    // All 64 positions are compared, so a level left over from the previous pass would show.
    for (int i = 0; i < 64; ++i) EXPECT_EQ(s.levels[0][i], lv[i]) << "scan position " << i;
    EXPECT_EQ(s.last_index[0], last);
    if (copying) {
      cw.flush();
      // Rounded up to whole bytes: 13 bits compare 2 bytes, the padding of the last one included.
      EXPECT_EQ(std::memcmp(copy.data(), buf.data(), static_cast<size_t>((n + 7) / 8)), 0);
    }
  }
  // The length-only reader (levels not kept) ends at the same bit, with the
  // same DC predictor.
  s.keep_levels = false;
  s.block_count = 6;
  ASSERT_EQ(s.gb.init(buf.data(), 64), 0);
  s.dc_pred[0] = 100;
  // Bit 5 of the pattern selects block 0, the first of the six.
  ASSERT_EQ(skim_blocks(s, 1 << 5, intra), 0);
  EXPECT_EQ(s.gb.bits_count(), n);
  EXPECT_EQ(s.last_index[0], last);
  if (intra) {
    EXPECT_EQ(s.dc_pred[0], lv[0]);
  }
}

TEST(BlockEscapes, Mpeg1EightAndSixteenBitForms) {
  // escape "000001", run 000011, then 0x00 0x80 for +128 and 0x80 0x80 for -128.
  round_trip(false, false, {{3, 128}},
             "000001"
             "000011"
             "00000000"
             "10000000");
  // -128 would fit in eight bits, but 0x80 there announces the long form, so it takes sixteen.
  round_trip(false, false, {{3, -128}},
             "000001"
             "000011"
             "10000000"
             "10000000");
  // 127 and -127 are the last levels of the short form, 255 and -255 the ends of the long one;
  // position 63 is the end of the scan.
  round_trip(false, false, {{0, 255}, {5, -255}, {6, 127}, {9, -127}, {63, 41}}, "");
  round_trip(false, true, {{1, 200}, {2, -129}, {40, 1}}, "");
}

TEST(BlockEscapes, Mpeg2TwelveBitForm) {
  round_trip(true, false, {{0, 2047}, {1, -2047}, {2, 41}, {62, -500}},
             "000001"
             "000000"
             "011111111111");
  // Level 40 at run 0 is the largest that Table B.14 holds, while the 41 above needs an escape.
  round_trip(true, true, {{1, -1}, {2, 1}, {3, 40}, {63, 3}}, "");
}

std::string motion_bits(int delta, int f) {
  return written_bits([&](BitWriter& w) { write_motion_delta(w, delta, f); });
}

TEST(MotionWriter, ReproducesTableB10AndResiduals) {
  // With f_code 1 there is no residual, so the delta is the motion code itself.
  for (const VLCCode& e : table_b10_motion_code()) {
    if (e.sym == 16) continue;  // +16 is coded as -16 (same vector after the wrap)
    EXPECT_EQ(motion_bits(e.sym, 1), code_bits(e.code, e.len)) << e.sym;
  }
  EXPECT_EQ(motion_bits(16, 1), motion_bits(-16, 1));
  // f_code 3: delta 13 = ((code - 1) << 2) + residual + 1 -> code 4, residual 0.
  EXPECT_EQ(motion_bits(13, 3),
            "000011"
            "0"
            "00");
  // The magnitude is 6 = ((2 - 1) << 2) + 1 + 1; the middle bit is the sign.
  EXPECT_EQ(motion_bits(-6, 3),
            "001"
            "1"
            "01");  // code 2, residual 1
  // A vector equal to predictor + 32 x 2^(f-1) is the single bit of motion_code 0.
  for (int f = 1; f <= 9; ++f) EXPECT_EQ(motion_bits(32 << (f - 1), f), "1") << f;
}

TEST(MbTypeStrings, FollowTablesB2ToB4) {
  EXPECT_STREQ(mb_type_string(MB_INTRA), "I      ");
  EXPECT_STREQ(mb_type_string(MB_INTRA | MB_QUANT), "I q    ");
  // Each flag has a fixed column in a seven-character string. MB_NOMC fills the F, f and 0 columns
  // although MB_FORWARD is not set.
  EXPECT_STREQ(mb_type_string(MB_PATTERN | MB_NOMC), " c Ff 0");
  EXPECT_STREQ(mb_type_string(MB_QUANT | MB_PATTERN | MB_NOMC), " cqFf 0");
  EXPECT_STREQ(mb_type_string(MB_FORWARD), "    f  ");
  EXPECT_STREQ(mb_type_string(MB_FORWARD | MB_BACKWARD | MB_PATTERN | MB_QUANT), " cq fb ");
  EXPECT_STREQ(mb_type_string(MB_BACKWARD), "     b ");
}

}  // namespace
}  // namespace zarvo::mpeg12
