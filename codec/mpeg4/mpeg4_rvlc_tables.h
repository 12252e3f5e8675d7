// The reversible VLC of DCT coefficients (ISO/IEC 14496-2 Tables B-23 and
// B-24), which data-partitioned VOPs with reversible_vlc use for their
// texture partitions: the table in the standard's order, a lookup built from
// it, and the reader and writer of one block's events.
//
// A codeword is followed by its sign bit s. Without s, a codeword beginning
// with 1 is 1 0^k 1 and one more bit, one beginning with 0 is 0 1^a 0 1^b 0
// and one more bit; read from its end (s, the bit before it, then the rest)
// the set is again a prefix code, which lets a decoder take a damaged
// partition from both ends. This decoder reads forward only, as a decoder of
// an undamaged stream does. An event the table lacks is coded with the
// escape: ESCAPE (00001), LAST, RUN (6 bits), marker, LEVEL (11 bits, the
// magnitude, 1..2047), marker, ESCAPE (0000s, s the sign of LEVEL).
#pragma once
#include <array>
#include <cstdint>

#include "codec/glitch/bitreader.h"
#include "codec/glitch/bitwriter.h"

namespace zarvo::mpeg4 {

struct RvlcEvent {
  uint8_t last, run, level;
};
// One row of the table: the codeword without its sign bit, and the event it
// codes in intra and in inter blocks.
struct RvlcCode {
  uint16_t code;
  uint8_t len;
  RvlcEvent intra, inter;
};

inline constexpr int kRvlcCount = 169;  // events; index 169 is the escape
inline constexpr int kRvlcMaxLevel = 2047;
inline constexpr int kRvlcEscapeBits = 30;
// ISO/IEC 14496-2 Tables B-23 (intra) and B-24 (inter), rows 0..168.
extern const std::array<RvlcCode, kRvlcCount> kRvlcTcoef;

// The table's code index for (last, run, |level|) in intra or inter blocks,
// or -1.
int rvlc_index(bool intra, int last, int run, int level);

// Reads the events of one block from scan position i, over a reader without
// a writer, storing each level at its scan position in lv (which the caller
// zeroes). Returns 0, or an error after logging it (an invalid code, an
// escape with level 0, a position beyond 63).
[[nodiscard]] int read_rvlc_levels(BitReader& gb, bool intra, int i, int16_t* lv, const void* log, int mb_x, int mb_y);
// Writes one event with the shortest code: the table's, else the escape.
// level: not zero, within +-2047.
void write_rvlc_event(BitWriter& w, bool intra, int last, int run, int level);
// Writes the events of scan positions first..63 of lv, the last with LAST = 1;
// at least one of them is not zero.
void write_rvlc_events(BitWriter& w, bool intra, const int16_t* lv, int first);

}  // namespace zarvo::mpeg4
