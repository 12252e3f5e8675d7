// The "h263" and "h263p" decoders: the ITU-T H.263 picture layer on the
// shared frame driver (frame_driver.h). The driver owns transplication, the
// skip rules, the feature values, the slice loop and the output order; this
// layer parses the picture header, decodes the macroblocks of one GOB or
// slice, and reads the GOB / slice headers found at resynchronisation points.
#include <memory>

#include "codec/codec.h"
#include "codec/mpeg4/frame_driver.h"
#include "codec/mpeg4/h263_context.h"
#include "codec/mpeg4/h263_header.h"
#include "codec/mpeg4/h263_mb.h"
#include "codec/mpeg4/motion.h"
#include "util/error.h"
#include "util/log.h"

namespace zarvo::h263 {
namespace {

using mpeg4::MpegEncContext;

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

class H263Layer final : public mpeg4::PictureLayer {
 public:
  int init(MpegEncContext& s) override {
    h_.logctx = s.avctx;
    h_.tp = &s.tp;
    return 0;
  }

  int decode_picture_header(MpegEncContext& s) override {
    h_.gb = s.gb;
    PictureHeader ph;
    // OPPTYPE state changes only with a header that parses.
    SequenceOptions seq = h_.seq;
    const int ret = parse_picture_header(h_.gb, s.avctx, seq, ph);
    s.gb = h_.gb;
    if (ret < 0) return ret;
    h_.seq = seq;
    if (const char* mode = unsupported_mode(ph)) {
      // Refused: the driver keeps the packet's input bytes.
      av_log(s.avctx, AV_LOG_ERROR, "%s is not supported; the picture is kept as read\n", mode);
      return mpeg4::kFrameSkipped;
    }
    h_.ph = ph;
    s.pict_type = ph.type == CodingType::I ? PictureType::I : PictureType::P;
    if (ph.width != s.width || ph.height != s.height) s.set_picture_size(ph.width, ph.height);
    s.f_code = s.b_code = 1;
    s.h263_long_vectors = ph.long_vectors();
    s.umvplus = ph.umv_plus();
    s.qscale = ph.pquant;
    s.avctx->width = ph.width;
    s.avctx->height = ph.height;
    return 0;
  }

  void start_picture(MpegEncContext& s) override {
    h_.mb_width = s.mb_width;
    h_.mb_height = s.mb_height;
    const size_t total = static_cast<size_t>(s.mb_num);
    h_.block_mv.assign(4 * total, MotionVector{});
    h_.segment.assign(total, -1);
    h_.cur_segment = 0;
    h_.info_mb = s.info_mb_type;
    h_.mv = s.mv;
    h_.mv_export = s.export_mv && s.mv.exporting();
    h_.mv_import = s.import_mv && s.mv.importing();
    h_.mv_apply = s.apply_mv;
    h_.mv_clamped = 0;
    first_slice_ = true;
  }

  void end_picture(MpegEncContext& s) override {
    if (h_.mv_clamped <= 0) return;
    s.mv_clamped = h_.mv_clamped;
    mpeg4::mv_warn_clamped(s, h_.ph.umv_plus()   ? "the vector range of Table D.1"
                              : h_.ph.long_vectors() ? "the range of unrestricted vectors (Annex D)"
                                                     : "the vector range (-16..15.5 samples)");
  }

  int decode_slice(MpegEncContext& s) override {
    if (first_slice_) {
      // Slice structured mode: the first slice starts where the picture header says.
      first_slice_ = false;
      s.mb_x = h_.ph.first_mba % s.mb_width;
      s.mb_y = h_.ph.first_mba / s.mb_width;
      s.resync_mb_x = s.mb_x;
      s.resync_mb_y = s.mb_y;
    }
    h_.gb = s.gb;
    int idx = s.mb_y * s.mb_width + s.mb_x;
    int ret = 0;
    while (idx < s.mb_num) {
      h_.mb_x = idx % s.mb_width;
      h_.mb_y = idx / s.mb_width;
      // A segment header of damaged data can point back at macroblocks the
      // picture has already decoded. The document holds one entry per
      // macroblock, the one of its first decoding: a later decoding neither
      // exports nor imports vectors (its bits are copied as read).
      const bool again = h_.segment[static_cast<size_t>(idx)] >= 0;
      const bool mv_export = h_.mv_export, mv_import = h_.mv_import;
      if (again) h_.mv_export = h_.mv_import = false;
      const int mb_ret = decode_macroblock(h_);
      h_.mv_export = mv_export;
      h_.mv_import = mv_import;
      if (mb_ret < 0) {
        // Its vectors read so far are its entry's, as for a complete decoding.
        h_.segment[static_cast<size_t>(idx)] = h_.cur_segment;
        av_log(s.avctx, AV_LOG_ERROR, "Error at MB: %d\n", idx);
        ret = kErrInvalidData;
        break;
      }
      h_.segment[static_cast<size_t>(idx)] = h_.cur_segment;
      ++idx;
      // A GOB or slice start code (or the end of the data) ends the segment.
      if (h_.gb.show_bits(16) == 0) break;
    }
    s.gb = h_.gb;
    s.mb_x = idx % s.mb_width;
    s.mb_y = idx / s.mb_width;
    return ret;
  }

  int decode_resync_header(MpegEncContext& s) override {
    h_.gb = s.gb;
    SegmentHeader sh;
    const int ret = parse_segment_header(h_.gb, s.avctx, h_.ph, s.mb_num, sh);
    s.gb = h_.gb;
    if (ret < 0 || sh.end_of_picture) return kErrInvalidData;
    const int pos = h_.ph.ss ? sh.mba : sh.gn * gob_rows(h_.ph.height) * s.mb_width;
    if (pos >= s.mb_num) return kErrInvalidData;
    s.mb_x = s.resync_mb_x = pos % s.mb_width;
    s.mb_y = s.resync_mb_y = pos / s.mb_width;
    s.qscale = sh.quant;
    ++h_.cur_segment;  // vector prediction does not reach across the header
    return 0;
  }

 private:
  H263Context h_;
  bool first_slice_ = true;
};

std::unique_ptr<Decoder> make_h263() {
  return std::make_unique<mpeg4::FrameDriver>(mpeg4::CodecKind::H263, std::make_unique<H263Layer>());
}
std::unique_ptr<Decoder> make_h263p() {
  return std::make_unique<mpeg4::FrameDriver>(mpeg4::CodecKind::H263P, std::make_unique<H263Layer>());
}

const DecoderRegistrar kRegH263("h263", make_h263);
const DecoderRegistrar kRegH263p("h263p", make_h263p);

}  // namespace
}  // namespace zarvo::h263
