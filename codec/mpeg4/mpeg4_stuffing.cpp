// ISO/IEC 14496-2 5.2.4 next_start_code() / next_resync_marker(): the
// stuffing before a resync marker and at the end of a VOP.
#include "codec/mpeg4/mpeg4_layer.h"

namespace zarvo::mpeg4 {
namespace {

// MPEG-4 stuffing: one 0 bit, then 1 bits up to the byte boundary.
void put_mpeg4_stuffing(BitWriter& w) {
  w.write(1, 0);
  const int n = (8 - (w.bits_count() & 7)) & 7;
  if (n) w.write(n, (1u << n) - 1);
}

}  // namespace

void Mpeg4Layer::pass_stuffing(StreamState& s) {
  BitReader& gb = s.gb;
  BitWriter* const w = s.tp.writer;
  // The writer and the reader both start at the first bit of the data.
  const bool regen = w && s.apply_any && ((w->bits_count() - gb.bits_count()) & 7) != 0;
  if (!regen) {
    gb.skip_bits1();
    gb.align();
    return;
  }
  BitWriter keep = *w;
  gb.skip_bits1();
  gb.align();
  put_mpeg4_stuffing(keep);
  *w = keep;
}

void Mpeg4Layer::end_picture_stuffing(StreamState& s) {
  if (!s.tp.writer || s.raw_tail) return;
  if (s.gb.bits_left() > 0)
    pass_stuffing(s);
  else if (s.apply_any && ((s.tp.writer->bits_count() - s.gb.bits_count()) & 7) != 0)
    put_mpeg4_stuffing(*s.tp.writer);  // data without its final stuffing, re-written out of phase
}

}  // namespace zarvo::mpeg4
