// DQT segments (T.81 B.2.4.1) with the dqt feature.
#include <algorithm>

#include "codec/glitch/features.h"
#include "codec/jpeg/decoder.h"
#include "util/error.h"

namespace zarvo::jpeg {

int MjpegDecoder::parse_dqt(BitReader& gb) {
  DecoderContext& ctx = *ctx_;
  int n = static_cast<int>(gb.get_bits(16)) - 2;
  if (n * 8 > gb.bits_left()) {
    log_msg(&ctx, kLogError, "dqt: len %d is too large\n", n);
    return kErrInvalidData;
  }
  fv::QuantTables* out_data = nullptr;
  if (ctx.exports(FEAT_DQT)) {
    // Every DQT segment of the packet adds its tables to the frame's one value.
    std::shared_ptr<fv::FeatureValue>& slot = picture_.values[FEAT_DQT];
    if (!slot) slot = std::make_shared<fv::FeatureValue>(fv::QuantTables{});
    out_data = std::get_if<fv::QuantTables>(slot.get());
  }
  const fv::QuantTables* in_data = ctx.imports(FEAT_DQT) ? imported<fv::QuantTables>(FEAT_DQT) : nullptr;

  while (n > 64) {
    const int pq = static_cast<int>(gb.get_bits(4));
    if (pq > 1) {
      log_msg(&ctx, kLogError, "dqt: invalid precision\n");
      return kErrInvalidData;
    }
    const int t = static_cast<int>(gb.get_bits(4));
    if (t > 3) return kErrInvalidData;
    log_msg(&ctx, kLogDebug, "index=%d\n", t);

    int32_t* out = nullptr;
    if (out_data) {
      out_data->table[static_cast<size_t>(t)].emplace().fill(
          fv::kNone);  // entries not read (a damaged segment) are null
      out = out_data->table[static_cast<size_t>(t)]->data();
      out_data->count = static_cast<uint8_t>(std::max<int>(out_data->count, t + 1));
    }
    const std::array<int32_t, 64>* in =
        in_data && in_data->table[static_cast<size_t>(t)] ? &*in_data->table[static_cast<size_t>(t)] : nullptr;
    const bool apply = in && ctx.applies(FEAT_DQT) && tp_.writer;
    const int width = pq ? 16 : 8;
    const int vmax = pq ? 65535 : 255;

    GlitchHook hook(apply ? &tp_ : nullptr);
    BitWriter w = hook.saved();
    for (int k = 0; k < 64; ++k) {
      int v = static_cast<int>(gb.get_bits(width));
      // An entry the document gives no number for, or one that comes back
      // as it was read (a table exported from a damaged segment), keeps the
      // segment's value.
      const int32_t iv = in ? (*in)[static_cast<size_t>(k)] : fv::kNone;
      if (iv != fv::kNone && iv != v) {
        v = iv < 1 ? 1 : iv > vmax ? vmax : iv;
        if (v != iv) {
          ++ctx.glitch_values_clamped;
          log_msg(&ctx, kLogError, "dqt: frame %lld, table %d, entry %d: value %d is outside 1...%d; writing %d\n",
                  static_cast<long long>(frame_no_), t, k, iv, vmax, v);
        }
      }
      if (apply) w.write(width, static_cast<uint32_t>(v));
      if (out) out[k] = v;
      quant_[t][k] = static_cast<uint16_t>(v);
      if (v == 0) {
        log_msg(&ctx, kLogError, "dqt: 0 quant value\n");
        return kErrInvalidData;
      }
    }
    if (apply) hook.rewrite([&](BitWriter& dst) { dst = w; });
    qscale_[t] = (quant_[t][1] > quant_[t][8] ? quant_[t][1] : quant_[t][8]) >> 1;
    log_msg(&ctx, kLogDebug, "qscale[%d]: %d\n", t, qscale_[t]);
    n -= 65 + 64 * pq;
  }
  // Bytes the length counts after the last table (too few for another) are
  // read, and so copied, keeping the segment as long as its length says.
  for (; n > 0 && gb.bits_left() >= 8; --n) gb.skip_bits(8);
  return 0;
}

}  // namespace zarvo::jpeg
