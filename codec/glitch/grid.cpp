// Block arrays and motion-vector objects over json-c values.
#include "codec/glitch/grid.h"

#include <algorithm>

#include "codec/glitch/features.h"
#include "codec/glitch/json.h"

namespace zarvo {
namespace {

// Attached to a block array as its user data.
struct Layout {
  json_object* planes = nullptr;  // the list under "data" (borrowed)
  // How many sub-block columns and rows one unit covers in each plane; position() turns unit
  // coordinates into list indexes with them.
  int colmul[4] = {1, 1, 1, 1};
  int rowmul[4] = {1, 1, 1, 1};
  int nb_planes = 0;
};

// json-c calls this when the object is destroyed or its user data is replaced, so binding an
// object again does not leak the old record.
void release_layout(json_object*, void* ud) { delete static_cast<Layout*>(ud); }

// Attached to a vector object as its user data.
struct VectorRecord {
  json_object* rows[2] = {nullptr, nullptr};  // "forward", "backward" (borrowed)
  int count[2] = {0, 0};
  // The entry opened or bound last for each direction, and below it the pair chosen by
  // vector_select(). Both are borrowed from the lists under rows.
  json_object* entry[2] = {nullptr, nullptr};
  json_object* pair = nullptr;
  // Points into this record's own count array, at the selected direction.
  int* current_count = nullptr;
  int per_entry = 1;
};

void release_vectors(json_object*, void* ud) { delete static_cast<VectorRecord*>(ud); }

constexpr const char* kDirKey[2] = {"forward", "backward"};

json_object* as_list(json_object* o) { return o && json_object_is_type(o, json_type_array) ? o : nullptr; }

// Element i of a list, or null when the list is absent, not a list, i is
// negative or beyond its end.
json_object* list_at(json_object* list, long i) {
  // The type is checked first because json-c's array calls require an array. JSON null is a null
  // pointer in json-c, so a null element and a missing one look the same to callers.
  list = as_list(list);
  if (!list || i < 0) return nullptr;
  return json_object_array_get_idx(list, static_cast<size_t>(i));
}

Layout* layout_of(json_object* obj) {
  if (!obj || !json_object_is_type(obj, json_type_object)) return nullptr;
  // The cast relies on the user data having been set by set_layout(); an object that was never
  // bound gives null.
  return static_cast<Layout*>(json_object_get_userdata(obj));
}

VectorRecord* vectors_of(json_object* mv) {
  if (!mv || !json_object_is_type(mv, json_type_object)) return nullptr;
  return static_cast<VectorRecord*>(json_object_get_userdata(mv));
}

void set_layout(json_object* obj, json_object* planes, int nb_planes, const int* rowmul, const int* colmul) {
  auto* l = new Layout;
  l->planes = as_list(planes);
  l->nb_planes = std::clamp(nb_planes, 0, 4);
  for (int p = 0; p < l->nb_planes; ++p) {
    l->rowmul[p] = rowmul ? rowmul[p] : 1;
    l->colmul[p] = colmul ? colmul[p] : 1;
  }
  json_object_set_userdata(obj, l, release_layout);
}

// Row and column of sub-block `sub` of unit (row, col) in `plane`; false
// when the layout cannot address it.
bool position(const Layout& l, int plane, int row, int col, int sub, long* r, long* c) {
  // Sub-blocks are numbered row by row inside a unit. With colmul 2 and rowmul 2, sub 3 of unit
  // (3, 5) lands on row 3 * 2 + 3 / 2 = 7 and column 5 * 2 + 3 % 2 = 11. The colmul check also
  // prevents a division by zero.
  if (plane < 0 || plane >= l.nb_planes || sub < 0) return false;
  const long cm = l.colmul[plane];
  const long rm = l.rowmul[plane];
  if (cm <= 0 || rm < 0) return false;
  *r = static_cast<long>(row) * rm + sub / cm;
  *c = static_cast<long>(col) * cm + sub % cm;
  return *r >= 0 && *c >= 0;
}

}  // namespace

json_object* json_null_list(int len, RowStyle style) {
  len = std::max(len, 0);
  json_object* list = json_object_new_array_ext(std::max(len, 1));
  json_set_row_style(list, style);
  // Storing at the last index makes json-c extend the list to len elements, with the gap filled
  // with nulls.
  if (len > 0) json_object_array_put_idx(list, static_cast<size_t>(len) - 1, nullptr);
  return list;
}

json_object* json_rows_of_nulls(int rows, int len, RowStyle style) {
  rows = std::max(rows, 0);
  json_object* list = json_object_new_array_ext(std::max(rows, 1));
  for (int r = 0; r < rows; ++r) json_object_array_put_idx(list, static_cast<size_t>(r), json_null_list(len, style));
  return list;
}

// Each plane is sized by its own multipliers, 1 when none are given. For width 10 and height 4, a
// plane with colmul 2 and rowmul 2 gets 8 rows of 20 nulls, and one with 1 and 1 gets 4 rows of
// 10.
json_object* block_array_create(int width, int height, int nb_planes, const int* rowmul, const int* colmul,
                                RowStyle style) {
  nb_planes = std::clamp(nb_planes, 0, 4);
  width = std::max(width, 0);
  height = std::max(height, 0);
  json_object* obj = json_object_new_object();
  json_object* planes = json_object_new_array_ext(std::max(nb_planes, 1));
  for (int p = 0; p < nb_planes; ++p) {
    const int rows = height * std::max(rowmul ? rowmul[p] : 1, 0);
    const int cols = width * std::max(colmul ? colmul[p] : 1, 0);
    json_object_array_put_idx(planes, static_cast<size_t>(p), json_rows_of_nulls(rows, cols, style));
  }
  // obj takes over the reference to planes, so the layout's borrowed pointer holds only as long as
  // "data" is not replaced or removed.
  json_object_object_add(obj, "data", planes);
  set_layout(obj, planes, nb_planes, rowmul, colmul);
  return obj;
}

// Gives an object that already has its lists the layout that block_array_at() and
// block_array_put() need. If "data" is missing or not a list, reads return null and puts drop
// their value.
void block_array_bind(json_object* obj, int nb_planes, const int* rowmul, const int* colmul) {
  if (!obj || !json_object_is_type(obj, json_type_object)) return;
  set_layout(obj, json_object_object_get(obj, "data"), nb_planes, rowmul, colmul);
}

json_object* block_array_at(json_object* obj, int plane, int row, int col, int sub) {
  const Layout* l = layout_of(obj);
  long r = 0, c = 0;
  if (!l || !position(*l, plane, row, col, sub, &r, &c)) return nullptr;
  return list_at(list_at(list_at(l->planes, plane), r), c);
}

// Takes ownership of value in every case: it is stored, or released when the position or its row
// does not exist.
void block_array_put(json_object* obj, int plane, int row, int col, int sub, json_object* value) {
  const Layout* l = layout_of(obj);
  long r = 0, c = 0;
  json_object* rowlist = nullptr;
  if (l && position(*l, plane, row, col, sub, &r, &c)) rowlist = as_list(list_at(list_at(l->planes, plane), r));
  if (!rowlist || json_object_array_put_idx(rowlist, static_cast<size_t>(c), value) != 0) json_object_put(value);
}

// Only nulls and missing elements among the first k change: [null, 5] with k = 4 becomes [0, 5, 0,
// 0].
void json_fill_zeros(json_object* list, int k) {
  if (!as_list(list)) return;
  for (int i = 0; i < k; ++i)
    if (!json_object_array_get_idx(list, static_cast<size_t>(i)))
      json_object_array_put_idx(list, static_cast<size_t>(i), json_object_new_int(0));
}

// ---- motion-vector objects --------------------------------------------------

json_object* vector_object_create(AVFrame& frame, int mb_rows, int mb_cols) {
  json_object* mv = json_object_new_object();
  json_object* fwd = json_rows_of_nulls(mb_rows, mb_cols, kVectorRow);
  json_object* bwd = json_rows_of_nulls(mb_rows, mb_cols, kVectorRow);
  json_object_object_add(mv, kDirKey[0], fwd);
  json_object_object_add(mv, kDirKey[1], bwd);
  auto* v = new VectorRecord;
  v->rows[0] = fwd;
  v->rows[1] = bwd;
  json_object_set_userdata(mv, v, release_vectors);
  // The frame's slot and the returned pointer stand for the same single reference.
  frame.features[FEAT_MV] = mv;
  return mv;
}

void vector_object_bind(json_object* mv) {
  if (!mv || !json_object_is_type(mv, json_type_object)) return;
  auto* v = new VectorRecord;
  for (int d = 0; d < 2; ++d) v->rows[d] = as_list(json_object_object_get(mv, kDirKey[d]));
  json_object_set_userdata(mv, v, release_vectors);
}

// Creates fresh entries for one macroblock. With per_entry of 2 or more an entry is a list of that
// many empty pairs; otherwise the entry is itself the pair. vector_select() must follow before
// components are written.
void vector_open_entries(json_object* mv, int mb_row, int mb_col, int ndirs, int per_entry) {
  VectorRecord* v = vectors_of(mv);
  if (!v) return;
  v->per_entry = per_entry;
  ndirs = std::clamp(ndirs, 0, 2);
  for (int d = 0; d < ndirs; ++d) {
    v->entry[d] = nullptr;
    json_object* row = as_list(list_at(v->rows[d], mb_row));
    if (!row || mb_col < 0) continue;
    json_object* entry = json_object_new_array_ext(per_entry >= 2 ? per_entry : 2);
    if (per_entry >= 2) {
      json_set_row_style(entry, kVectorRow);
      for (int k = 0; k < per_entry; ++k)
        json_object_array_put_idx(entry, static_cast<size_t>(k), json_object_new_array_ext(2));
    }
    // A failed put leaves the reference with the caller, so the entry is released here.
    if (json_object_array_put_idx(row, static_cast<size_t>(mb_col), entry) != 0) {
      json_object_put(entry);
      continue;
    }
    v->entry[d] = entry;
  }
}

// The reading counterpart of vector_open_entries(): it looks up entries that exist and creates
// nothing, so a missing one becomes null.
void vector_bind_entries(json_object* mv, int mb_row, int mb_col, int ndirs, int per_entry) {
  VectorRecord* v = vectors_of(mv);
  if (!v) return;
  v->per_entry = per_entry;
  ndirs = std::clamp(ndirs, 0, 2);
  for (int d = 0; d < ndirs; ++d)
    if (v->rows[d]) v->entry[d] = list_at(list_at(v->rows[d], mb_row), mb_col);
}

// Sets the pair that later component calls use. When per_entry is below 2, k is ignored and the
// entry itself is the pair.
void vector_select(json_object* mv, int dir, int k) {
  VectorRecord* v = vectors_of(mv);
  if (!v) return;
  dir = dir ? 1 : 0;
  v->pair = v->per_entry >= 2 ? list_at(v->entry[dir], k) : v->entry[dir];
  v->current_count = &v->count[dir];
}

int vector_read_component(json_object* mv, int comp) {
  VectorRecord* v = vectors_of(mv);
  return v ? json_int(list_at(v->pair, comp)) : 0;
}

bool vector_has_component(json_object* mv, int comp) {
  VectorRecord* v = vectors_of(mv);
  return v && list_at(v->pair, comp) != nullptr;
}

namespace {
// Vector components are small integers that export writes millions of times;
// they share immutable integer objects (json-c counts references) instead of
// allocating one each.
json_object* shared_int(int value) {
  constexpr int kLow = -512, kHigh = 511;
  static json_object* cache[kHigh - kLow + 1] = {};
  if (value < kLow || value > kHigh) return json_object_new_int(value);
  json_object*& slot = cache[value - kLow];
  if (!slot) slot = json_object_new_int(value);
  // The cache keeps one reference and hands out another, so a caller's release never frees a
  // cached integer. The 1024 slots map -512 to 0 and 511 to 1023.
  return json_object_get(slot);
}
}  // namespace

void vector_write_component(json_object* mv, int comp, int value) {
  VectorRecord* v = vectors_of(mv);
  if (!v) return;
  json_object* pair = as_list(v->pair);
  if (pair && comp >= 0) json_object_array_put_idx(pair, static_cast<size_t>(comp), shared_int(value));
  // Counts written components, zeros included; vector_prune() only asks whether the count is 0.
  if (v->current_count) ++*v->current_count;
}

// Drops each direction that had no component written through this record, so an object that was
// only bound would lose both. Deleting the key frees the rows, which is why the borrowed pointers
// into them are cleared too.
void vector_prune(json_object* mv) {
  VectorRecord* v = vectors_of(mv);
  if (!v) return;
  for (int d = 0; d < 2; ++d) {
    if (v->count[d] != 0) continue;
    json_object_object_del(mv, kDirKey[d]);
    v->rows[d] = nullptr;
    v->entry[d] = nullptr;
    if (v->current_count == &v->count[d]) v->pair = nullptr;
  }
}

// Counts pairs with at least one nonzero component: [0, 0], [3, 0], [2, -1] gives 2. It moves the
// selection, so callers must select again before further reads or writes.
int vector_count_given(json_object* mv, int dir, int pairs) {
  int given = 0;
  for (int k = 0; k < pairs; ++k) {
    vector_select(mv, dir, k);
    for (int c = 0; c < 2; ++c)
      if (vector_has_component(mv, c) && vector_read_component(mv, c) != 0) {
        ++given;
        break;
      }
  }
  return given;
}

}  // namespace zarvo
