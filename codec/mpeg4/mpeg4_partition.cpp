// ISO/IEC 14496-2 6.2.6 / E.1.2: data-partitioned I and P (S) VOPs. A video
// packet holds its macroblock headers and vectors (partition A), then
// dc_marker or motion_marker, then ac_pred_flag / cbpy / dquant / intra DC
// (partition B), then the texture of every coded macroblock (partition C),
// with reversible_vlc coded with the reversible tables (Tables B-23/B-24).
// The texture is read forward, as a decoder of an undamaged stream does; a
// partition that does not parse fails the video packet, which the frame
// driver then carries over as it is.
#include "codec/mpeg4/motion.h"
#include "codec/mpeg4/mpeg4_layer.h"
#include "codec/mpeg4/vlc_tables.h"
#include "util/error.h"

namespace zarvo::mpeg4 {
namespace {

constexpr uint32_t kDcMarker = 0x6B001;      // 19 bits: 110 1011 0000 0000 0001
constexpr uint32_t kMotionMarker = 0x1F001;  // 17 bits: 1 1111 0000 0000 0001
constexpr int kDquant[4] = {-1, -2, 1, 2};
constexpr uint8_t kNotCoded = 0xFF;

}  // namespace

int Mpeg4Layer::decode_partitioned(StreamState& s) {
  BitReader& gb = s.gb;
  const Mpeg4Vlcs& v = *vlcs_;
  const bool intra_vop = vop_type_ == VOP_I;
  const bool gmc = vop_type_ == VOP_S;
  part_.clear();
  bool first = first_mb_in_packet_;

  // Partition A.
  for (;;) {
    if (intra_vop ? gb.show_bits(19) == kDcMarker : gb.show_bits(17) == kMotionMarker) break;
    if (s.mb_y >= s.mb_height || gb.bits_left() <= 0) {
      log_msg(s.avctx, kLogError, "marker missing in data-partitioned video packet\n");
      return kErrInvalidData;
    }
    const size_t xy = static_cast<size_t>(s.mb_xy());
    PartMb mb{};
    mb.mb_x = s.mb_x;
    mb.mb_y = s.mb_y;
    mb.f.mcbpc = gb.index;
    if (intra_vop) {
      mb.f.p_table = false;
      const int sym = v.f_mcbpc_intra.read(gb);
      if (sym < 0) {
        log_msg(s.avctx, kLogError, "cbpc corrupted at %d %d\n", s.mb_x, s.mb_y);
        return kErrInvalidData;
      }
      if (sym == kMcbpcStuffing) continue;
      mb.f.after_mcbpc = mb.f.dquant = gb.index;
      mb.type = static_cast<uint8_t>(sym >> 2);
      mb.cbp = static_cast<uint8_t>(sym & 3);
      const int qp_before = s.qscale;
      if (mb.type == 4) {
        mb.f.dquant_in = static_cast<int>(gb.get_bits(2));
        change_qscale(s, kDquant[mb.f.dquant_in]);
        mb.f.dquant_out = mb_quant(s, kDquant, 4, mb.f.dquant_in);
      }
      mb.f.after_dquant = gb.index;
      // The output uses the DC VLC as the input does (blocks_start_picture).
      mb.dc_vlc = use_intra_dc_vlc(first ? s.qscale : qp_before);
      mb.qp = s.qscale;
      mb.qp_out = qp_out_;
      first = false;
      s.mb_type[xy] = MB_TYPE_INTRA;
      // The pattern of the output: its chroma bits are coded here.
      mb.cbp_out = static_cast<uint8_t>(part_apply_ ? intra_cbp_out(s, mb.cbp, mb.dc_vlc) : mb.cbp);
      if (mb.dc_vlc) ZARVO_TRY(partition_dcs(s, mb));
      if (part_apply_) partition_write_a(s, mb, true);
    } else {
      if (gb.get_bits1()) {  // not_coded
        mb.type = kNotCoded;
        if (levels_) uncoded_mb(s);
        if (gmc) {
          s.mb_type[xy] = MB_TYPE_SKIP | MB_TYPE_GMC | MB_TYPE_16x16 | MB_TYPE_L0;
          store_gmc_vector(s);
        } else {
          s.mb_type[xy] = MB_TYPE_SKIP | MB_TYPE_16x16 | MB_TYPE_L0;
          mv_store_all(s, 0, 0);
        }
      } else {
        mb.f.mcbpc = gb.index;
        mb.f.p_table = true;
        const int sym = v.f_mcbpc_inter.read(gb);
        if (sym < 0) {
          log_msg(s.avctx, kLogError, "mcbpc corrupted at %d %d\n", s.mb_x, s.mb_y);
          return kErrInvalidData;
        }
        if (sym == kMcbpcStuffing) continue;
        mb.f.after_mcbpc = gb.index;
        mb.type = static_cast<uint8_t>(sym >> 2);
        mb.cbp = static_cast<uint8_t>(sym & 3);
        const bool mcsel = gmc && mb.type < 2 && gb.get_bits1();
        // The output's pattern (chroma bits here, luma in partition B):
        // from the document, which gives whole blocks.
        if (part_apply_) {
          mb.cbp_out = static_cast<uint8_t>(mb.type >= 3 ? intra_cbp_out(s, mb.cbp, intra_dc_vlc_thr_ == 0)
                                                         : inter_cbp_out(s, mb.cbp));
          partition_write_a(s, mb, false);
        }
        if (mb.type >= 3) {
          s.mb_type[xy] = MB_TYPE_INTRA;
          mv_store_all(s, 0, 0);
        } else {
          ZARVO_TRY(p_vectors(s, mb.type, mcsel, false));
        }
      }
    }
    part_.push_back(mb);
    if (++s.mb_x == s.mb_width) {
      s.mb_x = 0;
      ++s.mb_y;
    }
  }
  gb.get_bits(intra_vop ? 19 : 17);  // dc_marker / motion_marker

  // Partition B.
  for (PartMb& mb : part_) {
    if (mb.type == kNotCoded) continue;
    const bool intra = mb.type >= 3;
    s.mb_x = mb.mb_x;
    s.mb_y = mb.mb_y;
    const size_t xy = static_cast<size_t>(mb.mb_y * s.mb_width + mb.mb_x);
    const bool ac_pred = intra && gb.get_bits1();
    mb.f.cbpy = gb.index;
    int cbpy = v.f_cbpy.read(gb);
    if (cbpy < 0) {
      log_msg(s.avctx, kLogError, "cbpy corrupted at %d %d\n", mb.mb_x, mb.mb_y);
      return kErrInvalidData;
    }
    mb.f.after_cbpy = mb.f.dquant = gb.index;
    if (!intra) cbpy ^= 15;
    mb.cbp = static_cast<uint8_t>(mb.cbp | (cbpy << 2));
    if (ac_pred) s.mb_type[xy] |= MB_TYPE_ACPRED;
    mb.ac_pred = ac_pred;
    if (!intra_vop) {
      // The luma bits of the output's pattern (the chroma ones went out with
      // mcbpc); blocks the document does not give keep the input's bits.
      if (part_apply_) {
        const int doc = mb.cbp_out;
        const int kept = intra ? intra_cbp_out(s, mb.cbp, true) : inter_cbp_out(s, mb.cbp);
        mb.cbp_out = static_cast<uint8_t>((kept & 0x3C) | (doc & 3));
      }
      const int qp_before = s.qscale;
      if (mb.type == 1 || mb.type == 4) {
        mb.f.dquant_in = static_cast<int>(gb.get_bits(2));
        change_qscale(s, kDquant[mb.f.dquant_in]);
        mb.f.dquant_out = mb_quant(s, kDquant, 4, mb.f.dquant_in);
      }
      mb.f.after_dquant = gb.index;
      mb.qp = s.qscale;
      mb.qp_out = qp_out_;
      if (intra) {
        mb.dc_vlc = use_intra_dc_vlc(first ? s.qscale : qp_before);
        if (mb.dc_vlc) ZARVO_TRY(partition_dcs(s, mb));
      }
      first = false;
    } else if (part_apply_) {
      mb.cbp_out = static_cast<uint8_t>((intra_cbp_out(s, mb.cbp, mb.dc_vlc) & 0x3C) | (mb.cbp_out & 3));
    }
    if (part_apply_) partition_write_b(s, mb, intra_vop);
  }

  // Partition C.
  for (PartMb& mb : part_) {
    if (mb.type == kNotCoded) continue;
    const bool intra = mb.type >= 3;
    s.mb_x = mb.mb_x;
    s.mb_y = mb.mb_y;
    if (!levels_) {
      for (int i = 0; i < 6; ++i) ZARVO_TRY(decode_block(s, intra, i, (mb.cbp >> (5 - i)) & 1, mb.dc_vlc, true));
    } else if (intra) {
      ZARVO_TRY(partition_intra_texture(s, mb));
    } else {
      const int out = part_apply_ ? mb.cbp_out : mb.cbp;
      for (int i = 0; i < 6; ++i) ZARVO_TRY(inter_block(s, i, (mb.cbp >> (5 - i)) & 1, (out >> (5 - i)) & 1));
    }
  }
  if (gb.bits_left() < 0) return kErrInvalidData;

  // The flag sets are complete now: record the info strings.
  for (const PartMb& mb : part_) {
    s.mb_x = mb.mb_x;
    s.mb_y = mb.mb_y;
    info_record(s);
  }
  first_mb_in_packet_ = first;
  if (!part_.empty()) {
    s.mb_x = part_.back().mb_x + 1;
    s.mb_y = part_.back().mb_y;
    if (s.mb_x == s.mb_width) {
      s.mb_x = 0;
      ++s.mb_y;
    }
  }
  return 0;
}

}  // namespace zarvo::mpeg4
