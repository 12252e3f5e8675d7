// Variable-length code tables that only ITU-T H.263 uses, transcribed in the
// order of the Recommendation's tables, and the lookup tables derived from
// them and from the tables shared with ISO/IEC 14496-2 (shared_tables.h:
// MCBPC, CBPY, MVD, TCOEF and the scans).
//
// Codes are given without their sign bit where the Recommendation appends one
// (TCOEF, MVD). Every table is checked both ways by the unit tests: each code
// decodes to its entry and each entry's code is what the writers emit.
#pragma once
#include <array>
#include <cstdint>
#include <span>

#include "codec/glitch/bitreader.h"
#include "codec/mpeg4/shared_tables.h"

namespace zarvo::h263 {

// Macroblock types of MCBPC (H.263 Tables 7, 8, 9).
enum McbpcType : int {
  MB_INTER = 0,
  MB_INTER_Q = 1,
  MB_INTER4V = 2,
  MB_INTRA = 3,
  MB_INTRA_Q = 4,
  MB_INTER4V_Q = 5,
};

// H.263 Table 16 (shared_tables.h: mpeg4::kInterTcoef) as a code list:
// symbols 0..101 are the table's rows, mpeg4::kTcoefEscape the ESCAPE (sign
// bit not included). The same codewords are read through Table I.2 (Annex
// I) and the alternative INTER VLC of Annex S, which keep LAST and
// reinterpret RUN and LEVEL; parsing is therefore identical.
std::span<const VLCCode> tcoef_codes();
struct TcoefEntry {
  uint8_t last;
  uint8_t run;
  uint8_t level;
};
// LAST, RUN, |LEVEL| of Table 16 symbols 0..101 (from mpeg4::kInterTcoef).
extern const std::array<TcoefEntry, 102> kTcoefTable;
// Annex I.3, Table I.2: the INTRA TCOEF of advanced intra coding. It uses
// the codewords of Table 16 (which keep their LAST) for other RUN/LEVEL
// pairs: LAST, RUN, |LEVEL| of each Table 16 symbol 0..101. Annex S uses it
// for INTER blocks too.
extern const std::array<TcoefEntry, 102> kAicTable;

// The writer's view of Table 16 (table 0) and Table I.2 (table 1): the
// symbol coding (LAST, RUN, |LEVEL|), -1 where the table has none (ESCAPE).
inline constexpr int kTcoefMaxLevel = 25;
struct TcoefCodes {
  int8_t sym[2][2][64][kTcoefMaxLevel + 1];
};
const TcoefCodes& tcoef_writer();

// H.263 Table 11: MODB for PB-frames (symbol: 0 none, 1 MVDB, 2 CBPB + MVDB).
std::span<const VLCCode> modb_codes();
// Annex I.2 INTRA_MODE: 0 DC only, 1 vertical DC & AC, 2 horizontal DC & AC.
std::span<const VLCCode> intra_mode_codes();

// The lookup tables, built once.
struct Tables {
  VLC mcbpc_intra;
  VLC mcbpc_inter;
  VLC cbpy;
  VLC mvd;
  VLC tcoef;
  VLC modb;
  VLC intra_mode;
};
// The shared lookup tables (built on first use; construction cannot fail for
// the transcribed tables, which the unit tests verify).
const Tables& tables();

// Standard source formats of PTYPE bits 6-8 and OPPTYPE bits 1-3 (1..5).
struct SourceFormat {
  int width;
  int height;
};
inline constexpr std::array<SourceFormat, 6> kSourceFormats{{
    {0, 0},
    {128, 96},
    {176, 144},
    {352, 288},
    {704, 576},
    {1408, 1152},
}};

// Annex K Table K.2: length of the MBA field for a picture of `mb_count`
// macroblocks.
int mba_length(int mb_count);

}  // namespace zarvo::h263
