// Compact row printing, alone and inside json-c's pretty-printed document.
#include <gtest/gtest.h>
#include <json-c/json.h>

#include <cstdio>
#include <string>
#include <vector>

#include "codec/frame.h"
#include "tests/support/json.h"
#include "tests/support/json_grid.h"

namespace zarvo {
namespace {

// The result is copied into a std::string because json-c returns a pointer into a buffer the
// object owns, which the next print or the object's release invalidates.
std::string print(json_object* o) { return json_object_to_json_string_ext(o, JSON_C_TO_STRING_PRETTY); }

// Builds an ordinary json-c array with no row style of its own, so the row that holds it decides
// how the pair looks. The caller owns the result until it is added to a parent.
json_object* pair(int x, int y) {
  json_object* p = json_object_new_array();
  json_object_array_add(p, json_object_new_int(x));
  json_object_array_add(p, json_object_new_int(y));
  return p;
}

// Starts from a styled list of length zero and appends, so no leading nulls remain. Each add hands
// the new integer over to the row; the caller must wrap the row in json_take or give it to a
// parent.
json_object* int_row(RowStyle style, const std::vector<int>& v) {
  json_object* row = json_null_list(0, style);
  for (int x : v) json_object_array_add(row, json_object_new_int(x));
  return row;
}

TEST(CompactSerializer, IntegerRowsWithAndWithoutWidth) {
  for (auto [style, want] :
       {std::pair{kCoefRow, "[    12,    -3,     0, null    ]"}, std::pair{kPlainList, "[ 12, -3, 0, null ]"}}) {
    JsonPtr row = json_take(int_row(style, {12, -3, 0}));
    json_object_array_add(row.get(), nullptr);
    EXPECT_EQ(print(row.get()), want);
    // Flags and nesting level do not change a row.
    EXPECT_EQ(json_object_to_json_string_ext(row.get(), JSON_C_TO_STRING_PLAIN), std::string(want));
  }
}

// A pair takes 9 characters here, two 3-wide numbers plus brackets and comma, and null is padded
// to the same 9 so that columns line up. The nested entry has a row style of its own and prints as
// a row inside the row.
TEST(CompactSerializer, PairRowWithNestedEntry) {
  JsonPtr row = json_take(json_null_list(0, kVectorRow));
  json_object_array_add(row.get(), pair(-3, 2));
  json_object_array_add(row.get(), nullptr);
  json_object* entry = json_null_list(0, kVectorRow);
  json_object_array_add(entry, pair(1, 0));
  json_object_array_add(entry, pair(0, -4));
  json_object_array_add(row.get(), entry);
  EXPECT_EQ(print(row.get()), "[ [ -3,  2], null     , [ [  1,  0], [  0, -4] ] ]");
}

TEST(CompactSerializer, FieldWidthsMatchPrintf) {
  // Width 5: -1023 fills the field exactly, 2047 gets the sign space.
  JsonPtr row = json_take(int_row(kCoefRow, {-1023, 2047}));
  EXPECT_EQ(print(row.get()), "[ -1023,  2047 ]");

  // Every width and a spread of values against printf's "% *d" / "%d".
  const std::vector<int> values = {0, 1, -1, 9, -9, 10, 99999, -99999, 123456789, INT32_MAX, INT32_MIN};
  // The range starts below zero to cover the widths that mean no padding. At width 1 the sign
  // space still appears, so 9 prints as " 9" and -9 as "-9", and longer values are never cut.
  for (int w = -1; w <= 9; ++w) {
    JsonPtr r = json_take(int_row(RowStyle{RowForm::IntList, w}, values));
    std::string want = "[ ";
    char buf[32];
    for (size_t i = 0; i < values.size(); ++i) {
      if (i) want += ", ";
      // printf reads a negative * argument as left-justify, and its space flag would still put a
      // blank before non-negative numbers at width 0, so these widths are compared with plain
      // "%d".
      if (w > 0)
        std::snprintf(buf, sizeof buf, "% *d", w, values[i]);
      else
        std::snprintf(buf, sizeof buf, "%d", values[i]);
      want += buf;
    }
    want += " ]";
    EXPECT_EQ(print(r.get()), want) << "width " << w;
  }
}

// In padded integer rows null takes the number width plus 2: 5 + 2 = 7 for kCoefRow. A pair row
// pads it to the length of a whole pair, and kPlainList adds no padding.
TEST(CompactSerializer, NullFieldWidths) {
  JsonPtr ints = json_take(json_null_list(1, kCoefRow));
  EXPECT_EQ(print(ints.get()), "[ null    ]");  // "null" in 7 characters
  JsonPtr q = json_take(json_null_list(1, kQscaleRow));
  EXPECT_EQ(print(q.get()), "[ null   ]");  // 6
  JsonPtr pairs = json_take(json_null_list(1, kVectorRow));
  EXPECT_EQ(print(pairs.get()), "[ null      ]");  // 9
  JsonPtr plain = json_take(json_null_list(2, kPlainList));
  EXPECT_EQ(print(plain.get()), "[ null, null ]");
}

// A pair always prints exactly two components: absent ones read as 0 and those past the second are
// dropped. So [5] gives "[  5,  0]" and [1,2,3] gives "[  1,  2]".
TEST(CompactSerializer, PairWithMissingOrExtraComponents) {
  JsonPtr row = json_take(json_null_list(0, kVectorRow));
  json_object* one = json_object_new_array();
  json_object_array_add(one, json_object_new_int(5));
  json_object_array_add(row.get(), one);
  json_object_array_add(row.get(), json_object_new_array());
  json_object* three = pair(1, 2);
  json_object_array_add(three, json_object_new_int(3));
  json_object_array_add(row.get(), three);
  EXPECT_EQ(print(row.get()), "[ [  5,  0], [  0,  0], [  1,  2] ]");
}

TEST(CompactSerializer, EmptyListsAndStringRows) {
  JsonPtr empty = json_take(json_null_list(0, kCoefRow));
  // The opening "[ " and the closing " ]" are written even with nothing between them, hence two
  // spaces.
  EXPECT_EQ(print(empty.get()), "[  ]");
  JsonPtr empty_pairs = json_take(json_null_list(0, kVectorRow));
  EXPECT_EQ(print(empty_pairs.get()), "[  ]");

  JsonPtr s = json_take(json_null_list(0, kStringRow));
  json_object_array_add(s.get(), json_object_new_string("I"));
  json_object_array_add(s.get(), nullptr);
  json_object_array_add(s.get(), json_object_new_string("a/b"));
  json_object_array_add(s.get(), json_object_new_int(7));
  // The slash comes out as "\/" because json-c escapes it by default. The integer 7 shows that a
  // string row also accepts elements that are not strings.
  EXPECT_EQ(print(s.get()), "[ \"I\", null, \"a\\/b\", 7 ]");
}

TEST(CompactSerializer, ElementsConvertedTo32BitIntegers) {
  JsonPtr row = json_take(json_null_list(0, kPlainList));
  json_object_array_add(row.get(), json_object_new_string("12"));
  json_object_array_add(row.get(), json_object_new_string("x"));
  // 1LL << 40 does not fit in 32 bits, so it is clamped to 2147483647 rather than truncated to its
  // low bits, which would give 0.
  json_object_array_add(row.get(), json_object_new_int64(1LL << 40));
  json_object_array_add(row.get(), json_object_new_boolean(1));
  json_object_array_add(row.get(), json_object_new_object());
  // A list without a serializer of its own carries no user data: it reads as 0.
  json_object_array_add(row.get(), json_object_new_array());
  EXPECT_EQ(print(row.get()), "[ 12, 0, 2147483647, 1, 0, 0 ]");
}

TEST(CompactSerializer, NestedRowsPrintThemselvesOnlyWithNonZeroWidth) {
  JsonPtr row = json_take(json_null_list(0, kCoefRow));
  json_object_array_add(row.get(), int_row(kPlainList, {1, 2}));
  json_object_array_add(row.get(), int_row(kCoefRow, {-7}));
  // Width 0 attaches no user data, so the element is converted like a number.
  json_object_array_add(row.get(), int_row(RowStyle{RowForm::IntList, 0}, {3}));
  // Each nested row keeps its own width: 1 and 2 stay unpadded while -7 fills five characters. The
  // third element becomes 0, padded to the outer row's width, and its content 3 is not printed.
  EXPECT_EQ(print(row.get()), "[ [ 1, 2 ], [    -7 ],     0 ]");

  // json-c keeps a parsed real's text as the user data of its serializer, so
  // such an element prints itself; a parsed integer carries none.
  JsonPtr parsed = json_take(json_tokener_parse("[3.9, -2]"));
  JsonPtr mixed = json_take(json_null_list(0, kQscaleRow));
  // json_object_array_get_idx lends the element while json_object_array_add takes over a
  // reference, so json_object_get supplies the extra one. Without it, parsed and mixed would both
  // release the same object.
  json_object_array_add(mixed.get(), json_object_get(json_object_array_get_idx(parsed.get(), 0)));
  json_object_array_add(mixed.get(), json_object_get(json_object_array_get_idx(parsed.get(), 1)));
  EXPECT_EQ(print(mixed.get()), "[ 3.9,   -2 ]");
}

TEST(CompactSerializer, LibraryFormRestoresJsonC) {
  JsonPtr row = json_take(int_row(kCoefRow, {1}));
  // A default RowStyle removes both the serializer and its user data, so the print flags count
  // again: PLAIN now yields "[1]" without spaces.
  json_set_row_style(row.get(), RowStyle{});
  EXPECT_EQ(json_object_get_userdata(row.get()), nullptr);
  EXPECT_EQ(json_object_to_json_string_ext(row.get(), JSON_C_TO_STRING_PLAIN), std::string("[1]"));
}

// A whole document as json-c pretty-prints it: rows stay on one line at any
// depth, and the records attached to the grid objects are untouched by the
// serializers attached to their rows.
TEST(CompactSerializer, RowsInsidePrettyDocument) {
  // The multipliers give plane 0 two rows of two blocks and the other planes one block each. Block
  // 3 of plane 0 therefore lands in row 1, column 1.
  const int rowmul[3] = {2, 1, 1}, colmul[3] = {2, 1, 1};
  JsonPtr dct = json_take(block_array_create(1, 1, 3, rowmul, colmul, kCoefRow));
  json_object* blk = int_row(kCoefRow, {5, -1});
  block_array_put(dct.get(), 0, 0, 0, 3, blk);
  // A bare number in place of a block is converted like any row element and prints five wide, as "
  // -20".
  block_array_put(dct.get(), 1, 0, 0, 0, json_object_new_int(-20));

  // {"forward": [[null, [[0,0],[-4,6]]]]}: a row of vector entries, one of
  // them a list of two pairs.
  JsonPtr mv = json_take(json_object_new_object());
  json_object* fwd = json_rows_of_nulls(1, 2, kVectorRow);
  json_object* list = json_object_new_array();
  // Without its own style this list would be formatted as a single pair by the row around it,
  // losing the two vectors.
  json_set_row_style(list, kVectorRow);
  json_object_array_add(list, pair(0, 0));
  json_object_array_add(list, pair(-4, 6));
  // Replaces the second of the row's two nulls; the first stays and prints as a padded null.
  json_object_array_put_idx(json_object_array_get_idx(fwd, 0), 1, list);
  json_object_object_add(mv.get(), "forward", fwd);

  JsonPtr root = json_take(json_object_new_object());
  json_object* streams = json_object_new_array();
  json_object* fr = json_object_new_object();
  // The extra reference lets dct and the document share one grid, so the grid can still be
  // addressed through dct after printing. The same holds for mv below; the other objects pass
  // wholly to their parents.
  json_object_object_add(fr, "q_dct", json_object_get(dct.get()));
  json_object_object_add(fr, "mv", json_object_get(mv.get()));
  json_object* frames = json_object_new_array();
  json_object_array_add(frames, fr);
  json_object* st = json_object_new_object();
  json_object_object_add(st, "frames", frames);
  json_object_array_add(streams, st);
  json_object_object_add(root.get(), "streams", streams);

  const std::string want =
      "{\n"
      "  \"streams\":[\n"
      "    {\n"
      "      \"frames\":[\n"
      "        {\n"
      "          \"q_dct\":{\n"
      "            \"data\":[\n"
      "              [\n"
      "                [ null   , null    ],\n"
      "                [ null   , [     5,    -1 ] ]\n"
      "              ],\n"
      "              [\n"
      "                [   -20 ]\n"
      "              ],\n"
      "              [\n"
      "                [ null    ]\n"
      "              ]\n"
      "            ]\n"
      "          },\n"
      "          \"mv\":{\n"
      "            \"forward\":[\n"
      "              [ null     , [ [  0,  0], [ -4,  6] ] ]\n"
      "            ]\n"
      "          }\n"
      "        }\n"
      "      ]\n"
      "    }\n"
      "  ]\n"
      "}";
  EXPECT_EQ(print(root.get()), want);
  // The grids still address their elements after printing.
  EXPECT_EQ(block_array_at(dct.get(), 0, 0, 0, 3), blk);
  EXPECT_EQ(json_int(block_array_at(dct.get(), 1, 0, 0, 0)), -20);
  // The document parses back as ordinary JSON with the same values.
  JsonPtr back = json_take(json_tokener_parse(want.c_str()));
  ASSERT_NE(back, nullptr);
  // The parsed tree has no row styles, so json-c prints it unpadded and the comparison covers
  // values and structure only.
  EXPECT_STREQ(json_object_to_json_string_ext(back.get(), JSON_C_TO_STRING_PLAIN),
               "{\"streams\":[{\"frames\":[{\"q_dct\":{\"data\":[[[null,null],[null,[5,-1]]],[[-20]],[[null]]]},"
               "\"mv\":{\"forward\":[[null,[[0,0],[-4,6]]]]}}]}]}");
}

}  // namespace
}  // namespace zarvo
