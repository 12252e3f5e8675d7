// The macroblock and block layers of ITU-T H.263 (5.3, 5.4) for I and P
// pictures, with PB-frames (Annex G), four vectors (Annex F), advanced intra
// coding (Annex I), the alternative INTER VLC (Annex S) and modified
// quantization (Annex T).
#pragma once
#include "codec/mpeg4/h263_state.h"

namespace zarvo::h263 {

// Decodes the macroblock at (s.mb_x, s.mb_y), stores its vectors and records
// its info string. Returns 0 or kErrInvalidData.
[[nodiscard]] int decode_macroblock(StreamState& s, H263State& h);

}  // namespace zarvo::h263
