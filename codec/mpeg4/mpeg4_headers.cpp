// ISO/IEC 14496-2 6.2.2 to 6.2.5: start-code units up to the VOP header, and
// the video packet header of 6.2.5.2.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "codec/mpeg4/mpeg4_header_fields.h"
#include "codec/mpeg4/mpeg4_layer.h"
#include "codec/mpeg4/mpeg4_tables.h"
#include "util/error.h"

namespace zarvo::mpeg4 {
namespace {

// Last bytes of the four-byte start codes 00 00 01 xx, as parse_headers() compares them. Layer
// headers have no constant here, because they take the whole range 0x20 to 0x2F.
constexpr uint32_t kVosStartCode = 0xB0;
constexpr uint32_t kVosEndCode = 0xB1;
constexpr uint32_t kUserDataStartCode = 0xB2;
constexpr uint32_t kGovStartCode = 0xB3;
constexpr uint32_t kVoStartCode = 0xB5;  // visual_object_start_code
constexpr uint32_t kVopStartCode = 0xB6;

// Gives the width of macroblock_number in a video packet header: for 396 macroblocks the largest
// number is 395, which takes 9 bits.
int bits_for(int n) {  // bits to code 0..n-1, at least 1
  int b = 0;
  for (int v = n - 1; v > 0; v >>= 1) ++b;
  return std::max(b, 1);
}

// The reader's position in the data and in the re-written bytes.
BitAt bit_at(const BitReader& gb) { return {gb.bits_count(), gb.pb ? gb.pb->bits_count() : -1}; }

}  // namespace

// Nothing to prepare: the layer's settings come from the headers, beginning with the extradata on
// the first decode_picture_header() call.
int Mpeg4Layer::init(StreamState& s) { return 0; }

// Keeps none of the values. The conditional fields are followed just to step over the unit;
// parse_headers() then aligns and looks for the next start code.
void Mpeg4Layer::parse_vo(BitReader& gb) {
  // visual_object()
  if (gb.get_bits1()) {  // is_visual_object_identifier
    gb.get_bits(4);      // visual_object_verid
    gb.get_bits(3);      // visual_object_priority
  }
  const int type = static_cast<int>(gb.get_bits(4));  // visual_object_type
  if (type == 1 || type == 2) {                       // video ID, still texture ID
    if (gb.get_bits1()) {                             // video_signal_type
      gb.get_bits(3);                                 // video_format
      gb.get_bits1();                                 // video_range
      if (gb.get_bits1()) {                           // colour_description
        gb.get_bits(8);                               // colour_primaries
        gb.get_bits(8);                               // transfer_characteristics
        gb.get_bits(8);                               // matrix_coefficients
      }
    }
  }
}

// Leaves the reader behind both flags and returns the time code in seconds, which parse_headers()
// stores with the position where the time code began.
int64_t Mpeg4Layer::parse_gov(BitReader& gb) {
  const int64_t seconds = read_time_code(gb);
  gb.get_bits1();  // closed_gov
  gb.get_bits1();  // broken_link
  return seconds;
}

void Mpeg4Layer::parse_user_data(StreamState& s, BitReader& gb) {
  char buf[256];
  int n = 0;
  // Stops in front of the next 00 00 01 prefix without consuming it, so that the scan in
  // parse_headers() still finds that start code.
  while (gb.bits_left() >= 24 && gb.show_bits(24) != 1) {
    const uint32_t c = gb.get_bits(8);
    // Text past 255 characters is read but dropped, which leaves room for the terminating zero.
    if (n < 255) buf[n++] = static_cast<char>(c);
  }
  buf[n] = 0;
  int ver = 0, build = 0;
  char last = 0;
  // DivX signatures; a final 'p' marks packed B-frames.
  int e = std::sscanf(buf, "DivX%dBuild%d%c", &ver, &build, &last);
  // The second spelling is tried when the first did not yield both numbers. "DivX503b1393p" stops
  // the first pattern after 503 (e is 1), then matches here with 503, 1393 and 'p' (e is 3).
  if (e < 2) e = std::sscanf(buf, "DivX%db%d%c", &ver, &build, &last);
  // Sets the flag and does not clear it: user data without the signature leaves the earlier
  // finding in place.
  if (e == 3 && last == 'p') packed_->enabled = true;
}

// Records which estimates the VOP headers of this layer carry. The values themselves come in each
// coded VOP, where read_vop_complexity() uses these flags to step over the right number of bits;
// one wrong flag would shift the fields after them, from intra_dc_vlc_thr on.
void Mpeg4Layer::parse_complexity_header(BitReader& gb) {
  ComplexityEstimation& c = cplx_;
  // Starts from defaults so that no flag of an earlier layer header survives in a group that is
  // disabled here.
  c = ComplexityEstimation{};
  c.enabled = true;
  c.method = static_cast<int>(gb.get_bits(2));  // estimation_method
  // No flags are read for these methods, and read_vop_complexity() likewise reads nothing for
  // them.
  if (c.method >= 2) return;
  if (!gb.get_bits1()) {  // shape_complexity_estimation_disable
    c.opaque = gb.get_bits1();
    c.transparent = gb.get_bits1();
    c.intra_cae = gb.get_bits1();
    c.inter_cae = gb.get_bits1();
    c.no_update = gb.get_bits1();
    c.upsampling = gb.get_bits1();
  }
  if (!gb.get_bits1()) {  // texture_complexity_estimation_set_1_disable
    c.intra_blocks = gb.get_bits1();
    c.inter_blocks = gb.get_bits1();
    c.inter4v_blocks = gb.get_bits1();
    c.not_coded_blocks = gb.get_bits1();
  }
  gb.check_marker(nullptr, "in complexity estimation part 1");
  if (!gb.get_bits1()) {  // texture_complexity_estimation_set_2_disable
    c.dct_coefs = gb.get_bits1();
    c.dct_lines = gb.get_bits1();
    c.vlc_symbols = gb.get_bits1();
    c.vlc_bits = gb.get_bits1();
  }
  if (!gb.get_bits1()) {  // motion_compensation_complexity_disable
    c.apm = gb.get_bits1();
    c.npm = gb.get_bits1();
    c.interpolate_mc_q = gb.get_bits1();
    c.forw_back_mc_q = gb.get_bits1();
    c.halfpel2 = gb.get_bits1();
    c.halfpel4 = gb.get_bits1();
  }
  gb.check_marker(nullptr, "in complexity estimation part 2");
  // The bit exists for method 1 alone; the short circuit keeps it unread for method 0.
  if (c.method == 1 && !gb.get_bits1()) {  // version2_complexity_estimation_disable
    c.sadct = gb.get_bits1();
    c.quarterpel = gb.get_bits1();
  }
}

// Discards the estimates, but must consume exactly what the layer header announced, in this order.
// Every announced estimate takes 8 bits except vlc_bits with 4: an I-VOP with dct_coefs and
// vlc_bits set skips 12 bits.
void Mpeg4Layer::read_vop_complexity(BitReader& gb, int type) {
  const ComplexityEstimation& c = cplx_;
  if (!c.enabled || c.method >= 2) return;
  auto f8 = [&](bool on) {
    if (on) gb.get_bits(8);
  };
  const bool sprite_static = type == VOP_S && sprite_enable_ == SPRITE_STATIC;
  if (!sprite_static) {
    f8(c.opaque);
    f8(c.transparent);
    f8(c.intra_cae);
    f8(c.inter_cae);
    f8(c.no_update);
    f8(c.upsampling);
  }
  f8(c.intra_blocks);
  f8(c.not_coded_blocks);
  f8(c.dct_coefs);
  f8(c.dct_lines);
  f8(c.vlc_symbols);
  if (c.vlc_bits) gb.get_bits(4);
  // An I-VOP has no inter or motion estimates, so its list ends here.
  if (type == VOP_I) {
    f8(c.sadct);
    return;
  }
  f8(c.inter_blocks);
  f8(c.inter4v_blocks);
  f8(c.apm);
  f8(c.npm);
  f8(c.forw_back_mc_q);
  f8(c.halfpel2);
  f8(c.halfpel4);
  if (type == VOP_B || sprite_static) f8(c.interpolate_mc_q);
  if (!sprite_static) {
    f8(c.sadct);
    f8(c.quarterpel);
  }
}

// Members are overwritten while reading, so a failure can leave them half updated; parse_headers()
// restores a saved copy in that case. The stream state `s` is written after the last check, so a
// refused header does not reach it.
int Mpeg4Layer::parse_vol(StreamState& s, BitReader& gb) {
  const void* log = s.avctx;
  VolStart v;
  ZARVO_TRY(read_vol_start(gb, log, HeaderReader::Decode, v));
  vo_type_ = v.vo_type;
  verid_ = v.verid;
  vol_control_ = v.vol_control;
  // Keeps the older value when the control parameters are absent; the assignment to s.low_delay
  // below then uses false instead.
  if (vol_control_) vol_low_delay_ = v.low_delay;
  time_increment_resolution_ = v.time_increment_resolution;
  time_increment_bits_ = v.time_increment_bits;
  fixed_vop_increment_ = v.fixed_vop_increment;
  const int width = v.width;
  const int height = v.height;
  gb.check_marker(log, "after height");
  interlaced_ = gb.get_bits1();
  gb.get_bits1();  // obmc_disable
  // The field is one bit wide in version 1 layers and two bits in others, so the wrong width would
  // misread the remainder of the header.
  sprite_enable_ = static_cast<int>(verid_ == 1 ? gb.get_bits1() : gb.get_bits(2));
  if (sprite_enable_ == SPRITE_STATIC || sprite_enable_ == 3) {
    log_msg(log, kLogError, "Static sprites are not supported\n");
    return kErrPatchWelcome;
  }
  // The warping members keep old values in other layers. That does no harm to VOP parsing, which
  // reads them for S-VOPs and refuses those without global motion compensation.
  if (sprite_enable_ == SPRITE_GMC) {
    num_warping_points_ = static_cast<int>(gb.get_bits(6));  // no_of_sprite_warping_points
    warping_accuracy_ = static_cast<int>(gb.get_bits(2));    // sprite_warping_accuracy
    if (gb.get_bits1()) {                                    // sprite_brightness_change
      log_msg(log, kLogError, "sprite_brightness_change is not supported\n");
      return kErrPatchWelcome;
    }
    // sprite_trajectory() has room for three points.
    if (num_warping_points_ > 3) {
      log_msg(log, kLogError, "%d sprite_warping_points are not supported\n", num_warping_points_);
      return kErrPatchWelcome;
    }
  }
  quant_precision_ = 5;
  bits_per_pixel_ = 8;
  if (gb.get_bits1()) {                                                     // not_8_bit
    quant_precision_ = static_cast<int>(gb.get_bits(4));                    // quant_precision
    bits_per_pixel_ = std::clamp(static_cast<int>(gb.get_bits(4)), 4, 12);  // bits_per_pixel
    // This precision is the bit width of vop_quant and of quant_scale in video packets, so a bad
    // value is refused, whereas bits_per_pixel is merely clamped. The default of 5 allows
    // quantisers 1 to 31.
    if (quant_precision_ < 3 || quant_precision_ > 9) {
      log_msg(log, kLogError, "quant_precision %d is not valid\n", quant_precision_);
      return kErrInvalidData;
    }
  }
  mpeg_quant_ = gb.get_bits1();  // quant_type
  if (mpeg_quant_) {
    // The matrices are stepped over and not stored. A zero byte ends a matrix early, so one may
    // take anything from 1 to 64 bytes.
    for (int m = 0; m < 2; ++m) {  // load_intra_quant_mat, load_nonintra_quant_mat
      if (!gb.get_bits1()) continue;
      for (int i = 0; i < 64; ++i) {
        if (gb.get_bits(8) == 0) break;  // the rest repeats the last value
        if (gb.bits_left() < 0) return kErrInvalidData;
      }
    }
  }
  // Version 1 layers do not have this bit; the short circuit leaves it unread and the flag false.
  quarter_sample_ = verid_ != 1 && gb.get_bits1();
  if (!gb.get_bits1())
    parse_complexity_header(gb);  // complexity_estimation_disable
  else
    cplx_ = ComplexityEstimation{};
  // The bit says that markers are disabled, so 1 means none are to be expected.
  resync_marker_disable_ = gb.get_bits1();
  data_partitioned_ = gb.get_bits1();
  // reversible_vlc is present just when data_partitioned is set.
  reversible_vlc_ = data_partitioned_ && gb.get_bits1();
  if (verid_ != 1) {
    if (gb.get_bits1()) {  // newpred_enable
      log_msg(log, kLogError, "NEWPRED is not supported\n");
      return kErrPatchWelcome;
    }
    if (gb.get_bits1()) {  // reduced_resolution_vop_enable
      log_msg(log, kLogError, "Reduced resolution VOPs are not supported\n");
      return kErrPatchWelcome;
    }
  }
  if (gb.get_bits1()) {  // scalability
    log_msg(log, kLogError, "Scalability is not supported\n");
    return kErrPatchWelcome;
  }
  // One check covers the reads above: running past the end shows up as a negative count.
  if (gb.bits_left() < 0) return kErrInvalidData;
  if (width <= 0 || height <= 0 || width > 8192 || height > 8192) {
    log_msg(log, kLogError, "Invalid video object layer size %dx%d\n", width, height);
    return kErrInvalidData;
  }
  // A repeated header with an unchanged size does not call set_picture_size() again.
  if (width != s.width || height != s.height) s.set_picture_size(width, height);
  s.avctx->width = width;
  s.avctx->height = height;
  s.quarter_sample = quarter_sample_;
  s.low_delay = vol_control_ ? vol_low_delay_ : false;
  // Set last, so parse_vop() goes on skipping VOPs until a layer header has been accepted in full.
  vol_seen_ = true;
  return 0;
}

// Fills a local array and copies it at the end, so a bad code leaves warp_d_ as it was. Points
// beyond num_warping_points_ come out as zero.
int Mpeg4Layer::sprite_trajectory(BitReader& gb) {
  // sprite_trajectory(): warping_mv_code(du), warping_mv_code(dv) per point.
  int d[3][2] = {};
  for (int i = 0; i < std::min(num_warping_points_, 3); ++i) {
    for (int c = 0; c < 2; ++c) {
      const int len = gb.get_vlc(mpeg4_vlcs().dmv_length, kVlcDepth);
      if (len < 0) return kErrInvalidData;
      // Length 0 means a delta of 0 with no bits of its own, though its marker bit still follows.
      d[i][c] = len ? gb.get_xbits(len) : 0;
      gb.check_marker(nullptr, "after warping_mv_code");
    }
  }
  std::memcpy(warp_d_, d, sizeof d);
  return 0;
}

// Returns 0 for a coded VOP whose header is usable, kFrameSkipped when there is no layer header
// yet or the VOP is not coded, and an error otherwise. The fields depend on the layer settings
// from parse_vol(), and the time fields are recorded before the coded flag is acted on, so skipped
// VOPs have a time too.
int Mpeg4Layer::parse_vop(StreamState& s, BitReader& gb) {
  const void* log = s.avctx;
  if (!vol_seen_) {
    // A stream cut before its first layer header: its VOPs cannot be parsed
    // until one comes; they keep their bytes.
    if (!no_vol_warned_) {
      no_vol_warned_ = true;
      log_msg(log, kLogWarning, "VOP before any video object layer header; skipping it\n");
    }
    return kFrameSkipped;
  }
  const int type = static_cast<int>(gb.get_bits(2));  // vop_coding_type
  if (type == VOP_S && sprite_enable_ != SPRITE_GMC) {
    log_msg(log, kLogError, "S-VOP without global motion compensation\n");
    return kErrInvalidData;
  }
  VopTimeMap& times = s.avctx->glitch_vop_times;
  // Taken in front of modulo_time_base, so the time fields can be located again in both the input
  // and the re-written bytes.
  times.time = bit_at(gb);
  VopTime t;
  ZARVO_TRY(read_vop_time(gb, log, HeaderReader::Decode, time_increment_bits_, "before time_increment", t));
  gb.check_marker(log, "before vop_coded");
  const bool coded = gb.get_bits1();  // vop_coded
  // Nothing is recorded from a header cut short; the map then keeps the empty state that
  // decode_picture_header() gave it.
  if (gb.bits_left() >= 0) {
    times.vop = true;
    times.coding_type = type;
    times.coded = coded;
    times.resolution = time_increment_resolution_;
    times.increment_bits = time_increment_bits_;
    times.fixed_increment = fixed_vop_increment_;
    times.modulo = t.modulo;
    times.increment = t.increment;
  }
  if (!coded) {
    // The position just behind vop_coded, where the header of such a VOP ends.
    times.not_coded_end = bit_at(gb);
    vop_type_ = type;
    return kFrameSkipped;
  }
  // I- and B-VOPs have no rounding bit, so reading one there would shift the fields that follow.
  if (type == VOP_P || (type == VOP_S && sprite_enable_ == SPRITE_GMC)) gb.get_bits1();  // vop_rounding_type
  read_vop_complexity(gb, type);
  intra_dc_vlc_thr_ = static_cast<int>(gb.get_bits(3));
  alt_vertical_ = false;
  if (interlaced_) {
    gb.get_bits1();                  // top_field_first
    alt_vertical_ = gb.get_bits1();  // alternate_vertical_scan_flag
  }
  // Deltas of the previous VOP must not carry over to one without a trajectory.
  std::memset(warp_d_, 0, sizeof warp_d_);
  if (type == VOP_S && num_warping_points_ > 0) ZARVO_TRY(sprite_trajectory(gb));
  // A copy of the writer from just before vop_quant marks the place where a different quantiser
  // could be written. Without a writer the flag is false and the old copy must not be used.
  quant_pb_valid_ = gb.pb != nullptr;
  if (gb.pb) quant_pb_ = *gb.pb;
  vop_quant_ = static_cast<int>(gb.get_bits(quant_precision_));
  if (vop_quant_ == 0) {
    log_msg(log, kLogError, "Error, header damaged or not MPEG-4 header (qscale=0)\n");
    return kErrInvalidData;
  }
  // I-VOPs carry neither code and P- and S-VOPs just the forward one; the codes not read stay at
  // 1.
  int f_code = 1, b_code = 1;
  // vop_fcode_forward and vop_fcode_backward end the header of a
  // rectangular VOP: re-coding its vectors re-writes them from here.
  s.fcode_pb_valid = gb.pb != nullptr;
  if (gb.pb) s.fcode_pb = *gb.pb;
  if (type != VOP_I) {
    f_code = static_cast<int>(gb.get_bits(3));
    if (f_code == 0) {
      log_msg(log, kLogError, "Error, header damaged or not MPEG-4 header (f_code=0)\n");
      return kErrInvalidData;
    }
  }
  if (type == VOP_B) {
    b_code = static_cast<int>(gb.get_bits(3));
    if (b_code == 0) {
      log_msg(log, kLogError, "Error, header damaged or not MPEG4 header (b_code=0)\n");
      return kErrInvalidData;
    }
  }
  if (gb.bits_left() < 0) return kErrInvalidData;
  // From here on the header is accepted. The picture type, codes and quantiser in `s` still hold
  // the previous values if an error returned earlier.
  vop_type_ = type;
  // Indexed by the two-bit vop_coding_type, so all four values have an entry.
  static constexpr PictureType kTypes[4] = {PictureType::I, PictureType::P, PictureType::B, PictureType::S};
  s.pict_type = kTypes[type];
  // The output codes start equal to those read. decode_resync_header() compares the pairs to see
  // whether a packet header has to be re-written.
  s.f_code = s.out_f_code = f_code;
  s.b_code = s.out_b_code = b_code;
  s.qscale = vop_quant_;
  s.quarter_sample = quarter_sample_;
  return 0;
}

// Scans byte by byte for start codes and hands each known unit to its parser, passing over unknown
// ones. With extradata it returns 0 at the first VOP or at the end of the data; otherwise the VOP
// header decides the result, and data without a VOP gives kFrameSkipped. A layer header that fails
// ends the scan at once.
int Mpeg4Layer::parse_headers(StreamState& s, BitReader& gb, bool extradata) {
  gb.align();
  // All ones, so that the first bytes cannot complete a prefix by chance.
  uint32_t state = 0xFFFFFFFFu;
  for (;;) {
    if (gb.bits_left() < 8) return extradata ? 0 : kFrameSkipped;
    state = (state << 8) | gb.get_bits(8);
    // The last four bytes are held in `state`: 00 00 01 B6 gives 0x000001B6, which passes, and the
    // low byte is the code.
    if ((state & 0xFFFFFF00u) != 0x100) continue;
    const uint32_t code = state & 0xFF;
    // Forgets the bytes already matched, since the unit's parser moves the reader on and later
    // bytes do not adjoin them.
    state = 0xFFFFFFFFu;
    if (code >= 0x20 && code <= 0x2F) {
      // A refused or damaged layer header changes nothing.
      const Mpeg4Layer saved = *this;
      const int ret = parse_vol(s, gb);
      if (ret < 0) {
        *this = saved;
        return ret;
      }
    } else if (code == kVosStartCode) {
      gb.get_bits(8);  // profile_and_level_indication
    } else if (code == kVoStartCode) {
      parse_vo(gb);
    } else if (code == kGovStartCode) {
      const BitAt at = bit_at(gb);
      const int64_t seconds = parse_gov(gb);
      // Time codes in extradata belong to no frame, and one that ran past the end is not reliable.
      if (!extradata && gb.bits_left() >= 0) s.avctx->glitch_vop_times.govs.push_back({at, seconds});
    } else if (code == kUserDataStartCode) {
      parse_user_data(s, gb);
    } else if (code == kVopStartCode) {
      if (extradata) return 0;
      return parse_vop(s, gb);
    } else if (code == kVosEndCode) {
      // visual_object_sequence_end_code: nothing follows
    }
    // A unit's parser may stop in the middle of a byte, while start codes lie on byte boundaries.
    gb.align();
  }
}

// Clears the time map, reads the extradata once, then parses the frame's own headers, whose result
// is returned.
int Mpeg4Layer::decode_picture_header(StreamState& s) {
  DecoderContext& ctx = *s.avctx;
  ctx.glitch_vop_times.clear();
  if (!extradata_done_) {
    // Set before parsing, so extradata that fails is not tried again on the next frame.
    extradata_done_ = true;
    if (ctx.extradata_size > 0 && s.picture_number == 0) {
      BitReader eg;
      if (eg.init(ctx.extradata.data(), ctx.extradata_size) >= 0) {
        const int ret = parse_headers(s, eg, true);
        // Only a warning, because the stream may still bring a layer header of its own.
        if (ret < 0) log_msg(&ctx, kLogWarning, "Failed to parse extradata\n");
      }
    }
  }
  return parse_headers(s, s.gb, false);
}

// Reads a video packet header and moves decoding to its first macroblock. Bits read also go to the
// writer `w`, if there is one; to change a field, the code restores a copy of the writer taken
// before it and writes the new value. Position and quantiser in `s` change after every check has
// passed, but the writer may already have advanced on an error.
int Mpeg4Layer::decode_resync_header(StreamState& s) {
  BitReader& gb = s.gb;
  // resync_marker: at least 16 zeros and a one (15 + fcode zeros in P, S
  // and B VOPs; encoders differ on the B-VOP length, so any length from 16
  // to 22 zeros is taken).
  // A VOP whose vectors were re-coded with larger codes gets markers of the
  // length that goes with them (16 + fcode bits; the larger code in B-VOPs),
  // and the codes repeated by a header extension follow the VOP header's.
  BitWriter* const w = gb.pb;
  const auto marker_code = [this](int f, int b) {
    return vop_type_ == VOP_I ? 1 : vop_type_ == VOP_B ? std::max(f, b) : f;
  };
  BitWriter keep;
  // Copied before the zeros are read, so a longer marker can replace the one copied from the
  // input.
  if (w) keep = *w;
  VopTimeMap::Resync resync;
  resync.marker = bit_at(gb);
  int zeros = 0;
  // Goes on to 23 zeros, one more than is accepted, so that an overlong run is told apart from 22.
  while (zeros < 23 && gb.bits_left() > 0 && gb.show_bits1() == 0) {
    gb.skip_bits1();
    ++zeros;
  }
  if (zeros < 16 || zeros > 22 || !gb.get_bits1()) return kErrInvalidData;
  // Some encoders (and decoders) give B-VOP markers at least 17 zeros, as
  // if the larger code were 2 or more: a marker of that form keeps it.
  const bool b_floor = vop_type_ == VOP_B && zeros == 17 && marker_code(s.f_code, s.b_code) == 1;
  // With the floor, a B-VOP marker of 17 zeros counts as code 2: raising the codes from 1 to 2
  // leaves it at 17, and raising them to 3 makes it 18.
  const auto length_code = [&](int f, int b) { return b_floor ? std::max(marker_code(f, b), 2) : marker_code(f, b); };
  const int grow = length_code(s.out_f_code, s.out_b_code) - length_code(s.f_code, s.b_code);
  // In a P-VOP whose code goes from 1 to 3, `grow` is 2 and 16 zeros become 18. With no growth the
  // marker stays as copied.
  if (w && grow > 0) {
    *w = keep;
    w->write(zeros + grow, 0);
    w->write(1, 1);
  }
  // The input still supplies three bits, whatever is written in their place.
  const auto recode = [&](int read, int out) {
    if (w) keep = *w;
    gb.get_bits(3);
    if (w && out != read) {
      *w = keep;
      w->write(3, static_cast<uint32_t>(out));
    }
  };
  const int mb_num = static_cast<int>(gb.get_bits(bits_for(s.mb_num)));  // macroblock_number
  // A packet must begin after the start of the previous one. With 22 macroblocks per row and the
  // last start at column 5, row 2 (number 49), 49 is refused and 50 accepted.
  if (mb_num >= s.mb_num || mb_num <= s.resync_mb_y * s.mb_width + s.resync_mb_x) {
    log_msg(s.avctx, kLogError, "illegal mb_num in video packet (%d %d) \n", mb_num, s.mb_num);
    return kErrInvalidData;
  }
  BitWriter quant_keep;
  if (w) quant_keep = *w;
  const int quant = static_cast<int>(gb.get_bits(quant_precision_));  // quant_scale
  if (quant == 0) return kErrInvalidData;
  bool quant_clamped = false;
  // May differ from the value read; the result and the clamped flag are held back until
  // slice_quant_commit() below.
  const int quant_out = slice_quant_out(s, quant, &quant_clamped);
  if (w && quant_out != quant) {
    *w = quant_keep;
    w->write(quant_precision_, static_cast<uint32_t>(quant_out));
  }
  if (gb.get_bits1()) {  // header_extension_code
    // Just the position of the repeated time is kept; the time values read next are dropped.
    resync.hec_time = bit_at(gb);
    VopTime t;
    ZARVO_TRY(read_vop_time(gb, s.avctx, HeaderReader::Decode, time_increment_bits_,
                            "before time_increment in video packed header", t));
    gb.check_marker(s.avctx, "before vop_coding_type in video packed header");
    const int type = static_cast<int>(gb.get_bits(2));
    gb.get_bits(3);  // intra_dc_vlc_thr
    if (type == VOP_S && sprite_enable_ == SPRITE_GMC && num_warping_points_ > 0) ZARVO_TRY(sprite_trajectory(gb));
    if (type != VOP_I) recode(s.f_code, s.out_f_code);  // vop_fcode_forward
    if (type == VOP_B) recode(s.b_code, s.out_b_code);  // vop_fcode_backward
    // Compared after the repeated fields, which are laid out by the packet's own type.
    if (type != vop_type_) {
      log_msg(s.avctx, kLogError, "Error, video packet header damaged (vop_coding_type)\n");
      return kErrInvalidData;
    }
  }
  if (gb.bits_left() < 0) return kErrInvalidData;
  // (A search or a second pass over the slices finds markers again.)
  auto& resyncs = s.avctx->glitch_vop_times.resyncs;
  while (!resyncs.empty() && resyncs.back().marker.in >= resync.marker.in) resyncs.pop_back();
  // Entries at or behind this position were removed first, so the list stays in rising input order
  // without duplicates.
  resyncs.push_back(resync);
  // Decoding uses the quantiser read from the input, not the one written out.
  s.qscale = quant;
  slice_quant_commit(s, quant, quant_out, quant_clamped);
  // Number 50 in rows of 22 gives column 6, row 2, which is also the lower bound for the next
  // packet.
  s.mb_x = s.resync_mb_x = mb_num % s.mb_width;
  s.mb_y = s.resync_mb_y = mb_num / s.mb_width;
  return 0;
}

}  // namespace zarvo::mpeg4
