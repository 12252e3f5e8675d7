/*
 * Reads the fields that open an MPEG-4 layer header, the time fields of a VOP or video packet
 * header, and the time code of a group of VOPs. Each function advances the caller's bit reader and
 * hands back plain numbers, keeping no state between calls. The layer header comes first in use:
 * it yields the width of vop_time_increment, which read_vop_time then needs as increment_bits. The
 * HeaderReader argument selects between reporting problems and passing over them quietly.
 */
#include "codec/mpeg4/mpeg4_header_fields.h"

#include <algorithm>

#include "util/error.h"
#include "util/log.h"

namespace zarvo::mpeg4 {

// Counts the bits of resolution - 1, the largest increment. A resolution of 25 gives 24, binary
// 11000, so 5 bits; a resolution of 1 gives 0 bits, which the final max raises to 1.
int time_increment_bits(int resolution) {
  int b = 0;
  for (int v = resolution - 1; v > 0; v >>= 1) ++b;
  return std::max(b, 1);
}

int read_vol_start(BitReader& gb, const void* log, HeaderReader who, VolStart& v) {
  const bool decode = who == HeaderReader::Decode;
  const auto marker = [&](const char* where) {
    if (decode)
      gb.check_marker(log, where);
    else
      gb.skip_bits1();
  };
  gb.get_bits1();                                // random_accessible_vol
  v.vo_type = static_cast<int>(gb.get_bits(8));  // video_object_type_indication
  if (gb.get_bits1()) {                          // is_object_layer_identifier
    v.verid = static_cast<int>(gb.get_bits(4));  // video_object_layer_verid
    gb.get_bits(3);                              // video_object_layer_priority
  } else {
    // Without an identifier the version is 1, and parse_vol() later picks field widths and
    // optional fields by it.
    v.verid = 1;
  }
  const int aspect = static_cast<int>(gb.get_bits(4));  // aspect_ratio_info
  if (aspect == 15) {                                   // extended_PAR
    gb.get_bits(8);                                     // par_width
    gb.get_bits(8);                                     // par_height
  }
  v.vol_control = gb.get_bits1();  // vol_control_parameters
  v.low_delay = false;
  if (v.vol_control) {
    const int chroma = static_cast<int>(gb.get_bits(2));  // chroma_format
    if (chroma != 1 && decode) log_msg(log, kLogError, "illegal chroma format\n");
    v.low_delay = gb.get_bits1();  // low_delay
    if (gb.get_bits1()) {          // vbv_parameters
      gb.get_bits(15);             // first_half_bit_rate
      marker("after first_half_bit_rate");
      gb.get_bits(15);  // latter_half_bit_rate
      marker("after latter_half_bit_rate");
      gb.get_bits(15);  // first_half_vbv_buffer_size
      marker("after first_half_vbv_buffer_size");
      gb.get_bits(3);   // latter_half_vbv_buffer_size
      gb.get_bits(11);  // first_half_vbv_occupancy
      marker("after first_half_vbv_occupancy");
      gb.get_bits(15);  // latter_half_vbv_occupancy
      marker("after latter_half_vbv_occupancy");
    }
  }
  v.shape = static_cast<int>(gb.get_bits(2));  // video_object_layer_shape
  if (v.shape != 0 && decode) {
    log_msg(log, kLogError, "Video object layer shape %d is not supported (only rectangular layers are)\n", v.shape);
    return kErrPatchWelcome;
  }
  // Reached with a shape other than 0 in Describe mode alone, since Decode has returned above.
  if (v.shape == 3 && v.verid != 1) gb.get_bits(4);  // video_object_layer_shape_extension (grayscale)
  marker("before time_increment_resolution");
  v.time_increment_resolution = static_cast<int>(gb.get_bits(16));
  // Refused before the width of the increment is derived from it.
  if (v.time_increment_resolution == 0) {
    if (decode) log_msg(log, kLogError, "time_base.den==0\n");
    return kErrInvalidData;
  }
  v.time_increment_bits = time_increment_bits(v.time_increment_resolution);
  marker("before fixed_vop_rate");
  v.fixed_vop_increment = 0;
  // The width comes from the resolution read just above, so these reads cannot change places.
  if (gb.get_bits1()) v.fixed_vop_increment = static_cast<int>(gb.get_bits(v.time_increment_bits));  // fixed_vop_rate
  // Cleared before the return below, so a layer that is not rectangular reports a size of 0x0 and
  // not what the caller's struct held.
  v.width = v.height = 0;
  if (v.shape != 0) return 0;
  marker("before width");
  v.width = static_cast<int>(gb.get_bits(13));
  marker("before height");
  v.height = static_cast<int>(gb.get_bits(13));
  return 0;
}

int read_vop_time(BitReader& gb, const void* log, HeaderReader who, int increment_bits, const char* marker_text,
                  VopTime& t) {
  t.modulo = 0;
  if (who == HeaderReader::Decode) {
    // Each 1 bit is one second and a 0 ends the run: 1110 gives 3. The check inside ends the loop
    // once the reader has passed the end of the data.
    while (gb.get_bits1()) {  // modulo_time_base
      if (gb.bits_left() < 0) return kErrInvalidData;
      ++t.modulo;
    }
    gb.check_marker(log, marker_text);
  } else {
    while (gb.get_bits1() && gb.bits_left() >= 0 && t.modulo < 3600) ++t.modulo;
    gb.skip_bits1();  // marker_bit
  }
  t.increment = static_cast<int>(gb.get_bits(increment_bits));  // vop_time_increment
  return 0;
}

// Takes 18 bits, the marker among them unchecked; 1 h 2 min 3 s gives 3600 + 120 + 3 = 3723.
int64_t read_time_code(BitReader& gb) {
  const auto hours = static_cast<int64_t>(gb.get_bits(5));    // time_code_hours
  const auto minutes = static_cast<int64_t>(gb.get_bits(6));  // time_code_minutes
  gb.get_bits1();                                             // marker_bit
  const auto seconds = static_cast<int64_t>(gb.get_bits(6));  // time_code_seconds
  return hours * 3600 + minutes * 60 + seconds;
}

}  // namespace zarvo::mpeg4
