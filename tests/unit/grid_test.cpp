// Block-array addressing of the json-c form of the documents (the tests' oracle).
#include <gtest/gtest.h>
#include <json-c/json.h>

#include <string>

#include "codec/frame.h"
#include "codec/glitch/features.h"
#include "tests/support/json.h"
#include "tests/support/json_grid.h"

namespace zarvo {
namespace {

JsonPtr parse(const char* text) {
  JsonPtr o = json_take(json_tokener_parse(text));
  EXPECT_NE(o, nullptr) << text;
  return o;
}

json_object* row_of(json_object* ba, int plane, int row) {
  return json_object_array_get_idx(json_object_array_get_idx(json_object_object_get(ba, "data"), plane), row);
}

struct Pos {
  int sub, row, col;
};

class TwoByTwo : public ::testing::TestWithParam<Pos> {};

// A unit of a 2x2 plane covers four elements in raster order.
TEST_P(TwoByTwo, SubBlockPositions) {
  const Pos p = GetParam();
  const int rowmul[2] = {2, 1}, colmul[2] = {2, 1};
  JsonPtr ba = json_take(block_array_create(3, 2, 2, rowmul, colmul, kCoefRow));
  const int r = 1, c = 2;
  block_array_put(ba.get(), 0, r, c, p.sub, json_object_new_int(100 + p.sub));
  json_object* e = json_object_array_get_idx(row_of(ba.get(), 0, 2 * r + p.row), 2 * c + p.col);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(json_int(e), 100 + p.sub);
  EXPECT_EQ(block_array_at(ba.get(), 0, r, c, p.sub), e);
}
INSTANTIATE_TEST_SUITE_P(Grid, TwoByTwo, ::testing::Values(Pos{0, 0, 0}, Pos{1, 0, 1}, Pos{2, 1, 0}, Pos{3, 1, 1}),
                         [](const ::testing::TestParamInfo<Pos>& i) {
                           return "unit" + std::to_string(i.param.sub) + "_row" + std::to_string(i.param.row) + "_col" +
                                  std::to_string(i.param.col);
                         });

TEST(BlockArray, ShapeAndStyleOfEveryPlane) {
  // 4:2:0 JPEG MCUs: luma 2x2 blocks per unit, chroma 1x1.
  const int rowmul[3] = {2, 1, 1}, colmul[3] = {2, 1, 1};
  JsonPtr ba = json_take(block_array_create(5, 3, 3, rowmul, colmul, kQscaleRow));
  json_object* planes = json_object_object_get(ba.get(), "data");
  ASSERT_EQ(json_object_array_length(planes), 3u);
  for (int p = 0; p < 3; ++p) {
    json_object* plane = json_object_array_get_idx(planes, p);
    ASSERT_EQ(json_object_array_length(plane), static_cast<size_t>(3 * rowmul[p]));
    for (size_t r = 0; r < json_object_array_length(plane); ++r) {
      json_object* row = json_object_array_get_idx(plane, r);
      ASSERT_EQ(json_object_array_length(row), static_cast<size_t>(5 * colmul[p]));
      for (size_t c = 0; c < json_object_array_length(row); ++c) EXPECT_EQ(json_object_array_get_idx(row, c), nullptr);
    }
  }
  EXPECT_EQ(std::string(json_object_to_json_string_ext(row_of(ba.get(), 1, 0), 0)),
            "[ null  , null  , null  , null  , null   ]");
  // The unit at (2, 4) is the last one of the chroma planes.
  block_array_put(ba.get(), 2, 2, 4, 0, json_object_new_int(9));
  EXPECT_EQ(json_int(json_object_array_get_idx(row_of(ba.get(), 2, 2), 4)), 9);
}

TEST(BlockArray, OutOfRangePositions) {
  const int one[1] = {1};
  JsonPtr ba = json_take(block_array_create(2, 2, 1, one, one, kCoefRow));
  // Beyond a row's end: reads null, a put grows the row with nulls.
  EXPECT_EQ(block_array_at(ba.get(), 0, 0, 5, 0), nullptr);
  block_array_put(ba.get(), 0, 0, 5, 0, json_object_new_int(3));
  json_object* row = row_of(ba.get(), 0, 0);
  ASSERT_EQ(json_object_array_length(row), 6u);
  EXPECT_EQ(json_object_array_get_idx(row, 4), nullptr);
  EXPECT_EQ(json_int(block_array_at(ba.get(), 0, 0, 5, 0)), 3);
  // Missing planes and rows, and negative positions, address nothing; the
  // value given to a put that cannot be stored is released (ASan checks).
  EXPECT_EQ(block_array_at(ba.get(), 1, 0, 0, 0), nullptr);
  EXPECT_EQ(block_array_at(ba.get(), 0, 7, 0, 0), nullptr);
  EXPECT_EQ(block_array_at(ba.get(), 0, -1, 0, 0), nullptr);
  block_array_put(ba.get(), 0, 7, 0, 0, json_object_new_int(1));
  block_array_put(ba.get(), 0, 0, -1, 0, json_object_new_int(1));
  EXPECT_EQ(json_object_array_length(json_object_object_get(ba.get(), "data")), 1u);
  // Replacing an element releases the old one.
  block_array_put(ba.get(), 0, 1, 1, 0, json_object_new_string("old"));
  block_array_put(ba.get(), 0, 1, 1, 0, json_object_new_int(8));
  EXPECT_EQ(json_int(block_array_at(ba.get(), 0, 1, 1, 0)), 8);
}

TEST(BlockArray, BindImportedDocument) {
  JsonPtr ba = parse(R"({"data": [[[1, 2, 3, 4], [5, 6, 7, 8]], [[9, 10]]], "limits": 1})");
  const int rowmul[2] = {2, 1}, colmul[2] = {2, 1};
  block_array_bind(ba.get(), 2, rowmul, colmul);
  EXPECT_EQ(json_int(block_array_at(ba.get(), 0, 0, 1, 2)), 7);
  EXPECT_EQ(json_int(block_array_at(ba.get(), 1, 0, 1, 0)), 10);
  // Binding again replaces the record (the old one is released).
  const int one[2] = {1, 1};
  block_array_bind(ba.get(), 2, one, one);
  EXPECT_EQ(json_int(block_array_at(ba.get(), 0, 1, 2, 0)), 7);
  // An object without "data", or a shape that is not a list, reads as null.
  JsonPtr empty = parse(R"({"data": 5})");
  block_array_bind(empty.get(), 1, one, one);
  EXPECT_EQ(block_array_at(empty.get(), 0, 0, 0, 0), nullptr);
  JsonPtr bad_rows = parse(R"({"data": [[3]]})");
  block_array_bind(bad_rows.get(), 1, one, one);
  EXPECT_EQ(block_array_at(bad_rows.get(), 0, 0, 0, 0), nullptr);
  block_array_put(bad_rows.get(), 0, 0, 0, 0, json_object_new_int(1));
  // No record at all.
  JsonPtr unbound = parse(R"({"data": [[[1]]]})");
  EXPECT_EQ(block_array_at(unbound.get(), 0, 0, 0, 0), nullptr);
}

TEST(Grid, FillZerosAndRowsOfNulls) {
  JsonPtr list = parse("[null, 4, null]");
  json_fill_zeros(list.get(), 5);
  EXPECT_STREQ(json_object_to_json_string_ext(list.get(), JSON_C_TO_STRING_PLAIN), "[0,4,0,0,0]");
  json_fill_zeros(list.get(), 0);
  EXPECT_EQ(json_object_array_length(list.get()), 5u);

  JsonPtr rows = json_take(json_rows_of_nulls(2, 3, kPlainList));
  EXPECT_STREQ(json_object_to_json_string_ext(rows.get(), JSON_C_TO_STRING_PLAIN),
               "[[ null, null, null ],[ null, null, null ]]");
  JsonPtr none = json_take(json_rows_of_nulls(0, 0, kPlainList));
  EXPECT_EQ(json_object_array_length(none.get()), 0u);
}

}  // namespace
}  // namespace zarvo
