// Block-array addressing, vector objects and the imported-number conversion.
#include <gtest/gtest.h>
#include <json-c/json.h>

#include <string>

#include "codec/frame.h"
#include "codec/glitch/features.h"
#include "codec/glitch/grid.h"
#include "codec/glitch/json.h"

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
INSTANTIATE_TEST_SUITE_P(Grid, TwoByTwo, ::testing::Values(Pos{0, 0, 0}, Pos{1, 0, 1}, Pos{2, 1, 0}, Pos{3, 1, 1}));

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

struct Conversion {
  const char* json;
  int32_t value;
};

class ImportedNumbers : public ::testing::TestWithParam<Conversion> {};

TEST_P(ImportedNumbers, ThirtyTwoBitConversion) {
  const std::string doc = std::string("[") + GetParam().json + "]";
  JsonPtr list = parse(doc.c_str());
  EXPECT_EQ(json_int(json_object_array_get_idx(list.get(), 0)), GetParam().value) << GetParam().json;
}
INSTANTIATE_TEST_SUITE_P(Grid, ImportedNumbers,
                         ::testing::Values(Conversion{"3.9", 3}, Conversion{"-3.9", -3}, Conversion{"\"12\"", 12},
                                           Conversion{"\"x\"", 0}, Conversion{"1e12", 2147483647},
                                           Conversion{"-1e12", -2147483647 - 1}, Conversion{"4294967296", 2147483647},
                                           Conversion{"\"-99999999999\"", -2147483647 - 1}, Conversion{"true", 1},
                                           Conversion{"false", 0}, Conversion{"null", 0}, Conversion{"[7]", 0},
                                           Conversion{"{}", 0}, Conversion{"-17", -17}));

TEST(VectorObject, ExportOneVectorPerEntry) {
  AVFrame frame;
  json_object* mv = vector_object_create(frame, 2, 3);
  JsonPtr own = json_take(mv);
  EXPECT_EQ(frame.features[FEAT_MV], mv);

  vector_open_entries(mv, 1, 2, 2, 1);
  vector_select(mv, MV_FORWARD, 0);
  vector_write_component(mv, 0, -3);
  vector_write_component(mv, 1, 2);
  vector_select(mv, MV_BACKWARD, 0);
  vector_write_component(mv, 0, 7);
  EXPECT_EQ(vector_read_component(mv, 0), 7);
  EXPECT_TRUE(vector_has_component(mv, 0));
  EXPECT_FALSE(vector_has_component(mv, 1));
  vector_prune(mv);
  EXPECT_STREQ(json_object_to_json_string_ext(mv, JSON_C_TO_STRING_PLAIN),
               "{\"forward\":[[ null     , null     , null      ],[ null     , null     , [ -3,  2] ]],"
               "\"backward\":[[ null     , null     , null      ],[ null     , null     , [  7,  0] ]]}");
}

TEST(VectorObject, PruneDropsDirectionsWithoutComponents) {
  AVFrame frame;
  JsonPtr fwd_only = json_take(vector_object_create(frame, 1, 1));
  // Opened but never written: the backward entry does not count.
  vector_open_entries(fwd_only.get(), 0, 0, 2, 1);
  vector_select(fwd_only.get(), MV_FORWARD, 0);
  vector_write_component(fwd_only.get(), 0, 1);
  vector_prune(fwd_only.get());
  EXPECT_TRUE(json_object_object_get_ex(fwd_only.get(), "forward", nullptr));
  EXPECT_FALSE(json_object_object_get_ex(fwd_only.get(), "backward", nullptr));

  JsonPtr none = json_take(vector_object_create(frame, 1, 1));
  vector_prune(none.get());
  EXPECT_STREQ(json_object_to_json_string_ext(none.get(), JSON_C_TO_STRING_PLAIN), "{}");
  // The cursor is harmless after pruning.
  vector_select(none.get(), MV_FORWARD, 0);
  EXPECT_EQ(vector_read_component(none.get(), 0), 0);
}

TEST(VectorObject, ExportSeveralVectorsPerEntry) {
  AVFrame frame;
  JsonPtr mv = json_take(vector_object_create(frame, 1, 1));
  vector_open_entries(mv.get(), 0, 0, 1, 4);
  for (int k = 0; k < 4; ++k) {
    vector_select(mv.get(), MV_FORWARD, k);
    vector_write_component(mv.get(), 0, k);
    vector_write_component(mv.get(), 1, -k);
  }
  vector_prune(mv.get());
  EXPECT_STREQ(json_object_to_json_string_ext(mv.get(), JSON_C_TO_STRING_PLAIN),
               "{\"forward\":[[ [ [  0,  0], [  1, -1], [  2, -2], [  3, -3] ] ]]}");
}

TEST(VectorObject, ImportReadsTheDocument) {
  JsonPtr mv = parse(R"({"forward": [[null, [4, -5]], [[[1, 2], [3, 4]], null]]})");
  vector_object_bind(mv.get());
  vector_bind_entries(mv.get(), 0, 1, 2, 1);
  vector_select(mv.get(), MV_FORWARD, 0);
  EXPECT_EQ(vector_read_component(mv.get(), 0), 4);
  EXPECT_EQ(vector_read_component(mv.get(), 1), -5);
  // No backward rows in the document: the backward pair reads as nothing.
  vector_select(mv.get(), MV_BACKWARD, 0);
  EXPECT_FALSE(vector_has_component(mv.get(), 0));
  EXPECT_EQ(vector_read_component(mv.get(), 0), 0);

  vector_bind_entries(mv.get(), 1, 0, 1, 2);
  vector_select(mv.get(), MV_FORWARD, 1);
  EXPECT_EQ(vector_read_component(mv.get(), 0), 3);
  EXPECT_EQ(vector_read_component(mv.get(), 1), 4);
  // A null entry.
  vector_bind_entries(mv.get(), 0, 0, 1, 1);
  vector_select(mv.get(), MV_FORWARD, 0);
  EXPECT_FALSE(vector_has_component(mv.get(), 1));
  // Beyond the rows.
  vector_bind_entries(mv.get(), 9, 9, 1, 2);
  vector_select(mv.get(), MV_FORWARD, 0);
  EXPECT_EQ(vector_read_component(mv.get(), 1), 0);
  // An object that was never bound does nothing.
  JsonPtr unbound = parse(R"({"forward": [[[1, 1]]]})");
  vector_bind_entries(unbound.get(), 0, 0, 1, 1);
  vector_select(unbound.get(), MV_FORWARD, 0);
  EXPECT_EQ(vector_read_component(unbound.get(), 0), 0);
}

}  // namespace
}  // namespace zarvo
