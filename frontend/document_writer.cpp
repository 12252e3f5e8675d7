/*
 * Turns typed feature values into document text, with the schema's list of keys deciding which
 * members appear and in what order. frame_entry() writes the two timestamps and passes the present
 * features to feature(), which picks the printer for the value's type; that printer walks the keys
 * and hands grids and lists down to the row printers. They all append to buf_ at len_ through
 * room(), which may move the buffer or, with a sink, empty it, so a pointer from room() holds only
 * until the next call. Small integers are copied from a table that is built once.
 */
#include "frontend/document_writer.h"

#include <algorithm>
#include <cstring>

namespace zarvo {
namespace {

using schema::Key;
using schema::Shape;

// Precomputed fields for the values that fill documents: "% wd" (w = 1..7)
// and "%d" (w <= 0, index 0) of every value in [kLow, kHigh], in 8-byte
// slots so that one copy places any of them.
constexpr int kLow = -2048;
constexpr int kHigh = 2047;
constexpr int kTableWidths = 8;

// Widths 5 and 6 print every value of the table's range in exactly that many
// characters, so ", " and the field fill a slot of fixed length: a row of
// blocks is one 8-byte copy per number (the first made "[ ").
constexpr int kFixedLow = 5, kFixedHigh = 6;

// Value v is stored at index v - kLow, so -2048 is entry 0 and the value 0 is entry 2048. The
// slots have no terminator; len tells how many of the 8 bytes count.
struct FieldTable {
  struct Width {
    char text[kHigh - kLow + 1][8];
    uint8_t len[kHigh - kLow + 1];
  };
  std::unique_ptr<Width[]> w{new Width[kTableWidths]};
  std::unique_ptr<char[][8]> sep[kFixedHigh - kFixedLow + 1];  // ", " + the field
  // Four zeros of a fixed width, each after ", " (blocks end in runs of them).
  char zeros4[kFixedHigh - kFixedLow + 1][32];
  FieldTable() {
    for (int wi = 0; wi < kTableWidths; ++wi)
      for (int v = kLow; v <= kHigh; ++v) {
        char tmp[24];
        const size_t n = format_field(tmp, v, wi);
        // The rest of the slot is filled with spaces because readers copy all 8 bytes, whatever
        // the field's length.
        std::memset(w[wi].text[v - kLow], ' ', 8);
        std::memcpy(w[wi].text[v - kLow], tmp, n);
        w[wi].len[v - kLow] = static_cast<uint8_t>(n);
      }
    for (int wi = kFixedLow; wi <= kFixedHigh; ++wi) {
      auto& s = sep[wi - kFixedLow];
      // With ", " in front, a field of width 5 takes 7 bytes and one of width 6 takes 8, so both
      // still fit a slot.
      s.reset(new char[kHigh - kLow + 1][8]);
      for (int v = kLow; v <= kHigh; ++v) {
        std::memset(s[v - kLow], ' ', 8);
        s[v - kLow][0] = ',';
        std::memcpy(s[v - kLow] + 2, w[wi].text[v - kLow], static_cast<size_t>(wi));
      }
      // The zeros are packed without gaps: 28 bytes at width 5, where the last 4 stay spaces, and
      // all 32 at width 6. The index -kLow picks the slot of the value 0.
      std::memset(zeros4[wi - kFixedLow], ' ', 32);
      for (int k = 0; k < 4; ++k)
        std::memcpy(zeros4[wi - kFixedLow] + k * (2 + wi), s[-kLow], 2 + static_cast<size_t>(wi));
    }
  }
};

// The table is built on the first call and shared by every writer; the language makes that first
// initialization safe between threads.
const FieldTable& fields() {
  static const FieldTable t;
  return t;
}

constexpr char kNullPad[] = "null                    ";

// One field at p (room for 24 bytes); returns its length.
inline size_t put_field(char* p, int32_t v, int width) {
  // The null marker is tested before the table so that it can't come out as a number. Width 5
  // gives "null" padded to 7 characters, and width 0 or less gives the bare 4. The upper bound of
  // 20 keeps the copy inside kNullPad.
  if (v == fv::kNone) {
    const size_t n = static_cast<size_t>(std::clamp(width > 0 ? width + 2 : 0, 4, 20));
    std::memcpy(p, kNullPad, n);
    return n;
  }
  if (v >= kLow && v <= kHigh && width < kTableWidths) {
    const FieldTable::Width& t = fields().w[std::max(width, 0)];
    // Always writes 8 bytes but reports only the field's length; the caller's next write covers
    // the excess, so fields have to be written from left to right.
    std::memcpy(p, t.text[v - kLow], 8);
    return t.len[v - kLow];
  }
  return format_field(p, v, width);
}

}  // namespace

DocumentWriter::DocumentWriter() { grow(1 << 20); }

// Reallocates so that n bytes fit after the len_ bytes in use, at least doubling the capacity to
// keep repeated growth cheap. Only the bytes in use are copied, and the old buffer is freed. The
// constructor's call starts from a capacity of 0 and ends at exactly 1 MB.
void DocumentWriter::grow(size_t n) {
  size_t cap = std::max<size_t>(cap_ * 2, 1 << 20);
  while (cap - len_ < n) cap *= 2;
  std::unique_ptr<char[]> b(new char[cap]);
  if (len_) std::memcpy(b.get(), buf_.get(), len_);
  buf_ = std::move(b);
  cap_ = cap;
}

// Called by room() with the slack already counted in n. The sink gets whatever is pending, which
// may stop in the middle of an entry, and its view is overwritten by later output. After that
// size() counts from 0 again. Growth follows only if the emptied buffer is still too small, as for
// one very long string.
void DocumentWriter::make_room(size_t n) {
  if (sink_ && len_) {
    sink_(text());
    len_ = 0;
    if (cap_ >= n) return;
  }
  grow(n);
}

// A depth of 3 writes the line break and 6 spaces; a negative depth counts as 0.
void DocumentWriter::newline(int depth) {
  const size_t n = 1 + 2 * static_cast<size_t>(std::max(depth, 0));
  char* p = room(n);
  p[0] = '\n';
  std::memset(p + 1, ' ', n - 1);
  len_ += n;
}

// `depth` is that of the enclosing object, so the member lands one level deeper. The caller's
// `first` must be true for exactly the first member written, or a comma goes missing or is
// doubled.
void DocumentWriter::key(const char* name, bool first, int depth) {
  if (!first) put(',');
  newline(depth + 1);
  string(name, std::strlen(name));
  put(':');
}

// had_members has no effect: empty and filled containers both close on a line of their own.
void DocumentWriter::close(char bracket, bool had_members, int depth) {
  (void)had_members;
  newline(depth);
  put(bracket);
}

// 24 bytes hold the longest 64-bit integer, which has 20 characters with its sign.
void DocumentWriter::int64(int64_t v) { len_ += format_field(room(24), v, 0); }

void DocumentWriter::int_or_null(int32_t v) {
  if (v == fv::kNone)
    put("null");
  else
    int64(v);
}

void DocumentWriter::string(const char* s, size_t n) {
  static constexpr char kHex[] = "0123456789abcdef";
  char* p = room(6 * n + 2);
  size_t o = 0;
  p[o++] = '"';
  for (size_t i = 0; i < n; ++i) {
    // The unsigned type matters: as negative chars, bytes from 0x80 up would pass the test for
    // control characters below and be escaped instead of copied.
    const auto c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"':
        p[o++] = '\\';
        p[o++] = '"';
        break;
      case '\\':
        p[o++] = '\\';
        p[o++] = '\\';
        break;
      case '/':
        p[o++] = '\\';
        p[o++] = '/';
        break;
      case '\b':
        p[o++] = '\\';
        p[o++] = 'b';
        break;
      case '\t':
        p[o++] = '\\';
        p[o++] = 't';
        break;
      case '\n':
        p[o++] = '\\';
        p[o++] = 'n';
        break;
      case '\f':
        p[o++] = '\\';
        p[o++] = 'f';
        break;
      case '\r':
        p[o++] = '\\';
        p[o++] = 'r';
        break;
      default:
        if (c < 0x20) {
          p[o++] = '\\';
          p[o++] = 'u';
          p[o++] = '0';
          p[o++] = '0';
          p[o++] = kHex[c >> 4];
          p[o++] = kHex[c & 15];
        } else {
          p[o++] = static_cast<char>(c);
        }
    }
  }
  p[o++] = '"';
  len_ += o;
}

