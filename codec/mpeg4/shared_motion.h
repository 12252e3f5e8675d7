// Motion vectors of the MPEG-4 Part 2 and H.263 macroblock layers, one
// module for both: the motion vector code (ITU-T H.263 Table 14 MVD,
// ISO/IEC 14496-2 Table B-12 motion_code) read and written once, the vector
// store of the stream state (StreamState::motion_val), median prediction
// (ISO/IEC 14496-2 7.6.5 for MPEG-4, H.263 6.1.1 with its GOB and slice
// rules for H.263), the H.263+ reversible vector code (Annex D.2) and the mv
// feature hooks: export, import and re-writing of vector differences.
//
// MPEG-4: per macroblock that codes vectors the macroblock decoder calls
// mv_setup(), then per vector either mv_predict() (which also selects the
// vector's pair in the picture's vector field, StreamState::mv) or mv_select(), then
// mv_decode_component() for x and for y, in bitstream order. H.263: mv_setup(),
// then per vector h263::predict_vector() and h263::decode_vector().
#pragma once
#include <cstdint>
#include <vector>

#include "codec/glitch/bitreader.h"
#include "codec/glitch/bitwriter.h"
#include "codec/mpeg4/driver.h"
#include "codec/mpeg4/h263_header.h"

namespace zarvo::mpeg4 {

// A vector component from its magnitude code (0..32, read by the caller's
// lookup), the sign bit and the f_code - 1 residual bits that follow, and
// the predictor, reduced into the range of the code size (ISO/IEC 14496-2
// 7.6.3; ITU-T H.263 6.1.1 with f_code 1), or with `long_vectors` by the
// rule of H.263 Annex D.1.
int mvd_component(BitReader& gb, int code, int pred, int f_code, bool long_vectors);

// Returned by mv_decode_component for an undecodable code.
inline constexpr int kMvInvalid = 65535;

// Opens (export) or sets the cursor on (import) the macroblock's entries:
// `ndirs` directions (1: forward only, 2: forward and backward), `per_entry`
// vectors per entry. No-op when mv is in no mask.
void mv_setup(StreamState& s, int ndirs, int per_entry);
// Selects the pair of vector `k` in direction `dir` of the current entries.
void mv_select(StreamState& s, int dir, int k);

// Stored as the x of a GMC macroblock's blocks until the prediction of a
// neighbour first needs its vector (mv_predict), which is then
// gmc_mb_vector()'s clipped to the range of the VOP's vop_fcode_forward.
inline constexpr int16_t kGmcPending = INT16_MIN;

// Median predictor of 8x8 block `block` (0 for a one-vector macroblock) of
// the current macroblock from the left, above and above-right candidates in
// s.motion_val; candidates outside the picture or before the first
// macroblock of the current slice / video packet (s.resync_mb_x/y) are not
// valid. Selects (dir, block) first. Returns the predictor in px, py.
void mv_predict(StreamState& s, int block, int dir, int& px, int& py);
// The same without selecting (for vectors that have no entry).
void mv_predict_noselect(StreamState& s, int block, int& px, int& py);

// Decodes one vector component of direction `dir` (0 forward, coded with
// s.f_code; 1 backward, s.b_code) against `pred` (component 0 = x, 1 = y),
// running the mv hooks on the selected pair: import replaces the value,
// apply re-writes the difference with the code the VOP is written with
// (s.out_f_code / s.out_b_code), export records it. An imported component
// is taken as it is (clamped only beyond the largest vop_fcode, counted in
// s.mv_clamped) and raises s.mv_need[dir] to the smallest vop_fcode that
// holds it. Where the document gives no component in the macroblock's shape
// the bitstream's value is kept (one warning per picture; a component the
// document reader refused was reported there). Returns the component, or
// kMvInvalid.
[[nodiscard]] int mv_decode_component(StreamState& s, int pred, int dir, int comp);
// The largest vop_fcode.
inline constexpr int kMaxFCode = 7;
// Warns once with the count of clamped components of the picture, if any,
// and adds them to the context's count of clamped values; `limit` names the
// range ("the range of vop_fcode 7").
void mv_warn_clamped(StreamState& s, const char* limit);
// Import: counts in s.mv_unused the pairs of the current macroblock's
// entries that give a non-zero component in direction `dir`, where the
// macroblock codes no vector (its entry exports without a vector there). The
// entries are those mv_setup set the cursor on, `per_entry` vectors each.
void mv_count_unused(StreamState& s, int dir, int per_entry);
// The same for both directions of a macroblock that codes no vector at all
// (direct mode, or not coded): looks at its entries, one vector each, once.
void mv_count_unused_both(StreamState& s);
// Warns once with the count of s.mv_unused, if any.
void mv_warn_unused(StreamState& s);
// Decodes a component without any hook (vectors without an entry of their
// own, such as the delta vector of an MPEG-4 direct-mode macroblock): the
// bits are copied unchanged.
[[nodiscard]] int mv_decode_plain(StreamState& s, int pred, int f_code);

// Writes the code of a vector difference with code size f_code (the
// difference is first reduced to its low 5 + f_code bits, two's complement).
void mv_write_difference(BitWriter& w, int diff, int f_code);

// Stores the vector of the current macroblock for later prediction: all
// four blocks (one vector) or one block.
inline void mv_store(StreamState& s, int block, int x, int y) {
  int16_t* v = &s.motion_val[(4 * s.mb_xy() + block) * 2];
  v[0] = static_cast<int16_t>(x);
  v[1] = static_cast<int16_t>(y);
}
inline void mv_store_all(StreamState& s, int x, int y) {
  for (int b = 0; b < 4; ++b) mv_store(s, b, x, y);
}

// Global motion compensation of an S-VOP (ISO/IEC 14496-2 7.8): the sprite
// reference points of the VOP's warping vectors and the virtual points that
// the warp interpolates from, in the integer form the standard defines.
struct GlobalMotion {
  int points = 0;              // no_of_sprite_warping_points (0 to 3)
  int s = 2;                   // 2 << sprite_warping_accuracy: positions in 1/s sample
  int r = 8;                   // 16 / s
  int w_log2 = 0, h_log2 = 0;  // W' = 2^w_log2 >= W, H' = 2^h_log2 >= H
  int64_t i0p = 0, j0p = 0;    // i0', j0' (1/s sample)
  int64_t i1pp = 0, j1pp = 0;  // i1'', j1'' (1/16 sample)
  int64_t i2pp = 0, j2pp = 0;  // i2'', j2''
};
// `d` holds du[k], dv[k] of the warping points as sprite_trajectory() codes
// them (half samples; points 1 and 2 relative to point 0).
GlobalMotion gmc_setup(int points, int accuracy, const int (&d)[3][2], int width, int height);
// The vector a GMC macroblock offers to the prediction of its neighbours:
// the mean of (F(i, j) - s * i, G(i, j) - s * j) over its 256 luminance
// samples (ISO/IEC 14496-2 7.6.5), in half or quarter samples.
void gmc_mb_vector(const GlobalMotion& g, int mb_x, int mb_y, bool quarter_sample, int& mx, int& my);

// Info hook: records the current macroblock's string from s.mb_type when
// info is exported. Called after every macroblock (skipped ones included).
void info_record(StreamState& s);

}  // namespace zarvo::mpeg4

