// ISO/IEC 14496-2 6.2.8 block(), 7.4.1: intra DC and TCOEF events of the
// blocks of a macroblock, read without their levels (the replicate path;
// the q_dct hooks read levels in mpeg4_blocks.cpp, with the same readers).

#include <algorithm>
#include <bit>

#include "codec/mpeg4/mpeg4_layer.h"
#include "codec/mpeg4/mpeg4_rvlc_tables.h"
#include "codec/mpeg4/mpeg4_tables.h"
#include "codec/mpeg4/shared_motion.h"
#include "util/error.h"

namespace zarvo::mpeg4 {

// block(): intra DC (unless already read in a partition) and the TCOEF
// events of ISO/IEC 14496-2 Tables B-16/B-17 with the three escape modes of
// 7.4.1.3.
int Mpeg4Layer::decode_block(StreamState& s, bool intra, int n, bool coded, bool dc_vlc, bool dc_read) {
  BitReader& gb = s.gb;
  int i = 0;
  if (intra) {
    if (dc_vlc) {
      if (!dc_read) ZARVO_TRY(skip_dc(s, n));
      i = 1;
    }
  }
  if (!coded) return 0;
  // The coefficients are parsed without the writer and their bits copied
  // in one run afterwards: the same bits, far fewer writer calls.
  BitReader r = gb;
  r.pb = nullptr;
  const uint32_t start = r.index;
  int ret;
  if (rvlc_texture_) {
    int16_t lv[64] = {};
    ret = read_rvlc_levels(r, intra, i, lv, s.avctx, s.mb_x, s.mb_y);
  } else {
    ret = skip_tcoef_events(r, *tcoef_[intra], i, s.avctx, s.mb_x, s.mb_y);
  }
  if (gb.pb) copy_bits(*gb.pb, gb, start, r.index);
  gb.index = r.index;
  return ret;
}

}  // namespace zarvo::mpeg4