// ---- compact rows -----------------------------------------------------------

void DocumentWriter::field(int32_t v, int width) { len_ += put_field(room(24), v, width); }

void DocumentWriter::int_row(const int32_t* v, size_t n, int width) {
  // The fixed-width path below relies on this return: with no elements its closing space would
  // overwrite the opening bracket.
  if (n == 0) {
    put("[  ]");
    return;
  }
  if (width >= kFixedLow && width <= kFixedHigh) {
    // Blocks of coefficients: fields of one length.
    const char(*const s)[8] = fields().sep[width - kFixedLow].get();
    const char* const zeros4 = fields().zeros4[width - kFixedLow];
    const size_t slot = 2 + static_cast<size_t>(width);
    // 30 bytes per number cover the separator and a 24-byte field; the extra 32 cover a zeros4
    // copy, which is longer than what it adds at width 5.
    char* p = room(4 + n * 30 + 32);
    size_t o = 0;
    for (size_t i = 0; i < n; ++i) {
      // Four zeros at once: two 8-byte loads cover v[i] to v[i + 3], and memcpy keeps them free of
      // alignment and aliasing trouble. The first test stops the loads from passing the end of the
      // row.
      if (i + 4 <= n) {
        uint64_t a, b;
        std::memcpy(&a, v + i, 8);
        std::memcpy(&b, v + i + 2, 8);
        if ((a | b) == 0) {
          std::memcpy(p + o, zeros4, 32);
          o += 4 * slot;
          // The loop's own increment adds the fourth.
          i += 3;
          continue;
        }
      }
      const int32_t x = v[i];
      if (x >= kLow && x <= kHigh) [[likely]] {
        std::memcpy(p + o, s[x - kLow], 8);
        o += slot;
      } else {
        // Such a field may have another length, so o moves on by what put_field() reports instead
        // of by slot.
        p[o++] = ',';
        p[o++] = ' ';
        o += put_field(p + o, x, width);  // null, or beyond the table
      }
    }
    // Every element, the first included, was written with ", " before it; replacing the leading
    // comma turns that into "[ ".
    p[0] = '[';
    p[o++] = ' ';
    p[o++] = ']';
    len_ += o;
    return;
  }
  if (width < kTableWidths) {
    // The common case: one copy per number.
    const FieldTable::Width& t = fields().w[std::max(width, 0)];
    char* p = room(4 + n * 30);
    size_t o = 0;
    p[o++] = '[';
    p[o++] = ' ';
    for (size_t i = 0; i < n; ++i) {
      if (i) {
        p[o++] = ',';
        p[o++] = ' ';
      }
      const int32_t x = v[i];
      if (x >= kLow && x <= kHigh) {
        std::memcpy(p + o, t.text[x - kLow], 8);
        o += t.len[x - kLow];
      } else {
        o += put_field(p + o, x, width);  // null, or beyond the table
      }
    }
    p[o++] = ' ';
    p[o++] = ']';
    len_ += o;
    return;
  }
  // Widths of 8 and more have no table, so each field is formatted on its own and reserves its own
  // room.
  put("[ ");
  for (size_t i = 0; i < n; ++i) {
    if (i) put(", ");
    field(v[i], width);
  }
  put(" ]");
}

