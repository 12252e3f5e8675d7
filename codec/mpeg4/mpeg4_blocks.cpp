// ISO/IEC 14496-2 7.4: the blocks and quantisers of the q_dct and qscale
// features. A block is exported as its 64 levels in raster order (the inverse
// scan the VOP uses: zigzag, alternate-horizontal or alternate-vertical with
// AC prediction, alternate-vertical with alternate_vertical_scan_flag); an
// intra block's element 0 is its DC as coded (the dct_dc_differential, or the
// level the TCOEF table codes at position 0 when intra_dc_vlc_thr sends the
// DC there). Which scan an AC-predicted block uses follows from the DC
// prediction direction, so the reconstructed DC of every intra block is kept
// (7.4.3.1), for the input and, while values are applied, for the output: a
// changed DC or quantiser can turn the direction, and the block is then coded
// with the scan the output's decoder will use.
//
// Applying: a block the document changes is coded anew with the VOP's TCOEF
// table, each event with the shortest of its table code and the three escape
// modes (7.4.1.3); levels beyond +-2047 clamp. A block that becomes empty
// leaves the coded block pattern (mcbpc and cbpy are coded anew), and a block
// that was not coded and is given levels enters it; a B-VOP macroblock keeps
// its pattern (cbpb is only there while it is not zero, and dbquant with it).
// Quantisers are coded as the change against the output's running quantiser
// (dquant +-1/+-2, dbquant 0/+-2), the nearest one where the document's value
// is out of reach.
#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "codec/mpeg4/mpeg4_layer.h"
#include "codec/mpeg4/mpeg4_rvlc_tables.h"
#include "codec/mpeg4/mpeg4_tables.h"
#include "util/error.h"

