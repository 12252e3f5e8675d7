// ISO/IEC 14496-2 6.2.6 / E.1.2: data-partitioned I and P (S) VOPs. A video
// packet holds its macroblock headers and vectors (partition A), then
// dc_marker or motion_marker, then ac_pred_flag / cbpy / dquant / intra DC
// (partition B), then the texture of every coded macroblock (partition C),
// with reversible_vlc coded with the reversible tables (Tables B-23/B-24).
// The texture is read forward, as a decoder of an undamaged stream does; a
// partition that does not parse fails the video packet, which the frame
// driver then carries over as it is.
#include <algorithm>

#include "codec/mpeg4/mpeg4_layer.h"
#include "codec/mpeg4/mpeg4_tables.h"
#include "codec/mpeg4/shared_motion.h"
#include "util/error.h"

namespace zarvo::mpeg4 {
namespace {

constexpr uint32_t kDcMarker = 0x6B001;      // 19 bits: 110 1011 0000 0000 0001
constexpr uint32_t kMotionMarker = 0x1F001;  // 17 bits: 1 1111 0000 0000 0001
constexpr uint8_t kNotCoded = 0xFF;

}  // namespace

int Mpeg4Layer::decode_partitioned(StreamState& s) {
  BitReader& gb = s.gb;
  const Mpeg4Vlcs& v = *vlcs_;
  const bool intra_vop = vop_type_ == VOP_I;
  const bool gmc = vop_type_ == VOP_S;
  part_.clear();
  bool first = first_mb_in_packet_;
  // intra_dc_vlc_thr 1..6 while applying: the packet is read ahead. A packet
  // that cannot be read through keeps its coding (the error is met below).
  struct Keep {
    bool& flag;
    bool value;
    ~Keep() { flag = value; }
  } keep{part_apply_, part_apply_};
  ahead_ok_ = false;
  if (part_apply_ && mixed_dc_) {
    ahead_ok_ = partition_lookahead(s) == 0;
    part_apply_ = ahead_ok_;
  }
  size_t ak = 0;  // the next entry of ahead_
  // A video packet header of damaged data can point back at macroblocks the
  // VOP has already decoded: as in the other VOPs, the document holds the
  // macroblock's first decoding, and a later one neither exports nor
  // imports (its values are written as read).
  struct Hooks {
    StreamState& s;
    bool& off;
    const bool export_mv, import_mv;
    void again(bool a) {
      off = a;
      s.export_mv = export_mv && !a;
      s.import_mv = import_mv && !a;
    }
    ~Hooks() { again(false); }
  } hooks{s, hooks_off_, s.export_mv, s.import_mv};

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
    mb.again = xy < decoded_.size() && decoded_[xy];
    hooks.again(mb.again);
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
      const int qp_before = s.qscale, qp_out_before = qp_out_;
      if (mb.type == 4) {
        mb.f.dquant_in = static_cast<int>(gb.get_bits(2));
        change_qscale(s, kDquant[mb.f.dquant_in]);
        mb.f.dquant_out = mb_quant(s, kDquant, 4, mb.f.dquant_in);
      }
      mb.f.after_dquant = gb.index;
      mb.dc_vlc = use_intra_dc_vlc(first ? s.qscale : qp_before);
      mb.dc_vlc_out = ahead_ok_ ? use_intra_dc_vlc(first ? qp_out_ : qp_out_before) : mb.dc_vlc;
      mb.qp = s.qscale;
      mb.qp_out = qp_out_;
      first = false;
      s.mb_type[xy] = MB_TYPE_INTRA;
      if (mb.dc_vlc) ZARVO_TRY(partition_dcs(s, mb));
      if (ahead_ok_) {
        if (ak >= ahead_.size()) return kErrInvalidData;
        partition_settle_intra(s, mb, ahead_[ak++]);
      } else if (part_apply_) {
        // The pattern of the output: its chroma bits are coded here.
        mb.cbp_out = static_cast<uint8_t>(pattern_out(s, mb.cbp, mb.dc_vlc));
      } else {
        mb.cbp_out = mb.cbp;
      }
      if (part_apply_) partition_write_a(s, mb, true);
    } else {
      if (gb.get_bits1()) {  // not_coded
        mb.type = kNotCoded;
        not_coded_mb(s, xy, gmc);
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
        if (ahead_ok_) {
          // Read ahead: the quantiser (its dquant follows in partition B), DC
          // coding and pattern of the output are settled here, where the
          // chroma pattern is coded.
          if (ak >= ahead_.size()) return kErrInvalidData;
          const AheadMb& a = ahead_[ak++];
          const int qp_before = s.qscale, qp_out_before = qp_out_;
          if ((mb.type == 1 || mb.type == 4) && a.dquant >= 0) {
            mb.f.dquant_in = a.dquant;
            change_qscale(s, kDquant[mb.f.dquant_in]);
            mb.f.dquant_out = mb_quant(s, kDquant, 4, mb.f.dquant_in);
          }
          mb.qp = s.qscale;
          mb.qp_out = qp_out_;
          if (mb.type >= 3) {
            mb.dc_vlc = use_intra_dc_vlc(first ? s.qscale : qp_before);
            mb.dc_vlc_out = use_intra_dc_vlc(first ? qp_out_ : qp_out_before);
            partition_settle_intra(s, mb, a);
          } else {
            mb.cbp_out = static_cast<uint8_t>(pattern_out(s, mb.cbp, false));
          }
          first = false;
          partition_write_a(s, mb, false);
        } else if (part_apply_) {
          // The output's pattern (chroma bits here, luma in partition B):
          // from the document, which gives whole blocks.
          mb.cbp_out = static_cast<uint8_t>(mb.type >= 3 ? pattern_out(s, mb.cbp, intra_dc_vlc_thr_ == 0)
                                                         : pattern_out(s, mb.cbp, false));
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
    if (xy < decoded_.size()) decoded_[xy] = 1;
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
    hooks.again(mb.again);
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
      if (part_apply_ && !(ahead_ok_ && intra)) {
        const int doc = mb.cbp_out;
        const int kept = intra ? pattern_out(s, mb.cbp, true) : pattern_out(s, mb.cbp, false);
        mb.cbp_out = static_cast<uint8_t>((kept & 0x3C) | (doc & 3));
      }
      if (ahead_ok_) {
        if (mb.type == 1 || mb.type == 4) gb.get_bits(2);  // dquant, taken in partition A
        mb.f.after_dquant = gb.index;
        if (intra && mb.dc_vlc) ZARVO_TRY(partition_dcs(s, mb));
      } else {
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
          mb.dc_vlc = mb.dc_vlc_out = use_intra_dc_vlc(first ? s.qscale : qp_before);
          if (mb.dc_vlc) ZARVO_TRY(partition_dcs(s, mb));
        }
        first = false;
      }
    } else if (ahead_ok_) {
      // The pattern was settled in partition A.
    } else if (part_apply_) {
      mb.cbp_out = static_cast<uint8_t>((pattern_out(s, mb.cbp, mb.dc_vlc) & 0x3C) | (mb.cbp_out & 3));
    }
    if (part_apply_) partition_write_b(s, mb, intra_vop);
  }