// Prints "[x,y]" in 2 * width + 3 characters as long as both numbers fit their fields. 52 bytes
// hold two 24-byte fields and the three punctuation marks.
void DocumentWriter::pair(const int32_t* xy, int width) {
  // A missing component prints as 0, as the compact serializer reads it.
  char* p = room(52);
  size_t o = 0;
  p[o++] = '[';
  o += put_field(p + o, xy[0] == fv::kNone ? 0 : xy[0], width);
  p[o++] = ',';
  o += put_field(p + o, xy[1] == fv::kNone ? 0 : xy[1], width);
  p[o++] = ']';
  len_ += o;
}

// ---- grids ------------------------------------------------------------------

// One element of a row: a block (a list of element_len integers printing
// itself in the key's element style) or a single integer of the row's style.
void DocumentWriter::row_element(const fv::IntGrid& g, int64_t cell, const Key& k, int depth, bool compact_row) {
  const int32_t* e = g.at(cell);
  const RowStyle row = k.row;
  if (k.element_len == 1) {
    // A cell without data becomes the null marker, so both cases share the printing below.
    const int32_t v = e ? *e : fv::kNone;
    if (compact_row) {
      field(v, row.width);
    } else if (v == fv::kNone) {
      put("null");
    } else {
      int64(v);
    }
    return;
  }
  if (!e) {
    if (compact_row && row.form == RowForm::IntList)
      field(fv::kNone, row.width);
    else
      put("null");
    return;
  }
  (void)depth;
  // A block is a compact row even when the row around it is in the library's layout, where it
  // takes one line.
  int_row(e, static_cast<size_t>(g.element_len()), k.element.width);
}

