// Feature values through packets, frames and the codec layer's send/receive
// steps, and the front end's per-packet step (glitch_decode).
#include <gtest/gtest.h>

#include <cstring>

#include "codec/codec.h"
#include "container/rewriter.h"
#include "frontend/document.h"
#include "frontend/packet_loop.h"
#include "log_capture.h"
#include "util/error.h"

namespace zarvo {
namespace {

fv::FeatureValue qscale(std::initializer_list<int32_t> v) {
  fv::QscaleValue q;
  q.slice.v = v;
  return q;
}
int32_t first_code(const fv::FeatureValue* v) {
  const auto* q = v ? std::get_if<fv::QscaleValue>(v) : nullptr;
  return q && !q->slice.v.empty() ? q->slice.v[0] : -1;
}

// Packets borrow their imported values: copies and moves carry the
// pointers, releasing a packet clears them and leaves the values alone.
TEST(PacketSlots, CopiesAndMovesCarryTheImportedValues) {
  const fv::FeatureValue a = qscale({1}), b = qscale({2});
  CodedPacket src;
  const uint8_t bytes[3] = {1, 2, 3};
  src.assign(bytes, 3);
  src.imports[FEAT_INFO] = &a;
  src.imports[FEAT_MB] = &b;
  CodedPacket dst;
  packet_ref(dst, src);
  src.unref();
  for (const auto* v : src.imports) EXPECT_EQ(v, nullptr);
  EXPECT_EQ(dst.imports[FEAT_INFO], &a);
  EXPECT_EQ(first_code(dst.imports[FEAT_MB]), 2);
  ASSERT_EQ(dst.size, 3);
  EXPECT_EQ(std::memcmp(dst.data, bytes, 3), 0);

  CodedPacket moved(std::move(dst));
  EXPECT_EQ(moved.imports[FEAT_MB], &b);
  EXPECT_EQ(moved.size, 3);
  for (const auto* v : dst.imports) EXPECT_EQ(v, nullptr);
  EXPECT_EQ(dst.size, 0);
  moved.clear_features();
  for (const auto* v : moved.imports) EXPECT_EQ(v, nullptr);
}

// Frames share their values: a copy shares them, a move takes them, and a
// value lives as long as a frame (or the document writer) holds it.
TEST(FrameSlots, ValuesAreSharedAndReleasedWithTheLastHolder) {
  auto a = std::make_shared<fv::FeatureValue>(qscale({7}));
  std::weak_ptr<fv::FeatureValue> watch = a;
  FeatureFrame f;
  f.values[FEAT_QSCALE] = std::move(a);
  FeatureFrame copy;
  frame_copy_props(copy, f);
  EXPECT_EQ(copy.values[FEAT_QSCALE], f.values[FEAT_QSCALE]);
  copy.unref();
  FeatureFrame moved;
  frame_move_ref(moved, f);
  for (const auto& v : f.values) EXPECT_EQ(v, nullptr);
  EXPECT_EQ(first_code(moved.values[FEAT_QSCALE].get()), 7);
  EXPECT_FALSE(watch.expired());
  moved.unref();
  EXPECT_TRUE(watch.expired());
}

// A decoder for these tests: copies the packet's slots into one frame per
// packet, adds a new object for every exported feature and, with the output
// flag, hands back the packet reversed.
class EchoDecoder : public Decoder {
 public:
  static inline ImportedValues seen{};
  int init(DecoderContext&) override { return 0; }
  int decode(DecoderContext& ctx, const CodedPacket& pkt) override {
    seen = pkt.imports;
    FeatureFrame f;
    f.pts = pkt.pts;
    f.pkt_dts = pkt.dts;
    for (int i = 0; i < FEAT_COUNT; ++i) {
      if (ctx.exports(i))
        f.values[static_cast<size_t>(i)] = std::make_shared<fv::FeatureValue>(qscale({100 + i}));
      else if (pkt.imports[static_cast<size_t>(i)])
        f.values[static_cast<size_t>(i)] =
            std::make_shared<fv::FeatureValue>(qscale({first_code(pkt.imports[static_cast<size_t>(i)])}));
    }
    if (ctx.rewrites()) {
      ctx.glitch_packet = std::make_unique<uint8_t[]>(static_cast<size_t>(pkt.size) + 1);
      for (int i = 0; i < pkt.size; ++i) ctx.glitch_packet[i] = pkt.data[pkt.size - 1 - i];
      ctx.glitch_packet[pkt.size] = 0xEE;
      ctx.glitch_packet_size = pkt.size + 1;
    }
    output_frame(ctx, std::move(f));
    return 0;
  }
};

const CodecEntry kEchoEntry{"zarvo_test_echo", "test echo",     MediaType::Video,
                            CodecID::None,     kCodecCapGlitch, FeatureSet::all()};
// The echo entry, its decoder added to the decoder list on first use.
const CodecEntry* echo_entry() {
  static const bool added = [] {
    add_decoder("zarvo_test_echo", [] { return std::unique_ptr<Decoder>(new EchoDecoder); });
    return true;
  }();
  (void)added;
  return &kEchoEntry;
}
const CodecEntry kNoImplEntry{"zarvo_test_none", "nothing", MediaType::Video, CodecID::None, kCodecCapGlitch, {}};

TEST(SendReceive, SlotsReachDecoderAndReturnedFrame) {
  auto ctx = codec_alloc_context(echo_entry());
  ASSERT_EQ(codec_open(*ctx, {{"thread_type", "frame"}}), 0);
  EXPECT_EQ(ctx->thread_type, "frame");
  EXPECT_EQ(ctx->thread_count, 1);
  const fv::FeatureValue a = qscale({1});
  CodedPacket pkt;
  pkt.alloc(2);
  pkt.imports[FEAT_DHT] = &a;
  ASSERT_EQ(decoder_send_packet(*ctx, &pkt), 0);
  EXPECT_EQ(EchoDecoder::seen[FEAT_DHT], &a);
  FeatureFrame f;
  ASSERT_EQ(decoder_receive_frame(*ctx, f), 0);
  EXPECT_EQ(first_code(f.values[FEAT_DHT].get()), 1);
  EXPECT_EQ(decoder_receive_frame(*ctx, f), kErrTryAgain);
  ASSERT_EQ(decoder_send_packet(*ctx, nullptr), 0);
  EXPECT_EQ(decoder_receive_frame(*ctx, f), kErrEOF);
}

TEST(SendReceive, EntryWithoutImplementationFailsToOpen) {
  auto ctx = codec_alloc_context(&kNoImplEntry);
  EXPECT_LT(codec_open(*ctx, {{"thread_type", "frame"}}), 0);
  CodedPacket pkt;
  EXPECT_LT(decoder_send_packet(*ctx, &pkt), 0);
}

TEST(GlitchDecode, ReplacementHandedOverAndBufferCleared) {
  auto ctx = codec_alloc_context(echo_entry());
  ctx->glitch_masks.rewrite = true;
  ASSERT_EQ(codec_open(*ctx, {}), 0);
  Rewriter q{};
  CodedPacket pkt;
  const uint8_t bytes[3] = {1, 2, 3};
  pkt.assign(bytes, 3);
  pkt.pos = 1000;
  FeatureFrame frame;
  ASSERT_EQ(glitch_decode(&q, *ctx, frame, &pkt, 0, nullptr), 0);
  EXPECT_EQ(ctx->glitch_packet, nullptr);
  EXPECT_EQ(ctx->glitch_packet_size, 0);
  ASSERT_EQ(q.replacements.size(), 1u);
  EXPECT_EQ(q.replacements[0].pos, 1000);
  EXPECT_EQ(q.replacements[0].old_size, 3);
  EXPECT_EQ(q.replacements[0].new_size, 4);
  ASSERT_GE(q.replacements[0].bytes.size(), 4u);
  EXPECT_EQ(std::memcmp(q.replacements[0].bytes.data(), "\x03\x02\x01\xEE", 4), 0);

  // A packet without a file position (a whole image file) is handed over too.
  pkt.pos = -1;
  ASSERT_EQ(glitch_decode(&q, *ctx, frame, &pkt, 2, nullptr), 0);
  ASSERT_EQ(q.replacements.size(), 2u);
  EXPECT_EQ(q.replacements[1].pos, -1);
  EXPECT_EQ(q.replacements[1].old_size, 3);
  EXPECT_EQ(ctx->glitch_packet, nullptr);
  // Draining hands nothing over.
  ASSERT_EQ(glitch_decode(&q, *ctx, frame, nullptr, 0, nullptr), 0);
  EXPECT_EQ(q.replacements.size(), 2u);
}

TEST(GlitchDecode, ExportMovesFrameObjectsIntoDocument) {
  auto ctx = codec_alloc_context(echo_entry());
  ctx->glitch_masks.exports = {FEAT_QSCALE};
  ASSERT_EQ(codec_open(*ctx, {}), 0);
  ExportDocument doc("in.avi", true);
  doc.add_stream(0);
  doc.add_stream(1);
  CodedPacket pkt;
  pkt.alloc(1);
  pkt.pts = 40;
  pkt.dts = 39;
  FeatureFrame frame;
  ASSERT_EQ(glitch_decode(nullptr, *ctx, frame, &pkt, 1, &doc), 0);
  for (const auto& v : frame.values) EXPECT_EQ(v, nullptr);
  EXPECT_EQ(doc.to_string(),
            "{\n  \"filename\":\"in.avi\",\n  \"streams\":[\n    {\n      \"frames\":[\n      ]\n    },\n"
            "    {\n      \"frames\":[\n        {\n          \"pts\":40,\n          \"dts\":39,\n"
            "          \"qscale\":{\n            \"slice\":[ 104 ]\n          }\n        }\n      ]\n    }\n  ]\n}");
}

TEST(GlitchDecode, SendFailureIsReported) {
  auto ctx = codec_alloc_context(echo_entry());  // never opened
  testing_support::LogCapture cap;
  CodedPacket pkt;
  FeatureFrame frame;
  EXPECT_LT(glitch_decode(nullptr, *ctx, frame, &pkt, 0, nullptr), 0);
  EXPECT_TRUE(cap.has(kLogFatal, "send_packet() failed\n")) << cap.all();
}

}  // namespace
}  // namespace zarvo
