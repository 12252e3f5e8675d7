// Motion vectors (ISO/IEC 13818-2 6.2.5.2, 7.6.3; ISO/IEC 11172-2 2.4.3.6)
// with the mv feature hooks, and the motion vector difference writer.
#include "codec/glitch/features.h"
#include "codec/glitch/grid.h"
#include "codec/mpeg12/context.h"
#include "codec/mpeg12/vlc_tables.h"
#include "util/error.h"

namespace zarvo::mpeg12 {
namespace {

// Two's-complement wrap into the signed range of `bits` bits.
inline int wrap(int v, int bits) {
  const int shift = 32 - bits;
  return static_cast<int32_t>(static_cast<uint32_t>(v) << shift) >> shift;
}

// The mv object the hooks use for this frame (export or import), or null.
inline json_object* mv_object(Mpeg12Context& s) {
  if (s.exports(FEAT_MV)) return s.frame.out.features[FEAT_MV];
  if (s.imports(FEAT_MV)) return s.frame.in_mv;
  return nullptr;
}

// One component (0 horizontal, 1 vertical) against predictor `pred`.
int decode_component(Mpeg12Context& s, json_object* mv, int f, int pred, int comp) {
  BitReader& gb = s.gb;
  const bool apply = s.applies(FEAT_MV) && s.tp && s.tp->writer;
  BitWriter saved;
  if (apply) saved = *s.tp->writer;
  int v = pred;
  const int shift = f - 1;
  if (!gb.pb) {
    // No writer: one lookup gives motion_code with its sign.
    const MotionEntry e = s.tables->motion[gb.show_bits(kMotionBits)];
    if (!e.len) {
      gb.advance(kMotionBits);
      return 65535;  // undecodable: no hook runs
    }
    gb.advance(e.len);
    if (e.code) {
      const int mag = e.code < 0 ? -e.code : e.code;
      int d = ((mag - 1) << shift) + static_cast<int>(gb.get_bitsz(shift)) + 1;
      if (e.code < 0) d = -d;
      v = wrap(pred + d, 4 + f);
    }
  } else {
    const int mag = gb.get_vlc(s.tables->motion_mag, 2);
    if (mag < 0) return 65535;  // undecodable: no hook runs
    if (mag) {
      const int sign = static_cast<int>(gb.get_bits1());
      int d = ((mag - 1) << shift) + static_cast<int>(gb.get_bitsz(shift)) + 1;
      if (sign) d = -d;
      v = wrap(pred + d, 4 + f);
    }
  }
  if (mv && s.imports(FEAT_MV) && vector_has_component(mv, comp)) v = wrap(vector_read_component(mv, comp), 4 + f);
  if (apply) {
    write_motion_delta(saved, v - pred, f);
    *s.tp->writer = saved;
  }
  if (mv && s.exports(FEAT_MV)) vector_write_component(mv, comp, v);
  return v;
}

inline int dmvector(BitReader& gb) {
  if (!gb.get_bits1()) return 0;
  return gb.get_bits1() ? -1 : 1;
}

}  // namespace

void write_motion_delta(BitWriter& w, int delta, int f_code) {
  const int s = f_code - 1;
  const int d = wrap(delta, 5 + s);
  const Tables& T = tables();
  if (d == 0) {
    w.write(1, 1);
    return;
  }
  const int m = (d > 0 ? d : -d) - 1;
  const int code = (m >> s) + 1;
  const VLCCode& c = T.motion_mag_code[code];
  w.write(c.len, c.code);
  w.write(1, d < 0);
  if (s > 0) w.write(s, static_cast<uint32_t>(m) & ((1u << s) - 1));
}

int decode_motion_vectors(Mpeg12Context& s, int motion_type) {
  BitReader& gb = s.gb;
  json_object* mv = mv_object(s);
  const bool field = s.field_picture();
  int pairs = 1;
  if (field ? (motion_type == MT_FIELD || motion_type == MT_16X8) : motion_type == MT_FIELD) pairs = 2;
  if (motion_type == MT_DMV && s.progressive_sequence) {
    av_log(s.avctx, AV_LOG_ERROR, "MT_DMV in progressive_sequence\n");
    return kErrInvalidData;
  }
  if (mv) {
    // P pictures never code backward vectors: their "backward" rows are
    // dropped at output, so no entries are made for them.
    const int dirs = s.picture_coding_type == B_TYPE ? 2 : 1;
    if (s.exports(FEAT_MV))
      vector_open_entries(mv, s.mb_y, s.mb_x, dirs, pairs);
    else
      vector_bind_entries(mv, s.mb_y, s.mb_x, dirs, pairs);
  }
  for (int d = 0; d < 2; ++d) {
    if (!(s.mb_type & (d ? MB_BACKWARD : MB_FORWARD))) continue;
    const int fx = s.f_code[d][0], fy = s.f_code[d][1];
    auto* p0 = s.pmv[0][d];
    auto* p1 = s.pmv[1][d];
    if (!field && motion_type == MT_FRAME) {
      if (mv) vector_select(mv, d, 0);
      const int x = decode_component(s, mv, fx, p0[0], 0);
      const int y = decode_component(s, mv, fy, p0[1], 1);
      p0[0] = p1[0] = x;
      p0[1] = p1[1] = y;
    } else if (!field && motion_type == MT_FIELD) {
      for (int v = 0; v < 2; ++v) {
        gb.skip_bits1();  // motion_vertical_field_select
        if (mv) vector_select(mv, d, v);
        int* p = s.pmv[v][d];
        const int x = decode_component(s, mv, fx, p[0], 0);
        const int y = decode_component(s, mv, fy, p[1] >> 1, 1);
        p[0] = x;
        p[1] = y * 2;
      }
    } else if (field && motion_type == MT_FIELD) {
      gb.skip_bits1();
      if (mv) vector_select(mv, d, 0);
      const int x = decode_component(s, mv, fx, p0[0], 0);
      const int y = decode_component(s, mv, fy, p0[1], 1);
      p0[0] = p1[0] = x;
      p0[1] = p1[1] = y;
    } else if (field && motion_type == MT_16X8) {
      for (int v = 0; v < 2; ++v) {
        gb.skip_bits1();
        if (mv) vector_select(mv, d, v);
        int* p = s.pmv[v][d];
        p[0] = decode_component(s, mv, fx, p[0], 0);
        p[1] = decode_component(s, mv, fy, p[1], 1);
      }
    } else {  // dual prime
      if (mv) vector_select(mv, d, 0);
      const int x = decode_component(s, mv, fx, p0[0], 0);
      (void)dmvector(gb);
      const int y = decode_component(s, mv, fy, field ? p0[1] : p0[1] >> 1, 1);
      (void)dmvector(gb);
      p0[0] = p1[0] = x;
      p0[1] = p1[1] = field ? y : y * 2;
    }
  }
  return 0;
}

void decode_concealment_vector(Mpeg12Context& s) {
  json_object* mv = mv_object(s);
  if (mv) {
    if (s.exports(FEAT_MV))
      vector_open_entries(mv, s.mb_y, s.mb_x, 1, 1);
    else
      vector_bind_entries(mv, s.mb_y, s.mb_x, 1, 1);
    vector_select(mv, MV_FORWARD, 0);
  }
  const int x = decode_component(s, mv, s.f_code[0][0], s.pmv[0][0][0], 0);
  const int y = decode_component(s, mv, s.f_code[0][1], s.pmv[0][0][1], 1);
  s.pmv[0][0][0] = s.pmv[1][0][0] = x;
  s.pmv[0][0][1] = s.pmv[1][0][1] = y;
  s.gb.check_marker(s.avctx, "after concealment_motion_vectors");
}

}  // namespace zarvo::mpeg12
