// The MPEG-4 Part 2 picture layer (ISO/IEC 14496-2) on the frame driver:
// visual object sequence, visual object, video object layer, group of VOP,
// user data and VOP headers (mpeg4_headers.cpp, VOP times mpeg4_vop_time.h);
// the VOP's video packets (mpeg4_slice.cpp) and stuffing
// (mpeg4_stuffing.cpp); the macroblock layers of I, P, S (GMC) and B VOPs
// (mpeg4_mb.cpp) with their vectors (mpeg4_vectors.cpp) and blocks
// (mpeg4_texture.cpp; with the q_dct and qscale hooks mpeg4_blocks.cpp);
// data-partitioned I and P VOPs (mpeg4_partition.cpp); packed B-frames
// (mpeg4_packed.h). Only rectangular layers are decoded; other shapes,
// static sprites, NEWPRED, reduced resolution and scalability are refused.
#pragma once
#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "codec/mpeg4/driver.h"
#include "codec/mpeg4/mpeg4_packed.h"
#include "codec/mpeg4/mpeg4_tables.h"
#include "codec/mpeg4/shared_motion.h"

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
  [[nodiscard]] int init(StreamState& s) override;
  [[nodiscard]] int decode_picture_header(StreamState& s) override;
  void start_picture(StreamState& s) override;
  [[nodiscard]] int decode_slice(StreamState& s) override;
  [[nodiscard]] int decode_resync_header(StreamState& s) override;
  void reset_prediction(StreamState& s) override;
  void end_picture(StreamState& s) override;
  // Imported vectors beyond the range of the VOP's vop_fcode_forward /
  // vop_fcode_backward: the header gets the smallest codes that hold them
  // all, and every vector of the VOP is coded again with them.
  [[nodiscard]] bool recode_picture(StreamState& s) override;

  // MPEG-4 stuffing (ISO/IEC 14496-2 5.2.4) before a resync marker.
  void pass_resync_stuffing(StreamState& s) override { pass_stuffing(s); }
  // Packed B-frames (mpeg4_packed.h).
  PictureData picture_data(DecoderContext& ctx, const CodedPacket& pkt) override { return packed_->select(ctx, pkt); }
  int hold_rest(StreamState& s, const CodedPacket& pkt, bool earlier) override {
    return packed_->hold(s.gb, pkt, earlier, s.avctx);
  }
  void hand_over_held(DecoderContext& ctx, const CodedPacket& pkt, const uint8_t* out, size_t out_size, bool written,
                      bool earlier, int hold_from) override {
    packed_->hand_over(ctx, pkt, out, out_size, written, earlier, hold_from);
  }
  void drain(DecoderContext& ctx) override { packed_->drain(ctx); }

  // Parses start-code units from the reader's position up to and including
  // a VOP header. Without a VOP: kFrameSkipped (or 0 for extradata).
  [[nodiscard]] int parse_headers(StreamState& s, BitReader& gb, bool extradata);

 private:
  // MPEG-4 stuffing at the reader's position (ISO/IEC 14496-2 5.2.4), before
  // a resync marker or at the end of a VOP: carried as read while the
  // re-written bits before it kept the reader's bit phase (so damaged or
  // non-standard stuffing comes out as it went in), regenerated otherwise so
  // that it aligns the re-written position (mpeg4_stuffing.cpp).
  void pass_stuffing(StreamState& s);
  // After the last slice: the VOP's final stuffing.
  void end_picture_stuffing(StreamState& s);
  // Shared by the copies parse_headers() keeps to undo a refused layer
  // header: the held-back data is not part of what it undoes.
  std::shared_ptr<PackedBFrames> packed_ = std::make_shared<PackedBFrames>();

  // headers
  [[nodiscard]] int parse_vol(StreamState& s, BitReader& gb);
  void parse_vo(BitReader& gb);
  // The time code in seconds.
  int64_t parse_gov(BitReader& gb);
  void parse_user_data(StreamState& s, BitReader& gb);
  [[nodiscard]] int parse_vop(StreamState& s, BitReader& gb);
  void parse_complexity_header(BitReader& gb);
  void read_vop_complexity(BitReader& gb, int vop_type);
  [[nodiscard]] int sprite_trajectory(BitReader& gb);

  // macroblocks
  [[nodiscard]] int decode_mb_intra(StreamState& s);
  [[nodiscard]] int decode_mb_inter(StreamState& s);
  [[nodiscard]] int decode_mb_b(StreamState& s);
  [[nodiscard]] int decode_block(StreamState& s, bool intra, int n, bool coded, bool dc_vlc, bool dc_read);
  [[nodiscard]] int decode_partitioned(StreamState& s);
  [[nodiscard]] int decode_slice_mbs(StreamState& s);
  bool is_resync(const StreamState& s) const;
  // B-VOP macroblocks whose co-located macroblock is not coded carry no data
  // (ISO/IEC 14496-2 6.3.6), so they may close a video packet after its last
  // coded macroblock: at a resync point they are taken up to the next
  // packet's macroblock_number.
  bool colocated_not_coded(const StreamState& s) const;
  void take_colocated_skips(StreamState& s);
  bool use_intra_dc_vlc(int running_qp) const;
  void change_qscale(StreamState& s, int delta);
  int b_vector(StreamState& s, int dir, int k, bool field);
  [[nodiscard]] int p_vectors(StreamState& s, int type, bool mcsel, bool field);
  void store_gmc_vector(StreamState& s);
  // A P- or S-VOP macroblock with not_coded set: skipped, its vectors zero
  // (or global motion's, pending).
  void not_coded_mb(StreamState& s, size_t xy, bool gmc);

 public:
  // ---- q_dct and qscale (mpeg4_blocks.cpp) ----------------------------------
  bool records(int f) const override { return f == FEAT_Q_DCT || f == FEAT_QSCALE; }

  // One block as read: levels in the input's scan order (an intra block's
  // position 0 is its DC as coded: the dct_dc_differential, or the level the
  // TCOEF table codes there), and the bit ranges of its intra DC VLC and of
  // its TCOEF events (empty when not coded).
  struct BlockBits {
    int16_t lv[64];
    uint32_t dc_start, dc_end;
    uint32_t start, end;
  };
  // The header fields of a macroblock that the hooks may code anew, as bit
  // positions of the reader: mcbpc (or cbpb), cbpy, dquant (or dbquant) and
  // the first bit after them (dct_type in interlaced VOPs).
  struct MbFields {
    uint32_t mcbpc = 0, after_mcbpc = 0, cbpy = 0, after_cbpy = 0, dquant = 0, after_dquant = 0;
    int type = 0;        // mb_type of mcbpc
    int cbp = 0;         // Y0..Y3 Cb Cr, Y0 the most significant of 6 bits
    int dquant_in = -1;  // index of the coded change, -1: none
    int dquant_out = -1;
    bool p_table = false;  // mcbpc of Table B-7 (P and S VOPs)
  };

 private:
  // Per VOP: which hooks run.
  void blocks_start_picture(StreamState& s);
  // vop_quant and every video packet's quant_scale: the quantiser the
  // output carries for the one read (the document's "slice" entry, held to
  // the range of quant_precision), and recording it once the header is taken.
  int slice_quant_out(const StreamState& s, int read, bool* clamped) const;
  void slice_quant_commit(StreamState& s, int read, int out, bool clamped);
  // Reads an intra DC (dct_dc_size and dct_dc_differential) into *diff, or
  // only walks it.
  [[nodiscard]] int read_dc(StreamState& s, int n, int* diff);
  [[nodiscard]] int skip_dc(StreamState& s, int n);
  template <bool kValue>
  [[nodiscard]] int dc_code(StreamState& s, int n, int* diff);
  // dquant / dbquant of the current macroblock: records it, and gives the
  // index of the change the output codes (deltas[]: the codable changes).
  int mb_quant(StreamState& s, const int* deltas, int n, int in_index);
  // Writes the output's dquant / dbquant code in place of the input's.
  void write_quant(StreamState& s, const MbFields& f, bool b_vop);
  // The events of one block from scan position first into lv (zeroed by the
  // caller), over a reader without a writer, and the output's coding of
  // them: the TCOEF tables (Tables B-16 / B-17), or in a texture partition
  // with reversible_vlc the RVLC (Tables B-23 / B-24).
  [[nodiscard]] int read_levels(StreamState& s, BitReader& r, bool intra, int first, int16_t* lv) const;
  void write_levels(BitWriter& w, bool intra, const int16_t* lv, int first) const;
  // Reads one intra block into b (levels and bit ranges).
  [[nodiscard]] int read_intra_block(StreamState& s, int n, bool coded, bool dc_vlc, bool dc_read, BlockBits& b);
  // After the blocks of an intra macroblock: DC prediction, export, import
  // and the output coding of the macroblock from f.mcbpc on.
  // dc_vlc / dc_vlc_out: the DC VLC is used in the input / the output;
  // qp_in / qp_out: the macroblock's quantiser there. export_only: the
  // output is the input (data-partitioned VOPs).
  void finish_intra_mb(StreamState& s, const MbFields& f, bool ac_pred, bool dc_vlc, bool dc_vlc_out, int qp_in,
                       int qp_out, BlockBits* blocks, bool export_only);
  // The coded block pattern the output of a macroblock carries (from the
  // document), given the input's. dc_apart: an intra macroblock whose DCs
  // are coded apart from the TCOEF events (intra_dc_vlc), which the pattern
  // then does not cover.
  int pattern_out(StreamState& s, int cbp_in, bool dc_apart);
  // Codes the header fields of an inter macroblock anew where the output's
  // cbp or dquant differ (P and S VOPs); after_header: the reader position
  // after dct_type (or after dquant when there is none).
  void write_inter_header(StreamState& s, const MbFields& f, int cbp_out, uint32_t after_header, bool dct_type_in);
  // One inter block: read, exported, and coded anew or dropped per the
  // output's pattern.
  [[nodiscard]] int inter_block(StreamState& s, int n, bool coded_in, bool coded_out);
  // A macroblock that codes no blocks (not coded, or skipped in a B-VOP):
  // counts the blocks the document gives levels there, which cannot land.
  void uncoded_mb(StreamState& s);
  // Warns once per VOP with what could not land.
  void blocks_end_picture(StreamState& s);
  const int32_t* doc_block(const StreamState& s, int n) const;
  // The document's levels of block n where q_dct is applied, or nullptr.
  const int32_t* applied_block(const StreamState& s, int n) const {
    return qdct_apply_ && !hooks_off_ ? doc_block(s, n) : nullptr;
  }
  // The levels of a coded block, read through a copy of the reader without
  // its writer (the caller copies or re-codes the bits).
  [[nodiscard]] int read_block_levels(StreamState& s, bool intra, int first, int16_t* lv);
  // The export of block n of the macroblock at (x, y) in raster order.
  void export_levels(StreamState& s, int x, int y, int n, const uint8_t* scan, const int16_t* lv);
  // Counts and names a block whose levels were held to the codable range.
  void levels_clamped(const StreamState& s, int x, int y, int n, const char* detail);

  // DC prediction (ISO/IEC 14496-2 7.4.3.1) of intra blocks, for the input
  // (model 0) and for the output (model 1): the reconstructed DC of every
  // block of the VOP and the video packet of every intra macroblock.
  struct DcModel {
    int mbw = 0, mbh = 0;
    std::vector<int32_t> owner;  // per macroblock: its video packet if intra, else -1
    std::array<std::array<std::vector<int32_t>, 3>, 2> f;  // [model][colour component]
    int32_t unavailable = 1024;  // 2^(bits_per_pixel + 2)
    int32_t dc_max = 2047;       // 2^(bits_per_pixel + 3) - 1
    void reset(int w, int h, int bits_per_pixel);
    // Block n of macroblock (x, y) with DC differential *diff: true when
    // predicted from the block above (C), false from the left (A); records
    // the block's F[0][0]. hold_range: *diff is held so that the DC lies in
    // the range of the video's bits_per_pixel (*held set when it had to be);
    // in model 1 only where the block's F[0][0] differs from model 0's,
    // which the caller has recorded for the block before.
    bool predict(int model, int x, int y, int n, int packet, int scaler, int* diff, bool hold_range, bool* held);
  };
  DcModel dc_;
  bool qdct_export_ = false, qdct_apply_ = false, quant_out_ = false, levels_ = false, hooks_off_ = false;
  bool alt_vertical_ = false;  // alternate_vertical_scan_flag
  int packet_ = 0;             // video packet of the VOP (DC prediction boundary)
  int qp_out_ = 1;             // the output's running quantiser
  BitWriter quant_pb_;         // the writer before vop_quant
  bool quant_pb_valid_ = false;
  int qs_clamped_ = 0, qdct_clamped_ = 0, qdct_uncoded_ = 0;
  bool rvlc_texture_ = false;  // the VOP's texture partitions are coded with RVLC
  int64_t most_blocks_ = 0;  // coded blocks of the largest exported picture so far

  // video object layer
  bool vol_seen_ = false;
  int verid_ = 1;
  int vo_type_ = 0;
  int time_increment_resolution_ = 0;
  int time_increment_bits_ = 1;
  int fixed_vop_increment_ = 0;  // fixed_vop_time_increment, 0 when fixed_vop_rate is 0
  bool interlaced_ = false;
  int sprite_enable_ = SPRITE_NONE;
  int num_warping_points_ = 0;
  int warping_accuracy_ = 0;
  int quant_precision_ = 5;
  int bits_per_pixel_ = 8;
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

  bool extradata_done_ = false;
  bool no_vol_warned_ = false;

  // macroblock layer
  const Mpeg4Vlcs* vlcs_ = nullptr;
  const TcoefTable* tcoef_[2] = {&tcoef_inter_table(), &tcoef_intra_table()};  // Tables B-17, B-16
  bool first_mb_in_packet_ = true;
  int last_mv_[2][2][2] = {};          // B-VOP predictors [direction][field][component]
  std::vector<uint32_t> ref_mb_type_;  // flag sets of the most recent I/P/S VOP
  std::vector<uint8_t> decoded_;       // macroblocks of the current VOP decoded so far
  struct PartMb {
    int mb_x, mb_y;
    uint8_t type;  // derived_mb_type, 0xFF = not coded
    uint8_t cbp;
    bool dc_vlc;              // the input codes the DCs in partition A or B
    bool dc_vlc_out = false;  // the output does (the same as the input's unless ahead_ is used)
    bool ac_pred = false;
    bool again = false;  // the VOP decoded this macroblock before (damaged data)
    int qp = 0;          // the macroblock's quantiser
    int16_t dc[6] = {};  // DC differentials read in partition A or B
    // Applying: the output's pattern, quantiser and DC differentials, the DC
    // prediction directions (input, output) once the DCs were predicted, and
    // where the fields that may be coded anew lie.
    uint8_t cbp_out = 0;
    int qp_out = 0;
    int16_t dc_out[6] = {};
    bool predicted = false;
    bool top_in[6] = {}, top_out[6] = {};
    MbFields f;
    uint32_t dc_start[6] = {}, dc_end[6] = {};
  };
  // Data-partitioned VOPs: the DCs of partition A or B through both
  // prediction models (output DCs held to the range), and the fields of the
  // partition coded anew where the output differs.
  [[nodiscard]] int partition_dcs(StreamState& s, PartMb& mb);
  // The output DC of block n: the document's (g[0], else `in`, the input's
  // as coded) held to `limit` where changed or not coded in the same form,
  // then predicted through the output model (mb.top_out, mb.dc_out; the
  // full value in *dc_out). True when it was held to the codable range.
  bool partition_dc_out(PartMb& mb, int n, const int32_t* g, int32_t in, bool same_form, int32_t limit,
                        int* dc_out = nullptr);
  // Counts and names a DC partition_dc_out held.
  void dc_clamped(const StreamState& s, const PartMb& mb, int n);
  void partition_write_a(StreamState& s, const PartMb& mb, bool intra_vop);
  void partition_write_b(StreamState& s, const PartMb& mb, bool intra_vop);
  // Whether the DC codes of partition A or B change, and writing them (the
  // writer stands at their place).
  static bool dcs_recoded(const PartMb& mb);
  void write_partition_dcs(StreamState& s, const PartMb& mb);
  // The texture of an intra macroblock of partition C.
  [[nodiscard]] int partition_intra_texture(StreamState& s, PartMb& mb);
  bool part_apply_ = false;
  std::vector<PartMb> part_;

  // intra_dc_vlc_thr 1..6 in a data-partitioned VOP: whether an intra
  // macroblock codes its DCs in partition A (I-VOP) or B (P-VOP) or in the
  // texture follows the running quantiser, so a quantiser change can move
  // them between partitions, and the pattern and DCs the partitions ahead of
  // the texture code depend on levels read only there. While applying, each
  // video packet is first read through (ahead_: per coded macroblock its
  // dquant, pattern, AC prediction flag and levels, DCs included, wherever
  // they are coded), and every intra macroblock is then settled (quantisers,
  // DC predictions, DC coding and pattern of the output) in the first
  // partition, so that each field is written where it stands.
  struct AheadMb {
    int16_t mb_x = 0, mb_y = 0;
    uint8_t type = 0;    // derived_mb_type
    int8_t dquant = -1;  // the dquant code, -1: none
    uint8_t cbp = 0;
    bool intra = false, ac_pred = false, dc_vlc = false;
    int16_t lv[6][64];  // intra blocks: levels in the input's scan order
  };
  [[nodiscard]] int partition_lookahead(StreamState& s);
  // The output of intra macroblock mb (its quantisers and DC codings set)
  // from the packet's read-ahead record a.
  void partition_settle_intra(StreamState& s, PartMb& mb, const AheadMb& a);
  bool mixed_dc_ = false;  // intra_dc_vlc_thr 1..6 in a data-partitioned VOP
  bool ahead_ok_ = false;  // ahead_ holds the current packet
  std::vector<AheadMb> ahead_;
};

}  // namespace zarvo::mpeg4