namespace zarvo::mpeg4 {
namespace {

constexpr int32_t kLevelMax = 2047;   // escape type 3: 12-bit level
constexpr int32_t kDcDiffMax = 4095;  // dct_dc_size 12

// ISO/IEC 14496-2 Table 7-1: dc_scaler.
int dc_scaler(int qp, bool luma) {
  if (qp < 5) return 8;
  if (luma) return qp < 9 ? 2 * qp : qp < 25 ? qp + 8 : 2 * qp - 16;
  return qp < 25 ? (qp + 13) / 2 : qp - 6;
}

// "//": integer division rounded to the nearest, halves away from zero.
int round_div(int a, int b) { return a >= 0 ? (a + b / 2) / b : -((-a + b / 2) / b); }

const uint8_t* scan_of(bool alt_vertical, bool intra, bool ac_pred, bool from_top) {
  if (alt_vertical) return kAltVerticalScan.data();
  if (intra && ac_pred) return from_top ? kAltHorizontalScan.data() : kAltVerticalScan.data();
  return kZigzagScan.data();
}

// dct_dc_size (Table B-13 / B-14), dct_dc_differential and, above size 8,
// the marker bit.
void write_dc(BitWriter& w, bool luma, int diff) {
  const int size = diff ? 32 - __builtin_clz(static_cast<unsigned>(std::abs(diff))) : 0;
  const VLCCode& c = (luma ? kDcSizeLum : kDcSizeChrom)[static_cast<size_t>(size)];
  w.write(c.len, c.code);
  if (size) {
    w.write(size, static_cast<uint32_t>(diff < 0 ? diff + (1 << size) - 1 : diff));
    if (size > 8) w.write(1, 1);
  }
}

// True when the document's block g (raster order) gives every level as the
// input codes it (lv, in scan order) or leaves it out. Mostly it gives them
// all as they are: the first loop, one comparison a level, sees to that.
bool same_levels(const int32_t* g, const uint8_t* scan, const int16_t* lv) {
  int i = 0;
#pragma GCC unroll 8
  for (; i < 64; ++i)
    if (g[scan[i]] != lv[i]) break;
  for (; i < 64; ++i) {
    const int32_t v = g[scan[i]];
    if (v != lv[i] && v != fv::kNone) return false;
  }
  return true;
}

bool any_level(const int16_t* lv, int first) {
  for (int i = first; i < 64; ++i)
    if (lv[i]) return true;
  return false;
}

// Holds a value to +-limit; true when it had to.
bool hold(int32_t& v, int32_t limit) {
  if (v > limit || v < -limit) {
    v = v > 0 ? limit : -limit;
    return true;
  }
  return false;
}

// The document's value v of a level the input codes as in, coded in the
// same form (TCOEF event or dct_dc_differential) when same_form: only a
// changed value is held, since every value the input codes (a damaged
// stream's escape of -2048 among them) can be coded again as it was.
bool hold_changed(int32_t& v, int32_t in, bool same_form, int32_t limit) {
  return (v != in || !same_form) && hold(v, limit);
}

}  // namespace

void Mpeg4Layer::DcModel::reset(int w, int h, int bits_per_pixel) {
  mbw = w;
  mbh = h;
  unavailable = 1 << (bits_per_pixel + 2);
  dc_max = (1 << (bits_per_pixel + 3)) - 1;
  owner.assign(static_cast<size_t>(w) * h, -1);
  for (auto& model : f) {
    model[0].assign(static_cast<size_t>(w) * h * 4, 0);
    model[1].assign(static_cast<size_t>(w) * h, 0);
    model[2].assign(static_cast<size_t>(w) * h, 0);
  }
}

bool Mpeg4Layer::DcModel::predict(int model, int x, int y, int n, int packet, int scaler, int* diff, bool hold_range,
                                  bool* held) {
  const int c = n < 4 ? 0 : n - 3;
  const int stride = c ? mbw : 2 * mbw;
  const int bx = c ? x : 2 * x + (n & 1), by = c ? y : 2 * y + (n >> 1);
  std::vector<int32_t>& plane = f[model][c];
  // A block outside the VOP, of another video packet or of a macroblock
  // that is not intra predicts 2^(bits_per_pixel + 2).
  const auto at = [&](int X, int Y) -> int32_t {
    if (X < 0 || Y < 0) return unavailable;
    const int mx = c ? X : X >> 1, my = c ? Y : Y >> 1;
    if (owner[static_cast<size_t>(my) * mbw + mx] != packet) return unavailable;
    return plane[static_cast<size_t>(Y) * stride + X];
  };
  const int32_t fa = at(bx - 1, by), fb = at(bx - 1, by - 1), fc = at(bx, by - 1);
  const bool top = std::abs(fa - fb) < std::abs(fb - fc);
  const int pred = round_div(top ? fc : fa, scaler);
  int qf = pred + *diff;
  const size_t at_block = static_cast<size_t>(by) * stride + bx;
  // Damaged input can make the chain of differences run away: held far
  // beyond any real DC so that the products stay in range.
  const auto recorded = [&] { return std::clamp(qf, -(1 << 16), 1 << 16) * scaler; };
  // The reconstructed DC lies in 0 .. 2^(bits_per_pixel + 3) - 1. Only a DC
  // that the output reconstructs otherwise than the input (its differential,
  // its dc_scaler or its predictor changed) is held there: a damaged
  // stream's DC, out of range as coded and untouched, keeps its code.
  const int qf_max = dc_max / scaler;
  if (hold_range && (qf < 0 || qf > qf_max) && (model == 0 || recorded() != f[0][c][at_block])) {
    qf = std::clamp(qf, 0, qf_max);
    *diff = qf - pred;
    if (held) *held = true;
  }
  plane[at_block] = recorded();
  return top;
}

void Mpeg4Layer::blocks_start_picture(StreamState& s) {
  const bool partitioned = data_partitioned_ && vop_type_ != VOP_B;
  qdct_export_ = s.qdct != nullptr;
  qdct_apply_ = s.tp.writer && s.apply_qdct && s.in_qdct;
  quant_out_ = s.tp.writer && s.apply_qscale && s.in_qs;
  part_apply_ = partitioned && (qdct_apply_ || quant_out_);
  rvlc_texture_ = partitioned && reversible_vlc_;
  mixed_dc_ = partitioned && intra_dc_vlc_thr_ != 0 && intra_dc_vlc_thr_ != 7;
  ahead_ok_ = false;
  if (part_apply_ && mixed_dc_) ahead_.reserve(static_cast<size_t>(s.mb_num));
  levels_ = qdct_export_ || qdct_apply_ || quant_out_;
  hooks_off_ = false;
  packet_ = 0;
  qs_clamped_ = qdct_clamped_ = qdct_uncoded_ = 0;
  if (levels_) dc_.reset(s.mb_width, s.mb_height, bits_per_pixel_);
  // Room for as many blocks as the largest picture so far coded, so that
  // the grid is not moved while it grows.
  if (qdct_export_) s.qdct->reserve(std::min<int64_t>(most_blocks_, 6 * static_cast<int64_t>(s.mb_num)));
  s.qs_slice = s.qs_mb = 0;
  bool clamped = false;
  const int q = slice_quant_out(s, vop_quant_, &clamped);
  slice_quant_commit(s, vop_quant_, q, clamped);
  if (q != vop_quant_ && quant_pb_valid_ && s.tp.writer) {
    // vop_quant anew, then the vector codes that end the VOP header.
    BitWriter& w = *s.tp.writer;
    w = quant_pb_;
    w.write(quant_precision_, static_cast<uint32_t>(q));
    s.fcode_pb = w;
    if (vop_type_ != VOP_I) w.write(3, static_cast<uint32_t>(s.out_f_code));
    if (vop_type_ == VOP_B) w.write(3, static_cast<uint32_t>(s.out_b_code));
  }
}

int Mpeg4Layer::slice_quant_out(const StreamState& s, int read, bool* clamped) const {
  *clamped = false;
  if (!quant_out_) return read;
  const std::vector<int32_t>& v = s.in_qs->slice.v;
  int32_t out = read;
  if (static_cast<size_t>(s.qs_slice) < v.size() && v[static_cast<size_t>(s.qs_slice)] != fv::kNone)
    out = v[static_cast<size_t>(s.qs_slice)];
  const int32_t max_q = (1 << quant_precision_) - 1;
  if (out < 1 || out > max_q) {
    out = std::clamp<int32_t>(out, 1, max_q);
    *clamped = true;
  }
  return out;
}

void Mpeg4Layer::slice_quant_commit(StreamState& s, int read, int out, bool clamped) {
  if (s.qs) s.qs->slice.v.push_back(read);
  ++s.qs_slice;
  qs_clamped_ += clamped;
  qp_out_ = out;
}

int Mpeg4Layer::mb_quant(StreamState& s, const int* deltas, int n, int in_index) {
  const int max_q = (1 << quant_precision_) - 1;
  if (s.qs && !hooks_off_) {
    fv::IntGrid& g = s.qs->mb;
    if (int32_t* e = g.put(g.cell(0, s.mb_y, s.mb_x))) {
      *e = s.qscale;
      ++s.qs_mb;
    }
  }
  if (!quant_out_) {
    qp_out_ = s.qscale;
    return in_index;
  }
  // The document's quantiser, or (none given) the input's change.
  int target = std::clamp(qp_out_ + deltas[in_index], 1, max_q);
  if (!hooks_off_ && s.in_qs->has_mb) {
    const fv::IntGrid& g = s.in_qs->mb;
    if (const int32_t* e = g.at(g.cell(0, s.mb_y, s.mb_x)); e && *e != fv::kNone)
      target = static_cast<int>(std::clamp<int32_t>(*e, -1, max_q + 1));
  }
  int best = in_index, best_err = INT_MAX;
  for (int k = -1; k < n; ++k) {
    const int idx = k < 0 ? in_index : k;
    const int err = std::abs(std::clamp(qp_out_ + deltas[idx], 1, max_q) - target);
    if (err < best_err) {
      best_err = err;
      best = idx;
    }
  }
  if (best_err) ++qs_clamped_;
  qp_out_ = std::clamp(qp_out_ + deltas[best], 1, max_q);
  return best;
}

void Mpeg4Layer::write_quant(StreamState& s, const MbFields& f, bool b_vop) {
  BitWriter& w = *s.tp.writer;
  if (b_vop) {
    static constexpr VLCCode kDbquant[3] = {{0x0, 1, 0}, {0x2, 2, 1}, {0x3, 2, 2}};  // Table 6-32: 0, -2, +2
    const VLCCode& c = kDbquant[f.dquant_out];
    w.write(c.len, c.code);
  } else {
    w.write(2, static_cast<uint32_t>(f.dquant_out));
  }
}

template <bool kValue>
int Mpeg4Layer::dc_code(StreamState& s, int n, int* diff) {
  BitReader& gb = s.gb;
  const int size = (n < 4 ? vlcs_->f_dc_lum : vlcs_->f_dc_chrom).read(gb);
  if (size < 0) {
    log_msg(s.avctx, kLogError, "illegal dc vlc\n");
    return kErrInvalidData;
  }
  if constexpr (kValue) *diff = 0;
  if (size > 0) {
    if constexpr (kValue)
      *diff = gb.get_xbits(size);  // dct_dc_differential
    else
      gb.get_bits(size);
    if (size > 8) gb.check_marker(s.avctx, "dc marker bit");
  }
  return 0;
}

int Mpeg4Layer::read_dc(StreamState& s, int n, int* diff) { return dc_code<true>(s, n, diff); }

int Mpeg4Layer::skip_dc(StreamState& s, int n) { return dc_code<false>(s, n, nullptr); }

int Mpeg4Layer::read_levels(StreamState& s, BitReader& r, bool intra, int first, int16_t* lv) const {
  if (rvlc_texture_) return read_rvlc_levels(r, intra, first, lv, s.avctx, s.mb_x, s.mb_y);
  return read_tcoef_levels(r, *tcoef_[intra], first, lv, s.avctx, s.mb_x, s.mb_y);
}

void Mpeg4Layer::write_levels(BitWriter& w, bool intra, const int16_t* lv, int first) const {
  if (rvlc_texture_)
    write_rvlc_events(w, intra, lv, first);
  else
    write_tcoef_events(w, *tcoef_[intra], lv, first);
}

int Mpeg4Layer::read_block_levels(StreamState& s, bool intra, int first, int16_t* lv) {
  BitReader& gb = s.gb;
  BitReader r = gb;
  r.pb = nullptr;
  const int ret = read_levels(s, r, intra, first, lv);
  gb.index = std::min(r.index, static_cast<uint32_t>(gb.size_in_bits_plus8));
  return ret;
}

void Mpeg4Layer::export_levels(StreamState& s, int x, int y, int n, const uint8_t* scan, const int16_t* lv) {
  fv::IntGrid& g = *s.qdct;
  if (int32_t* e = g.put(g.address(n < 4 ? 0 : n - 3, y, x, n < 4 ? n : 0)))
    for (int i = 0; i < 64; ++i) e[scan[i]] = lv[i];
}

void Mpeg4Layer::levels_clamped(const StreamState& s, int x, int y, int n, const char* detail) {
  ++qdct_clamped_;
  log_msg(s.avctx, kLogWarning,
          "q_dct: frame %lld: levels of the block at plane %d row %d column %d clamped to the codable range%s\n",
          static_cast<long long>(s.picture_number), n < 4 ? 0 : n - 3, n < 4 ? 2 * y + (n >> 1) : y,
          n < 4 ? 2 * x + (n & 1) : x, detail);
}

int Mpeg4Layer::read_intra_block(StreamState& s, int n, bool coded, bool dc_vlc, bool dc_read, BlockBits& b) {
  BitReader& gb = s.gb;
  std::memset(b.lv, 0, sizeof b.lv);
  b.dc_start = b.dc_end = gb.index;
  if (dc_vlc && !dc_read) {
    int diff = 0;
    ZARVO_TRY(read_dc(s, n, &diff));
    b.lv[0] = static_cast<int16_t>(diff);
    b.dc_end = gb.index;
  }
  b.start = gb.index;
  if (coded) ZARVO_TRY(read_block_levels(s, true, dc_vlc ? 1 : 0, b.lv));
  b.end = gb.index;
  return 0;
}

const int32_t* Mpeg4Layer::doc_block(const StreamState& s, int n) const {
  const fv::IntGrid& g = *s.in_qdct;
  const int64_t cell = n < 4 ? g.cell(0, 2 * s.mb_y + (n >> 1), 2 * s.mb_x + (n & 1)) : g.cell(n - 3, s.mb_y, s.mb_x);
  return g.at(cell);
}

void Mpeg4Layer::finish_intra_mb(StreamState& s, const MbFields& f, bool ac_pred, bool dc_vlc, bool dc_vlc_out,
                                 int qp_in, int qp_out, BlockBits* b, bool export_only) {
  const int x = s.mb_x, y = s.mb_y;
  dc_.owner[static_cast<size_t>(y) * s.mb_width + x] = packet_;
  const uint8_t* scan_in[6];
  for (int n = 0; n < 6; ++n) {
    int dc = b[n].lv[0];
    const bool top = dc_.predict(0, x, y, n, packet_, dc_scaler(qp_in, n < 4), &dc, false, nullptr);
    scan_in[n] = scan_of(alt_vertical_, true, ac_pred, top);
  }
  if (qdct_export_ && !hooks_off_)
    for (int n = 0; n < 6; ++n) export_levels(s, x, y, n, scan_in[n], b[n].lv);
  if (export_only || (!qdct_apply_ && !quant_out_)) return;

  // The output: the document's levels over the input's, in the scan the
  // output's decoder will use.
  int16_t out[6][64];
  bool changed[6];
  int cbp_out = 0;
  bool any = f.dquant_out != f.dquant_in;
  for (int n = 0; n < 6; ++n) {
    const int32_t* g = applied_block(s, n);
    // Mostly the document gives the input's levels: a raster block is then
    // built only where the output's scan differs from the input's.
    const bool same = !g || same_levels(g, scan_in[n], b[n].lv);
    int32_t raster[64];
    bool clamped = false;
    int dc = b[n].lv[0];
    if (same) {
      if (g && g[0] != fv::kNone) {
        int32_t v = g[0];
        clamped = hold_changed(v, dc, dc_vlc == dc_vlc_out, dc_vlc_out ? kDcDiffMax : kLevelMax);
        dc = v;
      }
    } else {
      for (int i = 0; i < 64; ++i) raster[scan_in[n][i]] = b[n].lv[i];
      for (int k = 0; k < 64; ++k) {
        if (g[k] == fv::kNone) continue;
        const int32_t in = raster[k];
        raster[k] = g[k];
        clamped |=
            hold_changed(raster[k], in, k != 0 || dc_vlc == dc_vlc_out, k == 0 && dc_vlc_out ? kDcDiffMax : kLevelMax);
      }
      dc = raster[0];
    }
    bool dc_held = false;
    const bool top = dc_.predict(1, x, y, n, packet_, dc_scaler(qp_out, n < 4), &dc, true, &dc_held);
    if (clamped || dc_held) levels_clamped(s, x, y, n, dc_held ? " (its DC to the range of the reconstructed DC)" : "");
    // Every scan starts at the DC.
    const uint8_t* scan = scan_of(alt_vertical_, true, ac_pred, top);
    if (same && scan == scan_in[n]) {
      std::memcpy(out[n], b[n].lv, sizeof out[n]);
    } else {
      if (same)
        for (int i = 0; i < 64; ++i) raster[scan_in[n][i]] = b[n].lv[i];
      for (int i = 1; i < 64; ++i) out[n][i] = static_cast<int16_t>(raster[scan[i]]);
    }
    out[n][0] = static_cast<int16_t>(dc);
    if (any_level(out[n], dc_vlc_out ? 1 : 0)) cbp_out |= 1 << (5 - n);
    changed[n] = dc_vlc_out != dc_vlc || std::memcmp(out[n], b[n].lv, sizeof out[n]) != 0;
    any |= changed[n];
  }
  any |= cbp_out != f.cbp;
  if (!any) return;

  // mcbpc, ac_pred_flag, cbpy, dquant, dct_type, then the blocks.
  const BitReader& gb = s.gb;
  BitWriter& w = *s.tp.writer;
  copy_bits(w, gb, s.copied_to, f.mcbpc);
  const int sym = f.type * 4 + (cbp_out & 3);
  const VLCCode& mc = f.p_table ? kMcbpcInter[static_cast<size_t>(sym)] : kMcbpcIntra[static_cast<size_t>(sym - 12)];
  w.write(mc.len, mc.code);
  copy_bits(w, gb, f.after_mcbpc, f.cbpy);
  const VLCCode& cy = kCbpy[static_cast<size_t>(cbp_out >> 2)];
  w.write(cy.len, cy.code);
  copy_bits(w, gb, f.after_cbpy, f.dquant);
  if (f.dquant_in >= 0) write_quant(s, f, false);
  copy_bits(w, gb, f.after_dquant, b[0].dc_start);
  for (int n = 0; n < 6; ++n) {
    const bool coded = (cbp_out >> (5 - n)) & 1;
    if (!changed[n]) {
      copy_bits(w, gb, b[n].dc_start, b[n].end);
      continue;
    }
    if (dc_vlc_out) {
      if (dc_vlc && out[n][0] == b[n].lv[0])
        copy_bits(w, gb, b[n].dc_start, b[n].dc_end);
      else
        write_dc(w, n < 4, out[n][0]);
    }
    if (coded) write_levels(w, true, out[n], dc_vlc_out ? 1 : 0);
  }
  s.copied_to = b[5].end;
}

int Mpeg4Layer::pattern_out(StreamState& s, int cbp_in, bool dc_apart) {
  if (!qdct_apply_ || hooks_off_) return cbp_in;
  int out = 0;
  for (int n = 0; n < 6; ++n) {
    const int bit = 1 << (5 - n);
    const int32_t* g = doc_block(s, n);
    if (!g) {
      out |= cbp_in & bit;
      continue;
    }
    // A level the document does not give is the input's: not zero, as far
    // as the pattern goes, in a coded block.
    bool nz = false;
    for (int k = dc_apart ? 1 : 0; k < 64 && !nz; ++k) nz = g[k] == fv::kNone ? (cbp_in & bit) != 0 : g[k] != 0;
    if (nz) out |= bit;
  }
  return out;
}

void Mpeg4Layer::write_inter_header(StreamState& s, const MbFields& f, int cbp_out, uint32_t after_header,
                                    bool dct_type_in) {
  if (!s.tp.writer || (cbp_out == f.cbp && f.dquant_out == f.dquant_in)) return;
  const BitReader& gb = s.gb;
  BitWriter& w = *s.tp.writer;
  copy_bits(w, gb, s.copied_to, f.mcbpc);
  const VLCCode& mc = kMcbpcInter[static_cast<size_t>(f.type * 4 + (cbp_out & 3))];
  w.write(mc.len, mc.code);
  copy_bits(w, gb, f.after_mcbpc, f.cbpy);  // mcsel
  const VLCCode& cy = kCbpy[static_cast<size_t>(15 - (cbp_out >> 2))];
  w.write(cy.len, cy.code);
  copy_bits(w, gb, f.after_cbpy, f.dquant);
  if (f.dquant_in >= 0) write_quant(s, f, false);
  if (interlaced_) {
    // dct_type is there while the pattern is not zero.
    if (dct_type_in && cbp_out)
      copy_bits(w, gb, f.after_dquant, after_header);
    else if (!dct_type_in && cbp_out)
      w.write(1, 0);  // frame DCT
  }
  s.copied_to = after_header;
}

int Mpeg4Layer::inter_block(StreamState& s, int n, bool coded_in, bool coded_out) {
  BitReader& gb = s.gb;
  const uint32_t start = gb.index;
  // A block the input does not code reads and exports nothing; it is applied
  // only where the document gives it or the output's pattern codes it.
  if (!coded_in && (!qdct_apply_ || hooks_off_ || (!coded_out && !doc_block(s, n)))) return 0;
  int16_t lv[64] = {};
  if (coded_in) ZARVO_TRY(read_block_levels(s, false, 0, lv));
  const uint8_t* scan = alt_vertical_ ? kAltVerticalScan.data() : kZigzagScan.data();
  const int plane = n < 4 ? 0 : n - 3;
  if (qdct_export_ && coded_in && !hooks_off_) export_levels(s, s.mb_x, s.mb_y, n, scan, lv);
  if (!qdct_apply_ || hooks_off_) return 0;
  const int32_t* g = doc_block(s, n);
  if (!g && coded_out == coded_in) return 0;
  // Mostly the document gives the input's levels: no raster block then.
  const bool same = !g || same_levels(g, scan, lv);
  bool clamped = false;
  int16_t out[64];
  if (same) {
    std::memcpy(out, lv, sizeof out);
  } else {
    int32_t raster[64];
    for (int i = 0; i < 64; ++i) raster[scan[i]] = lv[i];
    for (int k = 0; k < 64; ++k)
      if (g[k] != fv::kNone) {
        const int32_t in = raster[k];
        raster[k] = g[k];
        clamped |= hold_changed(raster[k], in, true, kLevelMax);
      }
    for (int i = 0; i < 64; ++i) out[i] = static_cast<int16_t>(raster[scan[i]]);
  }
  const bool nz = any_level(out, 0);
  const int row = n < 4 ? 2 * s.mb_y + (n >> 1) : s.mb_y, col = n < 4 ? 2 * s.mb_x + (n & 1) : s.mb_x;
  if (coded_out != nz) {
    // The pattern could not follow (a B-VOP macroblock keeps its cbpb).
    if (nz)
      log_msg(s.avctx, kLogWarning,
              "q_dct: frame %lld: the block at plane %d row %d column %d is not coded in the input and its macroblock "
              "cannot code it; its levels are not applied\n",
              static_cast<long long>(s.picture_number), plane, row, col);
    else
      log_msg(s.avctx, kLogWarning,
              "q_dct: frame %lld: the block at plane %d row %d column %d has only zero levels, which its macroblock "
              "cannot code; keeping its input coding\n",
              static_cast<long long>(s.picture_number), plane, row, col);
    return 0;
  }
  if (clamped) levels_clamped(s, s.mb_x, s.mb_y, n, "");
  if (coded_out == coded_in && (same || std::memcmp(out, lv, sizeof out) == 0)) return 0;
  BitWriter& w = *s.tp.writer;
  copy_bits(w, gb, s.copied_to, start);
  if (coded_out) write_levels(w, false, out, 0);
  s.copied_to = gb.index;
  return 0;
}

int Mpeg4Layer::partition_dcs(StreamState& s, PartMb& mb) {
  BitReader& gb = s.gb;
  for (int n = 0; n < 6; ++n) {
    mb.dc_start[n] = gb.index;
    int diff = 0;
    ZARVO_TRY(read_dc(s, n, &diff));
    mb.dc_end[n] = gb.index;
    if (mb.predicted) continue;  // settled from the read-ahead
    mb.dc[n] = static_cast<int16_t>(diff);
    mb.dc_out[n] = mb.dc[n];
  }
  // With intra_dc_vlc_thr 1..6 some macroblocks have their DCs in the
  // texture: the DCs of every macroblock are predicted there, in macroblock
  // order, unless the packet was read ahead.
  if (!levels_ || mb.predicted || mixed_dc_) return 0;
  const int x = mb.mb_x, y = mb.mb_y;
  dc_.owner[static_cast<size_t>(y) * s.mb_width + x] = packet_;
  for (int n = 0; n < 6; ++n) {
    int d = mb.dc[n];
    mb.top_in[n] = dc_.predict(0, x, y, n, packet_, dc_scaler(mb.qp, n < 4), &d, false, nullptr);
  }
  mb.predicted = true;
  if (!part_apply_) return 0;
  for (int n = 0; n < 6; ++n) {
    const int32_t* g = applied_block(s, n);
    if (partition_dc_out(mb, n, g, mb.dc[n], true, kDcDiffMax)) dc_clamped(s, mb, n);
  }
  return 0;
}

bool Mpeg4Layer::partition_dc_out(PartMb& mb, int n, const int32_t* g, int32_t in, bool same_form, int32_t limit,
                                  int* dc_out) {
  int32_t d = g && g[0] != fv::kNone ? g[0] : in;
  const bool held = hold_changed(d, in, same_form, limit);
  int dc = d;
  bool range = false;
  mb.top_out[n] = dc_.predict(1, mb.mb_x, mb.mb_y, n, packet_, dc_scaler(mb.qp_out, n < 4), &dc, true, &range);
  mb.dc_out[n] = static_cast<int16_t>(dc);
  if (dc_out) *dc_out = dc;
  return held || range;
}

void Mpeg4Layer::dc_clamped(const StreamState& s, const PartMb& mb, int n) {
  const int x = mb.mb_x, y = mb.mb_y;
  ++qdct_clamped_;
  log_msg(s.avctx, kLogWarning,
          "q_dct: frame %lld: the DC of the block at plane %d row %d column %d clamped to the codable range\n",
          static_cast<long long>(s.picture_number), n < 4 ? 0 : n - 3, n < 4 ? 2 * y + (n >> 1) : y,
          n < 4 ? 2 * x + (n & 1) : x);
}

namespace {
bool dcs_changed(const int16_t* a, const int16_t* b) { return std::memcmp(a, b, 6 * sizeof(int16_t)) != 0; }
}  // namespace

bool Mpeg4Layer::dcs_recoded(const PartMb& mb) {
  return mb.dc_vlc != mb.dc_vlc_out || (mb.dc_vlc && dcs_changed(mb.dc, mb.dc_out));
}

void Mpeg4Layer::write_partition_dcs(StreamState& s, const PartMb& mb) {
  if (!mb.dc_vlc && !mb.dc_vlc_out) return;
  BitWriter& w = *s.tp.writer;
  if (mb.dc_vlc_out)
    for (int n = 0; n < 6; ++n) {
      if (mb.dc_vlc && mb.dc_out[n] == mb.dc[n])
        copy_bits(w, s.gb, mb.dc_start[n], mb.dc_end[n]);
      else
        write_dc(w, n < 4, mb.dc_out[n]);
    }
  // The input's DC codes, if any, are replaced (or dropped: the output codes
  // the DCs in the texture).
  if (mb.dc_vlc) s.copied_to = mb.dc_end[5];
}

void Mpeg4Layer::partition_write_a(StreamState& s, const PartMb& mb, bool intra_vop) {
  if (!s.tp.writer) return;
  const BitReader& gb = s.gb;
  BitWriter& w = *s.tp.writer;
  const MbFields& f = mb.f;
  const int sym = mb.type * 4 + (mb.cbp_out & 3);
  if (!intra_vop) {
    if ((mb.cbp_out & 3) == (mb.cbp & 3)) return;
    copy_bits(w, gb, s.copied_to, f.mcbpc);
    const VLCCode& mc = kMcbpcInter[static_cast<size_t>(sym)];
    w.write(mc.len, mc.code);
    s.copied_to = f.after_mcbpc;
    return;
  }
  if ((mb.cbp_out & 3) == (mb.cbp & 3) && f.dquant_out == f.dquant_in && !dcs_recoded(mb)) return;
  copy_bits(w, gb, s.copied_to, f.mcbpc);
  const VLCCode& mc = kMcbpcIntra[static_cast<size_t>(sym - 12)];
  w.write(mc.len, mc.code);
  if (f.dquant_in >= 0) write_quant(s, f, false);
  s.copied_to = f.after_dquant;
  write_partition_dcs(s, mb);
}

void Mpeg4Layer::partition_write_b(StreamState& s, const PartMb& mb, bool intra_vop) {
  if (!s.tp.writer) return;
  const BitReader& gb = s.gb;
  BitWriter& w = *s.tp.writer;
  const MbFields& f = mb.f;
  const bool intra = mb.type >= 3;
  const bool dcs = !intra_vop && intra && dcs_recoded(mb);
  if ((mb.cbp_out >> 2) == (mb.cbp >> 2) && f.dquant_out == f.dquant_in && !dcs) return;
  copy_bits(w, gb, s.copied_to, f.cbpy);
  const VLCCode& cy = kCbpy[static_cast<size_t>(intra ? mb.cbp_out >> 2 : 15 - (mb.cbp_out >> 2))];
  w.write(cy.len, cy.code);
  s.copied_to = f.after_cbpy;
  if (intra_vop) return;
  if (f.dquant_in >= 0) write_quant(s, f, false);
  s.copied_to = f.after_dquant;
  if (intra) write_partition_dcs(s, mb);
}

int Mpeg4Layer::partition_intra_texture(StreamState& s, PartMb& mb) {
  const int x = mb.mb_x, y = mb.mb_y;
  BlockBits b[6];
  for (int n = 0; n < 6; ++n) {
    ZARVO_TRY(read_intra_block(s, n, (mb.cbp >> (5 - n)) & 1, mb.dc_vlc, true, b[n]));
    if (mb.dc_vlc) b[n].lv[0] = mb.dc[n];
  }
  if (!mb.predicted) {
    // The DCs are the first TCOEF levels (intra_dc_vlc_thr 7): predicted now.
    dc_.owner[static_cast<size_t>(y) * s.mb_width + x] = packet_;
    for (int n = 0; n < 6; ++n) {
      int d = b[n].lv[0];
      mb.top_in[n] = dc_.predict(0, x, y, n, packet_, dc_scaler(mb.qp, n < 4), &d, false, nullptr);
      mb.dc_out[n] = b[n].lv[0];
    }
    if (part_apply_)
      for (int n = 0; n < 6; ++n) {
        const int32_t* g = applied_block(s, n);
        qdct_clamped_ += partition_dc_out(mb, n, g, b[n].lv[0], true, kLevelMax);
      }
    mb.predicted = true;
  }
  const uint8_t* scan_in[6];
  for (int n = 0; n < 6; ++n) scan_in[n] = scan_of(alt_vertical_, true, mb.ac_pred, mb.top_in[n]);
  if (qdct_export_ && !hooks_off_)
    for (int n = 0; n < 6; ++n) export_levels(s, x, y, n, scan_in[n], b[n].lv);
  if (!part_apply_) return 0;
  const BitReader& gb = s.gb;
  const int first_in = mb.dc_vlc ? 1 : 0, first = mb.dc_vlc_out ? 1 : 0;
  for (int n = 0; n < 6; ++n) {
    int32_t raster[64];
    for (int i = 0; i < 64; ++i) raster[scan_in[n][i]] = b[n].lv[i];
    const int32_t* g = applied_block(s, n);
    bool clamped = false;
    if (g)
      for (int k = 1; k < 64; ++k)
        if (g[k] != fv::kNone) {
          const int32_t in = raster[k];
          raster[k] = g[k];
          clamped |= hold_changed(raster[k], in, true, kLevelMax);
        }
    raster[0] = mb.dc_out[n];
    const uint8_t* scan = scan_of(alt_vertical_, true, mb.ac_pred, mb.top_out[n]);
    int16_t out[64];
    for (int i = 0; i < 64; ++i) out[i] = static_cast<int16_t>(raster[scan[i]]);
    const bool coded_in = (mb.cbp >> (5 - n)) & 1, coded_out = (mb.cbp_out >> (5 - n)) & 1;
    const bool nz = any_level(out, first);
    const int plane = n < 4 ? 0 : n - 3, row = n < 4 ? 2 * y + (n >> 1) : y, col = n < 4 ? 2 * x + (n & 1) : x;
    if (clamped) levels_clamped(s, x, y, n, "");
    if (coded_out != nz) {
      // Only where a level the document does not give made the difference.
      log_msg(s.avctx, kLogWarning,
              "q_dct: frame %lld: the coded block pattern, coded ahead of the texture, could not follow the levels of "
              "the block at plane %d row %d column %d\n",
              static_cast<long long>(s.picture_number), plane, row, col);
      if (coded_out && !coded_in) {
        // Coded with one level, the smallest change the pattern allows.
        int16_t one[64] = {};
        one[63] = 1;
        BitWriter& w = *s.tp.writer;
        copy_bits(w, gb, s.copied_to, b[n].start);
        write_levels(w, true, one, first);
        s.copied_to = b[n].end;
      } else if (!coded_out && coded_in) {
        BitWriter& w = *s.tp.writer;
        copy_bits(w, gb, s.copied_to, b[n].start);
        s.copied_to = b[n].end;
      }
      continue;
    }
    if (coded_out == coded_in && first == first_in &&
        std::memcmp(out + first, b[n].lv + first, sizeof(int16_t) * (64 - first)) == 0)
      continue;
    BitWriter& w = *s.tp.writer;
    copy_bits(w, gb, s.copied_to, b[n].start);
    if (coded_out) write_levels(w, true, out, first);
    s.copied_to = b[n].end;
  }
  return 0;
}

void Mpeg4Layer::partition_settle_intra(StreamState& s, PartMb& mb, const AheadMb& a) {
  const int x = mb.mb_x, y = mb.mb_y;
  dc_.owner[static_cast<size_t>(y) * s.mb_width + x] = packet_;
  for (int n = 0; n < 6; ++n) {
    mb.dc[n] = a.lv[n][0];
    int d = mb.dc[n];
    mb.top_in[n] = dc_.predict(0, x, y, n, packet_, dc_scaler(mb.qp, n < 4), &d, false, nullptr);
  }
  int cbp_out = 0;
  for (int n = 0; n < 6; ++n) {
    const int32_t* g = applied_block(s, n);
    int dc = 0;
    if (partition_dc_out(mb, n, g, mb.dc[n], mb.dc_vlc == mb.dc_vlc_out, mb.dc_vlc_out ? kDcDiffMax : kLevelMax, &dc))
      dc_clamped(s, mb, n);
    // The output's pattern: the block codes TCOEF events while one of the
    // levels coded there (the DC among them when the output codes it there)
    // is not zero; a level the document does not give is the input's.
    bool nz = !mb.dc_vlc_out && dc != 0;
    const uint8_t* scan = scan_of(alt_vertical_, true, a.ac_pred, mb.top_in[n]);
    for (int i = 1; i < 64 && !nz; ++i) {
      const int k = scan[i];
      nz = g && g[k] != fv::kNone ? g[k] != 0 : a.lv[n][i] != 0;
    }
    if (nz) cbp_out |= 1 << (5 - n);
  }
  mb.cbp_out = static_cast<uint8_t>(cbp_out);
  mb.predicted = true;
}

void Mpeg4Layer::uncoded_mb(StreamState& s) {
  if (!qdct_apply_ || hooks_off_) return;
  for (int n = 0; n < 6; ++n)
    if (const int32_t* g = doc_block(s, n))
      for (int k = 0; k < 64; ++k)
        if (g[k] != fv::kNone && g[k]) {
          ++qdct_uncoded_;
          break;
        }
}

void Mpeg4Layer::blocks_end_picture(StreamState& s) {
  if (s.qdct) {
    int64_t coded = 0;
    for (int64_t i = 0; i < s.qdct->cells(); ++i) coded += s.qdct->at(i) != nullptr;
    most_blocks_ = std::max(most_blocks_, coded);
  }
  if (qdct_uncoded_)
    log_msg(s.avctx, kLogWarning,
            "q_dct: frame %lld: %d blocks with levels lie in macroblocks that code no blocks (not coded or "
            "skipped); their levels are not applied\n",
            static_cast<long long>(s.picture_number), qdct_uncoded_);
  qdct_uncoded_ = 0;
  const uint64_t clamped = static_cast<uint64_t>(qs_clamped_) + static_cast<uint64_t>(qdct_clamped_);
  s.avctx->glitch_values_clamped += clamped;
  if (qs_clamped_)
    log_msg(s.avctx, kLogWarning,
            "qscale: frame %lld: %d quantisers could not be coded as given (the picture and packet quantisers hold "
            "1 to %d, a macroblock changes by dquant +-1/+-2 or dbquant 0/+-2); the nearest were coded\n",
            static_cast<long long>(s.picture_number), qs_clamped_, (1 << quant_precision_) - 1);
  qs_clamped_ = qdct_clamped_ = 0;
}

}  // namespace zarvo::mpeg4
