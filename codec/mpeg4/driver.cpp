#include "codec/mpeg4/driver.h"

#include <algorithm>
#include <cstring>

#include "util/error.h"
#include "util/log.h"

namespace zarvo::mpeg4 {

namespace {

// Letters of a macroblock's info string (info_string()).
constexpr int kInfoWidth = 10;

// The "pict_type" of info: "I", "P", "B", or "S" for any other picture type.
char pict_type_letter(PictureType t) {
  switch (t) {
    case PictureType::I:
      return 'I';
    case PictureType::P:
      return 'P';
    case PictureType::B:
      return 'B';
    default:
      return 'S';
  }
}

}  // namespace

void FrameDriver::output(DecoderContext& ctx, FeatureFrame&& pic, int64_t dts) {
  pic.pkt_dts = dts;
  pic.values = {};
  if (!pending_.empty()) {
    pic.values = std::move(pending_.front());
    pending_.pop_front();
    if (auto* mv = pic.values[FEAT_MV] ? std::get_if<fv::VectorField>(pic.values[FEAT_MV].get()) : nullptr) mv->prune();
  }
  output_frame(ctx, std::move(pic));
}

void FrameDriver::start_values(DecoderContext& ctx, const CodedPacket& pkt) {
  StreamState& s = s_;
  PictureValues values{};
  s.info_mb_type = nullptr;
  s.mv.reset(nullptr, nullptr);
  s.mv_shape_warned = false;
  if (s.export_info) {
    fv::InfoValue info;
    info.pict_type.push_back(pict_type_letter(s.pict_type));
    info.mb_type.reset(s.mb_height, s.mb_width, kInfoWidth);
    values[FEAT_INFO] = std::make_shared<fv::FeatureValue>(std::move(info));
    s.info_mb_type = &std::get<fv::InfoValue>(*values[FEAT_INFO]).mb_type;
  }
  // The entry of the oldest packet whose picture has not been decoded.
  const ImportedValues in_values =
      (s.import_mv || s.import_qdct || s.import_qscale) ? imports_.take(pkt).values : ImportedValues{};
  if (s.export_mv) {
    fv::VectorField field;
    field.reset(s.mb_height, s.mb_width);
    values[FEAT_MV] = std::make_shared<fv::FeatureValue>(std::move(field));
    s.mv.reset(&std::get<fv::VectorField>(*values[FEAT_MV]), nullptr);
  } else if (s.import_mv) {
    const fv::FeatureValue* in = in_values[FEAT_MV];
    const auto* field = in ? std::get_if<fv::VectorField>(in) : nullptr;
    if (field) {
      s.mv.reset(nullptr, field);
    } else {
      log_msg(&ctx, kLogWarning, "mv: frame %lld has no vector object; keeping the bitstream's vectors\n",
              static_cast<long long>(s.picture_number));
      s.mv_shape_warned = true;
    }
  }
  s.qdct = nullptr;
  s.in_qdct = nullptr;
  s.qs = nullptr;
  s.in_qs = nullptr;
  if (s.export_qdct) {
    const int W = s.mb_width, H = s.mb_height;
    const fv::PlaneShape planes[3] = {{2 * H, 2 * W, 2, 2}, {H, W, 1, 1}, {H, W, 1, 1}};
    auto v = std::make_shared<fv::FeatureValue>(std::in_place_type<fv::CoefValue>);
    fv::CoefValue& c = std::get<fv::CoefValue>(*v);
    c.scan.push_back(std::make_unique<fv::CoefScan>());
    s.qdct = &c.scan[0]->data;
    s.qdct->reset(3, 64, planes);
    values[FEAT_Q_DCT] = std::move(v);
  } else if (s.import_qdct) {
    const fv::FeatureValue* in = in_values[FEAT_Q_DCT];
    const auto* c = in ? std::get_if<fv::CoefValue>(in) : nullptr;
    // One block array: a {"scans": [...]} holder is not a picture's of these codecs.
    if (c && !c->scans && c->scan.size() == 1 && c->scan[0] && c->scan[0]->data.element_len() == 64)
      s.in_qdct = &c->scan[0]->data;
  }
  if (s.export_qscale) {
    auto v = std::make_shared<fv::FeatureValue>(std::in_place_type<fv::QscaleValue>);
    s.qs = &std::get<fv::QscaleValue>(*v);
    const fv::PlaneShape plane{s.mb_height, s.mb_width, 1, 1};
    s.qs->mb.reset(1, 1, &plane);
    values[FEAT_QSCALE] = std::move(v);
  } else if (s.import_qscale) {
    const fv::FeatureValue* in = in_values[FEAT_QSCALE];
    s.in_qs = in ? std::get_if<fv::QscaleValue>(in) : nullptr;
  }
  s.qs_slice = s.qs_mb = 0;
  pending_.push_back(std::move(values));
}

// Output order: B pictures and low-delay streams at once, otherwise the
// previous reference picture.
void FrameDriver::output_picture(DecoderContext& ctx, const CodedPacket& pkt) {
  StreamState& s = s_;
  const bool is_b = s.pict_type == PictureType::B;
  FeatureFrame pic;
  pic.pts = pkt.pts;
  pic.pkt_dts = pkt.dts;
  pic.pkt_pos = pkt.pos;
  pic.width = s.width;
  pic.height = s.height;
  pic.pict_type = s.pict_type;
  pic.key_frame = s.pict_type == PictureType::I;
  if (is_b || s.low_delay) {
    if (!is_b && has_delayed_) {
      has_delayed_ = false;
      output(ctx, std::move(delayed_), pkt.dts);
    }
    output(ctx, std::move(pic), pkt.dts);
  } else {
    if (has_delayed_) output(ctx, std::move(delayed_), pkt.dts);
    delayed_ = pic;
    has_delayed_ = true;
  }
}

void copy_bits(BitWriter& w, const BitReader& data, uint32_t start, uint32_t end) {
  BitReader r = data;
  r.pb = nullptr;
  r.size_in_bits_plus8 = INT32_MAX;  // the range was consumed already; no clamping here
  r.index = start;
  if (end - start >= 96 && w.buf_ptr) {
    // Complete the writer's word, then copy whole bytes when the two bit
    // phases agree (always so while nothing was re-written before).
    if (w.bit_left < 32) {
      const int k = w.bit_left;
      w.write(k, r.show_bits_long(k));
      r.index += static_cast<uint32_t>(k);
    }
    if ((r.index & 7) == 0) {
      const uint32_t bytes = (end - r.index) >> 3;
      if (w.buf_end - w.buf_ptr >= static_cast<ptrdiff_t>(bytes) + 4) {
        std::memcpy(w.buf_ptr, r.buffer + (r.index >> 3), bytes);
        w.buf_ptr += bytes;
        r.index += 8 * bytes;
      }
    }
  }
  while (end - r.index >= 24) {
    w.write(24, r.show_bits(24));
    r.index += 24;
  }
  const int n = static_cast<int>(end - r.index);
  if (n > 0) w.write(n, r.show_bits(n));
}

void FrameDriver::copy_rest() {
  BitReader& gb = s_.gb;
  BitWriter* const w = s_.tp.writer;
  if (!w || gb.bits_left() <= 0) return;
  uint32_t from = static_cast<uint32_t>(gb.bits_count());
  const uint32_t end = static_cast<uint32_t>(gb.size_in_bits);
  if (from & 7) {
    // The bits up to the byte boundary (H.263 zero stuffing, ITU-T H.263
    // 5.1.x / 5.2.x): as read while the re-written bits kept the reader's bit
    // phase, else zero bits up to the writer's own boundary, so that the
    // bytes after them (start codes among them) stay byte-aligned.
    const uint32_t next = (from + 7) & ~7u;
    if (((static_cast<uint32_t>(w->bits_count()) - from) & 7) == 0)
      copy_bits(*w, gb, from, next);
    else if (w->bits_count() & 7)
      w->write((-w->bits_count()) & 7, 0);
    from = next;
  }
  if (from < end) copy_bits(*w, gb, from, end);
  gb.index = end;
}

int FrameDriver::resynchronise() {
  StreamState& s = s_;
  BitReader& gb = s.gb;
  BitWriter* w = s.tp.writer;
  layer_->pass_resync_stuffing(s);
  const int last_pos = s.last_resync_gb.bits_count();
  auto try_header = [&]() -> int {
    const BitReader rsave = gb;
    BitWriter wsave;
    if (w) wsave = *w;
    const int pos = gb.bits_count();
    if (pos > last_pos && layer_->decode_resync_header(s) >= 0) {
      s.last_resync_gb = rsave;
      if (w) s.last_resync_pb = wsave;
      return pos;
    }
    // Rewind the writer with the reader, so no bit is written twice.
    gb = rsave;
    if (w) *w = wsave;
    return -1;
  };
  if (gb.bits_left() >= 16 && gb.show_bits(16) == 0) {
    const int pos = try_header();
    if (pos >= 0) return pos;
  }
  // Search from where the current slice began; the writer goes back there too.
  gb = s.last_resync_gb;
  if (w) *w = s.last_resync_pb;
  gb.align();
  while (gb.bits_left() > 27) {
    if (gb.show_bits(16) == 0) {
      const int pos = try_header();
      if (pos >= 0) return pos;
    }
    gb.skip_bits(8);
  }
  return -1;
}

int FrameDriver::decode_slices() {
  StreamState& s = s_;
  s.mb_x = s.mb_y = 0;
  s.resync_mb_x = s.resync_mb_y = 0;
  s.last_resync_gb = s.gb;
  if (s.tp.writer) s.last_resync_pb = *s.tp.writer;
  int result = 0;
  s.raw_tail = false;
  for (;;) {
    const int ret = layer_->decode_slice(s);
    if (ret < 0) result = kErrInvalidData;
    if (s.mb_y >= s.mb_height) {
      if (s.gb.bits_count() > s.gb.size_in_bits) {
        // The last slice read past the end of the data (a damaged or cut
        // picture): the writer got the padding's zero bits as well. That
        // slice's data is carried over as it is instead.
        s.gb = s.last_resync_gb;
        if (s.tp.writer) *s.tp.writer = s.last_resync_pb;
        while (s.gb.bits_left() > 0) s.gb.skip_bits(std::min(s.gb.bits_left(), 24));
        s.raw_tail = true;
        result = kErrInvalidData;
      }
      break;
    }
    if (resynchronise() < 0) {
      // No further slice found: the search left the reader (and the writer)
      // where the damaged part began, or just before the end. The rest of
      // the data is carried over as it is, its own stuffing included.
      while (s.gb.bits_left() > 0) s.gb.skip_bits(std::min(s.gb.bits_left(), 24));
      s.raw_tail = true;
      break;
    }
    layer_->reset_prediction(s);
  }
  return result;
}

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
