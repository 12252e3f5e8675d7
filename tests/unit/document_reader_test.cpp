// Frame entries read into typed values: every entry of documents the program
// exports today reads back and prints to the same bytes (reader, schema and
// writer against the export path), and the reader's checks on bad elements.
#include <gtest/gtest.h>
#include <json-c/json.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include "frontend/document_reader.h"
#include "frontend/document_writer.h"
#include "tests/support/json.h"
#include "tests/unit/text_fault.h"

namespace zarvo {
namespace {

using schema::Family;

constexpr FeatureSet kAll = FeatureSet::all();

std::string reprint(const EntryValues& e, Family family) {
  std::array<const fv::FeatureValue*, FEAT_COUNT> slots{};
  for (int i = 0; i < FEAT_COUNT; ++i)
    if (!std::holds_alternative<std::monostate>(e.features[static_cast<size_t>(i)]))
      slots[static_cast<size_t>(i)] = &e.features[static_cast<size_t>(i)];
  DocumentWriter w;
  w.frame_entry(e.pts, e.dts, slots, family, 4);
  return std::string(w.text());
}

struct Export {
  const char* fixture;
  Family family;
  const char* features;
};

TEST(DocumentReader, ExportedEntriesReadBackToTheSameBytes) {
  const Export cases[] = {
      {"jpeg/progressive.jpg", Family::Jpeg, "-f q_dct -f dqt -f dht"},
      {"jpeg/multiscan.jpg", Family::Jpeg, "-f q_dct"},
      {"jpeg/restart.jpg", Family::Jpeg, "-f q_dc -f dqt -f dht"},
      {"jpeg/junk.avi", Family::Jpeg, "-f q_dct -f dqt -f dht"},
      {"mpeg12/ipb.m2v", Family::Mpeg12, "-f info -f q_dct -f mv -f qscale -f mb"},
      {"mpeg12/interlaced.m2v", Family::Mpeg12, "-f info -f q_dct -f mv -f qscale -f mb"},
      {"mpeg12/yuv422.m2v", Family::Mpeg12, "-f q_dct -f qscale"},
      {"mpeg12/ipb.m1v", Family::Mpeg12, "-f info -f mv -f mb"},
      {"mpeg4/xvid_bframes_4mv.avi", Family::Mpeg4, "-f info -f mv"},
      {"mpeg4/interlaced.m4v", Family::Mpeg4, "-f info -f mv"},
      {"h263/h263_sqcif_4mv_gob.avi", Family::Mpeg4, "-f info -f mv"},
  };
  const std::string dir = ::testing::TempDir();
  for (const Export& c : cases) {
    SCOPED_TRACE(c.fixture);
    // One name per process: ctest runs other tests of this binary beside it.
    const std::string doc = dir + "/reader_export." + std::to_string(getpid()) + ".json";
    const std::string cmd = std::string(ZARVO_BINARY) + " -y -loglevel quiet " + c.features + " " + ZARVO_FIXTURES +
                            "/" + c.fixture + " -e " + doc;
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    std::ifstream in(doc, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string text = ss.str();
    JsonPtr root(json_tokener_parse(text.c_str()));
    ASSERT_TRUE(root);
    size_t frames_total = 0;
    json_object* streams = json_object_object_get(root.get(), "streams");
    for (size_t si = 0; si < json_object_array_length(streams); ++si)
      frames_total +=
          json_object_array_length(json_object_object_get(json_object_array_get_idx(streams, si), "frames"));
    // Frame entries stand at depth 4: "{" after a line break and 8 spaces,
    // to the "}" at the same indentation.
    size_t entries = 0;
    for (size_t at = text.find("\n        {"); at != std::string::npos; at = text.find("\n        {", at)) {
      const size_t end = text.find("\n        }", at);
      ASSERT_NE(end, std::string::npos);
      const std::string entry = text.substr(at + 9, end + 10 - (at + 9));
      at = end;
      EntryValues e;
      std::string err;
      ASSERT_EQ(read_frame_entry(entry, c.family, kAll, &e, &err), 0) << err;
      for (const ReadIssues& i : e.issues) EXPECT_EQ(i.count, 0u);
      ASSERT_EQ(reprint(e, c.family), entry) << "entry " << entries;
      ++entries;
    }
    EXPECT_EQ(entries, frames_total);
    EXPECT_GT(entries, 0u);
    std::remove(doc.c_str());
  }
}

// n numbers 0, 1, ... with `bad` in place of number `at` (none when at < 0).
std::string numbers(int n, int at = -1, const std::string& bad = "") {
  std::string s;
  for (int i = 0; i < n; ++i) s += (i ? "," : "") + (i == at ? bad : std::to_string(i));
  return s;
}

// n empty rows, each after `spaces` spaces.
std::string ragged(int n, int spaces) {
  std::string s;
  for (int i = 0; i < n; ++i) s += "," + std::string(static_cast<size_t>(spaces), ' ') + "[]";
  return s;
}

struct BadCase {
  std::string name;
  Family family;
  FeatureId id;
  std::string value;
  uint32_t count;
  const char* position;  // refusal_position of the first
  const char* reason;    // refusal_reason of the first
};

// A value that is read whole keeps the bitstream's value where it is
// refused; the refusals are counted and the first is named.
void check_bad(const BadCase& c) {
  SCOPED_TRACE(c.name + ": " + c.value);
  const std::string text = std::string(R"({"pts":1,"dts":-2,")") + feature_name(c.id) + "\":" + c.value + "}";
  EntryValues e;
  std::string err;
  ASSERT_EQ(read_frame_entry(text, c.family, kAll, &e, &err), 0) << err;
  const ReadIssues& is = e.issues[c.id];
  EXPECT_EQ(is.count, c.count);
  if (c.count) {
    EXPECT_EQ(refusal_position(is), c.position);
    EXPECT_EQ(refusal_reason(is), c.reason);
  }
  EXPECT_EQ(e.pts, 1);
  EXPECT_EQ(e.dts, -2);
  // What was taken prints to an entry without faults that reads back the same.
  const std::string once = reprint(e, c.family);
  EntryValues again;
  ASSERT_EQ(read_frame_entry(once, c.family, kAll, &again, &err), 0) << err;
  EXPECT_EQ(again.issues[c.id].count, 0u);
  EXPECT_EQ(reprint(again, c.family), once);
}

// Code lengths 3 to 16 of a DHT table, without symbols.
const std::string kMoreBits = ",[],[],[],[],[],[],[],[],[],[],[],[],[],[]";

// Every place of every feature of each family where an integer belongs,
// given each kind of value that is not one.
TEST(DocumentReader, AnythingButAnIntegerIsRefusedWhereAnIntegerBelongs) {
  struct Slot {
    const char* name;
    Family family;
    FeatureId id;
    std::string (*value)(const std::string& bad);
    const char* position;
  };
  const Slot slots[] = {
      {"MPEG-1/2 q_dct coefficient", Family::Mpeg12, FEAT_Q_DCT,
       [](const std::string& b) { return R"({"data":[[[null,[)" + numbers(64, 5, b) + "]]],[],[]]}"; },
       "plane 0, row 0, column 1, coefficient 5"},
      {"JPEG q_dct coefficient", Family::Jpeg, FEAT_Q_DCT,
       [](const std::string& b) { return R"({"data":[[[[1,2,)" + b + "]]]],\"dc_luma_max\":7}"; },
       "plane 0, row 0, column 0, coefficient 2"},
      {"JPEG q_dct coefficient of a scan", Family::Jpeg, FEAT_Q_DCT,
       [](const std::string& b) { return R"({"scans":[null,{"data":[[],[[[)" + b + "]]]]}]}"; },
       "scan 1, plane 1, row 0, column 0, coefficient 0"},
      {"JPEG q_dc difference", Family::Jpeg, FEAT_Q_DC,
       [](const std::string& b) { return R"({"data":[[[1,2],[3,)" + b + "]]]}"; }, "plane 0, row 1, column 1"},
      {"MPEG-1/2 vector component", Family::Mpeg12, FEAT_MV,
       [](const std::string& b) { return R"({"forward":[[null,[1,)" + b + "]]]}"; },
       "forward vectors, row 0, column 1"},
      {"MPEG-4 component of a list of vectors", Family::Mpeg4, FEAT_MV,
       [](const std::string& b) { return R"({"backward":[[],[[[1,2],[)" + b + ",3]]]]}"; },
       "backward vectors, row 1, column 0, vector 1"},
      {"qscale slice code", Family::Mpeg12, FEAT_QSCALE,
       [](const std::string& b) { return R"({"slice":[4,)" + b + "]}"; }, "slice 1"},
      {"qscale macroblock code", Family::Mpeg12, FEAT_QSCALE,
       [](const std::string& b) { return R"({"mb":[[1,2],[3,)" + b + "]]}"; }, "macroblock row 1, column 1"},
      {"mb size", Family::Mpeg12, FEAT_MB,
       [](const std::string& b) { return R"({"data":["0A"],"sizes":[)" + b + "]}"; }, "size 0"},
      {"dqt entry", Family::Jpeg, FEAT_DQT,
       [](const std::string& b) { return R"({"data":[null,[)" + numbers(64, 7, b) + "]]}"; }, "table 1, coefficient 7"},
      {"dht symbol", Family::Jpeg, FEAT_DHT,
       [](const std::string& b) {
         return R"({"tables":[{"class":0,"index":0,"bits":[[],[)" + b + "]" + kMoreBits + "]}]}";
       },
       "table 0, code length 1, symbol 0"},
      {"dht class", Family::Jpeg, FEAT_DHT,
       [](const std::string& b) {
         return R"({"tables":[{"class":)" + b + R"(,"index":0,"bits":[[],[])" + kMoreBits + "]}]}";
       },
       "table 0"},
  };
  const char* bad[] = {R"("str")", "'str'",      "1.5", "1e3", "-0.0", "true",     "false",
                       "{}",       R"({"a":1})", "[1]", "[]",  "NaN",  "-Infinity"};
  for (const Slot& sl : slots)
    for (const char* b : bad) check_bad({sl.name, sl.family, sl.id, sl.value(b), 1, sl.position, "not an integer"});
}

// Elements of the wrong shape or range, and the values around them.
TEST(DocumentReader, ElementsOfTheWrongShapeAreRefused) {
  const BadCase cases[] = {
      {"block of 63", Family::Mpeg12, FEAT_Q_DCT, R"({"data":[[],[[[)" + numbers(63) + "]]]]}", 1,
       "plane 1, row 0, column 0", "a block of 63 numbers"},
      {"block of 65", Family::Mpeg12, FEAT_Q_DCT, R"({"data":[[[[)" + numbers(65) + "]]]]}", 1,
       "plane 0, row 0, column 0", "a block of 65 numbers"},
      {"block that is a number", Family::Mpeg12, FEAT_Q_DCT, R"({"data":[[[null,5]]]})", 1, "plane 0, row 0, column 1",
       "not a list"},
      {"\"data\" that is not a list", Family::Mpeg12, FEAT_Q_DCT, R"({"data":5})", 1, "\"data\"", "not a list"},
      {"a fifth plane", Family::Mpeg12, FEAT_Q_DCT, R"({"data":[[],[],[],[],[]]})", 1, "plane 4",
       "one more than the stream can have"},
      // A JPEG scan's blocks hold the coefficients it codes: all as long as
      // the first.
      {"JPEG blocks of other lengths", Family::Jpeg, FEAT_Q_DCT, R"({"data":[[[[1,2],[],null,[1,2,3]]]]})", 2,
       "plane 0, row 0, column 1", "a block of 0 numbers"},
      {"two bad numbers in a block", Family::Jpeg, FEAT_Q_DCT, R"({"data":[[[[1.5,true,)" + numbers(62) + "]]]]}", 2,
       "plane 0, row 0, column 0, coefficient 0", "not an integer"},
      {"pair of three", Family::Mpeg4, FEAT_MV, R"({"forward":[[[1,2],[1,2,3]]]})", 1,
       "forward vectors, row 0, column 1", "a pair of 3 numbers"},
      {"pair of one in a list", Family::Mpeg12, FEAT_MV, R"({"backward":[[[[1,2],[3]]]]})", 1,
       "backward vectors, row 0, column 0, vector 1", "a pair of 1 numbers"},
      {"vector entry that is a string", Family::Mpeg4, FEAT_MV, R"({"forward":[["x"]]})", 1,
       "forward vectors, row 0, column 0", "not a list"},
      {"direction given twice: the last holds", Family::Mpeg4, FEAT_MV,
       R"({"forward":[[[1,2],[3,4],[5,6]]],"forward":[[null,[[1,2],[3,"y"]]]]})", 1,
       "forward vectors, row 0, column 1, vector 1", "not an integer"},
      {"size of 2^31", Family::Mpeg12, FEAT_MB, R"({"sizes":[8,2147483648]})", 1, "size 1",
       "not a size from 0 to 2147483647"},
      {"size of 2^63 and a negative one", Family::Mpeg12, FEAT_MB, R"({"sizes":[-1,9223372036854775808]})", 2, "size 0",
       "not a size from 0 to 2147483647"},
      {"bits that are not hex", Family::Mpeg12, FEAT_MB, R"({"data":["0A","zz"]})", 1, "macroblock 1",
       "not a string of hex digits"},
      {"bits that are a number", Family::Mpeg12, FEAT_MB, R"({"data":[12]})", 1, "macroblock 0", "not a string"},
      {"short dqt table", Family::Jpeg, FEAT_DQT, R"({"data":[null,[1,2]]})", 1, "table 1",
       "a table of 2 numbers, not 64"},
      {"a fifth dqt table", Family::Jpeg, FEAT_DQT, R"({"data":[null,null,null,null,[1]]})", 1, "table 4",
       "one more than the stream can have"},
      {"dht table that is a list", Family::Jpeg, FEAT_DHT, R"({"tables":[[1]]})", 1, "table 0", "not an object"},
      {"dht table of 2 code lengths", Family::Jpeg, FEAT_DHT, R"({"tables":[{"class":0,"index":1,"bits":[[],[1]]}]})",
       1, "table 0", "a table of 2 code lengths, not 16"},
      {"feature that is not an object", Family::Mpeg12, FEAT_QSCALE, "[1,2]", 1, "the feature's value",
       "not an object"},
      // One long row beside many empty ones: refused whatever the white
      // space around the empty rows.
      {"ragged grid", Family::Jpeg, FEAT_Q_DC, R"({"data":[[[)" + numbers(300) + "]" + ragged(40, 0) + "]]}", 1,
       "\"data\"", "far larger than its text"},
      {"ragged grid with spaces", Family::Jpeg, FEAT_Q_DC,
       R"({"data":[[[)" + numbers(300) + "]" + ragged(40, 100) + "]]}", 1, "\"data\"", "far larger than its text"},
      {"nulls are no value, not faults", Family::Mpeg12, FEAT_QSCALE, R"({"slice":[null],"mb":[[null,3],null]})", 0, "",
       ""},
  };
  for (const BadCase& c : cases) check_bad(c);
}

// Vector pairs as export writes them are read in one step, everything else
// by the general path: both give the same values and refusals, alone and in
// a list of pairs.
// Coefficient blocks as export prints them (numbers right aligned in fields
// of five bytes), which the reader takes two fields at a time, with a byte
// replaced, inserted or removed anywhere: wherever json-c reads the text as
// blocks of 64 integers, the reader reads the same numbers; elsewhere it
// keeps its own rules, without crashing.
TEST(DocumentReader, ExportLayoutBlocksReadAsJsonCReadsThem) {
  std::mt19937 rng(5);
  std::string row;
  for (int b = 0; b < 6; ++b) {
    row += b ? ", " : "";
    row += "[ ";
    for (int i = 0; i < 64; ++i) {
      // Mostly one or two digits, as coefficients are, up to the field's
      // width; the last block has a number wider than its field (which
      // leaves the layout).
      const int digits = "1111122345"[rng() % 10] - '0';
      int v = static_cast<int>(rng() % 100000);
      for (int k = digits; k < 5; ++k) v /= 10;
      if (rng() % 3 == 0 && digits < 5) v = -v;
      if (b == 5 && i == 40) v = -123456;
      char f[16];
      std::snprintf(f, sizeof f, "%5d", v);
      row += (i ? ", " : "") + std::string(f);
    }
    row += " ]";
  }
  const std::string bytes = "0123456789 ,-]x";
  int compared = 0, failures = 0;
  for (int n = 0; n < 3000; ++n) {
    std::string r = row;
    if (n) {
      const size_t at = rng() % r.size();
      const char c = bytes[rng() % bytes.size()];
      testing_support::one_byte_fault(r, at, c, rng);
    }
    const std::string text = R"({"q_dct":{"data":[[[)" + r + "]]]}}";
    EntryValues e;
    std::string err;
    const int rc = read_frame_entry(text, Family::Mpeg12, kAll, &e, &err);
    // json-c's reading of the row.
    const std::string whole = "[" + r + "]";
    json_tokener* tok = json_tokener_new();
    json_object* o = json_tokener_parse_ex(tok, whole.c_str(), static_cast<int>(whole.size()));
    const bool all_read = json_tokener_get_parse_end(tok) == whole.size();
    json_tokener_free(tok);
    bool blocks = o && all_read && json_object_is_type(o, json_type_array);
    for (size_t b = 0; blocks && b < json_object_array_length(o); ++b) {
      json_object* blk = json_object_array_get_idx(o, b);
      blocks = json_object_is_type(blk, json_type_array) && json_object_array_length(blk) == 64;
      for (size_t i = 0; blocks && i < 64; ++i)
        blocks = json_object_is_type(json_object_array_get_idx(blk, i), json_type_int);
    }
    if (blocks) {
      ++compared;
      ASSERT_EQ(rc, 0) << err << "\n" << r;
      const auto& grid = std::get<fv::CoefValue>(e.features[FEAT_Q_DCT]).scan.at(0)->data;
      EXPECT_EQ(e.issues[FEAT_Q_DCT].count, 0u) << r;
      for (size_t b = 0; b < json_object_array_length(o); ++b) {
        const int32_t* got = grid.at(grid.cell(0, 0, static_cast<int>(b)));
        ASSERT_NE(got, nullptr) << r;
        json_object* blk = json_object_array_get_idx(o, b);
        for (size_t i = 0; i < 64; ++i) {
          const auto want = static_cast<int32_t>(json_object_get_int64(json_object_array_get_idx(blk, i)));
          if (got[i] != want && ++failures <= 10)
            ADD_FAILURE() << "block " << b << ", coefficient " << i << ": " << got[i] << " for " << want << "\n" << r;
        }
      }
    }
    json_object_put(o);
  }
  EXPECT_GT(compared, 1000);  // most single-byte faults keep 64 integers a block
}

TEST(DocumentReader, VectorPairsReadAlikeWhateverTheirSpacing) {
  struct Case {
    const char* pair;
    int32_t x, y;  // kNone: refused
  };
  const Case cases[] = {
      {"[ -3,  2]", -3, 2},
      {"[1,2]", 1, 2},
      {"[  0,  0]", 0, 0},
      {"[-0,5]", 0, 5},
      {"[ 123456789, -123456789 ]", 123456789, -123456789},
      {"[1234567890,-2147483647]", 1234567890, -2147483647},  // ten digits
      {"[99999999999,1]", INT32_MAX, 1},                      // held at int32's limit
      {"[ 1 ,\n 2\t]", 1, 2},
      {"[1, /* c */ 2]", 1, 2},
      {"[1,2,]", 1, 2},  // a trailing comma
      {"[1.5,2]", fv::kNone, fv::kNone},
      {"[1e3,2]", fv::kNone, fv::kNone},
      {"[1,-]", fv::kNone, fv::kNone},
      {"[1,2,3]", fv::kNone, fv::kNone},
      {"[7]", fv::kNone, fv::kNone},
      {"[ ]", fv::kNone, fv::kNone},
  };
  for (const Case& c : cases) {
    for (bool in_list : {false, true}) {
      const std::string entry = in_list ? std::string("[[5,6],") + c.pair + "]" : c.pair;
      const std::string text = R"({"mv":{"forward":[[null,)" + entry + "]]}}";
      SCOPED_TRACE(text);
      EntryValues e;
      std::string err;
      ASSERT_EQ(read_frame_entry(text, Family::Mpeg4, kAll, &e, &err), 0) << err;
      const auto& mv = std::get<fv::VectorField>(e.features[FEAT_MV]);
      const int k = in_list ? 1 : 0;
      const int32_t* x = mv.component(0, 0, 1, k, 0);
      const int32_t* y = mv.component(0, 0, 1, k, 1);
      ASSERT_NE(x, nullptr);
      ASSERT_NE(y, nullptr);
      EXPECT_EQ(*x, c.x);
      EXPECT_EQ(*y, c.y);
      EXPECT_EQ(e.issues[FEAT_MV].count, c.x == fv::kNone ? 1u : 0u);
      if (in_list) {
        EXPECT_EQ(*mv.component(0, 0, 1, 0, 1), 6);
      }
    }
  }
}

TEST(DocumentReader, ValuesLandWhereTheTextPutsThem) {
  EntryValues e;
  std::string err;
  ASSERT_EQ(read_frame_entry(R"( /* c */ {"pts":9223372036854775807,"mv":{"forward":[[null,[-3,"x"]],[[[1,2],[3,4]]]]},
      "qscale":{"slice":[4,99999999999],"mb":[[1,2],[3]]},"q_dct":{"scans":[null,{"data":[[[1]]],"luma_max":7}]},
      "dqt":{"data":[null]}} // after
      )",
                             Family::Mpeg12, kAll, &e, &err),
            0)
      << err;
  EXPECT_EQ(e.pts, INT64_MAX);
  EXPECT_FALSE(e.has_dts);
  const auto& mv = std::get<fv::VectorField>(e.features[FEAT_MV]);
  EXPECT_EQ(mv.mb_rows, 2);
  EXPECT_EQ(mv.mb_cols, 2);
  EXPECT_TRUE(mv.present[0]);
  EXPECT_FALSE(mv.present[1]);
  EXPECT_EQ(mv.component(0, 0, 0, 0, 0), nullptr);
  EXPECT_EQ(*mv.component(0, 0, 1, 0, 0), fv::kNone);  // the pair was refused whole
  EXPECT_EQ(*mv.component(0, 1, 0, 1, 1), 4);
  EXPECT_EQ(e.issues[FEAT_MV].count, 1u);
  const auto& q = std::get<fv::QscaleValue>(e.features[FEAT_QSCALE]);
  EXPECT_EQ(q.slice.v, (std::vector<int32_t>{4, INT32_MAX}));  // held at int32's limit
  ASSERT_TRUE(q.has_mb);
  EXPECT_EQ(*q.mb.at(q.mb.cell(0, 1, 0)), 3);
  EXPECT_EQ(q.mb.at(q.mb.cell(0, 1, 1)), nullptr);  // beyond a short row
  // MPEG-1/2 has no dqt; its "q_dct" has no "scans", which reads as a scan
  // without members here.
  EXPECT_TRUE(std::holds_alternative<std::monostate>(e.features[FEAT_DQT]));
  EXPECT_FALSE(std::get<fv::CoefValue>(e.features[FEAT_Q_DCT]).scans == false &&
               std::get<fv::CoefValue>(e.features[FEAT_Q_DCT]).scan.empty());
}

TEST(DocumentReader, SyntaxErrorsNameTheirOffset) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"pts":1,})", nullptr},  // a trailing comma is accepted
      {R"({"pts":1} x)", "text after the frame entry at byte 10"},
      {R"({"pts":1 "dts":2})", "expected ',' or '}' at byte 9"},
      {R"({"q_dct":{"data":[[[1,2)", "expected ',' or ']' at byte 23"},
      {R"({"mb":{"data":["0A)", "unterminated string at byte 18"},
      {R"([])", "a frame entry is not an object at byte 0"},
      {R"({"pts":1 /* open)", "unterminated comment at byte 9"},
  };
  for (const auto& [text, want] : cases) {
    EntryValues e;
    std::string err;
    const int rc = read_frame_entry(text, Family::Mpeg12, kAll, &e, &err);
    if (!want) {
      EXPECT_EQ(rc, 0) << text << ": " << err;
      continue;
    }
    EXPECT_EQ(rc, -1) << text;
    EXPECT_EQ(err, want) << text;
  }
  // Deep nesting is an error, not a crash.
  EntryValues e;
  std::string err;
  EXPECT_EQ(read_frame_entry("{\"mv\":" + std::string(100000, '['), Family::Mpeg12, kAll, &e, &err), -1);
}

