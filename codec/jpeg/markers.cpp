// Marker segments other than tables and scans: frame headers (T.81 B.2.2),
// restart interval (B.2.4.4), application data and comments (B.2.4.5-6),
// JPEG-LS parameters (T.87 C.2.4); byte stuffing of re-written scans
// (T.81 F.1.2.3) and the verbatim copy of scans that are not re-coded.
#include <cstring>

#include "codec/jpeg/decoder.h"
#include "codec/jpeg/tables.h"
#include "util/error.h"

namespace zarvo::jpeg {

namespace {
// The picture size check of the codec layer: both sides positive and the
// padded area within what a picture buffer may hold.
bool size_valid(int w, int h) {
  return w > 0 && h > 0 && (static_cast<int64_t>(w) + 128) * (static_cast<int64_t>(h) + 128) < INT32_MAX / 8;
}
}  // namespace

int MjpegDecoder::handle_sof(BitReader& gb, int marker) {
  DecoderContext& ctx = *ctx_;
  const bool second_field = interlaced_ && field_ == 1;
  const int len = static_cast<int>(gb.get_bits(16));
  const int bits = static_cast<int>(gb.get_bits(8));
  // T.81 Table B.1: the low two bits of SOFn give sequential (0, 1),
  // progressive (2) or lossless (3); SOF5 and up are differential or
  // arithmetic-coded frames, whose scans are not parsed.
  const int process = marker == SOF48 ? 3 : marker & 3;
  const bool progressive = process == 2;
  const bool lossless = process == 3;
  const bool ls = marker == SOF48;
  const int carried = marker >= SOF5 && marker <= SOF15 ? marker : 0;
  if (bits < 1 || bits > 16) {
    log_msg(&ctx, kLogError, "bits %d is invalid\n", bits);
    return kErrInvalidData;
  }
  const int height = static_cast<int>(gb.get_bits(16));
  const int width = static_cast<int>(gb.get_bits(16));
  if (!size_valid(width, height)) {
    log_msg(&ctx, kLogError, "Picture size %ux%u is invalid\n", static_cast<unsigned>(width),
            static_cast<unsigned>(height));
    return kErrInvalidData;
  }
  const int nb = static_cast<int>(gb.get_bits(8));
  if (nb < 1 || nb > 4) {
    log_msg(&ctx, kLogError, "decode_sof0: nb_components (%d) is invalid\n", nb);
    return kErrInvalidData;
  }
  if (second_field && nb != nb_components_) {
    log_msg(&ctx, kLogError, "nb_components changing in interlaced picture\n");
    return kErrInvalidData;
  }
  if (ls && !(bits <= 8 || nb == 1)) {
    log_msg(&ctx, kLogError, "JPEG-LS that is not <= 8 bits/component or 16-bit gray");
    return kErrPatchWelcome;
  }
  if (!lossless && bits != 8 && bits != 12) {
    log_msg(&ctx, kLogError, "Unsupported coding and pixel format combination\n");
    return kErrPatchWelcome;
  }
  Component comp[4];
  int hmax = 1, vmax = 1;
  for (int i = 0; i < nb; ++i) {
    comp[i].id = static_cast<int>(gb.get_bits(8));
    comp[i].h = static_cast<int>(gb.get_bits(4));
    comp[i].v = static_cast<int>(gb.get_bits(4));
    comp[i].tq = static_cast<int>(gb.get_bits(8));
    if (comp[i].tq > 3) {
      log_msg(&ctx, kLogError, "quant_index is invalid\n");
      return kErrInvalidData;
    }
    // T.81 B.2.2: sampling factors 1..4.
    if (comp[i].h < 1 || comp[i].v < 1 || comp[i].h > 4 || comp[i].v > 4) {
      log_msg(&ctx, kLogError, "Invalid sampling factor in component %d %d:%d\n", i, comp[i].h, comp[i].v);
      return kErrInvalidData;
    }
    hmax = comp[i].h > hmax ? comp[i].h : hmax;
    vmax = comp[i].v > vmax ? comp[i].v : vmax;
    log_msg(&ctx, kLogDebug, "component %d %d:%d id: %d quant:%d\n", i, comp[i].h, comp[i].v, comp[i].id, comp[i].tq);
  }
  if (ls) {
    for (int i = 0; i < nb; ++i) {
      if (comp[i].h != 1 || comp[i].v != 1) {
        log_msg(&ctx, kLogError, "Subsampling in JPEG-LS");
        return kErrPatchWelcome;
      }
    }
  }
  if (len != 8 + 3 * nb) log_msg(&ctx, kLogDebug, "decode_sof0: error, len(%d) mismatch\n", len);

  // Two fields in one packet: the frame header gives half the picture height
  // (T.81 defines no interlacing; AVI MJPEG codes the fields one after the other).
  if (!second_field && !got_picture_ && ctx.height > 0 && width == ctx.width && height < ctx.height &&
      2 * height >= ctx.height - 1 && 2 * height <= ctx.height + 1) {
    interlaced_ = true;
    bottom_field_ = interlace_polarity_ != 0;
    field_ = 0;
  }
  if (progressive && interlaced_ && !carried) {
    log_msg(&ctx, kLogError, "progressively coded interlaced picture");
    return kErrInvalidData;
  }
  bits_ = bits;
  width_ = width;
  height_ = height;
  nb_components_ = nb;
  for (int i = 0; i < nb; ++i) comp_[i] = comp[i];
  hmax_ = hmax;
  vmax_ = vmax;
  progressive_ = progressive;
  lossless_ = lossless;
  ls_ = ls;
  carried_ = carried;
  if (carried) {
    warn_carried(marker);
  } else if ((lossless || ls) && !carried_warned_ &&
             (ctx.exports(FEAT_Q_DCT) || ctx.exports(FEAT_Q_DC) || ctx.imports(FEAT_Q_DCT) || ctx.imports(FEAT_Q_DC))) {
    // T.81 H, T.87: predictive coding; there is no DCT to take coefficients of.
    carried_warned_ = true;
    log_msg(&ctx, kLogWarning, "%s (SOF%d) codes no DCT coefficients: q_dct and q_dc have nothing to export or edit\n",
            ls ? "JPEG-LS" : "Lossless JPEG", marker - SOF0);
  }
  got_picture_ = true;
  log_msg(&ctx, kLogDebug, "sof0: picture: %dx%d\n", width, height);
  return 0;
}

void MjpegDecoder::warn_carried(int marker) {
  if (carried_warned_) return;
  carried_warned_ = true;
  if (marker >= SOF9)
    log_msg(ctx_, kLogWarning,
            "Arithmetic-coded JPEG (SOF%d): its scans are carried over as they are; q_dct, q_dc and dht cannot be "
            "edited (dqt can)\n",
            marker - SOF0);
  else
    log_msg(ctx_, kLogWarning,
            "Differential JPEG frame (SOF%d): its scans are carried over as they are; q_dct and q_dc cannot be "
            "edited\n",
            marker - SOF0);
}

int MjpegDecoder::handle_dri(BitReader& gb) {
  if (gb.get_bits(16) != 4) return kErrInvalidData;
  restart_interval_ = static_cast<int>(gb.get_bits(16));
  restart_count_ = 0;
  log_msg(ctx_, kLogDebug, "restart interval: %d\n", restart_interval_);
  return 0;
}

void MjpegDecoder::handle_lse(BitReader& gb) {
  // T.87 C.2.4.1: the whole segment is copied; its parameters matter only to
  // sample reconstruction.
  const int len = static_cast<int>(gb.get_bits(16));
  if (len < 2 || (len - 2) * 8 > gb.bits_left()) return;
  for (int i = 2; i < len; ++i) gb.skip_bits(8);
}

void MjpegDecoder::handle_app(BitReader& gb, int marker) {
  DecoderContext& ctx = *ctx_;
  const int len = static_cast<int>(gb.get_bits(16));
  if (len < 2 || (len - 2) * 8 > gb.bits_left()) {
    log_msg(&ctx, kLogError, "unable to decode APP fields: %s\n", error_text(kErrInvalidData).c_str());
    return;
  }
  const int start = gb.bits_count();  // just after the length field
  const int payload = len - 2;
  if (len < 6) {
    // Too short for an identifier; still copied whole.
    log_msg(&ctx, kLogError, "unable to decode APP fields: %s\n", error_text(kErrInvalidData).c_str());
  } else {
    const uint32_t id = gb.get_bits_long(32);
    if (ctx.debug & kDebugStartcode) {
      char text[5] = {static_cast<char>(id >> 24), static_cast<char>(id >> 16), static_cast<char>(id >> 8),
                      static_cast<char>(id), 0};
      for (char& c : text)
        if (c && (c < 32 || c > 126)) c = '.';
      log_msg(&ctx, kLogDebug, "APPx (%s / %8X) len=%d\n", text, id, len);
    }
    const int left = payload - 4;
    if (id == 0x41564931 && left >= 1) {  // "AVI1"
      interlace_polarity_ = static_cast<int>(gb.get_bits(8));
      log_msg(&ctx, kLogDebug, "polarity %d\n", interlace_polarity_);
    } else if (id == 0x45786966 && marker == APP0 + 1 && left >= 6) {  // "Exif"
      gb.skip_bits(16);
      const uint32_t order = gb.get_bits(16);
      const uint32_t magic = gb.get_bits(16);
      const bool ok = (order == 0x4949 && magic == 0x2A00) || (order == 0x4D4D && magic == 0x002A);
      if (!ok) log_msg(&ctx, kLogError, "mjpeg: invalid TIFF header in EXIF data\n");
    }
  }
  const int used = (gb.bits_count() - start) / 8;
  if (used > payload) {
    log_msg(&ctx, kLogError, "mjpeg: error, decode_app parser read over the end\n");
    return;
  }
  for (int i = used; i < payload; ++i) gb.skip_bits(8);
}

void MjpegDecoder::handle_com(BitReader& gb) {
  DecoderContext& ctx = *ctx_;
  const int len = static_cast<int>(gb.get_bits(16));
  if (len < 2 || (len - 2) * 8 > gb.bits_left()) return;
  std::string text;
  text.reserve(static_cast<size_t>(len - 2));
  for (int i = 2; i < len; ++i) text.push_back(static_cast<char>(gb.get_bits(8)));
  if (!text.empty() && text.back() == '\n') text.pop_back();
  const size_t nul = text.find('\0');
  if (nul != std::string::npos) text.resize(nul);
  if (ctx.debug & kDebugPictInfo) log_msg(&ctx, kLogInfo, "comment: '%s'\n", text.c_str());
}

// T.81 F.1.2.3: a 0x00 after every 0xFF of the re-written entropy-coded data,
// except the restart markers the scan decoder copied, which get back the
// fill bytes that preceded them (T.81 B.1.1.2).
void MjpegDecoder::stuff_scan(int from_byte) {
  BitWriter& w = *tp_.writer;
  const int pad = (-w.bits_count()) & 7;
  if (pad) w.write(pad, (1u << pad) - 1);
  w.flush();
  uint8_t* const base = w.buf;
  const int end = static_cast<int>(w.buf_ptr - base);
  int extra = 0;
  size_t r = 0;
  for (int i = from_byte; i < end; ++i) {
    const void* ff = std::memchr(base + i, 0xFF, static_cast<size_t>(end - i));
    if (!ff) break;
    i = static_cast<int>(static_cast<const uint8_t*>(ff) - base);
    while (r < rst_out_.size() && static_cast<int>(rst_out_[r].pos) < i) ++r;
    if (r < rst_out_.size() && static_cast<int>(rst_out_[r].pos) == i) {
      extra += static_cast<int>(rst_out_[r].fill);
      continue;
    }
    ++extra;
  }
  if (!extra) return;
  if (w.buf_end - w.buf_ptr < extra) {
    // Reported (and the re-write dropped) when the packet is finished.
    if (w.overflow) ++*w.overflow;
    log_msg(nullptr, kLogError, "Internal error, put_bits buffer too small\n");
    return;
  }
  int dst = end + extra;
  r = rst_out_.size();
  for (int i = end - 1; i >= from_byte; --i) {
    const uint8_t b = base[i];
    if (b != 0xFF) {
      base[--dst] = b;
      continue;
    }
    while (r > 0 && static_cast<int>(rst_out_[r - 1].pos) > i) --r;
    if (r > 0 && static_cast<int>(rst_out_[r - 1].pos) == i) {
      base[--dst] = b;
      for (uint32_t f = 0; f < rst_out_[r - 1].fill; ++f) base[--dst] = 0xFF;
    } else {
      base[--dst] = 0x00;
      base[--dst] = b;
    }
  }
  w.buf_ptr += extra;
}

void MjpegDecoder::copy_verbatim(const uint8_t* from, const uint8_t* to) {
  if (!tp_.writer || to <= from) return;
  BitWriter& w = *tp_.writer;
  w.flush();
  const ptrdiff_t n = to - from;
  if (w.buf_end - w.buf_ptr < n) {
    if (w.overflow) ++*w.overflow;
    log_msg(nullptr, kLogError, "Internal error, put_bits buffer too small\n");
    return;
  }
  std::memcpy(w.buf_ptr, from, static_cast<size_t>(n));
  w.buf_ptr += n;
}

}  // namespace zarvo::jpeg
