// The H.263 / H.263+ picture layer's own syntax state, beside the stream
// state (driver.h: reader, writer, picture size, macroblock position,
// vector store, feature values) that the driver and both layers share.
// Pixels are never reconstructed; only predictors and maps that later syntax
// depends on are kept.
#pragma once
#include <cstdint>
#include <vector>

#include "codec/mpeg4/driver.h"
#include "codec/mpeg4/h263_header.h"

namespace zarvo::h263 {

using mpeg4::StreamState;

struct H263State {
  SequenceOptions seq;
  PictureHeader ph;

  // Per macroblock: the segment (picture start, GOB with header, slice) it
  // was decoded in; -1 when not decoded. Vector prediction treats other
  // segments as outside the picture.
  std::vector<int> segment;
  int cur_segment = 0;

  // q_dct: whether levels are kept at all (a grid is exported or imported),
  // the levels of the picture held to the codable range, and the block being
  // read, raster order.
  bool keep_levels = false;
  int qdct_clamped = 0;
  int16_t levels[64] = {};
  // qscale: the quantiser in effect in the input and in the output (they
  // differ after an imported change), and the quantisers of the picture the
  // syntax could not code as asked.
  int quant_in = 0, quant_out = 0;
  int qscale_clamped = 0;
  bool again = false;  // the macroblock was decoded before in this picture (features off)
};

}  // namespace zarvo::h263