  // Partition C.
  for (PartMb& mb : part_) {
    if (mb.type == kNotCoded) continue;
    hooks.again(mb.again);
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
  hooks.again(false);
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

int Mpeg4Layer::partition_lookahead(StreamState& s) {
  BitReader gb = s.gb;
  gb.pb = nullptr;
  const Mpeg4Vlcs& v = *vlcs_;
  const bool intra_vop = vop_type_ == VOP_I;
  const bool gmc = vop_type_ == VOP_S;
  const int max_q = (1 << quant_precision_) - 1;
  int qp = s.qscale;
  bool first = first_mb_in_packet_;
  const auto dquant = [&](AheadMb& a) {
    const int before = qp;
    if (a.type == 1 || a.type == 4) {
      a.dquant = static_cast<int8_t>(gb.get_bits(2));
      qp = std::clamp(qp + kDquant[a.dquant], 1, max_q);
    }
    if (a.intra) a.dc_vlc = use_intra_dc_vlc(first ? qp : before);
    first = false;
  };
  const auto dcs = [&](AheadMb& a) {
    for (int n = 0; n < 6; ++n) {
      const int size = (n < 4 ? v.f_dc_lum : v.f_dc_chrom).read(gb);
      if (size < 0) return false;
      if (size > 0) {
        a.lv[n][0] = static_cast<int16_t>(gb.get_xbits(size));
        if (size > 8) gb.skip_bits1();
      }
    }
    return true;
  };
  ahead_.clear();
  int mbs = s.mb_y * s.mb_width + s.mb_x;
  for (;;) {  // partition A
    if (intra_vop ? gb.show_bits(19) == kDcMarker : gb.show_bits(17) == kMotionMarker) break;
    if (mbs >= s.mb_num || gb.bits_left() <= 0) return kErrInvalidData;
    if (!intra_vop && gb.get_bits1()) {  // not_coded
      ++mbs;
      continue;
    }
    const int sym = (intra_vop ? v.f_mcbpc_intra : v.f_mcbpc_inter).read(gb);
    if (sym < 0) return kErrInvalidData;
    if (sym == kMcbpcStuffing) continue;
    AheadMb& a = ahead_.emplace_back();
    a.mb_x = static_cast<int16_t>(mbs % s.mb_width);
    a.mb_y = static_cast<int16_t>(mbs / s.mb_width);
    a.type = static_cast<uint8_t>(sym >> 2);
    a.cbp = static_cast<uint8_t>(sym & 3);
    a.intra = a.type >= 3;
    if (intra_vop) {
      dquant(a);
      if (a.dc_vlc && !dcs(a)) return kErrInvalidData;
    } else if (!a.intra && !(gmc && a.type < 2 && gb.get_bits1())) {  // mcsel
      for (int k = 0; k < (a.type == 2 ? 8 : 2); ++k) {
        const int m = v.f_mvd.read(gb);  // motion_code, then its sign and residual
        if (m < 0) return kErrInvalidData;
        if (m) gb.skip_bits(s.f_code);
      }
    }
    ++mbs;
  }
  gb.skip_bits(intra_vop ? 19 : 17);
  for (AheadMb& a : ahead_) {  // partition B
    if (a.intra) a.ac_pred = gb.get_bits1();
    const int cbpy = v.f_cbpy.read(gb);
    if (cbpy < 0) return kErrInvalidData;
    a.cbp = static_cast<uint8_t>(a.cbp | ((a.intra ? cbpy : cbpy ^ 15) << 2));
    if (intra_vop) continue;
    dquant(a);
    if (a.intra && a.dc_vlc && !dcs(a)) return kErrInvalidData;
  }
  // Partition C. A block that does not parse is reported as the decoding
  // of the packet will report it (the same line, which the log collapses).
  const int x = s.mb_x, y = s.mb_y;
  int ret = 0;
  for (AheadMb& a : ahead_) {
    s.mb_x = a.mb_x;
    s.mb_y = a.mb_y;
    for (int n = 0; n < 6 && ret == 0; ++n) {
      if (!((a.cbp >> (5 - n)) & 1)) continue;
      int16_t inter[64] = {};
      ret = read_levels(s, gb, a.intra, a.intra && a.dc_vlc ? 1 : 0, a.intra ? a.lv[n] : inter);
    }
    if (ret < 0) break;
  }
  s.mb_x = x;
  s.mb_y = y;
  if (ret < 0) return ret;
  return gb.bits_left() < 0 ? kErrInvalidData : 0;
}

}  // namespace zarvo::mpeg4
