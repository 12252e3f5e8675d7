// The MPEG-1/2 video decoder entry ("mpeg1video", "mpeg2video",
// "mpegvideo"): the start-code walk over a packet with copy-through
// (ISO/IEC 13818-2 6.2.1, ISO/IEC 11172-2 2.4.2), the order of the units it
// accepts, the gating of slices (missing references, skipped pictures, the
// fields of a pair) and the apply document's entries queued until their
// pictures are decoded. The frame of each picture, with its feature values,
// is opened and closed in picture.cpp.
#include <cstring>

#include "codec/glitch/features.h"
#include "codec/glitch/import_queue.h"
#include "codec/mpeg12/context.h"
#include "codec/mpeg12/vlc_tables.h"
#include "util/error.h"

namespace zarvo::mpeg12 {
namespace {

inline constexpr int kSliceMin = 0x101;
inline constexpr int kSliceMax = 0x1AF;

// Position just after the next start code 00 00 01 xx at or after p (the
// code in *code), or null when there is none.
const uint8_t* find_start_code(const uint8_t* p, const uint8_t* end, int* code) {
  while (end - p >= 4) {
    const uint8_t* q = static_cast<const uint8_t*>(std::memchr(p + 2, 1, static_cast<size_t>(end - p - 3)));
    if (!q) return nullptr;
    if (q[-1] == 0 && q[-2] == 0) {
      *code = 0x100 | q[1];
      return q + 2;
    }
    p = q - 1;
  }
  return nullptr;
}

// Appends whole bytes to a byte-aligned writer.
void copy_bytes(BitWriter& w, const uint8_t* p, size_t n) {
  size_t i = 0;
  for (; i + 4 <= n; i += 4) w.write32(read_be32(p + i));
  for (; i < n; ++i) w.write(8, p[i]);
}

class Mpeg12Decoder final : public Decoder {
 public:
  int init(DecoderContext& ctx) override {
    s_.tables = &tables();
    s_.avctx = &ctx;
    s_.log_label = ctx.log_label;
    for (int f = 0; f < FEAT_COUNT; ++f) {
      s_.want[f][0] = ctx.exports(f);
      s_.want[f][1] = ctx.imports(f);
      s_.want[f][2] = ctx.applies(f);
    }
    s_.writer_mode = ctx.rewrites() && ctx.glitch_masks.applies.any();
    s_.keep_levels = ctx.exports(FEAT_Q_DCT) || ctx.imports(FEAT_Q_DCT) || ctx.applies(FEAT_Q_DCT);
    // Every feature is recorded into and read from typed values.
    ctx.glitch_typed = {FEAT_INFO, FEAT_Q_DCT, FEAT_MV, FEAT_QSCALE, FEAT_MB};
    // A skipped picture (the leading B pictures of an open GOP) yields no
    // frame and no entry: the entries packets bring wait for their pictures.
    imports_.init(ctx, ctx.glitch_masks.imports.any());
    return 0;
  }

  int decode(DecoderContext& ctx, const CodedPacket& pkt) override {
    pkt_ = &pkt;
    if (pkt.size > 0) imports_.push(pkt);
    if (pkt.size == 0 || (pkt.size == 4 && std::memcmp(pkt.data, "\x00\x00\x01\xB7", 4) == 0)) return 0;
    if (ctx.extradata_size > 0 && !extradata_done_) {
      extradata_done_ = true;
      const int ret = walk(ctx.extradata.data(), ctx.extradata_size, true);
      if (ret < 0 && (ctx.err_detect & kErrDetectExplode)) return ret;
    }
    s_.tp = nullptr;
    if (ctx.rewrites()) {
      ZARVO_TRY(transplicate_start_for(ctx, tp_, pkt));
      s_.tp = &tp_;
    }
    const int ret = walk(pkt.data, pkt.size, false);
    if (s_.tp) {
      // A re-write that does not fit its buffer is logged and dropped there:
      // the packet keeps its input bytes and decoding goes on.
      (void)transplicate_finish(ctx, tp_);
      s_.tp = nullptr;
    }
    // A packet whose walk stopped at damaged data keeps the rest as read;
    // decoding goes on with the next packet unless errors must stop it.
    return ret < 0 && explode() ? ret : pkt.size;
  }

  int drain(DecoderContext& ctx) override {
    if (s_.frame.open) close_picture(s_, ctx);
    return 0;
  }

 private:
  Mpeg12Context s_;
  Transplicate tp_;
  const CodedPacket* pkt_ = nullptr;
  bool extradata_done_ = false;
  bool field_pair_started_ = false;
  ImportQueue imports_;  // entries of packets not yet taken by a picture

