#include "codec/mpeg4/motion.h"

#include <algorithm>
#include <cstdlib>

#include "codec/glitch/vector_range.h"
#include "codec/glitch/vector_report.h"
#include "codec/mpeg4/vlc_tables.h"
#include "util/log.h"

namespace zarvo::mpeg4 {
namespace {

inline int sign_extend(int v, int bits) {
  const int shift = 32 - bits;
  return static_cast<int>(static_cast<uint32_t>(v) << shift) >> shift;
}

inline int mid_pred(int a, int b, int c) { return std::max(std::min(a, b), std::min(std::max(a, b), c)); }

// ISO/IEC 14496-2 7.6.3 / ITU-T H.263 6.1.1: the component from the
// magnitude code, the sign, the residual and the predictor, reduced into the
// range of the code size.
const FlatVlc* const mvd_flat_ = &mpeg4_vlcs().f_mvd;

int decode_raw(StreamState& s, int pred, int f_code) {
  BitReader& gb = s.gb;
  const int code = mvd_flat_->read(gb);
  if (code < 0) return kMvInvalid;
  if (code == 0) return pred;
  const int sign = static_cast<int>(gb.get_bits1());
  const int shift = f_code - 1;
  int val = code;
  if (shift > 0) {
    val = (val - 1) << shift;
    val |= static_cast<int>(gb.get_bits(shift));
    ++val;
  }
  if (sign) val = -val;
  val += pred;
  if (s.h263_long_vectors) {
    // ITU-T H.263 annex D.2: vectors outside [-16, 15.5] wrap back by 32 pixels.
    if (pred < -31 && val < -63) val += 64;
    if (pred > 32 && val > 63) val -= 64;
  } else {
    val = sign_extend(val, 5 + f_code);
  }
  return val;
}

void warn_shape(StreamState& s) {
  if (s.mv_shape_warned) return;
  s.mv_shape_warned = true;
  log_msg(s.avctx, kLogWarning,
          "mv: the document has no vector for a coded vector of frame %lld; keeping the bitstream's vectors there\n",
          static_cast<long long>(s.picture_number));
}

}  // namespace

void mv_setup(StreamState& s, int ndirs, int per_entry) {
  if (s.export_mv || s.import_mv) s.mv.set_up(s.mb_y, s.mb_x, ndirs, per_entry);
}

void mv_select(StreamState& s, int dir, int k) { s.mv.select(dir, k); }

void mv_predict_noselect(StreamState& s, int block, int& px, int& py) {
  static constexpr int kAboveRight[4] = {2, 1, 1, -1};  // in 8x8 blocks, on the row above
  const int bx = 2 * s.mb_x + (block & 1);
  const int by = 2 * s.mb_y + (block >> 1);
  const int resync = s.resync_mb_y * s.mb_width + s.resync_mb_x;
  const int cand_x[3] = {bx - 1, bx, bx + kAboveRight[block]};
  const int cand_y[3] = {by, by - 1, by - 1};
  int vx[3], vy[3];
  bool valid[3];
  int nvalid = 0;
  for (int i = 0; i < 3; ++i) {
    const int cx = cand_x[i], cy = cand_y[i];
    valid[i] = cx >= 0 && cy >= 0 && cx < 2 * s.mb_width && (cy >> 1) * s.mb_width + (cx >> 1) >= resync;
    vx[i] = vy[i] = 0;
    if (valid[i]) {
      const int mbxy = (cy >> 1) * s.mb_width + (cx >> 1);
      const int b = ((cy & 1) << 1) | (cx & 1);
      int16_t* v = &s.motion_val[(4 * mbxy + b) * 2];
      if (v[0] == kGmcPending) {
        int mx = 0, my = 0;
        if (s.gmc) {
          // Clipped to the range of the vop_fcode_forward the VOP is written
          // with, as the reference decoder does.
          gmc_mb_vector(*s.gmc, mbxy % s.mb_width, mbxy / s.mb_width, s.quarter_sample, mx, my);
          const VectorRange range = vector_range(std::clamp(s.out_f_code, 1, kMaxFCode), 32);
          mx = range.clamp(mx);
          my = range.clamp(my);
        }
        int16_t* all = &s.motion_val[static_cast<size_t>(8 * mbxy)];
        for (int k = 0; k < 4; ++k) {
          all[2 * k] = static_cast<int16_t>(mx);
          all[2 * k + 1] = static_cast<int16_t>(my);
        }
      }
      vx[i] = v[0];
      vy[i] = v[1];
      ++nvalid;
    }
  }
  // ISO/IEC 14496-2 7.6.5: one invalid candidate counts as zero, two are
  // replaced by the third, three give a zero predictor.
  if (nvalid == 1) {
    for (int i = 0; i < 3; ++i)
      if (valid[i]) {
        px = vx[i];
        py = vy[i];
      }
    return;
  }
  px = mid_pred(vx[0], vx[1], vx[2]);
  py = mid_pred(vy[0], vy[1], vy[2]);
}

void mv_predict(StreamState& s, int block, int dir, int& px, int& py) {
  mv_select(s, dir, block);
  mv_predict_noselect(s, block, px, py);
}

int mv_decode_component(StreamState& s, int pred, int dir, int comp) {
  // The slice is parsed with the writer detached (Mpeg4Layer::decode_slice):
  // a component written anew takes the place of its bits in the copy.
  BitWriter* w = s.tp.writer;
  const bool rewrite = s.apply_mv && w && s.mv.importing();
  if (rewrite) copy_bits(*w, s.gb, s.copied_to, s.gb.index);
  const int f_read = dir ? s.b_code : s.f_code;
  int v = decode_raw(s, pred, f_read);
  if (v == kMvInvalid) return v;
  if (s.import_mv) {
    int given = 0;
    const VectorCursor::Read got = s.mv.read(comp, &given);
    if (got == VectorCursor::Read::Value) {
      v = given;
      if (!s.h263_long_vectors) {
        // The imported vector lands as it is: the smallest vop_fcode that
        // holds every imported vector of the VOP is noted, and the VOP is
        // re-coded with it (ISO/IEC 14496-2 7.6.3: a vector decodes into
        // [-32 * 2^r_size, 32 * 2^r_size - 1], r_size = vop_fcode - 1).
        // Beyond the largest code the component is clamped to its range.
        constexpr VectorRange widest = vector_range(kMaxFCode, 32);
        if (!widest.holds(v)) {
          v = widest.clamp(v);
          ++s.mv_clamped;
        }
        const int need = smallest_f_code(v, 32, kMaxFCode);
        if (need > s.mv_need[dir]) s.mv_need[dir] = need;
      }
    } else if (got == VectorCursor::Read::Missing) {
      warn_shape(s);
    }
  }
  if (rewrite) {
    mv_write_difference(*w, v - pred, dir ? s.out_b_code : s.out_f_code);
    s.copied_to = s.gb.index;
  }
  if (s.export_mv) s.mv.write(comp, v);
  return v;
}

void mv_warn_clamped(StreamState& s, const char* limit) {
  if (s.mv_clamped <= 0) return;
  s.avctx->glitch_values_clamped += static_cast<uint64_t>(s.mv_clamped);
  log_msg(s.avctx, kLogWarning, "mv: %d vector components of frame %lld lie beyond %s and were clamped to it\n",
          s.mv_clamped, static_cast<long long>(s.picture_number), limit);
}

void mv_count_unused(StreamState& s, int dir, int per_entry) {
  if (s.import_mv) s.mv_unused += s.mv.count_given(dir, per_entry);
}

void mv_count_unused_both(StreamState& s) {
  if (!s.import_mv || !s.mv.importing()) return;
  s.mv.set_up(s.mb_y, s.mb_x, 2, 1);
  s.mv_unused += s.mv.count_given(0, 1) + s.mv.count_given(1, 1);
}

void mv_warn_unused(StreamState& s) {
  vector_report_unused(s.avctx, s.mv_unused, static_cast<long long>(s.picture_number));
}

int mv_decode_plain(StreamState& s, int pred, int f_code) { return decode_raw(s, pred, f_code); }

void mv_write_difference(BitWriter& w, int diff, int f_code) {
  diff = sign_extend(diff, 5 + f_code);
  if (diff == 0) {
    w.write(1, 1);
    return;
  }
  const int shift = f_code - 1;
  const int sign = diff < 0 ? 1 : 0;
  const int a = std::abs(diff) - 1;
  const int magnitude = (a >> shift) + 1;
  const VLCCode& c = kMvd[static_cast<size_t>(magnitude)];
  w.write(c.len, c.code);
  w.write(1, static_cast<uint32_t>(sign));
  if (shift > 0) w.write(shift, static_cast<uint32_t>(a & ((1 << shift) - 1)));
}

namespace {
// ISO/IEC 14496-2 4.1: "//" rounds to the nearest integer, halves away from
// zero; "///" rounds to the nearest, halves toward plus infinity (positive b).
int64_t div_round(int64_t a, int64_t b) {
  if (b < 0) a = -a, b = -b;
  return a >= 0 ? (a + b / 2) / b : -((-a + b / 2) / b);
}
int64_t div_floor(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}
int log2_at_least(int v) {
  int k = 0;
  while ((1 << k) < v && k < 30) ++k;
  return k;
}
}  // namespace

GlobalMotion gmc_setup(int points, int accuracy, const int (&d)[3][2], int width, int height) {
  GlobalMotion g;
  g.points = std::clamp(points, 0, 3);
  g.s = 2 << accuracy;
  g.r = 16 / g.s;
  const int64_t W = std::max(width, 1), H = std::max(height, 1);
  g.w_log2 = log2_at_least(static_cast<int>(W));
  g.h_log2 = log2_at_least(static_cast<int>(H));
  const int64_t Wp = int64_t{1} << g.w_log2, Hp = int64_t{1} << g.h_log2;
  const int64_t half = g.s / 2, r = g.r;
  // 7.8.4: reference points (i0, j0) = (0, 0), (i1, j1) = (W, 0), (i2, j2) = (0, H)
  // and their sprite positions.
  const int64_t du0 = d[0][0], dv0 = d[0][1];
  g.i0p = half * du0;
  g.j0p = half * dv0;
  const int64_t i1p = half * (2 * W + du0 + d[1][0]), j1p = half * (dv0 + d[1][1]);
  const int64_t i2p = half * (du0 + d[2][0]), j2p = half * (2 * H + dv0 + d[2][1]);
  g.i1pp = 16 * Wp + div_round((W - Wp) * (r * g.i0p) + Wp * (r * i1p - 16 * W), W);
  g.j1pp = div_round((W - Wp) * (r * g.j0p) + Wp * (r * j1p), W);
  g.i2pp = div_round((H - Hp) * (r * g.i0p) + Hp * (r * i2p), H);
  g.j2pp = 16 * Hp + div_round((H - Hp) * (r * g.j0p) + Hp * (r * j2p - 16 * H), H);
  return g;
}

void gmc_mb_vector(const GlobalMotion& g, int mb_x, int mb_y, bool quarter_sample, int& mx, int& my) {
  const int64_t x0 = 16 * static_cast<int64_t>(mb_x), y0 = 16 * static_cast<int64_t>(mb_y);
  int64_t su = 0, sv = 0;  // sums of F - s*i and G - s*j over the macroblock, in 1/s sample
  if (g.points <= 1) {
    su = 256 * g.i0p;
    sv = 256 * g.j0p;
  } else {
    // 7.8.4: the sprite position of luminance sample (i, j) in 1/s sample is
    // (base + a * i + b * j) /// den; along a row it is summed with one
    // floor division per row and additions per sample.
    const int64_t r = g.r, Wp = int64_t{1} << g.w_log2, Hp = int64_t{1} << g.h_log2;
    int64_t den, fa, fb, fbase, ga, gb, gbase;
    if (g.points == 2) {
      den = Wp * r;
      fbase = g.i0p * Wp * r, fa = -r * g.i0p + g.i1pp, fb = r * g.j0p - g.j1pp;
      gbase = g.j0p * Wp * r, ga = -r * g.j0p + g.j1pp, gb = -r * g.i0p + g.i1pp;
    } else {
      den = Wp * Hp * r;
      fbase = g.i0p * Wp * Hp * r, fa = (-r * g.i0p + g.i1pp) * Hp, fb = (-r * g.i0p + g.i2pp) * Wp;
      gbase = g.j0p * Wp * Hp * r, ga = (-r * g.j0p + g.j1pp) * Hp, gb = (-r * g.j0p + g.j2pp) * Wp;
    }
    // x /// den = floor((2x + den) / (2 den)).
    const int64_t d2 = 2 * den;
    const auto row_sum = [&](int64_t base, int64_t a, int64_t b, int64_t j) {
      int64_t num = 2 * (base + a * x0 + b * j) + den;
      int64_t q = div_floor(num, d2), rem = num - q * d2;
      const int64_t qs = div_floor(2 * a, d2), rs = 2 * a - qs * d2;
      int64_t sum = 0;
      for (int k = 0; k < 16; ++k) {
        sum += q;
        q += qs;
        rem += rs;
        if (rem >= d2) {
          rem -= d2;
          ++q;
        }
      }
      return sum;
    };
    for (int64_t j = y0; j < y0 + 16; ++j) {
      su += row_sum(fbase, fa, fb, j);
      sv += row_sum(gbase, ga, gb, j);
    }
    // minus s * i and s * j summed over the macroblock
    su -= g.s * 16 * (16 * x0 + 120);
    sv -= g.s * 16 * (16 * y0 + 120);
  }
  // The mean displacement in half (quarter) samples: sum * units / (256 * s).
  const int64_t den = 256 * static_cast<int64_t>(g.s) / (quarter_sample ? 4 : 2);
  mx = static_cast<int>(std::clamp<int64_t>(div_round(su, den), -32767, 32767));
  my = static_cast<int>(std::clamp<int64_t>(div_round(sv, den), -32767, 32767));
}

void info_string(uint32_t t, char out[11]) {
  out[0] = (t & MB_TYPE_INTRA) ? 'I' : (t & MB_TYPE_DIRECT2) ? 'D' : ' ';
  out[1] = (t & MB_TYPE_CBP) ? 'c' : ' ';
  out[2] = (t & MB_TYPE_QUANT) ? 'q' : ' ';
  out[3] = (t & MB_TYPE_16x16) ? 'F' : (t & MB_TYPE_16x8) ? 'H' : (t & MB_TYPE_8x8) ? '4' : ' ';
  out[4] = (t & MB_TYPE_GMC) ? 'G' : ' ';
  out[5] = (t & MB_TYPE_L0) ? 'f' : ' ';
  out[6] = (t & MB_TYPE_L1) ? 'b' : ' ';
  out[7] = (t & MB_TYPE_ACPRED) ? 'a' : ' ';
  out[8] = (t & MB_TYPE_INTERLACED) ? 'i' : ' ';
  out[9] = (t & MB_TYPE_SKIP) ? 'S' : ' ';
  out[10] = 0;
}

void info_record(StreamState& s) {
  if (!s.info_mb_type) return;
  char str[11];
  info_string(s.mb_type[static_cast<size_t>(s.mb_xy())], str);
  s.info_mb_type->set(s.mb_y, s.mb_x, str, 10);
}

}  // namespace zarvo::mpeg4