void DocumentWriter::rows(const fv::IntGrid& g, int plane, const Key& k, int depth) {
  // A list of rows at `depth`; each row compact or in the library's layout.
  const fv::PlaneShape& s = g.plane(plane);
  put('[');
  for (int r = 0; r < s.rows; ++r) {
    if (r) put(',');
    newline(depth + 1);
    // Cells are numbered row by row from the plane's start: with 4 columns, row 2 begins 8 cells
    // in. The product is taken in 64 bits so that a large grid can't overflow int.
    const int64_t first = g.plane_start(plane) + static_cast<int64_t>(r) * s.cols;
    if (k.row.form == RowForm::Library) {
      put('[');
      for (int c = 0; c < s.cols; ++c) {
        if (c) put(',');
        newline(depth + 2);
        row_element(g, first + c, k, depth + 2, false);
      }
      newline(depth + 1);
      put(']');
      continue;
    }
    if (s.cols == 0) {
      put("[  ]");
      continue;
    }
    // Writes the same text as row_element() would, without its tests for each cell.
    if (k.element_len == 1 && k.row.form == RowForm::IntList) {
      put("[ ");
      for (int c = 0; c < s.cols; ++c) {
        if (c) put(", ");
        const int32_t* e = g.at(first + c);
        field(e ? *e : fv::kNone, k.row.width);
      }
      put(" ]");
      continue;
    }
    put("[ ");
    for (int c = 0; c < s.cols; ++c) {
      if (c) put(", ");
      row_element(g, first + c, k, depth, true);
    }
    put(" ]");
  }
  newline(depth);
  put(']');
}

void DocumentWriter::planes(const fv::IntGrid& g, const Key& k, int depth) {
  put('[');
  for (int p = 0; p < g.nb_planes(); ++p) {
    if (p) put(',');
    newline(depth + 1);
    rows(g, p, k, depth + 1);
  }
  newline(depth);
  put(']');
}