// The H.263 half: P macroblocks' vectors with the picture, GOB and slice
// boundary rules of prediction (6.1.1, Annex F.2), the MVD code of Table 14
// with the long-vector rule of Annex D.1, the reversible code of Table D.3
// (UMV with PLUSPTYPE), and the mv hooks with the ranges of those modes.
namespace zarvo::h263 {

using mpeg4::StreamState;

struct MotionVector {
  int16_t x = 0;
  int16_t y = 0;
};

// Returned by the vector decoders for an undecodable code.
inline constexpr int kBadVector = mpeg4::kMvInvalid;

// Predictor of luminance block k (0..3, raster order) of the current
// macroblock from s.motion_val; for a one-vector macroblock use k = 0.
// `segment` gives each macroblock's segment (-1: not decoded); blocks of
// other segments than `cur_segment` count as outside the picture.
MotionVector predict_vector(const StreamState& s, const std::vector<int>& segment, int cur_segment, int k);

// Decodes the vector of block k (x then y) against predictor `pred`, running
// the hooks: selects the pair, imports, re-encodes, exports. Returns false on
// an undecodable code.
[[nodiscard]] bool decode_vector(StreamState& s, const PictureHeader& ph, int k, MotionVector pred, MotionVector& out);

// Reads a vector difference pair without hooks (the B part of PB-frames:
// predictor 0), copied unchanged. False on an undecodable code.
[[nodiscard]] bool skip_vector(StreamState& s, const PictureHeader& ph);

// Table 14 component decode through the two-level lookup of the H.263 layer
// (an undecodable code consumes the bits of the levels it walked): returns
// the vector (predictor + difference with the wrap of f = 1, or the Annex D.1
// long-vector rule), or kBadVector. Its difference is written by
// mpeg4::mv_write_difference with f_code 1.
int decode_mvd(BitReader& gb, int pred, bool long_vectors);
// Table D.3 component decode: the difference, or kBadVector.
int decode_umv_diff(BitReader& gb);
// Writes the Table D.3 code of a difference.
void write_umv_diff(BitWriter& w, int diff);

}  // namespace zarvo::h263
