/*
 * Sends packets one by one through a decoder and collects results, frames and re-written bytes.
 * After each send, decode() first records the current packet's own slot, then take_earlier fills
 * slots of packets sent before, and take_frames empties the frame queue. The slot has to exist
 * before take_earlier runs, because that function checks positions against the slots so far.
 */
#include "decoder_harness.h"

#include <gtest/gtest.h>

namespace zarvo::testing_support {

namespace {

// Receiving stops at the first nonzero result, whatever its reason.
void take_frames(DecoderContext& ctx, DecodeResult& r) {
  FeatureFrame f;
  while (decoder_receive_frame(ctx, f) == 0) r.frames.push_back(f);
}

void take_earlier(DecoderContext& ctx, const DecoderSetup& setup, const std::vector<Bytes>& packets, DecodeResult& r) {
  for (DecoderContext::EarlierPacket& e : ctx.glitch_earlier) {
    // The position gives the index: with first_pos 100, position 103 means packet 3.
    const int64_t k = e.pos - setup.first_pos;
    EXPECT_GE(k, 0);
    EXPECT_LT(k, static_cast<int64_t>(r.rewritten.size()));
    // A failed EXPECT does not end the function, so a bad index must be skipped before it is used.
    if (k < 0 || k >= static_cast<int64_t>(r.rewritten.size())) continue;
    EXPECT_FALSE(r.rewritten[static_cast<size_t>(k)]) << "packet " << k << " handed over twice";
    EXPECT_EQ(e.old_size, static_cast<int>(packets[static_cast<size_t>(k)].size()));
    r.rewritten[static_cast<size_t>(k)] = e.bytes;
  }
  // Entries left here would be seen again after the next call and reported as handed over twice.
  ctx.glitch_earlier.clear();
}

}  // namespace

DecodeResult decode(const DecoderSetup& setup, const std::vector<Bytes>& packets) {
  DecodeResult r;
  const CodecEntry* entry = find_decoder_by_name(setup.codec);
  EXPECT_NE(entry, nullptr) << setup.codec;
  auto ctx = codec_alloc_context(entry);
  ctx->glitch_masks = setup.masks;
  ctx->width = setup.width;
  ctx->height = setup.height;
  ctx->skip_frame = setup.skip_frame;
  r.opened = entry ? codec_open(*ctx, {}) : -1;
  if (r.opened < 0) return r;
  for (size_t k = 0; k < packets.size(); ++k) {
    CodedPacket p;
    p.assign(packets[k].data(), static_cast<int>(packets[k].size()));
    p.pts = p.dts = static_cast<int64_t>(k);
    p.pos = setup.first_pos + static_cast<int64_t>(k);
    if (k < setup.imports.size()) p.imports = setup.imports[k];
    r.returns.push_back(decoder_send_packet(*ctx, &p));
    if (ctx->glitch_packet)
      r.rewritten.emplace_back(Bytes(ctx->glitch_packet.get(), ctx->glitch_packet.get() + ctx->glitch_packet_size));
    else
      r.rewritten.emplace_back(std::nullopt);
    // Without this reset, a later packet that was not re-written would be given these bytes.
    ctx->glitch_packet.reset();
    ctx->glitch_packet_size = 0;
    take_earlier(*ctx, setup, packets, r);
    take_frames(*ctx, r);
  }
  if (setup.drain) {
    // The null packet adds no slot, but it can still release earlier packets and frames.
    r.drained = decoder_send_packet(*ctx, nullptr);
    take_earlier(*ctx, setup, packets, r);
    take_frames(*ctx, r);
  }
  r.clamped = ctx->glitch_values_clamped;
  for (size_t k = 0; k < packets.size(); ++k) {
    const Bytes& b = r.rewritten[k] ? *r.rewritten[k] : packets[k];
    r.output.insert(r.output.end(), b.begin(), b.end());
  }
  return r;
}

std::vector<ImportedValues> imports_of(int f, const std::vector<const fv::FeatureValue*>& values) {
  std::vector<ImportedValues> out(values.size());
  for (size_t k = 0; k < values.size(); ++k) out[k][static_cast<size_t>(f)] = values[k];
  return out;
}

Bytes concat(const std::vector<Bytes>& packets) {
  Bytes out;
  for (const Bytes& b : packets) out.insert(out.end(), b.begin(), b.end());
  return out;
}

}  // namespace zarvo::testing_support