  bool explode() const { return s_.avctx->err_detect & kErrDetectExplode; }

  // Walks the start codes of [buf, buf + size); copies every byte outside the
  // decoded slices to the packet writer. Returns bytes consumed or an error.
  int walk(const uint8_t* buf, int size, bool extradata) {
    const uint8_t* const end = buf + size;
    const uint8_t* p = buf;
    BitWriter* w = extradata || !s_.tp ? nullptr : s_.tp->writer;
    int last_code = 0;
    bool picture_seen = false;
    bool picture_accepted = false;
    int status = 0;
    for (;;) {
      int code = 0;
      const uint8_t* q = find_start_code(p, end, &code);
      if (w && q) {
        const bool partial = (w->bits_count() & 7) != 0;
        if (partial) {
          w->write((-w->bits_count()) & 7, 0);
          ++p;
        }
        if (q > p) copy_bytes(*w, p, static_cast<size_t>(q - p));
      }
      if (!q) break;
      p = q;
      if (s_.avctx->debug & kDebugStartcode)
        log_msg(s_.avctx, kLogDebug, "%3X at %td left %d\n", static_cast<unsigned>(code), q - buf,
                static_cast<int>(end - q));
      BitReader gb;
      (void)gb.init(q, static_cast<int>(end - q));
      s_.unit_out_bit = w ? w->bits_count() : -1;  // where the unit's bytes go
      if (code == 0x100) {
        if (extradata) {
          log_msg(s_.avctx, kLogError, "picture in extradata\n");
          break;
        }
        if (picture_seen && s_.picture_structure == PICT_FRAME) {
          log_msg(s_.avctx, kLogWarning, "ignoring extra picture following a frame-picture\n");
          continue;
        }
        picture_seen = true;
        if (s_.width <= 0 || s_.height <= 0) {
          log_msg(s_.avctx, kLogError, "Invalid frame dimensions %dx%d.\n", s_.width, s_.height);
          status = kErrInvalidData;
          break;
        }
        if (last_code == 0 || (last_code >= kSliceMin && last_code <= kSliceMax)) {
          if (postinit(s_) < 0) {
            log_msg(s_.avctx, kLogError, "mpeg_decode_postinit() failure\n");
            status = kErrInvalidData;
            break;
          }
          (void)decode_picture_header(s_, gb);
          picture_accepted = true;
          last_code = 0x100;
        } else {
          log_msg(s_.avctx, kLogError, "ignoring pic after %X\n", static_cast<unsigned>(last_code));
          if (explode()) {
            status = kErrInvalidData;
            break;
          }
        }
      } else if (code >= kSliceMin && code <= kSliceMax) {
        if (last_code == 0) continue;
        if (extradata) {
          log_msg(s_.avctx, kLogError, "picture in extradata\n");
          break;
        }
        last_code = 0x101;
        const int ret = slice(code, q, end, w);
        if (ret == kSliceSkipped) continue;
        if (ret == kWalkError || (ret < 0 && explode())) {
          status = ret == kWalkError ? kErrInvalidData : ret;
          break;
        }
        if (ret > 0) p = q + ret;
      } else if (code == 0x1B3) {
        if (last_code == 0) {
          (void)decode_sequence_header(s_, gb, extradata);
        } else {
          log_msg(s_.avctx, kLogError, "ignoring SEQ_START_CODE after %X\n", static_cast<unsigned>(last_code));
          if (explode()) {
            status = kErrInvalidData;
            break;
          }
        }
      } else if (code == 0x1B5) {
        decode_extension(s_, gb, last_code);
      } else if (code == 0x1B8) {
        if (last_code == 0)
          decode_gop(s_, gb);
        else
          log_msg(s_.avctx, kLogError, "ignoring GOP_START_CODE after %X\n", static_cast<unsigned>(last_code));
      }
    }
    // The bytes after the last unit are kept: those of a unit that was not
    // decoded (a skipped or failed slice, a header), the zero_byte stuffing
    // of next_start_code() after a decoded last slice (ISO/IEC 13818-2
    // 5.2.3), with which constant bit rate encoders fill pictures, junk after
    // the last picture, and everything after a unit that stopped the walk.
    if (w && p < end) {
      if (w->bits_count() & 7) w->write((-w->bits_count()) & 7, 0);
      copy_bytes(*w, p, static_cast<size_t>(end - p));
    }
    // A picture whose slices were all skipped yields no frame.
    if (!extradata && picture_accepted && s_.frame.open) close_picture(s_, *s_.avctx);
    return status < 0 ? status : static_cast<int>(p - buf);
  }

