/*
 * Storage behind the typed feature values: coefficient and quantiser grids, motion vectors and
 * short strings, each kept in flat vectors. A grid or field is first shaped by its reset(), which
 * discards earlier contents. Cells then refer to their data by element or pair number rather than
 * by pointer, so the vectors may reallocate as they grow. Positions outside the shape yield -1,
 * nullptr or false.
 */
#include "codec/glitch/values.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace zarvo::fv {

void IntGrid::reset(int nb_planes, int element_len, const PlaneShape* planes) {
  nb_planes_ = static_cast<uint8_t>(std::clamp(nb_planes, 0, 4));
  element_len_ = static_cast<uint8_t>(std::clamp(element_len, 1, 255));
  int64_t n = 0;
  // All four planes are visited, so absent ones become empty ranges starting at the total cell
  // count.
  for (int p = 0; p < 4; ++p) {
    start_[p] = n;
    plane_[p] = p < nb_planes_ ? planes[p] : PlaneShape{};
    plane_[p].rows = std::max(plane_[p].rows, 0);
    plane_[p].cols = std::max(plane_[p].cols, 0);
    n += static_cast<int64_t>(plane_[p].rows) * plane_[p].cols;
  }
  start_[4] = n;
  slot_.assign(static_cast<size_t>(n), -1);
  values_.clear();
}

int64_t IntGrid::address(int p, int unit_row, int unit_col, int sub) const {
  if (p < 0 || p >= nb_planes_ || sub < 0 || unit_row < 0 || unit_col < 0) return -1;
  const PlaneShape& s = plane_[p];
  if (s.colmul == 0) return -1;
  // With rowmul = colmul = 2, unit (1, 3) and sub 3 give row 1*2+1 = 3 and column 3*2+1 = 7.
  const int64_t r = static_cast<int64_t>(unit_row) * s.rowmul + sub / s.colmul;
  const int64_t c = static_cast<int64_t>(unit_col) * s.colmul + sub % s.colmul;
  if (r >= s.rows || c >= s.cols) return -1;
  return start_[p] + r * s.cols + c;
}

// The pointer holds only until the next put() of a null cell, which may reallocate values_.
int32_t* IntGrid::put(int64_t i) {
  if (i < 0 || i >= cells()) return nullptr;
  int32_t& slot = slot_[static_cast<size_t>(i)];
  if (slot < 0) {
    slot = static_cast<int32_t>(values_.size() / element_len_);
    values_.resize(values_.size() + element_len_);  // value-initialised: zeros
  }
  return values_.data() + static_cast<size_t>(slot) * element_len_;
}

void IntGrid::adopt(std::vector<int32_t>&& values) {
  std::fill(slot_.begin(), slot_.end(), -1);
  values_ = std::move(values);
  // Drops a trailing partial element: 130 integers at length 64 become 128.
  values_.resize(values_.size() / element_len_ * element_len_);
}

bool IntGrid::bind(int64_t i, int32_t element) {
  if (i < 0 || i >= cells() || element < 0 || static_cast<size_t>(element) >= values_.size() / element_len_)
    return false;
  slot_[static_cast<size_t>(i)] = element;
  return true;
}

bool IntGrid::unput(int64_t i) {
  if (i < 0 || i >= cells()) return false;
  int32_t& slot = slot_[static_cast<size_t>(i)];
  // Only the last element can go; removing an earlier one would shift the element numbers stored
  // in other slots.
  if (slot < 0 || static_cast<size_t>(slot + 1) * element_len_ != values_.size()) return false;
  values_.resize(values_.size() - element_len_);
  slot = -1;
  return true;
}

void VectorField::reset(int rows, int cols) {
  mb_rows = std::max(rows, 0);
  mb_cols = std::max(cols, 0);
  for (size_t d = 0; d < 2; ++d) {
    entry[d].assign(static_cast<size_t>(mb_rows) * static_cast<size_t>(mb_cols), Entry{});
    comp[d].clear();
    written[d] = 0;
    present[d] = true;
  }
}

// Neither this nor component() touches `written`; whoever stores a component must count it, or
// prune() drops the direction.
bool VectorField::open(int d, int r, int c, int pairs) {
  if (d < 0 || d > 1 || r < 0 || c < 0 || r >= mb_rows || c >= mb_cols || pairs < 1 || pairs > 255) return false;
  const auto dd = static_cast<size_t>(d);
  Entry& e = entry[dd][static_cast<size_t>(r) * static_cast<size_t>(mb_cols) + static_cast<size_t>(c)];
  // Counted in pairs: with 6 integers held, first is 3, and pair 1's y is then at 2*(3+1)+1 = 9.
  e.first = static_cast<int32_t>(comp[dd].size() / 2);
  e.pairs = static_cast<uint8_t>(pairs);
  e.list = pairs >= 2;
  comp[dd].resize(comp[dd].size() + 2 * static_cast<size_t>(pairs), kNone);
  return true;
}

const int32_t* VectorField::component(int d, int r, int c, int pair, int k) const {
  if (d < 0 || d > 1 || r < 0 || c < 0 || r >= mb_rows || c >= mb_cols || k < 0 || k > 1) return nullptr;
  const auto dd = static_cast<size_t>(d);
  const Entry& e = entry[dd][static_cast<size_t>(r) * static_cast<size_t>(mb_cols) + static_cast<size_t>(c)];
  if (e.first < 0 || pair < 0 || pair >= e.pairs) return nullptr;
  return comp[dd].data() + 2 * (static_cast<size_t>(e.first) + static_cast<size_t>(pair)) + static_cast<size_t>(k);
}

int32_t* VectorField::component(int d, int r, int c, int pair, int k) {
  return const_cast<int32_t*>(static_cast<const VectorField*>(this)->component(d, r, c, pair, k));
}

void StringGrid::reset(int r, int c, int w) {
  rows = std::max(r, 0);
  cols = std::max(c, 0);
  // The cap of 254 keeps a real length from equalling kNull (255).
  width = static_cast<uint8_t>(std::clamp(w, 0, 254));
  const size_t n = static_cast<size_t>(rows) * static_cast<size_t>(cols);
  chars.assign(n * width, ' ');
  length.assign(n, kNull);
}

bool StringGrid::set(int r, int c, const char* s, size_t n) {
  if (r < 0 || c < 0 || r >= rows || c >= cols) return false;
  const size_t i = static_cast<size_t>(r) * static_cast<size_t>(cols) + static_cast<size_t>(c);
  // Longer strings are cut to the cell width; n == 0 stores an empty string, which differs from
  // null.
  n = std::min<size_t>(n, width);
  if (n) std::memcpy(chars.data() + i * width, s, n);
  length[i] = static_cast<uint8_t>(n);
  return true;
}

}  // namespace zarvo::fv
