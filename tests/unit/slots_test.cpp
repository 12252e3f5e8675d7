// Feature slots through packets, frames and the codec layer's send/receive
// steps, and the front end's per-packet step (quil_decode).
#include <gtest/gtest.h>

#include <cstring>

#include "codec/codec.h"
#include "codec/glitch/json.h"
#include "container/rewriter.h"
#include "frontend/document.h"
#include "frontend/run.h"
#include "log_capture.h"
#include "util/error.h"

namespace zarvo {
namespace {

json_object* obj(int v) { return json_object_new_int(v); }
int refcount_probe(json_object* o) {
  // json-c has no refcount getter: take and drop a reference and see that the
  // object survives (ASan would flag a use after free).
  json_object_get(o);
  return json_object_put(o);  // 0: still alive
}

TEST(PacketSlots, CopyKeepsReferencesAfterSourceRelease) {
  JsonPtr a = json_take(obj(1)), b = json_take(obj(2));
  CodedPacket src;
  const uint8_t bytes[3] = {1, 2, 3};
  src.assign(bytes, 3);
  src.features[FEAT_INFO] = a.get();
  src.features[FEAT_MB] = b.get();
  CodedPacket dst;
  packet_ref(dst, src);
  src.unref();
  for (auto* s : src.features) EXPECT_EQ(s, nullptr);
  EXPECT_EQ(dst.features[FEAT_INFO], a.get());
  EXPECT_EQ(dst.features[FEAT_MB], b.get());
  EXPECT_EQ(refcount_probe(a.get()), 0);
  EXPECT_EQ(json_object_get_int(dst.features[FEAT_MB]), 2);
  ASSERT_EQ(dst.size, 3);
  EXPECT_EQ(std::memcmp(dst.data, bytes, 3), 0);
}

TEST(PacketSlots, MoveTakesSlotsAndClearsSource) {
  JsonPtr a = json_take(obj(5));
  CodedPacket src;
  src.alloc(4);
  src.features[FEAT_MV] = a.get();
  CodedPacket dst(std::move(src));
  EXPECT_EQ(dst.features[FEAT_MV], a.get());
  EXPECT_EQ(dst.size, 4);
  for (auto* s : src.features) EXPECT_EQ(s, nullptr);
  EXPECT_EQ(src.size, 0);
}

TEST(FrameSlots, ReleaseClearsAndObjectsStayValid) {
  JsonPtr a = json_take(obj(7));
  AVFrame f;
  f.features[FEAT_QSCALE] = a.get();
  AVFrame copy;
  frame_copy_props(copy, f);
  EXPECT_EQ(copy.features[FEAT_QSCALE], a.get());
  AVFrame moved;
  frame_move_ref(moved, f);
  for (auto* s : f.features) EXPECT_EQ(s, nullptr);
  EXPECT_EQ(moved.features[FEAT_QSCALE], a.get());
  moved.unref();
  for (auto* s : moved.features) EXPECT_EQ(s, nullptr);
  EXPECT_EQ(json_object_get_int(a.get()), 7);
}

// A decoder for these tests: copies the packet's slots into one frame per
// packet, adds a new object for every exported feature and, with the output
// flag, hands back the packet reversed.
class EchoDecoder : public Decoder {
 public:
  static inline FeatureSlots seen{};
  int init(AVCodecContext&) override { return 0; }
  int decode(AVCodecContext& ctx, const CodedPacket& pkt) override {
    seen = pkt.features;
    AVFrame f;
    f.pts = pkt.pts;
    f.pkt_dts = pkt.dts;
    f.features = pkt.features;
    for (int i = 0; i < FEAT_COUNT; ++i)
      if (ctx.exports(i)) f.features[i] = json_object_new_int(100 + i);
    if (ctx.quil_output()) {
      ctx.quil_packet = std::make_unique<uint8_t[]>(static_cast<size_t>(pkt.size) + 1);
      for (int i = 0; i < pkt.size; ++i) ctx.quil_packet[i] = pkt.data[pkt.size - 1 - i];
      ctx.quil_packet[pkt.size] = 0xEE;
      ctx.quil_packet_size = pkt.size + 1;
    }
    output_frame(ctx, std::move(f));
    return 0;
  }
};

const CodecEntry kEchoEntry{"zarvo_test_echo", "test echo", MediaType::Video, CodecID::None, AV_CODEC_CAP_QUIL, 0xff};
const DecoderRegistrar kEchoReg("zarvo_test_echo", [] { return std::unique_ptr<Decoder>(new EchoDecoder); });
const CodecEntry kNoImplEntry{"zarvo_test_none", "nothing", MediaType::Video, CodecID::None, AV_CODEC_CAP_QUIL, 0};

TEST(SendReceive, SlotsReachDecoderAndReturnedFrame) {
  auto ctx = codec_alloc_context(&kEchoEntry);
  ASSERT_EQ(codec_open(*ctx, {{"thread_type", "frame"}}), 0);
  EXPECT_EQ(ctx->thread_type, "frame");
  EXPECT_EQ(ctx->thread_count, 1);
  JsonPtr a = json_take(obj(1));
  CodedPacket pkt;
  pkt.alloc(2);
  pkt.features[FEAT_DHT] = a.get();
  ASSERT_EQ(decoder_send_packet(*ctx, &pkt), 0);
  EXPECT_EQ(EchoDecoder::seen[FEAT_DHT], a.get());
  AVFrame f;
  ASSERT_EQ(decoder_receive_frame(*ctx, f), 0);
  EXPECT_EQ(f.features[FEAT_DHT], a.get());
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

TEST(QuilDecode, ReplacementHandedOverAndBufferCleared) {
  auto ctx = codec_alloc_context(&kEchoEntry);
  ctx->quil_apply_mask = kQuilOutputFlag;
  ASSERT_EQ(codec_open(*ctx, {}), 0);
  QUILOutput q{};
  CodedPacket pkt;
  const uint8_t bytes[3] = {1, 2, 3};
  pkt.assign(bytes, 3);
  pkt.pos = 1000;
  AVFrame frame;
  ASSERT_EQ(quil_decode(&q, *ctx, frame, &pkt, 0, nullptr), 0);
  EXPECT_EQ(ctx->quil_packet, nullptr);
  EXPECT_EQ(ctx->quil_packet_size, 0);
  ASSERT_EQ(q.replacements.size(), 1u);
  EXPECT_EQ(q.replacements[0].pos, 1000);
  EXPECT_EQ(q.replacements[0].old_size, 3);
  EXPECT_EQ(q.replacements[0].new_size, 4);
  ASSERT_GE(q.replacements[0].bytes.size(), 4u);
  EXPECT_EQ(std::memcmp(q.replacements[0].bytes.data(), "\x03\x02\x01\xEE", 4), 0);

  // A packet without a file position (a whole image file) is handed over too.
  pkt.pos = -1;
  ASSERT_EQ(quil_decode(&q, *ctx, frame, &pkt, 2, nullptr), 0);
  ASSERT_EQ(q.replacements.size(), 2u);
  EXPECT_EQ(q.replacements[1].pos, -1);
  EXPECT_EQ(q.replacements[1].old_size, 3);
  EXPECT_EQ(ctx->quil_packet, nullptr);
  // Draining hands nothing over.
  ASSERT_EQ(quil_decode(&q, *ctx, frame, nullptr, 0, nullptr), 0);
  EXPECT_EQ(q.replacements.size(), 2u);
}

TEST(QuilDecode, ExportMovesFrameObjectsIntoDocument) {
  auto ctx = codec_alloc_context(&kEchoEntry);
  ctx->quil_export_mask = (1u << FEAT_INFO) | (1u << FEAT_MV);
  ASSERT_EQ(codec_open(*ctx, {}), 0);
  ExportDocument doc("in.avi", true);
  doc.add_stream(0);
  doc.add_stream(1);
  CodedPacket pkt;
  pkt.alloc(1);
  pkt.pts = 40;
  pkt.dts = 39;
  AVFrame frame;
  ASSERT_EQ(quil_decode(nullptr, *ctx, frame, &pkt, 1, &doc), 0);
  for (auto* s : frame.features) EXPECT_EQ(s, nullptr);
  EXPECT_EQ(doc.to_string(),
            "{\n  \"filename\":\"in.avi\",\n  \"streams\":[\n    {\n      \"frames\":[\n      ]\n    },\n"
            "    {\n      \"frames\":[\n        {\n          \"pts\":40,\n          \"dts\":39,\n"
            "          \"info\":100,\n          \"mv\":103\n        }\n      ]\n    }\n  ]\n}");
}

TEST(QuilDecode, SendFailureIsReported) {
  auto ctx = codec_alloc_context(&kEchoEntry);  // never opened
  testing_support::LogCapture cap;
  CodedPacket pkt;
  AVFrame frame;
  EXPECT_LT(quil_decode(nullptr, *ctx, frame, &pkt, 0, nullptr), 0);
  EXPECT_TRUE(cap.has(AV_LOG_FATAL, "send_packet() failed\n")) << cap.all();
}

}  // namespace
}  // namespace zarvo
