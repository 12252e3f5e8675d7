// Per-stream state of the H.263 / H.263+ decoders: the syntax state that the
// picture, GOB/slice and macroblock layers share. Pixels are never
// reconstructed; only predictors and maps that later syntax depends on are kept.
#pragma once
#include <cstdint>
#include <vector>

#include "codec/codec.h"
#include "codec/glitch/bitreader.h"
#include "codec/glitch/transplicate.h"
#include "codec/glitch/values.h"
#include "codec/mpeg4/h263_header.h"
#include "codec/mpeg4/vector_cursor.h"

namespace zarvo::h263 {

struct MotionVector {
  int16_t x = 0;
  int16_t y = 0;
};

// Returned by the vector decoders for an undecodable code.
inline constexpr int kBadVector = 65535;

// The macroblock layer's view of a picture. The frame driver
// (frame_driver.h) owns the reader, the transplication context and the
// feature values; the picture layer copies the reader in before a slice
// and back out after it.
struct H263Context {
  const void* logctx = nullptr;
  BitReader gb;
  Transplicate* tp = nullptr;
  SequenceOptions seq;
  PictureHeader ph;

  int mb_width = 0;
  int mb_height = 0;
  int mb_x = 0;
  int mb_y = 0;

  // Luminance block vectors of the current picture, (2 * mb_width) x (2 * mb_height).
  std::vector<MotionVector> block_mv;
  // Per macroblock: the segment (picture start, GOB with header, slice) it
  // was decoded in; -1 when not decoded. Vector prediction treats other
  // segments as outside the picture.
  std::vector<int> segment;
  int cur_segment = 0;

  // Feature state of the picture being decoded (values borrowed from the driver).
  fv::StringGrid* info_mb = nullptr;  // the exported info's "mb_type" grid
  mpeg4::VectorCursor mv;             // the exported or imported vector field
  bool mv_export = false;
  bool mv_import = false;
  bool mv_apply = false;
  BitWriter spare;     // saved writer state during one vector component
  int mv_clamped = 0;  // imported components the picture's vector mode could not code as they were

  // q_dct: the exported grid, or the imported one (borrowed from the
  // driver); whether levels are kept at all, and re-written.
  fv::IntGrid* qdct = nullptr;
  const fv::IntGrid* in_qdct = nullptr;
  bool keep_levels = false;
  bool qdct_apply = false;
  int qdct_clamped = 0;     // levels of the picture held to the codable range
  int16_t levels[64] = {};  // the block being read, raster order
  // qscale: the exported or imported values; the quantiser in effect in the
  // input and in the output (they differ after an imported change).
  fv::QscaleValue* qscale = nullptr;
  const fv::QscaleValue* in_qscale = nullptr;
  bool qscale_apply = false;
  int quant_in = 0, quant_out = 0;
  int qs_mb_count = 0;     // macroblocks that recorded a quantiser
  int qscale_clamped = 0;  // quantisers of the picture the syntax could not code as asked
  int64_t picture_number = 0;
  bool again = false;  // the macroblock was decoded before in this picture (features off)

  MotionVector& bmv(int bx, int by) { return block_mv[static_cast<size_t>(by) * (2 * mb_width) + bx]; }
};

}  // namespace zarvo::h263
