// Generic decoder machinery: contexts, opening with options, send/receive.
#include <cctype>
#include <cstdlib>
#include <cstring>


#include "codec/codec.h"
#include "codec/glitch/features.h"
#include "util/error.h"

namespace zarvo {
namespace {

const AVClass kCodecContextClass{"AVCodecContext"};

// Parses a '+'-separated flag list ("bitstream+explode") against a table.
bool parse_flags(const std::string& text, const std::map<std::string, int>& names, int& out) {
  int v = 0;
  size_t i = 0;
  if (!text.empty() && (std::isdigit(static_cast<unsigned char>(text[0])) || text[0] == '-')) {
    char* end = nullptr;
    const long n = std::strtol(text.c_str(), &end, 0);
    if (*end) return false;
    out = static_cast<int>(n);
    return true;
  }
  while (i <= text.size()) {
    size_t j = text.find('+', i);
    if (j == std::string::npos) j = text.size();
    const std::string name = text.substr(i, j - i);
    if (!name.empty()) {
      auto it = names.find(name);
      if (it == names.end()) return false;
      v |= it->second;
    }
    i = j + 1;
  }
  out = v;
  return true;
}

}  // namespace

AVCodecContext::AVCodecContext() : av_class(&kCodecContextClass) {}
AVCodecContext::~AVCodecContext() = default;

std::unique_ptr<AVCodecContext> codec_alloc_context(const CodecEntry* codec) {
  auto ctx = std::make_unique<AVCodecContext>();
  ctx->codec = codec;
  if (codec) {
    ctx->codec_type = codec->type;
    ctx->codec_id = codec->id;
  }
  return ctx;
}

void codec_parameters_to_context(AVCodecContext& ctx, const CodecParameters& par) {
  ctx.codec_type = par.codec_type;
  ctx.codec_id = par.codec_id;
  ctx.codec_tag = par.codec_tag;
  ctx.width = ctx.coded_width = par.width;
  ctx.height = ctx.coded_height = par.height;
  ctx.bits_per_coded_sample = par.bits_per_coded_sample;
  ctx.sample_rate = par.sample_rate;
  ctx.channels = par.channels;
  ctx.framerate = par.framerate;
  ctx.extradata_size = static_cast<int>(par.extradata.size());
  ctx.extradata.assign(par.extradata.begin(), par.extradata.end());
  ctx.extradata.resize(par.extradata.size() + AV_INPUT_BUFFER_PADDING_SIZE, 0);
}

int codec_open(AVCodecContext& ctx, const std::map<std::string, std::string>& options) {
  static const std::map<std::string, int> kDebug = {
      {"pict", FF_DEBUG_PICT_INFO}, {"rc", FF_DEBUG_RC},       {"bitstream", FF_DEBUG_BITSTREAM},
      {"mb_type", FF_DEBUG_MB_TYPE}, {"qp", FF_DEBUG_QP},       {"dct_coeff", FF_DEBUG_DCT_COEFF},
      {"skip", FF_DEBUG_SKIP},       {"startcode", FF_DEBUG_STARTCODE}, {"er", FF_DEBUG_ER},
      {"mmco", FF_DEBUG_MMCO},       {"bugs", FF_DEBUG_BUGS},   {"buffers", FF_DEBUG_BUFFERS}};
  static const std::map<std::string, int> kErrDetect = {
      {"crccheck", AV_EF_CRCCHECK}, {"bitstream", AV_EF_BITSTREAM}, {"buffer", AV_EF_BUFFER},
      {"explode", AV_EF_EXPLODE},   {"ignore_err", AV_EF_IGNORE_ERR}, {"careful", AV_EF_CAREFUL},
      {"compliant", AV_EF_COMPLIANT | AV_EF_CAREFUL},
      {"aggressive", AV_EF_AGGRESSIVE | AV_EF_COMPLIANT | AV_EF_CAREFUL}};
  static const std::map<std::string, int> kDiscard = {
      {"none", AVDISCARD_NONE},         {"default", AVDISCARD_DEFAULT}, {"noref", AVDISCARD_NONREF},
      {"bidir", AVDISCARD_BIDIR},       {"nointra", AVDISCARD_NONINTRA}, {"nokey", AVDISCARD_NONKEY},
      {"all", AVDISCARD_ALL}};
  for (const auto& [key, value] : options) {
    bool ok = true;
    if (key == "thread_type") {
      ctx.thread_type = value;
    } else if (key == "threads") {
      ctx.thread_count = std::atoi(value.c_str());
    } else if (key == "debug") {
      ok = parse_flags(value, kDebug, ctx.debug);
    } else if (key == "err_detect") {
      ok = parse_flags(value, kErrDetect, ctx.err_detect);
    } else if (key == "skip_frame") {
      auto it = kDiscard.find(value);
      if (it != kDiscard.end()) ctx.skip_frame = it->second;
      else ok = parse_flags(value, {}, ctx.skip_frame);
    } else {
      av_log(&ctx, AV_LOG_ERROR, "Option %s not found.\n", key.c_str());
      return kErrInvalidArgument;
    }
    if (!ok) {
      av_log(&ctx, AV_LOG_ERROR, "Unable to parse option value \"%s\"\n", value.c_str());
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
    ctx.priv_data.reset();
    return ret;
  }
  ctx.opened = true;
  return 0;
}

int decoder_send_packet(AVCodecContext& ctx, const CodedPacket* pkt) {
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

int decoder_receive_frame(AVCodecContext& ctx, AVFrame& frame) {
  if (!ctx.frame_queue.empty()) {
    frame = ctx.frame_queue.front();
    ctx.frame_queue.pop_front();
    return 0;
  }
  return ctx.draining ? kErrEOF : kErrTryAgain;
}

void output_frame(AVCodecContext& ctx, AVFrame&& frame) {
  ctx.frame_queue.push_back(frame);
  frame.unref();
}

int codec_get_packet_buffer(AVCodecContext& ctx, int64_t size, uint8_t** out) {
  if (size < 0 || size > 2147483647LL - AV_INPUT_BUFFER_PADDING_SIZE) {
    av_log(&ctx, AV_LOG_ERROR, "Invalid minimum required packet size %lld (max allowed is %d)\n",
           static_cast<long long>(size), 2147483647 - AV_INPUT_BUFFER_PADDING_SIZE);
    return kErrInvalidArgument;
  }
  // Not held to the allocation limit: that limit bounds the blocks read from
  // the input, and this buffer is sized from a packet that passed it.
  const size_t need = static_cast<size_t>(size) + AV_INPUT_BUFFER_PADDING_SIZE;
  if (ctx.packet_pool_size < need) {
    ctx.packet_pool.reset();
    ctx.packet_pool_size = 0;
    try {
      // Not zero-filled: touching the whole buffer (4 x the packet) would cost
      // more than the re-write itself on large pictures.
      ctx.packet_pool.reset(new uint8_t[need]);
      ctx.packet_pool_size = need;
    } catch (const std::bad_alloc&) {
      av_log(&ctx, AV_LOG_ERROR, "Failed to allocate packet of size %lld\n", static_cast<long long>(size));
      return kErrNoMemory;
    }
  }
  std::memset(ctx.packet_pool.get() + size, 0, AV_INPUT_BUFFER_PADDING_SIZE);
  *out = ctx.packet_pool.get();
  return 0;
}

}  // namespace zarvo
