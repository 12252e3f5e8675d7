// The reversible VLC of MPEG-4 texture partitions (ISO/IEC 14496-2 Tables
// B-23/B-24): every entry both ways, the escape, the choice of the shorter
// code, and what the reader refuses. (That the events are those of the
// standard is checked against ffmpeg by tests/reference/rvlc_streams.py.)
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "codec/mpeg4/mpeg4_rvlc_tables.h"
#include "log_capture.h"

namespace zarvo::mpeg4 {
namespace {

std::string code_bits(uint32_t code, int len) {
  std::string s;
  for (int i = len - 1; i >= 0; --i) s += ((code >> i) & 1) ? '1' : '0';
  return s;
}

// A bit string written with spaces between its fields, without them.
std::string fields(std::string s) {
  std::erase(s, ' ');
  return s;
}

// Bytes holding `bits` followed by zero padding.
std::vector<uint8_t> pack(const std::string& bits) {
  std::vector<uint8_t> out(bits.size() / 8 + 16, 0);
  for (size_t i = 0; i < bits.size(); ++i)
    if (bits[i] == '1') out[i / 8] |= static_cast<uint8_t>(0x80 >> (i % 8));
  return out;
}

// What a writer call leaves, as a bit string.
template <typename F>
std::string written(F&& f) {
  std::vector<uint8_t> buf(256);
  BitWriter w;
  w.start(buf.data(), static_cast<int>(buf.size()));
  f(w);
  const int n = w.bits_count();
  w.flush();
  std::string s;
  for (int i = 0; i < n; ++i) s += ((buf[static_cast<size_t>(i / 8)] >> (7 - i % 8)) & 1) ? '1' : '0';
  return s;
}

struct Read {
  int ret;
  int bits;
  std::vector<int16_t> lv;
};
Read read(const std::string& bits, bool intra, int first) {
  const auto data = pack(bits);
  BitReader gb;
  EXPECT_EQ(gb.init(data.data(), static_cast<int>(data.size()) - 16), 0);
  Read r{0, 0, std::vector<int16_t>(64, 0)};
  r.ret = read_rvlc_levels(gb, intra, first, r.lv.data(), nullptr, 0, 0);
  r.bits = gb.bits_count();
  return r;
}

// The code set with the escape is a prefix code read forward and read
// backward (the reversible property), every codeword has the form the
// standard builds them by, and each column gives 169 different events.
TEST(RvlcTables, CodesAreReversibleAndEventsDistinct) {
  // Read forward a decoder meets the first ESCAPE (00001), read backward
  // the last one (0000s); "s" stands for either sign bit.
  std::vector<std::string> forward{"00001"}, backward{"0000s"};
  std::set<int> intra, inter;
  for (const RvlcCode& c : kRvlcTcoef) {
    const std::string w = code_bits(c.code, c.len);
    const std::string body = w.substr(0, w.size() - 1);
    if (w[0] == '1')
      EXPECT_EQ(body, "1" + std::string(body.size() - 2, '0') + "1") << w;
    else
      EXPECT_EQ(std::count(body.begin(), body.end(), '0'), 3) << w;
    EXPECT_EQ(body.front(), body.back()) << w;
    forward.push_back(w + "s");
    backward.push_back(w + "s");
    intra.insert(c.intra.last << 16 | c.intra.run << 8 | c.intra.level);
    inter.insert(c.inter.last << 16 | c.inter.run << 8 | c.inter.level);
  }
  EXPECT_EQ(intra.size(), static_cast<size_t>(kRvlcCount));
  EXPECT_EQ(inter.size(), static_cast<size_t>(kRvlcCount));
  const auto prefix = [](const std::string& a, const std::string& b) {
    if (a.size() > b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
      if (a[i] != 's' && b[i] != 's' && a[i] != b[i]) return false;
    return true;
  };
  for (std::string& w : backward) w = std::string(w.rbegin(), w.rend());
  for (const auto* set : {&forward, &backward})
    for (size_t i = 0; i < set->size(); ++i)
      for (size_t j = 0; j < set->size(); ++j)
        EXPECT_TRUE(i == j || !prefix((*set)[i], (*set)[j])) << (*set)[i] << " begins " << (*set)[j];
}

// Every entry, both signs, in both columns: written with its code and its
// sign bit, read back as the same event (an event with LAST = 0 followed by
// one that ends the block).
TEST(RvlcTables, EveryEntryBothWays) {
  for (const bool is_intra : {true, false})
    for (const RvlcCode& c : kRvlcTcoef)
      for (const int sign : {1, -1}) {
        const RvlcEvent& e = is_intra ? c.intra : c.inter;
        const int first = is_intra ? 1 : 0;
        const std::string bits = written([&](BitWriter& w) {
          write_rvlc_event(w, is_intra, e.last, e.run, sign * e.level);
          if (!e.last) write_rvlc_event(w, is_intra, 1, 0, 1);
        });
        const std::string code = code_bits(c.code, c.len) + (sign < 0 ? "1" : "0");
        ASSERT_EQ(bits.substr(0, code.size()), code) << is_intra << " " << code;
        const Read r = read(bits, is_intra, first);
        ASSERT_EQ(r.ret, 0) << code;
        EXPECT_EQ(r.bits, static_cast<int>(bits.size())) << code;
        std::vector<int16_t> want(64, 0);
        want[static_cast<size_t>(first + e.run)] = static_cast<int16_t>(sign * e.level);
        if (!e.last) want[static_cast<size_t>(first + e.run + 1)] = 1;
        EXPECT_EQ(r.lv, want) << code;
      }
}

// The escape: its layout, and events beyond the table (levels to 2047, runs
// to 63) read back.
TEST(RvlcTables, EscapeCodesWhatTheTableLacks) {
  EXPECT_EQ(written([](BitWriter& w) { write_rvlc_event(w, false, 1, 2, -4); }),
            fields("00001 1 000010 1 00000000100 1 00001"));
  struct Case {
    bool intra;
    int last, run, level;
  };
  for (const Case& c :
       {Case{true, 0, 0, 28}, Case{true, 1, 0, -6}, Case{false, 0, 0, 20}, Case{false, 0, 39, 1},
        Case{false, 1, 45, -1}, Case{true, 1, 62, 2047}, Case{false, 1, 63, -2047}, Case{true, 0, 3, 1000}}) {
    const int first = c.intra && c.run < 63 ? 1 : 0;
    const std::string bits = written([&](BitWriter& w) {
      write_rvlc_event(w, c.intra, c.last, c.run, c.level);
      if (!c.last) write_rvlc_event(w, c.intra, 1, 0, 1);
    });
    EXPECT_EQ(bits.substr(0, 5), "00001") << c.run << " " << c.level;
    const Read r = read(bits, c.intra, first);
    ASSERT_EQ(r.ret, 0);
    EXPECT_EQ(r.lv[static_cast<size_t>(first + c.run)], c.level);
  }
}

// Each event takes the table's code where the table has one, else the
// 30-bit escape; a whole block reads back from write_rvlc_events.
TEST(RvlcTables, ShorterCodeIsChosen) {
  for (const bool is_intra : {true, false})
    for (int last = 0; last < 2; ++last)
      for (int run = 0; run < 64; ++run)
        for (int level = 1; level < 40; ++level) {
          const int i = rvlc_index(is_intra, last, run, level);
          const size_t len = written([&](BitWriter& w) { write_rvlc_event(w, is_intra, last, run, level); }).size();
          if (i >= 0) {
            const RvlcEvent& e =
                is_intra ? kRvlcTcoef[static_cast<size_t>(i)].intra : kRvlcTcoef[static_cast<size_t>(i)].inter;
            EXPECT_EQ(e.last, last);
            EXPECT_EQ(e.run, run);
            EXPECT_EQ(e.level, level);
            EXPECT_EQ(len, kRvlcTcoef[static_cast<size_t>(i)].len + 1u);
          } else {
            EXPECT_EQ(len, static_cast<size_t>(kRvlcEscapeBits)) << last << " " << run << " " << level;
          }
        }
  std::vector<int16_t> lv(64, 0);
  lv[1] = 3, lv[2] = -1, lv[9] = 27, lv[40] = -300, lv[63] = 1;
  const std::string bits = written([&](BitWriter& w) { write_rvlc_events(w, true, lv.data(), 1); });
  const Read r = read(bits, true, 1);
  EXPECT_EQ(r.ret, 0);
  EXPECT_EQ(r.lv, lv);
  EXPECT_EQ(r.bits, static_cast<int>(bits.size()));
}

// Codes outside the table, an escape without its closing ESCAPE or with
// level 0, and events beyond position 63 fail the block.
TEST(RvlcTables, ReaderRefusesInvalidCodes) {
  testing_support::LogCapture log;
  for (const char* bits : {
           "011111110111100 0",                            // a codeword of the form that no row uses
           "100000000000010 0",                            // likewise
           "00000 1 000000 1 00000000001 1 00000",         // ESCAPE with s = 0 first
           "00001 1 000000 1 00000000000 1 00000",         // level 0
           "00001 1 000000 1 00000000001 1 10000",         // no closing ESCAPE
           "00001 0 111111 1 00000000001 1 00000 1011 0",  // run 63, then one more event
       }) {
    EXPECT_LT(read(fields(bits), false, 0).ret, 0) << bits;
    EXPECT_LT(read(fields(bits), true, 1).ret, 0) << bits;
  }
  EXPECT_TRUE(log.has(kLogError, "illegal rvlc code at 0x0\n")) << log.all();
  EXPECT_TRUE(log.has(kLogError, "illegal rvlc escape at 0x0\n")) << log.all();
}

}  // namespace
}  // namespace zarvo::mpeg4