// The packet operation keys: true/false and 0..1000 are taken wherever
// they stand; anything else, or both keys, is an error of the entry.
TEST(DocumentReader, PacketOperationKeys) {
  struct Case {
    const char* text;
    bool drop;
    int repeat;
    const char* error;  // part of the description, or "" for none
  };
  const Case cases[] = {
      {R"({"pts":0,"dts":0})", false, 0, ""},
      {R"({"drop":true,"pts":0})", true, 0, ""},
      {R"({"pts":0, "drop" : false })", false, 0, ""},
      {R"({"repeat":1000,"dts":0})", false, 1000, ""},
      {R"({"repeat":0})", false, 0, ""},
      {R"({"repeat":1, /* again */ "repeat":3})", false, 3, ""},
      {R"({"drop":true,"repeat":2})", false, 0, "both"},
      {R"({"repeat":0,"drop":false})", false, 0, "both"},
      {R"({"drop":1})", false, 0, "neither true nor false"},
      {R"({"drop":"true"})", false, 0, "neither true nor false"},
      {R"({"drop":null})", false, 0, "neither true nor false"},
      {R"({"drop":trueish})", false, 0, "neither true nor false"},
      {R"({"repeat":-1})", false, 0, "-1, outside 0 to 1000"},
      {R"({"repeat":1001})", false, 0, "1001, outside 0 to 1000"},
      {R"({"repeat":99999999999999999999})", false, 0, "outside 0 to 1000"},
      {R"({"repeat":2.0})", false, 0, "not an integer"},
      {R"({"repeat":"2"})", false, 0, "not an integer"},
      {R"({"repeat":[2]})", false, 0, "not an integer"},
  };
  for (const Case& c : cases) {
    EntryValues v;
    std::string error;
    const int ret = read_frame_entry(c.text, Family::Mpeg4, kAll, &v, &error);
    ASSERT_EQ(ret, 0) << c.text << ": " << error;
    if (*c.error) {
      EXPECT_NE(v.op.error.find(c.error), std::string::npos) << c.text << ": " << v.op.error;
      continue;
    }
    EXPECT_EQ(v.op.error, "") << c.text;
    EXPECT_EQ(v.op.drop, c.drop) << c.text;
    EXPECT_EQ(v.op.repeat, c.repeat) << c.text;
  }
}

}  // namespace
}  // namespace zarvo
