// The times of MPEG-4 VOPs (ISO/IEC 14496-2 6.3.4 group_of_vop time_code,
// 6.3.5 modulo_time_base and vop_time_increment), and their coding anew in a
// packet's bytes where packet operations move pictures in time: a raw stream
// carries no other timestamps, so copies of a VOP and every VOP after them
// must code later times for the output to play.
#pragma once
#include <cstdint>
#include <span>
#include <vector>

#include "codec/vop_time_map.h"

namespace zarvo::mpeg4 {

// modulo_time_base (the number of its 1s) and vop_time_increment.
struct VopTimeFields {
  int64_t modulo = 0;
  int increment = 0;
  bool operator==(const VopTimeFields&) const = default;
};

// The time base of a stream in decoding order. I-, P- and S-VOPs count their
// seconds from the previous one of them (or from a group_of_vop's time
// code); a B-VOP counts from the one before that, the reference VOP that
// precedes it in display order.
class VopClock {
 public:
  void gov(int64_t seconds) { base_ = seconds; }
  // The time (in ticks of vop_time_increment_resolution) a VOP codes.
  int64_t decode(int coding_type, const VopTimeFields& f, int resolution);
  // The fields that code time t. A time before the VOP's time base (which a
  // stream whose times go back has) is coded as the base's second.
  VopTimeFields code(int coding_type, int64_t t, int resolution);

 private:
  int64_t base_ = 0;  // seconds of the last I-, P- or S-VOP or time code
  int64_t last_ = 0;  // the base before that VOP (B-VOPs count from it)
};

// Why recode_vop_times() failed (nothing is written then).
enum class RecodeFailure : uint8_t {
  None,
  NoMap,       // a field to code lies where the decoder did not map it
  NoStuffing,  // the VOP's length changes and the stuffing before a resync marker or at its end is not there
};

// Writes `in` (a packet's bytes: re-written by the decoder when `rewritten`,
// else as read) to *out with its time fields coded anew: the time code of
// each group_of_vop header from gov_seconds (one per map.govs entry, below 24
// hours), and when `vop` is given the VOP's modulo_time_base and
// vop_time_increment, and those of the header extensions of its video
// packets. Every other bit is copied. modulo_time_base is unary, so the
// bits after it move: the stuffing (ISO/IEC 14496-2 5.2.4) before each resync
// marker and at the end of the VOP is made anew for the new bit position,
// and the bytes after the VOP are copied as they are.
[[nodiscard]] RecodeFailure recode_vop_times(std::span<const uint8_t> in, bool rewritten, const VopTimeMap& map,
                                             std::span<const int64_t> gov_seconds, const VopTimeFields* vop,
                                             std::vector<uint8_t>* out);

}  // namespace zarvo::mpeg4
