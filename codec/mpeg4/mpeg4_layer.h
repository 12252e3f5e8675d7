// The MPEG-4 Part 2 picture layer (ISO/IEC 14496-2) on the frame driver:
// visual object sequence, visual object, video object layer, group of VOP,
// user data and VOP headers (mpeg4_headers.cpp); the macroblock layers of I,
// P, S (GMC) and B VOPs (mpeg4_mb.cpp); data-partitioned I and P VOPs
// (mpeg4_partition.cpp). Only rectangular layers are decoded; other shapes,
// static sprites, NEWPRED, reduced resolution and scalability are refused.
#pragma once
#include <array>
#include <cstdint>
#include <vector>

#include "codec/mpeg4/frame_driver.h"
#include "codec/mpeg4/motion.h"
#include "codec/mpeg4/vlc_tables.h"

namespace zarvo::mpeg4 {

// vop_coding_type (ISO/IEC 14496-2 6.3.5).
enum VopType : int { VOP_I = 0, VOP_P = 1, VOP_B = 2, VOP_S = 3 };
enum SpriteEnable : int { SPRITE_NONE = 0, SPRITE_STATIC = 1, SPRITE_GMC = 2 };

// The fields of define_vop_complexity_estimation_header() that decide which
// dcecs_* fields a VOP header carries (ISO/IEC 14496-2 6.2.3, 6.2.5).
struct ComplexityEstimation {
  bool enabled = false;
  int method = 0;
  bool opaque = false, transparent = false, intra_cae = false, inter_cae = false, no_update = false, upsampling = false;
  bool intra_blocks = false, inter_blocks = false, inter4v_blocks = false, not_coded_blocks = false;
  bool dct_coefs = false, dct_lines = false, vlc_symbols = false, vlc_bits = false;
  bool apm = false, npm = false, interpolate_mc_q = false, forw_back_mc_q = false, halfpel2 = false, halfpel4 = false;
  bool sadct = false, quarterpel = false;
};

class Mpeg4Layer : public PictureLayer {
 public:
  [[nodiscard]] int init(MpegEncContext& s) override;
  [[nodiscard]] int decode_picture_header(MpegEncContext& s) override;
  void start_picture(MpegEncContext& s) override;
  [[nodiscard]] int decode_slice(MpegEncContext& s) override;
  [[nodiscard]] int decode_resync_header(MpegEncContext& s) override;
  void reset_prediction(MpegEncContext& s) override;
  void end_picture(MpegEncContext& s) override;
  // Imported vectors beyond the range of the VOP's vop_fcode_forward /
  // vop_fcode_backward: the header gets the smallest codes that hold them
  // all, and every vector of the VOP is coded again with them.
  [[nodiscard]] bool recode_picture(MpegEncContext& s) override;

  // Parses start-code units from the reader's position up to and including
  // a VOP header. Without a VOP: kFrameSkipped (or 0 for extradata).
  [[nodiscard]] int parse_headers(MpegEncContext& s, BitReader& gb, bool extradata);

  // Layer state read by tests.
  bool vol_seen() const { return vol_seen_; }
  int vop_type() const { return vop_type_; }
  bool data_partitioned() const { return data_partitioned_; }

 private:
  // headers
  [[nodiscard]] int parse_vol(MpegEncContext& s, BitReader& gb);
  void parse_vo(BitReader& gb);
  void parse_gov(BitReader& gb);
  void parse_user_data(MpegEncContext& s, BitReader& gb);
  [[nodiscard]] int parse_vop(MpegEncContext& s, BitReader& gb);
  void parse_complexity_header(BitReader& gb);
  void read_vop_complexity(BitReader& gb, int vop_type);
  [[nodiscard]] int sprite_trajectory(BitReader& gb);

  // macroblocks
  [[nodiscard]] int decode_mb_intra(MpegEncContext& s);
  [[nodiscard]] int decode_mb_inter(MpegEncContext& s);
  [[nodiscard]] int decode_mb_b(MpegEncContext& s);
  [[nodiscard]] int decode_block(MpegEncContext& s, bool intra, int n, bool coded, bool dc_vlc, bool dc_read);
  [[nodiscard]] int decode_dc(MpegEncContext& s, int n);
  [[nodiscard]] int decode_partitioned(MpegEncContext& s);
  [[nodiscard]] int copy_texture_partition(MpegEncContext& s);
  [[nodiscard]] int decode_slice_mbs(MpegEncContext& s);
  bool is_resync(const MpegEncContext& s) const;
  // B-VOP macroblocks whose co-located macroblock is not coded carry no data
  // (ISO/IEC 14496-2 6.3.6), so they may close a video packet after its last
  // coded macroblock: at a resync point they are taken up to the next
  // packet's macroblock_number.
  bool colocated_not_coded(const MpegEncContext& s) const;
  void take_colocated_skips(MpegEncContext& s);
  bool use_intra_dc_vlc(int running_qp) const;
  void change_qscale(MpegEncContext& s, int delta);
  int b_vector(MpegEncContext& s, int dir, int k, bool field);
  [[nodiscard]] int p_vectors(MpegEncContext& s, int type, bool mcsel, bool field);
  void store_gmc_vector(MpegEncContext& s);

  // video object layer
  bool vol_seen_ = false;
  int verid_ = 1;
  int vo_type_ = 0;
  int time_increment_resolution_ = 0;
  int time_increment_bits_ = 1;
  bool interlaced_ = false;
  int sprite_enable_ = SPRITE_NONE;
  int num_warping_points_ = 0;
  int warping_accuracy_ = 0;
  int quant_precision_ = 5;
  bool mpeg_quant_ = false;
  bool quarter_sample_ = false;
  ComplexityEstimation cplx_;
  bool resync_marker_disable_ = false;
  bool data_partitioned_ = false;
  bool reversible_vlc_ = false;
  bool vol_low_delay_ = false;
  bool vol_control_ = false;

  // VOP
  int vop_type_ = VOP_I;
  int intra_dc_vlc_thr_ = 0;
  int vop_quant_ = 1;
  int warp_d_[3][2] = {};  // sprite_trajectory(): du, dv of each warping point
  GlobalMotion gmc_;       // the S-VOP's warp, set up when its macroblocks start

  // encoder signatures from user data
  int divx_version_ = -1, divx_build_ = -1, xvid_build_ = -1, lavc_build_ = -1;
  bool extradata_done_ = false;
  bool no_vol_warned_ = false;

  // macroblock layer
  const Mpeg4Vlcs* vlcs_ = nullptr;
  const RLTable* rl_inter_ = nullptr;
  const RLTable* rl_intra_ = nullptr;
  bool first_mb_in_packet_ = true;
  int last_mv_[2][2][2] = {};          // B-VOP predictors [direction][field][component]
  std::vector<uint32_t> ref_mb_type_;  // flag sets of the most recent I/P/S VOP
  std::vector<uint8_t> decoded_;       // macroblocks of the current VOP decoded so far
  struct PartMb {
    int mb_x, mb_y;
    uint8_t type;  // derived_mb_type, 0xFF = not coded
    uint8_t cbp;
    bool dc_vlc;
  };
  std::vector<PartMb> part_;
};

}  // namespace zarvo::mpeg4
