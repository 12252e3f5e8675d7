// The "h263" and "h263p" decoders: the picture loop of ITU-T H.263 with the
// info and mv features. Each packet holds one picture; pictures are output
// in decoding order (no B pictures are decoded, so nothing is held back).
#include <algorithm>
#include <memory>

#include "codec/codec.h"
#include "codec/glitch/features.h"
#include "codec/glitch/grid.h"
#include "codec/mpeg4/h263_context.h"
#include "codec/mpeg4/h263_header.h"
#include "codec/mpeg4/h263_mb.h"
#include "util/error.h"
#include "util/log.h"

namespace zarvo::h263 {

void mb_type_string(uint32_t f, char out[11]) {
  out[0] = (f & MBF_INTRA) ? 'I' : (f & MBF_DIRECT) ? 'D' : ' ';
  out[1] = (f & MBF_CBP) ? 'c' : ' ';
  out[2] = (f & MBF_QUANT) ? 'q' : ' ';
  out[3] = (f & MBF_16x16) ? 'F' : (f & MBF_16x8) ? 'H' : (f & MBF_8x8) ? '4' : ' ';
  out[4] = (f & MBF_GMC) ? 'G' : ' ';
  out[5] = (f & MBF_L0) ? 'f' : ' ';
  out[6] = (f & MBF_L1) ? 'b' : ' ';
  out[7] = (f & MBF_ACPRED) ? 'a' : ' ';
  out[8] = (f & MBF_INTERLACED) ? 'i' : ' ';
  out[9] = (f & MBF_SKIP) ? 'S' : ' ';
  out[10] = '\0';
}

namespace {

// Largest picture: PWI/PHI of CPFMT give at most 2048 x 2044.
constexpr int kMaxDimension = 2048;

// The modes whose syntax this decoder does not parse, or null.
const char* unsupported_mode(const PictureHeader& h) {
  if (h.sac) return "Syntax-based arithmetic coding (Annex E)";
  if (h.type == CodingType::ImprovedPB) return "Improved PB-frames (Annex M)";
  if (h.type == CodingType::B || h.type == CodingType::EI || h.type == CodingType::EP)
    return "Scalability pictures B, EI and EP (Annex O)";
  if (h.rps) return "Reference picture selection (Annex N)";
  if (h.isd) return "Independent segment decoding (Annex R)";
  if (h.rpr) return "Reference picture resampling (Annex P)";
  if (h.rru) return "Reduced-resolution update (Annex Q)";
  if (h.ss && (h.sss & 2)) return "Rectangular slices (Annex K)";
  if (h.width > kMaxDimension || h.height > kMaxDimension) return "A picture larger than 2048x2048";
  return nullptr;
}

char picture_letter(CodingType t) {
  switch (t) {
    case CodingType::I: return 'I';
    case CodingType::P: return 'P';
    case CodingType::B: return 'B';
    default: return 'S';
  }
}

class H263Decoder final : public Decoder {
 public:
  int init(AVCodecContext& ctx) override {
    s_.avctx = &ctx;
    s_.logctx = &ctx;
    return 0;
  }

  int decode(AVCodecContext& ctx, const CodedPacket& pkt) override;

 private:
  void start_features(AVCodecContext& ctx, AVFrame& frame, const FeatureSlots& slots);
  void decode_picture(AVCodecContext& ctx, bool& damaged);
  int resync(int total, int rows_per_gob);
  // Keeps the packet's input bytes (no re-written packet is handed over).
  void keep_input() {
    transplicate_release(s_.tp);
    s_.gb.pb = nullptr;
  }

