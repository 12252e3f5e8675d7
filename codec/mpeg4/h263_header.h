// The picture, GOB and slice layers of ITU-T H.263 (clause 5.1, 5.2 and
// Annex K), PLUSPTYPE included.
//
// The parsers read through the caller's BitReader, so with a writer attached
// every header bit is copied into the re-written packet.
#pragma once
#include <cstdint>

#include "codec/glitch/bitreader.h"

namespace zarvo::h263 {

// Picture coding types: PTYPE bit 9 (I/P) or MPPTYPE bits 1-3.
enum class CodingType : uint8_t { I = 0, P = 1, ImprovedPB = 2, B = 3, EI = 4, EP = 5 };

// Options that a picture with UFEP = 001 sets and later pictures with
// UFEP = 000 keep (5.1.4.2, OPPTYPE and the fields that follow it).
struct SequenceOptions {
  bool valid = false;     // an OPPTYPE has been read
  int source_format = 0;  // 1..5 standard, 6 custom
  int width = 0;
  int height = 0;
  bool custom_pcf = false;  // custom picture clock frequency (CPCFC)
  bool umv = false;         // Annex D
  bool sac = false;         // Annex E
  bool ap = false;          // Annex F
  bool aic = false;         // Annex I
  bool df = false;          // Annex J
  bool ss = false;          // Annex K
  bool rps = false;         // Annex N
  bool isd = false;         // Annex R
  bool aiv = false;         // Annex S
  bool mq = false;          // Annex T
  int uui = 0;              // 1: UUI = 1, range of Table D.1; 2: UUI = 01, unlimited
  int sss = 0;              // slice structured submodes: bit 0 rectangular, bit 1 arbitrary order
};

// One picture header.
struct PictureHeader {
  int tr = 0;  // TR (with ETR: 10 bits)
  bool plusptype = false;
  int ufep = 0;
  CodingType type = CodingType::I;
  int source_format = 0;
  int width = 0;
  int height = 0;
  // Modes in force for this picture (from PTYPE, or OPPTYPE kept by SequenceOptions).
  bool umv = false;  // Annex D (long vectors without PLUSPTYPE, UMV+ with)
  bool sac = false;
  bool ap = false;
  bool pb = false;  // Annex G PB-frame (PTYPE bit 13)
  bool aic = false;
  bool df = false;
  bool ss = false;
  bool rps = false;
  bool isd = false;
  bool aiv = false;
  bool mq = false;
  bool rpr = false;  // Annex P (MPPTYPE bit 4)
  bool rru = false;  // Annex Q (MPPTYPE bit 5)
  bool rounding = false;
  int uui = 0;
  int sss = 0;
  int cpm = 0;
  int psbi = 0;
  int par = 0;  // pixel aspect ratio code (CPFMT)
  int pquant = 0;
  uint32_t pquant_pos = 0;  // reader position of PQUANT
  int trb = 0;
  int dbquant = 0;
  bool custom_pcf = false;
  int first_mba = 0;  // slice structured mode: address of the picture's first slice

  // Vectors are coded with the reversible code of Table D.3 (UMV with PLUSPTYPE).
  bool umv_plus() const { return umv && plusptype; }
  // Long-vector mode of Annex D without PLUSPTYPE.
  bool long_vectors() const { return umv && !plusptype; }
};

// Parses PSC through PEI/PSUPP. `seq` carries the OPPTYPE state across
// pictures. Returns 0, or kErrInvalidData after logging (in `logctx`) what is
// wrong. Supported-mode checks are the caller's.
[[nodiscard]] int parse_picture_header(BitReader& gb, const void* logctx, SequenceOptions& seq, PictureHeader& h);

// Rows of macroblocks per GOB (5.2.1: 1 up to 400 lines, 2 up to 800, else 4).
int gob_rows(int height);

// A GOB header (5.2) or, in slice structured mode, a slice header (K.2).
struct SegmentHeader {
  int gn = 0;              // GOB number (GOB header)
  int mba = 0;             // macroblock address (slice header)
  int quant = 0;           // GQUANT / SQUANT
  uint32_t quant_pos = 0;  // its reader position
  int gfid = 0;
  bool end_of_picture = false;  // GN 0 (a picture start code) or 31 (EOS)
};

// Reads stuffing zeros, the 17-bit start code and the header that follows it.
// Expects to stand on the zero bits that precede the start code. Returns 0,
// or kErrInvalidData (nothing sensible follows).
[[nodiscard]] int parse_segment_header(BitReader& gb, const void* logctx, const PictureHeader& h, int mb_count,
                                       SegmentHeader& s);

}  // namespace zarvo::h263
