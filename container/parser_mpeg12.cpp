// Frame parser for ISO/IEC 11172-2 and ISO/IEC 13818-2 video.
//
// Division: a frame starts where the previous one ended, so sequence, GOP and
// picture headers belong to the picture that follows them, and ends just
// before the first start code that is not a slice start code (0x01..0xAF)
// once slices of its picture were seen. A sequence_end_code after the last
// picture therefore forms a packet of its own.
//
// Headers read: sequence_header (picture size, frame_rate_code),
// sequence_extension (switches the stream to MPEG-2 video; size and frame
// rate extensions, low_delay), group_of_pictures_header, picture_header
// (temporal_reference, picture_coding_type).
#include <algorithm>

#include "container/format.h"
#include "container/parser.h"
#include "container/parser_bits.h"

namespace zarvo {

namespace {
constexpr int kPictureStartCode = 0x00;
constexpr int kSliceFirst = 0x01;
constexpr int kSliceLast = 0xAF;
constexpr int kSequenceHeaderCode = 0xB3;
constexpr int kExtensionStartCode = 0xB5;
constexpr int kGroupStartCode = 0xB8;
constexpr int kSequenceExtensionId = 1;
constexpr int64_t kRawClock = 1200000;

// ISO/IEC 13818-2 Table 6-4, frame_rate_value (also ISO/IEC 11172-2 2.4.3.2).
constexpr Rational kFrameRates[16] = {{0, 1},  {24000, 1001}, {24, 1}, {25, 1}, {30000, 1001}, {30, 1},
                                      {50, 1}, {60000, 1001}, {60, 1}, {0, 1},  {0, 1},        {0, 1},
                                      {0, 1},  {0, 1},        {0, 1},  {0, 1}};

class Mpeg12Parser final : public FrameParser {
 public:
  int64_t find_frame_end(const uint8_t* buf, int64_t size) override {
    int64_t i = scan_pos_;
    for (;;) {
      const int64_t sc = next_start_code(buf, size, i);
      if (sc < 0) break;
      const int code = buf[sc + 3];
      if (code >= kSliceFirst && code <= kSliceLast) {
        seen_slice_ = true;
      } else if (seen_slice_ && sc > 0) {
        scan_pos_ = sc;
        return sc;
      }
      i = sc + 1;
    }
    scan_pos_ = std::max<int64_t>(scan_pos_, size - 3);
    return -1;
  }

  void reset_scan() override {
    scan_pos_ = 0;
    seen_slice_ = false;
  }

  // Full parsing: timestamps in the raw clock (1/1200000). dts counts the
  // pictures in coding order, one picture period each, starting one period
  // early unless the sequence is low_delay; pts is the display position,
  // from the GOP's first picture and temporal_reference. Headers-only: the
  // container's timestamps are kept; a missing pts is derived the same way in
  // units of the packet duration.
  void parse_packet(InputStream& st, CodedPacket& pkt, bool full) override {
    const uint8_t* p = pkt.data;
    const int64_t size = pkt.size;
    bool picture = false;
    int temporal_reference = 0;
    int type = kPictNone;
    for (int64_t sc = next_start_code(p, size, 0); sc >= 0; sc = next_start_code(p, size, sc + 4)) {
      const int code = p[sc + 3];
      HeaderBits b(p + sc + 4, size - sc - 4);
      if (code == kSequenceHeaderCode) {
        const int w = static_cast<int>(b.get(12));
        const int h = static_cast<int>(b.get(12));
        b.skip(4);  // aspect_ratio_information
        const int frc = static_cast<int>(b.get(4));
        if (!b.overrun()) {
          // The 12-bit values may be 0 in MPEG-2 when the sequence extension
          // carries bits 12-13 (horizontal_size 4096, 8192, ...).
          seen_sequence_ = true;
          base_width_ = w;
          base_height_ = h;
          if (w > 0 && h > 0) {
            st.codecpar.width = w;
            st.codecpar.height = h;
          }
        }
        if (kFrameRates[frc].num > 0) {
          base_rate_ = kFrameRates[frc];
          st.codecpar.framerate = base_rate_;
        }
      } else if (code == kExtensionStartCode) {
        if (static_cast<int>(b.get(4)) == kSequenceExtensionId) {
          b.skip(8);  // profile_and_level_indication
          b.skip(1);  // progressive_sequence
          b.skip(2);  // chroma_format
          const int hext = static_cast<int>(b.get(2));
          const int vext = static_cast<int>(b.get(2));
          b.skip(12 + 1 + 8);  // bit_rate_extension, marker_bit, vbv_buffer_size_extension
          const bool low_delay = b.bit() != 0;
          const int fn = static_cast<int>(b.get(2));
          const int fd = static_cast<int>(b.get(5));
          if (!b.overrun()) {
            st.codecpar.codec_id = CodecID::MPEG2VIDEO;
            const int w = base_width_ | (hext << 12), h = base_height_ | (vext << 12);
            if (seen_sequence_ && w > 0 && h > 0) {
              st.codecpar.width = w;
              st.codecpar.height = h;
            }
            if (base_rate_.num > 0) {
              const int64_t num = static_cast<int64_t>(base_rate_.num) * (fn + 1);
              const int64_t den = static_cast<int64_t>(base_rate_.den) * (fd + 1);
              if (num <= INT32_MAX && den <= INT32_MAX)
                st.codecpar.framerate = Rational{static_cast<int>(num), static_cast<int>(den)};
            }
            if (!started_) low_delay_ = low_delay;
          }
        }
      } else if (code == kGroupStartCode) {
        gop_base_ = coded_count_;
      } else if (code == kPictureStartCode && !picture) {
        picture = true;
        temporal_reference = static_cast<int>(b.get(10));
        type = static_cast<int>(b.get(3));
      } else if (code >= kSliceFirst && code <= kSliceLast) {
        break;  // nothing more to read in this picture
      }
    }
    if (!picture) {
      if (full) pkt.pts = pkt.dts = kNoPts;
      return;
    }
    started_ = true;
    const int64_t n = coded_count_++;
    const int64_t display = gop_base_ + temporal_reference;
    const int64_t delay = low_delay_ ? 0 : 1;
    if (type == kPictI) pkt.flags |= kPacketFlagKey;
    if (full) {
      pkt.flags = type == kPictI ? kPacketFlagKey : 0;
      const Rational fr = st.codecpar.framerate.num > 0 ? st.codecpar.framerate : Rational{25, 1};
      const int64_t dur = kRawClock * fr.den / fr.num;
      pkt.duration = dur;
      pkt.dts = (n - delay) * dur;
      pkt.pts = std::max(display, n - delay) * dur;
    } else if (pkt.pts == kNoPts && pkt.dts != kNoPts) {
      const int64_t step = pkt.duration > 0 ? pkt.duration : 1;
      pkt.pts = pkt.dts + std::max<int64_t>(display - n + delay, 0) * step;
    }
  }

 private:
  int64_t scan_pos_ = 0;
  bool seen_slice_ = false;

  bool seen_sequence_ = false;
  int base_width_ = 0;
  int base_height_ = 0;
  Rational base_rate_{0, 1};
  bool low_delay_ = false;
  bool started_ = false;
  int64_t coded_count_ = 0;
  int64_t gop_base_ = 0;
};
}  // namespace

std::unique_ptr<FrameParser> create_mpeg12_parser() { return std::make_unique<Mpeg12Parser>(); }

}  // namespace zarvo
