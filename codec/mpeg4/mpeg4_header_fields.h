// Fields of ISO/IEC 14496-2 headers that the MPEG-4 picture layer and the
// raw stream's frame parser (container/parser_mpeg4.cpp) both read, read by
// one code through the bit reader.
#pragma once
#include <cstdint>

#include "codec/glitch/bitreader.h"

namespace zarvo::mpeg4 {

// video_object_layer() (6.2.3) from random_accessible_vol to
// video_object_layer_height.
struct VolStart {
  int vo_type = 0;  // video_object_type_indication
  int verid = 1;    // video_object_layer_verid
  bool vol_control = false;
  bool low_delay = false;
  int shape = 0;  // video_object_layer_shape: 0 rectangular
  int time_increment_resolution = 0;
  int time_increment_bits = 1;  // of vop_time_increment: enough for resolution - 1, at least 1
  int fixed_vop_increment = 0;  // fixed_vop_time_increment, 0 without fixed_vop_rate
  int width = 0, height = 0;    // rectangular layers only
};

// Who reads the layer header: the decoder (Decode) reports a missing marker bit and an illegal
// chroma_format in `log` and ends the read at a shape other than rectangular
// (kErrPatchWelcome) or a zero vop_time_increment_resolution
// (kErrInvalidData), each with its message. The frame parser (Describe)
// reports nothing, reads a layer of another shape on to fixed_vop_rate (past
// a grayscale shape's extension) and ends at a zero resolution
// (kErrInvalidData).
enum class HeaderReader : uint8_t { Decode, Describe };

// Reads the fields up to and including video_object_layer_height (its
// marker bit after it is the caller's). Returns 0 or the errors above; the
// caller checks the reader for data that ended early.
[[nodiscard]] int read_vol_start(BitReader& gb, const void* log, HeaderReader who, VolStart& v);

// modulo_time_base, marker_bit and vop_time_increment: of vop() (6.2.5)
// after vop_coding_type, and of a video packet's header extension.
struct VopTime {
  int64_t modulo = 0;  // seconds of modulo_time_base
  int increment = 0;   // vop_time_increment
};

// Reads them with increment_bits bits of vop_time_increment. Decode: a
// modulo_time_base that runs past the data is kErrInvalidData, a missing
// marker is logged with `marker_text`. Describe: counts at most 3600 seconds
// of modulo_time_base (more is damage) and skips the marker without a word.
// The caller checks the reader for data that ended early.
[[nodiscard]] int read_vop_time(BitReader& gb, const void* log, HeaderReader who, int increment_bits,
                                const char* marker_text, VopTime& t);

// The time code of group_of_vop() (6.2.4: time_code_hours, _minutes,
// marker_bit, _seconds) in seconds; closed_gov and broken_link follow.
int64_t read_time_code(BitReader& gb);

// Bits of vop_time_increment for a vop_time_increment_resolution: enough to
// code resolution - 1, at least 1.
int time_increment_bits(int resolution);

}  // namespace zarvo::mpeg4
