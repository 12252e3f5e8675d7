// The json-c form of the document's grids, for tests that print documents
// through json-c and compare: block arrays (one element per block or
// macroblock, per plane) and the compact serializers that print one grid row
// per line.
//
// A block array is {"data": [plane][row][element]}; the element of sub-block
// s of the unit at (r, c) in plane p lies at row r*rowmul[p] + s/colmul[p],
// column c*colmul[p] + s%colmul[p]. The layout is attached to the object as
// json-c user data and released with it.
#pragma once
#include <json-c/json.h>

#include <cstdint>

#include "codec/glitch/row_style.h"

namespace zarvo {

// Attaches a compact serializer (with its width) to a list; Library removes it.
void json_set_row_style(json_object* list, RowStyle style);

// ---- block arrays -----------------------------------------------------------
// Creates {"data": nb_planes planes of null-filled rows} (nb_planes <= 4) with
// `style` on every row; returns one reference.
json_object* block_array_create(int width, int height, int nb_planes, const int* rowmul, const int* colmul,
                                RowStyle style);
// Attaches a layout to an object parsed from a document (import).
void block_array_bind(json_object* obj, int nb_planes, const int* rowmul, const int* colmul);
// The element at the position (borrowed), or null when beyond a row's end or
// when the plane or row does not exist.
json_object* block_array_at(json_object* obj, int plane, int row, int col, int sub);
// Stores `value` (taking the caller's reference) at the position; a row grows
// with nulls when needed.
void block_array_put(json_object* obj, int plane, int row, int col, int sub, json_object* value);
// Every position 0..k-1 of `list` holding null (or beyond its end) gets 0.
void json_fill_zeros(json_object* list, int k);
// A list of `rows` rows, each `len` nulls, each row with `style`.
json_object* json_rows_of_nulls(int rows, int len, RowStyle style);
// A new list of `len` nulls with `style`.
json_object* json_null_list(int len, RowStyle style);

}  // namespace zarvo
