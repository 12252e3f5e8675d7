// Huffman tables: canonical codes (T.81 Annex C), decoding look-ups, encoder
// code tables, and the DHT segment (T.81 B.2.4.2) with the dht feature.
#include "codec/jpeg/huffman.h"

#include <cstdio>
#include <cstring>

#include "codec/glitch/features.h"
#include "codec/jpeg/decoder.h"
#include "codec/jpeg/tables.h"
#include "util/error.h"

namespace zarvo::jpeg {

int HuffTable::build(const uint8_t counts[16], const uint8_t* vals, int nb_vals, bool ac) {
  const uint8_t* const bits = counts;
  uint8_t sizes[256];
  uint16_t codes[256];
  int k = 0;
  uint32_t code = 0;
  // T.81 C.1 / C.2: code lengths and canonical code values.
  for (int l = 1; l <= 16; ++l) {
    for (int i = 0; i < bits[l - 1]; ++i) {
      if (k >= 256 || k >= nb_vals) return kErrInvalidData;
      sizes[k] = static_cast<uint8_t>(l);
      codes[k] = static_cast<uint16_t>(code);
      ++code;
      ++k;
    }
    if (code > (1u << l)) return kErrInvalidData;  // over-full
    code <<= 1;
  }
  nb_codes = k;
  std::memcpy(this->bits, counts, 16);
  std::memset(lut, 0, sizeof lut);
  std::memset(fast, 0, sizeof fast);
  std::memset(skip, 0, sizeof skip);
  std::memset(enc_len, 0, sizeof enc_len);
  std::memset(enc_code, 0, sizeof enc_code);
  std::memcpy(huffval, vals, static_cast<size_t>(k));

  // T.81 F.2.2.3 (Figure F.16) decoding tables.
  int p = 0;
  for (int l = 1; l <= 16; ++l) {
    if (bits[l - 1]) {
      valptr[l] = p;
      mincode[l] = codes[p];
      p += bits[l - 1];
      maxcode[l] = codes[p - 1];
    } else {
      valptr[l] = 0;
      mincode[l] = 0;
      maxcode[l] = -1;
    }
  }

  for (int i = 0; i < k; ++i) {
    const int sym = vals[i];
    if (!enc_len[sym]) {
      enc_len[sym] = sizes[i];
      enc_code[sym] = codes[i];
    }
    if (sizes[i] > kLutBits) continue;
    const int shift = kLutBits - sizes[i];
    const int first = codes[i] << shift;
    for (int j = 0; j < (1 << shift); ++j) {
      lut[first + j] = static_cast<uint16_t>((sizes[i] << 8) | sym);
      // Combined code + magnitude entry (T.81 F.2.2.2 DECODE + RECEIVE/EXTEND).
      const int run = sym >> 4, size = sym & 15;
      if (ac) {
        const bool eob = size == 0 && run != 15;
        skip[first + j] = AcSkip{static_cast<uint8_t>(sizes[i] + size),
                                 static_cast<uint8_t>(eob    ? 0
                                                      : size ? run + 1
                                                             : 16),
                                 static_cast<uint8_t>(size == 0 && run == 15), 0};
      }
      if (ac && size && sizes[i] + size <= kLutBits) {
        const int total = sizes[i] + size;
        const int mag = ((first + j) >> (kLutBits - total)) & ((1 << size) - 1);
        const int level = (mag >> (size - 1)) ? mag : mag - ((1 << size) - 1);
        fast[first + j] = AcFast{static_cast<int16_t>(level), static_cast<uint8_t>(total), static_cast<uint8_t>(run)};
      }
    }
  }
  int c = 0;
  for (int i = 0; i < k; ++i) {
    const int m = ac ? vals[i] & 15 : vals[i] > 15 ? 15 : vals[i];
    c = m > c ? m : c;
  }
  limit = (1 << c) - 1;
  defined = true;
  return 0;
}

const char* huff_counts_invalid(const uint8_t counts[16], char why[96]) {
  int total = 0;
  uint32_t room = 1;  // free code values of the current length
  for (int l = 1; l <= 16; ++l) {
    room <<= 1;
    total += counts[l - 1];
    if (counts[l - 1] > room) {
      std::snprintf(why, 96, "over-full code space: %d codes of length %d where %u fit", counts[l - 1], l, room);
      return why;
    }
    room -= counts[l - 1];
  }
  if (total > 256) {
    std::snprintf(why, 96, "%d codes; a table holds at most 256", total);
    return why;
  }
  return nullptr;
}

int optimal_table(const uint32_t freq_in[256], uint8_t counts[16], uint8_t vals[256]) {
  // 257 symbols: the 256 byte values and the reserved one (T.81 K.2). A
  // Huffman tree over 257 leaves is at most 256 deep.
  constexpr int kSyms = 257, kMaxDepth = 257;
  uint64_t freq[kSyms];
  int codesize[kSyms] = {};
  int others[kSyms];
  int nonzero = 0;
  for (int i = 0; i < 256; ++i) {
    freq[i] = freq_in[i];
    nonzero += freq_in[i] != 0;
  }
  std::memset(counts, 0, 16);
  if (!nonzero) return 0;
  freq[256] = 1;
  for (int& o : others) o = -1;
  // Figure K.1: merge the two least frequent trees until one is left; on a
  // tie the larger symbol is taken first, so the reserved symbol ends up
  // among the longest codes.
  for (;;) {
    int v1 = -1, v2 = -1;
    for (int v = 0; v < kSyms; ++v)
      if (freq[v] && (v1 < 0 || freq[v] <= freq[v1])) v1 = v;
    for (int v = 0; v < kSyms; ++v)
      if (freq[v] && v != v1 && (v2 < 0 || freq[v] <= freq[v2])) v2 = v;
    if (v2 < 0) break;
    freq[v1] += freq[v2];
    freq[v2] = 0;
    ++codesize[v1];
    while (others[v1] >= 0) {
      v1 = others[v1];
      ++codesize[v1];
    }
    others[v1] = v2;
    ++codesize[v2];
    while (others[v2] >= 0) {
      v2 = others[v2];
      ++codesize[v2];
    }
  }
  // Figure K.2: the number of codes of each size.
  int bits[kMaxDepth + 1] = {};
  int longest = 0;
  for (int v = 0; v < kSyms; ++v) {
    if (!codesize[v]) continue;
    ++bits[codesize[v]];
    longest = codesize[v] > longest ? codesize[v] : longest;
  }
  // Figure K.3: codes longer than 16 bits are moved up two at a time (a
  // prefix one level up takes one of them, a shorter code is split for the
  // other), then the reserved code point is removed from the longest length.
  for (int i = longest; i > 16; --i) {
    while (bits[i] > 0) {
      int j = i - 2;
      while (bits[j] == 0) --j;
      bits[i] -= 2;
      bits[i - 1] += 1;
      bits[j + 1] += 2;
      bits[j] -= 1;
    }
  }
  int i = 16;
  while (bits[i] == 0) --i;
  --bits[i];
  for (int l = 1; l <= 16; ++l) counts[l - 1] = static_cast<uint8_t>(bits[l]);
  // Figure K.4: symbols in order of their (unadjusted) code size, then value.
  int k = 0;
  for (int size = 1; size <= kMaxDepth; ++size)
    for (int v = 0; v < 256; ++v)
      if (codesize[v] == size) vals[k++] = static_cast<uint8_t>(v);
  return k;
}

int HuffTable::decode_slow(BitReader& gb, uint32_t peek) const {
  int len = 0;
  const int sym = slow_lookup(peek, &len);
  if (sym >= 0) consume_peeked(gb, len, peek);
  return sym;
}

void MjpegDecoder::set_default_tables() {
  // T.81 Annex K.3: identifiers 0 (luminance) and 1 (chrominance).
  (void)huff_[0][0].build(kDcLuminance.bits.data(), kDcLuminance.vals, kDcLuminance.nb_vals, false);
  (void)huff_[0][1].build(kDcChrominance.bits.data(), kDcChrominance.vals, kDcChrominance.nb_vals, false);
  (void)huff_[1][0].build(kAcLuminance.bits.data(), kAcLuminance.vals, kAcLuminance.nb_vals, true);
  (void)huff_[1][1].build(kAcChrominance.bits.data(), kAcChrominance.vals, kAcChrominance.nb_vals, true);
}

namespace {

struct TableLayout {
  int cls = 0, id = 0;
  uint8_t bits[16] = {};
  uint8_t vals[256] = {};
  int nb = 0;
};

// Takes an imported table over `in`, the table the segment holds at its
// place. What the document gives no value for (a missing or refused class,
// index or symbol) is the segment's; *why is set when the result is no
// valid table.
void import_table(const fv::HuffTable& t, const TableLayout& in, TableLayout* out, const char** why, char buf[96]) {
  *why = nullptr;
  out->cls = t.cls == fv::kNone ? in.cls : t.cls;
  out->id = t.index == fv::kNone ? in.id : t.index;
  out->nb = 0;
  if (out->cls != 0 && out->cls != 1) {
    std::snprintf(buf, 96, "class %d is neither 0 (DC) nor 1 (AC)", out->cls);
    *why = buf;
    return;
  }
  if (out->id < 0 || out->id > 3) {
    std::snprintf(buf, 96, "index %d is outside 0...3", out->id);
    *why = buf;
    return;
  }
  for (int l = 0; l < 16; ++l) {
    const std::vector<int32_t>& lst = t.bits[static_cast<size_t>(l)];
    const size_t n = lst.size();
    if (n > 255) {
      std::snprintf(buf, 96, "%zu codes of length %d; a count holds at most 255", n, l + 1);
      *why = buf;
      return;
    }
    out->bits[l] = static_cast<uint8_t>(n);
    for (size_t i = 0; i < n; ++i) {
      int32_t sym = lst[i];
      if (sym == fv::kNone && out->nb < in.nb) sym = in.vals[out->nb];
      if (sym == fv::kNone) {
        std::snprintf(buf, 96, "symbol %d of length %d has no value, and the segment has none there", out->nb, l + 1);
        *why = buf;
        return;
      }
      if (sym < 0 || sym > 255) {
        std::snprintf(buf, 96, "symbol %d of length %d is no byte value", sym, l + 1);
        *why = buf;
        return;
      }
      if (out->nb < 256) out->vals[out->nb] = static_cast<uint8_t>(sym);
      ++out->nb;
    }
  }
  *why = huff_counts_invalid(out->bits, buf);
}

fv::HuffTable export_table(const TableLayout& t) {
  fv::HuffTable o;
  o.cls = t.cls;
  o.index = t.id;
  int p = 0;
  for (int l = 0; l < 16; ++l) {
    std::vector<int32_t>& lst = o.bits[static_cast<size_t>(l)];
    lst.assign(t.vals + p, t.vals + p + t.bits[l]);
    p += t.bits[l];
  }
  return o;
}

}  // namespace

// DHT (T.81 B.2.4.2). Every DHT segment of a packet appends its tables to
// the frame's one "tables" list; on import each segment takes the next
// tables of that list, one for each table the input segment holds, and the
// input segment is read by its own layout.
int MjpegDecoder::parse_dht(BitReader& gb) {
  DecoderContext& ctx = *ctx_;
  const fv::HuffTables* in_list = ctx.imports(FEAT_DHT) ? imported<fv::HuffTables>(FEAT_DHT) : nullptr;
  const bool apply = in_list && ctx.applies(FEAT_DHT) && tp_.writer;
  fv::HuffTables* out_list = nullptr;
  if (ctx.exports(FEAT_DHT)) {
    std::shared_ptr<fv::FeatureValue>& slot = picture_.values[FEAT_DHT];
    if (!slot) slot = std::make_shared<fv::FeatureValue>(fv::HuffTables{});
    out_list = std::get_if<fv::HuffTables>(slot.get());
  }

  GlitchHook hook(apply ? &tp_ : nullptr);
  const int len = static_cast<int>(gb.get_bits(16));
  int n = len - 2;
  if (n * 8 > gb.bits_left()) {
    log_msg(&ctx, kLogError, "dht: len %d is too large\n", n);
    return kErrInvalidData;
  }
  if (n <= 0) return 0;
  if (n <= 16) return kErrInvalidData;
  dht_out_.clear();
  while (n > 0) {
    TableLayout t;
    t.cls = static_cast<int>(gb.get_bits(4));
    t.id = static_cast<int>(gb.get_bits(4));
    if (t.cls > 1 || t.id > 3) return kErrInvalidData;
    int m = 0;
    for (int l = 0; l < 16; ++l) {
      t.bits[l] = static_cast<uint8_t>(gb.get_bits(8));
      m += t.bits[l];
    }
    n -= 17;
    if (m > n || m > 256) return kErrInvalidData;
    for (int i = 0; i < m; ++i) t.vals[i] = static_cast<uint8_t>(gb.get_bits(8));
    t.nb = m;
    n -= m;

    char buf[96];
    const char* why = nullptr;
    const fv::HuffTable* given = in_list && static_cast<size_t>(dht_cursor_) < in_list->tables.size()
                                     ? &in_list->tables[static_cast<size_t>(dht_cursor_)]
                                     : nullptr;
    if (given && !given->kept) {
      TableLayout imp;
      import_table(*given, t, &imp, &why, buf);
      if (why) {
        log_msg(&ctx, kLogError, "dht: frame %lld, table %d (class %d, index %d) of the document: %s\n",
                static_cast<long long>(frame_no_), dht_cursor_, imp.cls, imp.id, why);
        return kErrInvalidData;
      }
      t = imp;
    } else if ((why = huff_counts_invalid(t.bits, buf))) {
      log_msg(&ctx, kLogError, "dht: frame %lld, table class %d, index %d: %s\n", static_cast<long long>(frame_no_),
              t.cls, t.id, why);
    }
    ++dht_cursor_;

    if (apply) {
      dht_out_.push_back(static_cast<uint8_t>(t.cls << 4 | t.id));
      dht_out_.insert(dht_out_.end(), t.bits, t.bits + 16);
      dht_out_.insert(dht_out_.end(), t.vals, t.vals + t.nb);
    }
    if (out_list) out_list->tables.push_back(export_table(t));
    int max_sym = 0;
    for (int i = 0; i < t.nb; ++i) max_sym = t.vals[i] > max_sym ? t.vals[i] : max_sym;
    log_msg(&ctx, kLogDebug, "class=%d index=%d nb_codes=%d\n", t.cls, t.id, t.nb ? max_sym + 1 : 1);
    ZARVO_TRY(huff_[t.cls][t.id].build(t.bits, t.vals, t.nb, t.cls == 1));
    dht_frame_[t.cls][t.id] = frame_no_;
    if (n > 0 && n <= 16) return kErrInvalidData;
  }
  if (apply && dht_out_.size() + 2 > 0xFFFF) {
    log_msg(&ctx, kLogError, "dht: the imported tables (%zu bytes) do not fit one DHT segment\n", dht_out_.size());
    return kErrInvalidData;
  }
  if (apply) {
    hook.rewrite([&](BitWriter& w) {
      w.write(16, static_cast<uint32_t>((dht_out_.size() + 2) & 0xFFFF));
      for (uint8_t b : dht_out_) w.write(8, b);
    });
  }
  return 0;
}

}  // namespace zarvo::jpeg
