// Scans (T.81 B.2.3, F.2.2): the scan header, the scan work buffer (the
// entropy-coded data with its stuffing removed and its restart markers
// noted), the choice of MCU loop, restart markers after a restart interval
// (T.81 F.1.2.3 / F.2.2.5) and the end of a re-coded scan. The MCU loops are
// in mcu.cpp, the q_dct / q_dc hooks in coef_hooks.cpp, the re-encoding in
// recode.cpp.
#include <cstring>
#include <new>

#include "codec/glitch/features.h"
#include "codec/jpeg/decoder.h"
#include "codec/jpeg/entropy.h"
#include "util/error.h"
#include "util/memory.h"

namespace zarvo::jpeg {
namespace {

const char kMissingCode[] =
    "Zarvo tried to write a huffman code not available in huffman table. The output file will be corrupted.\n"
    "Try encoding the original file again with -huffman default.\n";

}  // namespace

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

int MjpegDecoder::decode_scan(BitReader& gb, int ss, int se, int ah, int al) {
  restart_count_ = 0;
  if (!progressive_) return decode_mcus<ScanMode::kSequential>(gb, ah, al);
  return ah == 0 ? decode_mcus<ScanMode::kDcFirst>(gb, ah, al) : decode_mcus<ScanMode::kDcRefine>(gb, ah, al);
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

// A restart marker is never MCU data (T.81 B.1.1.5, F.1.2.3): an MCU that
// reads into one was decoded from damaged data, and so is the rest of the
// restart interval's data.
int MjpegDecoder::restart_error(int y, int x) {
  log_msg(ctx_, kLogError, "restart marker inside the data of an MCU\n");
  log_msg(ctx_, kLogError, "error y=%d x=%d\n", y, x);
  return kErrInvalidData;
}

}  // namespace zarvo::jpeg
