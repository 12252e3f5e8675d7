// The typed document writer against json-c's pretty print of the adapter's
// tree (the export path's bytes), for layout cases per feature and family and
// for random shapes; and the grid addressing rule of the typed values.
#include <gtest/gtest.h>
#include <json-c/json.h>

#include <climits>
#include <functional>
#include <random>
#include <string>

#include "codec/glitch/values.h"
#include "frontend/document_writer.h"
#include "tests/support/json.h"
#include "tests/support/json_adapter.h"
#include "tests/support/json_grid.h"

namespace zarvo {
namespace {

using schema::Family;

// json-c's pretty print of `v` placed at nesting depth `depth` (inside
// depth single-element arrays), as the export stream prints frame entries.
std::string json_at_depth(json_object* v, int depth) {
  // inner stays the deepest array while the loop wraps further ones around it. depth must be at
  // least 1: with 0 this array would still be printed, but none of its brackets cut off.
  json_object* inner = json_object_new_array();
  JsonPtr outer(inner);
  for (int l = 1; l < depth; ++l) {
    json_object* a = json_object_new_array();
    // The new array takes over the reference that release gives up, so the chain has one owner at
    // each step.
    json_object_array_add(a, outer.release());
    outer.reset(a);
  }
  // The array takes over the caller's reference to v, which is freed with the chain on return.
  json_object_array_put_idx(inner, 0, v);
  const std::string text = json_object_to_json_string_ext(outer.get(), JSON_C_TO_STRING_PRETTY);
  size_t lead = 0, tail = 0;
  for (int l = 0; l < depth; ++l) {
    // Each level opens with a bracket, a newline and two spaces per level, and closes with a
    // newline, its own indent and a bracket. For depth 2 that is 4 + 6 = 10 characters in front
    // and 2 + 4 = 6 behind; what remains is v alone, with its inner lines still indented for that
    // depth.
    lead += 2 + 2 * static_cast<size_t>(l + 1);
    tail += 2 + 2 * static_cast<size_t>(l);
  }
  return text.substr(lead, text.size() - lead - tail);
}

// Without a sink the whole text stays in the writer, so text() returns all of it.
std::string typed(const fv::FeatureValue& v, Family fam, FeatureId id, int depth) {
  DocumentWriter w;
  w.feature(v, fam, id, depth);
  return std::string(w.text());
}

// The expected side: the adapter's tree for the same value, printed by json-c. The tree is used up
// by the call.
std::string library(const fv::FeatureValue& v, Family fam, FeatureId id, int depth) {
  return json_at_depth(to_json(v, fam, id), depth);
}

// reset gets only a pointer and the count, so planes must not exceed the number of shapes given. A
// shape lists rows, columns, and then how many rows and columns of the plane one unit covers.
fv::IntGrid grid(int planes, int elem, std::initializer_list<fv::PlaneShape> shapes) {
  fv::IntGrid g;
  std::vector<fv::PlaneShape> s(shapes);
  g.reset(planes, elem, s.data());
  return g;
}

// ---- layout cases -----------------------------------------------------------

struct LayoutCase {
  // Becomes part of the test's name, so it must be unique and made of letters, digits and
  // underscores.
  const char* name;
  Family family;
  FeatureId id;
  std::function<fv::FeatureValue()> make;
};

// Builds a coefficient value whose scans share copies of one grid. nscans includes the empty first
// scan when scans is set: 3 gives one null and two filled scans.
fv::FeatureValue coef(fv::IntGrid g, bool scans, int nscans, std::array<int32_t, 4> limit = {}) {
  fv::CoefValue c;
  c.scans = scans;
  for (int i = 0; i < nscans; ++i) {
    if (scans && i == 0) {
      c.scan.emplace_back();  // a scan without a value (progressive AC)
      continue;
    }
    auto s = std::make_unique<fv::CoefScan>();
    s->data = g;
    s->limit = limit;
    c.scan.push_back(std::move(s));
  }
  return c;
}

// Two planes with 6 and 2 cells, of which one each is filled, so null cells appear before, between
// and after blocks. Sub-element 1 of the first unit lies one row down because that plane has two
// rows per unit: cell 1 * 3 + 0 = 3.
fv::IntGrid blocks_with_nulls() {
  fv::IntGrid g = grid(2, 64, {{2, 3, 2, 1}, {1, 2, 1, 1}});
  int32_t* b = g.put(g.address(0, 0, 0, 1));
  // The numbers run from -2048 at i = 0 to 63 * 37 - 2048 = 283 at i = 63, which mixes signs and
  // digit counts.
  for (int i = 0; i < 64; ++i) b[i] = (i * 37) % 4096 - 2048;
  b[5] = fv::kNone;  // a number without a value prints null in its field
  b[6] = 123456;     // beyond the precomputed fields
  b[7] = INT32_MAX;
  // Only the first number is set; the other 63 print as the zeros that put leaves in a new
  // element.
  g.put(g.address(1, 0, 1, 0))[0] = -1;
  return g;
}

// One vector field with each kind of cell: unopened, one pair, and a list of four pairs.
// KnownLayouts holds its literal print.
fv::FeatureValue vectors_case() {
  fv::VectorField v;
  v.reset(2, 3);
  v.open(0, 0, 0, 1);
  *v.component(0, 0, 0, 0, 0) = -3;
  *v.component(0, 0, 0, 0, 1) = 2;
  v.open(0, 0, 2, 1);  // opened, y missing
  *v.component(0, 0, 2, 0, 0) = 1000;
  v.open(0, 1, 1, 4);  // a list of pairs (4MV), some components missing
  *v.component(0, 1, 1, 0, 0) = 1;
  *v.component(0, 1, 1, 3, 1) = -512;
  v.open(1, 1, 2, 1);  // nothing written: prints 0, 0
  // prune goes by these counts and not by which cells were opened, so the second direction
  // disappears although one of its cells was opened above.
  v.written = {4, 0};
  v.prune();
  return v;
}

fv::FeatureValue info_case(int width) {
  fv::InfoValue v;
  v.pict_type = "B";
  v.mb_type.reset(2, 2, width);
  // The text has 14 bytes, more than either width in use (7 and 10), and a zero byte at index 1,
  // so its length has to be passed rather than measured.
  const char ctl[] = {'a', '\0', '\x1f', '"', '\\', '/', '\b', '\t', '\n', '\f', '\r', '\x7f', '\xc3', '\xa9'};
  v.mb_type.set(0, 0, "I      ", 7);
  v.mb_type.set(0, 1, ctl, sizeof(ctl));
  // An empty text that was set is a different state from cell (1, 0), which is never set.
  v.mb_type.set(1, 1, "", 0);
  return v;
}

// The list lives in a function-local static, so it is built on first use. Values are made later,
// inside each test, through make.
const std::vector<LayoutCase>& layout_cases() {
  static const std::vector<LayoutCase> cases = {
      {"jpeg_q_dct_library_rows", Family::Jpeg, FEAT_Q_DCT,
       [] {
         return coef(blocks_with_nulls(), false, 1, {255, 1023, 2047, -1});
       }},
      {"jpeg_q_dct_progressive_scans", Family::Jpeg, FEAT_Q_DCT,
       [] {
         return coef(blocks_with_nulls(), true, 3, {1, 2, 3, 4});
       }},
      {"jpeg_q_dct_with_q_dc", Family::Jpeg, FEAT_Q_DCT,
       [] {
         // The flag changes how the same grid is laid out: rows and limit keys then follow q_dc,
         // although the feature is still q_dct.
         fv::FeatureValue v = coef(blocks_with_nulls(), true, 2, {2047, 2047});
         std::get<fv::CoefValue>(v).with_dc = true;
         return v;
       }},
      {"jpeg_q_dc_rows", Family::Jpeg, FEAT_Q_DC,
       [] {
         fv::IntGrid g = grid(3, 1, {{2, 2, 2, 2}, {1, 1, 1, 1}, {1, 0, 1, 1}});  // empty row in plane 2
         g.put(g.address(0, 0, 0, 3))[0] = -2047;
         g.put(g.address(1, 0, 0, 0))[0] = 99999;
         return coef(g, false, 1, {2047, 1023});
       }},
      {"jpeg_q_dc_no_planes", Family::Jpeg, FEAT_Q_DC, [] { return coef(grid(0, 1, {}), false, 1); }},
      {"jpeg_scans_all_null", Family::Jpeg, FEAT_Q_DC,
       [] {
         // Scans exist but none has a value, so there is no grid to take a plane layout from.
         fv::CoefValue c;
         c.scans = true;
         c.scan.resize(2);
         return fv::FeatureValue(std::move(c));
       }},
      {"jpeg_dqt_gaps", Family::Jpeg, FEAT_DQT,
       [] {
         // Table 1 lies below count but is never filled, which leaves a gap between two present
         // tables.
         fv::QuantTables q;
         q.count = 3;
         q.table[0].emplace();
         q.table[2].emplace();
         for (int i = 0; i < 64; ++i) (*q.table[0])[i] = i + 1, (*q.table[2])[i] = 255 - i;
         return q;
       }},
      {"jpeg_dqt_empty", Family::Jpeg, FEAT_DQT, [] { return fv::QuantTables{}; }},
      {"jpeg_dht", Family::Jpeg, FEAT_DHT,
       [] {
         fv::HuffTables h;
         h.tables.resize(2);
         h.tables[0].cls = 0, h.tables[0].index = 1;
         h.tables[0].bits[1] = {0, 1, 2, 3, 4};
         h.tables[1].cls = 1, h.tables[1].index = 0;
         h.tables[1].bits[15] = {250};
         return h;
       }},
      {"jpeg_dht_empty", Family::Jpeg, FEAT_DHT, [] { return fv::HuffTables{}; }},
      {"mpeg12_info_control_bytes", Family::Mpeg12, FEAT_INFO, [] { return info_case(7); }},
      {"mpeg4_info_width_10", Family::Mpeg4, FEAT_INFO, [] { return info_case(10); }},
      {"mpeg4_info_empty", Family::Mpeg4, FEAT_INFO,
       [] {
         fv::InfoValue v;
         v.pict_type = "S";
         v.mb_type.reset(0, 0, 10);
         return v;
       }},
      {"mpeg12_q_dct_compact_rows", Family::Mpeg12, FEAT_Q_DCT, [] { return coef(blocks_with_nulls(), false, 1); }},
      {"mpeg12_mv", Family::Mpeg12, FEAT_MV, vectors_case},
      {"mpeg4_mv_both_pruned", Family::Mpeg4, FEAT_MV,
       [] {
         // Nothing was written in either direction, so prune removes both and the value has no
         // vectors left to print.
         fv::VectorField v;
         v.reset(1, 1);
         v.prune();
         return v;
       }},
      {"mpeg4_mv_no_columns", Family::Mpeg4, FEAT_MV,
       [] {
         fv::VectorField v;
         v.reset(2, 0);
         return v;
       }},
      {"mpeg12_qscale", Family::Mpeg12, FEAT_QSCALE,
       [] {
         fv::QscaleValue q;
         q.slice.v = {31, 1, fv::kNone, -7};
         q.has_mb = true;
         q.mb = grid(1, 1, {{2, 3, 1, 1}});
         q.mb.put(q.mb.cell(0, 1, 2))[0] = 12;
         // This number is wider than the padded field that "mb" rows use, so it tests a cell that
         // outgrows its column.
         q.mb.put(q.mb.cell(0, 0, 0))[0] = -10000;
         return q;
       }},
      {"mpeg12_qscale_no_mb", Family::Mpeg12, FEAT_QSCALE,
       [] {
         // has_mb stays false while the grid has a shape; both printers have to treat that pair
         // alike.
         fv::QscaleValue q;
         q.mb = grid(1, 1, {{2, 3, 1, 1}});
         return q;
       }},
      {"mpeg12_mb", Family::Mpeg12, FEAT_MB,
       [] {
         fv::MbValue m;
         m.data.add("0A1F", 4);
         m.data.add("", 0);
         m.data.add("FF", 2);
         m.sizes.v = {13, 0, 8};
         return m;
       }},
      {"mpeg12_mb_empty", Family::Mpeg12, FEAT_MB, [] { return fv::MbValue{}; }},
      {"type_not_the_feature", Family::Mpeg12, FEAT_QSCALE, [] { return fv::MbValue{}; }},
      {"monostate", Family::Jpeg, FEAT_DQT, [] { return fv::FeatureValue{}; }},
  };
  return cases;
}

class WriterLayout : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(WriterLayout, SameBytesAsLibraryPrintAtEveryDepth) {
  const LayoutCase& c = GetParam();
  const fv::FeatureValue v = c.make();
  // In a document, a feature value sits at depth 5: inside the root, the streams array, the
  // stream, the frames array and the entry. Depth 1 is the smallest that json_at_depth can handle.
  for (int depth : {1, 5}) EXPECT_EQ(typed(v, c.family, c.id, depth), library(v, c.family, c.id, depth)) << depth;
}

INSTANTIATE_TEST_SUITE_P(Cases, WriterLayout, ::testing::ValuesIn(layout_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// Both sides above come from this code; a few literal texts pin the layout
// to what documents hold.
TEST(WriterText, KnownLayouts) {
  // The slice list is printed without padding, while cells of "mb" are padded to line up in
  // columns; a number without a value is null in both.
  fv::QscaleValue q;
  q.slice.v = {8, fv::kNone};
  q.has_mb = true;
  q.mb = grid(1, 1, {{1, 2, 1, 1}});
  q.mb.put(q.mb.cell(0, 0, 1))[0] = 8;
  EXPECT_EQ(typed(q, Family::Mpeg12, FEAT_QSCALE, 0),
            "{\n  \"slice\":[ 8, null ],\n  \"mb\":[\n    [ null  ,    8 ]\n  ]\n}");
  // Components that were not set print as 0 once their cell is open, so the third cell reads 1000,
  // 0. The four-pair cell gets an extra pair of brackets, and a cell never opened is null.
  EXPECT_EQ(typed(vectors_case(), Family::Mpeg12, FEAT_MV, 0),
            "{\n  \"forward\":[\n    [ [ -3,  2], null     , [ 1000,  0] ],\n"
            "    [ null     , [ [  1,  0], [  0,  0], [  0,  0], [  0,-512] ], null      ]\n  ]\n}");
  // JPEG q_dct exported with q_dc: q_dc's compact rows and limit keys.
  fv::IntGrid dc = grid(1, 1, {{1, 2, 1, 1}});
  dc.put(dc.cell(0, 0, 0))[0] = -5;
  fv::FeatureValue both = coef(dc, false, 1, {2047, 1});
  std::get<fv::CoefValue>(both).with_dc = true;
  // The first limit is printed as "luma_max" and the second as "chroma_max"; the other two do not
  // appear.
  EXPECT_EQ(typed(both, Family::Jpeg, FEAT_Q_DCT, 0),
            "{\n  \"data\":[\n    [\n      [ [    -5 ], null    ]\n    ]\n  ],\n  \"luma_max\":2047,\n"
            "  \"chroma_max\":1\n}");
  fv::InfoValue info;
  info.pict_type = "I/\x01";
  EXPECT_EQ(typed(info, Family::Mpeg4, FEAT_INFO, 0),
            "{\n  \"pict_type\":\"I\\/\\u0001\",\n  \"mb_type\":{\n    \"data\":[\n      [\n      ]\n    ]\n  }\n}");
}

// With a sink the text of a large value leaves in pieces of the 1 MB buffer,
// together the same bytes.
TEST(WriterSink, PiecesMakeTheSameText) {
  fv::IntGrid g = grid(1, 64, {{60, 60, 1, 1}});  // about 2 MB of text
  // 3600 blocks of 64 numbers between -2000 and 1999, enough to overrun the buffer.
  for (int64_t i = 0; i < g.cells(); ++i) {
    int32_t* b = g.put(i);
    for (int k = 0; k < 64; ++k) b[k] = static_cast<int32_t>((i * 7 + k) % 4000) - 2000;
  }
  const fv::FeatureValue v = coef(g, false, 1);
  const std::string whole = typed(v, Family::Jpeg, FEAT_Q_DCT, 5);
  DocumentWriter w;
  std::string pieces;
  int n = 0;
  w.set_sink([&](std::string_view t) {
    pieces.append(t);
    ++n;
    EXPECT_LE(t.size(), size_t{1} << 20);
  });
  w.feature(v, Family::Jpeg, FEAT_Q_DCT, 5);
  // The sink gets only what was flushed along the way; the rest is still in the writer and has to
  // be added last.
  pieces.append(w.text());
  // Without this check the test would also pass if the sink were never called and the text all
  // stayed in the writer.
  EXPECT_GE(n, 1);
  EXPECT_EQ(pieces, whole);
}

// An element that could not be read whole is taken back only when it is the
// last one put.
TEST(IntGridUnput, OnlyTheLastElement) {
  fv::IntGrid g = grid(1, 2, {{1, 3, 1, 1}});
  g.put(0)[0] = 5;
  g.put(2)[1] = 6;
  // Cell 2 was put later, so cell 0 cannot be taken back yet. Once cell 2 is gone, the same call
  // succeeds.
  EXPECT_FALSE(g.unput(0));
  EXPECT_FALSE(g.unput(1));  // null
  EXPECT_TRUE(g.unput(2));
  EXPECT_EQ(g.at(2), nullptr);
  EXPECT_TRUE(g.unput(0));  // now the last
  EXPECT_EQ(g.at(0), nullptr);
  g.put(1)[0] = 7;
  ASSERT_NE(g.at(1), nullptr);
  EXPECT_EQ(g.at(1)[0], 7);
  // A new element starts at zero even after elements holding 5 and 6 were taken back.
  EXPECT_EQ(g.at(1)[1], 0);
}

// ---- random shapes ----------------------------------------------------------

class Random {
 public:
  // The seed fixes the sequence of draws, so a failing seed can be run again. Adding or reordering
  // draws changes the values behind each seed.
  explicit Random(uint32_t seed) : g_(seed) {}
  // Both ends are included.
  int in(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(g_); }
  bool chance(int percent) { return in(0, 99) < percent; }
  // Seven draws in ten stay small; one each gives no value, a number from nearly the full range,
  // and a medium one, to reach fields of different widths.
  int32_t number() {
    switch (in(0, 9)) {
      case 0:
        return fv::kNone;
      case 1:
        return in(INT_MIN + 1, INT_MAX);
      case 2:
        return in(-3000, 3000);
      default:
        return in(-40, 40);
    }
  }

  // max_planes must not exceed 4, the size of the shape array. Zero planes, rows or columns are
  // possible, and about four cells in ten stay null.
  fv::IntGrid int_grid(int max_planes, int elem) {
    fv::PlaneShape s[4];
    const int n = in(0, max_planes);
    for (int p = 0; p < n; ++p)
      s[p] = fv::PlaneShape{in(0, 4), in(0, 5), static_cast<uint8_t>(in(1, 2)), static_cast<uint8_t>(in(1, 2))};
    fv::IntGrid g;
    g.reset(n, elem, s);
    for (int64_t i = 0; i < g.cells(); ++i)
      if (chance(60)) {
        int32_t* e = g.put(i);
        for (int k = 0; k < elem; ++k) e[k] = number();
      }
    return g;
  }

  // The type of the value always matches the feature id; a mismatch is left to the layout case
  // "type_not_the_feature".
  fv::FeatureValue value(FeatureId id) {
    switch (id) {
      case FEAT_INFO: {
        fv::InfoValue v;
        v.pict_type = std::string(static_cast<size_t>(in(0, 2)), static_cast<char>(in(0, 255)));
        v.mb_type.reset(in(0, 3), in(0, 4), in(0, 1) ? 7 : 10);
        for (int r = 0; r < v.mb_type.rows; ++r)
          for (int c = 0; c < v.mb_type.cols; ++c) {
            if (!chance(80)) continue;
            // The buffer has room for the larger of the two widths, and the length drawn below
            // never passes the width. Bytes are arbitrary, including zero and ones that are not
            // valid UTF-8.
            char s[10];
            for (char& ch : s) ch = static_cast<char>(in(0, 255));
            v.mb_type.set(r, c, s, static_cast<size_t>(in(0, v.mb_type.width)));
          }
        return v;
      }
      case FEAT_Q_DCT:
      case FEAT_Q_DC: {
        fv::CoefValue c;
        c.scans = chance(40);
        // Without scans there is exactly one, and it is never null; with scans the list may also
        // be empty.
        const int n = c.scans ? in(0, 3) : 1;
        for (int i = 0; i < n; ++i) {
          if (c.scans && chance(30)) {
            c.scan.emplace_back();
            continue;
          }
          auto s = std::make_unique<fv::CoefScan>();
          // A q_dct element is a block of 64 numbers, a q_dc element is a single one.
          s->data = int_grid(id == FEAT_Q_DCT ? 3 : 4, id == FEAT_Q_DCT ? 64 : 1);
          for (int32_t& l : s->limit) l = in(-1, 2047);
          c.scan.push_back(std::move(s));
        }
        return c;
      }
      case FEAT_MV: {
        fv::VectorField v;
        v.reset(in(0, 3), in(0, 4));
        for (int d = 0; d < 2; ++d)
          for (int r = 0; r < v.mb_rows; ++r)
            for (int c = 0; c < v.mb_cols; ++c) {
              if (!chance(70)) continue;
              const int pairs = chance(70) ? 1 : in(2, 4);
              v.open(d, r, c, pairs);
              for (int p = 0; p < pairs; ++p)
                for (int k = 0; k < 2; ++k)
                  if (chance(85)) *v.component(d, r, c, p, k) = chance(90) ? in(-600, 600) : number();
            }
        // The flags are set directly instead of through prune, so a direction with vectors can be
        // hidden and one without any can be shown.
        v.present = {chance(70), chance(50)};
        return v;
      }
      case FEAT_QSCALE: {
        fv::QscaleValue q;
        // The count is drawn once, when the loop starts, not on each pass.
        for (int i = in(0, 5); i > 0; --i) q.slice.v.push_back(number());
        q.has_mb = chance(70);
        q.mb = int_grid(1, 1);
        return q;
      }
      case FEAT_MB: {
        fv::MbValue m;
        for (int i = in(0, 4); i > 0; --i) {
          std::string s(static_cast<size_t>(in(0, 12)), 'A');
          for (char& ch : s) ch = "0123456789ABCDEF"[in(0, 15)];
          m.data.add(s.data(), s.size());
          m.sizes.v.push_back(number());
        }
        return m;
      }
      case FEAT_DQT: {
        fv::QuantTables q;
        q.count = static_cast<uint8_t>(in(0, 4));
        for (int t = 0; t < q.count; ++t) {
          // Tables below count may stay empty, which gives gaps at random places.
          if (!chance(70)) continue;
          q.table[static_cast<size_t>(t)].emplace();
          for (int32_t& x : *q.table[static_cast<size_t>(t)]) x = in(1, 65535);
        }
        return q;
      }
      case FEAT_DHT: {
        fv::HuffTables h;
        h.tables.resize(static_cast<size_t>(in(0, 3)));
        for (fv::HuffTable& t : h.tables) {
          t.cls = in(0, 1);
          t.index = in(0, 3);
          // Most lists stay empty; the others get one to four values.
          for (auto& l : t.bits)
            for (int i = chance(70) ? 0 : in(1, 4); i > 0; --i) l.push_back(in(0, 255));
        }
        return h;
      }
      default:
        return {};
    }
  }

 private:
  std::mt19937 g_;
};

// Checks each value on its own first, then the whole frame entry, so that a failure names the
// feature as well as the seed.
TEST(WriterRandom, FeaturesAndFrameEntriesMatchLibraryPrint) {
  for (uint32_t seed = 1; seed <= 300; ++seed) {
    Random rnd(seed);
    const auto family = static_cast<Family>(seed % schema::kFamilies);
    // slots points into this array, so the values must stay in place until frame_entry has run.
    std::array<fv::FeatureValue, FEAT_COUNT> values;
    std::array<const fv::FeatureValue*, FEAT_COUNT> slots{};
    JsonPtr entry(json_object_new_object());
    // Every seventh seed uses the lowest 64-bit number, the longest time stamp text to print.
    const int64_t pts = seed % 7 == 0 ? INT64_MIN : rnd.in(-5, 100000);
    json_object_object_add(entry.get(), "pts", json_object_new_int64(pts));
    json_object_object_add(entry.get(), "dts", json_object_new_int64(INT64_MAX));
    // Ids go up in order, so the keys are added to the json-c object in the order in which
    // frame_entry has to print them.
    for (int id = 0; id < FEAT_COUNT; ++id) {
      if (!schema::feature(family, id).offered || !rnd.chance(70)) continue;
      values[static_cast<size_t>(id)] = rnd.value(static_cast<FeatureId>(id));
      slots[static_cast<size_t>(id)] = &values[static_cast<size_t>(id)];
      const fv::FeatureValue& v = values[static_cast<size_t>(id)];
      ASSERT_EQ(typed(v, family, static_cast<FeatureId>(id), 5), library(v, family, static_cast<FeatureId>(id), 5))
          << "seed " << seed << " feature " << feature_name(id);
      // The tree is built again because library used up the one it compared.
      json_object_object_add(entry.get(), feature_name(id), to_json(v, family, static_cast<FeatureId>(id)));
    }
    DocumentWriter w;
    w.frame_entry(pts, INT64_MAX, slots, family, 4);
    // json_at_depth consumes a reference, while entry keeps its own; json_object_get supplies the
    // extra one.
    ASSERT_EQ(std::string(w.text()), json_at_depth(json_object_get(entry.get()), 4)) << "seed " << seed;
  }
}

// ---- addressing -------------------------------------------------------------

// The typed grid places sub-element s of unit (r, c) where the json-c block
// arrays of codec/glitch/grid.h do: row r*rowmul + s/colmul, column
// c*colmul + s%colmul.
TEST(IntGridAddress, SameCellAsBlockArrays) {
  struct Case {
    int plane, row, col, sub;
    int64_t cell;  // -1: outside
  };
  // Plane 0: 2x2 blocks per unit (4:2:0 luma), plane 1: 1x1, plane 2: 2 rows
  // of 1 (4:2:2 chroma of an interlaced layout); units of 3 columns x 2 rows.
  const int rowmul[3] = {2, 1, 2}, colmul[3] = {2, 1, 1};
  // Rows and columns are those of the units times the multipliers: 2 * 2 by 3 * 2 for plane 0. The
  // planes hold 24, 6 and 12 cells, so plane 1 starts at cell 24 and plane 2 at 30.
  const fv::PlaneShape shapes[3] = {{4, 6, 2, 2}, {2, 3, 1, 1}, {4, 3, 2, 1}};
  // For plane 0, unit (1, 2), sub 3: row 1 * 2 + 3 / 2 = 3 and column 2 * 2 + 3 % 2 = 5, so cell 3
  // * 6 + 5 = 23. A sub beyond its unit is accepted while it still falls inside the plane, as {1,
  // 0, 0, 1} shows: it lands one row down.
  const Case cases[] = {
      {0, 0, 0, 0, 0},
      {0, 0, 0, 1, 1},
      {0, 0, 0, 2, 6},
      {0, 0, 0, 3, 7},
      {0, 1, 2, 3, 23},
      {0, 1, 2, 4, -1},  // sub 4 of the last unit row lies below the plane
      {0, 2, 0, 0, -1},
      {0, 0, 3, 0, -1},
      {0, -1, 0, 0, -1},
      {0, 0, 0, -1, -1},
      {1, 1, 2, 0, 24 + 5},
      {1, 0, 0, 1, 24 + 3},
      {2, 1, 1, 1, 30 + 3 * 3 + 1},
      {3, 0, 0, 0, -1},
  };
  fv::IntGrid g;
  g.reset(3, 1, shapes);
  JsonPtr blocks(block_array_create(3, 2, 3, rowmul, colmul, kPlainList));
  for (const Case& c : cases) {
    EXPECT_EQ(g.address(c.plane, c.row, c.col, c.sub), c.cell)
        << c.plane << " " << c.row << " " << c.col << " " << c.sub;
    if (c.cell < 0) continue;
    // The json-c block array holds a marker at the same row and column.
    block_array_put(blocks.get(), c.plane, c.row, c.col, c.sub, json_object_new_int(777));
    // Finds the plane that contains the cell: the last one whose start is not beyond it.
    int p = 0;
    while (p + 1 < 3 && g.plane_start(p + 1) <= c.cell) ++p;
    // Turns the flat cell back into row and column: cell 40 is 10 within plane 2, which with 3
    // columns is row 3, column 1.
    const int64_t local = c.cell - g.plane_start(p);
    json_object* plane =
        json_object_array_get_idx(json_object_object_get(blocks.get(), "data"), static_cast<size_t>(p));
    json_object* row = json_object_array_get_idx(plane, static_cast<size_t>(local / shapes[p].cols));
    EXPECT_EQ(json_object_get_int(json_object_array_get_idx(row, static_cast<size_t>(local % shapes[p].cols))), 777);
    block_array_put(blocks.get(), c.plane, c.row, c.col, c.sub, nullptr);
  }
  // put() creates a zeroed element once and returns the same one after.
  fv::IntGrid b;
  b.reset(1, 64, shapes);
  int32_t* e = b.put(5);
  ASSERT_NE(e, nullptr);
  e[63] = 9;
  EXPECT_EQ(b.put(5), b.at(5));
  EXPECT_EQ(b.at(5)[63], 9);
  EXPECT_EQ(b.at(5)[0], 0);
  EXPECT_EQ(b.at(4), nullptr);
  // The single plane has 4 * 6 = 24 cells, so 24 is the first index outside, and put returns null
  // for it.
  EXPECT_EQ(b.put(24), nullptr);
}

}  // namespace
}  // namespace zarvo
