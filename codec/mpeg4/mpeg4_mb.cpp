// ISO/IEC 14496-2 6.2.6 to 6.2.8: macroblock and block layers of I, P, S
// (GMC) and B VOPs, and the slice loop of one video packet.
#include <algorithm>
#include <bit>

#include "codec/mpeg4/mpeg4_layer.h"
#include "codec/mpeg4/mpeg4_rvlc_tables.h"
#include "codec/mpeg4/mpeg4_tables.h"
#include "codec/mpeg4/shared_motion.h"
#include "util/error.h"

namespace zarvo::mpeg4 {
namespace {

constexpr int kDquant[4] = {-1, -2, 1, 2};  // ISO/IEC 14496-2 Table 6-31 dquant

// Direct mode (ISO/IEC 14496-2 7.6.9.5): the set of a direct macroblock
// follows the co-located macroblock of the future reference.
uint32_t direct_set(uint32_t colocated) {
  if (colocated & MB_TYPE_8x8) return MB_TYPE_DIRECT2 | MB_TYPE_8x8 | MB_TYPE_L0L1;
  if (colocated & MB_TYPE_INTERLACED) return MB_TYPE_DIRECT2 | MB_TYPE_16x8 | MB_TYPE_L0L1 | MB_TYPE_INTERLACED;
  return MB_TYPE_DIRECT2 | MB_TYPE_16x16 | MB_TYPE_L0L1;
}

// The TCOEF events of one block from position i, over a reader (and
// writer) held in locals so the hot loop keeps them in registers.
inline uint64_t read_be64(const uint8_t* p) { return (static_cast<uint64_t>(read_be32(p)) << 32) | read_be32(p + 4); }

// Runs of short events straight from a 64-bit cache of the stream (the
// reader has no writer here). The cache loads 8 bytes at the current byte,
// which every buffer given to the decoder allows (packet, held-back and
// extradata buffers carry kInputPadding zero bytes). Returns with gb at the first event that needs
// the general path, or -1 after the block's last event, or an error.
inline int coefficient_runs(BitReader& gb, const RLTable& table, int& i) {
  uint32_t pos = gb.index;
  uint64_t cache = read_be64(gb.buffer + (pos >> 3)) << (pos & 7);
  int valid = 64 - static_cast<int>(pos & 7);
  for (;;) {
    if (valid < kRLMultiBits) {
      cache = read_be64(gb.buffer + (pos >> 3)) << (pos & 7);
      valid = 64 - static_cast<int>(pos & 7);
    }
    const RLMulti mu = table.multi[cache >> (64 - kRLMultiBits)];
    if (!mu.bits) break;
    cache <<= mu.bits;
    valid -= mu.bits;
    pos += mu.bits;
    i += mu.runsum;
    if (i > 64) {
      gb.index = pos;
      return kErrInvalidData;
    }
    if (mu.last) {
      gb.index = pos;
      return -1;
    }
  }
  gb.index = pos;
  return 0;
}

// The reader comes without a writer (decode_block copies the bits).
int decode_coefficients(BitReader& gb, const RLTable& table, int i, const void* log, int mb_x, int mb_y) {
  for (;;) {
    // Multi-event runs move at most 12 bits past a valid code at a time, so
    // they stay within the data and its padding.
    const int runs = coefficient_runs(gb, table, i);
    if (gb.index > static_cast<uint32_t>(gb.size_in_bits_plus8))
      gb.index = static_cast<uint32_t>(gb.size_in_bits_plus8);
    if (runs == -1) return 0;
    if (runs < 0) {
      log_msg(log, kLogError, "ac-tex damaged at %d %d\n", mb_x, mb_y);
      return kErrInvalidData;
    }
    const uint32_t bits = gb.show_bits(kRLBits);
    RLEntry e = table.lookup(bits);
    int last, run;
    if (e.kind == kRLEvent) [[likely]] {
      // The code and its sign in one step (the peeked bits are the copied ones).
      gb.advance(e.len);
      if (gb.pb) gb.pb->write(e.len, bits >> (kRLBits - e.len));
      last = e.last;
      run = e.run;
    } else if (e.kind == kRLEscape) {
      gb.skip_bits(e.len);
      if (gb.show_bits(2) == 3) {  // escape type 3: fixed length
        gb.skip_bits(2);
        last = static_cast<int>(gb.get_bits1());
        run = static_cast<int>(gb.get_bits(6));
        gb.check_marker(log, "1. marker bit missing in 3. esc");
        gb.get_bits(12);
        gb.check_marker(log, "2. marker bit missing in 3. esc");
      } else {
        // escape type 1 ("0", level offset) or 2 ("10", run offset)
        gb.skip_bits(gb.show_bits1() ? 2 : 1);
        e = table.lookup(gb.show_bits(kRLBits));
        if (e.kind != kRLEvent) {
          log_msg(log, kLogError, "illegal ac vlc code at %dx%d\n", mb_x, mb_y);
          return kErrInvalidData;
        }
        gb.skip_bits(e.len);
        last = e.last;
        run = e.run;
      }
    } else {
      log_msg(log, kLogError, "illegal ac vlc code at %dx%d\n", mb_x, mb_y);
      return kErrInvalidData;
    }
    i += run;
    if (i > 63) {
      log_msg(log, kLogError, "ac-tex damaged at %d %d\n", mb_x, mb_y);
      return kErrInvalidData;
    }
    ++i;
    if (last) return 0;
    if (gb.bits_left() < -8) return kErrInvalidData;
  }
}

}  // namespace

bool Mpeg4Layer::use_intra_dc_vlc(int running_qp) const {
  // intra_dc_vlc_thr (ISO/IEC 14496-2 6.3.6, Table 6-21): 0 always, 7 never,
  // otherwise while running_QP is below 13, 15, ..., 23. running_QP is the
  // quantiser of the previous coded macroblock; for the first coded
  // macroblock of a VOP or video packet, the macroblock's own (after its
  // dquant).
  if (intra_dc_vlc_thr_ == 0) return true;
  if (intra_dc_vlc_thr_ == 7) return false;
  return running_qp < 11 + 2 * intra_dc_vlc_thr_;
}

void Mpeg4Layer::change_qscale(StreamState& s, int delta) {
  const int max_q = (1 << quant_precision_) - 1;
  s.qscale = std::clamp(s.qscale + delta, 1, max_q);
}

void Mpeg4Layer::start_picture(StreamState& s) {
  vlcs_ = &mpeg4_vlcs();
  rl_inter_ = &rl_inter_table();
  rl_intra_ = &rl_intra_table();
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

bool Mpeg4Layer::is_resync(const StreamState& s) const {
  // next_resync_marker(): stuffing (0, then 1s to the byte boundary)
  // followed by a resync marker of at least 16 zeros; one peek of n + 16 bits.
  const BitReader& gb = s.gb;
  const int n = 8 - (gb.bits_count() & 7);
  const uint32_t v = gb.show_bits(n + 16);
  return v == (((1u << (n - 1)) - 1) << 16) && gb.bits_left() >= n + 17;
}

int Mpeg4Layer::decode_dc(StreamState& s, int n) {
  BitReader& gb = s.gb;
  const Mpeg4Vlcs& v = *vlcs_;
  const int size = (n < 4 ? v.f_dc_lum : v.f_dc_chrom).read(gb);
  if (size < 0) {
    log_msg(s.avctx, kLogError, "illegal dc vlc\n");
    return kErrInvalidData;
  }
  if (size > 0) {
    gb.get_bits(size);  // dct_dc_differential
    if (size > 8) gb.check_marker(s.avctx, "dc marker bit");
  }
  return 0;
}

// block(): intra DC (unless already read in a partition) and the TCOEF
// events of ISO/IEC 14496-2 Tables B-16/B-17 with the three escape modes of
// 7.4.1.3.
int Mpeg4Layer::decode_block(StreamState& s, bool intra, int n, bool coded, bool dc_vlc, bool dc_read) {
  BitReader& gb = s.gb;
  int i = 0;
  if (intra) {
    if (dc_vlc) {
      if (!dc_read) ZARVO_TRY(decode_dc(s, n));
      i = 1;
    }
  }
  if (!coded) return 0;
  // The coefficients are parsed without the writer and their bits copied
  // in one run afterwards: the same bits, far fewer writer calls.
  BitReader r = gb;
  r.pb = nullptr;
  const uint32_t start = r.index;
  int ret;
  if (rvlc_texture_) {
    int16_t lv[64] = {};
    ret = read_rvlc_levels(r, intra, i, lv, s.avctx, s.mb_x, s.mb_y);
  } else {
    ret = decode_coefficients(r, intra ? *rl_intra_ : *rl_inter_, i, s.avctx, s.mb_x, s.mb_y);
  }
  if (gb.pb) copy_bits(*gb.pb, gb, start, r.index);
  gb.index = r.index;
  return ret;
}

// The vector a GMC macroblock offers to the prediction of its neighbours
// (ISO/IEC 14496-2 7.6.5), the averaged global motion of its luminance, is
// worked out when a neighbour first needs it.
void Mpeg4Layer::store_gmc_vector(StreamState& s) { mv_store_all(s, kGmcPending, 0); }

int Mpeg4Layer::decode_mb_intra(StreamState& s) {
  BitReader& gb = s.gb;
  const Mpeg4Vlcs& v = *vlcs_;
  MbFields f;
  int sym;
  do {
    f.mcbpc = gb.index;
    sym = v.f_mcbpc_intra.read(gb);
    if (sym < 0) {
      log_msg(s.avctx, kLogError, "I cbpc damaged at %d %d\n", s.mb_x, s.mb_y);
      return kErrInvalidData;
    }
  } while (sym == kMcbpcStuffing && gb.bits_left() > 0);
  if (sym == kMcbpcStuffing) return kErrInvalidData;
  const int type = sym >> 2, cbpc = sym & 3;
  f.after_mcbpc = gb.index;
  const bool ac_pred = gb.get_bits1();
  f.cbpy = gb.index;
  const int cbpy = v.f_cbpy.read(gb);
  if (cbpy < 0) {
    log_msg(s.avctx, kLogError, "I cbpy damaged at %d %d\n", s.mb_x, s.mb_y);
    return kErrInvalidData;
  }
  f.after_cbpy = f.dquant = gb.index;
  const int qp_before = s.qscale, qp_out_before = qp_out_;
  if (type == 4) {
    f.dquant_in = static_cast<int>(gb.get_bits(2));
    change_qscale(s, kDquant[f.dquant_in]);
    f.dquant_out = mb_quant(s, kDquant, 4, f.dquant_in);
  }
  f.after_dquant = gb.index;
  if (interlaced_) gb.get_bits1();  // dct_type
  const bool dc_vlc = use_intra_dc_vlc(first_mb_in_packet_ ? s.qscale : qp_before);
  s.mb_type[static_cast<size_t>(s.mb_xy())] = MB_TYPE_INTRA | (ac_pred ? MB_TYPE_ACPRED : 0);
  const int cbp = (cbpy << 2) | cbpc;
  if (!levels_) {
    for (int i = 0; i < 6; ++i) ZARVO_TRY(decode_block(s, true, i, (cbp >> (5 - i)) & 1, dc_vlc, false));
    return 0;
  }
  BlockBits b[6];
  for (int i = 0; i < 6; ++i) ZARVO_TRY(read_intra_block(s, i, (cbp >> (5 - i)) & 1, dc_vlc, false, b[i]));
  f.type = type;
  f.cbp = cbp;
  const bool dc_vlc_out = use_intra_dc_vlc(first_mb_in_packet_ ? qp_out_ : qp_out_before);
  finish_intra_mb(s, f, ac_pred, dc_vlc, dc_vlc_out, s.qscale, qp_out_, b, false);
  return 0;
}

int Mpeg4Layer::decode_mb_inter(StreamState& s) {
  BitReader& gb = s.gb;
  const Mpeg4Vlcs& v = *vlcs_;
  const size_t xy = static_cast<size_t>(s.mb_xy());
  const bool gmc = vop_type_ == VOP_S;
  MbFields f;
  f.p_table = true;
  int sym;
  for (;;) {
    if (gb.get_bits1()) {  // not_coded
      if (levels_) uncoded_mb(s);
      if (gmc) {
        s.mb_type[xy] = MB_TYPE_SKIP | MB_TYPE_GMC | MB_TYPE_16x16 | MB_TYPE_L0;
        store_gmc_vector(s);
      } else {
        s.mb_type[xy] = MB_TYPE_SKIP | MB_TYPE_16x16 | MB_TYPE_L0;
        mv_store_all(s, 0, 0);
      }
      return 0;
    }
    f.mcbpc = gb.index;
    sym = v.f_mcbpc_inter.read(gb);
    if (sym < 0) {
      log_msg(s.avctx, kLogError, "mcbpc damaged at %d %d\n", s.mb_x, s.mb_y);
      return kErrInvalidData;
    }
    if (sym != kMcbpcStuffing) break;
    if (gb.bits_left() <= 0) return kErrInvalidData;
  }
  const int type = sym >> 2, cbpc = sym & 3;
  const bool intra = type >= 3;
  f.after_mcbpc = gb.index;
  const bool ac_pred = intra && gb.get_bits1();
  const bool mcsel = gmc && type < 2 && gb.get_bits1();
  f.cbpy = gb.index;
  int cbpy = v.f_cbpy.read(gb);
  if (cbpy < 0) {
    log_msg(s.avctx, kLogError, "P cbpy damaged at %d %d\n", s.mb_x, s.mb_y);
    return kErrInvalidData;
  }
  f.after_cbpy = f.dquant = gb.index;
  if (!intra) cbpy ^= 15;
  const int cbp = (cbpy << 2) | cbpc;
  f.type = type;
  f.cbp = cbp;
  const int qp_before = s.qscale, qp_out_before = qp_out_;
  if (type == 1 || type == 4) {
    f.dquant_in = static_cast<int>(gb.get_bits(2));
    change_qscale(s, kDquant[f.dquant_in]);
    f.dquant_out = mb_quant(s, kDquant, 4, f.dquant_in);
  }
  f.after_dquant = gb.index;
  bool field = false;
  const bool dct_type = interlaced_ && (intra || cbp);
  if (dct_type) gb.get_bits1();  // dct_type
  const int cbp_out = intra || !levels_ ? cbp : inter_cbp_out(s, cbp);
  if (!intra && levels_) write_inter_header(s, f, cbp_out, gb.index, dct_type);
  if (interlaced_) {
    if (!intra && type < 2 && !mcsel) {
      field = gb.get_bits1();  // field_prediction
      if (field) {
        gb.get_bits1();  // forward_top_field_reference
        gb.get_bits1();  // forward_bottom_field_reference
      }
    }
  }
  if (intra) {
    s.mb_type[xy] = MB_TYPE_INTRA | (ac_pred ? MB_TYPE_ACPRED : 0);
    mv_store_all(s, 0, 0);
    const bool dc_vlc = use_intra_dc_vlc(first_mb_in_packet_ ? s.qscale : qp_before);
    if (!levels_) {
      for (int i = 0; i < 6; ++i) ZARVO_TRY(decode_block(s, true, i, (cbp >> (5 - i)) & 1, dc_vlc, false));
      return 0;
    }
    BlockBits b[6];
    for (int i = 0; i < 6; ++i) ZARVO_TRY(read_intra_block(s, i, (cbp >> (5 - i)) & 1, dc_vlc, false, b[i]));
    const bool dc_vlc_out = use_intra_dc_vlc(first_mb_in_packet_ ? qp_out_ : qp_out_before);
    finish_intra_mb(s, f, ac_pred, dc_vlc, dc_vlc_out, s.qscale, qp_out_, b, false);
    return 0;
  }
  ZARVO_TRY(p_vectors(s, type, mcsel, field));
  if (!levels_) {
    for (int i = 0; i < 6; ++i) ZARVO_TRY(decode_block(s, false, i, (cbp >> (5 - i)) & 1, false, false));
    return 0;
  }
  for (int i = 0; i < 6; ++i) ZARVO_TRY(inter_block(s, i, (cbp >> (5 - i)) & 1, (cbp_out >> (5 - i)) & 1));
  return 0;
}

namespace {
// Vector k of the macroblock: its median predictor plus the coded difference.
int predicted_vector(StreamState& s, int k, int& mx, int& my) {
  int px, py;
  mv_predict(s, k, 0, px, py);
  mx = mv_decode_component(s, px, 0, 0);
  if (mx >= kMvInvalid) return kErrInvalidData;
  my = mv_decode_component(s, py, 0, 1);
  if (my >= kMvInvalid) return kErrInvalidData;
  return 0;
}
}  // namespace

// The vectors of an inter macroblock of a P- or S-VOP and its type flags:
// GMC, four 8x8 vectors, two field vectors, or one 16x16 vector, each against
// its median predictor (ISO/IEC 14496-2 7.6.5). Shared by the combined and
// the data-partitioned macroblock decoders.
int Mpeg4Layer::p_vectors(StreamState& s, int type, bool mcsel, bool field) {
  const size_t xy = static_cast<size_t>(s.mb_xy());
  if (mcsel) {
    s.mb_type[xy] = MB_TYPE_GMC | MB_TYPE_16x16 | MB_TYPE_L0;
    store_gmc_vector(s);
  } else if (type == 2) {
    s.mb_type[xy] = MB_TYPE_8x8 | MB_TYPE_L0;
    mv_setup(s, 1, 4);
    for (int k = 0; k < 4; ++k) {
      int mx, my;
      ZARVO_TRY(predicted_vector(s, k, mx, my));
      mv_store(s, k, mx, my);
    }
  } else if (field) {
    s.mb_type[xy] = MB_TYPE_16x8 | MB_TYPE_INTERLACED | MB_TYPE_L0;
    mv_setup(s, 1, 2);
    int px, py;
    mv_predict(s, 0, 0, px, py);
    int fx[2], fy[2];
    for (int k = 0; k < 2; ++k) {
      mv_select(s, 0, k);
      fx[k] = mv_decode_component(s, px, 0, 0);
      if (fx[k] >= kMvInvalid) return kErrInvalidData;
      fy[k] = mv_decode_component(s, py / 2, 0, 1);
      if (fy[k] >= kMvInvalid) return kErrInvalidData;
    }
    // A field-predicted neighbour predicts with the average of its field
    // vectors in frame units (ISO/IEC 14496-2 7.6.5).
    const int ax = fx[0] + fx[1];
    mv_store_all(s, (ax >> 1) | (ax & 1), fy[0] + fy[1]);
  } else {
    s.mb_type[xy] = MB_TYPE_16x16 | MB_TYPE_L0;
    mv_setup(s, 1, 1);
    int mx, my;
    ZARVO_TRY(predicted_vector(s, 0, mx, my));
    mv_store_all(s, mx, my);
  }
  return 0;
}

// One B-VOP vector against the previous vector of its direction (and field).
int Mpeg4Layer::b_vector(StreamState& s, int dir, int k, bool field) {
  mv_select(s, dir, k);
  int* last = last_mv_[dir][k];
  const int mx = mv_decode_component(s, last[0], dir, 0);
  if (mx >= kMvInvalid) return kErrInvalidData;
  const int my = mv_decode_component(s, field ? last[1] / 2 : last[1], dir, 1);
  if (my >= kMvInvalid) return kErrInvalidData;
  if (field) {
    last[0] = mx;
    last[1] = 2 * my;
  } else {
    last_mv_[dir][0][0] = last_mv_[dir][1][0] = mx;
    last_mv_[dir][0][1] = last_mv_[dir][1][1] = my;
  }
  return 0;
}

int Mpeg4Layer::decode_mb_b(StreamState& s) {
  BitReader& gb = s.gb;
  const Mpeg4Vlcs& v = *vlcs_;
  const size_t xy = static_cast<size_t>(s.mb_xy());
  const uint32_t colocated = xy < ref_mb_type_.size() ? ref_mb_type_[xy] : MB_TYPE_INTRA;
  if ((colocated & (MB_TYPE_SKIP | MB_TYPE_GMC)) == MB_TYPE_SKIP) {
    // co_located_not_coded: the co-located macroblock was a zero-motion
    // copy (a GMC macroblock without data is not), so nothing is coded here.
    s.mb_type[xy] = MB_TYPE_SKIP | MB_TYPE_16x16 | MB_TYPE_L0;
    mv_count_unused_both(s);
    if (levels_) uncoded_mb(s);
    return 0;
  }
  const int modb = v.f_modb.read(gb);
  if (modb < 0) return kErrInvalidData;
  int mbt = 0;  // direct
  int cbp = 0;
  MbFields f;
  if (modb != 0) {
    mbt = v.f_b_mb_type.read(gb);
    if (mbt < 0) {
      log_msg(s.avctx, kLogError, "illegal MB_type\n");
      return kErrInvalidData;
    }
    f.mcbpc = gb.index;
    if (modb == 2) cbp = static_cast<int>(gb.get_bits(6));  // cbpb
    f.after_mcbpc = f.dquant = gb.index;
    if (mbt != 0 && cbp) {  // dbquant: 0, 10 (-2), 11 (+2)
      static constexpr int kDbquant[3] = {0, -2, 2};
      f.dquant_in = gb.get_bits1() ? (gb.get_bits1() ? 2 : 1) : 0;
      change_qscale(s, kDbquant[f.dquant_in]);
      f.dquant_out = mb_quant(s, kDbquant, 3, f.dquant_in);
    }
    f.after_dquant = gb.index;
  }
  f.cbp = cbp;
  // cbpb is coded while it is not zero (and dbquant with it): the pattern
  // follows the document only while both are not zero.
  int cbp_out = cbp;
  if (levels_ && cbp) {
    cbp_out = inter_cbp_out(s, cbp);
    if (!cbp_out) cbp_out = cbp;
  }
  if (levels_ && s.tp.writer && (cbp_out != cbp || f.dquant_out != f.dquant_in)) {
    BitWriter& w = *s.tp.writer;
    copy_bits(w, gb, s.copied_to, f.mcbpc);
    w.write(6, static_cast<uint32_t>(cbp_out));
    if (f.dquant_in >= 0) write_quant(s, f, true);
    s.copied_to = f.after_dquant;
  }
  bool field = false;
  if (interlaced_) {
    if (cbp) gb.get_bits1();  // dct_type
    if (mbt != 0) {
      field = gb.get_bits1();  // field_prediction
      if (field) {
        if (mbt != 2) {
          gb.get_bits1();  // forward_top_field_reference
          gb.get_bits1();  // forward_bottom_field_reference
        }
        if (mbt != 3) {
          gb.get_bits1();  // backward_top_field_reference
          gb.get_bits1();  // backward_bottom_field_reference
        }
      }
    }
  }
  if (mbt == 0) {
    if (modb != 0) {
      // The delta vector of direct mode has no entry of its own: it is
      // copied unchanged and touches no other macroblock's entry.
      if (mv_decode_plain(s, 0, 1) >= kMvInvalid || mv_decode_plain(s, 0, 1) >= kMvInvalid) return kErrInvalidData;
    }
    s.mb_type[xy] = (modb == 0 ? (MB_TYPE_DIRECT2 | MB_TYPE_SKIP | MB_TYPE_L0L1) : (MB_TYPE_DIRECT2 | MB_TYPE_L0L1)) |
                    direct_set(colocated);
    // Direct mode (and a skipped macroblock) codes no vector of either
    // direction: its entries export without vectors, and a vector given
    // there cannot land.
    mv_count_unused_both(s);
  } else {
    static constexpr uint32_t kTypes[4] = {0, MB_TYPE_L0L1 | MB_TYPE_16x16, MB_TYPE_L1 | MB_TYPE_16x16,
                                           MB_TYPE_L0 | MB_TYPE_16x16};
    uint32_t t = kTypes[mbt];
    if (field) t = (t & ~MB_TYPE_16x16) | MB_TYPE_16x8 | MB_TYPE_INTERLACED;
    s.mb_type[xy] = t;
    mv_setup(s, 2, field ? 2 : 1);
    const int nvec = field ? 2 : 1;
    if (mbt == 2) mv_count_unused(s, 0, nvec);  // backward only
    if (mbt == 3) mv_count_unused(s, 1, nvec);  // forward only
    if (mbt == 1 || mbt == 3)
      for (int k = 0; k < nvec; ++k) ZARVO_TRY(b_vector(s, 0, k, field));
    if (mbt == 1 || mbt == 2)
      for (int k = 0; k < nvec; ++k) ZARVO_TRY(b_vector(s, 1, k, field));
  }
  if (!levels_) {
    for (int i = 0; i < 6; ++i) ZARVO_TRY(decode_block(s, false, i, (cbp >> (5 - i)) & 1, false, false));
    return 0;
  }
  for (int i = 0; i < 6; ++i) ZARVO_TRY(inter_block(s, i, (cbp >> (5 - i)) & 1, (cbp_out >> (5 - i)) & 1));
  return 0;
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
