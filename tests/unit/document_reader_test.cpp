// Frame entries read into typed values: every entry of documents the program
// exports today reads back and prints to the same bytes (reader, schema and
// writer against the export path), and the reader's checks on bad elements.
#include <gtest/gtest.h>
#include <json-c/json.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "codec/glitch/json.h"
#include "frontend/document_reader.h"
#include "frontend/document_writer.h"

namespace zarvo {
namespace {

using schema::Family;

constexpr uint32_t kAll = (1u << FEAT_COUNT) - 1;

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
    const std::string doc = dir + "/reader_export.json";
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
      frames_total += json_object_array_length(json_object_object_get(json_object_array_get_idx(streams, si), "frames"));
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

// Bad elements keep the bitstream's value (no value is read) and are counted
// with the position of the first.
TEST(DocumentReader, BadElementsAreRefusedAndCounted) {
  std::string block;
  for (int i = 0; i < 64; ++i) block += (i ? "," : "") + std::to_string(i);
  std::string block63;
  for (int i = 0; i < 63; ++i) block63 += (i ? "," : "") + std::to_string(i);
  struct Case {
    const char* name;
    Family family;
    FeatureId id;
    std::string value;
    uint32_t count;
    std::vector<int32_t> first;
  };
  const Case cases[] = {
      {"string in a block", Family::Mpeg12, FEAT_Q_DCT,
       R"({"data":[[[null,[)" + block.substr(0, block.size() - 2) + R"("str"]]]]})", 1, {0, 0, 1, 63}},
      {"real and bool in a block", Family::Jpeg, FEAT_Q_DCT,
       R"({"data":[[[[1.5,true,)" + block.substr(4) + "]]]]}", 2, {0, 0, 0, 0}},
      {"block of 63", Family::Mpeg12, FEAT_Q_DCT, R"({"data":[[],[[[)" + block63 + "]]]]}", 1, {1, 0, 0}},
      // A JPEG scan's blocks hold the coefficients it codes: all as long as
      // the first.
      {"JPEG block of another length", Family::Jpeg, FEAT_Q_DCT, R"({"data":[[[[],[1],null,[1,2]]]]})", 2, {0, 0, 0}},
      {"object as a DC value", Family::Jpeg, FEAT_Q_DC, R"({"data":[[[1,{},2,[3]]]]})", 2, {0, 0, 1}},
      {"pair of three", Family::Mpeg4, FEAT_MV, R"({"forward":[[[1,2],[1,2,3]]]})", 1, {0, 0, 1}},
      {"string component", Family::Mpeg12, FEAT_MV, R"({"backward":[[null,[[1,2],["x",2]]]]})", 1, {1, 0, 1}},
      {"size of 2^31 and negative", Family::Mpeg12, FEAT_MB, R"({"data":["0A","zz"],"sizes":[8,2147483648,-1]})",
       3, {1}},
      {"qscale real", Family::Mpeg12, FEAT_QSCALE, R"({"slice":[4,1e3],"mb":[[1,"2"]]})", 2, {1}},
      {"dqt short table", Family::Jpeg, FEAT_DQT, R"({"data":[null,[1,2]]})", 1, {1}},
      {"not an object", Family::Mpeg12, FEAT_QSCALE, "[1,2]", 1, {}},
      {"type string too long, row not a list", Family::Mpeg4, FEAT_INFO,
       R"({"pict_type":"P","mb_type":{"data":[["row",["0123456789ABCDEF",null,"I"]]]}})", 2, {0, 0}},
      {"direction given twice: the last holds", Family::Mpeg4, FEAT_MV,
       R"({"forward":[[[1,2],[3,4],[5,6]]],"forward":[[null,[[1,2],[3,"y"]]]]})", 1, {0, 0, 1}},
      {"nulls are no value, not faults", Family::Mpeg12, FEAT_QSCALE, R"({"slice":[null],"mb":[[null,3],null]})",
       0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text =
        std::string(R"({"pts":1,"dts":-2,")") + feature_name(c.id) + "\":" + c.value + "}";
    EntryValues e;
    std::string err;
    ASSERT_EQ(read_frame_entry(text, c.family, kAll, &e, &err), 0) << err;
    const ReadIssues& is = e.issues[c.id];
    EXPECT_EQ(is.count, c.count);
    if (c.count) {
      ASSERT_EQ(is.depth, c.first.size());
      for (size_t i = 0; i < c.first.size(); ++i) EXPECT_EQ(is.at[i], c.first[i]) << i;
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

}  // namespace
}  // namespace zarvo
