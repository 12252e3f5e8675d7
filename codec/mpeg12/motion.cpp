// Motion vectors (ISO/IEC 13818-2 6.2.5.2, 7.6.3; ISO/IEC 11172-2 2.4.3.6)
// with the mv feature hooks, and the motion vector difference writer.
#include <algorithm>

#include "codec/glitch/features.h"
#include "codec/glitch/vector_range.h"
#include "codec/glitch/vector_report.h"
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

inline constexpr int kForward = 0;

// The vectors of one macroblock as the hooks see them, per direction: the
// components of its entry (two per pair, pairs in order) being exported
// into, or read from.
struct MbVectors {
  int32_t* out[2] = {nullptr, nullptr};
  const int32_t* in[2] = {nullptr, nullptr};
  // The pair v of direction d (nullptr where there is none).
  int32_t* out_pair(int d, int v) const { return out[d] ? out[d] + 2 * v : nullptr; }
  const int32_t* in_pair(int d, int v) const { return in[d] ? in[d] + 2 * v : nullptr; }
};

// The imported entry of direction d at the current macroblock: its
// components when it is one pair (pairs == 1) or a list of `pairs` pairs;
// nullptr when it is null or outside the document's rows. An entry of
// another form is counted and kept whole.
const int32_t* imported_entry(Mpeg12Context& s, const fv::VectorField& v, int d, int pairs) {
  if (s.mb_y >= v.mb_rows || s.mb_x >= v.mb_cols) return nullptr;
  const fv::VectorField::Entry& e =
      v.entry[static_cast<size_t>(d)]
             [static_cast<size_t>(s.mb_y) * static_cast<size_t>(v.mb_cols) + static_cast<size_t>(s.mb_x)];
  if (e.first < 0) return nullptr;
  if (e.pairs != pairs || e.list != (pairs >= 2)) {
    ++s.mv_misshapen;
    return nullptr;
  }
  return v.comp[static_cast<size_t>(d)].data() + 2 * static_cast<size_t>(e.first);
}

// Opens (export) or looks up (import) the entries of the current macroblock
// for `dirs` directions of `pairs` pairs each; bit d of `coded` is set for
// the directions whose vectors the bitstream codes.
MbVectors mb_vectors(Mpeg12Context& s, int dirs, int pairs, int coded) {
  MbVectors m;
  FrameObjects& fo = s.frame;
  if (fo.mv) {
    for (int d = 0; d < dirs; ++d)
      if (fo.mv->open(d, s.mb_y, s.mb_x, pairs)) m.out[d] = fo.mv->component(d, s.mb_y, s.mb_x, 0, 0);
  } else if (fo.in_mv && s.imports(FEAT_MV)) {
    for (int d = 0; d < dirs; ++d) {
      if (coded >> d & 1) {
        m.in[d] = imported_entry(s, *fo.in_mv, d, pairs);
        continue;
      }
      // A direction the macroblock type does not predict from has no vector
      // in the bitstream (its entry exports as zeros): an edit there cannot
      // land, and is counted for the frame's warning.
      const fv::VectorField& v = *fo.in_mv;
      if (s.mb_y >= v.mb_rows || s.mb_x >= v.mb_cols) continue;
      const fv::VectorField::Entry& e =
          v.entry[static_cast<size_t>(d)]
                 [static_cast<size_t>(s.mb_y) * static_cast<size_t>(v.mb_cols) + static_cast<size_t>(s.mb_x)];
      for (int k = 0; e.first >= 0 && k < e.pairs; ++k) {
        const int32_t* xy =
            v.comp[static_cast<size_t>(d)].data() + 2 * (static_cast<size_t>(e.first) + static_cast<size_t>(k));
        if ((xy[0] != fv::kNone && xy[0] != 0) || (xy[1] != fv::kNone && xy[1] != 0)) ++s.mv_unused;
      }
    }
  }
  return m;
}

