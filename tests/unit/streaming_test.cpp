// Documents written while they are built and read entry by entry must behave
// exactly as the whole-document forms: the streamed export has the bytes of
// json-c's pretty print of the whole document, and the indexed apply hands
// every packet the values the whole parsed document hands it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>

#include "codec/codec.h"
#include "codec/glitch/features.h"
#include "container/format.h"
#include "container/rewriter.h"
#include "frontend/apply_index.h"
#include "frontend/document.h"
#include "frontend/document_reader.h"
#include "frontend/packet_loop.h"
#include "log_capture.h"
#include "tests/support/json.h"
#include "tests/support/json_c_document.h"
#include "tests/support/json_grid.h"
#include "util/error.h"

namespace zarvo {
namespace {

namespace fs = std::filesystem;
using testing_support::JsonCDocument;
using testing_support::LogCapture;

const std::string kFixtures = ZARVO_FIXTURES;

std::string read_file(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

void write_file(const fs::path& p, const std::string& s) {
  std::ofstream f(p, std::ios::binary);
  f << s;
}

fs::path temp_path(const std::string& name) {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string base = std::string(info->test_suite_name()) + "_" + info->name() + "_" + name;
  for (char& c : base)
    if (c == '/') c = '_';
  // The process id keeps runs of the same test apart (ctest runs in parallel).
  return fs::temp_directory_path() / ("zarvo_streaming_" + std::to_string(::getpid()) + "_" + base);
}

FeatureSet set_of(const std::vector<int>& features) {
  FeatureSet s;
  for (int f : features) s.add(f);
  return s;
}

// The decode run of the front end, with the document and the apply source
// chosen by the caller: export when `doc` is set, apply when `fill` is set,
// an output file when `output` is not empty.
struct LoopHooks {
  ExportDocument* doc = nullptr;
  std::function<void(CodedPacket&)> fill;
  std::function<void(int)> done;
  std::function<void(size_t, const DecoderContext&)> opened;
};

void decode_loop(const std::string& input, const std::vector<int>& features, const std::string& output,
                 const LoopHooks& h) {
  InputContext ic;
  Rewriter* q = nullptr;
  if (!output.empty()) {
    ASSERT_GE(output_open(&q, &ic, output), 0);
  }
  ASSERT_GE(format_open_input(ic, input), 0) << input;
  ASSERT_GE(format_find_stream_info(ic), 0);
  std::vector<std::unique_ptr<DecoderContext>> contexts(ic.streams.size());
  for (size_t i = 0; i < ic.streams.size(); ++i) {
    if (h.doc) h.doc->add_stream(i);
    const CodecEntry* dec = find_decoder(ic.streams[i]->codecpar.codec_id);
    if (!dec || !(dec->capabilities & kCodecCapGlitch)) continue;
    auto ctx = codec_alloc_context(dec);
    codec_parameters_to_context(*ctx, ic.streams[i]->codecpar);
    if (h.doc) ctx->glitch_masks.exports = set_of(features);
    if (h.fill) ctx->glitch_masks.imports = ctx->glitch_masks.applies = set_of(features);
    ctx->glitch_masks.rewrite = q != nullptr;
    if (codec_open(*ctx, {{"thread_type", "frame"}}) < 0) continue;
    // Typed values print by their codec family's schema, as in a run.
    schema::Family family = schema::Family::Mpeg12;
    if (h.doc && schema::family_of(ctx->codec_id, &family)) h.doc->set_family(i, family);
    if (h.opened) h.opened(i, *ctx);
    contexts[i] = std::move(ctx);
  }
  for (size_t i = 0; i < contexts.size(); ++i)
    if (!contexts[i] && h.doc) h.doc->close_stream(i);
  CodedPacket pkt;
  FeatureFrame frame;
  while (format_read_frame(ic, pkt) >= 0) {
    const int si = pkt.stream_index;
    if (si < 0 || static_cast<size_t>(si) >= contexts.size() || !contexts[si]) {
      pkt.unref();
      continue;
    }
    pkt.clear_features();
    if (h.fill) h.fill(pkt);
    ASSERT_GE(glitch_decode(q, *contexts[si], frame, &pkt, static_cast<size_t>(si), h.doc), 0);
    pkt.unref();
    if (h.done) h.done(si);
  }
  for (size_t i = 0; i < contexts.size(); ++i)
    if (contexts[i]) (void)glitch_decode(q, *contexts[i], frame, nullptr, i, h.doc);
  if (q) {
    (void)output_finalize(q);
    EXPECT_EQ(output_close(q), 0);
    EXPECT_EQ(output_commit(q), 0);
    output_free(&q);
    ic.rewriter = nullptr;
  }
  contexts.clear();
  format_close_input(ic);
}

// The document of an export run: whole (json-c's pretty print of the built
// document) or streamed to a file.
std::string export_document(const std::string& input, const std::vector<int>& features, bool streamed,
                            const fs::path& file) {
  ExportDocument doc(input, /*test_mode=*/false);
  std::FILE* f = nullptr;
  if (streamed) {
    f = std::fopen(file.c_str(), "wb");
    EXPECT_NE(f, nullptr);
    EXPECT_EQ(doc.stream_to(f), 0);
  }
  LoopHooks h;
  h.doc = &doc;
  decode_loop(input, features, "", h);
  if (!streamed) return doc.to_string() + "\n";
  EXPECT_EQ(doc.write(f), 0);
  std::fclose(f);
  return read_file(file);
}

struct FixtureCase {
  const char* file;
  std::vector<int> features;
  bool decoded = true;  // some stream has a glitch-capable decoder
};

std::string case_name(const ::testing::TestParamInfo<FixtureCase>& info) {
  std::string n = info.param.file;
  for (int f : info.param.features) n += std::string("_") + feature_name(f);
  for (char& c : n)
    if (!isalnum(static_cast<unsigned char>(c))) c = '_';
  return n;
}

const std::vector<FixtureCase> kFixtureCases = {
    // Video and an audio stream whose entry stays empty.
    {"avi/mjpeg_pcm.avi", {FEAT_Q_DCT, FEAT_DQT, FEAT_DHT}},
    {"avi/mjpeg_pcm.avi", {FEAT_Q_DC}},
    // An empty audio entry first, then two video streams whose entries
    // interleave in time.
    {"stream/pcm_two_mjpeg.avi", {FEAT_Q_DC, FEAT_DQT}},
    {"stream/pcm_two_mjpeg.avi", {}},
    {"jpeg/progressive.jpg", {FEAT_Q_DCT, FEAT_DQT, FEAT_DHT}},
    {"jpeg/multiscan.jpg", {FEAT_Q_DC, FEAT_DHT}},
    // One entry of 3.4 MB: streamed in pieces of the writer's buffer.
    {"jpeg/wide.jpg", {FEAT_Q_DCT}},
    {"mpeg12/ipb.m2v", {FEAT_INFO, FEAT_Q_DCT, FEAT_MV, FEAT_QSCALE, FEAT_MB}},
    {"mpeg12/interlaced.m2v", {FEAT_MV, FEAT_QSCALE}},
    {"mpeg12/ipb.m1v", {FEAT_INFO, FEAT_MV}},
    {"mpeg4/bframes.m4v", {FEAT_INFO, FEAT_MV}},
    {"h263/h263_sqcif_4mv_gob.avi", {FEAT_INFO, FEAT_MV}},
    // No glitch-capable decoder: the document holds one empty entry per stream.
    {"cli/pcm_only.avi", {FEAT_INFO}, false},
};

class StreamedExport : public ::testing::TestWithParam<FixtureCase> {};

TEST_P(StreamedExport, EqualsPrettyPrintOfWholeDocument) {
  LogCapture quiet;
  const std::string input = kFixtures + "/" + GetParam().file;
  const std::string whole = export_document(input, GetParam().features, false, {});
  const fs::path file = temp_path("export.json");
  const std::string streamed = export_document(input, GetParam().features, true, file);
  fs::remove(file);
  // Every selected feature made it into the document.
  if (GetParam().decoded) {
    EXPECT_NE(whole.find("\"pts\":"), std::string::npos);
    for (int f : GetParam().features)
      EXPECT_NE(whole.find(std::string("\"") + feature_name(f) + "\":"), std::string::npos) << feature_name(f);
  }
  EXPECT_EQ(streamed, whole);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, StreamedExport, ::testing::ValuesIn(kFixtureCases), case_name);

// Frame values of every shape a decoder hands over: compact rows of each
// form, nulls, strings that need escaping, directions left out.
FeatureFrame shaped_frame(int stream, int n) {
  FeatureFrame f;
  f.pts = n * 3 + stream;
  f.pkt_dts = n % 2 ? kNoPts : n;
  if ((n + stream) % 3 == 0) return f;  // timestamps only
  fv::InfoValue info;
  info.pict_type = "a/b\t\"c\"";
  info.mb_type.reset(2, 2, 7);
  info.mb_type.set(1, 0, "I\x01", 2);
  f.values[FEAT_INFO] = std::make_shared<fv::FeatureValue>(std::move(info));
  fv::CoefValue q;
  q.scan.push_back(std::make_unique<fv::CoefScan>());
  const fv::PlaneShape planes[2] = {{2, 4, 2, 2}, {1, 2, 1, 1}};
  q.scan[0]->data.reset(2, 64, planes);
  q.scan[0]->data.put(q.scan[0]->data.cell(0, 0, 1))[1] = -1023;
  q.scan[0]->data.put(q.scan[0]->data.cell(1, 0, 1))[0] = 2047;
  f.values[FEAT_Q_DCT] = std::make_shared<fv::FeatureValue>(std::move(q));
  fv::VectorField mv;
  mv.reset(1, 2);
  mv.open(0, 0, 1, 2);
  *mv.component(0, 0, 1, 1, 0) = -3;
  *mv.component(0, 0, 1, 1, 1) = n;
  mv.written[0] = 2;
  mv.prune();
  f.values[FEAT_MV] = std::make_shared<fv::FeatureValue>(std::move(mv));
  fv::QscaleValue qs;
  qs.slice.v = {4, fv::kNone};
  const fv::PlaneShape row{1, 3, 1, 1};
  qs.mb.reset(1, 1, &row);
  *qs.mb.put(2) = 31;
  qs.has_mb = n % 2 == 0;
  f.values[FEAT_QSCALE] = std::make_shared<fv::FeatureValue>(std::move(qs));
  return f;
}

struct InterleaveCase {
  const char* name;
  std::vector<size_t> streams;  // declared stream indices (gaps print as null)
  std::vector<size_t> closed;   // streams without a decoder
  std::vector<int> events;      // stream of each returned frame, in time
};

class StreamedInterleave : public ::testing::TestWithParam<InterleaveCase> {};

TEST_P(StreamedInterleave, EqualsPrettyPrintOfWholeDocument) {
  const InterleaveCase& c = GetParam();
  for (bool test_mode : {false, true}) {
    ExportDocument whole("dir/in.avi", test_mode);
    ExportDocument streamed("dir/in.avi", test_mode);
    const fs::path file = temp_path("interleave.json");
    std::FILE* f = std::fopen(file.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(streamed.stream_to(f), 0);
    for (size_t s : c.streams) {
      whole.add_stream(s);
      streamed.add_stream(s);
    }
    for (size_t s : c.closed) streamed.close_stream(s);
    std::map<int, int> count;
    for (int s : c.events) {
      FeatureFrame a = shaped_frame(s, count[s]);
      FeatureFrame b = shaped_frame(s, count[s]++);
      whole.add_frame(static_cast<size_t>(s), a);
      streamed.add_frame(static_cast<size_t>(s), b);
    }
    ASSERT_EQ(streamed.write(f), 0);
    std::fclose(f);
    EXPECT_EQ(read_file(file), whole.to_string() + "\n") << c.name << (test_mode ? " (test mode)" : "");
    fs::remove(file);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StreamedInterleave,
    ::testing::Values(InterleaveCase{"NoStreams", {}, {}, {}}, InterleaveCase{"OneEmptyStream", {0}, {}, {}},
                      InterleaveCase{"OneStream", {0}, {}, {0, 0, 0, 0}},
                      InterleaveCase{"LaterStreamsSpooled", {0, 1, 2}, {}, {1, 0, 2, 2, 1, 0, 1, 2}},
                      InterleaveCase{"ClosedFirstStreamThenDirect", {0, 1, 2}, {0}, {2, 1, 1, 2, 1}},
                      InterleaveCase{"SpoolThenDirectAfterClose", {0, 1}, {}, {1, 1, 1}},
                      InterleaveCase{"GapPrintsNull", {0, 2}, {}, {2, 0, 2}},
                      InterleaveCase{"OnlyLastStreamHasFrames", {0, 1, 2}, {0, 1}, {2, 2}}),
    [](const auto& info) { return std::string(info.param.name); });

// --- apply ---

// The imported values of the packets of streams 0..3, in a fixed
// interleaving, as a reader hands them out: streams 0, 1 and 2 read in the
// schemas of JPEG, MPEG-1/2 and MPEG-4, stream 3 in MPEG-1/2's. The json-c
// oracle reads json-c's print of the entry it finds, so both agree when every
// packet gets the entry json-c finds for it.
schema::Family family_of_stream(int s) {
  return s == 0 ? schema::Family::Jpeg : s == 2 ? schema::Family::Mpeg4 : schema::Family::Mpeg12;
}

template <class Reader>
std::vector<std::string> handed_out(Reader& r, bool indexed) {
  std::vector<std::string> out;
  CodedPacket pkt;
  if constexpr (requires { r.packet_done(0); }) {
    for (int s = 0; s < 4; ++s) r.set_reading(s, family_of_stream(s), FeatureSet::all());
  }
  for (int i = 0; i < 24; ++i) {
    pkt.stream_index = (i * 7) % 4;
    const schema::Family family = family_of_stream(pkt.stream_index);
    if constexpr (requires { r.packet_done(0); })
      (void)r.fill_packet(pkt);
    else
      (void)r.fill_packet(pkt, family, FeatureSet::all());
    out.push_back(std::to_string(pkt.stream_index) + ":" + testing_support::printed_imports(pkt, family));
    if constexpr (requires { r.packet_done(0); }) {
      if (indexed) r.packet_done(pkt.stream_index);
    }
  }
  return out;
}

struct ApplyTextCase {
  const char* name;
  const char* text;
  // Where the reader departs from json-c on purpose: the description it
  // gives instead of json-c's result.
  const char* departure = nullptr;
};

class IndexedApply : public ::testing::TestWithParam<ApplyTextCase> {};

TEST_P(IndexedApply, HandsOutWhatTheWholeDocumentHandsOut) {
  const std::string text = GetParam().text;
  const fs::path file = temp_path("apply.json");
  write_file(file, text);

  JsonCDocument whole;
  std::string whole_err;
  std::vector<LogCapture::Line> whole_log;
  int whole_ret;
  {
    LogCapture log;
    whole_ret = whole.parse(text, file.string(), &whole_err);
    whole_log = log.lines();
  }
  ApplyIndex index;
  std::string index_err;
  int index_ret;
  std::vector<std::string> index_warnings;
  {
    LogCapture log;
    index_ret = index.load(file.string(), &index_err);
    for (const auto& l : log.lines())
      if (l.level <= kLogInfo) index_warnings.push_back(l.text);
  }
  fs::remove(file);
  if (GetParam().departure) {
    EXPECT_EQ(index_ret, kErrInvalidData);
    EXPECT_EQ(index_err, GetParam().departure);
    return;
  }
  // The same warnings (the index may add verbose notes).
  std::vector<std::string> whole_warnings;
  for (const auto& l : whole_log)
    if (l.level <= kLogInfo) whole_warnings.push_back(l.text);
  EXPECT_EQ(index_warnings, whole_warnings);
  ASSERT_EQ(index_ret < 0, whole_ret < 0) << index_err << " / " << whole_err;
  if (whole_ret < 0) {
    EXPECT_EQ(index_ret, kErrInvalidData);
    EXPECT_EQ(index_err, whole_err);
    return;
  }
  EXPECT_EQ(index.stream_count(), whole.stream_count());
  EXPECT_EQ(handed_out(index, true), handed_out(whole, false));
}

INSTANTIATE_TEST_SUITE_P(
    Texts, IndexedApply,
    ::testing::Values(
        ApplyTextCase{"MissingEntriesNullsNonObjectsExtraKeys",
                      R"({"quil_version":"x","streams":[{"frames":[{"pts":0,"mv":[1],"junk":2},{"info":{"a":1},)"
                      R"("q_dc":null},7,null,[1],{},{"dht":"s"}]},{"frames":[{"qscale":[[1,2]],"extra":{"mv":3}}]},)"
                      R"({"frames":[]}]})"},
        ApplyTextCase{"DuplicateKeysLastWins",
                      R"({"streams":[{"frames":[{"mv":1}]}],"streams":[{"frames":[{"mv":2},{"mv":3,"mv":4}],)"
                      R"("frames":[{"info":5}]}]})"},
        ApplyTextCase{"EscapedKeysAndZeroCharacter",
                      R"({"str\u0065ams":[{"fr\u0061mes":[{"m\u0076":1}]},{"frames\u0000x":[{"mv":2}]}]})"},
        ApplyTextCase{"CommentsTrailingCommasQuotesLiterals",
                      "/* head */ {'streams' : [ // one\n {\"frames\":[{\"mv\":[1,2,],\"info\":TRUE,"
                      "\"q_dct\":NaN, 'qscale':-Infinity, \"dqt\":'it''s',},{\"mv\":1.5e3},],},/**/],}/* tail"},
        ApplyTextCase{"StringsWithBracketsAndEscapes",
                      R"({"streams":[{"frames":[{"info":"]}\"\\[{","mv":"\ud800\u0041\/"},{"info":"'"}]}]})"},
        // Text after the root value is refused (json-c stops reading there).
        ApplyTextCase{"TrailingTextAfterRoot", R"({"streams":[{"frames":[{"mv":1}]}]} ] {"x")",
                      "text after the document at byte offset 36"},
        ApplyTextCase{"TrailingTextAfterScalarRoot", "5x", "text after the document at byte offset 1"},
        ApplyTextCase{"CommentsAfterRoot", "{\"streams\":[]} /* a */ // b\n\t/* open"},
        ApplyTextCase{"RootArray", R"([{"frames":[{"mv":1}]}])"}, ApplyTextCase{"RootNumber", "5"},
        ApplyTextCase{"RootString", "\"streams\""}, ApplyTextCase{"NoStreams", R"({"frames":[{"mv":1}]})"},
        ApplyTextCase{"StreamsNotArray", R"({"streams":{"frames":[]}})"},
        ApplyTextCase{"StreamEntryShapes", R"({"streams":[3,{"frames":{}},{},{"frames":[{"mv":9}]}]})"},
        ApplyTextCase{"NumberForms",
                      R"({"streams":[{"frames":[{"mv":[01,-0,1.,1e,2.-,-.5,1E+2,99999999999999999999]}]}]})"},
        // A text ending in a comment inside the root value has ended early
        // (json-c returns the inner value before the comment instead).
        ApplyTextCase{"UnterminatedCommentAfterNumber", "[1/*c", "unexpected end of data"},
        ApplyTextCase{"UnterminatedCommentAfterEntry", R"({"streams":[{"frames":[{"mv":1}//)",
                      "unexpected end of data"},
        ApplyTextCase{"UnterminatedCommentInEntry", R"({"streams":[{"frames":[{"mv":1/*)", "unexpected end of data"},
        ApplyTextCase{"Empty", ""}, ApplyTextCase{"NullRoot", "null"},
        ApplyTextCase{"Truncated", R"({"streams":[{"frames":[{"mv":[1,2)"},
        ApplyTextCase{"BadEscape", R"({"streams":[{"frames":[{"mv":"\x"}]}]})"},
        ApplyTextCase{"MissingSeparator", R"({"streams":[{"frames":[{"mv":1} {"mv":2}]}]})"},
        ApplyTextCase{"BadNumberInLaterEntry", R"({"streams":[{"frames":[{"mv":1},{"mv":[1,2]},{"mv":1.2.3}]}]})"},
        ApplyTextCase{"UnquotedKey", R"({"streams":[{"frames":[{mv:1}]}]})"},
        ApplyTextCase{"CommentNotClosedByTwoStars", R"({"streams":[/*c**/{"frames":[]}]})"},
        ApplyTextCase{"ScalarTooDeep",
                      R"({"streams":[{"frames":[{"mv":[[[[[[[[[[[[[[[[[[[[[[[[[[[1]]]]]]]]]]]]]]]]]]]]]]]]]]]}]}]})"},
        ApplyTextCase{"ListTooDeep",
                      R"({"streams":[{"frames":[{"mv":[[[[[[[[[[[[[[[[[[[[[[[[[[[[]]]]]]]]]]]]]]]]]]]]]]]]]]]]}]}]})"},
        ApplyTextCase{"DeepestScalar",
                      R"({"streams":[{"frames":[{"mv":[[[[[[[[[[[[[[[[[[[[[[[[[[1]]]]]]]]]]]]]]]]]]]]]]]]]]}]}]})"},
        ApplyTextCase{"DeepestList",
                      R"({"streams":[{"frames":[{"mv":[[[[[[[[[[[[[[[[[[[[[[[[[[[]]]]]]]]]]]]]]]]]]]]]]]]]]]}]}]})"},
        ApplyTextCase{"SlashAfterRoot", R"({"streams":[]} /)", "text after the document at byte offset 15"},
        ApplyTextCase{"NumberRunsJsonCStopsIn", R"({"streams":[{"frames":[{"mv":[1.-,2.+e,-.5e+]}]}]})"},
        ApplyTextCase{"NumberRunJsonCRefuses", R"({"streams":[{"frames":[{"mv":[1.+0]}]}]})"},
        ApplyTextCase{"NumberEndedByLetter", R"({"streams":[{"frames":[{"mv":[1x]}]}]})"},
        ApplyTextCase{"NumberEndedByInfinityLetter", R"({"streams":[{"frames":[{"mv":[1I]}]}]})"},
        ApplyTextCase{"BadLiterals", R"({"streams":[{"frames":[{"mv":[nul]}]}]})"},
        ApplyTextCase{"BadLiteralNaN", R"({"streams":[{"frames":[{"mv":[Nax]}]}]})"},
        ApplyTextCase{"BadLiteralInfinity", R"({"streams":[{"frames":[{"mv":[-Infinit]}]}]})"},
        ApplyTextCase{
            "KeyWithoutValueTooDeep",
            R"({"streams":[{"frames":[{"mv":[[[[[[[[[[[[[[[[[[[[[[[[[[{"a":x}]]]]]]]]]]]]]]]]]]]]]]]]]]}]}]})"},
        ApplyTextCase{"BadHexEscape", R"({"streams":[{"frames":[{"mv":"\u12g4"}]}]})"},
        ApplyTextCase{"SlashEndsInsideEntry", R"({"streams":[{"frames":[{"mv":1/)"},
        ApplyTextCase{"NullRootWithText", "null x"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(IndexedApply, ZeroByteEndsTheText) {
  const fs::path file = temp_path("nul.json");
  const std::string inside = std::string(R"({"streams":[{"frames":[{"mv":"a)") + '\0' + R"("}]}]})";
  const std::string after = std::string(R"({"streams":[{"frames":[{"mv":1}]}]})") + '\0' + "junk";
  const std::string in_comment = std::string(R"({"streams":[{"frames":[{"mv":1}]}]} /* c)") + '\0' + "junk";
  for (const std::string& text : {inside, after, in_comment}) {
    write_file(file, text);
    JsonCDocument whole;
    std::string we, ie;
    const int wr = whole.parse(text, "x", &we);
    ApplyIndex index;
    const int ir = index.load(file.string(), &ie);
    EXPECT_EQ(ir < 0, wr < 0);
    EXPECT_EQ(ie, we);
    if (wr == 0) {
      EXPECT_EQ(handed_out(index, true), handed_out(whole, false));
    }
  }
  fs::remove(file);
}

// An entry of several megabytes is read through a window of the file (its
// pages dropped behind the reader): the values are those of the text read
// whole, the refusals near its end included, and the entry after it reads
// as well.
TEST(IndexedApply, LargeEntriesReadLikeSmallOnes) {
  std::string big = R"({"q_dct":{"data":[[)";
  for (int r = 0; r < 400; ++r) {
    big += r ? ",[" : "[";
    for (int c = 0; c < 60; ++c) {
      big += c ? ",[" : "[";
      for (int k = 0; k < 64; ++k) big += (k ? ", " : "") + std::to_string((r * 7 + c * 3 + k) % 41 - 20);
      big += "]";
    }
    big += "]";
  }
  big += R"(],[[null,[1,"x"]]],[]]}})";
  ASSERT_GT(big.size(), 4u << 20);
  const fs::path file = temp_path("large.json");
  write_file(file, R"({"streams":[{"frames":[)" + big + R"(,{"q_dct":{"data":[[[null]]]}}]}]})");
  ApplyIndex index;
  std::string err;
  ASSERT_EQ(index.load(file.string(), &err), 0) << err;
  index.set_reading(0, schema::Family::Mpeg12, {FEAT_Q_DCT});
  CodedPacket pkt;
  pkt.stream_index = 0;
  LogCapture log;
  ASSERT_EQ(index.fill_packet(pkt), 0);
  EntryValues whole;
  ASSERT_EQ(read_frame_entry(big, schema::Family::Mpeg12, {FEAT_Q_DCT}, &whole, &err), 0) << err;
  const auto* got = std::get_if<fv::CoefValue>(pkt.imports[FEAT_Q_DCT]);
  const auto& want = std::get<fv::CoefValue>(whole.features[FEAT_Q_DCT]);
  ASSERT_NE(got, nullptr);
  ASSERT_EQ(got->scan.size(), 1u);
  const fv::IntGrid& g = got->scan[0]->data;
  const fv::IntGrid& w = want.scan[0]->data;
  ASSERT_EQ(g.cells(), w.cells());
  EXPECT_EQ(g.plane(0).rows, 400);
  EXPECT_EQ(g.plane(0).cols, 60);
  for (int64_t i = 0; i < g.cells(); ++i) {
    ASSERT_EQ(g.at(i) == nullptr, w.at(i) == nullptr) << i;
    if (g.at(i)) {
      ASSERT_TRUE(std::equal(g.at(i), g.at(i) + 64, w.at(i))) << i;
    }
  }
  EXPECT_EQ(g.at(g.cell(0, 399, 59))[63], (399 * 7 + 59 * 3 + 63) % 41 - 20);
  // The block of two numbers in plane 1, near the end of the text: its
  // string, then its length.
  ASSERT_EQ(log.lines().size(), 1u) << log.all();
  EXPECT_EQ(log.lines()[0].text,
            "Frame entry 0 of stream 0: 2 q_dct values were refused, the first at plane 1, row 0, column 1, "
            "coefficient 1 (not an integer); the stream's own values are kept there\n");
  index.packet_done(0);
  ASSERT_EQ(index.fill_packet(pkt), 0);
  const auto* next = std::get_if<fv::CoefValue>(pkt.imports[FEAT_Q_DCT]);
  ASSERT_NE(next, nullptr);
  EXPECT_EQ(next->scan[0]->data.cells(), 1);
  fs::remove(file);
}

// A document through a pipe is spooled to a temporary file and indexed like
// a file; when no temporary file can be made, the load fails as a file that
// cannot be read (not as a parse error), and the pipe is not left waiting.
TEST(IndexedApply, PipeIsSpooledOrTheLoadFails) {
  const std::string text = R"({"streams":[{"frames":[{"mv":1}]}]} )";
  const fs::path fifo = temp_path("spool.fifo");
  const char* old_tmp = std::getenv("TMPDIR");
  const std::string saved = old_tmp ? old_tmp : "";
  // The writer may find the pipe closed by the failed load.
  void (*old_pipe)(int) = std::signal(SIGPIPE, SIG_IGN);
  for (bool room : {true, false}) {
    fs::remove(fifo);
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    if (!room) setenv("TMPDIR", "/nonexistent-zarvo-dir", 1);
    std::thread writer([&] { write_file(fifo, text); });
    ApplyIndex index;
    std::string err;
    const int ret = index.load(fifo.string(), &err);
    writer.join();
    if (old_tmp)
      setenv("TMPDIR", saved.c_str(), 1);
    else
      unsetenv("TMPDIR");
    if (room) {
      EXPECT_EQ(ret, 0) << err;
      EXPECT_TRUE(index.spooled());
      EXPECT_EQ(index.stream_count(), 1u);
    } else {
      EXPECT_LT(ret, 0);
      EXPECT_NE(ret, kErrInvalidData);
    }
  }
  std::signal(SIGPIPE, old_pipe);
  fs::remove(fifo);
}

// Features a decoder reads typed come as typed values, from an indexed file
// and from one read whole (a pipe) alike; a refused element is named once per
// entry and feature, and the entry stays alive while the stream holds it.
TEST(IndexedApply, TypedValuesForTheDecodersTypedFeatures) {
  const fs::path file = temp_path("typed.json");
  write_file(file, R"({"streams":[{"frames":[{"mv":{"forward":[[[1,2],[3,true]]]},"info":{"pict_type":"P"}},)"
                   R"({"mv":null},{"mv":{"backward":[[null,[5,"x"],[6,-7]]]}}]}]})");
  auto mv_at = [](const CodedPacket& p, int d, int c, int k) -> int32_t {
    const auto* v = std::get_if<fv::VectorField>(p.imports[FEAT_MV]);
    if (!v) return -999;
    const int32_t* x = v->component(d, 0, c, 0, k);
    return x ? *x : -998;
  };
  const std::string text = read_file(file);
  const fs::path fifo = temp_path("typed.fifo");
  for (bool through_pipe : {false, true}) {
    ApplyIndex index;
    std::string err;
    if (through_pipe) {
      fs::remove(fifo);
      ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
      std::thread writer([&] { write_file(fifo, text); });
      const int ret = index.load(fifo.string(), &err);
      writer.join();
      ASSERT_EQ(ret, 0) << err;
      ASSERT_TRUE(index.spooled());
    } else {
      ASSERT_EQ(index.load(file.string(), &err), 0) << err;
    }
    index.set_reading(0, schema::Family::Mpeg12, {FEAT_MV});
    index.set_hold(0, 1);
    CodedPacket pkt;
    pkt.stream_index = 0;
    std::vector<LogCapture::Line> lines;
    {
      LogCapture log;
      ASSERT_EQ(index.fill_packet(pkt), 0);
      const fv::FeatureValue* first = pkt.imports[FEAT_MV];
      EXPECT_EQ(pkt.imports[FEAT_INFO], nullptr);  // not read typed
      EXPECT_EQ(mv_at(pkt, 0, 0, 0), 1);
      EXPECT_EQ(mv_at(pkt, 0, 0, 1), 2);
      EXPECT_EQ(mv_at(pkt, 0, 1, 0), fv::kNone);  // a pair with a wrong element is kept whole
      EXPECT_EQ(mv_at(pkt, 0, 1, 1), fv::kNone);
      index.packet_done(0);
      ASSERT_EQ(index.fill_packet(pkt), 0);  // held: the first entry's values are still there
      EXPECT_EQ(pkt.imports[FEAT_MV], nullptr);
      EXPECT_TRUE(std::holds_alternative<fv::VectorField>(*first));
      index.packet_done(0);
      ASSERT_EQ(index.fill_packet(pkt), 0);
      EXPECT_EQ(mv_at(pkt, 1, 1, 0), fv::kNone);
      EXPECT_EQ(mv_at(pkt, 1, 2, 1), -7);
      lines = log.lines();
    }
    std::vector<std::string> warnings;
    for (const auto& l : lines)
      if (l.level == kLogWarning) warnings.push_back(l.text);
    ASSERT_EQ(warnings.size(), 2u);
    EXPECT_EQ(warnings[0],
              "Frame entry 0 of stream 0: 1 mv value was refused at forward vectors, row 0, column 1 (not an "
              "integer); the stream's own value is kept there\n");
    EXPECT_EQ(warnings[1],
              "Frame entry 2 of stream 0: 1 mv value was refused at backward vectors, row 0, column 1 (not an "
              "integer); the stream's own value is kept there\n");
  }
  fs::remove(file);
  fs::remove(fifo);
}

// Apply runs on the fixtures with an edited document (values changed, entries
// made null or non-objects, extra keys, the last entries missing): the output
// from the indexed reader equals the output from the whole document.
void edit_values(json_object* o, int& counter) {
  if (json_object_is_type(o, json_type_array)) {
    for (size_t i = 0; i < json_object_array_length(o); ++i) {
      json_object* e = json_object_array_get_idx(o, i);
      if (json_object_is_type(e, json_type_int)) {
        if (++counter % 9 == 0) json_object_array_put_idx(o, i, json_object_new_int(json_object_get_int(e) + 1));
      } else {
        edit_values(e, counter);
      }
    }
  } else if (json_object_is_type(o, json_type_object)) {
    json_object_object_foreach(o, key, value) {
      (void)key;
      edit_values(value, counter);
    }
  }
}

// The run's use of an apply document: each decoder's imported features read
// typed where it reads them typed, the entries kept while it holds them.
LoopHooks apply_hooks(ApplyIndex& doc) {
  LoopHooks h;
  h.fill = [&doc](CodedPacket& p) { EXPECT_EQ(doc.fill_packet(p), 0); };
  h.done = [&doc](int s) { doc.packet_done(s); };
  h.opened = [&doc](size_t i, const DecoderContext& ctx) {
    schema::Family family = schema::Family::Mpeg12;
    if (!schema::family_of(ctx.codec_id, &family)) return;
    doc.set_reading(static_cast<int>(i), family, ctx.glitch_masks.imports & ctx.glitch_typed);
    doc.set_hold(static_cast<int>(i), 65);  // beyond any decoder's wait for a picture
  };
  return h;
}

class IndexedApplyRun : public ::testing::TestWithParam<FixtureCase> {};

TEST_P(IndexedApplyRun, OutputEqualsWholeDocumentApply) {
  LogCapture quiet;
  const std::string input = kFixtures + "/" + GetParam().file;
  const std::vector<int>& features = GetParam().features;
  const fs::path doc_file = temp_path("doc.json");
  const fs::path out_whole = temp_path("whole.out");
  const fs::path out_index = temp_path("index.out");

  // An exported document, edited.
  JsonPtr root(json_tokener_parse(export_document(input, features, false, {}).c_str()));
  ASSERT_NE(root, nullptr);
  json_object* streams = json_object_object_get(root.get(), "streams");
  int counter = 0;
  for (size_t s = 0; s < json_object_array_length(streams); ++s) {
    json_object* frames = json_object_object_get(json_object_array_get_idx(streams, s), "frames");
    const size_t n = json_object_array_length(frames);
    for (size_t k = 0; k < n; ++k) {
      json_object* e = json_object_array_get_idx(frames, k);
      edit_values(e, counter);
      if (k % 4 == 1) json_object_object_add(e, "extra", json_object_new_string("x"));
    }
    if (n > 3) json_object_array_put_idx(frames, 2, nullptr);
    if (n > 4) json_object_array_put_idx(frames, 3, json_object_new_int(7));
    if (n > 1) json_object_array_del_idx(frames, n - 1, 1);
  }
  const std::string text = json_object_to_json_string_ext(root.get(), JSON_C_TO_STRING_PRETTY);
  write_file(doc_file, text);

  // The document read whole (from a pipe, as json-c parses it) and indexed
  // (from the file), each read as the run reads it: typed values for the
  // features the decoder reads typed.
  std::string err;
  const fs::path fifo = temp_path("doc.fifo");
  fs::remove(fifo);
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  ApplyIndex whole;
  std::thread writer([&] { write_file(fifo, text); });
  const int whole_ret = whole.load(fifo.string(), &err);
  writer.join();
  fs::remove(fifo);
  ASSERT_EQ(whole_ret, 0) << err;
  ASSERT_TRUE(whole.spooled());
  decode_loop(input, features, out_whole.string(), apply_hooks(whole));

  ApplyIndex index;
  ASSERT_EQ(index.load(doc_file.string(), &err), 0);
  ASSERT_FALSE(index.spooled());
  decode_loop(input, features, out_index.string(), apply_hooks(index));

  const std::string a = read_file(out_whole);
  const std::string b = read_file(out_index);
  fs::remove(doc_file);
  fs::remove(out_whole);
  fs::remove(out_index);
  ASSERT_FALSE(a.empty());
  EXPECT_TRUE(a == b) << "outputs differ";
  // The edits reach the bitstream, so the comparison is not between copies
  // of the input.
  EXPECT_TRUE(a != read_file(input)) << "the edits did not reach the output";
}

INSTANTIATE_TEST_SUITE_P(Fixtures, IndexedApplyRun,
                         ::testing::Values(FixtureCase{"avi/mjpeg_pcm.avi", {FEAT_Q_DCT}},
                                           FixtureCase{"stream/pcm_two_mjpeg.avi", {FEAT_Q_DC, FEAT_DQT}},
                                           FixtureCase{"jpeg/progressive.jpg", {FEAT_Q_DCT}},
                                           FixtureCase{"mpeg12/ipb.m2v", {FEAT_Q_DCT, FEAT_MV, FEAT_QSCALE}},
                                           FixtureCase{"mpeg4/bframes.m4v", {FEAT_MV}},
                                           FixtureCase{"h263/h263_sqcif_4mv_gob.avi", {FEAT_MV}}),
                         case_name);

}  // namespace
}  // namespace zarvo