// Prints one direction `d` as a compact row per macroblock row. A cell is null, a single pair in
// the row's width, or a bracketed list of pairs in the element's width. v.entry[d] has to hold
// mb_rows * mb_cols entries, as it is indexed by position.
void DocumentWriter::vectors(const fv::VectorField& v, int d, const Key& k, int depth) {
  const int w = k.row.width;
  const auto dd = static_cast<size_t>(d);
  put('[');
  for (int r = 0; r < v.mb_rows; ++r) {
    if (r) put(',');
    newline(depth + 1);
    if (v.mb_cols == 0) {
      put("[  ]");
      continue;
    }
    put("[ ");
    for (int c = 0; c < v.mb_cols; ++c) {
      if (c) put(", ");
      const fv::VectorField::Entry& e =
          v.entry[dd][static_cast<size_t>(r) * static_cast<size_t>(v.mb_cols) + static_cast<size_t>(c)];
      // first and pairs count pairs, while comp holds single components, hence the halved size.
      // With first 3 and pairs 2, components 6 to 9 are read, so comp needs at least 10. An entry
      // outside that range prints as null.
      if (e.first < 0 || static_cast<size_t>(e.first) + e.pairs > v.comp[dd].size() / 2) {
        // Pair width 4 passes 9 here, and put_field() adds 2: 11 characters, as many as "[x,y]"
        // takes.
        field(fv::kNone, w > 0 ? 2 * w + 1 : 0);  // null in 2w + 3
        continue;
      }
      const int32_t* xy = v.comp[dd].data() + 2 * static_cast<size_t>(e.first);
      if (!e.list) {
        pair(xy, w);
        continue;
      }
      put("[ ");
      for (int i = 0; i < e.pairs; ++i) {
        if (i) put(", ");
        pair(xy + 2 * i, k.element.width);
      }
      put(" ]");
    }
    put(" ]");
  }
  newline(depth);
  put(']');
}

void DocumentWriter::string_planes(const fv::StringGrid& g, const Key& k, int depth) {
  (void)k;
  // {"data": [ [row, ...] ]}: a block array of one plane.
  put('{');
  key(schema::kDataKey, true, depth);
  put('[');
  newline(depth + 2);
  put('[');
  for (int r = 0; r < g.rows; ++r) {
    if (r) put(',');
    newline(depth + 3);
    if (g.cols == 0) {
      put("[  ]");
      continue;
    }
    put("[ ");
    for (int c = 0; c < g.cols; ++c) {
      if (c) put(", ");
      // Strings sit in slots of g.width characters; length[i] gives the used part, or kNull for a
      // cell without a string.
      const size_t i = static_cast<size_t>(r) * static_cast<size_t>(g.cols) + static_cast<size_t>(c);
      if (g.length[i] == fv::StringGrid::kNull)
        put("null");
      else
        string(g.chars.data() + i * g.width, g.length[i]);
    }
    put(" ]");
  }
  newline(depth + 2);
  put(']');
  newline(depth + 1);
  put(']');
  newline(depth);
  put('}');
}

// ---- features -----------------------------------------------------------------

void DocumentWriter::info(const fv::InfoValue& v, const schema::Feature& f, int depth) {
  put('{');
  bool first = true;
  for (const Key& k : f.keys) {
    if (k.shape == Shape::String) {
      key(k.name, first, depth);
      string(v.pict_type.data(), v.pict_type.size());
    } else if (k.shape == Shape::StringPlanes) {
      key(k.name, first, depth);
      string_planes(v.mb_type, k, depth + 1);
    } else {
      // Skipped keys leave `first` alone, so the next printed member still gets its comma right.
      continue;
    }
    first = false;
  }
  close('}', !first, depth);
}

void DocumentWriter::scan(const fv::CoefScan& s, const schema::Feature& f, int depth) {
  put('{');
  bool first = true;
  size_t limit = 0;
  for (const Key& k : f.keys) {
    if (k.shape == Shape::Planes) {
      key(k.name, first, depth);
      // The member's value belongs to the key's level, one deeper than the object.
      planes(s.data, k, depth + 1);
    } else if (k.shape == Shape::Limit && limit < s.limit.size()) {
      // Limits are matched to the Limit keys by order, not by name. When the value has fewer
      // limits than the schema has keys, the remaining keys are left out.
      key(k.name, first, depth);
      int_or_null(s.limit[limit++]);
    } else {
      continue;
    }
    first = false;
  }
  close('}', !first, depth);
}

