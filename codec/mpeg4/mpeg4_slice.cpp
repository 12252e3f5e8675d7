// ISO/IEC 14496-2 6.2.5, 6.2.6: a VOP's macroblocks video packet by video
// packet, and what the layer does at the start and the end of a VOP.

#include <algorithm>
#include <bit>

#include "codec/mpeg4/mpeg4_layer.h"
#include "codec/mpeg4/mpeg4_tables.h"
#include "codec/mpeg4/shared_motion.h"
#include "util/error.h"

namespace zarvo::mpeg4 {

void Mpeg4Layer::start_picture(StreamState& s) {
  vlcs_ = &mpeg4_vlcs();
  first_mb_in_packet_ = true;
  std::fill(&last_mv_[0][0][0], &last_mv_[0][0][0] + 8, 0);
  s.gmc = nullptr;
  if (vop_type_ == VOP_S) {
    gmc_ = gmc_setup(num_warping_points_, warping_accuracy_, warp_d_, s.width, s.height);
    s.gmc = &gmc_;
  }
  s.mv_need[0] = s.mv_need[1] = 1;
  s.mv_clamped = 0;
  s.mv_unused = 0;
  if (ref_mb_type_.size() != s.mb_type.size()) ref_mb_type_.assign(s.mb_type.size(), MB_TYPE_INTRA);
  decoded_.assign(s.mb_type.size(), 0);
  blocks_start_picture(s);
}

bool Mpeg4Layer::recode_picture(StreamState& s) {
  if (!s.tp.writer || !s.apply_mv || !s.import_mv || !s.mv.importing() || !s.fcode_pb_valid || vop_type_ == VOP_I)
    return false;
  const int f = std::max(s.out_f_code, s.mv_need[0]);
  const int b = vop_type_ == VOP_B ? std::max(s.out_b_code, s.mv_need[1]) : s.out_b_code;
  if (f == s.out_f_code && b == s.out_b_code) return false;
  *s.tp.writer = s.fcode_pb;
  s.tp.writer->write(3, static_cast<uint32_t>(f));                          // vop_fcode_forward
  if (vop_type_ == VOP_B) s.tp.writer->write(3, static_cast<uint32_t>(b));  // vop_fcode_backward
  s.out_f_code = f;
  s.out_b_code = b;
  return true;
}

void Mpeg4Layer::reset_prediction(StreamState& s) {
  first_mb_in_packet_ = true;
  ++packet_;
  std::fill(&last_mv_[0][0][0], &last_mv_[0][0][0] + 8, 0);
}

void Mpeg4Layer::end_picture(StreamState& s) {
  end_picture_stuffing(s);
  s.avctx->glitch_vop_times.end = {s.gb.bits_count(), s.gb.pb ? s.gb.pb->bits_count() : -1};
  mv_warn_clamped(s, "the range of the largest vector code (vop_fcode 7)");
  mv_warn_unused(s);
  blocks_end_picture(s);
  if (vop_type_ != VOP_B) ref_mb_type_ = s.mb_type;
}

inline bool Mpeg4Layer::is_resync(const StreamState& s) const {
  // next_resync_marker(): stuffing (0, then 1s to the byte boundary)
  // followed by a resync marker of at least 16 zeros; one peek of n + 16 bits.
  const BitReader& gb = s.gb;
  const int n = 8 - (gb.bits_count() & 7);
  const uint32_t v = gb.show_bits(n + 16);
  return v == (((1u << (n - 1)) - 1) << 16) && gb.bits_left() >= n + 17;
}

bool Mpeg4Layer::colocated_not_coded(const StreamState& s) const {
  const size_t xy = static_cast<size_t>(s.mb_xy());
  return xy < ref_mb_type_.size() && (ref_mb_type_[xy] & (MB_TYPE_SKIP | MB_TYPE_GMC)) == MB_TYPE_SKIP;
}

void Mpeg4Layer::take_colocated_skips(StreamState& s) {
  // Peek at the next video packet's macroblock_number (the reader stands at
  // the stuffing before its resync marker).
  BitReader r = s.gb;
  r.pb = nullptr;
  r.skip_bits1();
  r.align();
  int zeros = 0;
  while (zeros < 23 && r.bits_left() > 0 && r.show_bits1() == 0) {
    r.skip_bits1();
    ++zeros;
  }
  if (zeros < 16 || !r.get_bits1()) return;
  const int mb_bits = std::max(1, static_cast<int>(std::bit_width(static_cast<unsigned>(std::max(s.mb_num - 1, 0)))));
  const int next = static_cast<int>(r.get_bits(mb_bits));  // macroblock_number
  while (s.mb_y < s.mb_height && s.mb_xy() < next && colocated_not_coded(s)) {
    (void)decode_mb_b(s);  // reads nothing
    info_record(s);
    if (++s.mb_x == s.mb_width) {
      s.mb_x = 0;
      ++s.mb_y;
    }
  }
}

int Mpeg4Layer::decode_slice(StreamState& s) {
  // Inside a slice only vector components are re-written: it is parsed with
  // the writer detached, and its bits are copied in runs, up to each
  // component that is written anew (mv_decode_component) and at the end.
  BitWriter* const out = s.gb.pb;
  if (!out) return decode_slice_mbs(s);
  s.copied_to = s.gb.index;
  s.gb.pb = nullptr;
  const int ret = decode_slice_mbs(s);
  copy_bits(*out, s.gb, s.copied_to, s.gb.index);
  s.gb.pb = out;
  return ret;
}

int Mpeg4Layer::decode_slice_mbs(StreamState& s) {
  if (data_partitioned_ && vop_type_ != VOP_B) return decode_partitioned(s);
  for (; s.mb_y < s.mb_height; ++s.mb_y) {
    for (; s.mb_x < s.mb_width; ++s.mb_x) {
      if (s.mb_x == 0) std::fill(&last_mv_[0][0][0], &last_mv_[0][0][0] + 8, 0);
      // A video packet header of damaged data can point back at macroblocks
      // the VOP has already decoded. The document holds one entry per
      // macroblock, the one of its first decoding: a later decoding neither
      // exports nor imports vectors (they are written as read).
      const size_t xy = static_cast<size_t>(s.mb_xy());
      const bool again = xy < decoded_.size() && decoded_[xy];
      if (xy < decoded_.size()) decoded_[xy] = 1;
      const bool export_mv = s.export_mv, import_mv = s.import_mv;
      if (again) s.export_mv = s.import_mv = false;
      hooks_off_ = again;
      int ret;
      switch (vop_type_) {
        case VOP_I:
          ret = decode_mb_intra(s);
          break;
        case VOP_B:
          ret = decode_mb_b(s);
          break;
        default:
          ret = decode_mb_inter(s);
          break;
      }
      s.export_mv = export_mv;
      s.import_mv = import_mv;
      hooks_off_ = false;
      if (ret >= 0 && s.gb.bits_left() < 0) ret = kErrInvalidData;
      if (ret < 0) {
        log_msg(s.avctx, kLogError, "Error at MB: %d\n", s.mb_xy());
        return ret;
      }
      info_record(s);
      // Only a coded macroblock ends the packet's first (ISO/IEC 14496-2
      // 6.3.6: the running quantiser of intra_dc_vlc_thr); a not-coded or
      // skipped one carries no quantiser.
      if (!(s.mb_type[static_cast<size_t>(s.mb_xy())] & MB_TYPE_SKIP)) first_mb_in_packet_ = false;
      if (is_resync(s)) {
        if (++s.mb_x == s.mb_width) {
          s.mb_x = 0;
          ++s.mb_y;
        }
        if (vop_type_ == VOP_B) take_colocated_skips(s);
        return 0;
      }
    }
    s.mb_x = 0;
  }
  return 0;
}

}  // namespace zarvo::mpeg4
