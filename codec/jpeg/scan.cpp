// Scans (T.81 B.2.3, F.2.2, G.1.2.1): the scan header, the scan work buffer,
// sequential and progressive DC decoding with the q_dct / q_dc hooks,
// restart markers (T.81 F.1.2.3 / F.2.2.5), and re-encoding of changed
// coefficients (T.81 F.1.2.1-2).
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "codec/jpeg/tables.h"

#include "codec/glitch/features.h"
#include "codec/jpeg/decoder.h"
#include "util/error.h"
#include "util/memory.h"

namespace zarvo::jpeg {
namespace {

// End of a scan's entropy-coded data in the input: the 0xFF (or the first of
// its fill bytes) of the first marker other than RSTn. JPEG-LS (T.87 A.1)
// stuffs a 0 bit after 0xFF instead of a 0x00 byte.
const uint8_t* find_scan_end(const uint8_t* s, const uint8_t* end, bool ls) {
  while (s < end) {
    const void* ff = std::memchr(s, 0xFF, static_cast<size_t>(end - s));
    if (!ff) return end;
    s = static_cast<const uint8_t*>(ff);
    const uint8_t* q = s + 1;
    while (q < end && *q == 0xFF) ++q;
    if (q >= end) return s;
    const uint8_t c = *q;
    if ((ls ? c < 0x80 : c == 0x00) || (c >= 0xD0 && c <= 0xD7)) {
      s = q + 1;
      continue;
    }
    return s;
  }
  return end;
}

const char kMissingCode[] =
    "Zarvo tried to write a huffman code not available in huffman table. The output file will be corrupted.\n"
    "Try encoding the original file again with -huffman default.\n";

// Bit access for skip_ac: a bit position kept in a register when nothing is
// copied, or the reader itself when its bits go to a writer.
struct RawBits {
  uint32_t idx;
  uint32_t lim;
  const uint8_t* buf;
  uint32_t peek16() const { return (read_be32(buf + (idx >> 3)) << (idx & 7)) >> 16; }
  void skip(int n) {
    idx += static_cast<uint32_t>(n);
    if (idx > lim) idx = lim;
  }
};
struct CopyBits {
  BitReader& gb;
  uint32_t peek16() const { return gb.show_bits(16); }
  void skip(int n) { gb.skip_bits(n); }
};

// The AC codes and magnitude bits of one block, values not needed (T.81
// F.2.2.2, Figure F.13). Returns 0, -1 for a code the table lacks, -2 for a
// position past 63 (*pos says where).
template <class Bits>
inline int skip_ac(Bits& br, const HuffTable& ac, int* pos) {
  int i = 0;
  for (;;) {
    const uint32_t peek = br.peek16();
    const AcSkip e = ac.skip[peek >> (16 - kLutBits)];
    int adv, len;
    bool zrl;
    if (e.len) {
      len = e.len;
      adv = e.adv;
      zrl = e.zrl;
    } else {
      // A code longer than the look-up.
      int clen = 0;
      const int sym = ac.slow_lookup(peek, &clen);
      if (sym < 0) {
        *pos = i;
        return -1;
      }
      const int run = sym >> 4, size = sym & 15;
      len = clen + size;
      zrl = size == 0 && run == 15;
      adv = size ? run + 1 : zrl ? 16 : 0;
    }
    br.skip(len);
    if (!adv) return 0;
    i += adv;
    if (i >= 63) {
      if (i > 63 && !zrl) {
        *pos = i;
        return -2;
      }
      return 0;
    }
  }
}

// AC coefficients of one block (T.81 F.2.2.2, Figure F.13): returns 0, or
// -1 for a code the table lacks and -2 for a position past 63 (*pos says
// where). With kValues the levels go to blk[position] (zigzag order).
template <bool kValues, class T = int16_t>
inline int read_ac(BitReader& gb, const HuffTable& ac, T* blk, int* pos) {
  if constexpr (!kValues) {
    if (!gb.pb) {
      RawBits r{gb.index, static_cast<uint32_t>(gb.size_in_bits_plus8), gb.buffer};
      const int ret = skip_ac(r, ac, pos);
      gb.index = r.idx;
      return ret;
    }
    CopyBits c{gb};
    return skip_ac(c, ac, pos);
  }
  int i = 0;
  while (i < 63) {
    const uint32_t peek = gb.show_bits(16);
    const AcFast f = ac.fast[peek >> (16 - kLutBits)];
    int level;
    if (f.len) {
      consume_peeked(gb, f.len, peek);
      i += f.run + 1;
      level = f.level;
    } else {
      const uint16_t e = ac.lut[peek >> (16 - kLutBits)];
      int sym;
      if (e) {
        consume_peeked(gb, e >> 8, peek);
        sym = e & 0xFF;
      } else {
        sym = ac.decode_slow(gb, peek);
        if (sym < 0) {
          *pos = i;
          return -1;
        }
      }
      const int s = sym & 15;
      if (!s) {
        if ((sym >> 4) == 15) {
          i += 16;
          continue;
        }
        break;
      }
      i += (sym >> 4) + 1;
      level = gb.get_xbits(s);
    }
    if (i > 63) {
      *pos = i;
      return -2;
    }
    blk[i] = static_cast<T>(level);
  }
  return 0;
}

}  // namespace

int MjpegDecoder::decode_sos(BitReader& hdr, const uint8_t* data, const uint8_t* end, const uint8_t** next) {
  DecoderContext& ctx = *ctx_;
  ++packet_scans_;
  scan_out_ = nullptr;
  scan_in_ = nullptr;
  if (!got_picture_) {
    log_msg(&ctx, kLogWarning, "Can not process SOS before SOF, skipping\n");
    *next = find_scan_end(data, end, false);
    copy_verbatim(data, *next);  // carried over unread
    return kErrInvalidData;
  }
  // A scan header that cannot be used: the scan's data is carried over unread.
  auto fail = [&](int err) {
    const ptrdiff_t used = (hdr.bits_count() + 7) >> 3;
    const uint8_t* const from = data + (used < end - data ? used : end - data);
    *next = find_scan_end(from, end, ls_);
    copy_verbatim(from, *next);
    return err;
  };
  const int len = static_cast<int>(hdr.get_bits(16));
  const int ns = static_cast<int>(hdr.get_bits(8));
  if (ns == 0 || ns > 4) {
    log_msg(&ctx, kLogError, "decode_sos: nb_components (%d) unsupported\n", ns);
    return fail(kErrPatchWelcome);
  }
  if (len != 6 + 2 * ns) {
    log_msg(&ctx, kLogError, "decode_sos: invalid len (%d)\n", len);
    return fail(kErrInvalidData);
  }
  ScanComponent sc[4];
  for (int i = 0; i < ns; ++i) {
    const int id = static_cast<int>(hdr.get_bits(8));
    int index = -1;
    for (int c = 0; c < nb_components_; ++c)
      if (comp_[c].id == id) index = c;
    if (index < 0) {
      log_msg(&ctx, kLogError, "decode_sos: index(%d) out of components\n", id);
      return fail(kErrInvalidData);
    }
    sc[i].index = index;
    sc[i].td = static_cast<int>(hdr.get_bits(4));
    sc[i].ta = static_cast<int>(hdr.get_bits(4));
    if (!ls_ && (sc[i].td > 3 || sc[i].ta > 3)) {
      log_msg(&ctx, kLogError, "decode_sos: ac/dc index out of range\n");
      return fail(kErrInvalidData);
    }
    sc[i].h = ns > 1 ? comp_[index].h : 1;
    sc[i].v = ns > 1 ? comp_[index].v : 1;
  }
  const int ss = static_cast<int>(hdr.get_bits(8));
  const int se = static_cast<int>(hdr.get_bits(8));
  const int ah = static_cast<int>(hdr.get_bits(4));
  const int al = static_cast<int>(hdr.get_bits(4));
  const uint8_t* const data_start = data + (len < end - data ? len : end - data);

  if (ctx.debug & kDebugPictInfo)
    log_msg(&ctx, kLogInfo, "%s %s p:%d >>:%d ilv:%d bits:%d skip:%d %s comp:%d\n",
            ls_            ? "JPEG-LS"
            : lossless_    ? "lossless"
            : progressive_ ? "progressive"
                           : "sequential",
            "huffman", ss, al, se, bits_, 0, restart_interval_ ? "RST" : "", ns);

  if (hdr.index > static_cast<uint32_t>(hdr.size_in_bits)) return kErrInvalidData;  // cut short
  if (carried_) {
    // Arithmetic-coded and differential frames: the scan is carried over as
    // it is (T.81 F.1.4 stuffs it like a Huffman-coded scan).
    *next = find_scan_end(data_start, end, false);
    copy_verbatim(data_start, *next);
    return 0;
  }

  const bool coded = !lossless_ && !ls_ && !(progressive_ && ss != 0);
  if (progressive_ && (ss == 0 ? se != 0 : (se < ss || se > 63))) {
    log_msg(&ctx, kLogError, "SS/SE %d/%d is invalid\n", ss, se);
    return fail(kErrInvalidData);
  }
  for (int i = 0; i < ns; ++i) {
    const bool uses_dc = lossless_ ? !ls_ : (ss == 0 && ah == 0);
    const bool uses_ac = !lossless_ && !progressive_;
    if ((uses_dc && !huff_[0][sc[i].td].defined) || (uses_ac && !huff_[1][sc[i].ta].defined)) {
      log_msg(&ctx, kLogError, "decode_sos: ac/dc index out of range\n");
      return fail(kErrInvalidData);
    }
  }

  if (!coded) {
    // Progressive AC, lossless and JPEG-LS scans carry no feature: their
    // entropy-coded bytes are copied as they are.
    *next = find_scan_end(data_start, end, ls_);
    if (progressive_) open_scan_objects(true);
    copy_verbatim(data_start, *next);
    return 0;
  }

  // Scan work buffer: the entropy-coded data with stuffing removed; restart
  // markers stay in it and their positions are kept.
  const size_t avail = static_cast<size_t>(end - data_start);
  if (work_size_ < avail + kInputPadding) {
    // Grown only, never cleared: every byte used is written first.
    const size_t want = avail + kInputPadding;
    work_.reset();
    work_size_ = 0;
    if (memory_check_alloc(want) < 0) {
      log_msg(&ctx, kLogError, "Scan of %zu bytes exceeds the allocation limit\n", avail);
      return kErrNoMemory;
    }
    work_.reset(new (std::nothrow) uint8_t[want]);
    if (!work_) return kErrNoMemory;
    work_size_ = want;
  }
  uint8_t* out = work_.get();
  size_t o = 0;
  rst_in_.clear();
  rst_fill_.clear();
  const uint8_t* s = data_start;
  while (s < end) {
    const void* ff = std::memchr(s, 0xFF, static_cast<size_t>(end - s));
    const uint8_t* stop = ff ? static_cast<const uint8_t*>(ff) : end;
    std::memcpy(out + o, s, static_cast<size_t>(stop - s));
    o += static_cast<size_t>(stop - s);
    s = stop;
    if (!ff) break;
    const uint8_t* q = s + 1;
    while (q < end && *q == 0xFF) ++q;
    if (q >= end) break;
    const uint8_t c = *q;
    if (c == 0x00) {
      out[o++] = 0xFF;
    } else if (c >= 0xD0 && c <= 0xD7) {
      rst_in_.push_back(static_cast<uint32_t>(o));
      rst_fill_.push_back(static_cast<uint32_t>(q - s - 1));
      out[o++] = 0xFF;
      out[o++] = c;
    } else {
      break;
    }
    s = q + 1;
  }
  std::memset(out + o, 0, kInputPadding);
  *next = s;
  log_msg(&ctx, kLogDebug, "escaping removed %td bytes\n", static_cast<ptrdiff_t>((s - data_start) - o));

  nb_scan_ = ns;
  for (int i = 0; i < ns; ++i) scomp_[i] = sc[i];
  if (ns == 1) {
    const Component& c = comp_[sc[0].index];
    // T.81 A.1.1: component dimensions, then whole blocks.
    const int cw = static_cast<int>((static_cast<int64_t>(width_) * c.h + hmax_ - 1) / hmax_);
    const int ch = static_cast<int>((static_cast<int64_t>(height_) * c.v + vmax_ - 1) / vmax_);
    mb_width_ = (cw + 7) / 8;
    mb_height_ = (ch + 7) / 8;
  } else {
    mb_width_ = (width_ + 8 * hmax_ - 1) / (8 * hmax_);
    mb_height_ = (height_ + 8 * vmax_ - 1) / (8 * vmax_);
  }
  if (ctx.exports(FEAT_Q_DCT) || ctx.exports(FEAT_Q_DC)) {
    // Every block codes at least one bit; a grid far larger than the data is
    // damaged input and is not built.
    int64_t blocks = 0;
    for (int i = 0; i < ns; ++i) blocks += sc[i].h * sc[i].v;
    blocks *= static_cast<int64_t>(mb_width_) * mb_height_;
    if (blocks > 8 * static_cast<int64_t>(o) + 4096) {
      log_msg(&ctx, kLogError, "scan of %lld blocks holds only %zu bytes of data\n", static_cast<long long>(blocks), o);
      copy_verbatim(data_start, *next);  // carried over unread
      return kErrInvalidData;
    }
  }
  open_scan_objects(false);

  BitReader gb;
  (void)gb.init(work_.get(), static_cast<int>(o));
  rst_out_.clear();
  rst_cursor_ = 0;
  // Without re-coded values the scan's bits come out as they were read: the
  // input bytes are copied in one piece after decoding instead of bit by bit.
  direct_copy_ = tp_.writer && !app_dct_ && !app_dc_;
  if (tp_.writer && !direct_copy_) {
    tp_.writer->flush();
    scan_data_start_ = static_cast<int>(tp_.writer->buf_ptr - tp_.writer->buf);
    gb.pb = tp_.writer;
  }
  clamped_ = 0;
  pass_ = 0;
  missing_ = 0;
  recode_comps_ = 0;
  for (int c = 0; c < 2; ++c)
    for (int i = 0; i < 4; ++i) wr_[c][i] = &huff_[c][i];
  int ret = decode_scan(gb, ss, se, ah, al);
  if (clamped_ > kClampNamed)
    log_msg(&ctx, kLogWarning,
            "%s: frame %lld: %d more values were outside the range the format codes; the nearest were written\n",
            imp_dct_ ? "q_dct" : "q_dc", static_cast<long long>(frame_no_), clamped_ - kClampNamed);
  uint8_t rebuilt = 0;
  if (missing_) {
    // T.81 B.2.3: the scan header, marker included, stands just before the
    // entropy-coded data in the input and in the output alike.
    const int sos_len = static_cast<int>(data_start - data) + 2;
    if (ret >= 0) ret = recode_scan(gb, o, data - 2, sos_len, ss, se, ah, al, &rebuilt);
    if (missing_) log_msg(&ctx, kLogError, kMissingCode);
  }
  if (direct_copy_) {
    // Nothing in this scan is re-coded, so all of its entropy-coded data is
    // the input's and is carried over as it is, stuffing, fill bytes and
    // restart markers included: the padding bits after the last MCU (T.81
    // F.1.2.3 asks for 1-bits, some encoders write 0-bits), bytes an encoder
    // left after the last MCU, and the rest of a scan that fails to decode.
    copy_verbatim(data_start, *next);
    direct_copy_ = false;
  } else if (tp_.writer) {
    finish_recoded_scan(gb, o, ret);
    stuff_scan(scan_data_start_);
  }
  if (rebuilt && tp_.writer) restate_tables(*next, end, rebuilt);
  scan_out_ = nullptr;
  scan_in_ = nullptr;
  return ret;
}

// The end of a re-coded scan. After the last MCU the padding bits are copied
// when the writer stands at the same bit offset in its byte (else the
// stuffing pads with 1-bits), and whatever the decoder did not read (bytes
// after the last MCU, the rest of a scan that failed to decode) is copied as
// it is, its restart markers kept as markers.
void MjpegDecoder::finish_recoded_scan(BitReader& gb, size_t o, int ret) {
  BitWriter& w = *tp_.writer;
  if (gb.pb != &w) return;
  const uint32_t end_bits = static_cast<uint32_t>(8 * o);
  if (gb.index > end_bits) return;  // MCUs that read past the data are taken back
  if (ret >= 0 && gb.index < end_bits) {
    const uint32_t pad = (0u - gb.index) & 7;
    const uint32_t wpad = static_cast<uint32_t>(-w.bits_count()) & 7;
    if (pad == wpad) {
      gb.align();
    } else {
      gb.pb = nullptr;
      gb.align();
      gb.pb = &w;
      if (gb.index < end_bits && wpad) w.write(static_cast<int>(wpad), (1u << wpad) - 1);
    }
  }
  size_t k = 0;
  while (gb.index < end_bits) {
    while (k < rst_in_.size() && 8 * rst_in_[k] < gb.index) ++k;
    const uint32_t stop = k < rst_in_.size() ? 8 * rst_in_[k] : end_bits;
    gb.skip_bits(static_cast<int>(stop - gb.index));
    if (stop == end_bits) break;
    const int wpad = (-w.bits_count()) & 7;
    if (wpad) w.write(wpad, (1u << wpad) - 1);
    w.flush();
    rst_out_.push_back({static_cast<uint32_t>(w.buf_ptr - w.buf), rst_fill_[k]});
    gb.skip_bits(16);
    ++k;
  }
}

// The scan's values lack codes in the tables in force (missing_): the
// symbols it is to be written with are counted in a second pass, tables
// limited to 16 bits are built from the counts (T.81 K.2) for the tables
// that lack codes, and a third pass writes the scan with them, after a DHT
// segment holding them ahead of the scan header. A table kept as it is must
// code the symbols of every block written with it, so it is rebuilt as well
// when it does not. Returns the scan's result; *rebuilt receives the tables
// replaced, and missing_ stays set when the scan could not be re-coded.
int MjpegDecoder::recode_scan(BitReader& gb, size_t nbytes, const uint8_t* sos, int sos_len, int ss, int se, int ah,
                              int al, uint8_t* rebuilt) {
  BitWriter& w = *tp_.writer;
  const int sos_out = scan_data_start_ - sos_len;
  if (sos_out < 0 || std::memcmp(w.buf + sos_out, sos, static_cast<size_t>(sos_len)) != 0) return 0;
  if (!rebuild_) {
    rebuild_.reset(new (std::nothrow) TableRebuild);
    if (!rebuild_) return 0;
  }
  uint8_t tables = missing_;
  int ret = 0;
  for (int round = 0; round < 8; ++round) {
    recode_comps_ = 0;
    for (int k = 0; k < nb_scan_; ++k) {
      const bool dc = tables >> scomp_[k].td & 1;
      const bool ac = !progressive_ && (tables >> (4 + scomp_[k].ta) & 1);
      if (dc || ac) recode_comps_ |= static_cast<uint8_t>(1u << k);
    }
    std::memset(rebuild_->freq, 0, sizeof rebuild_->freq);
    pass_ = 1;
    (void)gb.init(work_.get(), static_cast<int>(nbytes));
    rst_cursor_ = 0;
    ret = decode_scan(gb, ss, se, ah, al);
    pass_ = 0;
    if (ret < 0) return ret;
    uint8_t more = 0;
    for (int c = 0; c < 2; ++c)
      for (int i = 0; i < 4; ++i)
        for (int sym = 0; sym < 256 && !(tables >> (4 * c + i) & 1); ++sym)
          if (rebuild_->freq[c][i][sym] && !huff_[c][i].enc_len[sym]) more |= static_cast<uint8_t>(1u << (4 * c + i));
    if (!more) break;
    tables |= more;
  }

  // The DHT segment (T.81 B.2.4.2) with the new tables, then the scan header.
  std::vector<uint8_t> seg;
  for (int c = 0; c < 2; ++c) {
    for (int i = 0; i < 4; ++i) {
      if (!(tables >> (4 * c + i) & 1)) continue;
      uint8_t counts[16], vals[256];
      const int n = optimal_table(rebuild_->freq[c][i], counts, vals);
      HuffTable& t = rebuild_->table[c][i];
      if (t.build(counts, vals, n, c == 1) < 0) return 0;
      wr_[c][i] = &t;
      seg.push_back(static_cast<uint8_t>(c << 4 | i));
      seg.insert(seg.end(), counts, counts + 16);
      seg.insert(seg.end(), vals, vals + n);
    }
  }
  w.buf_ptr = w.buf + sos_out;
  w.bit_buf = 0;
  w.bit_left = 32;
  w.write(16, 0xFFC4);
  w.write(16, static_cast<uint32_t>(seg.size() + 2));
  for (const uint8_t b : seg) w.write(8, b);
  for (int i = 0; i < sos_len; ++i) w.write(8, sos[i]);
  w.flush();
  scan_data_start_ = static_cast<int>(w.buf_ptr - w.buf);

  missing_ = 0;
  pass_ = 2;
  (void)gb.init(work_.get(), static_cast<int>(nbytes));
  gb.pb = &w;
  rst_out_.clear();
  rst_cursor_ = 0;
  ret = decode_scan(gb, ss, se, ah, al);
  pass_ = 0;
  *rebuilt = tables;

  auto names = [&] {
    std::string t;
    for (int c = 0; c < 2; ++c)
      for (int i = 0; i < 4; ++i)
        if (tables >> (4 * c + i) & 1)
          t += std::string(t.empty() ? "" : ", ") + (c ? "AC " : "DC ") + std::to_string(i);
    return t;
  };
  log_msg(ctx_, rebuild_notes_++ ? kLogVerbose : kLogInfo,
          "%s: frame %lld: the Huffman tables of scan %d have no code for some of its values; tables built for "
          "the scan (%s) are written ahead of it\n",
          imp_dct_ ? "q_dct" : "q_dc", static_cast<long long>(frame_no_), packet_scans_, names().c_str());
  return ret;
}

namespace {

// The tables among `tables` (bit 4 * class + identifier) that a scan after
// `p` reads before a DHT segment redefines them; *redefined receives those a
// DHT segment after `p` redefines before any scan reads them.
uint8_t tables_read_later(const uint8_t* p, const uint8_t* end, bool progressive, uint8_t tables, uint8_t* redefined) {
  uint8_t pending = tables, used = 0;
  bool lossless = false, ls = false;
  *redefined = 0;
  while (pending && end - p >= 2) {
    const void* ff = std::memchr(p, 0xFF, static_cast<size_t>(end - p - 1));
    if (!ff) break;
    p = static_cast<const uint8_t*>(ff) + 1;
    const int c = *p;
    if (c < 0xC0 || c == 0xFF) continue;
    ++p;
    if (c == SOI || c == EOI || (c >= RST0 && c <= RST7)) continue;
    if (end - p < 2) break;
    const int len = p[0] << 8 | p[1];
    if (len < 2) continue;
    const uint8_t* seg = p + 2;
    const uint8_t* seg_end = end - p < len ? end : p + len;
    p = seg_end;
    if (c == SOF0 || c == SOF1 || c == SOF2 || c == SOF3 || c == SOF48) {
      progressive = c == SOF2;
      lossless = c == SOF3 || c == SOF48;
      ls = c == SOF48;
    } else if (c == DHT) {
      const ptrdiff_t n = seg_end - seg;
      for (ptrdiff_t at = 0; n - at >= 17;) {
        const uint8_t* q = seg + at;
        const int tc = q[0] >> 4, th = q[0] & 15;
        int m = 0;
        for (int l = 1; l <= 16; ++l) m += q[l];
        if (tc <= 1 && th <= 3) {
          const uint8_t bit = static_cast<uint8_t>(1u << (4 * tc + th));
          *redefined |= pending & bit;
          pending &= static_cast<uint8_t>(~bit);
        }
        at += 17 + m;
      }
    } else if (c == SOS && seg_end - seg >= 1) {
      const int ns = seg[0];
      if (seg_end - seg >= 4 + 2 * ns && !ls) {
        const int ss = seg[1 + 2 * ns], ah = seg[3 + 2 * ns] >> 4;
        const bool uses_dc = lossless || (ss == 0 && ah == 0);
        const bool uses_ac = !lossless && (!progressive || ss > 0);
        for (int k = 0; k < ns; ++k) {
          const int td = seg[2 + 2 * k] >> 4, ta = seg[2 + 2 * k] & 15;
          uint8_t bits = 0;
          if (uses_dc && td <= 3) bits |= static_cast<uint8_t>(1u << td);
          if (uses_ac && ta <= 3) bits |= static_cast<uint8_t>(1u << (4 + ta));
          used |= pending & bits;
          pending &= static_cast<uint8_t>(~bits);
        }
      }
      p = find_scan_end(seg_end, end, ls);
    }
  }
  return used;
}

}  // namespace

// After a scan written with rebuilt tables: a DHT segment re-states the
// tables the input has in force where something after the scan relies on
// them: a later scan of the packet, or, for tables the packet did not
// define itself (and does not define later), the packets that follow.
void MjpegDecoder::restate_tables(const uint8_t* next, const uint8_t* end, uint8_t rebuilt) {
  uint8_t redefined = 0;
  uint8_t restore = tables_read_later(next, end, progressive_, rebuilt, &redefined);
  for (int c = 0; c < 2; ++c)
    for (int i = 0; i < 4; ++i) {
      const uint8_t bit = static_cast<uint8_t>(1u << (4 * c + i));
      if ((rebuilt & bit) && !(redefined & bit) && dht_frame_[c][i] != frame_no_) restore |= bit;
    }
  if (!restore) return;
  BitWriter& w = *tp_.writer;
  int len = 2;
  for (int c = 0; c < 2; ++c)
    for (int i = 0; i < 4; ++i)
      if (restore >> (4 * c + i) & 1) len += 17 + huff_[c][i].nb_codes;
  w.flush();
  w.write(16, 0xFFC4);
  w.write(16, static_cast<uint32_t>(len));
  for (int c = 0; c < 2; ++c)
    for (int i = 0; i < 4; ++i) {
      if (!(restore >> (4 * c + i) & 1)) continue;
      const HuffTable& t = huff_[c][i];
      w.write(8, static_cast<uint32_t>(c << 4 | i));
      for (const uint8_t n : t.bits) w.write(8, n);
      for (int k = 0; k < t.nb_codes; ++k) w.write(8, t.huffval[k]);
    }
  w.flush();
}

void MjpegDecoder::open_scan_objects(bool progressive_ac) {
  DecoderContext& ctx = *ctx_;
  exp_dct_ = ctx.exports(FEAT_Q_DCT);
  exp_dc_ = ctx.exports(FEAT_Q_DC);
  imp_dct_ = imp_dc_ = app_dct_ = app_dc_ = false;
  scan_out_ = nullptr;
  scan_in_ = nullptr;
  const int idx = packet_scans_ - 1;
  if (exp_dct_ || exp_dc_) {
    std::unique_ptr<fv::CoefScan> obj;
    if (!progressive_ac) {
      obj = std::make_unique<fv::CoefScan>();
      fv::PlaneShape shape[4];
      for (int k = 0; k < nb_scan_; ++k)
        shape[k] = fv::PlaneShape{mb_height_ * scomp_[k].v, mb_width_ * scomp_[k].h, static_cast<uint8_t>(scomp_[k].v),
                                  static_cast<uint8_t>(scomp_[k].h)};
      // q_dct: the 64 coefficients of a block; in a progressive DC scan the
      // one value the scan codes, as a one-entry list.
      obj->data.reset(nb_scan_, exp_dct_ && !progressive_ ? 64 : 1, shape);
      obj->data.reserve(obj->data.cells());  // a scan codes every block of its grid
      if (exp_dc_)
        obj->limit = {huff_[0][0].limit, huff_[0][1].limit, 0, 0};
      else
        obj->limit = {huff_[0][0].limit, huff_[0][1].limit, huff_[1][0].limit, huff_[1][1].limit};
    }
    scan_out_ = obj.get();
    std::shared_ptr<fv::FeatureValue>& slot = picture_.values[exp_dct_ ? FEAT_Q_DCT : FEAT_Q_DC];
    if (!slot && !progressive_) {
      fv::CoefValue v;
      v.with_dc = exp_dct_ && exp_dc_;
      v.scan.push_back(std::move(obj));
      slot = std::make_shared<fv::FeatureValue>(std::move(v));
      seq_plain_index_ = idx;
      return;
    }
    // Progressive frames, and a second scan in a packet: the value holds
    // {"scans": [one per scan, at its index in the packet]}.
    if (!slot) {
      fv::CoefValue v;
      v.with_dc = exp_dct_ && exp_dc_;
      slot = std::make_shared<fv::FeatureValue>(std::move(v));
    }
    auto& holder = std::get<fv::CoefValue>(*slot);
    if (!holder.scans) {
      holder.scans = true;
      std::unique_ptr<fv::CoefScan> plain = holder.scan.empty() ? nullptr : std::move(holder.scan[0]);
      holder.scan.clear();
      if (seq_plain_index_ >= 0) {
        holder.scan.resize(static_cast<size_t>(seq_plain_index_) + 1);
        holder.scan[static_cast<size_t>(seq_plain_index_)] = std::move(plain);
      }
      seq_plain_index_ = -1;
    }
    if (holder.scan.size() <= static_cast<size_t>(idx)) holder.scan.resize(static_cast<size_t>(idx) + 1);
    holder.scan[static_cast<size_t>(idx)] = std::move(obj);
    return;
  }
  if (progressive_ac || !(ctx.imports(FEAT_Q_DCT) || ctx.imports(FEAT_Q_DC))) return;
  const fv::CoefValue* src = imported<fv::CoefValue>(ctx.imports(FEAT_Q_DCT) ? FEAT_Q_DCT : FEAT_Q_DC);
  if (!src) return;
  const fv::CoefScan* obj = nullptr;
  if (src->scans) {
    if (static_cast<size_t>(idx) < src->scan.size()) obj = src->scan[static_cast<size_t>(idx)].get();
  } else if (!progressive_ && !seq_plain_used_) {
    obj = src->scan.empty() ? nullptr : src->scan[0].get();
    seq_plain_used_ = true;
  }
  if (!obj) return;
  scan_in_ = obj;
  imp_dct_ = ctx.imports(FEAT_Q_DCT);
  imp_dc_ = ctx.imports(FEAT_Q_DC);
  app_dct_ = imp_dct_ && ctx.applies(FEAT_Q_DCT) && tp_.writer;
  app_dc_ = imp_dc_ && ctx.applies(FEAT_Q_DC) && tp_.writer;
}

int MjpegDecoder::decode_scan(BitReader& gb, int ss, int se, int ah, int al) {
  restart_count_ = 0;
  if (!progressive_) return decode_mcus<0>(gb, ah, al);
  return ah == 0 ? decode_mcus<1>(gb, ah, al) : decode_mcus<2>(gb, ah, al);
}

// Restart marker after a restart interval (T.81 B.2.1, F.2.2.5). The marker
// is taken only where the scan work buffer holds one; the reader's padding
// bits are copied when the writer stands at the same bit offset in its byte,
// otherwise the writer is padded with 1-bits (T.81 F.1.2.3).
bool MjpegDecoder::restart_marker(BitReader& gb) {
  const uint32_t pad = (0u - gb.index) & 7;
  const uint32_t pos = (gb.index + pad) >> 3;
  while (rst_cursor_ < rst_in_.size() && rst_in_[rst_cursor_] < pos) ++rst_cursor_;
  if (rst_cursor_ >= rst_in_.size() || rst_in_[rst_cursor_] != pos) return false;
  ++rst_cursor_;
  BitWriter* w = gb.pb;
  if (w) {
    const int wpad = (-w->bits_count()) & 7;
    if (static_cast<uint32_t>(wpad) == pad) {
      gb.align();
    } else {
      gb.pb = nullptr;
      gb.align();
      gb.pb = w;
      if (wpad) w->write(wpad, (1u << wpad) - 1);
    }
    w->flush();
    rst_out_.push_back({static_cast<uint32_t>(w->buf_ptr - w->buf), rst_fill_[rst_cursor_ - 1]});
  } else {
    gb.align();
  }
  gb.get_bits(16);
  return true;
}

// T.81 F.1.2.1.1 and F.1.2.2.1: DC differences of categories 0..11 and AC
// levels of sizes 1..10 at 8-bit precision; 12-bit frames are given
// categories and sizes up to 15. What lies beyond is written as the nearest
// value that can be coded, with a warning.
int32_t MjpegDecoder::clamp_value(int32_t v, bool dc, bool via_dct, int k, int row, int col, int pos) {
  const int32_t vmax = bits_ > 8 ? 32767 : dc ? 2047 : 1023;
  if (v >= -vmax && v <= vmax) return v;
  const int32_t c = v < 0 ? -vmax : vmax;
  if (pass_ == 0) {
    ++ctx_->glitch_values_clamped;
    if (++clamped_ <= kClampNamed) {
      if (dc)
        log_msg(ctx_, kLogWarning,
                "%s: frame %lld, plane %d, row %d, column %d: DC difference %d is outside -%d...%d; writing %d\n",
                via_dct ? "q_dct" : "q_dc", static_cast<long long>(frame_no_), k, row, col, v, vmax, vmax, c);
      else
        log_msg(ctx_, kLogWarning,
                "q_dct: frame %lld, plane %d, row %d, column %d: level %d at position %d is outside -%d...%d; "
                "writing %d\n",
                static_cast<long long>(frame_no_), k, row, col, v, pos, vmax, vmax, c);
    }
  }
  return c;
}

// Encodes a DC difference within the format's range (T.81 F.1.2.1): the
// category's code, then its magnitude bits. Pass 1 only counts the category.
void MjpegDecoder::write_dc(BitWriter& w, int32_t v, int td) {
  const int c = magnitude_category(v);
  if (pass_ == 1) {
    ++rebuild_->freq[0][td][c];
    return;
  }
  if (!wr_[0][td]->put(w, c)) {
    missing_ |= static_cast<uint8_t>(1u << td);
    return;
  }
  if (c) w.write(c, magnitude_bits(v, c));
}

// Encodes the AC levels 1..last of a block (T.81 F.1.2.2, Figure F.2).
void MjpegDecoder::write_block(BitWriter& w, const int16_t* vals, int last, const ScanComponent& sc) {
  const HuffTable& t = *wr_[1][sc.ta];
  uint32_t* const freq = pass_ == 1 ? rebuild_->freq[1][sc.ta] : nullptr;
  bool ok = true;
  auto put = [&](int sym) {
    if (freq)
      ++freq[sym];
    else
      ok = t.put(w, sym) && ok;
  };
  int run = 0;
  for (int j = 1; j <= last; ++j) {
    const int32_t v = vals[j];
    if (!v) {
      ++run;
      continue;
    }
    for (; run > 15; run -= 16) put(0xF0);
    const int s = magnitude_category(v);
    put(run * 16 + s);
    if (!freq) w.write(s, magnitude_bits(v, s));
    run = 0;
  }
  if (last < 63 || run > 0) put(0x00);
  if (!ok) missing_ |= static_cast<uint8_t>(1u << (4 + sc.ta));
}

int32_t* MjpegDecoder::put_elem(int k, int row, int col) {
  return scan_out_ ? scan_out_->data.put(scan_out_->data.cell(k, row, col)) : nullptr;
}

// The document's grid has the shape of its text, which need not be the
// scan's: cells are looked up by row and column, and what lies outside is
// not given.
const int32_t* MjpegDecoder::imported_elem(int k, int row, int col, int* len) const {
  *len = scan_in_ ? scan_in_->data.element_len() : 0;
  return scan_in_ ? scan_in_->data.at(scan_in_->data.cell(k, row, col)) : nullptr;
}

int MjpegDecoder::block_error(int y, int x, int td, int ac_pos) {
  DecoderContext& ctx = *ctx_;
  if (ac_pos < 0) {
    log_msg(&ctx, kLogWarning, "mjpeg_decode_dc: bad vlc: %d:%d (%p)\n", 0, td,
            static_cast<const void*>(&huff_[0][td]));
    log_msg(&ctx, kLogError, "error dc\n");
  } else {
    log_msg(&ctx, kLogError, "error count: %d\n", ac_pos);
  }
  log_msg(&ctx, kLogError, "error y=%d x=%d\n", y, x);
  return kErrInvalidData;
}

// A block when no coefficient feature is active: its codes and magnitude
// bits are read (and so copied), their values are not needed.
template <int kMode, class Bits>
inline int MjpegDecoder::block_plain(Bits& br, const ScanComponent& sc, int y, int x) {
  const HuffTable& dc = huff_[0][sc.td];
  const uint32_t peek = br.peek16();
  const uint16_t e = dc.lut[peek >> (16 - kLutBits)];
  int cat = e & 0xFF, len = e >> 8;
  if (!e) cat = dc.slow_lookup(peek, &len);
  if (cat < 0 || cat > 16) return block_error(y, x, sc.td, -1);
  br.skip(len + cat);
  if constexpr (kMode == 0) {
    int pos = 0;
    if (skip_ac(br, huff_[1][sc.ta], &pos) < 0) return block_error(y, x, sc.td, pos);
  }
  return 0;
}

// The MCUs of a scan that re-codes and records nothing and has no writer
// attached: the bit position stays in a register (kMode 0 or 1).
template <int kMode>
int MjpegDecoder::decode_plain(BitReader& gb) {
  RawBits br{gb.index, static_cast<uint32_t>(gb.size_in_bits_plus8), gb.buffer};
  const uint32_t size = static_cast<uint32_t>(gb.size_in_bits);
  for (int y = 0; y < mb_height_; ++y) {
    for (int x = 0; x < mb_width_; ++x) {
      if (restart_interval_ && !restart_count_) restart_count_ = restart_interval_;
      if (br.idx > size) {
        gb.index = br.idx;
        log_msg(ctx_, kLogError, "overread %d\n", -gb.bits_left());
        return kErrInvalidData;
      }
      const uint32_t mcu_start = br.idx;
      for (int k = 0; k < nb_scan_; ++k) {
        const ScanComponent& sc = scomp_[k];
        const int nblocks = sc.h * sc.v;
        for (int b = 0; b < nblocks; ++b) {
          const int ret = block_plain<kMode>(br, sc, y, x);
          if (ret < 0) {
            gb.index = br.idx;
            return ret;
          }
        }
      }
      if (read_through_restart(br.idx)) {
        gb.index = mcu_start;
        return restart_error(y, x);
      }
      if (restart_interval_ && --restart_count_ == 0) {
        gb.index = br.idx;
        restart_marker(gb);
        br.idx = gb.index;
      }
    }
  }
  gb.index = br.idx;
  return 0;
}

// A sequential block (kMode 0) or a first DC scan block (kMode 1) with the
// q_dct / q_dc hooks: save the writer, read, take the imported values,
// re-encode them over the copied bits, record the exported values. In the
// passes with rebuilt tables every block of a component written with one of
// them is encoded, imported or not.
template <int kMode>
int MjpegDecoder::block_hooked(BitReader& gb, int k, int y, int x, int b) {
  const ScanComponent& sc = scomp_[k];
  const int row = y * sc.v + b / sc.h, col = x * sc.h + b % sc.h;
  const bool recode = recode_comps_ >> k & 1;
  BitWriter save;
  if (app_dct_ || app_dc_) save = *tp_.writer;
  const int cat = huff_[0][sc.td].decode(gb);
  if (cat < 0 || cat > 16) return block_error(y, x, sc.td, -1);
  int32_t d = cat ? gb.get_xbits(cat) : 0;
  // Values that come back as they were read keep the input's bits, also
  // where the input codes them in a way an encoder would not (a 16-zero run
  // before the end of block); not where the block is written with rebuilt
  // tables.
  const int32_t d_read = d;
  int len = 0;
  const int32_t* e = imp_dct_ || imp_dc_ ? imported_elem(k, row, col, &len) : nullptr;
  const int32_t* list = imp_dct_ ? e : nullptr;
  // The imported DC difference: entry 0 of a q_dct block, else the q_dc element.
  bool dc_given = false;
  if (list) {
    d = take_value(list[0], d_read, true, true, k, row, col, 0);
    dc_given = true;
  } else if (imp_dc_ && !imp_dct_ && e) {
    d = take_value(e[0], d_read, true, false, k, row, col, 0);
    dc_given = true;
  }
  const bool whole = kMode == 0 && ((app_dct_ && list) || recode);
  if (!whole && ((app_dc_ && dc_given && d != d_read) || recode)) {
    BitWriter w = save;
    write_dc(w, d, sc.td);
    *tp_.writer = w;
  }
  if constexpr (kMode == 1) {
    if (exp_dc_)
      if (int32_t* o = put_elem(k, row, col)) *o = d;
    return 0;
  }
  int pos = 0;
  const HuffTable& ac = huff_[1][sc.ta];
  if (exp_dct_ && !whole) {
    // Export: the levels go straight into the block's element (zeros where
    // the block codes none); a block that cannot be read is not recorded.
    const int64_t cell = scan_out_ ? scan_out_->data.cell(k, row, col) : -1;
    int32_t* o = cell >= 0 ? scan_out_->data.put(cell) : nullptr;
    if (!o) {
      std::memset(block_, 0, sizeof block_);
      if (read_ac<true>(gb, ac, block_, &pos) < 0) return block_error(y, x, sc.td, pos);
      return 0;
    }
    if (read_ac<true>(gb, ac, o, &pos) < 0) {
      scan_out_->data.unput(cell);
      return block_error(y, x, sc.td, pos);
    }
    o[0] = d;
    return 0;
  }
  if (exp_dct_ || whole) {
    std::memset(block_, 0, sizeof block_);
    if (read_ac<true>(gb, ac, block_, &pos) < 0) return block_error(y, x, sc.td, pos);
  } else if (read_ac<false>(gb, ac, static_cast<int16_t*>(nullptr), &pos) < 0) {
    return block_error(y, x, sc.td, pos);
  }
  if (exp_dct_) {
    if (int32_t* o = put_elem(k, row, col)) {
      o[0] = d;
      for (int j = 1; j < 64; ++j) o[j] = block_[j];
    }
  } else if (exp_dc_) {
    if (int32_t* o = put_elem(k, row, col)) *o = d;
  }
  if (whole) {
    if (app_dct_ && list && len == 64 && !recode && d == d_read) {
      // The common case of an apply: the block comes back as it was read.
      int32_t diff = 0;
      for (int j = 1; j < 64; ++j) diff |= list[j] ^ block_[j];
      if (!diff) return 0;
    }
    // Positions 1..63; the end of block follows the last non-zero one. A
    // position the document gives no number for keeps the scan's.
    int last = 0;
    bool same = !recode && d == d_read;
    for (int j = 1; j < 64; ++j) {
      if (app_dct_ && list) {
        const auto v =
            static_cast<int16_t>(take_value(j < len ? list[j] : fv::kNone, block_[j], false, true, k, row, col, j));
        same = same && v == block_[j];
        block_[j] = v;
      }
      if (block_[j]) last = j;
    }
    if (same) return 0;
    BitWriter w = save;
    write_dc(w, d, sc.td);
    write_block(w, block_, last, sc);
    *tp_.writer = w;
  }
  return 0;
}

// DC successive approximation refinement (T.81 G.1.2.1): one bit per block.
void MjpegDecoder::block_refine(BitReader& gb, int k, int y, int x, int b) {
  const ScanComponent& sc = scomp_[k];
  const int row = y * sc.v + b / sc.h, col = x * sc.h + b % sc.h;
  BitWriter save;
  if (app_dct_ || app_dc_) save = *tp_.writer;
  int bit = static_cast<int>(gb.get_bits1());
  int len = 0;
  const int32_t* e = imp_dct_ || imp_dc_ ? imported_elem(k, row, col, &len) : nullptr;
  // Entry 0 of a q_dct block, or the q_dc element; none: the scan's bit.
  const int32_t v = e ? e[0] : fv::kNone;
  const bool have = v != fv::kNone;
  if (have) {
    // The scan codes one bit of each DC value: 0 or 1 is all it can hold.
    bit = v > 0 ? 1 : 0;
    if ((v < 0 || v > 1) && pass_ == 0) {
      ++ctx_->glitch_values_clamped;
      if (++clamped_ <= kClampNamed)
        log_msg(ctx_, kLogWarning,
                "%s: frame %lld, plane %d, row %d, column %d: %d in a DC refinement scan is outside 0...1 (the scan "
                "codes one bit of the DC value); writing %d\n",
                imp_dct_ ? "q_dct" : "q_dc", static_cast<long long>(frame_no_), k, row, col, v, bit);
    }
  }
  if (have && (app_dct_ || app_dc_)) {
    save.write(1, static_cast<uint32_t>(bit));
    *tp_.writer = save;
  }
  if (exp_dct_ || exp_dc_)
    if (int32_t* o = put_elem(k, row, col)) *o = bit;
}

// The MCUs of a scan (T.81 A.2): kMode 0 sequential, 1 first DC scan,
// 2 DC refinement. Blocks of a component come in raster order inside the MCU.
template <int kMode>
int MjpegDecoder::decode_mcus(BitReader& gb, int ah, int al) {
  const bool hooks = exp_dct_ || exp_dc_ || imp_dct_ || imp_dc_;
  if constexpr (kMode != 2) {
    if (!hooks && !gb.pb) return decode_plain<kMode>(gb);
  }
  CopyBits copy{gb};
  for (int y = 0; y < mb_height_; ++y) {
    for (int x = 0; x < mb_width_; ++x) {
      if (restart_interval_ && !restart_count_) restart_count_ = restart_interval_;
      // An MCU that cannot be decoded is taken back whole: the re-write ends
      // where it starts, and its bits are carried over unread.
      const uint32_t mcu_start = gb.index;
      BitWriter mcu_out;
      if (gb.pb) mcu_out = *gb.pb;
      auto take_back = [&](int err) {
        gb.index = mcu_start;
        if (gb.pb) *gb.pb = mcu_out;
        return err;
      };
      for (int k = 0; k < nb_scan_; ++k) {
        const ScanComponent& sc = scomp_[k];
        const int nblocks = sc.h * sc.v;
        for (int b = 0; b < nblocks; ++b) {
          int ret = 0;
          if constexpr (kMode == 2) {
            if (hooks)
              block_refine(gb, k, y, x, b);
            else
              gb.skip_bits(1);
          } else if (!hooks) {
            ret = block_plain<kMode>(copy, sc, y, x);
          } else {
            ret = block_hooked<kMode>(gb, k, y, x, b);
          }
          if (ret < 0) return take_back(ret);
        }
      }
      if (gb.bits_left() < 0) {
        // The data ended inside the MCU: what it read past the end is the
        // reader's zero padding.
        log_msg(ctx_, kLogError, "overread %d\n", -gb.bits_left());
        return take_back(kErrInvalidData);
      }
      if (read_through_restart(gb.index)) return take_back(restart_error(y, x));
      if (restart_interval_ && --restart_count_ == 0) restart_marker(gb);
    }
  }
  return 0;
}

// A restart marker is never MCU data (T.81 B.1.1.5, F.1.2.3): an MCU that
// reads into one was decoded from damaged data, and so is the rest of the
// restart interval's data.
int MjpegDecoder::restart_error(int y, int x) {
  log_msg(ctx_, kLogError, "restart marker inside the data of an MCU\n");
  log_msg(ctx_, kLogError, "error y=%d x=%d\n", y, x);
  return kErrInvalidData;
}

template int MjpegDecoder::decode_mcus<0>(BitReader&, int, int);
template int MjpegDecoder::decode_mcus<1>(BitReader&, int, int);
template int MjpegDecoder::decode_mcus<2>(BitReader&, int, int);

}  // namespace zarvo::jpeg
