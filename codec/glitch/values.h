// Typed feature values: what a decoder records on export and reads on import,
// one flat allocation per array, no object or allocation per number. Every
// value has exactly one owner (held by value or through std::unique_ptr), and
// its shape (planes, rows, columns, multipliers) travels with it, so that the
// document writer and reader need nothing else. How each value is named and
// laid out in the document is in codec/glitch/schema.h.
#pragma once
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace zarvo::fv {

// "No value here": null on export; on import a null, a wrong type or a wrong
// shape, where the decoder keeps the bitstream's value. Real values are held
// in [INT32_MIN + 1, INT32_MAX].
inline constexpr int32_t kNone = INT32_MIN;

// Rows and columns of a plane's cells, and how many cells of a row and of a
// column one coded unit (an MCU component, a macroblock) covers.
struct PlaneShape {
  int32_t rows = 0, cols = 0;
  uint8_t rowmul = 1, colmul = 1;
};

// A grid of planes x rows x columns of fixed-length integer elements:
//   q_dct (JPEG, MPEG-1/2): element_len 64 (a block in zigzag order), null = not coded
//   q_dc (JPEG):            element_len 1 (a DC difference)
//   qscale "mb" (MPEG-1/2): one plane, element_len 1
// Cell i's element lies at values[slot[i] * element_len ...]; slot[i] == -1
// is null. put() appends elements in decode order (MCU order for JPEG); the
// writer walks the cells in raster order, plane after plane.
class IntGrid {
 public:
  IntGrid() = default;
  // Sets the shape: every cell null, no element held.
  void reset(int nb_planes, int element_len, const PlaneShape* planes);

  int nb_planes() const { return nb_planes_; }
  int element_len() const { return element_len_; }
  const PlaneShape& plane(int p) const { return plane_[p]; }
  // The first cell of plane p.
  int64_t plane_start(int p) const { return start_[p]; }
  int64_t cells() const { return static_cast<int64_t>(slot_.size()); }

  // The cell of sub-element `sub` of the unit at (unit_row, unit_col) of
  // plane p: row unit_row*rowmul + sub/colmul, column unit_col*colmul +
  // sub%colmul; -1 when the plane, the row or the column does not exist.
  int64_t address(int p, int unit_row, int unit_col, int sub) const;
  // The cell at (row, col) of plane p, -1 outside.
  int64_t cell(int p, int row, int col) const {
    if (p < 0 || p >= nb_planes_) return -1;
    const PlaneShape& s = plane_[p];
    if (row < 0 || col < 0 || row >= s.rows || col >= s.cols) return -1;
    return start_[p] + static_cast<int64_t>(row) * s.cols + col;
  }

  // The element of a cell, nullptr when the cell is null or i is outside.
  const int32_t* at(int64_t i) const {
    if (i < 0 || i >= cells() || slot_[static_cast<size_t>(i)] < 0) return nullptr;
    return values_.data() + static_cast<size_t>(slot_[static_cast<size_t>(i)]) * element_len_;
  }
  // Export: the cell's element, created (element_len zeros) when it is null;
  // nullptr when i is outside.
  int32_t* put(int64_t i);
  // Import: `values` (whole elements, in any order) becomes the grid's store,
  // every cell null; bind() then gives cell i element number `element` of it.
  void adopt(std::vector<int32_t>&& values);
  bool bind(int64_t i, int32_t element);
  // Export: makes cell i null again when its element is the last one put()
  // (an element that could not be read whole); false otherwise.
  bool unput(int64_t i);
  // Room for n elements, for a grid whose cells will mostly be filled.
  void reserve(int64_t n) { values_.reserve(static_cast<size_t>(n) * element_len_); }

 private:
  uint8_t nb_planes_ = 0;
  uint8_t element_len_ = 1;
  PlaneShape plane_[4];
  int64_t start_[5] = {};
  std::vector<int32_t> slot_;
  std::vector<int32_t> values_;
};

// Vectors per macroblock and direction (0 forward, 1 backward): an entry is
// null, one pair, or a list of m pairs (m >= 2: field vectors, 4MV, dual
// prime). A component that was not written (or, on import, is missing) is
// kNone; the document prints it as 0.
struct VectorField {
  struct Entry {
    int32_t first = -1;  // index of the first pair in comp / 2; -1: null
    uint8_t pairs = 0;
    bool list = false;  // printed as a list of pairs even when pairs == 1
  };
  int32_t mb_rows = 0, mb_cols = 0;
  std::array<std::vector<Entry>, 2> entry;   // mb_rows x mb_cols each
  std::array<std::vector<int32_t>, 2> comp;  // 2 per pair
  std::array<uint32_t, 2> written{};         // components written (export)
  std::array<bool, 2> present{};             // the direction's key is in the document

  void reset(int rows, int cols);
  // Export: opens the entry at (r, c) of direction d with `pairs` pairs of
  // unwritten components (list form when pairs >= 2); false outside.
  bool open(int d, int r, int c, int pairs);
  // Component k (0 x, 1 y) of pair `pair` of the entry at (r, c); nullptr
  // when the entry is null or has fewer pairs.
  int32_t* component(int d, int r, int c, int pair, int k);
  const int32_t* component(int d, int r, int c, int pair, int k) const;
  // Export, at picture output: a direction with nothing written leaves the
  // document.
  void prune() {
    for (int d = 0; d < 2; ++d) present[static_cast<size_t>(d)] = written[static_cast<size_t>(d)] != 0;
  }
};

// A plain list of integers (qscale "slice", mb "sizes"); kNone prints null.
struct IntList {
  std::vector<int32_t> v;
};

// A grid of short strings (info "mb_type"), one plane: rows x cols cells of up
// to `width` bytes each (7 for MPEG-1/2, 10 for MPEG-4/H.263).
struct StringGrid {
  static constexpr uint8_t kNull = 0xFF;
  int32_t rows = 0, cols = 0;
  uint8_t width = 0;
  std::vector<char> chars;      // rows x cols x width
  std::vector<uint8_t> length;  // bytes used per cell, kNull: null

  void reset(int r, int c, int w);
  // Stores up to `width` bytes of s at (r, c); false outside.
  bool set(int r, int c, const char* s, size_t n);
};

// A list of strings held in one buffer (mb "data": the macroblocks' bits in
// upper-case hex): string i is text[end[i-1] .. end[i]).
struct HexList {
  std::vector<uint32_t> end;
  std::string text;
  void add(const char* s, size_t n) {
    text.append(s, n);
    end.push_back(static_cast<uint32_t>(text.size()));
  }
};

// ---- per feature, fields in the document's key order -------------------------

struct InfoValue {
  std::string pict_type;  // "I", "P", "B", "S", ...
  StringGrid mb_type;
};

// One scan's coefficients (q_dct) or DC differences (q_dc) and its limit keys
// (the largest magnitude the scan's Huffman tables code, in the schema's
// order).
struct CoefScan {
  IntGrid data;
  std::array<int32_t, 4> limit{};
};

// A frame's q_dct or q_dc: one scan, or {"scans": [...]} (progressive frames,
// several scans in a packet) where a null element is a scan without a value.
struct CoefValue {
  bool scans = false;
  // JPEG q_dct exported together with q_dc: the scans are laid out as q_dc's
  // (compact rows of blocks, q_dc's limit keys; schema::coef_layout).
  bool with_dc = false;
  std::vector<std::unique_ptr<CoefScan>> scan;  // exactly one when !scans
};

struct QscaleValue {
  IntList slice;
  IntGrid mb;           // one plane of quantiser codes per macroblock
  bool has_mb = false;  // "mb" is left out when no macroblock carried a code
};

struct MbValue {
  HexList data;
  IntList sizes;
};

// JPEG quantisation tables by destination: "data" lists count tables, null
// where the packet defines none.
struct QuantTables {
  std::array<std::optional<std::array<int32_t, 64>>, 4> table;
  uint8_t count = 0;
};

struct HuffTable {
  int32_t cls = 0, index = 0;
  std::array<std::vector<int32_t>, 16> bits;  // the symbols of each code length
  // Import: the document holds no table here (null, or no object with 16
  // code-length lists); the segment's own table is kept. Printed as null.
  bool kept = false;
};
struct HuffTables {
  std::vector<HuffTable> tables;
};

using FeatureValue =
    std::variant<std::monostate, InfoValue, CoefValue, VectorField, QscaleValue, MbValue, QuantTables, HuffTables>;

}  // namespace zarvo::fv