void DocumentWriter::coef(const fv::CoefValue& v, const schema::Feature& f, int depth) {
  // Without the scans flag only the first scan counts and is printed directly, or null if it is
  // absent. With the flag, an object with a single key lists all scans, and an absent one keeps
  // its place as null.
  if (!v.scans) {
    if (v.scan.empty() || !v.scan[0])
      put("null");
    else
      scan(*v.scan[0], f, depth);
    return;
  }
  put('{');
  key(schema::kScansKey, true, depth);
  put('[');
  for (size_t i = 0; i < v.scan.size(); ++i) {
    if (i) put(',');
    newline(depth + 2);
    if (v.scan[i])
      scan(*v.scan[i], f, depth + 2);
    else
      put("null");
  }
  newline(depth + 1);
  put(']');
  close('}', true, depth);
}

void DocumentWriter::mv(const fv::VectorField& v, const schema::Feature& f, int depth) {
  put('{');
  bool first = true;
  int d = 0;
  for (const Key& k : f.keys) {
    if (k.shape != Shape::Vectors) continue;
    // Directions are counted before the presence test, so the second Vectors key means direction 1
    // even when direction 0 is absent and left out.
    const int dir = d++;
    if (dir > 1 || !v.present[static_cast<size_t>(dir)]) continue;
    key(k.name, first, depth);
    vectors(v, dir, k, depth + 1);
    first = false;
  }
  close('}', !first, depth);
}

void DocumentWriter::qscale(const fv::QscaleValue& v, const schema::Feature& f, int depth) {
  put('{');
  bool first = true;
  for (const Key& k : f.keys) {
    if (k.shape == Shape::IntList) {
      key(k.name, first, depth);
      int_row(v.slice.v.data(), v.slice.v.size(), k.row.width);
    } else if (k.shape == Shape::Rows && v.has_mb) {
      key(k.name, first, depth);
      // Plane 0 may only be read if the grid has one; otherwise the member is an empty list.
      if (v.mb.nb_planes() > 0) {
        rows(v.mb, 0, k, depth + 1);
      } else {
        put("[");
        close(']', false, depth + 1);
      }
    } else {
      continue;
    }
    first = false;
  }
  close('}', !first, depth);
}

void DocumentWriter::mb(const fv::MbValue& v, const schema::Feature& f, int depth) {
  put('{');
  bool first = true;
  for (const Key& k : f.keys) {
    if (k.shape == Shape::Strings) {
      key(k.name, first, depth);
      put('[');
      uint32_t from = 0;
      for (size_t i = 0; i < v.data.end.size(); ++i) {
        if (i) put(',');
        newline(depth + 2);
        // The strings lie end to end in one text, and end[i] is where string i stops. Clamping
        // keeps each range ordered and inside the text: ends 4, 3, 9 over 8 bytes give bytes 0 to
        // 3, an empty string, then bytes 4 to 7.
        const uint32_t to = std::clamp<uint32_t>(v.data.end[i], from, static_cast<uint32_t>(v.data.text.size()));
        string(v.data.text.data() + from, to - from);
        from = to;
      }
      close(']', !v.data.end.empty(), depth + 1);
    } else if (k.shape == Shape::IntList) {
      key(k.name, first, depth);
      int_row(v.sizes.v.data(), v.sizes.v.size(), k.row.width);
    } else {
      continue;
    }
    first = false;
  }
  close('}', !first, depth);
}

void DocumentWriter::dqt(const fv::QuantTables& v, const schema::Feature& f, int depth) {
  put('{');
  bool first = true;
  for (const Key& k : f.keys) {
    if (k.shape != Shape::Tables64) continue;
    key(k.name, first, depth);
    first = false;
    put('[');
    // The stated count is capped at the tables the array can hold.
    const size_t n = std::min<size_t>(v.count, v.table.size());
    for (size_t t = 0; t < n; ++t) {
      if (t) put(',');
      newline(depth + 2);
      if (!v.table[t]) {
        put("null");
        continue;
      }
      put('[');
      for (size_t i = 0; i < 64; ++i) {
        if (i) put(',');
        newline(depth + 3);
        int_or_null((*v.table[t])[i]);
      }
      close(']', true, depth + 2);
    }
    close(']', n > 0, depth + 1);
  }
  close('}', !first, depth);
}

