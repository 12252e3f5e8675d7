#include "codec/mpeg4/h263_mb.h"

#include <array>

#include "codec/mpeg4/frame_driver.h"
#include "codec/mpeg4/h263_motion.h"
#include "codec/mpeg4/h263_tables.h"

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

const std::array<TcoefFast, 1u << kTcoefFastBits>& tcoef_fast() {
  static const auto table = [] {
    std::array<TcoefFast, 1u << kTcoefFastBits> t{};
    for (const VLCCode& c : tcoef_codes()) {
      const bool esc = c.sym == kTcoefEscape;
      const int len = esc ? c.len : c.len + 1;
      const uint32_t prefix = esc ? c.code : c.code << 1;
      for (uint32_t sign = 0; sign < (esc ? 1u : 2u); ++sign) {
        const uint32_t first = (prefix | sign) << (kTcoefFastBits - len);
        for (uint32_t j = 0; j < (1u << (kTcoefFastBits - len)); ++j) {
          TcoefFast& e = t[first + j];
          e.len = static_cast<uint8_t>(len);
          e.escape = esc;
          if (!esc) {
            e.run = kTcoefTable[static_cast<size_t>(c.sym)].run;
            e.last = kTcoefTable[static_cast<size_t>(c.sym)].last;
          }
        }
      }
    }
    return t;
  }();
  return table;
}

// TCOEF of one block (5.4.2). INTRA blocks without Annex I start after
// INTRADC. With Annex I (INTRA) or Annex S (INTER) the codewords may stand
// for Table I.2, which keeps LAST: the parse is the same, only positions are
// not checked against Table 16's runs.
bool decode_tcoef(H263Context& s, bool intra, const std::array<TcoefFast, 1u << kTcoefFastBits>& fast) {
  BitReader& gb = s.gb;
  const bool alt_table = intra ? s.ph.aic : s.ph.aiv;
  int i = intra && !s.ph.aic ? 1 : 0;
  for (int n = 0; n < 64; ++n) {
    const TcoefFast& e = fast[gb.show_bits(kTcoefFastBits)];
    if (!e.len) return false;
    int last, run;
    if (e.escape) {
      // ESCAPE, LAST (1), RUN (6), LEVEL (8) in one read.
      const uint32_t v = gb.get_bits(7 + 1 + 6 + 8);
      last = static_cast<int>((v >> 14) & 1);
      run = static_cast<int>((v >> 8) & 63);
      if ((v & 0xFF) == 0x80 && s.ph.mq) gb.skip_bits(11);  // Annex T.4 EXTENDED-LEVEL
    } else {
      gb.skip_bits(e.len);
      last = e.last;
      run = e.run;
    }
    i += run;
    if (i > 63 && !alt_table) return false;
    ++i;
    if (last) return true;
  }
  return false;
}

// Six blocks (5.4): INTRADC for INTRA blocks without Annex I, then TCOEF of
// the coded ones.
bool decode_blocks(H263Context& s, int cbp, bool intra) {
  const auto& fast = tcoef_fast();
  for (int b = 0; b < 6; ++b) {
    if (intra && !s.ph.aic) s.gb.skip_bits(8);  // INTRADC
    if ((cbp & (32 >> b)) && !decode_tcoef(s, intra, fast)) return false;
  }
  return true;
}

void skip_dquant(H263Context& s) {
  if (s.ph.mq) {
    // Annex T.3: '1' + one bit (Table T.1), or '0' + a 5-bit QUANT.
    if (s.gb.get_bits1())
      s.gb.skip_bits1();
    else
      s.gb.skip_bits(5);
  } else {
    s.gb.skip_bits(2);  // Table 12
  }
}

void set_mb_vectors(H263Context& s, MotionVector v) {
  const int bx = 2 * s.mb_x, by = 2 * s.mb_y;
  s.bmv(bx, by) = s.bmv(bx + 1, by) = s.bmv(bx, by + 1) = s.bmv(bx + 1, by + 1) = v;
}

