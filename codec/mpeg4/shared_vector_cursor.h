// The mv feature's view of one picture's vector field, shared by the MPEG-4
// Part 2 and the H.263 macroblock layers: the field being exported (written)
// or the imported one (read, borrowed from the packet's document entry), and
// the entry and pair of the vector being decoded.
//
// Per macroblock that codes vectors: set_up() with the directions and the
// vectors per entry (ISO/IEC 14496-2 / ITU-T H.263: 1 for one vector, 2 for
// field vectors, 4 for one vector per 8x8 block), then per vector select()
// and, per component, write() or read().
//
// Import takes a vector only where the document gives it in the picture's
// own shape: an entry of one pair where the macroblock codes one vector per
// direction, a list of as many pairs where it codes several. A null or
// missing entry, a pair where a list belongs (or the reverse), a list of
// another length (the whole entry) and a component the document reader
// refused (fv::kNone) leave the bitstream's value.
#pragma once
#include <cstdint>

#include "codec/glitch/values.h"

namespace zarvo::mpeg4 {

class VectorCursor {
 public:
  // What read() found.
  enum class Read : uint8_t {
    Value,    // *v holds the document's component
    Refused,  // the element was refused by the document reader (already reported)
    Missing,  // no entry or pair of the macroblock's shape there
  };

  // The picture's field: `out` on export, `in` on import, neither when mv is
  // in no mask or the packet brought no vectors.
  void reset(fv::VectorField* out, const fv::VectorField* in) {
    out_ = out;
    in_ = in;
    row_ = col_ = -1;
    per_entry_ = 1;
    dir_ = k_ = 0;
  }
  bool exporting() const { return out_ != nullptr; }
  bool importing() const { return in_ != nullptr; }
  bool on() const { return out_ || in_; }
  fv::VectorField* exported() { return out_; }

  // The macroblock at (row, col) codes `per_entry` vectors per entry in
  // `ndirs` directions (1: forward only, 2: forward and backward); export
  // opens its entries (components unwritten until write()).
  void set_up(int row, int col, int ndirs, int per_entry) {
    row_ = row;
    col_ = col;
    per_entry_ = per_entry;
    if (out_)
      for (int d = 0; d < ndirs && d < 2; ++d) out_->open(d, row, col, per_entry);
  }
  // The pair of vector k of direction dir (0 forward, 1 backward).
  void select(int dir, int k) {
    dir_ = dir ? 1 : 0;
    k_ = per_entry_ >= 2 ? k : 0;
  }

  // Export: component c (0 x, 1 y) of the selected pair. The direction
  // counts as written (it stays in the document) even where the picture has
  // no such entry.
  void write(int c, int v) {
    if (!out_) return;
    if (int32_t* p = out_->component(dir_, row_, col_, k_, c)) *p = v;
    ++out_->written[static_cast<size_t>(dir_)];
  }

  // Import: component c of the selected pair.
  Read read(int c, int* v) const {
    if (!in_ || row_ < 0 || col_ < 0 || row_ >= in_->mb_rows || col_ >= in_->mb_cols) return Read::Missing;
    const auto d = static_cast<size_t>(dir_);
    const fv::VectorField::Entry& e =
        in_->entry[d][static_cast<size_t>(row_) * static_cast<size_t>(in_->mb_cols) + static_cast<size_t>(col_)];
    if (e.first < 0 || e.list != (per_entry_ >= 2) || e.pairs != per_entry_) return Read::Missing;
    const size_t at = 2 * (static_cast<size_t>(e.first) + static_cast<size_t>(k_)) + static_cast<size_t>(c);
    if (at >= in_->comp[d].size()) return Read::Missing;
    const int32_t x = in_->comp[d][at];
    if (x == fv::kNone) return Read::Refused;
    *v = x;
    return Read::Value;
  }

  // Import, for a direction the macroblock codes no vector in: how many of
  // the first `pairs` pairs of its entry give a non-zero component (edits
  // that cannot land). Leaves the selection on the last pair looked at.
  int count_given(int dir, int pairs) {
    int given = 0;
    for (int k = 0; k < pairs; ++k) {
      select(dir, k);
      for (int c = 0; c < 2; ++c) {
        int v = 0;
        if (read(c, &v) == Read::Value && v != 0) {
          ++given;
          break;
        }
      }
    }
    return given;
  }

 private:
  fv::VectorField* out_ = nullptr;
  const fv::VectorField* in_ = nullptr;
  int row_ = -1, col_ = -1;
  int per_entry_ = 1;
  int dir_ = 0, k_ = 0;
};

}  // namespace zarvo::mpeg4
