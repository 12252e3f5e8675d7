/*
 * Turns a typed feature value into a json-c tree whose key names, order and row styles come from
 * the schema. to_json looks up the feature, checks that the value's type belongs to the requested
 * id and picks a build overload, which walks the schema's keys and emits those whose shape it
 * handles. The helpers below build the nested lists. A finished tree belongs to the caller; adding
 * a value to a list or object hands its reference over, so nothing here releases one.
 */
#include "tests/support/json_adapter.h"

#include <algorithm>
#include <type_traits>

#include "tests/support/json_grid.h"

namespace zarvo {
namespace {

using schema::Key;
using schema::Shape;

// json-c represents JSON null as a null pointer, so the result can be stored directly but must not
// be taken for a failure.
json_object* int_or_null(int32_t v) { return v == fv::kNone ? nullptr : json_object_new_int(v); }

json_object* int_list(const int32_t* v, size_t n, RowStyle style) {
  json_object* list = json_null_list(0, style);
  // Storing by index extends the list even for a null, so {3, kNone} gives [3, null] and the
  // length stays n.
  for (size_t i = 0; i < n; ++i) json_object_array_put_idx(list, i, int_or_null(v[i]));
  return list;
}

// A plane's rows, each a list of `cols` elements (nulls where no element).
json_object* plane_rows(const fv::IntGrid& g, int p, const Key& k) {
  const fv::PlaneShape& s = g.plane(p);
  json_object* rows = json_rows_of_nulls(s.rows, s.cols, k.row);
  for (int r = 0; r < s.rows; ++r) {
    // The row is borrowed from rows, which keeps ownership; it is filled in place.
    json_object* row = json_object_array_get_idx(rows, static_cast<size_t>(r));
    for (int c = 0; c < s.cols; ++c) {
      const int32_t* e = g.at(g.cell(p, r, c));
      if (!e) continue;
      // The schema decides between a bare number and a list, while the list's length comes from
      // the grid. With a schema length of 1 only the first component is written.
      json_object* v =
          k.element_len == 1 ? int_or_null(*e) : int_list(e, static_cast<size_t>(g.element_len()), k.element);
      json_object_array_put_idx(row, static_cast<size_t>(c), v);
    }
  }
  return rows;
}

json_object* planes(const fv::IntGrid& g, const Key& k) {
  json_object* list = json_object_new_array();
  for (int p = 0; p < g.nb_planes(); ++p) json_object_array_add(list, plane_rows(g, p, k));
  return list;
}

// The rows are wrapped in a one-entry list under kDataKey, giving the same plane, row, column
// nesting that planes() produces.
json_object* string_planes(const fv::StringGrid& g, const Key& k) {
  json_object* rows = json_rows_of_nulls(g.rows, g.cols, k.row);
  for (int r = 0; r < g.rows; ++r) {
    json_object* row = json_object_array_get_idx(rows, static_cast<size_t>(r));
    for (int c = 0; c < g.cols; ++c) {
      const size_t i = static_cast<size_t>(r) * static_cast<size_t>(g.cols) + static_cast<size_t>(c);
      if (g.length[i] == fv::StringGrid::kNull) continue;
      // Cells sit at a fixed stride of g.width characters, and the stored length says how many
      // count. With 10 columns and width 4, row 2 column 3 is cell 23 and starts at character 92.
      json_object_array_put_idx(row, static_cast<size_t>(c),
                                json_object_new_string_len(g.chars.data() + i * g.width, g.length[i]));
    }
  }
  json_object* list = json_object_new_array();
  json_object_array_add(list, rows);
  json_object* obj = json_object_new_object();
  json_object_object_add(obj, schema::kDataKey, list);
  return obj;
}

// A pair holds the components that were written; a missing one prints as 0.
json_object* pair(const int32_t* xy) {
  // The 2 is capacity, not length: {kNone, 5} gives [null, 5], but {5, kNone} gives the
  // one-element list [5].
  json_object* p = json_object_new_array_ext(2);
  for (size_t k = 0; k < 2; ++k)
    if (xy[k] != fv::kNone) json_object_array_put_idx(p, k, json_object_new_int(xy[k]));
  return p;
}

json_object* vectors(const fv::VectorField& v, int d, const Key& k) {
  const auto dd = static_cast<size_t>(d);
  json_object* rows = json_rows_of_nulls(v.mb_rows, v.mb_cols, k.row);
  for (int r = 0; r < v.mb_rows; ++r) {
    json_object* row = json_object_array_get_idx(rows, static_cast<size_t>(r));
    for (int c = 0; c < v.mb_cols; ++c) {
      const fv::VectorField::Entry& e =
          v.entry[dd][static_cast<size_t>(r) * static_cast<size_t>(v.mb_cols) + static_cast<size_t>(c)];
      // comp holds two integers per pair, so half its size is the number of pairs. With 12
      // integers, an entry with first 4 and pairs 3 would need 7 pairs where 6 exist, and its cell
      // stays null. A negative first also leaves null.
      if (e.first < 0 || static_cast<size_t>(e.first) + e.pairs > v.comp[dd].size() / 2) continue;
      const int32_t* xy = v.comp[dd].data() + 2 * static_cast<size_t>(e.first);
      json_object* entry;
      if (!e.list) {
        entry = pair(xy);
      } else {
        // A list entry stays a list even when it holds a single pair, unlike the bare pair above.
        entry = json_object_new_array_ext(e.pairs);
        json_set_row_style(entry, k.element);
        for (int i = 0; i < e.pairs; ++i) json_object_array_add(entry, pair(xy + 2 * i));
      }
      json_object_array_put_idx(row, static_cast<size_t>(c), entry);
    }
  }
  return rows;
}

json_object* scan(const fv::CoefScan& s, const schema::Feature& f) {
  json_object* obj = json_object_new_object();
  // Limits have no names of their own: the first Limit key takes s.limit[0], the next s.limit[1].
  // Keys left over once the limits run out are omitted, not written as null.
  size_t limit = 0;
  for (const Key& k : f.keys) {
    if (k.shape == Shape::Planes)
      json_object_object_add(obj, k.name, planes(s.data, k));
    else if (k.shape == Shape::Limit && limit < s.limit.size())
      json_object_object_add(obj, k.name, int_or_null(s.limit[limit++]));
  }
  return obj;
}

json_object* build(const fv::InfoValue& v, const schema::Feature& f) {
  json_object* obj = json_object_new_object();
  for (const Key& k : f.keys) {
    if (k.shape == Shape::String)
      json_object_object_add(obj, k.name,
                             json_object_new_string_len(v.pict_type.data(), static_cast<int>(v.pict_type.size())));
    else if (k.shape == Shape::StringPlanes)
      json_object_object_add(obj, k.name, string_planes(v.mb_type, k));
  }
  return obj;
}

json_object* build(const fv::CoefValue& v, const schema::Feature& f) {
  // A value without separate scans is written as the bare scan object. Otherwise the scans go in a
  // list under kScansKey, where a missing one is null so that later scans keep their index.
  if (!v.scans) return v.scan.empty() || !v.scan[0] ? nullptr : scan(*v.scan[0], f);
  json_object* list = json_object_new_array();
  for (size_t i = 0; i < v.scan.size(); ++i)
    json_object_array_put_idx(list, i, v.scan[i] ? scan(*v.scan[i], f) : nullptr);
  json_object* holder = json_object_new_object();
  json_object_object_add(holder, schema::kScansKey, list);
  return holder;
}

json_object* build(const fv::VectorField& v, const schema::Feature& f) {
  json_object* obj = json_object_new_object();
  int d = 0;
  for (const Key& k : f.keys) {
    if (k.shape != Shape::Vectors) continue;
    // The direction advances for a Vectors key even when that key is then omitted, so the second
    // one still means direction 1 if direction 0 is absent.
    const int dir = d++;
    if (dir <= 1 && v.present[static_cast<size_t>(dir)]) json_object_object_add(obj, k.name, vectors(v, dir, k));
  }
  return obj;
}

json_object* build(const fv::QscaleValue& v, const schema::Feature& f) {
  json_object* obj = json_object_new_object();
  for (const Key& k : f.keys) {
    // Without macroblock data the Rows key is left out; with data but no planes it is an empty
    // list.
    if (k.shape == Shape::IntList)
      json_object_object_add(obj, k.name, int_list(v.slice.v.data(), v.slice.v.size(), k.row));
    else if (k.shape == Shape::Rows && v.has_mb)
      json_object_object_add(obj, k.name, v.mb.nb_planes() > 0 ? plane_rows(v.mb, 0, k) : json_object_new_array());
  }
  return obj;
}

json_object* build(const fv::MbValue& v, const schema::Feature& f) {
  json_object* obj = json_object_new_object();
  for (const Key& k : f.keys) {
    if (k.shape == Shape::Strings) {
      json_object* list = json_object_new_array();
      uint32_t from = 0;
      for (const uint32_t end : v.data.end) {
        // Each string runs from the previous end to its own. Clamping keeps from within the text
        // and never lets it move back: with 10 characters and ends 4, 3, 12 the ranges are 0 to 4,
        // an empty one at 4, and 4 to 10.
        const uint32_t to = std::clamp<uint32_t>(end, from, static_cast<uint32_t>(v.data.text.size()));
        json_object_array_add(list, json_object_new_string_len(v.data.text.data() + from, static_cast<int>(to - from)));
        from = to;
      }
      json_object_object_add(obj, k.name, list);
    } else if (k.shape == Shape::IntList) {
      json_object_object_add(obj, k.name, int_list(v.sizes.v.data(), v.sizes.v.size(), k.row));
    }
  }
  return obj;
}

json_object* build(const fv::QuantTables& v, const schema::Feature& f) {
  json_object* obj = json_object_new_object();
  for (const Key& k : f.keys) {
    if (k.shape != Shape::Tables64) continue;
    json_object* list = json_object_new_array();
    // The count is capped at the array's capacity before it is used as an index.
    const size_t n = std::min<size_t>(v.count, v.table.size());
    for (size_t t = 0; t < n; ++t) {
      json_object* table = nullptr;
      if (v.table[t]) {
        table = json_object_new_array_ext(64);
        for (const int32_t x : *v.table[t]) json_object_array_add(table, int_or_null(x));
      }
      // An absent table is stored as null, so a table's position in the list remains its index.
      json_object_array_put_idx(list, t, table);
    }
    json_object_object_add(obj, k.name, list);
  }
  return obj;
}

json_object* build(const fv::HuffTables& v, const schema::Feature& f) {
  json_object* obj = json_object_new_object();
  for (const Key& k : f.keys) {
    if (k.shape != Shape::HuffList) continue;
    json_object* list = json_object_new_array();
    for (const fv::HuffTable& h : v.tables) {
      // A kept table contributes only a null placeholder, which holds its place among the others.
      if (h.kept) {
        json_object_array_add(list, nullptr);
        continue;
      }
      json_object* t = json_object_new_object();
      json_object_object_add(t, schema::kHuffClass, int_or_null(h.cls));
      json_object_object_add(t, schema::kHuffIndex, int_or_null(h.index));
      json_object* bits = json_object_new_array_ext(16);
      for (const auto& l : h.bits) json_object_array_add(bits, int_list(l.data(), l.size(), schema::kHuffBitsRow));
      json_object_object_add(t, schema::kHuffBits, bits);
      json_object_array_add(list, t);
    }
    json_object_object_add(obj, k.name, list);
  }
  return obj;
}

// Gives the one feature id a value type may be written under, or -1 for a type not listed.
// CoefValue is not listed because it serves two ids and to_json checks it separately.
template <class T>
constexpr int feature_of() {
  if constexpr (std::is_same_v<T, fv::InfoValue>) return FEAT_INFO;
  if constexpr (std::is_same_v<T, fv::VectorField>) return FEAT_MV;
  if constexpr (std::is_same_v<T, fv::QscaleValue>) return FEAT_QSCALE;
  if constexpr (std::is_same_v<T, fv::MbValue>) return FEAT_MB;
  if constexpr (std::is_same_v<T, fv::QuantTables>) return FEAT_DQT;
  if constexpr (std::is_same_v<T, fv::HuffTables>) return FEAT_DHT;
  return -1;
}

}  // namespace

json_object* to_json(const fv::FeatureValue& value, schema::Family family, FeatureId id) {
  const schema::Feature& f = schema::feature(family, id);
  // A null result covers both an empty value and a value whose type does not match id. The lambda
  // names its return type because some branches return a plain nullptr.
  return std::visit(
      [&](const auto& v) -> json_object* {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          return nullptr;
        } else if constexpr (std::is_same_v<T, fv::CoefValue>) {
          // The coefficient layout depends on with_dc as well as the id, so it is looked up here
          // and f is not used.
          return id == FEAT_Q_DCT || id == FEAT_Q_DC ? build(v, schema::coef_layout(family, id, v.with_dc)) : nullptr;
        } else {
          return id == feature_of<T>() ? build(v, f) : nullptr;
        }
      },
      value);
}

}  // namespace zarvo
