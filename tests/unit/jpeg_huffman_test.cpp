// Huffman tables of the JPEG decoder: Annex K transcription, canonical codes,
// look-up versus slow-path decoding, encoder codes, limits.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <vector>

#include "codec/jpeg/huffman.h"
#include "codec/jpeg/tables.h"

namespace zarvo::jpeg {
namespace {

std::vector<uint8_t> read_file(const std::string& name) {
  std::ifstream f(std::string(ZARVO_FIXTURES) + "/jpeg/" + name, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

struct Spec {
  const char* name;
  const HuffSpec* spec;
  bool ac;
  int cls, id;  // as a libjpeg encoder labels its default tables
};

const Spec kSpecs[] = {
    {"K3_dc_luminance", &kDcLuminance, false, 0, 0},
    {"K4_dc_chrominance", &kDcChrominance, false, 0, 1},
    {"K5_ac_luminance", &kAcLuminance, true, 1, 0},
    {"K6_ac_chrominance", &kAcChrominance, true, 1, 1},
};

class AnnexK : public ::testing::TestWithParam<Spec> {};

// cjpeg without -optimize writes the Annex K tables; the transcription must
// equal what its DHT segments hold.
TEST_P(AnnexK, MatchesTheDefaultTablesOfAnEncoder) {
  const Spec& s = GetParam();
  const std::vector<uint8_t> d = read_file("restart.jpg");
  ASSERT_FALSE(d.empty());
  bool found = false;
  for (size_t i = 0; i + 4 < d.size(); ++i) {
    if (d[i] != 0xFF || d[i + 1] != 0xC4) continue;
    const uint8_t* t = &d[i + 4];
    if (t[0] != (s.cls << 4 | s.id)) continue;
    found = true;
    int n = 0;
    for (int l = 0; l < 16; ++l) {
      EXPECT_EQ(t[1 + l], s.spec->bits[l]) << "length " << l + 1;
      n += t[1 + l];
    }
    ASSERT_EQ(n, s.spec->nb_vals);
    EXPECT_EQ(0, std::memcmp(t + 17, s.spec->vals, static_cast<size_t>(n)));
  }
  EXPECT_TRUE(found);
}

// Every code decodes to its symbol through the look-up or the slow path,
// consumes exactly its length, and put() writes the same bits.
TEST_P(AnnexK, EveryCodeDecodesAndReencodes) {
  const Spec& s = GetParam();
  HuffTable t;
  ASSERT_EQ(0, t.build(s.spec->bits.data(), s.spec->vals, s.spec->nb_vals, s.ac));
  EXPECT_EQ(t.nb_codes, s.spec->nb_vals);
  // Largest magnitude coded: category 11 (DC), size 10 (AC).
  EXPECT_EQ(t.limit, s.ac ? 1023 : 2047);
  for (int i = 0; i < s.spec->nb_vals; ++i) {
    const int sym = s.spec->vals[i];
    ASSERT_GT(t.enc_len[sym], 0);
    uint8_t buf[16] = {};
    BitWriter w;
    w.start(buf, 8);
    ASSERT_TRUE(t.put(w, sym));
    w.write(7, 0x55);  // something after the code
    w.flush();
    BitReader gb;
    ASSERT_EQ(0, gb.init(buf, 8));
    EXPECT_EQ(t.decode(gb), sym);
    EXPECT_EQ(gb.bits_count(), t.enc_len[sym]);
    EXPECT_EQ(gb.get_bits(7), 0x55u);
  }
}

INSTANTIATE_TEST_SUITE_P(Tables, AnnexK, ::testing::ValuesIn(kSpecs),
                         [](const ::testing::TestParamInfo<Spec>& i) { return std::string(i.param.name); });

// A table with codes of every length up to 16 (many beyond the look-up):
// random symbol streams written with put() decode back, and the writer
// attached to the reader receives exactly the bits read.
TEST(HuffTable, RandomStreamsRoundTripThroughLongCodes) {
  uint8_t bits[16] = {0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 2};
  std::vector<uint8_t> vals;
  for (int i = 0; i < 16; ++i) vals.push_back(static_cast<uint8_t>(i * 16 + 1));
  HuffTable t;
  ASSERT_EQ(0, t.build(bits, vals.data(), static_cast<int>(vals.size()), true));
  std::mt19937 rng(5);
  std::vector<int> syms(4000);
  std::vector<uint8_t> buf(16000, 0);
  BitWriter w;
  w.start(buf.data(), static_cast<int>(buf.size()) - 64);
  for (int& s : syms) {
    s = vals[rng() % vals.size()];
    ASSERT_TRUE(t.put(w, s));
  }
  const int nbits = w.bits_count();
  w.flush();
  std::vector<uint8_t> copy(buf.size(), 0);
  BitWriter cw;
  cw.start(copy.data(), static_cast<int>(copy.size()) - 64);
  BitReader gb;
  ASSERT_EQ(0, gb.init(buf.data(), (nbits + 7) / 8));
  gb.pb = &cw;
  for (int s : syms) ASSERT_EQ(t.decode(gb), s);
  EXPECT_EQ(gb.bits_count(), nbits);
  EXPECT_EQ(cw.bits_count(), nbits);
  cw.flush();
  EXPECT_EQ(0, std::memcmp(buf.data(), copy.data(), static_cast<size_t>((nbits + 7) / 8)));
}

TEST(HuffTable, RejectsOverfullCodesAndMissingCodesDecodeAsInvalid) {
  const uint8_t overfull[16] = {3};  // three 1-bit codes
  const uint8_t v3[3] = {0, 1, 2};
  HuffTable t;
  EXPECT_LT(t.build(overfull, v3, 3, false), 0);

  const uint8_t one[16] = {0, 1};  // a single 2-bit code "00"
  const uint8_t v1[1] = {5};
  ASSERT_EQ(0, t.build(one, v1, 1, false));
  const uint8_t data[8] = {0xC0};  // "11..." is no code
  BitReader gb;
  ASSERT_EQ(0, gb.init(data, 1));
  EXPECT_EQ(t.decode(gb), -1);
  EXPECT_EQ(t.enc_len[4], 0);
  BitWriter w;
  uint8_t out[8] = {};
  w.start(out, 4);
  EXPECT_FALSE(t.put(w, 4));
  EXPECT_EQ(w.bits_count(), 0);
}

// The limit is the largest magnitude the table's symbols code, whatever the
// number of codes.
TEST(HuffTable, LimitIsTheLargestMagnitudeItsSymbolsCode) {
  struct Case {
    std::vector<uint8_t> vals;
    bool ac;
    int32_t limit;
  } cases[] = {
      {{8}, false, 255},                     // one DC code, category 8
      {{0}, false, 0},                       // category 0 only
      {{0, 3, 1}, false, 7},                 // not in order
      {{0x00}, true, 0},                     // end of block only
      {{0x00, 0xF0, 0x13, 0x24}, true, 15},  // size in the low four bits
      {{0xF0, 0x0A, 0x01}, true, 1023},
  };
  for (const Case& c : cases) {
    uint8_t bits[16] = {};
    bits[7] = static_cast<uint8_t>(c.vals.size());
    HuffTable t;
    ASSERT_EQ(0, t.build(bits, c.vals.data(), static_cast<int>(c.vals.size()), c.ac));
    EXPECT_EQ(t.limit, c.limit) << c.vals.size() << " symbols, ac " << c.ac;
  }
}

TEST(HuffTable, CountsThatCannotBeCodeLengthsAreNamed) {
  char why[96];
  const uint8_t annex_k[16] = {0, 2, 1, 3, 3, 2, 4, 3, 5, 5, 4, 4, 0, 0, 1, 0x7d};
  EXPECT_EQ(huff_counts_invalid(annex_k, why), nullptr);
  const uint8_t full[16] = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 2};  // every code value used
  EXPECT_EQ(huff_counts_invalid(full, why), nullptr);
  const uint8_t overfull[16] = {1, 1, 3};
  ASSERT_NE(huff_counts_invalid(overfull, why), nullptr);
  EXPECT_STREQ(why, "over-full code space: 3 codes of length 3 where 2 fit");
  uint8_t many[16] = {};
  many[15] = 255;
  many[14] = 2;  // 259 codes, room for all of them
  ASSERT_NE(huff_counts_invalid(many, why), nullptr);
  EXPECT_STREQ(why, "257 codes; a table holds at most 256");
}

// ---- T.81 K.2 optimal tables -------------------------------------------------

struct FreqCase {
  const char* name;
  std::vector<uint32_t> freq;  // symbol i has freq[i]; the rest 0
  std::vector<uint8_t> bits;   // expected BITS when given (lengths 1...)
};

std::vector<FreqCase> freq_cases() {
  std::vector<uint32_t> fib(30);
  fib[0] = fib[1] = 1;
  for (size_t i = 2; i < fib.size(); ++i) fib[i] = fib[i - 1] + fib[i - 2];
  std::vector<uint32_t> skewed(256, 1);
  for (size_t i = 0; i < 40; ++i) skewed[i] = 1u << (i < 31 ? i : 31);
  return {
      {"one_symbol", {500}, {1}},
      {"two_symbols", {3, 9}, {1, 1}},
      // 8, 4, 2, 1 and the reserved point (1): lengths 1, 2, 3, 4 (and 4).
      {"halving", {8, 4, 2, 1}, {1, 1, 1, 1}},
      {"all_256_equal", std::vector<uint32_t>(256, 7), {}},
      {"fibonacci_deeper_than_16", fib, {}},
      {"all_256_skewed", skewed, {}},
  };
}

class OptimalTable : public ::testing::TestWithParam<FreqCase> {};

// Lengths at most 16, a code for exactly the symbols that occur, the code
// space full but for the one all-1-bits code point, and a frequent symbol
// never longer than a rarer one.
TEST_P(OptimalTable, CodesEverySymbolWithinSixteenBits) {
  const FreqCase& c = GetParam();
  uint32_t freq[256] = {};
  for (size_t i = 0; i < c.freq.size(); ++i) freq[i] = c.freq[i];
  uint8_t bits[16], vals[256];
  const int n = optimal_table(freq, bits, vals);
  int used = 0;
  for (uint32_t f : freq) used += f != 0;
  ASSERT_EQ(n, used);
  if (!c.bits.empty()) {
    for (int l = 0; l < 16; ++l)
      EXPECT_EQ(bits[l], l < static_cast<int>(c.bits.size()) ? c.bits[static_cast<size_t>(l)] : 0)
          << "length " << l + 1;
  }
  char why[96];
  ASSERT_EQ(huff_counts_invalid(bits, why), nullptr) << why;
  uint64_t space = 0;  // in units of 2^-16
  for (int l = 0; l < 16; ++l) space += static_cast<uint64_t>(bits[l]) << (15 - l);
  int longest = 0;
  for (int l = 0; l < 16; ++l)
    if (bits[l]) longest = l + 1;
  EXPECT_EQ(space + (1u << (16 - longest)), 1u << 16) << "the code space is used but for one code point";

  HuffTable t;
  ASSERT_EQ(0, t.build(bits, vals, n, true));
  for (int s = 0; s < 256; ++s) {
    if (!freq[s]) {
      EXPECT_EQ(t.enc_len[s], 0) << s;
      continue;
    }
    ASSERT_GT(t.enc_len[s], 0) << s;
    EXPECT_NE(t.enc_code[s], (1u << t.enc_len[s]) - 1) << "all-1-bits code for " << s;
    for (int r = 0; r < 256; ++r) {
      if (freq[r] && freq[r] < freq[s]) {
        EXPECT_LE(t.enc_len[s], t.enc_len[r]) << s << " vs " << r;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(K2, OptimalTable, ::testing::ValuesIn(freq_cases()),
                         [](const ::testing::TestParamInfo<FreqCase>& i) { return std::string(i.param.name); });

TEST(OptimalTableEmpty, NoSymbolsNoCodes) {
  uint32_t freq[256] = {};
  uint8_t bits[16], vals[256];
  EXPECT_EQ(optimal_table(freq, bits, vals), 0);
  for (uint8_t b : bits) EXPECT_EQ(b, 0);
}

// The combined AC look-up gives the same level as code + RECEIVE/EXTEND.
TEST(HuffTable, CombinedAcLookupMatchesExtend) {
  HuffTable t;
  ASSERT_EQ(0, t.build(kAcLuminance.bits.data(), kAcLuminance.vals, kAcLuminance.nb_vals, true));
  for (int size = 1; size <= 3; ++size) {
    const int sym = size;  // run 0
    for (int mag = 0; mag < (1 << size); ++mag) {
      uint8_t buf[8] = {};
      BitWriter w;
      w.start(buf, 4);
      ASSERT_TRUE(t.put(w, sym));
      w.write(size, static_cast<uint32_t>(mag));
      w.flush();
      const uint32_t peek = (static_cast<uint32_t>(buf[0]) << 8 | buf[1]);
      const AcFast f = t.fast[peek >> (16 - kLutBits)];
      ASSERT_EQ(f.len, t.enc_len[sym] + size);
      const int want = (mag >> (size - 1)) ? mag : mag - ((1 << size) - 1);
      EXPECT_EQ(f.level, want);
      EXPECT_EQ(f.run, 0);
    }
  }
}

}  // namespace
}  // namespace zarvo::jpeg
