// BitReader: values, clamping at the end, and what each operation copies to
// the attached writer.
#include "codec/glitch/bitreader.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "bit_string.h"
#include "log_capture.h"

namespace zarvo {
namespace {

using testing_support::BitString;
using testing_support::LogCapture;

// Input bytes followed by zero padding, a reader over them and a writer
// attached to it.
struct Copy {
  std::vector<uint8_t> in;
  std::vector<uint8_t> out = std::vector<uint8_t>(1024, 0);
  BitReader gb;
  BitWriter pb;
  explicit Copy(std::vector<uint8_t> data) : in(std::move(data)) {
    const size_t size = in.size();
    in.resize(size + 64, 0);
    EXPECT_EQ(gb.init(in.data(), static_cast<int>(size)), 0);
    pb.start(out.data(), static_cast<int>(out.size()));
    gb.pb = &pb;
  }
  // The bits the writer holds, as a string of '0'/'1'.
  std::string copied() {
    BitWriter w = pb;
    const int n = pb_be_put_bits_count(w);
    w.flush();
    std::string s;
    for (int i = 0; i < n; ++i) s += ((out[i / 8] >> (7 - i % 8)) & 1) ? '1' : '0';
    return s;
  }
};

TEST(BitReader, StartLeavesNoWriter) {
  std::vector<uint8_t> data(16, 0);
  BitReader gb;
  BitWriter w;
  gb.pb = &w;
  EXPECT_EQ(gb.init(data.data(), 8), 0);
  EXPECT_EQ(gb.pb, nullptr);
  EXPECT_EQ(gb.size_in_bits, 64);
  EXPECT_EQ(gb.size_in_bits_plus8, 72);
  EXPECT_EQ(gb.buffer_end, data.data() + 8);
  EXPECT_EQ(gb.init_bits(data.data(), 13), 0);
  EXPECT_EQ(gb.buffer_end, data.data() + 2);
}

TEST(BitReader, InvalidSizesGiveAnEmptyReader) {
  std::vector<uint8_t> data(16, 0xFF);
  BitReader gb;
  EXPECT_EQ(gb.init(data.data(), 268435456), kErrInvalidData);
  EXPECT_EQ(gb.size_in_bits, 0);
  EXPECT_EQ(gb.get_bits(8), 0u);  // reads padding zeros, never the caller's bytes
  EXPECT_EQ(gb.init(nullptr, 4), kErrInvalidData);
  EXPECT_EQ(gb.init(data.data(), -1), kErrInvalidData);
  EXPECT_EQ(gb.init_bits(data.data(), 2147483640), kErrInvalidData);
  EXPECT_EQ(gb.init_bits(data.data(), 2147483639), 0);
  // 268,435,455 bytes is 2,147,483,640 bits: one bit too many.
  EXPECT_EQ(gb.init(data.data(), 268435455), kErrInvalidData);
  EXPECT_EQ(gb.init(data.data(), 268435454), 0);
}

TEST(BitReader, SignedReadsCopyRawBits) {
  Copy c({0xE0});
  EXPECT_EQ(c.gb.get_sbits(4), -2);
  EXPECT_EQ(c.copied(), "1110");

  // MPEG sign rule: negative when the first bit is 0.
  Copy x({0b01111001, 0x80});  // 011 110 0 1 1 0...
  EXPECT_EQ(x.gb.get_xbits(3), 3 - 7);
  EXPECT_EQ(x.gb.get_xbits(3), 6);
  EXPECT_EQ(x.gb.get_xbits(1), -1);
  EXPECT_EQ(x.gb.get_sbits_long(32), static_cast<int32_t>(0xC0000000u));
  EXPECT_EQ(x.copied().substr(0, 7), "0111100");
  EXPECT_EQ(x.copied().size(), 39u);
}

TEST(BitReader, AlignCopiesTheSkippedBits) {
  Copy c({0x12, 0b10110101, 0x00});
  c.gb.skip_bits(8);
  const uint8_t* p = c.gb.align();
  EXPECT_EQ(p, c.in.data() + 1);
  EXPECT_EQ(c.gb.bits_count(), 8);
  EXPECT_EQ(c.copied(), "00010010");  // aligned already: nothing more
  c.gb.get_bits(5);                   // index 13
  p = c.gb.align();
  EXPECT_EQ(p, c.in.data() + 2);
  EXPECT_EQ(c.gb.bits_count(), 16);
  EXPECT_EQ(c.copied(), "0001001010110101");
}

TEST(BitReader, PeeksCopyNothing) {
  Copy c({0xDE, 0xAD, 0xBE, 0xEF, 0x55});
  EXPECT_EQ(c.gb.show_bits_long(32), 0xDEADBEEFu);
  EXPECT_EQ(c.gb.show_bits(25), 0xDEADBEEFu >> 7);
  EXPECT_EQ(c.gb.show_bits1(), 1u);
  c.gb.get_bits(3);
  EXPECT_EQ(c.gb.show_bits_long(30), (0xDEADBEEF55ull >> 7) & 0x3FFFFFFF);
  EXPECT_EQ(c.gb.bits_count(), 3);
  EXPECT_EQ(c.copied(), "110");
}

// A 30-bit read is copied as a 16-bit and a 14-bit write: the writer ends in
// the same state (including the surplus bits it keeps in its bit buffer).
TEST(BitReader, LongReadsCopyAsSixteenPlusRest) {
  for (int n : {26, 30, 32}) {
    for (int lead : {0, 5, 20}) {
      Copy c({0xDE, 0xAD, 0xBE, 0xEF, 0x12, 0x34, 0x56, 0x78});
      c.gb.get_bitsz(lead);
      const uint32_t v = c.gb.get_bits_long(n);
      BitReader ref;
      ASSERT_EQ(ref.init(c.in.data(), 8), 0);
      std::vector<uint8_t> out2(1024, 0);
      BitWriter w;
      w.start(out2.data(), 1024);
      const uint32_t lead_bits = ref.get_bitsz(lead);
      w.write(lead, lead_bits);
      const uint32_t hi = ref.get_bits(16), lo = ref.get_bits(n - 16);
      w.write(16, hi);
      w.write(n - 16, lo);
      EXPECT_EQ(v, (hi << (n - 16)) | lo);
      EXPECT_EQ(c.pb.bit_buf, w.bit_buf) << n << " " << lead;
      EXPECT_EQ(c.pb.bit_left, w.bit_left);
      EXPECT_EQ(pb_be_put_bits_count(c.pb), pb_be_put_bits_count(w));
    }
  }
}

TEST(BitReader, ReadsPastTheEndCopyZerosAndClamp) {
  Copy c({0xFF, 0xFF});
  EXPECT_EQ(c.gb.get_bits(12), 0xFFFu);
  EXPECT_EQ(c.gb.get_bits(10), 0xF << 6);  // 4 data bits, 6 padding bits
  EXPECT_EQ(c.gb.get_bits(25), 0u);
  EXPECT_EQ(c.gb.bits_count(), 24);  // size in bits + 8
  EXPECT_EQ(c.gb.get_bits_long(32), 0u);
  c.gb.skip_bits(40);
  EXPECT_EQ(c.gb.get_bits1(), 0u);
  EXPECT_EQ(c.gb.bits_count(), 24);
  EXPECT_EQ(c.gb.bits_left(), -8);
  // Every requested bit was copied, the padding's as zeros.
  const std::string want = std::string(16, '1') + std::string(12 + 10 + 25 + 32 + 40 + 1 - 16, '0');
  EXPECT_EQ(c.copied(), want);
}

TEST(BitReader, SmallCodesAndMarkers) {
  // decode012: 0 -> 0, 10 -> 1, 11 -> 2; decode210: 1 -> 0, 01 -> 1, 00 -> 2.
  Copy c({0b01011100, 0b01000000});
  EXPECT_EQ(c.gb.decode012(), 0);
  EXPECT_EQ(c.gb.decode012(), 1);
  EXPECT_EQ(c.gb.decode012(), 2);
  EXPECT_EQ(c.gb.decode210(), 0);
  EXPECT_EQ(c.gb.decode210(), 2);
  EXPECT_EQ(c.gb.decode210(), 1);
  EXPECT_EQ(c.copied(), "0101110001");

  Copy m({0b10000000});
  const LogLabel cls{"tester"};
  struct {
    const LogLabel* c;
  } ctx{&cls};
  LogCapture log;
  EXPECT_EQ(m.gb.check_marker(&ctx, "after x"), 1);
  EXPECT_EQ(m.gb.check_marker(&ctx, "after y"), 0);
  EXPECT_EQ(log.count("Marker bit missing at 1 of 8 after y\n"), 1);
  EXPECT_EQ(log.count("[tester @ "), 1);
  EXPECT_EQ(m.copied(), "10");
}

TEST(BitReader, StopBitRuns) {
  // 1 + 0xAB, 1 + 0xCD, 0 (end).
  Copy c({0b11010101, 0b11110011, 0b01000000});
  EXPECT_EQ(c.gb.skip_1stop_8data_bits(), 0);
  EXPECT_EQ(c.gb.bits_count(), 19);
  EXPECT_EQ(c.copied(), "1101010111110011010");
  Copy d({0xFF, 0xFF});
  EXPECT_EQ(d.gb.skip_1stop_8data_bits(), kErrInvalidData);
}

// Whatever mix of consuming reads a decoder makes, the writer ends up with
// exactly the bits the reader consumed, in order; peeks add nothing.
TEST(BitReader, CopyThroughOfRandomReads) {
  std::mt19937 rng(11);
  for (int round = 0; round < 300; ++round) {
    std::vector<uint8_t> data(64 + rng() % 64);
    for (auto& b : data) b = static_cast<uint8_t>(rng());
    Copy c(data);
    BitReader plain;
    ASSERT_EQ(plain.init(c.in.data(), static_cast<int>(data.size())), 0);
    while (c.gb.bits_left() > -8) {
      const int op = static_cast<int>(rng() % 9);
      const int n = 1 + static_cast<int>(rng() % 25);
      switch (op) {
        case 0:
          ASSERT_EQ(c.gb.get_bits(n), plain.get_bits(n));
          break;
        case 1:
          ASSERT_EQ(c.gb.get_bits1(), plain.get_bits1());
          break;
        case 2: {
          const int m = static_cast<int>(rng() % 33);
          ASSERT_EQ(c.gb.get_bits_long(m), plain.get_bits_long(m));
          break;
        }
        case 3:
          ASSERT_EQ(c.gb.get_sbits(n), plain.get_sbits(n));
          break;
        case 4:
          ASSERT_EQ(c.gb.get_xbits(n), plain.get_xbits(n));
          break;
        case 5: {
          const int m = static_cast<int>(rng() % 70);
          c.gb.skip_bits(m);
          plain.skip_bits(m);
          break;
        }
        case 6:
          ASSERT_EQ(c.gb.align() - c.in.data(), plain.align() - c.in.data());
          break;
        case 7:
          ASSERT_EQ(c.gb.show_bits(n), plain.show_bits(n));
          break;
        case 8:
          ASSERT_EQ(c.gb.get_bits64(40), plain.get_bits64(40));
          break;
      }
      ASSERT_EQ(c.gb.index, plain.index);
    }
    // Before the clamp every copied bit is an input bit; afterwards zeros.
    const std::string got = c.copied();
    const BitString in = BitString::of(c.in.data(), data.size() * 8 + 8);
    ASSERT_GE(got.size(), in.text().size());
    for (size_t i = 0; i < got.size(); ++i)
      ASSERT_EQ(got[i], i < in.text().size() && in.bit(i) ? '1' : '0') << "round " << round << " bit " << i;
  }
}

}  // namespace
}  // namespace zarvo
