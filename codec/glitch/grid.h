// JSON grids shared by every decoder: block arrays (one element per block or
// macroblock, per plane), motion-vector objects ("forward"/"backward") with
// their cursor, and the compact serializers that print one grid row per line.
//
// A block array is {"data": [plane][row][element]}; the element of sub-block
// s of the unit at (r, c) in plane p lies at row r*rowmul[p] + s/colmul[p],
// column c*colmul[p] + s%colmul[p]. Layout and vector records are attached to
// their objects as json-c user data and released with them.
#pragma once
#include <json-c/json.h>

#include <cstdint>

#include "codec/frame.h"
#include "codec/glitch/row_style.h"
#include "codec/glitch/vector_report.h"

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

// ---- motion-vector objects --------------------------------------------------
enum VectorDirection : int { MV_FORWARD = 0, MV_BACKWARD = 1 };

// Creates {"forward": rows of nulls, "backward": rows of nulls} (pair rows of
// width 3) with a fresh vector record, stores it in frame.features[FEAT_MV]
// and returns it (the frame's slot holds the reference).
json_object* vector_object_create(AVFrame& frame, int mb_rows, int mb_cols);
// Attaches a vector record to an imported mv object.
void vector_object_bind(json_object* mv);
// Export: for each direction 0..ndirs-1 places a new empty entry at (r, c);
// per_entry >= 2 makes the entry a list of that many empty pairs (pair form).
void vector_open_entries(json_object* mv, int mb_row, int mb_col, int ndirs, int per_entry);
// Import: the current entries become the elements at (r, c) where rows exist.
void vector_bind_entries(json_object* mv, int mb_row, int mb_col, int ndirs, int per_entry);
// Selects the pair for (direction, k).
void vector_select(json_object* mv, int dir, int k);
// Component 0 (x) or 1 (y) of the current pair, by the 32-bit conversion.
int vector_read_component(json_object* mv, int comp);
// True when the current pair exists and holds that component as a value
// (import uses this to keep the bitstream's vector where the document has none).
bool vector_has_component(json_object* mv, int comp);
void vector_write_component(json_object* mv, int comp, int value);
// Removes "forward"/"backward" when no component was written in that direction.
void vector_prune(json_object* mv);

// Import, for a direction the macroblock does not predict from (its entry
// exports as zeros): how many of the bound entries' first `pairs` pairs hold a
// non-zero component, i.e. edits that cannot land. Leaves the selection on
// the last pair looked at.
int vector_count_given(json_object* mv, int dir, int pairs);

}  // namespace zarvo
