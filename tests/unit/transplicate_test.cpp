// Transplication context: start/finish/save/restore/release, the hook helper
// and overflow handling.
#include "codec/glitch/transplicate.h"

#include <gtest/gtest.h>

#include <vector>

#include "codec/glitch/bitreader.h"
#include "log_capture.h"

namespace zarvo {
namespace {

using testing_support::LogCapture;

// Takes the finished packet out of the context and clears it, so a later check can't see stale
// bytes. A null packet and an empty one both give an empty vector; tests that must tell them apart
// look at ctx directly.
std::vector<uint8_t> handed_over(DecoderContext& ctx) {
  if (!ctx.glitch_packet) return {};
  std::vector<uint8_t> v(ctx.glitch_packet.get(), ctx.glitch_packet.get() + ctx.glitch_packet_size);
  ctx.glitch_packet.reset();
  ctx.glitch_packet_size = 0;
  return v;
}

TEST(Transplicate, BufferSizeFollowsThePacket) {
  // The size is four times the packet plus 65536, at least 1048576 and at most
  // BitWriter::kMaxBytes. 100000 bytes would give 465536 and is raised to the minimum, 300000
  // gives 1265536, and a negative size is treated like a small one.
  EXPECT_EQ(transplicate_buffer_size(0), 1048576);
  EXPECT_EQ(transplicate_buffer_size(100000), 1048576);
  EXPECT_EQ(transplicate_buffer_size(300000), 4 * 300000 + 65536);
  EXPECT_EQ(transplicate_buffer_size(8 << 20), 4 * (8 << 20) + 65536);
  EXPECT_EQ(transplicate_buffer_size(-5), 1048576);
  EXPECT_EQ(transplicate_buffer_size(int64_t{1} << 40), BitWriter::kMaxBytes);
}

TEST(Transplicate, StartWriteFinish) {
  DecoderContext ctx;
  Transplicate t;
  EXPECT_EQ(transplicate_writer(t), nullptr);
  ASSERT_EQ(transplicate_start(ctx, t, 1048576), 0);
  ASSERT_NE(transplicate_writer(t), nullptr);
  EXPECT_EQ(pb_be_put_bits_left(*t.writer), 8 * 1048576);
  t.writer->write(3, 0b101);
  t.writer->write(5, 0b00001);
  t.writer->write(4, 0xF);
  EXPECT_EQ(transplicate_finish(ctx, t), 0);
  EXPECT_EQ(transplicate_writer(t), nullptr);
  // Bits are packed from the top: 101 and 00001 make 0xA1, then 1111 is padded with four zero bits
  // to 0xF0.
  EXPECT_EQ(handed_over(ctx), (std::vector<uint8_t>{0xA1, 0xF0}));
  // Idle: Finish and Release do nothing.
  EXPECT_EQ(transplicate_finish(ctx, t), 0);
  EXPECT_EQ(ctx.glitch_packet, nullptr);
  transplicate_release(t);

  // The next packet reuses the context's buffer from its start.
  ASSERT_EQ(transplicate_start(ctx, t, 1048576), 0);
  t.writer->write(8, 0x42);
  EXPECT_EQ(transplicate_finish(ctx, t), 0);
  EXPECT_EQ(handed_over(ctx), (std::vector<uint8_t>{0x42}));
}

TEST(Transplicate, FinishAfterNoBitsHandsOverAnEmptyBuffer) {
  DecoderContext ctx;
  Transplicate t;
  CodedPacket pkt;
  pkt.assign(reinterpret_cast<const uint8_t*>("abc"), 3);
  ASSERT_EQ(transplicate_start_for(ctx, t, pkt), 0);
  EXPECT_EQ(transplicate_finish(ctx, t), 0);
  // A rewrite that produced nothing still hands over a non-null buffer of size 0, whereas an idle
  // finish leaves the pointer null.
  EXPECT_NE(ctx.glitch_packet, nullptr);
  EXPECT_EQ(ctx.glitch_packet_size, 0);
}

TEST(Transplicate, StartWhileWritingKeepsTheBits) {
  DecoderContext ctx;
  Transplicate t;
  ASSERT_EQ(transplicate_start(ctx, t, 1048576), 0);
  BitWriter* w = t.writer;
  w->write(8, 0x5A);
  ASSERT_EQ(transplicate_start(ctx, t, 4096), 0);
  CodedPacket pkt;
  ASSERT_EQ(transplicate_start_for(ctx, t, pkt), 0);
  EXPECT_EQ(t.writer, w);
  EXPECT_EQ(pb_be_put_bits_count(*t.writer), 8);
  // Neither later start changes anything: the smaller 4096 request doesn't shrink the buffer, and
  // the writer keeps its address and its 8 bits.
  EXPECT_EQ(t.packet_size, 1048576);
  EXPECT_EQ(transplicate_finish(ctx, t), 0);
  EXPECT_EQ(handed_over(ctx), (std::vector<uint8_t>{0x5A}));
}

TEST(Transplicate, SaveAndRestore) {
  DecoderContext ctx;
  Transplicate t;
  ASSERT_EQ(transplicate_start(ctx, t, 1048576), 0);
  t.writer->write(4, 0xC);
  // The state is copied out of the returned pointer, so the second save further down can't alter
  // it.
  const BitWriter saved = *transplicate_save(t);
  t.writer->write(20, 0xFFFFF);
  EXPECT_EQ(pb_be_put_bits_count(*t.writer), 24);
  transplicate_restore(t, saved);
  EXPECT_EQ(pb_be_put_bits_count(*t.writer), 4);
  t.writer->write(4, 0x3);
  // The save slot itself may be restored too.
  transplicate_save(t);
  t.writer->write(8, 0xFF);
  transplicate_restore(t, t.save);
  EXPECT_EQ(transplicate_finish(ctx, t), 0);
  // 0xC stays, the twenty one-bits are rewound, 0x3 completes the byte, and the last 0xFF is
  // rewound too, leaving 0xC3 alone.
  EXPECT_EQ(handed_over(ctx), (std::vector<uint8_t>{0xC3}));
}

TEST(Transplicate, ReleaseAbandonsTheRewrite) {
  DecoderContext ctx;
  Transplicate t;
  ASSERT_EQ(transplicate_start(ctx, t, 1048576), 0);
  t.writer->write(8, 1);
  transplicate_release(t);
  EXPECT_EQ(transplicate_writer(t), nullptr);
  // Release drops the writer, so this finish takes the idle path: it succeeds and hands over
  // nothing.
  EXPECT_EQ(transplicate_finish(ctx, t), 0);
  EXPECT_EQ(ctx.glitch_packet, nullptr);
}

// The hook pattern over a real reader: a 5-bit element between other bits is
// replaced by a shorter and by a longer encoding; later bits move with it.
TEST(Transplicate, HookReplacesTheElementsBits) {
  // Shorter than, equal to and longer than the 5 bits being replaced.
  for (int new_len : {2, 5, 11}) {
    DecoderContext ctx;
    Transplicate t;
    ASSERT_EQ(transplicate_start(ctx, t, 1048576), 0);
    std::vector<uint8_t> in = {0b11010110, 0b01110000};  // 110 | 10110 | 0111
    // The resize may move the storage, so it comes before init() takes the data pointer. The
    // reader is still told of only two bytes.
    in.resize(in.size() + 64, 0);
    BitReader gb;
    ASSERT_EQ(gb.init(in.data(), 2), 0);
    // From here the reader copies each bit it consumes to the writer, which is how 110 and 0111
    // reach the output without the test writing them.
    gb.pb = transplicate_writer(t);
    EXPECT_EQ(gb.get_bits(3), 0b110u);
    // The hook must be built before the element is read: it marks the place to which rewrite()
    // takes the writer back, so the 5 copied bits give way to the new ones.
    GlitchHook hook(t);
    ASSERT_TRUE(hook.active());
    EXPECT_EQ(gb.get_bits(5), 0b10110u);
    hook.rewrite([&](BitWriter& w) { w.write(new_len, 0); });
    EXPECT_EQ(gb.get_bits(4), 0b0111u);
    ASSERT_EQ(transplicate_finish(ctx, t), 0);
    // The lengths 2, 5 and 11 give 9, 12 and 18 bits, so 2, 2 and 3 bytes.
    const int bits = 3 + new_len + 4;
    ASSERT_EQ(ctx.glitch_packet_size, (bits + 7) / 8);
    // 110, new_len zeros, 0111, zero padding.
    uint32_t got = 0;
    for (int i = 0; i < ctx.glitch_packet_size; ++i) got = (got << 8) | ctx.glitch_packet[i];
    // Drops the zero padding. With new_len 2 that is 16 - 9 = 7 bits, leaving 110000111.
    got >>= 8 * ctx.glitch_packet_size - bits;
    EXPECT_EQ(got, (0b110u << (new_len + 4)) | 0b0111u) << new_len;
  }
  // No writer: the hook does nothing.
  Transplicate idle;
  GlitchHook hook(idle);
  EXPECT_FALSE(hook.active());
  bool called = false;
  // The callback is skipped without a writer, so a caller may use rewrite() without testing
  // active() first.
  hook.rewrite([&](BitWriter&) { called = true; });
  EXPECT_FALSE(called);
}

// A re-write that does not fit is never handed over truncated.
TEST(Transplicate, OverflowKeepsTheInputBytes) {
  DecoderContext ctx;
  Transplicate t;
  CodedPacket pkt;
  pkt.pos = 4242;
  ASSERT_EQ(transplicate_start(ctx, t, 8), 0);
  // transplicate_start() isn't given the packet, so the position that the error message reports is
  // set by hand.
  t.packet_pos = pkt.pos;
  LogCapture log;
  const BitWriter before = *transplicate_save(t);
  // Five words are 20 bytes for a buffer of 8, so at least three of them can't fit.
  for (int i = 0; i < 5; ++i) t.writer->write32(0x01020304);
  // Restoring an earlier state does not hide the dropped words.
  transplicate_restore(t, before);
  EXPECT_EQ(transplicate_finish(ctx, t), kErrNoMemory);
  EXPECT_EQ(ctx.glitch_packet, nullptr);
  EXPECT_EQ(transplicate_writer(t), nullptr);
  EXPECT_GE(log.count("Internal error, put_bits buffer too small\n"), 1);
  // The writer may complain for several dropped words, but the failed finish reports only once for
  // the packet.
  EXPECT_EQ(log.count("[QUILTransplicate @ "), 1);
  EXPECT_NE(log.all().find("position 4242"), std::string::npos) << log.all();

  // The next packet starts clean.
  ASSERT_EQ(transplicate_start(ctx, t, 8), 0);
  t.writer->write32(0xDEADBEEF);
  // The overflow state doesn't outlive the failed packet: four bytes fit in the same small size
  // and finish succeeds.
  EXPECT_EQ(transplicate_finish(ctx, t), 0);
  EXPECT_EQ(handed_over(ctx), (std::vector<uint8_t>{0xDE, 0xAD, 0xBE, 0xEF}));
}

// A packet that re-writes larger than 1 MiB fits its packet-sized buffer.
TEST(Transplicate, LargePacketsFit) {
  DecoderContext ctx;
  Transplicate t;
  CodedPacket pkt;
  // 3 MiB gives a buffer of 4 * 3145728 + 65536 = 12648448 bytes, well above the 5 MiB and 7 bits
  // written below.
  pkt.alloc(3 << 20);
  ASSERT_EQ(transplicate_start_for(ctx, t, pkt), 0);
  const int words = (5 << 20) / 4;
  for (int i = 0; i < words; ++i) t.writer->write32(static_cast<uint32_t>(i));
  t.writer->write(7, 0x7F);
  ASSERT_EQ(transplicate_finish(ctx, t), 0);
  ASSERT_EQ(ctx.glitch_packet_size, 4 * words + 1);
  // Words are stored high byte first, so offset 3 of the last word holds the low byte of words - 1
  // = 1310719, which is 0xFF.
  EXPECT_EQ(ctx.glitch_packet[4 * (words - 1) + 3], static_cast<uint8_t>(words - 1));
  // Seven one-bits and one zero bit of padding.
  EXPECT_EQ(ctx.glitch_packet[4 * words], 0xFE);
}

}  // namespace
}  // namespace zarvo
