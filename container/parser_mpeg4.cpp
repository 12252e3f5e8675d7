// Frame parser for ISO/IEC 14496-2 visual streams.
//
// Division: a frame starts where the previous one ended, so the headers
// before a VOP (visual object sequence, visual object, video object layer,
// group of VOP, user data) belong to it, and ends just before the first start
// code that follows its vop_start_code.
//
// Headers read: video_object_layer (size, vop_time_increment_resolution,
// fixed_vop_rate, low_delay), group_of_vop (time_code), vop (vop_coding_type,
// modulo_time_base, vop_time_increment) for display times, each with the
// decoder's field readers (codec/mpeg4/mpeg4_header_fields.h).
#include <algorithm>

#include "codec/glitch/bitreader.h"
#include "codec/mpeg4/mpeg4_header_fields.h"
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
      BitReader b;
      if (b.init(p + sc + 4, static_cast<int>(std::min<int64_t>(size - sc - 4, 0x0FFFFFFF))) < 0) break;
      if (code >= kVolFirst && code <= kVolLast) {
        parse_vol(st, b);
      } else if (code == kGroupOfVopStartCode) {
        const int64_t seconds = mpeg4::read_time_code(b);
        if (b.bits_left() >= 0) time_base_ = seconds;
      } else if (code == kVopStartCode) {
        vop = true;
        type = static_cast<int>(b.get_bits(2)) + 1;
        mpeg4::VopTime t;
        if (resolution_ > 0 &&
            mpeg4::read_vop_time(b, nullptr, mpeg4::HeaderReader::Describe,
                                 mpeg4::time_increment_bits(static_cast<int>(resolution_)), nullptr, t) == 0 &&
            b.bits_left() >= 0) {
          int64_t seconds;
          if (type != kPictB) {
            last_time_base_ = time_base_;
            time_base_ += t.modulo;
            seconds = time_base_;
          } else {
            seconds = last_time_base_ + t.modulo;
          }
          time = seconds * resolution_ + t.increment;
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
  // ISO/IEC 14496-2 6.2.3 VideoObjectLayer(), up to video_object_layer_height
  // (mpeg4::read_vol_start, the decoder's reading).
  void parse_vol(InputStream& st, BitReader& b) {
    mpeg4::VolStart v;
    if (mpeg4::read_vol_start(b, nullptr, mpeg4::HeaderReader::Describe, v) < 0 || b.bits_left() < 0) return;
    resolution_ = static_cast<uint32_t>(v.time_increment_resolution);
    if (coded_count_ == 0) low_delay_ = v.low_delay;
    if (v.width > 0 && v.height > 0) {
      st.codecpar.width = v.width;
      st.codecpar.height = v.height;
    }
    if (v.fixed_vop_increment > 0) {
      frame_increment_ = static_cast<uint32_t>(v.fixed_vop_increment);
      st.codecpar.framerate = Rational{v.time_increment_resolution, v.fixed_vop_increment};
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
