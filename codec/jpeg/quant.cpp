// DQT segments (T.81 B.2.4.1) with the dqt feature.
#include "codec/glitch/features.h"
#include "codec/glitch/json.h"
#include "codec/jpeg/decoder.h"
#include "util/error.h"

namespace zarvo::jpeg {

int MjpegDecoder::parse_dqt(BitReader& gb) {
  AVCodecContext& ctx = *ctx_;
  int n = static_cast<int>(gb.get_bits(16)) - 2;
  if (n * 8 > gb.bits_left()) {
    av_log(&ctx, AV_LOG_ERROR, "dqt: len %d is too large\n", n);
    return kErrInvalidData;
  }
  json_object* out_data = nullptr;
  if (ctx.exports(FEAT_DQT)) {
    json_object*& slot = picture_.features[FEAT_DQT];
    if (!slot) {
      slot = json_object_new_object();
      json_object_object_add(slot, "data", json_object_new_array());
    }
    out_data = json_object_object_get(slot, "data");
  }
  json_object* in_data = nullptr;
  if (ctx.imports(FEAT_DQT) && picture_.features[FEAT_DQT]) {
    in_data = json_object_object_get(picture_.features[FEAT_DQT], "data");
    if (in_data && !json_object_is_type(in_data, json_type_array)) in_data = nullptr;
  }

  while (n > 64) {
    const int pq = static_cast<int>(gb.get_bits(4));
    if (pq > 1) {
      av_log(&ctx, AV_LOG_ERROR, "dqt: invalid precision\n");
      return kErrInvalidData;
    }
    const int t = static_cast<int>(gb.get_bits(4));
    if (t > 3) return kErrInvalidData;
    av_log(&ctx, AV_LOG_DEBUG, "index=%d\n", t);

    json_object* out = nullptr;
    if (out_data) {
      out = json_object_new_array_ext(64);
      json_object_array_put_idx(out_data, static_cast<size_t>(t), out);
    }
    json_object* in = in_data ? json_object_array_get_idx(in_data, static_cast<size_t>(t)) : nullptr;
    if (in && !json_object_is_type(in, json_type_array)) in = nullptr;
    const bool apply = in && ctx.applies(FEAT_DQT) && tp_.writer;
    const int width = pq ? 16 : 8;
    const int vmax = pq ? 65535 : 255;

    GlitchHook hook(apply ? &tp_ : nullptr);
    BitWriter w = hook.saved();
    for (int k = 0; k < 64; ++k) {
      int v = static_cast<int>(gb.get_bits(width));
      // An entry the list does not hold, or one that comes back as it was
      // read (a table exported from a damaged segment), keeps the
      // segment's value.
      json_object* const given = in ? json_object_array_get_idx(in, static_cast<size_t>(k)) : nullptr;
      if (given && json_int(given) != v) {
        const int iv = json_int(given);
        v = iv < 1 ? 1 : iv > vmax ? vmax : iv;
        if (v != iv)
          av_log(&ctx, AV_LOG_ERROR,
                 "dqt: frame %lld, table %d, entry %d: value %d is outside 1...%d; writing %d\n",
                 static_cast<long long>(frame_no_), t, k, iv, vmax, v);
      }
      if (apply) w.write(width, static_cast<uint32_t>(v));
      if (out) json_object_array_add(out, json_object_new_int(v));
      quant_[t][k] = static_cast<uint16_t>(v);
      if (v == 0) {
        av_log(&ctx, AV_LOG_ERROR, "dqt: 0 quant value\n");
        return kErrInvalidData;
      }
    }
    if (apply) hook.rewrite([&](BitWriter& dst) { dst = w; });
    qscale_[t] = (quant_[t][1] > quant_[t][8] ? quant_[t][1] : quant_[t][8]) >> 1;
    av_log(&ctx, AV_LOG_DEBUG, "qscale[%d]: %d\n", t, qscale_[t]);
    n -= 65 + 64 * pq;
  }
  // Bytes the length counts after the last table (too few for another) are
  // read, and so copied, keeping the segment as long as its length says.
  for (; n > 0 && gb.bits_left() >= 8; --n) gb.skip_bits(8);
  return 0;
}

}  // namespace zarvo::jpeg
