// Motion vectors of H.263 P macroblocks: median prediction (6.1.1, Annex F.2)
// with the picture, GOB and slice boundary rules, the MVD code of Table 14
// with the long-vector rule of Annex D.1, the reversible code of Table D.3
// (UMV with PLUSPTYPE), and the mv feature's export/import/apply hooks.
#pragma once
#include "codec/mpeg4/h263_context.h"

namespace zarvo::h263 {

// Predictor of luminance block k (0..3, raster order) of the current
// macroblock; for a one-vector macroblock use k = 0.
MotionVector predict_vector(H263Context& s, int k);

// Opens (export) or binds (import) the current macroblock's entries for
// `per_entry` forward vectors.
void setup_vectors(H263Context& s, int per_entry);

// Decodes the vector of block k (x then y) against predictor `pred`, running
// the hooks: selects the pair, imports, re-encodes, exports. Returns false on
// an undecodable code.
[[nodiscard]] bool decode_vector(H263Context& s, int k, MotionVector pred, MotionVector& out);

// Reads a vector difference pair without hooks (the B part of PB-frames:
// predictor 0), copied unchanged. False on an undecodable code.
[[nodiscard]] bool skip_vector(H263Context& s);

// Table 14 component decode: returns the vector (predictor + difference with
// the wrap of f = 1, or the Annex D.1 long-vector rule), or kBadVector.
int decode_mvd(BitReader& gb, int pred, bool long_vectors);
// Writes the Table 14 code (with sign) of a difference, wrapped to 6 bits.
void write_mvd(BitWriter& w, int diff);
// Table D.3 component decode: the difference, or kBadVector.
int decode_umv_diff(BitReader& gb);
// Writes the Table D.3 code of a difference.
void write_umv_diff(BitWriter& w, int diff);

}  // namespace zarvo::h263
