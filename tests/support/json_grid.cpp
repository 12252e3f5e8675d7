// Block arrays over json-c values: the json-c form of the documents, kept
// for tests that compare the document writer with json-c's printing.
#include "tests/support/json_grid.h"

#include <algorithm>

#include "codec/glitch/features.h"
#include "tests/support/json.h"

namespace zarvo {
namespace {

// Attached to a block array as its user data.
struct Layout {
  // Stays valid only while the object keeps this same list under "data"; replacing that member
  // calls for a new block_array_bind.
  json_object* planes = nullptr;  // the list under "data" (borrowed)
  int colmul[4] = {1, 1, 1, 1};
  int rowmul[4] = {1, 1, 1, 1};
  int nb_planes = 0;
};

// json-c calls this when the object is destroyed or its user data is replaced, so binding an
// object twice does not leak the first layout.
void release_layout(json_object*, void* ud) { delete static_cast<Layout*>(ud); }

json_object* as_list(json_object* o) { return o && json_object_is_type(o, json_type_array) ? o : nullptr; }

// Element i of a list, or null when the list is absent, not a list, i is
// negative or beyond its end.
json_object* list_at(json_object* list, long i) {
  list = as_list(list);
  if (!list || i < 0) return nullptr;
  return json_object_array_get_idx(list, static_cast<size_t>(i));
}

// The cast is unchecked: an object carrying user data of another type must not reach the
// block_array functions.
Layout* layout_of(json_object* obj) {
  if (!obj || !json_object_is_type(obj, json_type_object)) return nullptr;
  return static_cast<Layout*>(json_object_get_userdata(obj));
}

// Null multiplier arrays mean 1 for each plane; otherwise they need an entry for each plane kept
// after the clamp to 4. If `planes` is not a list, null is stored and later lookups find nothing.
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
  // With both multipliers 2, sub-block 3 of unit (1, 3) lands at row 1*2 + 3/2 = 3, column 3*2 +
  // 3%2 = 7.
  if (plane < 0 || plane >= l.nb_planes || sub < 0) return false;
  const long cm = l.colmul[plane];
  const long rm = l.rowmul[plane];
  // A zero column multiplier would divide by zero below.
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
  // Storing at the last index makes json-c extend the list to `len` entries, with the gap before
  // it reading as null.
  if (len > 0) json_object_array_put_idx(list, static_cast<size_t>(len) - 1, nullptr);
  return list;
}

json_object* json_rows_of_nulls(int rows, int len, RowStyle style) {
  rows = std::max(rows, 0);
  json_object* list = json_object_new_array_ext(std::max(rows, 1));
  for (int r = 0; r < rows; ++r) json_object_array_put_idx(list, static_cast<size_t>(r), json_null_list(len, style));
  return list;
}

json_object* block_array_create(int width, int height, int nb_planes, const int* rowmul, const int* colmul,
                                RowStyle style) {
  nb_planes = std::clamp(nb_planes, 0, 4);
  width = std::max(width, 0);
  height = std::max(height, 0);
  json_object* obj = json_object_new_object();
  json_object* planes = json_object_new_array_ext(std::max(nb_planes, 1));
  for (int p = 0; p < nb_planes; ++p) {
    // A 4x3 grid with both multipliers 2 gets 3*2 = 6 rows of 4*2 = 8 elements.
    const int rows = height * std::max(rowmul ? rowmul[p] : 1, 0);
    const int cols = width * std::max(colmul ? colmul[p] : 1, 0);
    json_object_array_put_idx(planes, static_cast<size_t>(p), json_rows_of_nulls(rows, cols, style));
  }
  // The object takes over the only reference to `planes`, which the layout then merely borrows.
  json_object_object_add(obj, "data", planes);
  set_layout(obj, planes, nb_planes, rowmul, colmul);
  return obj;
}

void block_array_bind(json_object* obj, int nb_planes, const int* rowmul, const int* colmul) {
  if (!obj || !json_object_is_type(obj, json_type_object)) return;
  set_layout(obj, json_object_object_get(obj, "data"), nb_planes, rowmul, colmul);
}

json_object* block_array_at(json_object* obj, int plane, int row, int col, int sub) {
  const Layout* l = layout_of(obj);
  long r = 0, c = 0;
  if (!l || !position(*l, plane, row, col, sub, &r, &c)) return nullptr;
  // list_at passes null through, so a missing plane or row ends as null, just like a stored null.
  return list_at(list_at(list_at(l->planes, plane), r), c);
}

void block_array_put(json_object* obj, int plane, int row, int col, int sub, json_object* value) {
  const Layout* l = layout_of(obj);
  long r = 0, c = 0;
  json_object* rowlist = nullptr;
  if (l && position(*l, plane, row, col, sub, &r, &c)) rowlist = as_list(list_at(list_at(l->planes, plane), r));
  // json-c takes the reference only when the store succeeds, so it is dropped here on each
  // failure. Rows can grow, but missing rows and planes are not created.
  if (!rowlist || json_object_array_put_idx(rowlist, static_cast<size_t>(c), value) != 0) json_object_put(value);
}

void json_fill_zeros(json_object* list, int k) {
  // Anything but a list, null included, is left untouched.
  if (!as_list(list)) return;
  for (int i = 0; i < k; ++i)
    if (!json_object_array_get_idx(list, static_cast<size_t>(i)))
      json_object_array_put_idx(list, static_cast<size_t>(i), json_object_new_int(0));
}

}  // namespace zarvo
