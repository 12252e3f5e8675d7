// The "h263" and "h263p" decoders: the ITU-T H.263 picture layer on the
// shared frame driver (driver.h). The driver owns transplication, the
// skip rules, the feature values, the slice loop and the output order; this
// layer parses the picture header, decodes the macroblocks of one GOB or
// slice, and reads the GOB / slice headers found at resynchronisation points.
#include <algorithm>
#include <memory>
#include <vector>

#include "codec/codec.h"
#include "codec/mpeg4/driver.h"
#include "codec/mpeg4/h263_header.h"
#include "codec/mpeg4/h263_mb.h"
#include "codec/mpeg4/h263_state.h"
#include "codec/mpeg4/shared_motion.h"
#include "util/error.h"
#include "util/log.h"

namespace zarvo::h263 {
namespace {

using mpeg4::StreamState;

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
  bool records(int f) const override { return f == FEAT_Q_DCT || f == FEAT_QSCALE; }

  int decode_picture_header(StreamState& s) override {
    header_start_ = s.gb.index;
    header_writer_valid_ = s.tp.writer != nullptr;
    if (header_writer_valid_) header_writer_ = *s.tp.writer;
    PictureHeader ph;
    // OPPTYPE state changes only with a header that parses.
    SequenceOptions seq = h_.seq;
    const int ret = parse_picture_header(s.gb, s.avctx, seq, ph);
    if (ret < 0) return ret;
    h_.seq = seq;
    if (const char* mode = unsupported_mode(ph)) {
      // Refused: the driver keeps the packet's input bytes.
      log_msg(s.avctx, kLogError, "%s is not supported; the picture is kept as read\n", mode);
      return mpeg4::kFrameSkipped;
    }
    h_.ph = ph;
    s.pict_type = ph.type == CodingType::I ? PictureType::I : PictureType::P;
    if (ph.width != s.width || ph.height != s.height) s.set_picture_size(ph.width, ph.height);
    s.f_code = s.b_code = 1;
    s.qscale = ph.pquant;
    s.avctx->width = ph.width;
    s.avctx->height = ph.height;
    return 0;
  }

  void start_picture(StreamState& s) override {
    h_.segment.assign(static_cast<size_t>(s.mb_num), -1);
    h_.cur_segment = 0;
    s.mv_clamped = 0;
    h_.keep_levels = s.qdct || s.in_qdct;
    h_.qdct_clamped = 0;
    h_.qscale_clamped = 0;
    qs_slice_index_ = 0;
    // PQUANT, with the qscale hooks: the header's bits after it are copied again.
    h_.quant_in = h_.ph.pquant;
    h_.quant_out = quant_field(s, s.gb, header_writer_valid_ ? &header_writer_ : nullptr, header_start_,
                               h_.ph.pquant_pos, h_.ph.pquant);
    first_slice_ = true;
  }

  void end_picture(StreamState& s) override {
    s.avctx->glitch_values_clamped += static_cast<uint64_t>(h_.qdct_clamped) + static_cast<uint64_t>(h_.qscale_clamped);
    if (h_.qscale_clamped > 0)
      log_msg(s.avctx, kLogWarning,
              "qscale: frame %lld: %d quantisers met as closely as the syntax allows (QUANT 1..31, DQUANT %s)\n",
              static_cast<long long>(s.picture_number), h_.qscale_clamped,
              h_.ph.mq ? "of Annex T" : "-2..+2 and never 0");
    mpeg4::mv_warn_clamped(s, h_.ph.umv_plus()       ? "the vector range of Table D.1"
                              : h_.ph.long_vectors() ? "the range of unrestricted vectors (Annex D)"
                                                     : "the vector range (-16..15.5 samples)");
  }