  H263Context s_;
};

void H263Decoder::start_features(AVCodecContext& ctx, AVFrame& frame, const FeatureSlots& slots) {
  s_.info = s_.info_mb = s_.mv_obj = nullptr;
  if (ctx.exports(FEAT_INFO)) {
    s_.info = json_object_new_object();
    const char letter[2] = {picture_letter(s_.ph.type), '\0'};
    json_object_object_add(s_.info, "pict_type", json_object_new_string(letter));
    const int one[1] = {1};
    s_.info_mb = block_array_create(s_.mb_width, s_.mb_height, 1, one, one, kStringRow);
    json_object_object_add(s_.info, "mb_type", s_.info_mb);
    frame.features[FEAT_INFO] = s_.info;
  }
  s_.mv_export = ctx.exports(FEAT_MV);
  s_.mv_import = false;
  if (s_.mv_export) {
    s_.mv_obj = vector_object_create(frame, s_.mb_height, s_.mb_width);
  } else if (ctx.imports(FEAT_MV) && slots[FEAT_MV]) {
    s_.mv_obj = slots[FEAT_MV];
    vector_object_bind(s_.mv_obj);
    s_.mv_import = true;
  }
  s_.mv_apply = ctx.applies(FEAT_MV);
}

// Finds the next GOB or slice header from the current position (5.2, K.2) and
// returns the address of its first macroblock, or -1. A header that does not
// parse is undone, reader and writer alike, and the search goes on one bit
// further, so no bit is copied twice.
int H263Decoder::resync(int total, int rows_per_gob) {
  BitReader& gb = s_.gb;
  while (gb.bits_left() > 24) {
    if (gb.show_bits(16) == 0) {
      const BitReader saved_reader = gb;
      BitWriter saved_writer;
      if (s_.tp.writer) saved_writer = *s_.tp.writer;
      SegmentHeader sh;
      if (parse_segment_header(gb, s_.logctx, s_.ph, total, sh) == 0) {
        if (sh.end_of_picture) return -1;
        const int pos = s_.ph.ss ? sh.mba : sh.gn * rows_per_gob * s_.mb_width;
        if (pos < total) return pos;
      }
      gb = saved_reader;
      if (s_.tp.writer) *s_.tp.writer = saved_writer;
    }
    gb.skip_bits1();
  }
  return -1;
}

void H263Decoder::decode_picture(AVCodecContext& ctx, bool& damaged) {
  BitReader& gb = s_.gb;
  const int total = s_.mb_width * s_.mb_height;
  const int rows_per_gob = gob_rows(s_.ph.height);
  s_.block_mv.assign(static_cast<size_t>(4) * total, MotionVector{});
  s_.segment.assign(static_cast<size_t>(total), -1);
  s_.cur_segment = 0;
  int idx = s_.ph.first_mba;
  for (;;) {
    while (idx < total) {
      s_.mb_x = idx % s_.mb_width;
      s_.mb_y = idx / s_.mb_width;
      if (decode_macroblock(s_) < 0) {
        av_log(s_.logctx, AV_LOG_ERROR, "Error at MB: %d\n", idx);
        damaged = true;
        break;
      }
      s_.segment[static_cast<size_t>(idx)] = s_.cur_segment;
      ++idx;
      // A GOB or slice start code (or the end of the data) ends the segment.
      if (idx < total && gb.show_bits(16) == 0) break;
    }
    if (idx >= total && !damaged) return;
    const int next = resync(total, rows_per_gob);
    if (next < 0) {
      if (idx < total) damaged = true;
      return;
    }
    if (next > idx) damaged = true;  // macroblocks were lost
    idx = next;
    ++s_.cur_segment;
  }
}

int H263Decoder::decode(AVCodecContext& ctx, const CodedPacket& pkt) {
  const FeatureSlots slots = pkt.features;
  if (pkt.size <= 0) return 0;
  ZARVO_TRY(s_.gb.init(pkt.data, pkt.size));
  if (ctx.quil_output()) {
    ZARVO_TRY(transplicate_start_for(ctx, s_.tp, pkt));
    s_.gb.pb = transplicate_writer(s_.tp);
  }
  const int old_width = s_.ph.width, old_height = s_.ph.height;
  const SequenceOptions old_seq = s_.seq;
  PictureHeader ph;
  int ret = parse_picture_header(s_.gb, s_.logctx, s_.seq, ph);
  if (ret < 0) {
    if (s_.seq.width != old_seq.width || s_.seq.height != old_seq.height) {
      av_log(s_.logctx, AV_LOG_WARNING, "Reverting picture dimensions change due to header decoding failure\n");
      s_.seq = old_seq;
    }
    av_log(s_.logctx, AV_LOG_ERROR, "header damaged\n");
    keep_input();
    return ret;
  }
  if (const char* mode = unsupported_mode(ph)) {
    av_log(s_.logctx, AV_LOG_ERROR, "%s is not supported; the picture is kept as read\n", mode);
    keep_input();
    return 0;
  }
  s_.ph = ph;
  (void)old_width;
  (void)old_height;
  // Skip rules: the picture keeps its input bytes.
  if (ctx.skip_frame >= AVDISCARD_ALL || (ctx.skip_frame >= AVDISCARD_NONKEY && ph.type != CodingType::I)) {
    keep_input();
    return 0;
  }
  s_.mb_width = (ph.width + 15) / 16;
  s_.mb_height = (ph.height + 15) / 16;
  ctx.width = ph.width;
  ctx.height = ph.height;

  AVFrame frame;
  frame.features = slots;
  frame.pts = pkt.pts;
  frame.pkt_dts = pkt.dts;
  frame.pkt_pos = pkt.pos;
  frame.width = ph.width;
  frame.height = ph.height;
  frame.pict_type = ph.type == CodingType::I ? PictureType::I : PictureType::P;
  frame.key_frame = ph.type == CodingType::I;
  start_features(ctx, frame, slots);

  bool damaged = false;
  decode_picture(ctx, damaged);
  ret = 0;
  if (damaged && (ctx.err_detect & AV_EF_EXPLODE)) ret = kErrInvalidData;

  if (s_.mv_export && s_.mv_obj) vector_prune(s_.mv_obj);
  s_.info = s_.info_mb = s_.mv_obj = nullptr;
  output_frame(ctx, std::move(frame));
  if (ctx.quil_output()) {
    const int fin = transplicate_finish(ctx, s_.tp);
    if (fin < 0 && ret >= 0) ret = 0;  // the packet keeps its input bytes; the error is logged
  }
  s_.gb.pb = nullptr;
  return ret;
}

std::unique_ptr<Decoder> make_decoder() { return std::make_unique<H263Decoder>(); }

const DecoderRegistrar kRegH263("h263", make_decoder);
const DecoderRegistrar kRegH263p("h263p", make_decoder);

}  // namespace
}  // namespace zarvo::h263