// One component (0 horizontal, 1 vertical) of direction d against predictor
// `pred`: read with the input's f_code, re-written with f_out.
// `in` and `out` are the pair's imported and exported components (or null).
int decode_component(Mpeg12Context& s, const int32_t* in_pair, int32_t* out_pair, int d, int pred, int comp) {
  BitReader& gb = s.gb;
  const bool apply = s.applies(FEAT_MV) && s.tp && s.tp->writer;
  BitWriter saved;
  if (apply) saved = *s.tp->writer;
  const int f = s.f_code[d][comp];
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
      int delta = ((mag - 1) << shift) + static_cast<int>(gb.get_bitsz(shift)) + 1;
      if (e.code < 0) delta = -delta;
      v = wrap(pred + delta, 4 + f);
    }
  } else {
    const int mag = gb.get_vlc(s.tables->motion_mag, 2);
    if (mag < 0) return 65535;  // undecodable: no hook runs
    if (mag) {
      const int sign = static_cast<int>(gb.get_bits1());
      int delta = ((mag - 1) << shift) + static_cast<int>(gb.get_bitsz(shift)) + 1;
      if (sign) delta = -delta;
      v = wrap(pred + delta, 4 + f);
    }
  }
  const int f_out = s.f_out[d][comp];
  if (in_pair && in_pair[comp] != fv::kNone) {
    // The imported vector is the decoded vector: planned f_codes hold it,
    // and it is clamped where no larger f_code could be used.
    const int in = in_pair[comp];
    const VectorRange r = vector_range(f_out, 16);
    if (r.holds(in)) {
      v = in;
    } else {
      v = r.clamp(in);
      ++s.mv_clamped;
    }
  }
  if (apply) {
    write_motion_delta(saved, v - pred, f_out);
    *s.tp->writer = saved;
  }
  if (out_pair) {
    out_pair[comp] = v;
    ++s.frame.mv->written[static_cast<size_t>(d)];
  }
  return v;
}

// Smallest and largest imported component per [direction][component].
struct Extent {
  int lo = 0, hi = 0;
  void add(int v) {
    lo = std::min(lo, v);
    hi = std::max(hi, v);
  }
};

// Every given component of the entries of direction d that the picture
// decodes (field pictures: the rows of their parity).
void add_direction(const Mpeg12Context& s, const fv::VectorField& v, int d, Extent* e) {
  const auto dd = static_cast<size_t>(d);
  const int nrows = std::min(v.mb_rows, s.mb_height);
  const int ncols = std::min(v.mb_cols, s.mb_width);
  const int step = s.field_picture() ? 2 : 1;
  for (int y = s.picture_structure == PICT_BOTTOM_FIELD ? 1 : 0; y < nrows; y += step) {
    const fv::VectorField::Entry* row = v.entry[dd].data() + static_cast<size_t>(y) * static_cast<size_t>(v.mb_cols);
    for (int x = 0; x < ncols; ++x) {
      if (row[x].first < 0) continue;
      const int32_t* c = v.comp[dd].data() + 2 * static_cast<size_t>(row[x].first);
      for (int k = 0; k < 2 * row[x].pairs; ++k)
        if (c[k] != fv::kNone) e[k & 1].add(c[k]);
    }
  }
}

// The largest f_code a re-written picture may carry: the syntax's (3 bits
// in ISO/IEC 11172-2, 4 to constrained parameter streams' 4; ISO/IEC
// 13818-2 allows 1 to 9) within the level's limits (ISO/IEC 13818-2 Table
// 8-8: horizontal 7 at Low, 8 at Main, 9 above; vertical 4 at Low, 5 above).
int largest_f_code(const Mpeg12Context& s, int comp) {
  if (!s.mpeg2) return s.constrained_parameters ? 4 : 7;
  int level = s.level;
  if (s.profile_level_escape) {
    // 4:2:2 profile: 0x85 Main level, 0x82 High level; others unconstrained.
    const int pli = 0x80 | (s.profile << 4) | s.level;
    level = pli == 0x85 ? 8 : pli == 0x82 ? 4 : 0;
  }
  switch (level) {
    case 10:
      return comp ? 4 : 7;  // Low
    case 8:
      return comp ? 5 : 8;  // Main
    case 6:                 // High 1440
    case 4:
      return comp ? 5 : 9;  // High
    default:
      return 9;
  }
}

