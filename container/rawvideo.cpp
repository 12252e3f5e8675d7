// Raw video elementary streams: "m4v" (ISO/IEC 14496-2) and "mpegvideo"
// (ISO/IEC 11172-2 / 13818-2). The reader hands out the file in pieces of at
// most 1024 bytes; the frame parser of the codec joins them into one packet
// per picture.
#include <cstring>

#include "container/format.h"
#include "container/rawvideo.h"
#include "util/error.h"

namespace zarvo {

namespace {
constexpr int kRawPieceSize = 1024;
constexpr Rational kRawTimeBase{1, 1200000};

class RawVideoDemuxer final : public Demuxer {
 public:
  explicit RawVideoDemuxer(CodecID id) : id_(id) {}

  int read_header(InputContext& s) override {
    if (!s.pb) return kErrInvalidArgument;
    InputStream* st = format_new_stream(s);
    st->codecpar.codec_type = MediaType::Video;
    st->codecpar.codec_id = id_;
    st->codecpar.framerate = Rational{25, 1};  // the "framerate" option's default
    st->time_base = kRawTimeBase;
    st->need_parsing = ParserMode::Full;
    return 0;
  }

  int read_packet(InputContext& s, CodedPacket& pkt) override {
    pkt.alloc(kRawPieceSize);
    pkt.pos = s.pb->tell();
    const int n = s.pb->read_partial(pkt.data, kRawPieceSize);
    if (n < 0) {
      pkt.unref();
      return n;
    }
    if (n == 0) {
      pkt.unref();
      return kErrEOF;
    }
    pkt.size = n;  // the zeroed tail of the piece serves as padding
    pkt.stream_index = 0;
    return 0;
  }

 private:
  CodecID id_;
};

std::unique_ptr<Demuxer> create_m4v() { return std::make_unique<RawVideoDemuxer>(CodecID::MPEG4); }
std::unique_ptr<Demuxer> create_mpegvideo() { return std::make_unique<RawVideoDemuxer>(CodecID::MPEG1VIDEO); }

constexpr uint32_t kVopStartCode = 0x1B6;
constexpr uint32_t kVisualObjectStartCode = 0x1B5;
}  // namespace

// ISO/IEC 14496-2 6.2: start codes of a visual elementary stream.
int m4v_probe(const ProbeData& pd) {
  int vop = 0, vos = 0, vo = 0, vol = 0, reserved = 0;
  const uint8_t* b = pd.buf;
  for (int i = 0; i + 4 <= pd.buf_size; ++i) {
    if (b[i] != 0 || b[i + 1] != 0) continue;
    const uint32_t w = (static_cast<uint32_t>(b[i + 2]) << 8) | b[i + 3];
    if ((w & 0xFF00) == 0x0100) {
      const uint32_t code = 0x100 | (w & 0xFF);
      const unsigned x = w & 0xFF;
      if (code == kVopStartCode)
        ++vop;
      else if (code == kVisualObjectStartCode)
        ++vos;
      else if (x <= 0x1F)
        ++vo;
      else if (x <= 0x2F)
        ++vol;
      else if (!(x >= 0xB0 && x <= 0xB6) && !(x >= 0xBA && x <= 0xC3))
        ++reserved;
    } else if ((w & 0xFF00) == 0 && (w & 0xFF) >= 2) {
      ++reserved;
    }
  }
  if (vop < vos || vop < vol || vol == 0 || vo < vol) return 0;
  if (reserved) return vo + vop >= 5 ? kProbeScoreExtension / 10 : 0;
  return vo + vop >= 5 ? kProbeScoreExtension : kProbeScoreExtension / 2;
}

namespace {
// ISO/IEC 11172-2 2.4.2.3 sequence_header(): is the header at `i` (the
// offset of its start code) plausible? The bytes past the data are the
// probe buffer's zero padding.
bool plausible_sequence_header(const uint8_t* b, int size, int i) {
  const int h = i + 4;  // first byte after the start code
  if (h + 8 > size) return false;
  // horizontal_size 12, vertical_size 12, aspect 4, frame_rate 4,
  // bit_rate 18, marker_bit, vbv_buffer_size 10, constrained 1,
  // load_intra_quantiser_matrix 1 [64 bytes], load_non_intra_quantiser_matrix 1 [64 bytes].
  if (!(b[h + 6] & 0x20)) return false;
  int end = h + 8;
  bool load_non_intra;
  if (b[h + 7] & 0x02) {
    end += 64;
    if (end > size) return false;
    load_non_intra = b[end - 1] & 0x01;
  } else {
    load_non_intra = b[h + 7] & 0x01;
  }
  if (load_non_intra) {
    end += 64;
    if (end > size) return false;
  }
  // The next start code prefix (or zero stuffing) must follow.
  return b[end] == 0 && b[end + 1] == 0 && (b[end + 2] & 0xFE) == 0;
}
}  // namespace

int mpegvideo_probe(const ProbeData& pd) {
  int seq = 0, pic = 0, slice = 0, pspack = 0, vpes = 0, apes = 0, vop = 0;
  int in_order = 0, out_of_order = 0;
  int last_slice = 0;
  const uint8_t* b = pd.buf;
  for (int i = 0; i + 4 <= pd.buf_size; ++i) {
    if (b[i] != 0 || b[i + 1] != 0 || b[i + 2] != 1) continue;
    const int code = b[i + 3];
    if (code == 0xB3) {
      if (plausible_sequence_header(b, pd.buf_size, i)) ++seq;
    } else if (code == 0x00) {
      ++pic;
    } else if (code >= 0x01 && code <= 0xAF) {
      ++slice;
      if (code >= last_slice)
        ++in_order;
      else
        ++out_of_order;
      last_slice = code;
    } else if (code == 0xBA) {
      ++pspack;
    } else if (code == 0xB6) {
      ++vop;
    } else if (code >= 0xE0 && code <= 0xEF) {
      ++vpes;
    } else if (code >= 0xC0 && code <= 0xDF) {
      ++apes;
    }
  }
  if (seq >= 1 && 10 * pic >= 9 * seq && 10 * slice >= 9 * pic && !pspack && !apes && !vop && in_order > out_of_order) {
    if (vpes) return kProbeScoreExtension / 4;
    return pic > 1 ? kProbeScoreExtension + 1 : kProbeScoreExtension / 2;
  }
  return 0;
}

const InputFormat kM4vFormat{
    "m4v",      "raw MPEG-4 video", kFormatGlitch | kFormatGenericIndex | kFormatTsDiscont, "m4v", nullptr,
    &m4v_probe, &create_m4v};

const InputFormat kMpegVideoFormat{"mpegvideo",      "raw MPEG video", kFormatGlitch | kFormatGenericIndex,
                                   "m1v,m2v,mpv",    nullptr,          &mpegvideo_probe,
                                   &create_mpegvideo};

}  // namespace zarvo
