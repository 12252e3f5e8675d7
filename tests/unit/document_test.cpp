#include "frontend/document.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <string>

#include "codec/glitch/features.h"
#include "log_capture.h"
#include "util/error.h"

namespace zarvo {
namespace {

using testing_support::LogCapture;

struct NameCase {
  const char* name;
  const char* expected;
};

class DocumentFileName : public ::testing::TestWithParam<NameCase> {};

TEST_P(DocumentFileName, LastComponent) { EXPECT_EQ(document_file_name(GetParam().name), GetParam().expected); }

INSTANTIATE_TEST_SUITE_P(Rule, DocumentFileName,
                         ::testing::Values(NameCase{"C:\\clips\\in.avi", "in.avi"}, NameCase{"dir/a:b.avi", "b.avi"},
                                           NameCase{"a:b/c.avi", "c.avi"}, NameCase{"-", "-"},
                                           NameCase{"plain.avi", "plain.avi"}, NameCase{"/abs/dir/x.jpg", "x.jpg"},
                                           NameCase{"a:b:c.avi", "b:c.avi"}, NameCase{"dir\\sub/x.avi", "x.avi"},
                                           NameCase{"dir/sub\\x.avi", "x.avi"}, NameCase{"dir/", ""},
                                           NameCase{"", ""}));

AVFrame frame_at(int64_t pts, int64_t dts) {
  AVFrame f;
  f.pts = pts;
  f.pkt_dts = dts;
  return f;
}

TEST(ExportDocument, TwoStreamExampleByteForByte) {
  ExportDocument doc("input.avi", /*test_mode=*/true);
  doc.add_stream(0);
  doc.add_stream(1);
  for (int64_t t = 0; t < 2; ++t) {
    AVFrame f = frame_at(t, t);
    doc.add_frame(0, f);
  }
  EXPECT_EQ(doc.to_string() + "\n",
            "{\n"
            "  \"filename\":\"input.avi\",\n"
            "  \"streams\":[\n"
            "    {\n"
            "      \"frames\":[\n"
            "        {\n"
            "          \"pts\":0,\n"
            "          \"dts\":0\n"
            "        },\n"
            "        {\n"
            "          \"pts\":1,\n"
            "          \"dts\":1\n"
            "        }\n"
            "      ]\n"
            "    },\n"
            "    {\n"
            "      \"frames\":[\n"
            "      ]\n"
            "    }\n"
            "  ]\n"
            "}\n");
}

TEST(ExportDocument, VersionFirstOutsideTestModeAndFileWriteEndsWithNewline) {
  ExportDocument doc("dir/clip.avi", /*test_mode=*/false);
  std::FILE* f = std::tmpfile();
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(doc.write(f), 0);
  std::rewind(f);
  char buf[256] = {0};
  const size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  EXPECT_EQ(std::string(buf, n),
            "{\n  \"quil_version\":\"quil-0.5.002\",\n  \"filename\":\"clip.avi\",\n  \"streams\":[\n  ]\n}\n");
}

TEST(ExportDocument, FrameEntryTakesFeatureObjectsInFeatureOrder) {
  ExportDocument doc("-", true);
  doc.add_stream(0);
  AVFrame f = frame_at(AV_NOPTS_VALUE, -3);
  json_object* mv = json_object_new_array();
  json_object* info = json_object_new_object();
  json_object_object_add(info, "path", json_object_new_string("a/b"));
  f.features[FEAT_MV] = mv;
  f.features[FEAT_INFO] = info;
  doc.add_frame(0, f);
  for (auto* slot : f.features) EXPECT_EQ(slot, nullptr);
  EXPECT_EQ(json_object_get_int(mv), 0);  // still alive: the document owns it now
  EXPECT_EQ(doc.to_string(),
            "{\n  \"filename\":\"-\",\n  \"streams\":[\n    {\n      \"frames\":[\n        {\n"
            "          \"pts\":-9223372036854775808,\n          \"dts\":-3,\n"
            "          \"info\":{\n            \"path\":\"a\\/b\"\n          },\n"
            "          \"mv\":[\n          ]\n        }\n      ]\n    }\n  ]\n}");
}

// Typed values print the same whether the streamed document writes them
// itself or the whole document goes through json-c, and in the same place
// among json-c slots of other features.
TEST(ExportDocument, TypedValuesPrintAsTheirJsonTrees) {
  auto make_frame = [](bool with_json) {
    AVFrame f = frame_at(4, 2);
    auto mv = std::make_shared<fv::FeatureValue>(fv::VectorField{});
    auto& field = std::get<fv::VectorField>(*mv);
    field.reset(1, 2);
    EXPECT_TRUE(field.open(0, 0, 1, 1));
    *field.component(0, 0, 1, 0, 0) = -3;
    *field.component(0, 0, 1, 0, 1) = 7;
    field.written[0] = 2;
    field.prune();
    f.values[FEAT_MV] = mv;
    auto info = std::make_shared<fv::FeatureValue>(fv::InfoValue{"P", {}});
    std::get<fv::InfoValue>(*info).mb_type.reset(1, 2, 10);
    EXPECT_TRUE(std::get<fv::InfoValue>(*info).mb_type.set(0, 0, "i", 1));
    f.values[FEAT_INFO] = info;
    if (with_json) f.features[FEAT_MB] = json_object_new_array();
    return f;
  };
  for (bool with_json : {false, true}) {
    ExportDocument whole("x.m4v", true);
    whole.add_stream(0);
    whole.set_family(0, schema::Family::Mpeg4);
    AVFrame a = make_frame(with_json);
    whole.add_frame(0, a);
    for (const auto& v : a.values) EXPECT_EQ(v, nullptr);

    std::FILE* file = std::tmpfile();
    ASSERT_NE(file, nullptr);
    ExportDocument streamed("x.m4v", true);
    ASSERT_EQ(streamed.stream_to(file), 0);
    streamed.add_stream(0);
    streamed.set_family(0, schema::Family::Mpeg4);
    AVFrame b = make_frame(with_json);
    streamed.add_frame(0, b);
    ASSERT_EQ(streamed.write(file), 0);
    std::rewind(file);
    std::string text(1 << 12, '\0');
    text.resize(std::fread(text.data(), 1, text.size(), file));
    std::fclose(file);
    EXPECT_EQ(text, whole.to_string() + "\n") << with_json;
    EXPECT_NE(text.find("\"forward\":[\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("backward"), std::string::npos) << text;
  }
}

// An apply document parsed from text (the zero byte is appended and counted).
ApplyDocument parsed(const std::string& text) {
  ApplyDocument d;
  std::string err;
  std::string bytes = text;
  EXPECT_EQ(d.parse(bytes.c_str(), bytes.size() + 1, "data.json", &err), 0) << err;
  return d;
}

CodedPacket packet_of(int stream) {
  CodedPacket p;
  p.stream_index = stream;
  return p;
}

TEST(ApplyDocument, FramesAreConsumedInOrderOnePerPacketPerStream) {
  ApplyDocument d = parsed(R"({"streams":[{"frames":[{"pts":0,"mv":[1],"junk":2},{"info":{"a":1},"q_dc":null},7,{}]},)"
                           R"({"frames":[{"dqt":[3],"dht":[4],"mb":[5],"qscale":[6],"q_dct":[8]}]}]})");
  ASSERT_EQ(d.stream_count(), 2u);

  CodedPacket p = packet_of(0);
  p.features[20] = reinterpret_cast<json_object*>(&p);  // cleared by the lookup
  d.fill_packet(p);
  ASSERT_NE(p.features[FEAT_MV], nullptr);
  EXPECT_EQ(json_object_get_int(json_object_array_get_idx(p.features[FEAT_MV], 0)), 1);
  for (int f = 0; f < kFeatureSlotCount; ++f) {
    if (f == FEAT_MV) continue;
    EXPECT_EQ(p.features[f], nullptr) << f;
  }

  CodedPacket s1 = packet_of(1);
  d.fill_packet(s1);  // stream 1 has its own cursor
  for (int f : {FEAT_Q_DCT, FEAT_QSCALE, FEAT_DQT, FEAT_DHT, FEAT_MB}) EXPECT_NE(s1.features[f], nullptr) << f;
  EXPECT_EQ(json_object_get_int(json_object_array_get_idx(s1.features[FEAT_Q_DCT], 0)), 8);

  d.fill_packet(p);  // second entry of stream 0: null value leaves its slot empty
  EXPECT_NE(p.features[FEAT_INFO], nullptr);
  EXPECT_EQ(p.features[FEAT_Q_DC], nullptr);
  EXPECT_EQ(p.features[FEAT_MV], nullptr);

  d.fill_packet(p);  // third entry is not an object
  for (auto* slot : p.features) EXPECT_EQ(slot, nullptr);
  d.fill_packet(p);  // fourth: empty object
  d.fill_packet(p);  // past the end
  for (auto* slot : p.features) EXPECT_EQ(slot, nullptr);

  d.fill_packet(s1);  // stream 1 past the end
  CodedPacket s2 = packet_of(2);
  d.fill_packet(s2);  // no entry for stream 2
  for (int f = 0; f < FEAT_COUNT; ++f) EXPECT_EQ(s1.features[f], nullptr) << f;
  for (int f = 0; f < FEAT_COUNT; ++f) EXPECT_EQ(s2.features[f], nullptr) << f;
}

struct MalformedCase {
  const char* text;
  size_t streams;  // stream entries taken
  const char* warning;
};

class ApplyDocumentMalformed : public ::testing::TestWithParam<MalformedCase> {};

TEST_P(ApplyDocumentMalformed, WarnsAndTreatsMissingPartsAsNoEntries) {
  LogCapture cap;
  ApplyDocument d = parsed(GetParam().text);
  EXPECT_EQ(d.stream_count(), GetParam().streams);
  EXPECT_TRUE(cap.has(AV_LOG_WARNING, GetParam().warning)) << cap.all();
  for (int s = 0; s < 3; ++s) {
    CodedPacket p = packet_of(s);
    d.fill_packet(p);
    for (auto* slot : p.features) EXPECT_EQ(slot, nullptr);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ApplyDocumentMalformed,
    ::testing::Values(
        MalformedCase{"[1,2]", 0,
                      "The json file data.json does not hold an object at its top level; no feature values are "
                      "applied\n"},
        MalformedCase{R"({"filename":"x"})", 0,
                      "The json file data.json has no \"streams\" array; no feature values are applied\n"},
        MalformedCase{R"({"streams":{"frames":[]}})", 0,
                      "The json file data.json has no \"streams\" array; no feature values are applied\n"},
        MalformedCase{R"({"streams":[{"frame":[{"mv":[]}]},{"frames":[]}]})", 2,
                      "Stream entry 0 of the json file data.json has no \"frames\" array; its packets carry no "
                      "feature values\n"},
        MalformedCase{R"({"streams":[{"frames":[]},{"frames":{"mv":[]}}]})", 2,
                      "Stream entry 1 of the json file data.json has no \"frames\" array; its packets carry no "
                      "feature values\n"},
        MalformedCase{R"({"streams":[3]})", 1,
                      "Stream entry 0 of the json file data.json has no \"frames\" array; its packets carry no "
                      "feature values\n"}));

struct ParseErrorCase {
  const char* text;
  const char* description;
};

class ApplyDocumentParseError : public ::testing::TestWithParam<ParseErrorCase> {};

TEST_P(ApplyDocumentParseError, ReportsTokenizerDescription) {
  ApplyDocument d;
  std::string err;
  std::string bytes = GetParam().text;
  EXPECT_EQ(d.parse(bytes.c_str(), bytes.size() + 1, "x", &err), kErrInvalidData);
  EXPECT_EQ(err, GetParam().description);
}

INSTANTIATE_TEST_SUITE_P(Cases, ApplyDocumentParseError,
                         ::testing::Values(ParseErrorCase{"", "unexpected end of data"},
                                           ParseErrorCase{"{\"streams\":[", "unexpected end of data"},
                                           ParseErrorCase{"}", "unexpected character"},
                                           ParseErrorCase{"{\"a\" 1}", "object property name separator ':' expected"}));

TEST(ApplyDocument, LoadsWholeFileAndRefusesMissingOne) {
  char name[] = "/tmp/zarvo-doc-XXXXXX";
  const int fd = mkstemp(name);
  ASSERT_GE(fd, 0);
  const std::string text = R"({"streams":[{"frames":[{"mv":[9]}]}]})";
  ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  close(fd);
  ApplyDocument d;
  std::string err;
  ASSERT_EQ(d.load(name, &err), 0) << err;
  CodedPacket p = packet_of(0);
  d.fill_packet(p);
  ASSERT_NE(p.features[FEAT_MV], nullptr);
  EXPECT_EQ(json_object_get_int(json_object_array_get_idx(p.features[FEAT_MV], 0)), 9);
  unlink(name);
  ApplyDocument missing;
  EXPECT_LT(missing.load(name, &err), 0);
  EXPECT_NE(missing.load(name, &err), kErrInvalidData);
}

}  // namespace
}  // namespace zarvo
