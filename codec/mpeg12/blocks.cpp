// Block layer: intra and non-intra blocks (ISO/IEC 13818-2 7.2.1 and 7.2.2,
// ISO/IEC 11172-2 2.4.3.7), the q_dct feature hooks and the block writer.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "codec/glitch/features.h"
#include "codec/mpeg12/context.h"
#include "codec/mpeg12/vlc_tables.h"
#include "util/error.h"

namespace zarvo::mpeg12 {
namespace {

inline int ac_damaged(Mpeg12Context& s) {
  log_msg(s.avctx, kLogError, "ac-tex damaged at %d %d\n", s.mb_x, s.mb_y);
  return kErrInvalidData;
}

// Escape (run already read): the level in ISO/IEC 11172-2 (8 or 16 bits) or
// ISO/IEC 13818-2 (12 bits) form.
inline int escape_level(Mpeg12Context& s, BitReader& gb) {
  if (s.mpeg2) return gb.get_sbits(12);
  int level = gb.get_sbits(8);
  if (level == -128)
    level = static_cast<int>(gb.get_bits(8)) - 256;
  else if (level == 0)
    level = static_cast<int>(gb.get_bits(8));
  return level;
}

// AC coefficients from scan position i + 1 until end of block.
inline int decode_ac(Mpeg12Context& s, const VLC& table, int16_t* lv, int i) {
  BitReader& gb = s.gb;
  for (;;) {
    const int sym = gb.get_vlc(table, 2);
    int run, level;
    if (sym == kDctEob) break;
    if (sym == kDctEscape) {
      run = static_cast<int>(gb.get_bits(6));
      level = escape_level(s, gb);
    } else if (sym < 0) {
      return ac_damaged(s);
    } else {
      run = dct_run(sym);
      level = dct_level(sym);
      if (gb.get_bits1()) level = -level;
    }
    i += run + 1;
    if (i > 63) return ac_damaged(s);
    lv[i] = static_cast<int16_t>(level);
  }
  return i;
}

// The same loop over a reader without a writer, with the reader's index in
// a register and the sign bit folded into the lookup. kStore: keep levels.
// The loop itself over a bit position `idx` (clamped to `limit`): returns the
// last scan position, or -1 for damage (a position beyond 63, an invalid code).
template <bool kStore>
[[gnu::always_inline]] inline int ac_core(const RLTable& t, const RLGroup* groups, const uint8_t* buf, uint32_t limit,
                                          uint32_t& idx, int i, bool mpeg2, int16_t* lv) {
  for (;;) {
    if (!kStore) {
      // Groups of short codes through a 64-bit cache: the lookup chain is
      // shift, load, shift.
      uint64_t cache = read_be64(buf + (idx >> 3)) << (idx & 7);
      int avail = 64 - static_cast<int>(idx & 7);
      bool done = false;
      for (;;) {
        const RLGroup g = groups[cache >> (64 - kGroupBits)];
        if (!g.len) break;
        cache <<= g.len;
        avail -= g.len;
        idx += g.len;
        i += g.adv;
        if (i > 63) [[unlikely]] {
          if (idx > limit) idx = limit;
          return -1;
        }
        if (g.eob) {
          done = true;
          break;
        }
        if (avail < 32) {
          if (idx > limit) idx = limit;
          cache = read_be64(buf + (idx >> 3)) << (idx & 7);
          avail = 64 - static_cast<int>(idx & 7);
        }
      }
      if (idx > limit) idx = limit;
      if (done) break;
    }
    const uint32_t w = read_be32(buf + (idx >> 3)) << (idx & 7);
    RLEntry e = t.l1[w >> (32 - kRlBits)];
    uint32_t len = e.len;
    if (e.run == kRlSub) [[unlikely]] {
      e = t.sub[static_cast<uint32_t>(e.level) + ((w << kRlBits) >> (32 - len))];
      len = kRlBits + e.len;
    }
    int run, level;
    if (e.run < 64) [[likely]] {
      idx += len;
      run = e.run;
      level = e.level;
    } else if (e.run == kRlEob) {
      idx += len;
      break;
    } else if (e.run == kRlEscape) {
      idx += 6;
      if (idx > limit) idx = limit;
      const uint32_t w2 = read_be32(buf + (idx >> 3)) << (idx & 7);
      run = static_cast<int>(w2 >> 26);
      if (mpeg2) {
        level = static_cast<int32_t>(w2 << 6) >> 20;
        idx += 18;
      } else {
        level = static_cast<int32_t>(w2 << 6) >> 24;
        idx += 14;
        if (level == -128 || level == 0) {
          const int ext = static_cast<int>((w2 << 14) >> 24);
          level = level ? ext - 256 : ext;
          idx += 8;
        }
      }
    } else {
      if (idx > limit) idx = limit;
      return -1;
    }
    if (idx > limit) idx = limit;
    i += run + 1;
    if (i > 63) [[unlikely]]
      return -1;
    if (kStore) lv[i] = static_cast<int16_t>(level);
  }
  if (idx > limit) idx = limit;
  return i;
}

template <bool kStore>
inline int decode_ac_fast(Mpeg12Context& s, const RLTable& t, const RLGroup* groups, int16_t* lv, int i) {
  BitReader& gb = s.gb;
  uint32_t idx = gb.index;
  const int last =
      ac_core<kStore>(t, groups, gb.buffer, static_cast<uint32_t>(gb.size_in_bits_plus8), idx, i, s.mpeg2, lv);
  gb.index = idx;
  return last < 0 ? ac_damaged(s) : last;
}

// AC coefficients through the fast path when no writer rides on the reader.
inline int read_ac(Mpeg12Context& s, int tab, int16_t* lv, int i) {
  if (!s.gb.pb) {
    const Tables& T = *s.tables;
    return s.keep_levels ? decode_ac_fast<true>(s, T.rl[tab], nullptr, lv, i)
                         : decode_ac_fast<false>(s, T.rl[tab], T.group[tab].data(), lv, i);
  }
  return decode_ac(s, tab ? s.tables->dct1 : s.tables->dct0, lv, i);
}

inline int bit_length(unsigned v) { return v ? 32 - __builtin_clz(v) : 0; }

// The levels a block is written with: the imported level, or the decoded
// one where the document gives none (kNone). A level the document changes
// is held to [-limit, limit]; one it leaves as decoded keeps its value, so
// that a damaged block's level as coded (an escape's -256 or -2048) is not
// touched. Returns how many were held. Branch-free, so that the compiler
// vectorizes it.
int merge_levels(const int32_t* __restrict given, const int16_t* __restrict decoded, int32_t limit,
                 int16_t* __restrict out) {
  int held = 0;
  for (int i = 0; i < 64; ++i) {
    const int32_t g = given[i];
    const int32_t keep = -static_cast<int32_t>(g == fv::kNone);
    const int32_t v = (g & ~keep) | (static_cast<int32_t>(decoded[i]) & keep);
    const int32_t d = decoded[i];
    const int32_t same = -static_cast<int32_t>(v == d);
    const int32_t c = (d & same) | (std::min(std::max(v, -limit), limit) & ~same);
    held += c != v;
    out[i] = static_cast<int16_t>(c);
  }
  return held;
}

}  // namespace

int decode_intra_block(Mpeg12Context& s, int n) {
  BitReader& gb = s.gb;
  const Tables& T = *s.tables;
  int16_t* lv = s.levels[n];
  if (s.keep_levels) std::memset(lv, 0, sizeof s.levels[n]);
  const int comp = n < 4 ? 0 : 1 + (n & 1);
  const int size = gb.get_vlc(comp ? T.dc_chroma : T.dc_luma, 2);
  if (size < 0) {
    log_msg(s.avctx, kLogError, "invalid dc code at\n");
    return kErrInvalidData;
  }
  const int diff = size ? gb.get_xbits(size) : 0;
  const int dc = s.dc_pred[comp] + diff;
  s.dc_pred[comp] = dc;
  lv[0] = static_cast<int16_t>(dc);
  const int last = read_ac(s, (s.mpeg2 && s.intra_vlc_format) ? 1 : 0, lv, 0);
  if (last < 0) return last;
  s.last_index[n] = last;
  return 0;
}

int decode_non_intra_block(Mpeg12Context& s, int n) {
  BitReader& gb = s.gb;
  int16_t* lv = s.levels[n];
  if (s.keep_levels) std::memset(lv, 0, sizeof s.levels[n]);
  int i = -1;
  if (gb.show_bits1()) {
    // First coefficient: "1 s" codes run 0, level 1.
    gb.skip_bits1();
    lv[0] = gb.get_bits1() ? -1 : 1;
    i = 0;
  }
  const int last = read_ac(s, 0, lv, i);
  if (last < 0) return last;
  s.last_index[n] = last < 0 ? 0 : last;
  return 0;
}

void write_block(Mpeg12Context& s, BitWriter& w, const int16_t* lv, int last, int n, bool intra) {
  const Tables& T = tables();
  int tab = 0, i, lastnz;
  if (intra) {
    const int comp = n < 4 ? 0 : 1 + (n & 1);
    const int diff = lv[0] - s.dc_pred[comp];
    const int size = bit_length(static_cast<unsigned>(std::abs(diff)));
    const VLCCode& c = T.dc_code[comp ? 1 : 0][size > 11 ? 11 : size];
    w.write(c.len, c.code);
    if (size) w.write(size, static_cast<uint32_t>(diff < 0 ? diff - 1 : diff) & ((1u << size) - 1));
    s.dc_pred[comp] = lv[0];
    tab = (s.mpeg2 && s.intra_vlc_format) ? 1 : 0;
    i = 1;
    lastnz = 0;
  } else if (std::abs(lv[0]) == 1) {
    w.write(2, lv[0] < 0 ? 3 : 2);  // "1 s"
    i = 1;
    lastnz = 0;
  } else {
    i = 0;
    lastnz = -1;
  }
  for (; i <= last; ++i) {
    const int v = lv[i];
    if (!v) continue;
    const int run = i - lastnz - 1;
    const int a = std::abs(v);
    const DctCode* c = a <= T.max_level[tab][run] ? &T.dct_code[tab][run][a] : nullptr;
    if (c && c->len) {
      w.write(c->len, c->code);
      w.write(1, v < 0);
    } else {
      w.write(6, 1);  // escape
      w.write(6, static_cast<uint32_t>(run));
      if (s.mpeg2)
        w.write_signed(12, v);
      else if (a <= 127)
        w.write_signed(8, v);
      else if (v < 0)
        w.write(16, static_cast<uint32_t>(v + 33024));  // 0x80, then v + 256
      else
        w.write(16, static_cast<uint32_t>(v));  // 0x00, then v
    }
    lastnz = i;
  }
  if (tab)
    w.write(4, 6);  // "0110"
  else
    w.write(2, 2);  // "10"
}

int skim_blocks(Mpeg12Context& s, int pattern, bool intra) {
  BitReader& gb = s.gb;
  const Tables& T = *s.tables;
  const uint8_t* const buf = gb.buffer;
  const uint32_t limit = static_cast<uint32_t>(gb.size_in_bits_plus8);
  uint32_t idx = gb.index;
  const int nb = s.block_count;
  const int tab = (intra && s.mpeg2 && s.intra_vlc_format) ? 1 : 0;
  const RLTable& rl = T.rl[tab];
  const RLGroup* groups = T.group[tab].data();
  for (int n = 0; n < nb; ++n) {
    if (!(pattern & (1 << (nb - 1 - n)))) {
      s.last_index[n] = -1;
      continue;
    }
    int i;
    const uint32_t w = read_be32(buf + (idx >> 3)) << (idx & 7);
    if (intra) {
      const int comp = n < 4 ? 0 : 1 + (n & 1);
      const VLC& v = comp ? T.dc_chroma : T.dc_luma;  // one level: every code fits its index
      const VLCElem e = v.table[w >> (32 - v.bits)];
      if (e.len <= 0) {
        gb.index = idx;
        log_msg(s.avctx, kLogError, "invalid dc code at\n");
        return kErrInvalidData;
      }
      const int size = e.sym;
      int diff = 0;
      if (size) {
        const uint32_t bits = (w << e.len) >> (32 - size);
        diff = (bits >> (size - 1)) ? static_cast<int>(bits) : static_cast<int>(bits) - ((1 << size) - 1);
      }
      idx += static_cast<uint32_t>(e.len + size);
      if (idx > limit) idx = limit;
      s.dc_pred[comp] += diff;
      i = 0;
    } else if (w >> 31) {
      idx += 2;  // "1 s": run 0, level 1
      if (idx > limit) idx = limit;
      i = 0;
    } else {
      i = -1;
    }
    i = ac_core<false>(rl, groups, buf, limit, idx, i, s.mpeg2, nullptr);
    if (i < 0) {
      gb.index = idx;
      return ac_damaged(s);
    }
    s.last_index[n] = i;
  }
  gb.index = idx;
  return 0;
}

int decode_block_with_hooks(Mpeg12Context& s, int n, bool intra) {
  const bool apply = s.applies(FEAT_Q_DCT) && s.tp && s.tp->writer;
  BitWriter saved;
  int saved_dc[3];
  if (apply) saved = *s.tp->writer;
  std::memcpy(saved_dc, s.dc_pred, sizeof saved_dc);
  const bool exp = s.frame.qdct != nullptr, imp = s.imports(FEAT_Q_DCT) && s.frame.in_qdct;
  const int plane = n < 4 ? 0 : 1 + (n & 1);
  const int sub = n < 4 ? n : (n - 4) >> 1;
  // The document's block. The imported grid has the text's shape: the
  // block's row and column in the plane are the picture's (luma 2x2 per
  // macroblock, chroma by format).
  const int32_t* given = nullptr;
  if (imp && !exp) {
    const int colmul = plane == 0 || s.chroma_format == 3 ? 2 : 1;
    const int rowmul = plane == 0 || s.chroma_format != 1 ? 2 : 1;
    const fv::IntGrid& g = *s.frame.in_qdct;
    given = g.at(g.cell(plane, s.mb_y * rowmul + sub / colmul, s.mb_x * colmul + sub % colmul));
  }
  // A block the document gives is written anew: it is read without the
  // writer (the reader's fast path), and its input bits are copied only if
  // it keeps them after all.
  BitReader& gb = s.gb;
  BitWriter* const pb = gb.pb;
  const bool detached = apply && given && pb == s.tp->writer;
  const uint32_t start = gb.index;
  if (detached) gb.pb = nullptr;
  const int ret = intra ? decode_intra_block(s, n) : decode_non_intra_block(s, n);
  gb.pb = pb;
  if (ret < 0) return ret;       // the slice fails and keeps its input bytes
  if (!exp && !given) return 0;  // nothing to take: keep the block

  int16_t* lv = s.levels[n];
  if (exp) {
    fv::IntGrid& g = *s.frame.qdct;
    if (int32_t* e = g.put(g.address(plane, s.mb_y, s.mb_x, sub)))
      for (int i = 0; i < 64; ++i) e[i] = lv[i];
    return 0;
  }
  // A level the document does not give (null, or refused) keeps the
  // bitstream's. Changed AC levels (and a non-intra block's first) are held
  // to what the escape codes: +-255 in ISO/IEC 11172-2, +-2047 in 13818-2.
  const int32_t ac_limit = s.mpeg2 ? 2047 : 255;
  int16_t in[64];
  int clamped = merge_levels(given, lv, ac_limit, in);
  // The last non-zero scan position, 8 bytes of levels at a time.
  uint64_t words[16];
  std::memcpy(words, in, sizeof words);
  int w = 15;
  while (w > 0 && !words[w]) --w;
  int last = 4 * w + 3;
  while (last > 0 && !in[last]) --last;
  if (intra) {
    // The DC level is coded as a difference from the (restored) predictor.
    // The level itself must lie in 0 .. 2^(8 + intra_dc_precision) - 1
    // (ISO/IEC 13818-2 7.2.1; 0 .. 255 in ISO/IEC 11172-2): kept there, the
    // predictor chain stays bounded and every difference has a dct_dc_size.
    // Only a level other than the one the output's decoder would rebuild
    // from the input's difference is held: an untouched DC keeps its code
    // even where damaged input drove it out of the range.
    const int dc_limit = s.mpeg2 ? 2047 : 255;
    const int comp = plane;
    const int pred = saved_dc[comp];
    const int level_max = (1 << (8 + s.intra_dc_precision)) - 1;
    long level = given[0] == fv::kNone ? lv[0] : given[0];
    clamped -= level != lv[0] && std::clamp<long>(level, -ac_limit, ac_limit) != level;  // counted as an AC level above
    bool dc_clamped = false;
    if (level != lv[0] && (level < 0 || level > level_max)) {
      level = level < 0 ? 0 : level_max;
      dc_clamped = true;
    }
    long diff = level - pred;
    if (level != lv[0] &&
        (diff > dc_limit || diff < -dc_limit)) {  // only with a predictor outside the range (damaged input)
      diff = diff > 0 ? dc_limit : -dc_limit;
      dc_clamped = true;
    }
    in[0] = static_cast<int16_t>(pred + diff);
    clamped += dc_clamped;
  }
  // The block keeps its input bits: those read without the writer are
  // copied to it now.
  const auto keep_input_coding = [&] {
    if (!detached) return;
    BitReader copy = gb;
    copy.index = start;
    copy.skip_bits(static_cast<int>(gb.index - start));  // through the writer
  };
  if (!intra && last == 0 && in[0] == 0) {
    log_msg(s.avctx, kLogWarning,
            "q_dct: frame %d: coded block %d of macroblock %d %d has only zero levels; keeping its input coding\n",
            s.frame_number, n, s.mb_x, s.mb_y);
    keep_input_coding();
    return 0;
  }
  // A block that comes back as it was read (its DC difference included:
  // the predictor is the one the output's decoder holds) keeps its exact
  // input coding, escapes as coded.
  if (!clamped && std::memcmp(in, lv, sizeof in) == 0) {
    keep_input_coding();
    return 0;
  }
  s.avctx->glitch_values_clamped += static_cast<uint64_t>(clamped);
  if (clamped)
    log_msg(s.avctx, kLogWarning,
            "q_dct: frame %d: levels of block %d of macroblock %d %d clamped to the codable range\n", s.frame_number, n,
            s.mb_x, s.mb_y);
  std::memcpy(lv, in, sizeof in);
  s.last_index[n] = last;
  if (apply) {
    std::memcpy(s.dc_pred, saved_dc, sizeof saved_dc);
    write_block(s, saved, lv, last, n, intra);
    *s.tp->writer = saved;
  } else if (intra) {
    s.dc_pred[plane] = lv[0];
  }
  return 0;
}

}  // namespace zarvo::mpeg12
