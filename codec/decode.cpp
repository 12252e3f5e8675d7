// Generic decoder machinery: contexts, opening with options, send/receive.
#include <cstdlib>
#include <cstring>

#include "codec/codec.h"
#include "codec/glitch/features.h"
#include "util/error.h"

namespace zarvo {
namespace {
const LogLabel kCodecContextClass{"AVCodecContext"};
}  // namespace

DecoderContext::DecoderContext() : log_label(&kCodecContextClass) {}
DecoderContext::~DecoderContext() = default;

// A null codec is accepted here and leaves codec_id at its default; codec_open() is what refuses
// it.
std::unique_ptr<DecoderContext> codec_alloc_context(const CodecEntry* codec) {
  auto ctx = std::make_unique<DecoderContext>();
  ctx->codec = codec;
  if (codec) ctx->codec_id = codec->id;
  return ctx;
}

void codec_parameters_to_context(DecoderContext& ctx, const CodecParameters& par) {
  ctx.codec_id = par.codec_id;
  ctx.codec_tag = par.codec_tag;
  ctx.width = par.width;
  ctx.height = par.height;
  // extradata_size counts only the real bytes; the vector itself is longer by kInputPadding zero
  // bytes, so a reader may look past the end.
  ctx.extradata_size = static_cast<int>(par.extradata.size());
  ctx.extradata.assign(par.extradata.begin(), par.extradata.end());
  ctx.extradata.resize(par.extradata.size() + kInputPadding, 0);
}

int codec_open(DecoderContext& ctx, const std::map<std::string, std::string>& options) {
  for (const auto& [key, value] : options) {
    if (key == "thread_type") {
      ctx.thread_type = value;
    } else if (key == "threads") {
      ctx.thread_count = std::atoi(value.c_str());
    } else {
      log_msg(&ctx, kLogError, "Option %s not found.\n", key.c_str());
      return kErrInvalidArgument;
    }
  }
  if (!ctx.codec) return kErrInvalidArgument;
  DecoderFactory make = find_decoder_factory(ctx.codec->name);
  if (!make) return kErrDecoderNotFound;
  ctx.priv_data = make();
  if (!ctx.priv_data) return kErrNoMemory;
  const int ret = ctx.priv_data->init(ctx);
  if (ret < 0) {
    // With priv_data null again, decoder_send_packet() refuses the context after a failed init().
    ctx.priv_data.reset();
    return ret;
  }
  ctx.opened = true;
  return 0;
}

// A null packet marks the end of input: the first one runs drain(), and later calls, with or
// without a packet, get kErrEOF. Positive results of decode() become 0.
int decoder_send_packet(DecoderContext& ctx, const CodedPacket* pkt) {
  if (!ctx.opened || !ctx.priv_data) return kErrInvalidArgument;
  if (!pkt) {
    if (ctx.draining) return kErrEOF;
    ctx.draining = true;
    return ctx.priv_data->drain(ctx);
  }
  if (ctx.draining) return kErrEOF;
  const int ret = ctx.priv_data->decode(ctx, *pkt);
  return ret < 0 ? ret : 0;
}

// Queued frames go out first, in the order output_frame() added them, even while draining. An
// empty queue then tells the caller whether to stop or to send more input.
int decoder_receive_frame(DecoderContext& ctx, FeatureFrame& frame) {
  if (!ctx.frame_queue.empty()) {
    frame = ctx.frame_queue.front();
    ctx.frame_queue.pop_front();
    return 0;
  }
  return ctx.draining ? kErrEOF : kErrTryAgain;
}

void output_frame(DecoderContext& ctx, FeatureFrame&& frame) {
  // The queued copy shares the feature values, so resetting frame drops only the caller's share.
  ctx.frame_queue.push_back(frame);
  frame.unref();
}

int codec_get_packet_buffer(DecoderContext& ctx, int64_t size, uint8_t** out) {
  if (size < 0 || size > 2147483647LL - kInputPadding) {
    log_msg(&ctx, kLogError, "Invalid minimum required packet size %lld (max allowed is %d)\n",
            static_cast<long long>(size), 2147483647 - kInputPadding);
    return kErrInvalidArgument;
  }
  // Not held to the allocation limit: that limit bounds the blocks read from
  // the input, and this buffer is sized from a packet that passed it.
  const size_t need = static_cast<size_t>(size) + kInputPadding;
  // The pool is reused, so a later call may overwrite or free what an earlier one returned. The
  // old block and its size are cleared first, so a failed allocation leaves a consistent empty
  // pool.
  if (ctx.packet_pool_size < need) {
    ctx.packet_pool.reset();
    ctx.packet_pool_size = 0;
    try {
      // Not zero-filled: touching the whole buffer (4 x the packet) would cost
      // more than the re-write itself on large pictures.
      ctx.packet_pool.reset(new uint8_t[need]);
      ctx.packet_pool_size = need;
    } catch (const std::bad_alloc&) {
      log_msg(&ctx, kLogError, "Failed to allocate packet of size %lld\n", static_cast<long long>(size));
      return kErrNoMemory;
    }
  }
  // Only the padding is cleared; the bytes before it may hold old data.
  std::memset(ctx.packet_pool.get() + size, 0, kInputPadding);
  *out = ctx.packet_pool.get();
  return 0;
}

}  // namespace zarvo