// Re-writes n bits at bit position pos of the writer's output, whether they
// are stored already or still pending in its bit buffer.
void patch_bits(BitWriter& w, int pos, int n, uint32_t value) {
  const int stored = static_cast<int>(8 * (w.buf_ptr - w.buf));
  const int pending = 32 - w.bit_left;
  for (int i = 0; i < n; ++i) {
    const int bit = static_cast<int>((value >> (n - 1 - i)) & 1);
    const int p = pos + i;
    if (p < stored) {
      uint8_t& b = w.buf[p >> 3];
      const int m = 0x80 >> (p & 7);
      b = static_cast<uint8_t>(bit ? (b | m) : (b & ~m));
    } else if (p - stored < pending) {
      const uint32_t m = 1u << (pending - 1 - (p - stored));
      w.bit_buf = bit ? (w.bit_buf | m) : (w.bit_buf & ~m);
    }
  }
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
  const bool field = s.field_picture();
  int pairs = 1;
  if (field ? (motion_type == MT_FIELD || motion_type == MT_16X8) : motion_type == MT_FIELD) pairs = 2;
  if (motion_type == MT_DMV && s.progressive_sequence) {
    log_msg(s.avctx, kLogError, "MT_DMV in progressive_sequence\n");
    return kErrInvalidData;
  }
  // P pictures never code backward vectors: their "backward" rows are
  // dropped at output, so no entries are made for them.
  const int coded = (s.mb_type & MB_FORWARD ? 1 : 0) | (s.mb_type & MB_BACKWARD ? 2 : 0);
  const MbVectors m = mb_vectors(s, s.picture_coding_type == B_TYPE ? 2 : 1, pairs, coded);
  for (int d = 0; d < 2; ++d) {
    if (!(coded >> d & 1)) continue;
    auto* p0 = s.pmv[0][d];
    auto* p1 = s.pmv[1][d];
    if (!field && motion_type == MT_FRAME) {
      const int x = decode_component(s, m.in_pair(d, 0), m.out_pair(d, 0), d, p0[0], 0);
      const int y = decode_component(s, m.in_pair(d, 0), m.out_pair(d, 0), d, p0[1], 1);
      p0[0] = p1[0] = x;
      p0[1] = p1[1] = y;
    } else if (!field && motion_type == MT_FIELD) {
      for (int v = 0; v < 2; ++v) {
        gb.skip_bits1();  // motion_vertical_field_select
        int* p = s.pmv[v][d];
        const int x = decode_component(s, m.in_pair(d, v), m.out_pair(d, v), d, p[0], 0);
        const int y = decode_component(s, m.in_pair(d, v), m.out_pair(d, v), d, p[1] >> 1, 1);
        p[0] = x;
        p[1] = y * 2;
      }
    } else if (field && motion_type == MT_FIELD) {
      gb.skip_bits1();
      const int x = decode_component(s, m.in_pair(d, 0), m.out_pair(d, 0), d, p0[0], 0);
      const int y = decode_component(s, m.in_pair(d, 0), m.out_pair(d, 0), d, p0[1], 1);
      p0[0] = p1[0] = x;
      p0[1] = p1[1] = y;
    } else if (field && motion_type == MT_16X8) {
      for (int v = 0; v < 2; ++v) {
        gb.skip_bits1();
        int* p = s.pmv[v][d];
        p[0] = decode_component(s, m.in_pair(d, v), m.out_pair(d, v), d, p[0], 0);
        p[1] = decode_component(s, m.in_pair(d, v), m.out_pair(d, v), d, p[1], 1);
      }
    } else {  // dual prime
      const int x = decode_component(s, m.in_pair(d, 0), m.out_pair(d, 0), d, p0[0], 0);
      (void)dmvector(gb);
      const int y = decode_component(s, m.in_pair(d, 0), m.out_pair(d, 0), d, field ? p0[1] : p0[1] >> 1, 1);
      (void)dmvector(gb);
      p0[0] = p1[0] = x;
      p0[1] = p1[1] = field ? y : y * 2;
    }
  }
  return 0;
}

