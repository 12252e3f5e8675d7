/*
 * Tests both directions of the feature document: ExportDocument, which turns frames into JSON
 * text, and ApplyIndex, which turns a JSON file back into values attached to packets. Export tests
 * compare bytes, with either literal text or the print of a json-c tree built from an equal frame.
 * Apply tests put their text in a temporary file through AppliedText, call load, then set_reading
 * for a stream, then fill_packet, which takes the next entry of the packet's stream. Imported
 * values are checked by printing them again with DocumentWriter.
 */
#include "frontend/document.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <string>

#include "codec/glitch/features.h"
#include "frontend/apply_index.h"
#include "frontend/document_writer.h"
#include "log_capture.h"
#include "param_name.h"
#include "tests/support/json.h"
#include "tests/support/json_adapter.h"
#include "util/error.h"

namespace zarvo {
namespace {

using testing_support::LogCapture;

struct NameCase {
  const char* name;
  const char* path;
  const char* expected;
};

class DocumentFileName : public ::testing::TestWithParam<NameCase> {};

// The expected names fit one rule: cut after whichever lies furthest right of the last slash, the
// last backslash and the first colon. In "dir/a:b.avi" the colon comes after the slash, so "b.avi"
// remains; "a:b:c.avi" is cut only at its first colon and keeps "b:c.avi".
TEST_P(DocumentFileName, LastComponent) { EXPECT_EQ(document_file_name(GetParam().path), GetParam().expected); }

// A path that ends in a separator gives an empty name, not the directory's name, and a bare "-"
// passes through unchanged.
INSTANTIATE_TEST_SUITE_P(Rule, DocumentFileName,
                         ::testing::Values(NameCase{"windows_path", "C:\\clips\\in.avi", "in.avi"},
                                           NameCase{"colon_after_slash", "dir/a:b.avi", "b.avi"},
                                           NameCase{"colon_before_slash", "a:b/c.avi", "c.avi"},
                                           NameCase{"dash", "-", "-"}, NameCase{"plain", "plain.avi", "plain.avi"},
                                           NameCase{"absolute", "/abs/dir/x.jpg", "x.jpg"},
                                           NameCase{"two_colons", "a:b:c.avi", "b:c.avi"},
                                           NameCase{"backslash_then_slash", "dir\\sub/x.avi", "x.avi"},
                                           NameCase{"slash_then_backslash", "dir/sub\\x.avi", "x.avi"},
                                           NameCase{"trailing_slash", "dir/", ""}, NameCase{"empty", "", ""}),
                         testing_support::ByName());

// The frame carries time stamps but no feature values; pkt_dts is the field that the document
// prints under "dts".
FeatureFrame frame_at(int64_t pts, int64_t dts) {
  FeatureFrame f;
  f.pts = pts;
  f.pkt_dts = dts;
  return f;
}

// Stream 1 gets no frames, yet its "frames" array must still be printed, with the closing bracket
// on a line of its own.
TEST(ExportDocument, TwoStreamExampleByteForByte) {
  ExportDocument doc("input.avi", /*test_mode=*/true);
  doc.add_stream(0);
  doc.add_stream(1);
  for (int64_t t = 0; t < 2; ++t) {
    FeatureFrame f = frame_at(t, t);
    doc.add_frame(0, f);
  }
  // to_string stops at the closing brace, so the newline is added here, whereas write puts one at
  // the end of the file itself.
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
  // C requires a repositioning call between writing and reading the same stream; here it also
  // takes the read back to the first byte.
  std::rewind(f);
  char buf[256] = {0};
  const size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  EXPECT_EQ(std::string(buf, n),
            "{\n  \"quil_version\":\"quil-0.5.002\",\n  \"filename\":\"clip.avi\",\n  \"streams\":[\n  ]\n}\n");
}

// A frame entry holds "pts", "dts" and the frame's values in feature order,
// printed as json-c prints the same values (the oracle: their json-c trees
// with the compact row serializers), whether the document is built whole or
// streamed; the frame's values are released.
TEST(ExportDocument, FrameEntryPrintsValuesInFeatureOrderAsJsonC) {
  // Builds an equal frame on each call. Three are needed, for the oracle, the whole document and
  // the streamed one, because add_frame releases the values of the frame it is given.
  auto make_frame = [] {
    FeatureFrame f = frame_at(kNoPts, -3);
    auto mv = std::make_shared<fv::FeatureValue>(fv::VectorField{});
    auto& field = std::get<fv::VectorField>(*mv);
    field.reset(1, 2);
    // Only column 1 of the two is opened, so the row also covers a macroblock without a vector.
    EXPECT_TRUE(field.open(0, 0, 1, 1));
    *field.component(0, 0, 1, 0, 0) = -3;
    *field.component(0, 0, 1, 0, 1) = 7;
    // written counts per direction and is set by hand because the components are stored through
    // raw pointers. The second direction keeps no count, so prune drops it; the last check of this
    // test looks for "backward" to prove that.
    field.written[0] = 2;
    field.prune();
    // The vectors are stored before the info value, while the document has to print "info" first:
    // the order comes from the feature ids, not from the order of assignment.
    f.values[FEAT_MV] = mv;
    auto info = std::make_shared<fv::FeatureValue>(fv::InfoValue{"P/a", {}});
    std::get<fv::InfoValue>(*info).mb_type.reset(1, 2, 10);
    EXPECT_TRUE(std::get<fv::InfoValue>(*info).mb_type.set(0, 0, "i", 1));
    f.values[FEAT_INFO] = info;
    return f;
  };
  // The oracle.
  FeatureFrame o = make_frame();
  // root owns the whole tree. Adding a child to a json-c object or array hands over its reference,
  // so streams, st, frames and entry stay usable as plain pointers while root lives and must not
  // be freed separately.
  JsonPtr root(json_object_new_object());
  json_object_object_add(root.get(), "filename", json_object_new_string("x.m4v"));
  json_object* streams = json_object_new_array();
  json_object_object_add(root.get(), "streams", streams);
  json_object* st = json_object_new_object();
  json_object* frames = json_object_new_array();
  json_object_object_add(st, "frames", frames);
  json_object_array_add(streams, st);
  json_object* entry = json_object_new_object();
  json_object_object_add(entry, "pts", json_object_new_int64(kNoPts));
  json_object_object_add(entry, "dts", json_object_new_int64(-3));
  // json-c prints keys in the order they were added, so these two calls have to follow feature
  // order.
  json_object_object_add(entry, "info", to_json(*o.values[FEAT_INFO], schema::Family::Mpeg4, FEAT_INFO));
  json_object_object_add(entry, "mv", to_json(*o.values[FEAT_MV], schema::Family::Mpeg4, FEAT_MV));
  json_object_array_add(frames, entry);
  // The returned text belongs to root, hence the copy into a string.
  const std::string expected = json_object_to_json_string_ext(root.get(), JSON_C_TO_STRING_PRETTY);

  ExportDocument whole("x.m4v", true);
  whole.add_stream(0);
  whole.set_family(0, schema::Family::Mpeg4);
  FeatureFrame a = make_frame();
  whole.add_frame(0, a);
  // After add_frame no slot may still hold a value; a caller that needs the values afterwards has
  // to keep its own reference.
  for (const auto& v : a.values) EXPECT_EQ(v, nullptr);
  EXPECT_EQ(whole.to_string(), expected);

  std::FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  ExportDocument streamed("x.m4v", true);
  // Streaming is switched on before the first stream is added, so that the text can go to the file
  // as frames arrive; write on the same file then completes the document.
  ASSERT_EQ(streamed.stream_to(file), 0);
  streamed.add_stream(0);
  streamed.set_family(0, schema::Family::Mpeg4);
  FeatureFrame b = make_frame();
  streamed.add_frame(0, b);
  ASSERT_EQ(streamed.write(file), 0);
  std::rewind(file);
  // The buffer holds 4096 bytes. A longer document would be read only in part and fail the
  // comparison below.
  std::string text(1 << 12, '\0');
  text.resize(std::fread(text.data(), 1, text.size(), file));
  std::fclose(file);
  EXPECT_EQ(text, expected + "\n");
  EXPECT_EQ(text.find("backward"), std::string::npos) << text;
}

// An apply document indexed from a file holding `text`.
class AppliedText {
 public:
  // mkstemp replaces the X characters in place, so the name must be a writable array. The checks
  // are EXPECT and not ASSERT because a fatal assertion returns from its function, which a
  // constructor does not allow.
  explicit AppliedText(const std::string& text) {
    char name[] = "/tmp/zarvo-doc-XXXXXX";
    const int fd = mkstemp(name);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    close(fd);
    path_ = name;
  }
  // The file goes away with this object. The tests declare it ahead of their ApplyIndex, so it
  // outlives the index.
  ~AppliedText() { unlink(path_.c_str()); }
  // Loads the file as "data.json" would be: the path is named in warnings.
  int load(ApplyIndex& d, std::string* err) const { return d.load(path_, err); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

CodedPacket packet_of(int stream) {
  CodedPacket p;
  p.stream_index = stream;
  return p;
}

// The values of a packet's feature as the document writer prints them, or
// "-" when the packet has none.
std::string imported(const CodedPacket& p, FeatureId f) {
  // The dash cannot be confused with a printed value, since a feature prints as an object in
  // braces.
  if (!p.imports[f]) return "-";
  DocumentWriter w;
  w.feature(*p.imports[f], schema::Family::Mpeg12, f, 0);
  return std::string(w.text());
}

// Stream 0 holds four entries and stream 1 holds one. Calls for the two are interleaved to show
// that taking an entry from one does not move the other.
TEST(ApplyIndex, FramesAreConsumedInOrderOnePerPacketPerStream) {
  const AppliedText file(
      R"({"streams":[{"frames":[{"pts":0,"qscale":{"slice":[1]},"junk":2},{"mb":{"sizes":[4]},"q_dct":null},7,{}]},)"
      R"({"frames":[{"mb":{"sizes":[5]},"qscale":{"slice":[6]},"q_dct":{"data":[[[null]]]}}]}]})");
  ApplyIndex d;
  std::string err;
  ASSERT_EQ(file.load(d, &err), 0) << err;
  ASSERT_EQ(d.stream_count(), 2u);
  // Reading is set for stream 2 as well, although the file has only two, so its empty result below
  // comes from the absent entry and not from a stream that was never set up.
  for (int s = 0; s < 3; ++s) d.set_reading(s, schema::Family::Mpeg12, FeatureSet::all());
  // Checks every feature slot both ways: those in the set must be filled and the others null,
  // which also shows that "pts" and "junk" produce nothing.
  auto only = [](const CodedPacket& p, std::initializer_list<FeatureId> set) {
    for (int f = 0; f < FEAT_COUNT; ++f) {
      bool in = false;
      for (FeatureId g : set) in = in || g == f;
      EXPECT_EQ(p.imports[static_cast<size_t>(f)] != nullptr, in) << feature_name(f);
    }
  };

  CodedPacket p = packet_of(0);
  EXPECT_EQ(d.fill_packet(p), 0);
  EXPECT_EQ(imported(p, FEAT_QSCALE), "{\n  \"slice\":[ 1 ]\n}");
  only(p, {FEAT_QSCALE});
  d.packet_done(0);

  CodedPacket s1 = packet_of(1);
  EXPECT_EQ(d.fill_packet(s1), 0);  // stream 1 has its own cursor
  // The q_dct of this entry has a null as its only cell and still counts as a value, unlike the
  // entry of stream 0 whose q_dct is itself null.
  only(s1, {FEAT_Q_DCT, FEAT_QSCALE, FEAT_MB});
  EXPECT_EQ(imported(s1, FEAT_QSCALE), "{\n  \"slice\":[ 6 ]\n}");
  d.packet_done(1);

  // The packet still carries the qscale of the first entry, so fill_packet has to clear old
  // imports as well as set new ones.
  EXPECT_EQ(d.fill_packet(p), 0);  // second entry of stream 0: a null value gives no value
  only(p, {FEAT_MB});
  d.packet_done(0);

  EXPECT_EQ(d.fill_packet(p), 0);  // third entry is not an object
  only(p, {});
  EXPECT_EQ(d.fill_packet(p), 0);  // fourth: empty object
  EXPECT_EQ(d.fill_packet(p), 0);  // past the end
  only(p, {});

  EXPECT_EQ(d.fill_packet(s1), 0);  // stream 1 past the end
  only(s1, {});
  CodedPacket s2 = packet_of(2);
  EXPECT_EQ(d.fill_packet(s2), 0);  // no entry for stream 2
  only(s2, {});
}

struct MalformedCase {
  const char* name;
  const char* text;
  size_t streams;       // stream entries taken
  const char* warning;  // "%s" stands for the file's name
};

class ApplyIndexMalformed : public ::testing::TestWithParam<MalformedCase> {};

// A document of the wrong shape is not an error: load returns 0, logs a warning, and packets
// simply get no values. The capture has to exist before load for the warning to be seen.
TEST_P(ApplyIndexMalformed, WarnsAndTreatsMissingPartsAsNoEntries) {
  LogCapture cap;
  const AppliedText file(GetParam().text);
  ApplyIndex d;
  std::string err;
  ASSERT_EQ(file.load(d, &err), 0) << err;
  EXPECT_EQ(d.stream_count(), GetParam().streams);
  std::string warning = GetParam().warning;
  // The temporary name differs on each run, so it is put in here. Each warning must contain "%s",
  // or find returns npos and replace throws.
  warning.replace(warning.find("%s"), 2, file.path());
  EXPECT_TRUE(cap.has(kLogWarning, warning)) << cap.all();
  // No case has more than two stream entries, so stream 2 also covers a packet without any entry.
  for (int s = 0; s < 3; ++s) {
    d.set_reading(s, schema::Family::Mpeg12, FeatureSet::all());
    CodedPacket p = packet_of(s);
    EXPECT_EQ(d.fill_packet(p), 0);
    for (const auto* v : p.imports) EXPECT_EQ(v, nullptr);
  }
}

// An entry without a usable "frames" array still counts as a stream, so later entries keep their
// index: "frame_key_misspelt" gives 2 streams and the warning names entry 0.
INSTANTIATE_TEST_SUITE_P(
    Cases, ApplyIndexMalformed,
    ::testing::Values(
        MalformedCase{"array", "[1,2]", 0,
                      "The json file %s does not hold an object at its top level; no feature values are applied\n"},
        MalformedCase{"string", "\"streams\"", 0,
                      "The json file %s does not hold an object at its top level; no feature values are applied\n"},
        MalformedCase{"number", "-Infinity", 0,
                      "The json file %s does not hold an object at its top level; no feature values are applied\n"},
        MalformedCase{"no_streams", R"({"filename":"x"})", 0,
                      "The json file %s has no \"streams\" array; no feature values are applied\n"},
        MalformedCase{"streams_object", R"({"streams":{"frames":[]}})", 0,
                      "The json file %s has no \"streams\" array; no feature values are applied\n"},
        MalformedCase{"frame_key_misspelt", R"({"streams":[{"frame":[{"mv":[]}]},{"frames":[]}]})", 2,
                      "Stream entry 0 of the json file %s has no \"frames\" array; its packets carry no "
                      "feature values\n"},
        MalformedCase{"frames_object", R"({"streams":[{"frames":[]},{"frames":{"mv":[]}}]})", 2,
                      "Stream entry 1 of the json file %s has no \"frames\" array; its packets carry no "
                      "feature values\n"},
        MalformedCase{"stream_number", R"({"streams":[3]})", 1,
                      "Stream entry 0 of the json file %s has no \"frames\" array; its packets carry no "
                      "feature values\n"}),
    testing_support::ByName());

struct ParseErrorCase {
  const char* name;
  const char* text;
  const char* description;
};

class ApplyIndexParseError : public ::testing::TestWithParam<ParseErrorCase> {};

// json-c's descriptions of the faults, and the reader's own for a text
// after the document (with its byte offset, the byte-order mark counted).
TEST_P(ApplyIndexParseError, ReportsTokenizerDescription) {
  const AppliedText file(GetParam().text);
  ApplyIndex d;
  std::string err;
  EXPECT_EQ(file.load(d, &err), kErrInvalidData);
  EXPECT_EQ(err, GetParam().description);
}

// Offsets count bytes from the start of the file. In "text_after_comment" the mark takes bytes 0
// to 2, the braces 3 and 4, and the comment 6 to 9, which puts the x at 11. A root that is just
// null is reported like an empty text.
INSTANTIATE_TEST_SUITE_P(
    Cases, ApplyIndexParseError,
    ::testing::Values(
        ParseErrorCase{"empty", "", "unexpected end of data"},
        ParseErrorCase{"unterminated", "{\"streams\":[", "unexpected end of data"},
        ParseErrorCase{"lone_close", "}", "unexpected character"},
        ParseErrorCase{"missing_colon", "{\"a\" 1}", "object property name separator ':' expected"},
        ParseErrorCase{"missing_comma_in_object", "{\"a\":1 2}", "object value separator ',' expected"},
        ParseErrorCase{"missing_comma_in_array", "[1 2]", "array value separator ',' expected"},
        ParseErrorCase{"unquoted_name", "{a:1}", "quoted object property name expected"},
        ParseErrorCase{"bad_number", "[1.2.3]", "number expected"},
        ParseErrorCase{"bad_true", "[tru]", "boolean expected"}, ParseErrorCase{"bad_null", "[nil]", "null expected"},
        ParseErrorCase{"bad_escape", "[\"\\x\"]", "invalid string sequence"},
        ParseErrorCase{"bad_comment", "[1 /x]", "expected comment"},
        ParseErrorCase{"null_root", "null", "unexpected end of data"},
        ParseErrorCase{"byte_order_mark_only", "\xEF\xBB\xBF", "unexpected end of data"},
        ParseErrorCase{"space_before_byte_order_mark", " \xEF\xBB\xBF{}", "unexpected character"},
        ParseErrorCase{"text_after_document", "{\"streams\":[]}\n}", "text after the document at byte offset 15"},
        ParseErrorCase{"text_after_comment", "\xEF\xBB\xBF{} /**/ x", "text after the document at byte offset 11"},
        ParseErrorCase{"comma_after_line_comment", "[] //\n,", "text after the document at byte offset 6"}),
    testing_support::ByName());

// A byte-order mark before the root value is skipped: the document reads as
// without it.
TEST(ApplyIndex, ByteOrderMarkIsSkipped) {
  // The mark sits in an ordinary literal because a raw one would keep its escapes as plain
  // characters; the compiler joins the two.
  const AppliedText file(
      "\xEF\xBB\xBF"
      R"({"streams":[{"frames":[{"qscale":{"slice":[9]}}]}]})");
  ApplyIndex d;
  std::string err;
  ASSERT_EQ(file.load(d, &err), 0) << err;
  d.set_reading(0, schema::Family::Mpeg12, {FEAT_QSCALE});
  CodedPacket p = packet_of(0);
  EXPECT_EQ(d.fill_packet(p), 0);
  EXPECT_EQ(imported(p, FEAT_QSCALE), "{\n  \"slice\":[ 9 ]\n}");
}

// A file that cannot be opened also gives a negative result, but a different one from
// kErrInvalidData, so callers can tell it from bad JSON.
TEST(ApplyIndex, MissingFileIsNotAParseError) {
  ApplyIndex d;
  std::string err;
  const int ret = d.load("/tmp/zarvo-no-such-document.json", &err);
  EXPECT_LT(ret, 0);
  EXPECT_NE(ret, kErrInvalidData);
}

}  // namespace
}  // namespace zarvo
