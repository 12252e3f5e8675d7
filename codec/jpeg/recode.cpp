// Re-encoding of a scan's changed values (T.81 F.1.2): a DC difference and
// a block's AC levels written with the scan's tables; a scan whose values
// its tables cannot code written again with tables built for it (T.81 K.2)
// in a DHT segment ahead of its header; and the DHT segment after it that
// re-states the input's tables where later scans or packets rely on them.
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "codec/jpeg/decoder.h"
#include "codec/jpeg/entropy.h"
#include "codec/jpeg/tables.h"

namespace zarvo::jpeg {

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

}  // namespace zarvo::jpeg
