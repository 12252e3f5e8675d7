// ISO/IEC 14496-2 6.2.6 to 6.2.8: the macroblock layers of I, P, S (GMC)
// and B VOPs.

#include <algorithm>

#include "codec/mpeg4/mpeg4_layer.h"
#include "codec/mpeg4/mpeg4_tables.h"
#include "codec/mpeg4/shared_motion.h"
#include "util/error.h"

namespace zarvo::mpeg4 {
namespace {

// Direct mode (ISO/IEC 14496-2 7.6.9.5): the set of a direct macroblock
// follows the co-located macroblock of the future reference.
uint32_t direct_set(uint32_t colocated) {
  // The order of the tests matters: a co-located macroblock with four vectors gives an 8x8 set
  // even if its interlaced flag is set too. Whatever matches neither test, an intra macroblock for
  // one, ends as 16x16.
  if (colocated & MB_TYPE_8x8) return MB_TYPE_DIRECT2 | MB_TYPE_8x8 | MB_TYPE_L0L1;
  if (colocated & MB_TYPE_INTERLACED) return MB_TYPE_DIRECT2 | MB_TYPE_16x8 | MB_TYPE_L0L1 | MB_TYPE_INTERLACED;
  return MB_TYPE_DIRECT2 | MB_TYPE_16x16 | MB_TYPE_L0L1;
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
  // With a threshold of 3 the limit is 11 + 6 = 17: a quantiser of 16 still gives the DC its own
  // VLC, while 17 moves it into the TCOEF events. Callers ask separately for the input's and the
  // output's quantiser, so the two answers can differ.
  return running_qp < 11 + 2 * intra_dc_vlc_thr_;
}

void Mpeg4Layer::change_qscale(StreamState& s, int delta) {
  // With a quant_precision of 5 the ceiling is 31, so a change of +2 from 30 stops at 31, and -2
  // from 2 stops at 1 because a quantiser of 0 is not allowed. The result stays in s.qscale as the
  // running value for the macroblocks that follow.
  const int max_q = (1 << quant_precision_) - 1;
  s.qscale = std::clamp(s.qscale + delta, 1, max_q);
}

int Mpeg4Layer::decode_mb_intra(StreamState& s) {
  BitReader& gb = s.gb;
  const Mpeg4Vlcs& v = *vlcs_;
  MbFields f;
  int sym;
  do {
    // Taken again on each turn, so that after stuffing it marks the real mcbpc; the output coding
    // of the macroblock starts from this position.
    f.mcbpc = gb.index;
    sym = v.f_mcbpc_intra.read(gb);
    if (sym < 0) {
      log_msg(s.avctx, kLogError, "I cbpc damaged at %d %d\n", s.mb_x, s.mb_y);
      return kErrInvalidData;
    }
  } while (sym == kMcbpcStuffing && gb.bits_left() > 0);
  // Reached when the reader ran out of bits while still on stuffing, so no macroblock follows.
  if (sym == kMcbpcStuffing) return kErrInvalidData;
  // The symbol packs mb_type above the two chroma pattern bits: 17 gives type 4 and cbpc 1.
  const int type = sym >> 2, cbpc = sym & 3;
  f.after_mcbpc = gb.index;
  const bool ac_pred = gb.get_bits1();
  f.cbpy = gb.index;
  const int cbpy = v.f_cbpy.read(gb);
  if (cbpy < 0) {
    log_msg(s.avctx, kLogError, "I cbpy damaged at %d %d\n", s.mb_x, s.mb_y);
    return kErrInvalidData;
  }
  // Both positions start out equal, so without a dquant the range from dquant to after_dquant is
  // empty.
  f.after_cbpy = f.dquant = gb.index;
  // Kept from before the dquant is applied, since past the first macroblock of a packet the DC VLC
  // choice follows the previous quantiser, for the input and the output alike.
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
  // Y0 is the top bit and Cr the lowest: cbpy 1010 with cbpc 01 gives 101001, so blocks 0, 2 and 5
  // are coded. The block loops test bit 5 - i for block i.
  const int cbp = (cbpy << 2) | cbpc;
  if (!levels_) {
    for (int i = 0; i < 6; ++i) ZARVO_TRY(decode_block(s, true, i, (cbp >> (5 - i)) & 1, dc_vlc, false));
    return 0;
  }
  BlockBits b[6];
  // All six blocks are read before anything is written: the header stands ahead of them in the
  // stream, but its output form depends on their levels.
  for (int i = 0; i < 6; ++i) ZARVO_TRY(read_intra_block(s, i, (cbp >> (5 - i)) & 1, dc_vlc, false, b[i]));
  f.type = type;
  f.cbp = cbp;
  // Decided from the output's own quantisers. With a threshold of 1 (limit 13), an input at 12
  // uses the DC VLC while an output at 14 does not.
  const bool dc_vlc_out = use_intra_dc_vlc(first_mb_in_packet_ ? qp_out_ : qp_out_before);
  finish_intra_mb(s, f, ac_pred, dc_vlc, dc_vlc_out, s.qscale, qp_out_, b, false);
  return 0;
}

void Mpeg4Layer::not_coded_mb(StreamState& s, size_t xy, bool gmc) {
  if (levels_) uncoded_mb(s);
  if (gmc) {
    // The GMC flag must accompany SKIP here: decode_mb_b takes SKIP without GMC as a co-located
    // macroblock that leaves the B-VOP nothing to read.
    s.mb_type[xy] = MB_TYPE_SKIP | MB_TYPE_GMC | MB_TYPE_16x16 | MB_TYPE_L0;
    store_gmc_vector(s);
  } else {
    s.mb_type[xy] = MB_TYPE_SKIP | MB_TYPE_16x16 | MB_TYPE_L0;
    mv_store_all(s, 0, 0);
  }
}

int Mpeg4Layer::decode_mb_inter(StreamState& s) {
  BitReader& gb = s.gb;
  const Mpeg4Vlcs& v = *vlcs_;
  const size_t xy = static_cast<size_t>(s.mb_xy());
  const bool gmc = vop_type_ == VOP_S;
  MbFields f;
  f.p_table = true;
  int sym;
  // Stuffing follows a not_coded bit of its own, so each turn reads that bit again before the next
  // mcbpc.
  for (;;) {
    if (gb.get_bits1()) {  // not_coded
      not_coded_mb(s, xy, gmc);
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
  // Types 0 to 2 are inter (1 with dquant, 2 with four vectors); 3 and 4 are intra (4 with
  // dquant).
  const bool intra = type >= 3;
  f.after_mcbpc = gb.index;
  const bool ac_pred = intra && gb.get_bits1();
  // The bit is consumed only if the tests before it hold. Moving the read ahead of them would
  // shift every later field in macroblocks that carry no mcsel.
  const bool mcsel = gmc && type < 2 && gb.get_bits1();
  f.cbpy = gb.index;
  int cbpy = v.f_cbpy.read(gb);
  if (cbpy < 0) {
    log_msg(s.avctx, kLogError, "P cbpy damaged at %d %d\n", s.mb_x, s.mb_y);
    return kErrInvalidData;
  }
  f.after_cbpy = f.dquant = gb.index;
  // Inter macroblocks use the cbpy codes with inverted meaning: a value of 0011 becomes 1100, so
  // Y0 and Y1 are coded.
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
  // An inter macroblock without coded blocks has no dct_type, as there is no transform for it to
  // describe.
  const bool dct_type = interlaced_ && (intra || cbp);
  if (dct_type) gb.get_bits1();  // dct_type
  // An intra macroblock keeps the input's pattern here, because finish_intra_mb settles its output
  // once the levels are known.
  const int cbp_out = intra || !levels_ ? cbp : pattern_out(s, cbp, false);
  // Has to run before the field bits and vectors are read, since the header fields precede them in
  // the output as well.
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
    // Zero vectors are stored for an intra macroblock so that later neighbours predict from zero
    // and not from stale entries.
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

int Mpeg4Layer::decode_mb_b(StreamState& s) {
  BitReader& gb = s.gb;
  const Mpeg4Vlcs& v = *vlcs_;
  const size_t xy = static_cast<size_t>(s.mb_xy());
  // An index beyond the stored reference types counts as intra: it is then not taken as skipped,
  // and direct mode falls to the 16x16 set.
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
  // modb 0 means no further header fields, 1 an mb_type without cbpb, and 2 both. With 1 the
  // pattern stays zero, which also rules out a dbquant.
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
      // Index 0 is a coded "no change", unlike the -1 that stands for an absent field, so the
      // output may still carry a different change here.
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
    cbp_out = pattern_out(s, cbp, false);
    if (!cbp_out) cbp_out = cbp;
  }
  // The two fields can differ only when cbpb was read, so f.mcbpc is valid here. Bits up to cbpb
  // are copied, the new pattern and dbquant are written, and copied_to then skips the input's
  // versions so they do not appear twice.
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
    // Direct mode carries no field_prediction bit; its field structure comes from the co-located
    // macroblock through direct_set.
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
    // Indexed by mb_type: 1 is bidirectional, 2 backward, 3 forward. Entry 0 is a filler, since
    // direct mode takes the branch above.
    static constexpr uint32_t kTypes[4] = {0, MB_TYPE_L0L1 | MB_TYPE_16x16, MB_TYPE_L1 | MB_TYPE_16x16,
                                           MB_TYPE_L0 | MB_TYPE_16x16};
    uint32_t t = kTypes[mbt];
    // Field prediction has two vectors per direction, so the 16x16 flag must give way to 16x8 and
    // not stand beside it.
    if (field) t = (t & ~MB_TYPE_16x16) | MB_TYPE_16x8 | MB_TYPE_INTERLACED;
    s.mb_type[xy] = t;
    mv_setup(s, 2, field ? 2 : 1);
    const int nvec = field ? 2 : 1;
    if (mbt == 2) mv_count_unused(s, 0, nvec);  // backward only
    if (mbt == 3) mv_count_unused(s, 1, nvec);  // forward only
    // The stream holds all forward vectors before the backward ones; a bidirectional field
    // macroblock reads two of each, in that order.
    if (mbt == 1 || mbt == 3)
      for (int k = 0; k < nvec; ++k) ZARVO_TRY(b_vector(s, 0, k, field));
    if (mbt == 1 || mbt == 2)
      for (int k = 0; k < nvec; ++k) ZARVO_TRY(b_vector(s, 1, k, field));
  }
  if (!levels_) {
    for (int i = 0; i < 6; ++i) ZARVO_TRY(decode_block(s, false, i, (cbp >> (5 - i)) & 1, false, false));
    return 0;
  }
  // Each block gets its input and output pattern bits separately, so one that is coded in the
  // input but cleared in cbp_out is still read, then dropped.
  for (int i = 0; i < 6; ++i) ZARVO_TRY(inter_block(s, i, (cbp >> (5 - i)) & 1, (cbp_out >> (5 - i)) & 1));
  return 0;
}

}  // namespace zarvo::mpeg4
