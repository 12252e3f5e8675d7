// Where the time fields of an MPEG-4 packet lie (ISO/IEC 14496-2 6.2.4
// group_of_vop, 6.2.5 vop and video_packet_header), as the decoder found them:
// the front end codes them anew when packet operations move the pictures of a
// raw stream in time (codec/mpeg4/mpeg4_vop_time.h).
#pragma once
#include <cstdint>
#include <vector>

namespace zarvo {

// A bit position in the packet's input bytes and in its re-written bytes
// (-1: the decode call wrote none there).
struct BitAt {
  int64_t in = -1;
  int64_t out = -1;
};

struct VopTimeMap {
  // A VOP header was read through vop_time_increment (else only the GOV
  // headers below are known).
  bool vop = false;
  int coding_type = 0;  // vop_coding_type: 0 I, 1 P, 2 B, 3 S
  bool coded = true;    // vop_coded
  // Of the video object layer: vop_time_increment_resolution, the bits of
  // vop_time_increment, and fixed_vop_time_increment (0: the rate is not fixed).
  int resolution = 0;
  int increment_bits = 0;
  int fixed_increment = 0;
  int64_t modulo = 0;  // the 1s of modulo_time_base
  int increment = 0;   // vop_time_increment
  BitAt time;          // the first bit of modulo_time_base
  // The first bit after vop_coded when it is 0 (the stuffing of
  // next_start_code() follows).
  BitAt not_coded_end;
  // Byte positions (as bit positions) where a resync marker starts after its
  // stuffing, with the modulo_time_base of the video packet's header
  // extension when it has one.
  struct Resync {
    BitAt marker;
    BitAt hec_time;
  };
  std::vector<Resync> resyncs;
  // Where the VOP's final stuffing ends (the data after it is carried as it
  // is); out = -1 when the VOP was not decoded to its end.
  BitAt end;
  // group_of_vop headers before the VOP: the position of time_code_hours and
  // the time code in seconds.
  struct Gov {
    BitAt at;
    int64_t seconds = 0;
  };
  std::vector<Gov> govs;

  void clear() {
    resyncs.clear();
    govs.clear();
    vop = false;
    coded = true;
    modulo = 0;
    increment = 0;
    time = not_coded_end = end = BitAt{};
  }
};

}  // namespace zarvo