void decode_concealment_vector(Mpeg12Context& s) {
  const MbVectors m = mb_vectors(s, 1, 1, 1);
  const int x = decode_component(s, m.in_pair(kForward, 0), m.out_pair(kForward, 0), kForward, s.pmv[0][0][0], 0);
  const int y = decode_component(s, m.in_pair(kForward, 0), m.out_pair(kForward, 0), kForward, s.pmv[0][0][1], 1);
  s.pmv[0][0][0] = s.pmv[1][0][0] = x;
  s.pmv[0][0][1] = s.pmv[1][0][1] = y;
  s.gb.check_marker(s.avctx, "after concealment_motion_vectors");
}

void plan_vector_codes(Mpeg12Context& s) {
  for (int d = 0; d < 2; ++d)
    for (int c = 0; c < 2; ++c) s.f_out[d][c] = s.f_code[d][c];
  BitWriter* w = s.tp ? s.tp->writer : nullptr;
  if (!w || !s.applies(FEAT_MV) || !s.imports(FEAT_MV) || !s.frame.in_mv) return;
  const int type = s.picture_coding_type;
  const int dirs = type == B_TYPE ? 2 : type == P_TYPE || (type == I_TYPE && s.concealment_motion_vectors) ? 1 : 0;
  const int at = s.mpeg2 ? s.extension_out_bit : s.header_out_bit;
  // Whole imported macroblocks carry their vectors coded with the input's
  // f_codes; without a written header there is nothing to re-write.
  const bool whole = s.imports(FEAT_MB) && s.frame.in_mb;
  if (!dirs || at < 0 || whole) {
    s.mv_clamp_kept_fcode = dirs && whole;
    return;
  }
  Extent e[2][2];
  for (int d = 0; d < dirs; ++d) add_direction(s, *s.frame.in_mv, d, e[d]);
  for (int d = 0; d < dirs; ++d) {
    int need[2];
    for (int c = 0; c < 2; ++c) {
      const int top = largest_f_code(s, c);
      need[c] = std::min(top, std::max(smallest_f_code(e[d][c].lo, 16, top), smallest_f_code(e[d][c].hi, 16, top)));
    }
    if (!s.mpeg2) need[0] = need[1] = std::max(need[0], need[1]);  // one code for both components
    for (int c = 0; c < 2; ++c) {
      if (need[c] <= s.f_code[d][c]) continue;
      s.f_out[d][c] = need[c];
      if (s.mpeg2)  // f_code[d][c] follows the 4-bit extension_start_code_identifier
        patch_bits(*w, at + 4 + 4 * (2 * d + c), 4, static_cast<uint32_t>(need[c]));
      else if (c == 0)  // forward_f_code at bit 30, backward_f_code at bit 34
        patch_bits(*w, at + (d ? 34 : 30), 3, static_cast<uint32_t>(need[c]));
    }
  }
}

void report_vector_clamps(Mpeg12Context& s) {
  s.avctx->glitch_values_clamped += static_cast<uint64_t>(s.mv_clamped);
  if (s.mv_misshapen)
    log_msg(s.avctx, kLogWarning,
            "mv: %d vector entries of frame %d are not of their macroblock's form (one [x, y] pair, or a list of as "
            "many pairs as its motion type codes) and were not applied\n",
            s.mv_misshapen, s.frame_number);
  if (s.mv_clamped)
    log_msg(s.avctx, kLogWarning, "mv: %d vector components of frame %d lie beyond %s and were clamped to it\n",
            s.mv_clamped, s.frame_number,
            s.mv_clamp_kept_fcode ? "the range of the input's f_code (kept for the imported macroblocks)"
                                  : "the range of the largest f_code allowed");
  vector_report_unused(s.avctx, s.mv_unused, s.frame_number);
  s.mv_clamped = 0;
  s.mv_unused = 0;
  s.mv_misshapen = 0;
  s.mv_clamp_kept_fcode = false;
}

}  // namespace zarvo::mpeg12
