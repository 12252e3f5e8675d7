#include "codec/mpeg4/shared_motion.h"

#include <algorithm>
#include <cstdlib>

#include "codec/glitch/vector_range.h"
#include "codec/glitch/vector_report.h"
#include "codec/mpeg4/h263_tables.h"
#include "codec/mpeg4/mpeg4_tables.h"
#include "util/log.h"

namespace zarvo::mpeg4 {
namespace {

inline int sign_extend(int v, int bits) {
  const int shift = 32 - bits;
  return static_cast<int>(static_cast<uint32_t>(v) << shift) >> shift;
}

inline int mid_pred(int a, int b, int c) { return std::max(std::min(a, b), std::min(std::max(a, b), c)); }

inline int mvd_value(BitReader& gb, int code, int pred, int f_code, bool long_vectors) {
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
  if (long_vectors) {
    // ITU-T H.263 Annex D.1: around a predictor beyond [-16, 15.5] the
    // vector may leave -32..31 half samples; it wraps back by 32 samples.
    if (pred < -31 && val < -63) val += 64;
    if (pred > 32 && val > 63) val -= 64;
  } else {
    val = sign_extend(val, 5 + f_code);
  }
  return val;
}

// The MPEG-4 layer reads the magnitude through a one-level lookup (an
// undecodable code consumes nothing).
const FlatVlc* const mvd_flat_ = &mpeg4_vlcs().f_mvd;

int decode_raw(StreamState& s, int pred, int f_code) {
  BitReader& gb = s.gb;
  const int code = mvd_flat_->read(gb);
  if (code < 0) return kMvInvalid;
  return mvd_value(gb, code, pred, f_code, false);
}

void warn_shape(StreamState& s) {
  if (s.mv_shape_warned) return;
  s.mv_shape_warned = true;
  log_msg(s.avctx, kLogWarning,
          "mv: the document has no vector for a coded vector of frame %lld; keeping the bitstream's vectors there\n",
          static_cast<long long>(s.picture_number));
}

}  // namespace

int mvd_component(BitReader& gb, int code, int pred, int f_code, bool long_vectors) {
  return mvd_value(gb, code, pred, f_code, long_vectors);
}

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

namespace zarvo::h263 {
namespace {

int mid_pred(int a, int b, int c) { return std::max(std::min(a, b), std::min(std::max(a, b), c)); }

// The vector of luminance block (bx, by) of the picture (8x8 blocks).
MotionVector block_vector(const StreamState& s, int bx, int by) {
  const int16_t* v =
      &s.motion_val[static_cast<size_t>(4 * ((by >> 1) * s.mb_width + (bx >> 1)) + ((by & 1) << 1) + (bx & 1)) * 2];
  return MotionVector{v[0], v[1]};
}

// Two's-complement value of the low 6 bits (f = 1: range -32..31 half samples).
int wrap6(int v) { return static_cast<int>(static_cast<uint32_t>(v) << 26) >> 26; }

// Vector from predictor and coded difference d (-32..32): 6.1.1, or Annex D.1
// in long-vector mode, where the vector may leave -32..31 around a predictor
// beyond +-15.5 samples.
int reconstruct(int p, int d, bool long_vectors) {
  int v = p + d;
  if (!long_vectors) return wrap6(v);
  if (p < -31 && v < -63)
    v += 64;
  else if (p > 32 && v > 63)
    v -= 64;
  return v;
}

// Imported components are kept within what a vector code can carry.
int clamp_import(int v) { return std::clamp(v, -16383, 16383); }

// The Table 14 difference (-32..31) whose vector from predictor p lies
// nearest to v: v itself when the mode reaches it (6.1.1: -32..31 half
// samples; Annex D.1: up to +-63 around predictors beyond +-15.5 samples).
int nearest_mvd(int p, int v, bool long_vectors, bool& exact) {
  const int d = wrap6(v - p);
  exact = reconstruct(p, d, long_vectors) == v;
  if (exact) return d;
  int best = d, best_dist = INT32_MAX;
  for (int c = -32; c <= 31; ++c) {
    const int dist = std::abs(reconstruct(p, c, long_vectors) - v);
    if (dist < best_dist || (dist == best_dist && std::abs(c) < std::abs(best))) {
      best = c;
      best_dist = dist;
    }
  }
  return best;
}

// Annex D.2 with UUI = '1': the range of Table D.1 by picture size, in half
// samples (-n .. n - 1). UUI = '01' leaves the range unlimited.
int umv_plus_limit(int size, bool horizontal) {
  if (size <= (horizontal ? 352 : 288)) return 64;
  if (size <= (horizontal ? 704 : 576)) return 128;
  if (size <= (horizontal ? 1408 : 1152)) return 256;
  return 512;
}

}  // namespace

int decode_umv_diff_slow(BitReader& gb);

int decode_mvd(BitReader& gb, int pred, bool long_vectors) {
  const int mag = gb.get_vlc(tables().mvd, 2);
  if (mag < 0) return kBadVector;
  return mpeg4::mvd_component(gb, mag, pred, 1, long_vectors);
}

int decode_umv_diff(BitReader& gb) {
  if (gb.show_bits1()) {
    gb.skip_bits1();
    return 0;
  }
  // Codes of up to 23 bits are parsed from one peek and consumed at once.
  const uint32_t peek = gb.show_bits(24) << 8;
  auto bit = [peek](int k) { return static_cast<int>((peek >> (31 - k)) & 1); };
  int code = 2 + bit(1);
  int pos = 2;
  while (pos < 22 && bit(pos)) {
    code = (code << 1) | bit(pos + 1);
    pos += 2;
  }
  if (pos < 22) {
    gb.skip_bits(pos + 1);
    const int mag = code >> 1;
    return (code & 1) ? -mag : mag;
  }
  return decode_umv_diff_slow(gb);
}

int decode_umv_diff_slow(BitReader& gb) {
  if (gb.get_bits1()) return 0;
  int code = 2 + static_cast<int>(gb.get_bits1());
  while (gb.get_bits1()) {
    code = (code << 1) | static_cast<int>(gb.get_bits1());
    if (code >= 32768) return kBadVector;
  }
  const int mag = code >> 1;
  return (code & 1) ? -mag : mag;
}

void write_umv_diff(BitWriter& w, int diff) {
  if (diff == 0) {
    w.write(1, 1);
    return;
  }
  const uint32_t code = (static_cast<uint32_t>(diff < 0 ? -diff : diff) << 1) | (diff < 0 ? 1u : 0u);
  int n = 0;
  while ((code >> n) > 1) ++n;  // n bits follow the leading 1
  w.write(1, 0);
  w.write(1, (code >> (n - 1)) & 1);
  for (int i = n - 2; i >= 0; --i) {
    w.write(1, 1);
    w.write(1, (code >> i) & 1);
  }
  w.write(1, 0);
}

MotionVector predict_vector(const StreamState& s, const std::vector<int>& segment, int cur_segment, int k) {
  static constexpr int kAboveRight[4] = {2, 1, 1, -1};
  const int bx = 2 * s.mb_x + (k & 1);
  const int by = 2 * s.mb_y + (k >> 1);
  // A block of the current macroblock, or of a neighbour decoded in the
  // current segment (other segments count as outside the picture).
  auto available = [&](int x, int y) {
    const int mx = x >> 1, my = y >> 1;
    if (mx == s.mb_x && my == s.mb_y) return true;
    if (x < 0 || y < 0 || mx >= s.mb_width) return false;
    return segment[static_cast<size_t>(my) * s.mb_width + mx] == cur_segment;
  };
  MotionVector a{}, b{}, c{};
  if (available(bx - 1, by)) a = block_vector(s, bx - 1, by);
  if (!available(bx, by - 1)) {
    // Outside at the top (picture, GOB with header, slice): MV2 = MV3 = MV1.
    b = c = a;
  } else {
    b = block_vector(s, bx, by - 1);
    const int cx = bx + kAboveRight[k];
    if ((cx >> 1) >= s.mb_width)
      c = MotionVector{};  // outside at the right
    else if (available(cx, by - 1))
      c = block_vector(s, cx, by - 1);
    else
      c = a;
  }
  return MotionVector{static_cast<int16_t>(mid_pred(a.x, b.x, c.x)), static_cast<int16_t>(mid_pred(a.y, b.y, c.y))};
}

bool decode_vector(StreamState& s, const PictureHeader& ph, int k, MotionVector pred, MotionVector& out) {
  BitReader& gb = s.gb;
  const bool apply = s.apply_mv && s.tp.writer;
  BitWriter spare;  // the writer before the component
  s.mv.select(0, k);
  const bool umv_plus = ph.umv_plus();
  int read_diff[2] = {0, 0};
  int new_diff[2] = {0, 0};
  int v[2];
  for (int comp = 0; comp < 2; ++comp) {
    const int p = comp ? pred.y : pred.x;
    if (apply) spare = *s.tp.writer;
    int d;
    if (umv_plus) {
      d = decode_umv_diff(gb);
      if (d == kBadVector) return false;
      v[comp] = p + d;
    } else {
      v[comp] = decode_mvd(gb, p, ph.long_vectors());
      if (v[comp] == kBadVector) return false;
      d = v[comp] - p;
    }
    read_diff[comp] = d;
    new_diff[comp] = d;
    int raw = 0;
    if (s.import_mv && s.mv.read(comp, &raw) == mpeg4::VectorCursor::Read::Value) {
      int imported = clamp_import(raw);
      bool exact = imported == raw;
      if (umv_plus) {
        if (ph.uui == 1) {
          const int lim = umv_plus_limit(comp ? ph.height : ph.width, comp == 0);
          imported = std::clamp(imported, -lim, lim - 1);
          exact = exact && imported == raw;
        }
        new_diff[comp] = std::clamp(imported - p, -16383, 16383);
        v[comp] = p + new_diff[comp];
        exact = exact && v[comp] == raw;
      } else {
        // Without PLUSPTYPE there is no larger code: a vector the mode cannot
        // reach from its predictor becomes the nearest one it can.
        bool reached = false;
        new_diff[comp] = nearest_mvd(p, imported, ph.long_vectors(), reached);
        v[comp] = reconstruct(p, new_diff[comp], ph.long_vectors());
        exact = exact && reached;
      }
      if (!exact) ++s.mv_clamped;
    }
    if (apply && new_diff[comp] != read_diff[comp]) {
      // An unchanged difference keeps its bits as read (a damaged stream
      // may hold a code the writer would not choose, such as +32 of Table 14).
      BitWriter w = spare;
      if (umv_plus)
        write_umv_diff(w, new_diff[comp]);
      else
        mpeg4::mv_write_difference(w, new_diff[comp], 1);
      *s.tp.writer = w;
    }
    if (s.export_mv) s.mv.write(comp, v[comp]);
  }
  if (umv_plus) {
    // D.2: a '1' follows two differences of +0.5 (two '000' codes), which
    // would otherwise emulate a start code.
    // Unchanged differences keep the bit as read (damaged data may hold a 0).
    const bool rewrite = apply && (new_diff[0] != read_diff[0] || new_diff[1] != read_diff[1]);
    if (rewrite) spare = *s.tp.writer;
    if (read_diff[0] == 1 && read_diff[1] == 1) gb.skip_bits1();
    if (rewrite) {
      BitWriter w = spare;
      if (new_diff[0] == 1 && new_diff[1] == 1) w.write(1, 1);
      *s.tp.writer = w;
    }
  }
  out = MotionVector{static_cast<int16_t>(std::clamp(v[0], -32768, 32767)),
                     static_cast<int16_t>(std::clamp(v[1], -32768, 32767))};
  return true;
}

bool skip_vector(StreamState& s, const PictureHeader& ph) {
  if (ph.umv_plus()) {
    const int dx = decode_umv_diff(s.gb);
    if (dx == kBadVector) return false;
    const int dy = decode_umv_diff(s.gb);
    if (dy == kBadVector) return false;
    if (dx == 1 && dy == 1) s.gb.skip_bits1();
    return true;
  }
  return decode_mvd(s.gb, 0, ph.long_vectors()) != kBadVector && decode_mvd(s.gb, 0, ph.long_vectors()) != kBadVector;
}

}  // namespace zarvo::h263