  static constexpr int kSliceSkipped = 1 << 30;
  static constexpr int kWalkError = -(1 << 30);

  // Gating, frame start and decoding of one slice. Returns the bytes the
  // slice consumed (> 0), kSliceSkipped, kWalkError for errors that end the
  // walk, or another negative code for a failed slice.
  int slice(int code, const uint8_t* data, const uint8_t* end, BitWriter* w) {
    Mpeg12Context& s = s_;
    DecoderContext& ctx = *s.avctx;
    if (!s.picture_coding_type) {
      log_msg(&ctx, kLogError, "Missing picture start code\n");
      return explode() ? kWalkError : kSliceSkipped;
    }
    const int type = s.picture_coding_type;
    if (type == B_TYPE && s.ref_count < 2 && !s.closed_gop) {
      log_msg(&ctx, kLogDebug, "Skipping B slice due to open GOP\n");
      return kSliceSkipped;
    }
    if (type == P_TYPE && s.ref_count == 0 && !s.sync) {
      log_msg(&ctx, kLogDebug, "Skipping P slice due to !sync\n");
      return kSliceSkipped;
    }
    if ((ctx.skip_frame >= kDiscardNonref && type == B_TYPE) || (ctx.skip_frame >= kDiscardNonkey && type != I_TYPE) ||
        ctx.skip_frame >= kDiscardAll)
      return kSliceSkipped;
    if (type == I_TYPE) s.sync = true;

    if (s.first_slice_pending) {
      s.first_slice_pending = false;
      if (s.progressive_sequence && !s.progressive_frame) {
        log_msg(&ctx, kLogError, "interlaced frame in progressive sequence, ignoring\n");
        s.progressive_frame = 1;
      }
      if (s.picture_structure == 0 || (s.progressive_frame && s.picture_structure != PICT_FRAME)) {
        log_msg(&ctx, kLogError, "picture_structure %d invalid, ignoring\n", s.picture_structure);
        s.picture_structure = PICT_FRAME;
      }
      if (s.progressive_sequence && !s.frame_pred_frame_dct)
        log_msg(&ctx, kLogWarning, "invalid frame_pred_frame_dct\n");
      if (s.picture_structure != PICT_FRAME)
        s.first_field ^= 1;
      else
        s.first_field = 0;
      if (s.picture_structure == PICT_FRAME || s.first_field) {
        field_pair_started_ = s.picture_structure != PICT_FRAME;
        start_frame();
      } else if (!field_pair_started_) {
        log_msg(&ctx, kLogError, "first field missing\n");
        return kWalkError;
      } else {
        field_pair_started_ = false;
        if (!s.frame.open) start_frame(false);  // the first field left with an earlier packet
      }
      plan_vector_codes(s);
    }

    int mb_y = code - kSliceMin;
    if (s.mpeg2 && s.mb_height > 175 && end - data >= 1) mb_y += (data[0] >> 5) << 7;
    if (s.field_picture()) mb_y = 2 * mb_y + (s.picture_structure == PICT_BOTTOM_FIELD ? 1 : 0);
    if (end - data < 2) {
      log_msg(&ctx, kLogError, "slice too small\n");
      return kWalkError;
    }
    if (mb_y >= s.mb_height) {
      log_msg(&ctx, kLogError, "slice below image (%d >= %d)\n", mb_y, s.mb_height);
      return kWalkError;
    }
    if (!s.frame.open) {
      log_msg(&ctx, kLogError, "current_picture not initialized\n");
      return kWalkError;
    }
    BitWriter saved;
    if (w) saved = *w;
    const int ret = decode_slice(s, mb_y, data, end);
    if (ret < 0) {
      // A failed slice keeps its input bytes: the copy-through takes them.
      if (w) *w = saved;
      return ret;
    }
    return ret;
  }

  // new_picture: a frame picture or a first field (not a second field that
  // arrives in a packet of its own).
  void start_frame(bool new_picture = true) {
    close_picture(s_, *s_.avctx);
    // The entry of the oldest packet whose picture has not been decoded.
    const ImportedValues in = imports_.on() ? imports_.take(*pkt_).values : pkt_->imports;
    open_picture(s_, *pkt_, in, new_picture);
  }
};

}  // namespace
}  // namespace zarvo::mpeg12

namespace zarvo {
std::unique_ptr<Decoder> make_mpeg12_decoder() { return std::make_unique<mpeg12::Mpeg12Decoder>(); }
}  // namespace zarvo
