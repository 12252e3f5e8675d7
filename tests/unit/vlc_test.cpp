// VLC lookup tables: every code decodes to its symbol through one to many
// levels, a bit-by-bit decoder agrees on random streams, and broken code
// lists are refused.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "bit_string.h"
#include "codec/glitch/bitreader.h"
#include "param_name.h"

namespace zarvo {
namespace {

using testing_support::BitString;

// A random prefix code with codes of 1..maxlen bits; with `complete` false
// some leaves are left out (like the MPEG tables, which have unused codes).
std::vector<VLCCode> random_code(std::mt19937& rng, int nleaves, int maxlen, bool complete) {
  // The two one-bit leaves already form a complete prefix code. Each split replaces one leaf by
  // its two children, so the set stays prefix-free and leaves no bit pattern unused.
  std::vector<std::string> leaves = {"0", "1"};
  while (static_cast<int>(leaves.size()) < nleaves) {
    const size_t i = rng() % leaves.size();
    // A leaf at the length limit cannot be split, so another is drawn. The scan over the leaves
    // ends the loop when none can grow, which would otherwise spin forever if nleaves exceeded
    // 2^maxlen.
    if (static_cast<int>(leaves[i].size()) >= maxlen) {
      bool any = false;
      for (auto& l : leaves) any |= static_cast<int>(l.size()) < maxlen;
      if (!any) break;
      continue;
    }
    const std::string l = leaves[i];
    leaves[i] = l + "0";
    leaves.push_back(l + "1");
  }
  std::vector<VLCCode> codes;
  int16_t sym = 0;
  for (const std::string& l : leaves) {
    ++sym;
    // The symbol number has already advanced, so a dropped leaf leaves a gap and the others keep
    // their symbols.
    if (!complete && rng() % 5 == 0) continue;
    // Leaf 1 gets -97 and leaf 120 gets 260, so symbols are negative as well as wider than a byte.
    codes.push_back(VLCCode{static_cast<uint32_t>(std::stoul(l, nullptr, 2)), static_cast<uint8_t>(l.size()),
                            static_cast<int16_t>(sym * 3 - 100)});
  }
  return codes;
}

std::string bits_of(const VLCCode& c) { return testing_support::code_bits(c.code, c.len); }

// The reference: match the code bit by bit.
int slow_decode(const std::map<std::string, int>& codes, const BitString& s, size_t pos, int* len) {
  // In a prefix-free list the first match is the only possible one, so the search can stop there.
  // *len is written only on a match.
  std::string prefix;
  for (size_t i = pos; i < s.text().size() && prefix.size() < 32; ++i) {
    prefix += s.bit(i) ? '1' : '0';
    auto it = codes.find(prefix);
    if (it != codes.end()) {
      *len = static_cast<int>(prefix.size());
      return it->second;
    }
  }
  return -1;
}

struct Shape {
  int maxlen;
  int nb_bits;
  bool complete;
};

class VlcRoundTrip : public ::testing::TestWithParam<Shape> {};

TEST_P(VlcRoundTrip, EveryCodeAndRandomStreams) {
  const Shape shape = GetParam();
  // The seed depends on the shape alone, so failures repeat. Both 16/9 shapes use 1609 and grow
  // the same tree, because leaves are dropped only after it is built.
  std::mt19937 rng(shape.maxlen * 100 + shape.nb_bits);
  const std::vector<VLCCode> codes = random_code(rng, 120, shape.maxlen, shape.complete);
  VLC vlc;
  ASSERT_EQ(vlc_init(vlc, shape.nb_bits, codes), 0);
  // Levels needed for the longest code, rounded up: 16 bits at 9 per level give 24 / 9 = 2, and 9
  // bits at 12 give 20 / 12 = 1.
  const int depth = (shape.maxlen + shape.nb_bits - 1) / shape.nb_bits;

  std::map<std::string, int> by_bits;
  // Keyed by text rather than value, so that codes differing only in leading zeros, such as "1"
  // and "01", stay apart.
  for (const VLCCode& c : codes) by_bits[bits_of(c)] = c.sym;

  // Every code, followed by random bits, decodes to its symbol, consumes
  // exactly its length and is copied bit for bit.
  for (const VLCCode& c : codes) {
    BitString s;
    s.put(c.len, c.code);
    // A short code fills only part of a table index; random bits behind it check that the result
    // does not depend on what follows.
    s.put(32, rng());
    std::vector<uint8_t> in = s.bytes();
    // The 64 zero bytes are not counted in the size given to init, so reading ahead of the coded
    // bits stays inside the vector.
    in.resize(in.size() + 64, 0);
    std::vector<uint8_t> out(64, 0);
    BitReader gb;
    ASSERT_EQ(gb.init(in.data(), static_cast<int>(in.size() - 64)), 0);
    BitWriter pb;
    pb.start(out.data(), 64);
    // With a writer attached, the bits consumed by the lookup are also expected in `out`; the
    // checks below compare their count and content.
    gb.pb = &pb;
    ASSERT_EQ(gb.get_vlc(vlc, depth), c.sym) << bits_of(c);
    ASSERT_EQ(gb.bits_count(), c.len);
    ASSERT_EQ(pb_be_put_bits_count(pb), c.len);
    pb.flush();
    ASSERT_EQ(BitString::of(out.data(), c.len).text(), BitString::of(in.data(), c.len).text());
  }

  // Random streams: the lookup agrees with the bit-by-bit decoder until the
  // first invalid code.
  for (int round = 0; round < 50; ++round) {
    std::vector<uint8_t> in(256 + 64, 0);
    for (size_t i = 0; i < 256; ++i) in[i] = static_cast<uint8_t>(rng());
    const BitString s = BitString::of(in.data(), 256 * 8);
    BitReader gb;
    ASSERT_EQ(gb.init(in.data(), 256), 0);
    // More than 32 bits must remain, so the reference can try its full prefix length and no code,
    // at most 20 bits here, is cut off by the end.
    while (gb.bits_left() > 32) {
      const size_t pos = gb.index;
      int len = 0;
      const int want = slow_decode(by_bits, s, pos, &len);
      const int got = gb.get_vlc(vlc, depth);
      ASSERT_EQ(got, want) << "at bit " << pos;
      // Without a match there is no length to advance by, so the round ends.
      if (want == -1) break;
      ASSERT_EQ(gb.index, pos + len);
    }
  }
}
// The shapes cover an index narrower than, equal to and wider than the longest code; 11/1 takes
// one level per bit.
INSTANTIATE_TEST_SUITE_P(Vlc, VlcRoundTrip,
                         ::testing::Values(Shape{16, 9, true}, Shape{16, 9, false}, Shape{16, 4, false},
                                           Shape{11, 1, true}, Shape{8, 8, false}, Shape{9, 12, true},
                                           Shape{20, 6, false}),
                         [](const ::testing::TestParamInfo<Shape>& i) {
                           const Shape& s = i.param;
                           return "longest" + std::to_string(s.maxlen) + "_index" + std::to_string(s.nb_bits) +
                                  (s.complete ? "_complete" : "_incomplete");
                         });

TEST(Vlc, TooFewLevelsGivesInvalid) {
  // "1", "01", "001" ... one code per length: with 2 index bits and depth 1
  // the 3-bit code is out of reach.
  const VLCCode codes[] = {{1, 1, 10}, {1, 2, 20}, {1, 3, 30}, {0, 3, 40}};
  VLC vlc;
  ASSERT_EQ(vlc_init(vlc, 2, codes), 0);
  // The stream starts with 001. Its first index, 00, is shared by both 3-bit codes, so only a
  // second level can tell 30 from 40.
  std::vector<uint8_t> in = {0b00100000, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  BitReader gb;
  ASSERT_EQ(gb.init(in.data(), 2), 0);
  EXPECT_EQ(gb.get_vlc(vlc, 1), -1);
  // Starting again at bit 0 keeps the second lookup independent of where the failed one left the
  // reader.
  ASSERT_EQ(gb.init(in.data(), 2), 0);
  EXPECT_EQ(gb.get_vlc(vlc, 2), 30);
  EXPECT_EQ(gb.bits_count(), 3);
}

struct Broken {
  const char* what;
  std::vector<VLCCode> codes;
  int nb_bits;
  int err;
};

class VlcRejects : public ::testing::TestWithParam<Broken> {};

TEST_P(VlcRejects, BrokenCodeLists) {
  const Broken& b = GetParam();
  VLC vlc;
  // A non-fatal check, so the lookup below still runs on the table left by the refused list.
  EXPECT_EQ(vlc_init(vlc, b.nb_bits, b.codes), b.err) << b.what;
  // What is left decodes nothing.
  std::vector<uint8_t> in(16, 0xA5);
  BitReader gb;
  ASSERT_EQ(gb.init(in.data(), 4), 0);
  EXPECT_EQ(gb.get_vlc(vlc, 3), -1);
}
// With 3 index bits, 1 covers every first-level index 1xx, while 1000001 needs 100 to lead to a
// deeper table. With 2 index bits, 1011 and 101101 collide one level down, at index 11 below 10.
// Index widths 0 and 17 give a different error from the bad code lists.
INSTANTIATE_TEST_SUITE_P(
    Vlc, VlcRejects,
    ::testing::Values(Broken{"duplicate", {{1, 2, 0}, {1, 2, 1}}, 4, kErrInvalidData},
                      Broken{"prefix, short first", {{0, 1, 0}, {1, 2, 1}}, 4, kErrInvalidData},
                      Broken{"prefix, long first", {{1, 2, 1}, {0, 1, 0}}, 4, kErrInvalidData},
                      Broken{"prefix across levels", {{0b1, 1, 0}, {0b1000001, 7, 1}}, 3, kErrInvalidData},
                      Broken{"prefix inside a subtable", {{0b1011, 4, 0}, {0b101101, 6, 1}}, 2, kErrInvalidData},
                      Broken{"over-full", {{0, 1, 0}, {1, 1, 1}, {1, 2, 2}}, 3, kErrInvalidData},
                      Broken{"code wider than its length", {{4, 2, 0}}, 4, kErrInvalidData},
                      Broken{"longer than 32 bits", {{1, 33, 0}}, 8, kErrInvalidData},
                      Broken{"no index bits", {{1, 1, 0}}, 0, kErrInvalidArgument},
                      Broken{"too many index bits", {{1, 1, 0}}, 17, kErrInvalidArgument}),
    [](const ::testing::TestParamInfo<Broken>& i) { return testing_support::name_part(i.param.what); });

}  // namespace
}  // namespace zarvo
