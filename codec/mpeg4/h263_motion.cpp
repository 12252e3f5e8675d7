#include "codec/mpeg4/h263_motion.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>

#include "codec/mpeg4/h263_tables.h"
#include "codec/mpeg4/vector_cursor.h"

namespace zarvo::h263 {
namespace {

int mid_pred(int a, int b, int c) { return std::max(std::min(a, b), std::min(std::max(a, b), c)); }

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
  if (mag == 0) return pred;
  const int d = gb.get_bits1() ? -mag : mag;
  return reconstruct(pred, d, long_vectors);
}

void write_mvd(BitWriter& w, int diff) {
  const int d = wrap6(diff);
  if (d == 0) {
    w.write(1, 1);
    return;
  }
  const VLCCode& code = mpeg4::kMvd[static_cast<size_t>(d < 0 ? -d : d)];
  w.write(code.len, code.code);
  w.write(1, d < 0 ? 1 : 0);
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

MotionVector predict_vector(H263Context& s, int k) {
  static constexpr int kAboveRight[4] = {2, 1, 1, -1};
  const int bx = 2 * s.mb_x + (k & 1);
  const int by = 2 * s.mb_y + (k >> 1);
  // A block of the current macroblock, or of a neighbour decoded in the
  // current segment (other segments count as outside the picture).
  auto available = [&](int x, int y) {
    const int mx = x >> 1, my = y >> 1;
    if (mx == s.mb_x && my == s.mb_y) return true;
    if (x < 0 || y < 0 || mx >= s.mb_width) return false;
    return s.segment[static_cast<size_t>(my) * s.mb_width + mx] == s.cur_segment;
  };
  MotionVector a{}, b{}, c{};
  if (available(bx - 1, by)) a = s.bmv(bx - 1, by);
  if (!available(bx, by - 1)) {
    // Outside at the top (picture, GOB with header, slice): MV2 = MV3 = MV1.
    b = c = a;
  } else {
    b = s.bmv(bx, by - 1);
    const int cx = bx + kAboveRight[k];
    if ((cx >> 1) >= s.mb_width)
      c = MotionVector{};  // outside at the right
    else if (available(cx, by - 1))
      c = s.bmv(cx, by - 1);
    else
      c = a;
  }
  return MotionVector{static_cast<int16_t>(mid_pred(a.x, b.x, c.x)), static_cast<int16_t>(mid_pred(a.y, b.y, c.y))};
}

void setup_vectors(H263Context& s, int per_entry) {
  if (s.mv_export || s.mv_import) s.mv.set_up(s.mb_y, s.mb_x, 1, per_entry);
}

bool decode_vector(H263Context& s, int k, MotionVector pred, MotionVector& out) {
  BitReader& gb = s.gb;
  const bool apply = s.mv_apply && s.tp && s.tp->writer;
  s.mv.select(0, k);
  const bool umv_plus = s.ph.umv_plus();
  int read_diff[2] = {0, 0};
  int new_diff[2] = {0, 0};
  int v[2];
  for (int comp = 0; comp < 2; ++comp) {
    const int p = comp ? pred.y : pred.x;
    if (apply) s.spare = *s.tp->writer;
    int d;
    if (umv_plus) {
      d = decode_umv_diff(gb);
      if (d == kBadVector) return false;
      v[comp] = p + d;
    } else {
      v[comp] = decode_mvd(gb, p, s.ph.long_vectors());
      if (v[comp] == kBadVector) return false;
      d = v[comp] - p;
    }
    read_diff[comp] = d;
    new_diff[comp] = d;
    int raw = 0;
    if (s.mv_import && s.mv.read(comp, &raw) == mpeg4::VectorCursor::Read::Value) {
      int imported = clamp_import(raw);
      bool exact = imported == raw;
      if (umv_plus) {
        if (s.ph.uui == 1) {
          const int lim = umv_plus_limit(comp ? s.ph.height : s.ph.width, comp == 0);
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
        new_diff[comp] = nearest_mvd(p, imported, s.ph.long_vectors(), reached);
        v[comp] = reconstruct(p, new_diff[comp], s.ph.long_vectors());
        exact = exact && reached;
      }
      if (!exact) ++s.mv_clamped;
    }
    if (apply && new_diff[comp] != read_diff[comp]) {
      // An unchanged difference keeps its bits as read (a damaged stream
      // may hold a code the writer would not choose, such as +32 of Table 14).
      BitWriter w = s.spare;
      if (umv_plus)
        write_umv_diff(w, new_diff[comp]);
      else
        write_mvd(w, new_diff[comp]);
      *s.tp->writer = w;
    }
    if (s.mv_export) s.mv.write(comp, v[comp]);
  }
  if (umv_plus) {
    // D.2: a '1' follows two differences of +0.5 (two '000' codes), which
    // would otherwise emulate a start code.
    // Unchanged differences keep the bit as read (damaged data may hold a 0).
    const bool rewrite = apply && (new_diff[0] != read_diff[0] || new_diff[1] != read_diff[1]);
    if (rewrite) s.spare = *s.tp->writer;
    if (read_diff[0] == 1 && read_diff[1] == 1) gb.skip_bits1();
    if (rewrite) {
      BitWriter w = s.spare;
      if (new_diff[0] == 1 && new_diff[1] == 1) w.write(1, 1);
      *s.tp->writer = w;
    }
  }
  out = MotionVector{static_cast<int16_t>(std::clamp(v[0], -32768, 32767)),
                     static_cast<int16_t>(std::clamp(v[1], -32768, 32767))};
  return true;
}

bool skip_vector(H263Context& s) {
  if (s.ph.umv_plus()) {
    const int dx = decode_umv_diff(s.gb);
    if (dx == kBadVector) return false;
    const int dy = decode_umv_diff(s.gb);
    if (dy == kBadVector) return false;
    if (dx == 1 && dy == 1) s.gb.skip_bits1();
    return true;
  }
  return decode_mvd(s.gb, 0, s.ph.long_vectors()) != kBadVector &&
         decode_mvd(s.gb, 0, s.ph.long_vectors()) != kBadVector;
}

}  // namespace zarvo::h263