void record_info(H263Context& s, uint32_t flags) {
  if (!s.info_mb) return;
  char text[11];
  mpeg4::info_string(flags, text);
  s.info_mb->set(s.mb_y, s.mb_x, text, 10);
}

}  // namespace

int decode_macroblock(H263Context& s) {
  BitReader& gb = s.gb;
  const Tables& t = tables();
  const bool inter_picture = s.ph.type == CodingType::P;
  int mcbpc;
  for (;;) {
    if (inter_picture && gb.get_bits1()) {
      // COD = 1: not coded; in a PB-frame the B macroblock is not coded either.
      set_mb_vectors(s, MotionVector{});
      record_info(s, mpeg4::MB_TYPE_SKIP | mpeg4::MB_TYPE_16x16 | mpeg4::MB_TYPE_L0);
      return 0;
    }
    mcbpc = gb.get_vlc(inter_picture ? t.mcbpc_inter : t.mcbpc_intra, 2);
    if (mcbpc < 0) return kErrInvalidData;
    if (mcbpc != kMcbpcStuffing) break;
    if (gb.bits_left() <= 0) return kErrInvalidData;
  }
  const int type = mcbpc >= 21 ? MB_INTER4V_Q : mcbpc / 4;
  const int cbpc = mcbpc >= 21 ? mcbpc - 21 : mcbpc % 4;
  const bool intra = type == MB_INTRA || type == MB_INTRA_Q;
  bool ac_pred = false;
  if (intra && s.ph.aic) {
    const int mode = gb.get_vlc(t.intra_mode, 1);  // INTRA_MODE (Annex I.2)
    if (mode < 0) return kErrInvalidData;
    ac_pred = mode != 0;
  }
  int modb = 0, cbpb = 0;
  if (s.ph.pb) {
    modb = gb.get_vlc(t.modb, 1);  // MODB (Table 11)
    if (modb < 0) return kErrInvalidData;
    if (modb == 2) cbpb = static_cast<int>(gb.get_bits(6));  // CBPB
  }
  int cbpy = gb.get_vlc(t.cbpy, 1);
  if (cbpy < 0) return kErrInvalidData;
  // INTER macroblocks use the complement of Table 13, except that Annex S.3
  // keeps the INTRA meaning when both chrominance blocks are coded.
  if (!intra && !(s.ph.aiv && cbpc == 3)) cbpy ^= 0xF;
  if (type == MB_INTER_Q || type == MB_INTRA_Q || type == MB_INTER4V_Q) skip_dquant(s);

  uint32_t flags;
  if (intra) {
    set_mb_vectors(s, MotionVector{});
    flags = mpeg4::MB_TYPE_INTRA | (ac_pred ? mpeg4::MB_TYPE_ACPRED : 0);
  } else if (type == MB_INTER4V || type == MB_INTER4V_Q) {
    setup_vectors(s, 4);
    for (int k = 0; k < 4; ++k) {
      const MotionVector pred = predict_vector(s, k);
      MotionVector v;
      if (!decode_vector(s, k, pred, v)) return kErrInvalidData;
      s.bmv(2 * s.mb_x + (k & 1), 2 * s.mb_y + (k >> 1)) = v;
    }
    flags = mpeg4::MB_TYPE_8x8 | mpeg4::MB_TYPE_L0;
  } else {
    setup_vectors(s, 1);
    const MotionVector pred = predict_vector(s, 0);
    MotionVector v;
    if (!decode_vector(s, 0, pred, v)) return kErrInvalidData;
    set_mb_vectors(s, v);
    flags = mpeg4::MB_TYPE_16x16 | mpeg4::MB_TYPE_L0;
  }
  // MVDB of the B macroblock (Annex G): copied as read, no entry of its own.
  if (modb >= 1 && !skip_vector(s)) return kErrInvalidData;

  if (!decode_blocks(s, (cbpy << 2) | cbpc, intra)) return kErrInvalidData;
  if (s.ph.pb && !decode_blocks(s, cbpb, false)) return kErrInvalidData;
  record_info(s, flags);
  return 0;
}

}  // namespace zarvo::h263
