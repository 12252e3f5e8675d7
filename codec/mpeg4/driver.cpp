#include "codec/mpeg4/driver.h"

#include <algorithm>
#include <cstring>

#include "util/error.h"
#include "util/log.h"

namespace zarvo::mpeg4 {

void StreamState::set_picture_size(int w, int h) {
  width = w;
  height = h;
  mb_width = (w + 15) / 16;
  mb_height = (h + 15) / 16;
  mb_num = mb_width * mb_height;
  mb_type.assign(static_cast<size_t>(mb_num), 0);
  motion_val.assign(static_cast<size_t>(mb_num) * 8, 0);
}

FrameDriver::FrameDriver(std::unique_ptr<PictureLayer> layer) : layer_(std::move(layer)) {}

FrameDriver::~FrameDriver() { transplicate_release(s_.tp); }

int FrameDriver::init(DecoderContext& ctx) {
  s_.avctx = &ctx;
  s_.export_info = ctx.exports(FEAT_INFO);
  s_.export_mv = ctx.exports(FEAT_MV);
  s_.import_mv = ctx.imports(FEAT_MV);
  s_.apply_mv = ctx.applies(FEAT_MV);
  const bool qdct = layer_->records(FEAT_Q_DCT), qscale = layer_->records(FEAT_QSCALE);
  s_.export_qdct = qdct && ctx.exports(FEAT_Q_DCT);
  s_.import_qdct = qdct && ctx.imports(FEAT_Q_DCT);
  s_.apply_qdct = qdct && ctx.applies(FEAT_Q_DCT);
  s_.export_qscale = qscale && ctx.exports(FEAT_QSCALE);
  s_.import_qscale = qscale && ctx.imports(FEAT_QSCALE);
  s_.apply_qscale = qscale && ctx.applies(FEAT_QSCALE);
  s_.rewrite = ctx.rewrites();
  s_.apply_any = ctx.glitch_masks.applies.any() || ctx.rewrites();
  imports_.init(ctx, s_.import_mv || s_.import_qdct || s_.import_qscale);
  ctx.glitch_typed = {FEAT_INFO, FEAT_MV};
  if (qdct) ctx.glitch_typed.add(FEAT_Q_DCT);
  if (qscale) ctx.glitch_typed.add(FEAT_QSCALE);
  return layer_->init(s_);
}

int FrameDriver::drain(DecoderContext& ctx) {
  // A VOP held back from the last packet is not decoded (no packet gives it
  // its turn); its packet keeps it as it is.
  layer_->drain(ctx);
  if (has_delayed_) {
    has_delayed_ = false;
    const int64_t dts = delayed_.pkt_dts;
    output(ctx, std::move(delayed_), dts);
    delayed_ = FeatureFrame{};
  }
  return 0;
}

void FrameDriver::hand_over(DecoderContext& ctx, const CodedPacket& pkt, const PictureData& in, int hold_from) {
  StreamState& s = s_;
  if (!s.rewrite) return;
  // The re-write of what the reader ran over, or none: it is kept as read.
  bool written = false;
  if (s.tp.writer) written = transplicate_finish(ctx, s.tp) >= 0 && ctx.glitch_packet;
  if (!written) {
    ctx.glitch_packet.reset();
    ctx.glitch_packet_size = 0;
  }
  if (!in.earlier && hold_from < 0) return;  // the re-written packet (if any) stays in ctx for this packet
  const uint8_t* out = written ? ctx.glitch_packet.get() : in.data;
  const size_t out_size = static_cast<size_t>(written ? ctx.glitch_packet_size : in.size);
  layer_->hand_over_held(ctx, pkt, out, out_size, written, in.earlier, hold_from);
}

int FrameDriver::decode(DecoderContext& ctx, const CodedPacket& pkt) {
  StreamState& s = s_;
  ctx.glitch_packet_tied = false;
  ctx.glitch_vop_times.clear();
  if (pkt.size <= 0 || !pkt.data) return 0;
  imports_.push(pkt);

  const PictureData in = layer_->picture_data(ctx, pkt);
  int hold_from = -1;
  int ret = decode_picture(ctx, pkt, in, &hold_from);
  ctx.glitch_packet_tied = in.earlier || hold_from >= 0;
  if (ret < 0) transplicate_release(s.tp);  // kept as read
  hand_over(ctx, pkt, in, hold_from);
  return ret;
}

int FrameDriver::decode_picture(DecoderContext& ctx, const CodedPacket& pkt, const PictureData& in, int* hold_from) {
  StreamState& s = s_;
  const int size = pkt.size;

  if (s.rewrite) {
    ZARVO_TRY(transplicate_start(ctx, s.tp, transplicate_buffer_size(std::max(size, in.size))));
    s.tp.packet_pos = pkt.pos;
  }
  BitWriter retry_state;
  if (s.tp.writer) retry_state = *s.tp.writer;

  const int old_w = s.width, old_h = s.height;
  int ret = 0;
  for (int attempt = 0;; ++attempt) {
    ZARVO_TRY(s.gb.init(in.data, in.size));
    s.gb.pb = s.tp.writer;
    ret = layer_->decode_picture_header(s);
    if (ret != kHeaderRetry || attempt >= 2) break;
    if (s.tp.writer) transplicate_restore(s.tp, retry_state);
  }
  if (ret == kHeaderRetry) ret = 0;
  if (ret == kFrameSkipped || ret < 0) {
    if ((s.width != old_w || s.height != old_h) && old_w > 0) {
      log_msg(&ctx, kLogWarning, "Reverting picture dimensions change due to header decoding failure\n");
      s.set_picture_size(old_w, old_h);
    }
    // Not decoded: the data is kept as read (nothing re-written). A damaged
    // header ends the run only under explode; decoders go on with the next
    // picture.
    transplicate_release(s.tp);
    if (ret < 0) {
      log_msg(&ctx, kLogError, "header damaged\n");
      return (ctx.err_detect & kErrDetectExplode) ? ret : 0;
    }
    return 0;
  }
  if (s.mb_num <= 0) {
    transplicate_release(s.tp);
    return 0;
  }

  // Skip rules. A B picture needs two reference pictures: after the first
  // one (a stream cut before an I-VOP) its past reference is missing.
  const bool is_b = s.pict_type == PictureType::B;
  const bool skip = (is_b && s.ref_count < 2) || (ctx.skip_frame >= kDiscardNonref && is_b) ||
                    (ctx.skip_frame >= kDiscardNonkey && s.pict_type != PictureType::I) ||
                    ctx.skip_frame >= kDiscardAll || (is_b && s.last_p_damaged);
  if (skip) {
    transplicate_release(s.tp);
    return 0;
  }
  // Start the picture: its feature values.
  start_values(ctx, pkt);

  std::fill(s.mb_type.begin(), s.mb_type.end(), 0u);
  std::fill(s.motion_val.begin(), s.motion_val.end(), int16_t{0});
  const BitReader slices_gb = s.gb;
  const int slices_qscale = s.qscale;
  layer_->start_picture(s);
  int slice_ret = decode_slices();
  if (layer_->recode_picture(s)) {
    // Imported vectors need a larger vector code: the picture's header
    // fields were re-written, its slices are coded again from the header's end.
    s.gb = slices_gb;
    s.gb.pb = s.tp.writer;
    s.qscale = slices_qscale;
    std::fill(s.mb_type.begin(), s.mb_type.end(), 0u);
    std::fill(s.motion_val.begin(), s.motion_val.end(), int16_t{0});
    layer_->start_picture(s);
    slice_ret = decode_slices();
  }
  layer_->end_picture(s);
  if (s.qs) s.qs->has_mb = s.qs_mb != 0;  // "mb" only when a macroblock carried a quantiser
  if (s.pict_type != PictureType::B) {
    s.ref_count = std::min(s.ref_count + 1, 2);
    s.last_p_damaged = slice_ret < 0 && s.pict_type == PictureType::P;
  }
  // The rest of the data is carried as it is, unless the layer holds it back
  // for the next call (which then re-writes it).
  *hold_from = layer_->hold_rest(s, pkt, in.earlier);
  if (*hold_from < 0 || in.earlier) copy_rest();
  ++s.picture_number;

  output_picture(ctx, pkt);
  s.info_mb_type = nullptr;
  s.mv.reset(nullptr, nullptr);
  s.qdct = nullptr;
  s.in_qdct = nullptr;
  s.qs = nullptr;
  s.in_qs = nullptr;

  if (slice_ret < 0 && (ctx.err_detect & kErrDetectExplode)) return slice_ret;
  return 0;
}

}  // namespace zarvo::mpeg4
