// ISO/IEC 14496-2 7.6.5, 7.6.9: the motion vectors of P-, S- and B-VOP
// macroblocks against their predictors (shared_motion.h has the code).

#include <algorithm>

#include "codec/mpeg4/mpeg4_layer.h"
#include "codec/mpeg4/shared_motion.h"
#include "util/error.h"

namespace zarvo::mpeg4 {

// The vector a GMC macroblock offers to the prediction of its neighbours
// (ISO/IEC 14496-2 7.6.5), the averaged global motion of its luminance, is
// worked out when a neighbour first needs it.
void Mpeg4Layer::store_gmc_vector(StreamState& s) { mv_store_all(s, kGmcPending, 0); }

namespace {
// Vector k of the macroblock: its median predictor plus the coded difference.
int predicted_vector(StreamState& s, int k, int& mx, int& my) {
  int px, py;
  mv_predict(s, k, 0, px, py);
  mx = mv_decode_component(s, px, 0, 0);
  if (mx >= kMvInvalid) return kErrInvalidData;
  my = mv_decode_component(s, py, 0, 1);
  if (my >= kMvInvalid) return kErrInvalidData;
  return 0;
}
}  // namespace

// The vectors of an inter macroblock of a P- or S-VOP and its type flags:
// GMC, four 8x8 vectors, two field vectors, or one 16x16 vector, each against
// its median predictor (ISO/IEC 14496-2 7.6.5). Shared by the combined and
// the data-partitioned macroblock decoders.
int Mpeg4Layer::p_vectors(StreamState& s, int type, bool mcsel, bool field) {
  const size_t xy = static_cast<size_t>(s.mb_xy());
  if (mcsel) {
    s.mb_type[xy] = MB_TYPE_GMC | MB_TYPE_16x16 | MB_TYPE_L0;
    store_gmc_vector(s);
  } else if (type == 2) {
    s.mb_type[xy] = MB_TYPE_8x8 | MB_TYPE_L0;
    mv_setup(s, 1, 4);
    for (int k = 0; k < 4; ++k) {
      int mx, my;
      ZARVO_TRY(predicted_vector(s, k, mx, my));
      mv_store(s, k, mx, my);
    }
  } else if (field) {
    s.mb_type[xy] = MB_TYPE_16x8 | MB_TYPE_INTERLACED | MB_TYPE_L0;
    mv_setup(s, 1, 2);
    int px, py;
    mv_predict(s, 0, 0, px, py);
    int fx[2], fy[2];
    for (int k = 0; k < 2; ++k) {
      mv_select(s, 0, k);
      fx[k] = mv_decode_component(s, px, 0, 0);
      if (fx[k] >= kMvInvalid) return kErrInvalidData;
      fy[k] = mv_decode_component(s, py / 2, 0, 1);
      if (fy[k] >= kMvInvalid) return kErrInvalidData;
    }
    // A field-predicted neighbour predicts with the average of its field
    // vectors in frame units (ISO/IEC 14496-2 7.6.5).
    const int ax = fx[0] + fx[1];
    mv_store_all(s, (ax >> 1) | (ax & 1), fy[0] + fy[1]);
  } else {
    s.mb_type[xy] = MB_TYPE_16x16 | MB_TYPE_L0;
    mv_setup(s, 1, 1);
    int mx, my;
    ZARVO_TRY(predicted_vector(s, 0, mx, my));
    mv_store_all(s, mx, my);
  }
  return 0;
}

// One B-VOP vector against the previous vector of its direction (and field).
int Mpeg4Layer::b_vector(StreamState& s, int dir, int k, bool field) {
  mv_select(s, dir, k);
  int* last = last_mv_[dir][k];
  const int mx = mv_decode_component(s, last[0], dir, 0);
  if (mx >= kMvInvalid) return kErrInvalidData;
  const int my = mv_decode_component(s, field ? last[1] / 2 : last[1], dir, 1);
  if (my >= kMvInvalid) return kErrInvalidData;
  if (field) {
    last[0] = mx;
    last[1] = 2 * my;
  } else {
    last_mv_[dir][0][0] = last_mv_[dir][1][0] = mx;
    last_mv_[dir][0][1] = last_mv_[dir][1][1] = my;
  }
  return 0;
}

}  // namespace zarvo::mpeg4