  int decode_slice(StreamState& s) override {
    if (first_slice_) {
      // Slice structured mode: the first slice starts where the picture header says.
      first_slice_ = false;
      s.mb_x = h_.ph.first_mba % s.mb_width;
      s.mb_y = h_.ph.first_mba / s.mb_width;
      s.resync_mb_x = s.mb_x;
      s.resync_mb_y = s.mb_y;
    }
    int idx = s.mb_y * s.mb_width + s.mb_x;
    int ret = 0;
    while (idx < s.mb_num) {
      s.mb_x = idx % s.mb_width;
      s.mb_y = idx / s.mb_width;
      // A segment header of damaged data can point back at macroblocks the
      // picture has already decoded. The document holds one entry per
      // macroblock, the one of its first decoding: a later decoding neither
      // exports nor imports vectors (its bits are copied as read).
      const bool again = h_.segment[static_cast<size_t>(idx)] >= 0;
      const bool export_mv = s.export_mv, import_mv = s.import_mv;
      if (again) s.export_mv = s.import_mv = false;
      h_.again = again;
      const int mb_ret = decode_macroblock(s, h_);
      s.export_mv = export_mv;
      s.import_mv = import_mv;
      if (mb_ret < 0) {
        // Its vectors read so far are its entry's, as for a complete decoding.
        h_.segment[static_cast<size_t>(idx)] = h_.cur_segment;
        log_msg(s.avctx, kLogError, "Error at MB: %d\n", idx);
        ret = kErrInvalidData;
        break;
      }
      h_.segment[static_cast<size_t>(idx)] = h_.cur_segment;
      ++idx;
      // A GOB or slice start code (or the end of the data) ends the segment.
      if (s.gb.show_bits(16) == 0) break;
    }
    s.mb_x = idx % s.mb_width;
    s.mb_y = idx / s.mb_width;
    return ret;
  }

  int decode_resync_header(StreamState& s) override {
    const uint32_t start = s.gb.index;
    const bool writer = s.tp.writer != nullptr;
    BitWriter at_start;
    if (writer) at_start = *s.tp.writer;
    SegmentHeader sh;
    const int ret = parse_segment_header(s.gb, s.avctx, h_.ph, s.mb_num, sh);
    if (ret < 0 || sh.end_of_picture) return kErrInvalidData;
    const int pos = h_.ph.ss ? sh.mba : sh.gn * gob_rows(h_.ph.height) * s.mb_width;
    if (pos >= s.mb_num) return kErrInvalidData;
    // GQUANT / SQUANT, with the qscale hooks.
    h_.quant_in = sh.quant;
    h_.quant_out = quant_field(s, s.gb, writer ? &at_start : nullptr, start, sh.quant_pos, sh.quant);
    s.mb_x = s.resync_mb_x = pos % s.mb_width;
    s.mb_y = s.resync_mb_y = pos / s.mb_width;
    s.qscale = sh.quant;
    ++h_.cur_segment;  // vector prediction does not reach across the header
    return 0;
  }

 private:
  // A 5-bit quantiser of a picture, GOB or slice header (PQUANT, GQUANT,
  // SQUANT) read at `pos` by `gb`, which has since read the header to its
  // end: exported as the next "slice" value, or replaced by the imported
  // one (clamped to 1..31); when that differs and the packet is re-written,
  // the header's bits from `start` are written again from `at_start` with
  // the new value. Returns the quantiser of the output.
  int quant_field(StreamState& s, const BitReader& gb, const BitWriter* at_start, uint32_t start, uint32_t pos,
                  int value) {
    const int index = qs_slice_index_++;
    if (s.qs) {
      s.qs->slice.v.push_back(value);
      return value;
    }
    if (!s.in_qs) return value;
    const std::vector<int32_t>& v = s.in_qs->slice.v;
    if (index >= static_cast<int>(v.size()) || v[static_cast<size_t>(index)] == fv::kNone) return value;
    const int32_t wanted = v[static_cast<size_t>(index)];
    const int q = std::clamp<int32_t>(wanted, 1, 31);
    if (q != wanted) {
      ++h_.qscale_clamped;
      log_msg(s.avctx, kLogWarning, "qscale: frame %lld: quantiser %d of the headers (%d) clamped to %d\n",
              static_cast<long long>(s.picture_number), index, wanted, q);
    }
    if (q != value && s.apply_qscale && at_start && s.tp.writer) {
      BitWriter w = *at_start;
      mpeg4::copy_bits(w, gb, start, pos);
      w.write(5, static_cast<uint32_t>(q));
      mpeg4::copy_bits(w, gb, pos + 5, gb.index);
      *s.tp.writer = w;
    }
    return q;
  }

  H263State h_;
  bool first_slice_ = true;
  uint32_t header_start_ = 0;
  bool header_writer_valid_ = false;
  BitWriter header_writer_;
  int qs_slice_index_ = 0;
};

}  // namespace
}  // namespace zarvo::h263

namespace zarvo {

std::unique_ptr<Decoder> make_h263_decoder() {
  return std::make_unique<mpeg4::FrameDriver>(std::make_unique<h263::H263Layer>());
}
std::unique_ptr<Decoder> make_h263p_decoder() {
  return std::make_unique<mpeg4::FrameDriver>(std::make_unique<h263::H263Layer>());
}

}  // namespace zarvo