void DocumentWriter::dht(const fv::HuffTables& v, const schema::Feature& f, int depth) {
  put('{');
  bool first = true;
  for (const Key& k : f.keys) {
    if (k.shape != Shape::HuffList) continue;
    key(k.name, first, depth);
    first = false;
    put('[');
    for (size_t t = 0; t < v.tables.size(); ++t) {
      const fv::HuffTable& h = v.tables[t];
      if (t) put(',');
      newline(depth + 2);
      // A kept table prints as null to hold its position in the list; its other fields aren't
      // read.
      if (h.kept) {
        put("null");
        continue;
      }
      // Depth of this table's object: its list belongs to a key at depth + 1, so the elements are
      // one deeper.
      const int d = depth + 2;
      put('{');
      key(schema::kHuffClass, true, d);
      int_or_null(h.cls);
      key(schema::kHuffIndex, false, d);
      int_or_null(h.index);
      key(schema::kHuffBits, false, d);
      put('[');
      for (size_t l = 0; l < h.bits.size(); ++l) {
        if (l) put(',');
        newline(d + 2);
        int_row(h.bits[l].data(), h.bits[l].size(), schema::kHuffBitsRow.width);
      }
      close(']', true, d + 1);
      close('}', true, d);
    }
    close(']', !v.tables.empty(), depth + 1);
  }
  close('}', !first, depth);
}

void DocumentWriter::feature(const fv::FeatureValue& value, schema::Family family, FeatureId id, int depth) {
  const schema::Feature& f = schema::feature(family, id);
  // The value's type and the feature id must agree. Each mismatch returns before anything is
  // written, so the null below is the whole output for it.
  const bool shown = std::visit(
      [&](const auto& v) -> bool {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, fv::InfoValue>) {
          if (id != FEAT_INFO) return false;
          info(v, f, depth);
        } else if constexpr (std::is_same_v<T, fv::CoefValue>) {
          if (id != FEAT_Q_DCT && id != FEAT_Q_DC) return false;
          // The keys of coefficient features depend on with_dc too, so the layout replaces the
          // plain feature description here.
          coef(v, schema::coef_layout(family, id, v.with_dc), depth);
        } else if constexpr (std::is_same_v<T, fv::VectorField>) {
          if (id != FEAT_MV) return false;
          mv(v, f, depth);
        } else if constexpr (std::is_same_v<T, fv::QscaleValue>) {
          if (id != FEAT_QSCALE) return false;
          qscale(v, f, depth);
        } else if constexpr (std::is_same_v<T, fv::MbValue>) {
          if (id != FEAT_MB) return false;
          mb(v, f, depth);
        } else if constexpr (std::is_same_v<T, fv::QuantTables>) {
          if (id != FEAT_DQT) return false;
          dqt(v, f, depth);
        } else if constexpr (std::is_same_v<T, fv::HuffTables>) {
          if (id != FEAT_DHT) return false;
          dht(v, f, depth);
        } else {
          return false;
        }
        return true;
      },
      value);
  if (!shown) put("null");
}

void DocumentWriter::frame_entry(int64_t pts, int64_t dts,
                                 const std::array<const fv::FeatureValue*, FEAT_COUNT>& features, schema::Family family,
                                 int depth) {
  put('{');
  key("pts", true, depth);
  int64(pts);
  key("dts", false, depth);
  int64(dts);
  // The timestamps are always written, so every feature follows another member and needs a comma.
  // The array index is the feature id, which fixes the order.
  for (int i = 0; i < FEAT_COUNT; ++i) {
    const fv::FeatureValue* v = features[static_cast<size_t>(i)];
    if (!v || std::holds_alternative<std::monostate>(*v)) continue;
    key(feature_name(i), false, depth);
    feature(*v, family, static_cast<FeatureId>(i), depth + 1);
  }
  close('}', true, depth);
}

}  // namespace zarvo
