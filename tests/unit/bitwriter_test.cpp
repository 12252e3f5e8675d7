// BitWriter: bit order, word completion, flush, overflow, saved states.
#include "codec/glitch/bitwriter.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "bit_string.h"
#include "log_capture.h"

namespace zarvo {
namespace {

using testing_support::BitString;
using testing_support::LogCapture;

// The memory is filled with 0xEE so that a byte the writer never stored stays recognisable. It is
// 64 bytes long whatever size the writer is given, so a test can look past the writer's end. The
// writer points into mem, so a copied Fixture would still write to the original's memory.
struct Fixture {
  std::vector<uint8_t> mem = std::vector<uint8_t>(64, 0xEE);
  BitWriter w;
  explicit Fixture(int size = 64) { w.start(mem.data(), size); }
};

TEST(BitWriter, FreshWriter) {
  Fixture f(16);
  EXPECT_EQ(pb_be_put_bits_left(f.w), 128);
  EXPECT_EQ(pb_be_put_bits_count(f.w), 0);
  EXPECT_EQ(pb_be_put_bits_ptr(f.w), f.mem.data());
  EXPECT_EQ(f.w.size_in_bits, 128);

  // A negative size must leave the writer with no buffer and no room, although a valid pointer was
  // passed.
  BitWriter empty;
  empty.start(f.mem.data(), -1);
  EXPECT_EQ(empty.buf, nullptr);
  EXPECT_EQ(empty.size_in_bits, 0);
  EXPECT_EQ(pb_be_put_bits_left(empty), 0);
}

TEST(BitWriter, SingleByteA1) {
  Fixture f;
  // Earlier bits take the higher places: 101 followed by 00001 makes 10100001, which is 0xA1.
  f.w.write(3, 0b101);
  f.w.write(5, 0b00001);
  EXPECT_EQ(pb_be_put_bits_count(f.w), 8);
  EXPECT_EQ(f.mem[0], 0xEE);  // nothing stored before the flush
  f.w.flush();
  EXPECT_EQ(pb_be_put_bits_count(f.w), 8);
  EXPECT_EQ(f.mem[0], 0xA1);
  EXPECT_EQ(f.mem[1], 0xEE);
  // After the flush the accumulator is empty again, with all 32 bits free and no old bits left to
  // mix into the next write.
  EXPECT_EQ(f.w.bit_left, 32);
  EXPECT_EQ(f.w.bit_buf, 0u);
}

TEST(BitWriter, FlushOfThirteenBits) {
  Fixture f;
  // Thirteen ones become 11111111 11111000. The padding counts as written, so the bit count goes
  // from 13 to 16.
  f.w.write(13, 0x1FFF);
  f.w.flush();
  EXPECT_EQ(pb_be_put_bits_count(f.w), 16);
  EXPECT_EQ(f.mem[0], 0xFF);
  EXPECT_EQ(f.mem[1], 0xF8);  // last 3 bits zero
  EXPECT_EQ(f.mem[2], 0xEE);
  EXPECT_EQ(pb_be_put_bits_ptr(f.w), f.mem.data() + 2);
}

TEST(BitWriter, WordCompletesWhenCountEqualsBitsLeft) {
  Fixture f;
  // 20 bits leave exactly 12 free, so the next write hits the boundary case. The word must go out
  // at once and bit_left return to 32 instead of resting at 0.
  f.w.write(20, 0xABCDE);
  ASSERT_EQ(f.w.bit_left, 12);
  f.w.write(12, 0x123);
  EXPECT_EQ(f.w.bit_left, 32);
  EXPECT_EQ(pb_be_put_bits_ptr(f.w), f.mem.data() + 4);
  EXPECT_EQ(std::vector<uint8_t>(f.mem.begin(), f.mem.begin() + 4), (std::vector<uint8_t>{0xAB, 0xCD, 0xE1, 0x23}));
  // Nothing pending: a flush stores nothing more.
  f.w.flush();
  EXPECT_EQ(pb_be_put_bits_ptr(f.w), f.mem.data() + 4);
  EXPECT_EQ(pb_be_put_bits_count(f.w), 32);
}

// Random mixes of every write operation against the bit-at-a-time model.
TEST(BitWriter, MatchesModelOnRandomWrites) {
  // The fixed seed makes a failing round repeatable. A round writes at most 150 * 64 bits, or 1200
  // bytes, so the 4096-byte buffer cannot overflow.
  std::mt19937 rng(7);
  for (int round = 0; round < 200; ++round) {
    std::vector<uint8_t> mem(4096, 0);
    BitWriter w;
    w.start(mem.data(), static_cast<int>(mem.size()));
    BitString model;
    for (int i = 0; i < 150; ++i) {
      const uint64_t v = (static_cast<uint64_t>(rng()) << 32) | rng();
      const int op = static_cast<int>(rng() % 5);
      if (op == 0) {
        // Widths run from 0 to 31 here, and the value is cut to n bits before the call.
        // write_signed below gets its value uncut.
        const int n = static_cast<int>(rng() % 32);
        const uint32_t x = n ? static_cast<uint32_t>(v) & ((1u << n) - 1) : 0;
        w.write(n, x);
        model.put(n, x);
      } else if (op == 1) {
        w.write32(static_cast<uint32_t>(v));
        model.put(32, static_cast<uint32_t>(v));
      } else if (op == 2) {
        const int n = static_cast<int>(rng() % 65);
        // Width 64 is handled apart because shifting a 64-bit value by 64 is undefined in C++. The
        // model gets the uncut value and has to use its low n bits itself.
        w.write64(n, n == 64 ? v : v & ((1ull << n) - 1));
        model.put(n, v);
      } else if (op == 3) {
        const int n = 1 + static_cast<int>(rng() % 31);
        w.write_signed(n, static_cast<int32_t>(v));  // masked to n bits
        model.put(n, v);
      } else {
        w.write(1, v & 1);
        model.put(1, v & 1);
      }
      // Checking after each operation stops the test at the first write whose count differs, not
      // at the end of the round.
      ASSERT_EQ(pb_be_put_bits_count(w), static_cast<int32_t>(model.size()));
      ASSERT_EQ(pb_be_put_bits_left(w), 8 * 4096 - static_cast<int32_t>(model.size()));
    }
    w.flush();
    const std::vector<uint8_t> want = model.bytes();
    ASSERT_EQ(pb_be_put_bits_ptr(w), mem.data() + want.size());
    ASSERT_TRUE(std::equal(want.begin(), want.end(), mem.begin())) << "round " << round;
  }
}

TEST(BitWriter, RestoredStateForgetsLaterBits) {
  Fixture f;
  f.w.write(7, 0x55);
  const BitWriter saved = f.w;
  // 7 + 30 bits complete a word, so ones from this write reach memory before the restore. Copying
  // the writer saves its position and pending bits, not the buffer's bytes.
  f.w.write(30, 0x3FFFFFFF);
  f.w.write(9, 0x1FF);
  f.w = saved;
  EXPECT_EQ(pb_be_put_bits_count(f.w), 7);
  f.w.write(9, 0);
  f.w.flush();
  EXPECT_EQ(pb_be_put_bits_count(f.w), 16);
  EXPECT_EQ(f.mem[0], 0xAA);  // 1010101 then 0
  EXPECT_EQ(f.mem[1], 0x00);  // the 1 bits written after the save are overwritten
}

TEST(BitWriter, OverflowDropsWholeWords) {
  std::vector<uint8_t> mem(16, 0xEE);
  BitWriter w;
  // The writer may use only 6 of the 16 bytes: room for one whole word and two single bytes.
  w.start(mem.data(), 6);
  uint32_t dropped = 0;
  w.overflow = &dropped;
  LogCapture log;
  w.write32(0x11223344);
  w.write(24, 0x556677);
  // 24 + 16 bits complete the word 0x55667788, which needs 4 bytes where 2 are left. The position
  // stays at byte 4 and 0x99 remains pending.
  w.write(16, 0x8899);  // completes a second word: no room for it
  EXPECT_EQ(dropped, 1u);
  EXPECT_EQ(log.count("Internal error, put_bits buffer too small\n"), 1);
  EXPECT_EQ(pb_be_put_bits_ptr(w), mem.data() + 4);
  // The pending 0x99 and the top 24 bits form the dropped word 0x99AABBCC. Of the value left in
  // bit_buf, just the low 8 bits, 0xDD, still wait to be stored.
  w.write32(0xAABBCCDD);  // also dropped; the pending bits are lost
  EXPECT_EQ(dropped, 2u);
  EXPECT_EQ(w.bit_buf, 0xAABBCCDDu);
  EXPECT_EQ(mem[4], 0xEE);
  // The 8 pending bits still fit.
  w.flush();
  EXPECT_EQ(pb_be_put_bits_ptr(w), mem.data() + 5);
  EXPECT_EQ(mem[4], 0xDD);
  EXPECT_EQ(mem[5], 0xEE);

  // A flush that finds no room for a pending byte counts it too.
  BitWriter v;
  v.start(mem.data(), 5);
  v.overflow = &dropped;
  dropped = 0;
  v.write32(0x01020304);
  // One byte is left after the first word, but 16 pending bits need two: the first is stored and
  // the second is counted as dropped.
  v.write(16, 0xFFFF);
  v.flush();
  EXPECT_EQ(dropped, 1u);
  EXPECT_EQ(pb_be_put_bits_ptr(v), mem.data() + 5);
  EXPECT_EQ(mem[4], 0xFF);
  EXPECT_EQ(mem[5], 0xEE);  // nothing past the end
}

TEST(BitWriter, SkipsAndBufferSize) {
  Fixture f;
  f.w.write(8, 0x12);
  f.w.flush();
  f.w.skip_bytes(3);
  EXPECT_EQ(pb_be_put_bits_count(f.w), 32);
  // skip_bits: bits left -= n, whole words move the byte position.
  f.w.skip_bits(40);
  EXPECT_EQ(pb_be_put_bits_count(f.w), 72);
  f.w.set_buffer_size(20);
  EXPECT_EQ(f.w.size_in_bits, 160);
  EXPECT_EQ(pb_be_put_bits_left(f.w), 160 - 72);

  // rebase moves the positions to a larger buffer and uses all of it.
  std::vector<uint8_t> big(128, 0);
  // The contents are copied before the rebase; 20 bytes cover the 9 that the 72 counted bits take
  // up.
  std::memcpy(big.data(), f.mem.data(), 20);
  f.w.rebase(big.data(), 128);
  EXPECT_EQ(pb_be_put_bits_count(f.w), 72);
  EXPECT_EQ(pb_be_put_bits_left(f.w), 8 * 128 - 72);
  EXPECT_EQ(f.w.buf_end, big.data() + 128);
}

TEST(BitWriterDeathTest, PreconditionsNameTheExpression) {
  // In this style the child process runs the test again from its start instead of continuing from
  // a fork. Each failing call happens in a child, so f is unchanged for the next one.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Fixture f(8);
  EXPECT_DEATH(f.w.skip_bytes(9), "Assertion n <= buf_end - buf_ptr failed at .*bitwriter\\.h:[0-9]+");
  EXPECT_DEATH(f.w.set_buffer_size(268435424), "Assertion size <= kMaxBytes failed at .*bitwriter\\.h:[0-9]+");
  std::vector<uint8_t> other(8);
  // The comparison is strict: 8 * 8 = 64 is not greater than the current 64 bits, so a buffer of
  // the same size is refused.
  EXPECT_DEATH(f.w.rebase(other.data(), 8),
               "Assertion 8 \\* buffer_size > size_in_bits failed at .*bitwriter\\.h:[0-9]+");
}

}  // namespace
}  // namespace zarvo
