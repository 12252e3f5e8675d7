// The `mjpeg` decoder entry: packet start, the marker loop (T.81 B.1.1.2,
// B.2) with re-emission of every handled marker, and the end of a picture.
#include "codec/jpeg/decoder.h"

#include <cstring>

#include "codec/glitch/features.h"
#include "codec/jpeg/tables.h"
#include "util/error.h"

namespace zarvo::jpeg {
namespace {

// Finds the next marker: a 0xFF followed by a code in 0xC0..0xFE. Returns
// the code and moves *p past it, or -1 at the end of the data.
int find_marker(const uint8_t** p, const uint8_t* end) {
  const uint8_t* s = *p;
  while (end - s >= 2) {
    const void* ff = std::memchr(s, 0xFF, static_cast<size_t>(end - s - 1));
    if (!ff) break;
    s = static_cast<const uint8_t*>(ff);
    const uint8_t c = s[1];
    if (c >= 0xC0 && c <= 0xFE) {
      *p = s + 2;
      return c;
    }
    ++s;
  }
  *p = end;
  return -1;
}

constexpr int kMaxSpan = 268435455;

// The syntax of a DHT segment (T.81 B.2.4.2) starting at its length field,
// and codes that fit their lengths (T.81 C.2).
bool dht_segment_valid(const uint8_t* p, const uint8_t* end) {
  if (end - p < 2) return false;
  const int len = p[0] << 8 | p[1];
  if (len < 2 || len > end - p) return false;
  const uint8_t* q = p + 2;
  const uint8_t* const seg_end = p + len;
  while (q < seg_end) {
    if (seg_end - q < 17 || (q[0] >> 4) > 1 || (q[0] & 15) > 3) return false;
    int m = 0;
    uint32_t code = 0;
    for (int l = 0; l < 16; ++l) {
      m += q[1 + l];
      code += q[1 + l];
      if (code > (1u << (l + 1))) return false;
      code <<= 1;
    }
    if (m > 256 || m > seg_end - q - 17) return false;
    q += 17 + m;
  }
  return true;
}

}  // namespace

MjpegDecoder::MjpegDecoder() = default;

int MjpegDecoder::init(DecoderContext& ctx) {
  ctx_ = &ctx;
  ctx.glitch_typed = {FEAT_Q_DCT, FEAT_Q_DC, FEAT_DQT, FEAT_DHT};
  set_default_tables();
  return 0;
}

void MjpegDecoder::release_exports() {
  for (auto& v : picture_.values) v.reset();
}

int MjpegDecoder::decode(DecoderContext& ctx, const CodedPacket& pkt) {
  ctx_ = &ctx;
  ++frame_no_;
  picture_ = FeatureFrame{};
  in_ = pkt.imports;
  picture_.pts = pkt.pts;
  picture_.pkt_dts = pkt.dts;
  picture_.pkt_pos = pkt.pos;
  if (ctx.rewrites()) {
    const int ret = transplicate_start_for(ctx, tp_, pkt);
    if (ret < 0) return ret;
  }
  got_picture_ = false;
  scan_counter_ = 0;
  packet_scans_ = 0;
  interlaced_ = false;
  bottom_field_ = false;
  field_ = 0;
  dht_cursor_ = 0;
  seq_plain_used_ = false;
  seq_plain_index_ = -1;

  const int ret = decode_packet(pkt);
  if (ret < 0) {
    // The packet keeps its input bytes; objects made for it are dropped.
    transplicate_release(tp_);
    release_exports();
    got_picture_ = false;
  }
  return ret;
}

int MjpegDecoder::decode_packet(const CodedPacket& pkt) {
  DecoderContext& ctx = *ctx_;
  const uint8_t* p = pkt.data;
  const uint8_t* const end = pkt.data + (pkt.size > 0 ? pkt.size : 0);
  if (!p) p = end;
  pkt_data_ = p;
  pkt_end_ = end;
  jpeg_seen_ = false;
  for (;;) {
    // Bytes that no segment takes (before SOI, fill bytes before a marker,
    // junk between segments, the end of a cut-short packet) are carried over
    // in place.
    const uint8_t* const from = p;
    const int marker = find_marker(&p, end);
    copy_verbatim(from, marker < 0 ? end : p - 2);
    if (marker < 0) {
      bool done = false;
      ZARVO_TRY(end_of_picture(true, &done, end));
      return pkt.size;
    }
    const uint8_t* const mark = p - 2;
    if (tp_.writer) {
      tp_.writer->flush();
      mark_out_ = static_cast<int>(tp_.writer->buf_ptr - tp_.writer->buf);
    }
    const int avail = static_cast<int>(end - p);
    if (avail > kMaxSpan) {
      log_msg(&ctx, kLogError, "MJPEG packet 0x%x too big (%d/%d), corrupt data?\n", marker, avail, pkt.size);
      return carry_damaged(mark, marker, kErrInvalidData);
    }
    log_msg(&ctx, kLogDebug, "marker=%x avail_size_in_buf=%d\n", marker, avail);
    BitReader gb;
    if (gb.init(p, avail) < 0) {
      log_msg(&ctx, kLogError, "invalid buffer\n");
      got_picture_ = false;
      return carry_damaged(mark, marker, kErrInvalidData);
    }
    if (tp_.writer) {
      BitWriter& w = *tp_.writer;
      w.write(8, 0xFF);
      w.write(8, static_cast<uint32_t>(marker));
      w.flush();
      gb.pb = &w;
    }
    if (ctx.debug & kDebugStartcode) log_msg(&ctx, kLogDebug, "startcode: %X\n", marker);

    const uint8_t* next = nullptr;
    // An applied table segment replaces the input segment whole, also where
    // the imported tables are shorter than the segment.
    bool replaced = false;
    int r = 0;
    switch (marker) {
      case SOI:
        restart_interval_ = 0;
        restart_count_ = 0;
        jpeg_seen_ = true;
        break;
      case DQT:
        replaced = tp_.writer && ctx.imports(FEAT_DQT) && ctx.applies(FEAT_DQT) && imported<fv::QuantTables>(FEAT_DQT);
        r = parse_dqt(gb);
        break;
      case DHT:
        replaced = tp_.writer && ctx.imports(FEAT_DHT) && ctx.applies(FEAT_DHT) && imported<fv::HuffTables>(FEAT_DHT);
        r = parse_dht(gb);
        if (r < 0) log_msg(&ctx, kLogError, "huffman table decode error\n");
        break;
      case SOF0:
      case SOF1:
      case SOF2:
      case SOF3:
      case SOF48:
        r = handle_sof(gb, marker);
        if (r < 0) got_picture_ = false;
        break;
      case LSE:
        handle_lse(gb);
        break;
      case DRI:
        r = handle_dri(gb);
        break;
      case SOS: {
        ++scan_counter_;
        r = decode_sos(gb, p, end, &next);
        if (gb.index > static_cast<uint32_t>(gb.size_in_bits)) {
          r = kErrInvalidData;  // a scan header cut short by the end of the data
          break;
        }
        if (r < 0 && (ctx.err_detect & kErrDetectExplode)) return r;
        r = 0;
        break;
      }
      case EOI: {
        bool done = false;
        ZARVO_TRY(end_of_picture(false, &done, p));
        if (done) return static_cast<int>(p - pkt.data);
        break;
      }
      case COM:
        handle_com(gb);
        break;
      default:
        if (marker >= APP0 && marker <= APP15) {
          handle_app(gb, marker);
        } else if (marker >= RST0 && marker <= RST7) {
          log_msg(&ctx, kLogDebug, "restart marker: %d\n", marker & 0x0F);
        } else if (marker >= SOF5 && marker <= SOF15 && marker != JPG && marker != DAC) {
          // Differential and arithmetic-coded frames: the frame header is
          // parsed, their scans are carried over unread.
          r = handle_sof(gb, marker);
          if (r < 0) got_picture_ = false;
        } else {
          if (marker == JPG) log_msg(&ctx, kLogError, "mjpeg: unsupported coding type (%x)\n", marker);
          copy_segment(gb, p, end);
        }
        break;
    }
    // A segment cut short by the end of the data read the reader's zero
    // padding: it is carried over as it is instead.
    if (r >= 0 && gb.index > static_cast<uint32_t>(gb.size_in_bits)) r = kErrInvalidData;
    if (r < 0) return carry_damaged(mark, marker, r);
    if (marker == SOI || (marker >= SOF0 && marker <= SOF15 && marker != JPG) || marker == DQT || marker == SOF48)
      jpeg_seen_ = true;
    if (next) {
      p = next;
    } else {
      int used = (gb.bits_count() + 7) >> 3;
      log_msg(&ctx, kLogDebug, "marker parser used %d bytes (%d bits)\n", used, gb.bits_count());
      if (replaced && avail >= 2) {
        const int declared = p[0] << 8 | p[1];
        if (declared > used && declared <= avail) used = declared;
      }
      p += used < avail ? used : avail;
    }
  }
}

int MjpegDecoder::carry_damaged(const uint8_t* mark, int marker, int err) {
  DecoderContext& ctx = *ctx_;
  // Running out of memory ends the run; so does a table segment that an
  // applied document made invalid (the edit could not land).
  if (err == kErrNoMemory) return err;
  // (Imported quantiser values are clamped, so DQT failures are the input's.)
  if (marker == DHT && ctx.imports(FEAT_DHT) && imported<fv::HuffTables>(FEAT_DHT) &&
      dht_segment_valid(mark + 2, pkt_end_))
    return err;
  if (tp_.writer) {
    BitWriter& w = *tp_.writer;
    w.flush();
    w.buf_ptr = w.buf + mark_out_;
  }
  log_msg(&ctx, kLogWarning,
          "frame %lld: damaged JPEG data in the segment of marker 0x%02X at byte %lld; the rest of the packet "
          "(%lld bytes) is carried over as it is\n",
          static_cast<long long>(frame_no_), marker, static_cast<long long>(mark - pkt_data_),
          static_cast<long long>(pkt_end_ - mark));
  got_picture_ = false;
  scan_counter_ = 0;
  output_picture(mark);
  return static_cast<int>(pkt_end_ - pkt_data_);
}

// A marker segment no handler parses (DNL, DHP, EXP, JPGn, DAC, the frame
// headers of unsupported processes) keeps its payload: every marker but
// SOI, EOI, RSTn and TEM is followed by a length (T.81 B.1.1.4), and the
// segment is read, and so copied, when a marker or the end of the data
// follows where the length says it ends. Otherwise (a 0xFF in damaged data
// that only looks like a marker) only the marker is taken.
void MjpegDecoder::copy_segment(BitReader& gb, const uint8_t* p, const uint8_t* end) {
  if (end - p < 2) return;
  const int len = p[0] << 8 | p[1];
  if (len < 2 || len > end - p || (len < end - p && p[len] != 0xFF)) return;
  for (int i = 0; i < len; ++i) gb.skip_bits(8);
}

// EOI (T.81 B.2.1), or the end of the data after a scan (emulated).
int MjpegDecoder::end_of_picture(bool emulated, bool* done, const uint8_t* rest) {
  DecoderContext& ctx = *ctx_;
  *done = false;
  if (emulated) {
    const bool second_field_missing = interlaced_ && field_ == 1;
    if (got_picture_ && (scan_counter_ != 0 || second_field_missing)) {
      log_msg(&ctx, kLogWarning, "EOI missing, emulating\n");
      if (scan_counter_ == 0) field_ = 2;  // output the one field there is
    } else if (jpeg_seen_ || picture_.pkt_pos >= 0) {
      // JPEG data without a complete picture (damaged, or cut short before
      // its first scan), or a chunk of a container that holds no JPEG data:
      // carried over as it is, with its frame. (A file that is no JPEG at
      // all fails.)
      if (!jpeg_seen_) log_msg(&ctx, kLogError, "No JPEG data found in image\n");
      log_msg(&ctx, kLogWarning, "frame %lld: the packet holds no complete JPEG picture; it is carried over as it is\n",
              static_cast<long long>(frame_no_));
      got_picture_ = false;
      scan_counter_ = 0;
      output_picture(rest);
      *done = true;
      return 0;
    } else {
      log_msg(&ctx, kLogFatal, "No JPEG data found in image\n");
      return kErrInvalidData;
    }
  }
  scan_counter_ = 0;
  if (!got_picture_) {
    log_msg(&ctx, kLogWarning, "Found EOI before any SOF, ignoring\n");
    return 0;
  }
  if (interlaced_ && field_ < 2) {
    bottom_field_ = !bottom_field_;
    if (++field_ == 1 && !emulated) return 0;  // the second field follows in this packet
  }
  picture_.width = width_;
  picture_.height = interlaced_ ? height_ * 2 : height_;
  got_picture_ = false;
  output_picture(rest);
  *done = true;
  return 0;
}

void MjpegDecoder::output_picture(const uint8_t* rest) {
  // Bytes after the picture (after EOI: a motion photo's video, an AVI
  // chunk's padding) are not parsed; they stay where they were.
  copy_verbatim(rest, pkt_end_);
  picture_.pict_type = PictureType::I;
  picture_.key_frame = true;
  // A re-write that did not fit its buffer is reported by the finish step and
  // not handed over: the packet keeps its input bytes, the picture still counts.
  if (tp_.writer) (void)transplicate_finish(*ctx_, tp_);
  output_frame(*ctx_, std::move(picture_));
  picture_ = FeatureFrame{};
  // The unstuffed scan of a large picture is not kept for the next packet:
  // while the re-written packet is handed on, the picture would otherwise be
  // held a third time. (Motion JPEG frames reuse a buffer of their size.)
  if (work_size_ > kKeptWorkBytes) {
    work_.reset();
    work_size_ = 0;
  }
}

}  // namespace zarvo::jpeg

namespace zarvo {
std::unique_ptr<Decoder> make_mjpeg_decoder() { return std::make_unique<jpeg::MjpegDecoder>(); }
}  // namespace zarvo
