#include "codec/mpeg4/h263_mb.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <vector>

#include "codec/mpeg4/driver.h"
#include "codec/mpeg4/h263_tables.h"
#include "codec/mpeg4/shared_motion.h"
#include "util/log.h"

namespace zarvo::h263 {
namespace {

// One-level lookup of Table 16 codes with their sign bit: the entry of the
// next 14 bits gives the bits to consume (code + sign, or the 7-bit ESCAPE),
// so each coefficient costs one read (and one copy when re-writing).
struct TcoefFast {
  uint8_t len;  // 0: no code has this prefix
  uint8_t run;
  uint8_t last;
  uint8_t escape;
};
constexpr int kTcoefFastBits = 14;
struct FastTable {
  std::array<TcoefFast, 1u << kTcoefFastBits> e;
  // The same prefixes' Table 16 symbol | sign bit << 7 (read only when levels are kept).
  std::array<uint8_t, 1u << kTcoefFastBits> sym;
};

// `aic`: RUN as Table I.2 gives it (INTRA blocks of advanced intra coding).
FastTable make_fast(bool aic) {
  {
    FastTable t;
    t.e.fill(TcoefFast{});
    t.sym.fill(0);
    for (const VLCCode& c : tcoef_codes()) {
      const bool esc = c.sym == mpeg4::kTcoefEscape;
      const int len = esc ? c.len : c.len + 1;
      const uint32_t prefix = esc ? c.code : c.code << 1;
      for (uint32_t sign = 0; sign < (esc ? 1u : 2u); ++sign) {
        const uint32_t first = (prefix | sign) << (kTcoefFastBits - len);
        for (uint32_t j = 0; j < (1u << (kTcoefFastBits - len)); ++j) {
          TcoefFast& e = t.e[first + j];
          e.len = static_cast<uint8_t>(len);
          e.escape = esc;
          if (!esc) {
            e.run = (aic ? kAicTable : kTcoefTable)[static_cast<size_t>(c.sym)].run;
            e.last = kTcoefTable[static_cast<size_t>(c.sym)].last;
            t.sym[first + j] = static_cast<uint8_t>(c.sym | (sign << 7));
          }
        }
      }
    }
    return t;
  }
}

const FastTable& tcoef_fast(bool aic) {
  if (aic) {
    static const FastTable table_i2 = make_fast(true);
    return table_i2;
  }
  static const FastTable table16 = make_fast(false);
  return table16;
}

// Annex T.4: with modified quantization an escaped LEVEL of -128 is
// followed by EXTENDED-LEVEL, 11 bits: the 5 least significant bits, then
// the 6 most significant (sign included). Levels it codes: -1024..1023.
constexpr int kLevelMax = 127;
constexpr int kExtendedLevelMax = 1023;

// TCOEF of one block (5.4.2) from scan position `start` (1 after INTRADC).
// Table 16 codes mean what Table I.2 says for INTRA blocks of advanced
// intra coding (Annex I.3), and for an INTER block under Annex S.2 when
// Table 16's runs would take the block beyond 64 coefficients. With
// h.keep_levels the levels land in h.levels (raster order, through `scan`).
template <bool kStore>
bool decode_tcoef(StreamState& s, H263State& h, bool intra, const uint8_t* scan, const FastTable& fast) {
  BitReader& gb = s.gb;
  const bool aic = intra && h.ph.aic;
  const bool may_alt = !intra && h.ph.aiv;
  const int start = intra && !h.ph.aic ? 1 : 0;
  struct Event {
    int16_t sym;  // Table 16 symbol, -1 for an escape
    uint8_t run;  // escape: its RUN
    uint8_t neg;
    int16_t level;  // escape: its LEVEL
  };
  Event ev[kStore ? 64 : 1];
  int i = start, n = 0;
  for (;;) {
    if (n == 64) return false;
    const uint32_t bits = gb.show_bits(kTcoefFastBits);
    const TcoefFast& e = fast.e[bits];
    if (!e.len) return false;
    int last, run;
    if (e.escape) {
      // ESCAPE, LAST (1), RUN (6), LEVEL (8) in one read.
      const uint32_t v = gb.get_bits(7 + 1 + 6 + 8);
      last = static_cast<int>((v >> 14) & 1);
      run = static_cast<int>((v >> 8) & 63);
      int level = static_cast<int8_t>(v & 0xFF);
      if (level == -128 && h.ph.mq) {
        const int lo = static_cast<int>(gb.get_bits(5));
        level = gb.get_sbits(6) * 32 + lo;
      }
      if (kStore) ev[n] = Event{-1, static_cast<uint8_t>(run), 0, static_cast<int16_t>(level)};
    } else {
      gb.skip_bits(e.len);
      last = e.last;
      run = e.run;
      if (kStore)
        ev[n] = Event{static_cast<int16_t>(fast.sym[bits] & 127), 0, static_cast<uint8_t>(fast.sym[bits] >> 7), 0};
    }
    ++n;
    i += run;
    if (i > 63 && !may_alt) return false;
    ++i;
    if (last) break;
  }
  if (!kStore) return true;
  const bool alt = aic || (may_alt && i > 64);
  const auto& L = alt ? kAicTable : kTcoefTable;
  int pos = start;
  for (int k = 0; k < n; ++k) {
    const Event& x = ev[k];
    int level;
    if (x.sym < 0) {
      pos += x.run;
      level = x.level;
    } else {
      pos += L[static_cast<size_t>(x.sym)].run;
      level = L[static_cast<size_t>(x.sym)].level;
      if (x.neg) level = -level;
    }
    if (pos > 63) return false;
    h.levels[scan[pos]] = static_cast<int16_t>(level);
    ++pos;
  }
  return true;
}

// Writes the TCOEF events of the levels `lv` (raster order) from scan
// position `start`, with Table 16 (table 0) or Table I.2 (table 1) where
// it has the event, else ESCAPE (with EXTENDED-LEVEL under Annex T): the
// shortest code for every event. At least one level must be non-zero.
void write_tcoef(BitWriter& w, const int16_t* lv, const uint8_t* scan, int start, int table) {
  const TcoefCodes& T = tcoef_writer();
  const auto codes = tcoef_codes();
  int last_pos = 63;
  while (last_pos > start && !lv[scan[last_pos]]) --last_pos;
  int run = 0;
  for (int i = start; i <= last_pos; ++i) {
    const int v = lv[scan[i]];
    if (!v) {
      ++run;
      continue;
    }
    const int last = i == last_pos;
    const int a = v < 0 ? -v : v;
    const int sym = a <= kTcoefMaxLevel ? T.sym[table][last][run][a] : -1;
    if (sym >= 0) {
      const VLCCode& c = codes[static_cast<size_t>(sym)];
      w.write(c.len, c.code);
      w.write(1, v < 0);
    } else {
      w.write(7, 3);  // ESCAPE "0000 011"
      w.write(1, static_cast<uint32_t>(last));
      w.write(6, static_cast<uint32_t>(run));
      if (a <= kLevelMax) {
        w.write_signed(8, v);
      } else {
        w.write(8, 0x80);
        w.write(5, static_cast<uint32_t>(v) & 31);
        w.write_signed(6, v >> 5);
      }
    }
    run = 0;
  }
}

const char* const kPlaneName[3] = {"Y", "Cb", "Cr"};

// The q_dct hooks of block b after it was read (h.levels): export, or take
// the document's levels and, when re-writing, code the block anew in the
// place of its input bits (`saved`: the writer before them). `coded`: the
// block had TCOEF; returns whether it has TCOEF in the output (the coded
// block pattern follows).
bool block_hook(StreamState& s, H263State& h, int b, bool coded, bool intra, const uint8_t* scan,
                const BitWriter& saved) {
  const int plane = b < 4 ? 0 : b - 3;
  const int row = b < 4 ? 2 * s.mb_y + (b >> 1) : s.mb_y;
  const int col = b < 4 ? 2 * s.mb_x + (b & 1) : s.mb_x;
  const bool has_dc = intra && !h.ph.aic;  // INTRADC (5.4.1)
  if (s.qdct) {
    if (int32_t* e = s.qdct->put(s.qdct->cell(plane, row, col)))
      for (int k = 0; k < 64; ++k) e[k] = h.levels[k];
    return coded;
  }
  const int32_t* given = s.in_qdct ? s.in_qdct->at(s.in_qdct->cell(plane, row, col)) : nullptr;
  if (!given) return coded;
  // A level the document does not give keeps the bitstream's. INTRADC is
  // an 8-bit code of 1..254, or 255 for the level 128 (the code 128 is not
  // used, so 128 lands as 255); TCOEF levels are those ESCAPE codes.
  const int limit = h.ph.mq ? kExtendedLevelMax : kLevelMax;
  int16_t out[64];
  int clamped = 0;
  bool any_ac = false;
  for (int k = 0; k < 64; ++k) {
    const int32_t g = given[k];
    const int v = g == fv::kNone ? h.levels[k] : g;
    int c;
    if (has_dc && k == 0)
      c = v == 128 ? 255 : std::clamp(v, 1, 255);
    else
      c = std::clamp(v, -limit, limit);
    clamped += c != v;
    out[k] = static_cast<int16_t>(c);
    if (c && !(has_dc && k == 0)) any_ac = true;
  }
  if (clamped) {
    h.qdct_clamped += clamped;
    log_msg(s.avctx, kLogWarning,
            "q_dct: frame %lld: %d levels of the %s block at row %d column %d clamped to what the syntax codes "
            "(INTRADC 1..255, TCOEF levels -%d..%d)\n",
            static_cast<long long>(s.picture_number), clamped, kPlaneName[plane], row, col, limit, limit);
  }
  if (std::memcmp(out, h.levels, sizeof out) == 0) return coded;  // as read: its input coding stays
  std::memcpy(h.levels, out, sizeof out);
  if (!s.apply_qdct || !s.tp.writer) return any_ac;
  BitWriter w = saved;
  if (has_dc) w.write(8, static_cast<uint32_t>(out[0]));
  if (any_ac) write_tcoef(w, out, scan, has_dc ? 1 : 0, intra && h.ph.aic ? 1 : 0);
  *s.tp.writer = w;
  return any_ac;
}

// The scan of an INTRA block (Annex I.3: INTRA_MODE 1 predicts from the
// block above and scans alternate-horizontally, mode 2 from the left and
// alternate-vertically) or of any other block (zigzag).
const uint8_t* block_scan(bool intra, int intra_mode) {
  if (!intra || intra_mode == 0) return mpeg4::kZigzagScan.data();
  return intra_mode == 1 ? mpeg4::kAltHorizontalScan.data() : mpeg4::kAltVerticalScan.data();
}

// Six blocks (5.4): INTRADC for INTRA blocks without Annex I, then TCOEF of
// the coded ones. With the q_dct hooks, *out_cbp receives the coded block
// pattern the output has (the input's unless imported levels changed it).
bool decode_blocks(StreamState& s, H263State& h, int cbp, bool intra, int intra_mode, bool hooks, int* out_cbp) {
  const bool has_dc = intra && !h.ph.aic;
  const FastTable& fast = tcoef_fast(intra && h.ph.aic);
  if (!hooks) {
    for (int b = 0; b < 6; ++b) {
      if (has_dc) s.gb.skip_bits(8);  // INTRADC
      if ((cbp & (32 >> b)) && !decode_tcoef<false>(s, h, intra, nullptr, fast)) return false;
    }
    if (out_cbp) *out_cbp = cbp;
    return true;
  }
  const uint8_t* scan = block_scan(intra, intra_mode);
  const bool writer = s.tp.writer;
  int new_cbp = 0;
  for (int b = 0; b < 6; ++b) {
    const bool coded = cbp & (32 >> b);
    BitWriter saved;
    if (writer) saved = *s.tp.writer;
    std::memset(h.levels, 0, sizeof h.levels);
    if (has_dc) h.levels[0] = static_cast<int16_t>(s.gb.get_bits(8));  // INTRADC
    if (coded && !decode_tcoef<true>(s, h, intra, scan, fast)) return false;
    bool out_coded = coded;
    // A block the input does not code (and that has no INTRADC) is looked
    // at only on import: the document may give it levels.
    if (coded || has_dc || (s.in_qdct && !s.qdct)) out_coded = block_hook(s, h, b, coded, intra, scan, saved);
    if (out_coded) new_cbp |= 32 >> b;
  }
  if (out_cbp) *out_cbp = new_cbp;
  return true;
}

// Table T.1: the change of QUANT a DQUANT of "10" / "11" codes under
// modified quantization, by the QUANT before it.
int mq_change(int prior, int bit) {
  if (prior <= 1) return bit ? 1 : 2;
  if (prior <= 10) return bit ? 1 : -1;
  if (prior <= 20) return bit ? 2 : -2;
  if (prior <= 28) return bit ? 3 : -3;
  if (prior == 29) return bit ? 2 : -3;
  if (prior == 30) return bit ? 1 : -3;
  return bit ? -5 : -3;
}

// DQUANT (5.3.6, or Annex T.3) with the qscale hooks: the quantiser after
// it is exported, imported and re-coded as the differential against the
// output's quantiser before it, as closely as the syntax allows. Where the
// document gives no value the code is kept as read (its change applies to
// the output's quantiser).
void read_dquant(StreamState& s, H263State& h, bool hooks) {
  BitReader& gb = s.gb;
  const bool writer = hooks && s.apply_qscale && s.tp.writer;
  BitWriter saved;
  if (writer) saved = *s.tp.writer;
  // The code read: Table 12 (0..3), or Annex T's "10" / "11" (0 / 1) or absolute (-1, QUANT in `absolute`).
  int code, absolute = 0;
  if (h.ph.mq) {
    if (gb.get_bits1()) {
      code = static_cast<int>(gb.get_bits1());
    } else {
      code = -1;
      absolute = static_cast<int>(gb.get_bits(5));
    }
  } else {
    code = static_cast<int>(gb.get_bits(2));
  }
  const auto after = [&](int prior) {
    const int q = h.ph.mq ? (code < 0 ? absolute : prior + mq_change(prior, code)) : prior + mpeg4::kDquant[code];
    return std::clamp(q, 1, 31);
  };
  const int prior_in = h.quant_in, prior_out = h.quant_out;
  const int q = after(prior_in);
  h.quant_in = q;
  if (!hooks) {
    h.quant_out = q;  // a macroblock decoded again (damaged data): as read
    return;
  }
  if (s.qs) {
    if (int32_t* e = s.qs->mb.put(s.qs->mb.cell(0, s.mb_y, s.mb_x))) {
      *e = q;
      ++s.qs_mb;
    }
  }
  int32_t wanted = fv::kNone;
  if (s.in_qs && s.in_qs->has_mb) {
    const fv::IntGrid& g = s.in_qs->mb;
    if (const int32_t* e = g.at(g.cell(0, s.mb_y, s.mb_x))) wanted = *e;
  }
  if (wanted == fv::kNone) {
    h.quant_out = after(prior_out);
    return;
  }
  const int target = std::clamp<int32_t>(wanted, 1, 31);
  if (target == q && prior_out == prior_in) {
    h.quant_out = q;  // the chain is as read: the input's code stays
    if (wanted != target) ++h.qscale_clamped;
    return;
  }
  int out;
  BitWriter w = saved;
  if (h.ph.mq) {
    // The two-bit form where Table T.1 reaches the value, else the absolute one.
    if (prior_out + mq_change(prior_out, 0) == target) {
      w.write(2, 2);
    } else if (prior_out + mq_change(prior_out, 1) == target) {
      w.write(2, 3);
    } else {
      w.write(1, 0);
      w.write(5, static_cast<uint32_t>(target));
    }
    out = target;
  } else {
    // +-1 or +-2; no code keeps the quantiser, so an equal value moves by
    // one step (upwards unless the quantiser is 31).
    int d = std::clamp(target - prior_out, -2, 2);
    if (d == 0) d = prior_out < 31 ? 1 : -1;
    out = prior_out + d;
    static constexpr uint32_t kCode[5] = {1, 0, 0, 2, 3};  // d = -2, -1, (0), +1, +2
    w.write(2, kCode[d + 2]);
  }
  if (out != wanted) ++h.qscale_clamped;
  h.quant_out = out;
  if (writer) *s.tp.writer = w;
}

// Codes MCBPC and CBPY of the macroblock again for the coded block pattern
// `cbp` its blocks have in the output; the bits written between and after
// them (INTRA_MODE, MODB, CBPB, DQUANT, the vectors, the blocks) follow.
void recode_pattern(StreamState& s, H263State& h, const BitWriter& at_mcbpc, int32_t mcbpc_end, int32_t cbpy_start,
                    int32_t cbpy_end, int type, bool intra, bool inter_picture, int cbp) {
  BitWriter& w = *s.tp.writer;
  const int32_t end = w.bits_count();
  BitWriter flushed = w;
  flushed.flush();
  const int32_t base = mcbpc_end & ~7;
  const uint8_t* from = w.buf + (base >> 3);
  std::vector<uint8_t> bits(from, static_cast<const uint8_t*>(flushed.buf_ptr));
  bits.resize(bits.size() + kInputPadding, 0);
  BitReader r;
  if (r.init(bits.data(), static_cast<int>(bits.size() - kInputPadding)) < 0) return;
  const int cbpc = cbp & 3, cbpy = cbp >> 2;
  const int mcbpc = type == MB_INTER4V_Q ? 21 + cbpc : type * 4 + cbpc;
  const int cbpy_sym = !intra && !(h.ph.aiv && cbpc == 3) ? cbpy ^ 0xF : cbpy;
  BitWriter o = at_mcbpc;
  for (const VLCCode& c :
       inter_picture ? std::span<const VLCCode>(mpeg4::kMcbpcInter) : std::span<const VLCCode>(mpeg4::kMcbpcIntra))
    if (c.sym == mcbpc) o.write(c.len, c.code);
  mpeg4::copy_bits(o, r, static_cast<uint32_t>(mcbpc_end - base), static_cast<uint32_t>(cbpy_start - base));
  for (const VLCCode& c : mpeg4::kCbpy)
    if (c.sym == cbpy_sym) o.write(c.len, c.code);
  mpeg4::copy_bits(o, r, static_cast<uint32_t>(cbpy_end - base), static_cast<uint32_t>(end - base));
  w = o;
}

void record_info(StreamState& s, uint32_t flags) {
  if (!s.info_mb_type) return;
  char text[11];
  mpeg4::info_string(flags, text);
  s.info_mb_type->set(s.mb_y, s.mb_x, text, 10);
}

}  // namespace

// One macroblock; kHooks: the q_dct hooks run (levels are kept).
template <bool kHooks>
int decode_mb(StreamState& s, H263State& h) {
  BitReader& gb = s.gb;
  const Tables& t = tables();
  const bool inter_picture = h.ph.type == CodingType::P;
  // q_dct apply may change the coded block pattern: MCBPC and CBPY are then
  // coded again (the writer before MCBPC, where MCBPC ends and CBPY lies).
  constexpr bool hooks = kHooks;
  const bool fix = hooks && s.apply_qdct && s.in_qdct && s.tp.writer;
  std::optional<BitWriter> at_mcbpc;
  int32_t mcbpc_end = 0, cbpy_start = 0, cbpy_end = 0;
  int mcbpc;
  for (;;) {
    if (inter_picture && gb.get_bits1()) {
      // COD = 1: not coded; in a PB-frame the B macroblock is not coded either.
      mpeg4::mv_store_all(s, 0, 0);
      record_info(s, mpeg4::MB_TYPE_SKIP | mpeg4::MB_TYPE_16x16 | mpeg4::MB_TYPE_L0);
      return 0;
    }
    if (fix) at_mcbpc = *s.tp.writer;  // (the last MCBPC's, after any stuffing)
    mcbpc = gb.get_vlc(inter_picture ? t.mcbpc_inter : t.mcbpc_intra, 2);
    if (mcbpc < 0) return kErrInvalidData;
    if (mcbpc != mpeg4::kMcbpcStuffing) break;
    if (gb.bits_left() <= 0) return kErrInvalidData;
  }
  if (fix) mcbpc_end = s.tp.writer->bits_count();
  const int type = mcbpc >= 21 ? MB_INTER4V_Q : mcbpc / 4;
  const int cbpc = mcbpc >= 21 ? mcbpc - 21 : mcbpc % 4;
  const bool intra = type == MB_INTRA || type == MB_INTRA_Q;
  int intra_mode = 0;
  if (intra && h.ph.aic) {
    intra_mode = gb.get_vlc(t.intra_mode, 1);  // INTRA_MODE (Annex I.2)
    if (intra_mode < 0) return kErrInvalidData;
  }
  const bool ac_pred = intra_mode != 0;
  int modb = 0, cbpb = 0;
  if (h.ph.pb) {
    modb = gb.get_vlc(t.modb, 1);  // MODB (Table 11)
    if (modb < 0) return kErrInvalidData;
    if (modb == 2) cbpb = static_cast<int>(gb.get_bits(6));  // CBPB
  }
  if (fix) cbpy_start = s.tp.writer->bits_count();
  int cbpy = gb.get_vlc(t.cbpy, 1);
  if (cbpy < 0) return kErrInvalidData;
  if (fix) cbpy_end = s.tp.writer->bits_count();
  // INTER macroblocks use the complement of Table 13, except that Annex S.3
  // keeps the INTRA meaning when both chrominance blocks are coded.
  if (!intra && !(h.ph.aiv && cbpc == 3)) cbpy ^= 0xF;
  if (type == MB_INTER_Q || type == MB_INTRA_Q || type == MB_INTER4V_Q) read_dquant(s, h, !h.again);

  uint32_t flags;
  if (intra) {
    mpeg4::mv_store_all(s, 0, 0);
    flags = mpeg4::MB_TYPE_INTRA | (ac_pred ? mpeg4::MB_TYPE_ACPRED : 0);
  } else if (type == MB_INTER4V || type == MB_INTER4V_Q) {
    mpeg4::mv_setup(s, 1, 4);
    for (int k = 0; k < 4; ++k) {
      const MotionVector pred = predict_vector(s, h.segment, h.cur_segment, k);
      MotionVector v;
      if (!decode_vector(s, h.ph, k, pred, v)) return kErrInvalidData;
      mpeg4::mv_store(s, k, v.x, v.y);
    }
    flags = mpeg4::MB_TYPE_8x8 | mpeg4::MB_TYPE_L0;
  } else {
    mpeg4::mv_setup(s, 1, 1);
    const MotionVector pred = predict_vector(s, h.segment, h.cur_segment, 0);
    MotionVector v;
    if (!decode_vector(s, h.ph, 0, pred, v)) return kErrInvalidData;
    mpeg4::mv_store_all(s, v.x, v.y);
    flags = mpeg4::MB_TYPE_16x16 | mpeg4::MB_TYPE_L0;
  }
  // MVDB of the B macroblock (Annex G): copied as read, no entry of its own.
  if (modb >= 1 && !skip_vector(s, h.ph)) return kErrInvalidData;

  const int cbp = (cbpy << 2) | cbpc;
  int out_cbp = cbp;
  if (!decode_blocks(s, h, cbp, intra, intra_mode, hooks, &out_cbp)) return kErrInvalidData;
  if (fix && out_cbp != cbp)
    recode_pattern(s, h, *at_mcbpc, mcbpc_end, cbpy_start, cbpy_end, type, intra, inter_picture, out_cbp);
  // The B blocks of a PB-frame (Annex G) have no place in the document: copied as read.
  if (h.ph.pb && !decode_blocks(s, h, cbpb, false, 0, false, nullptr)) return kErrInvalidData;
  record_info(s, flags);
  return 0;
}

int decode_macroblock(StreamState& s, H263State& h) {
  return h.keep_levels && !h.again ? decode_mb<true>(s, h) : decode_mb<false>(s, h);
}

}  // namespace zarvo::h263
