// Frame parser for ISO/IEC 14496-2 visual streams.
//
// Division: a frame starts where the previous one ended, so the headers
// before a VOP (visual object sequence, visual object, video object layer,
// group of VOP, user data) belong to it, and ends just before the first start
// code that follows its vop_start_code.
//
// Headers read: video_object_layer (size, vop_time_increment_resolution,
// fixed_vop_rate, low_delay), group_of_vop (time_code), vop (vop_coding_type,
// modulo_time_base, vop_time_increment) for display times.
#include <algorithm>

#include "container/format.h"
#include "container/parser.h"
#include "container/parser_bits.h"

namespace zarvo {

namespace {
constexpr int kVopStartCode = 0xB6;
constexpr int kGroupOfVopStartCode = 0xB3;
constexpr int kVolFirst = 0x20;
constexpr int kVolLast = 0x2F;
constexpr int64_t kRawClock = 1200000;
constexpr int kShapeRectangular = 0;
constexpr int kShapeBinaryOnly = 2;
constexpr int kShapeGrayscale = 3;
constexpr int kAspectExtendedPar = 15;

int bits_for(uint32_t resolution) {
  // Bits of vop_time_increment: enough for resolution - 1, at least 1.
  int n = 1;
  while (n < 16 && (1u << n) < resolution) ++n;
  return n;
}

class Mpeg4Parser final : public FrameParser {
 public:
  int64_t find_frame_end(const uint8_t* buf, int64_t size) override {
    int64_t i = scan_pos_;
    for (;;) {
      const int64_t sc = next_start_code(buf, size, i);
      if (sc < 0) break;
      if (seen_vop_) {
        scan_pos_ = sc;
        return sc;
      }
      if (buf[sc + 3] == kVopStartCode) seen_vop_ = true;
      i = sc + 1;
    }
    scan_pos_ = std::max<int64_t>(scan_pos_, size - 3);
    return -1;
  }

  void reset_scan() override {
    scan_pos_ = 0;
    seen_vop_ = false;
  }

  // Full parsing: timestamps in the raw clock (1/1200000). dts counts VOPs in
  // coding order, one VOP period each, one period early unless the layer is
  // low_delay; pts is the VOP's display time (ISO/IEC 14496-2 6.3.5,
  // modulo_time_base and vop_time_increment) when the layer gave a time
  // resolution, else the coding position. Headers-only: container
  // timestamps are kept; a missing pts is derived in packet durations.
  void parse_packet(InputStream& st, CodedPacket& pkt, bool full) override {
    const uint8_t* p = pkt.data;
    const int64_t size = pkt.size;
    bool vop = false;
    int type = kPictNone;
    int64_t time = -1;  // display time in vop_time_increment units
    for (int64_t sc = next_start_code(p, size, 0); sc >= 0 && !vop; sc = next_start_code(p, size, sc + 4)) {
      const int code = p[sc + 3];
      HeaderBits b(p + sc + 4, size - sc - 4);
      if (code >= kVolFirst && code <= kVolLast) {
        parse_vol(st, b);
      } else if (code == kGroupOfVopStartCode) {
        const int hours = static_cast<int>(b.get(5));
        const int minutes = static_cast<int>(b.get(6));
        b.skip(1);  // marker_bit
        const int seconds = static_cast<int>(b.get(6));
        if (!b.overrun()) time_base_ = hours * 3600 + minutes * 60 + seconds;
      } else if (code == kVopStartCode) {
        vop = true;
        type = static_cast<int>(b.get(2)) + 1;
        int modulo = 0;
        while (b.bit() && !b.overrun() && modulo < 3600) ++modulo;
        b.skip(1);  // marker_bit
        const int64_t inc = resolution_ > 0 ? b.get(bits_for(resolution_)) : 0;
        if (resolution_ > 0 && !b.overrun()) {
          int64_t seconds;
          if (type != kPictB) {
            last_time_base_ = time_base_;
            time_base_ += modulo;
            seconds = time_base_;
          } else {
            seconds = last_time_base_ + modulo;
          }
          time = seconds * resolution_ + inc;
        }
      }
    }
    if (!vop) {
      if (full) pkt.pts = pkt.dts = kNoPts;
      return;
    }
    const int64_t n = coded_count_++;
    const int64_t delay = low_delay_ ? 0 : 1;
    if (type == kPictI) pkt.flags |= kPacketFlagKey;
    if (full) {
      pkt.flags = type == kPictI ? kPacketFlagKey : 0;
      const Rational fr = st.codecpar.framerate.num > 0 ? st.codecpar.framerate : Rational{25, 1};
      const int64_t dur = kRawClock * fr.den / fr.num;
      pkt.duration = dur;
      pkt.dts = (n - delay) * dur;
      if (time >= 0) {
        if (first_time_ < 0) first_time_ = time;
        pkt.pts = (time - first_time_) * kRawClock / resolution_;
      } else {
        pkt.pts = n * dur;
      }
      pkt.pts = std::max(pkt.pts, pkt.dts);
    } else if (pkt.pts == kNoPts && pkt.dts != kNoPts) {
      if (type != kPictB && time >= 0 && frame_increment_ > 0 && first_time_ >= 0) {
        const int64_t display = (time - first_time_) / frame_increment_;
        pkt.pts = pkt.dts + std::max<int64_t>(display - n + delay, 0) * (pkt.duration > 0 ? pkt.duration : 1);
      } else {
        pkt.pts = pkt.dts;
      }
      if (first_time_ < 0 && time >= 0) first_time_ = time;
    }
  }

 private:
  // ISO/IEC 14496-2 6.2.3 VideoObjectLayer(), up to video_object_layer_height.
  void parse_vol(InputStream& st, HeaderBits& b) {
    b.skip(1);  // random_accessible_vol
    b.skip(8);  // video_object_type_indication
    int verid = 1;
    if (b.bit()) {  // is_object_layer_identifier
      verid = static_cast<int>(b.get(4));
      b.skip(3);  // video_object_layer_priority
    }
    if (static_cast<int>(b.get(4)) == kAspectExtendedPar) b.skip(16);
    bool low_delay = false;
    if (b.bit()) {  // vol_control_parameters
      b.skip(2);    // chroma_format
      low_delay = b.bit() != 0;
      if (b.bit()) b.skip(15 + 1 + 15 + 1 + 15 + 1 + 3 + 11 + 1 + 15 + 1);  // vbv_parameters
    } else {
      low_delay = false;
    }
    const int shape = static_cast<int>(b.get(2));
    if (shape == kShapeGrayscale && verid != 1) b.skip(4);
    b.skip(1);  // marker_bit
    const uint32_t resolution = b.get(16);
    b.skip(1);  // marker_bit
    uint32_t fixed_increment = 0;
    if (b.bit()) fixed_increment = b.get(bits_for(resolution));  // fixed_vop_rate
    int width = 0, height = 0;
    if (shape != kShapeBinaryOnly && shape == kShapeRectangular) {
      b.skip(1);
      width = static_cast<int>(b.get(13));
      b.skip(1);
      height = static_cast<int>(b.get(13));
    }
    if (b.overrun() || resolution == 0) return;
    resolution_ = resolution;
    if (coded_count_ == 0) low_delay_ = low_delay;
    if (width > 0 && height > 0) {
      st.codecpar.width = width;
      st.codecpar.height = height;
    }
    if (fixed_increment > 0) {
      frame_increment_ = fixed_increment;
      st.codecpar.framerate = Rational{static_cast<int>(resolution), static_cast<int>(fixed_increment)};
    }
  }

  int64_t scan_pos_ = 0;
  bool seen_vop_ = false;

  uint32_t resolution_ = 0;
  uint32_t frame_increment_ = 0;
  bool low_delay_ = false;
  int64_t coded_count_ = 0;
  int64_t time_base_ = 0;
  int64_t last_time_base_ = 0;
  int64_t first_time_ = -1;
};
}  // namespace

std::unique_ptr<FrameParser> create_mpeg4_parser() { return std::make_unique<Mpeg4Parser>(); }

}  // namespace zarvo
