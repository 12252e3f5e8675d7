// The whole run (setup, check listing, decode run, packet loop, finish) over a
// small test container and a test decoder, so the front end's behaviour is
// pinned down independently of the real readers and decoders.
//
// Test container "ZTST" (or "ZTSN": the same without the glitch flag):
//   "ZTST", u8 stream count, per stream u8 kind (0 test decoder, 1 PCM, 2 no
//   decoder, 3 a glitch-capable decoder that is not built in), then packets:
//   u8 stream, u8 size, size bytes.
// Test decoder: exports qscale {"slice": the packet's bytes}; applies an
// imported qscale "slice" as the packet's new bytes; re-writes every packet
// with the output flag.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "codec/codec.h"
#include "container/format.h"
#include "frontend/run.h"
#include "log_capture.h"
#include "tests/support/json.h"
#include "util/error.h"

namespace zarvo {
namespace {

namespace fs = std::filesystem;
using testing_support::LogCapture;

// This id links the pieces of the test codec: the demuxer puts it on streams of kind 0,
// kBytesEntry describes it under the name "zarvo_test_bytes", and add_decoder registers
// BytesDecoder under that same name. A change to the id or the name has to be made in each of
// these places.
constexpr CodecID kTestCodec = static_cast<CodecID>(90001);

// The working copy of the bytes passes through fixed stages: take the packet, replace it by an
// imported slice, export it, store it as the rewritten packet, then decide whether a frame comes
// out. Each stage is switched by the context, so one decoder serves replicate, export and apply
// runs.
class BytesDecoder : public Decoder {
 public:
  int init(DecoderContext& ctx) override {
    ctx.glitch_typed = {FEAT_QSCALE};
    return 0;
  }
  // The rewritten packet is stored before the first byte is examined, so a packet without a
  // picture is still rewritten. The 0xEE and 0xFF checks look at the original packet, not at
  // imported bytes: "\xFFq" with an imported slice of [120] is rewritten to "x" and still gives no
  // frame.
  int decode(DecoderContext& ctx, const CodedPacket& pkt) override {
    std::vector<uint8_t> bytes(pkt.data, pkt.data + pkt.size);
    // The result is null both when the packet carries no qscale entry and when the entry holds
    // another type; the packet's own bytes are then kept.
    const auto* in = pkt.imports[FEAT_QSCALE] ? std::get_if<fv::QscaleValue>(pkt.imports[FEAT_QSCALE]) : nullptr;
    if (ctx.imports(FEAT_QSCALE) && in) {
      bytes.clear();
      // Each value is cut to its low eight bits: 65 becomes 'A', and 256 would become 0.
      for (int32_t v : in->slice.v) bytes.push_back(static_cast<uint8_t>(v));
    }
    FeatureFrame f;
    f.pts = pkt.pts;
    f.pkt_dts = pkt.dts;
    if (ctx.exports(FEAT_QSCALE)) {
      fv::QscaleValue q;
      // One integer per byte, so "abc" is exported as 97, 98, 99.
      q.slice.v.assign(bytes.begin(), bytes.end());
      f.values[FEAT_QSCALE] = std::make_shared<fv::FeatureValue>(std::move(q));
    }
    if (ctx.rewrites()) {
      const bool apply_bytes = ctx.applies(FEAT_QSCALE);
      // Imported bytes reach the rewritten packet only if qscale is being applied; otherwise the
      // original content is put back, which makes a plain rewrite an exact copy.
      if (!apply_bytes) bytes.assign(pkt.data, pkt.data + pkt.size);
      // The allocation is one byte larger than the content, so an empty packet gets storage too;
      // glitch_packet_size counts the content alone.
      ctx.glitch_packet = std::make_unique<uint8_t[]>(bytes.size() + 1);
      std::copy(bytes.begin(), bytes.end(), ctx.glitch_packet.get());
      ctx.glitch_packet_size = static_cast<int>(bytes.size());
    }
    // Packets whose first byte is 0xEE are refused as damaged.
    if (pkt.size > 0 && pkt.data[0] == 0xEE) {
      // The rewritten packet was already stored above, so it is dropped here; otherwise the
      // context would still hold one for a packet that was refused.
      ctx.glitch_packet.reset();
      return kErrInvalidData;
    }
    // Packets whose first byte is 0xFF produce no picture.
    if (pkt.size > 0 && pkt.data[0] == 0xFF) return 0;
    // Only this path hands a frame on, which is why a 0xFF packet has no entry in an exported
    // document.
    output_frame(ctx, std::move(f));
    return 0;
  }
};

// The feature list names mv although BytesDecoder exports qscale alone. The check listing and the
// "its decoder offers mv, qscale" message both show this list, so changing it changes the texts
// those tests expect.
const CodecEntry kBytesEntry{"zarvo_test_bytes", "test bytes codec", MediaType::Video,
                             kTestCodec,         kCodecCapGlitch,    {FEAT_MV, FEAT_QSCALE}};

// A glitch-capable entry whose decoder is not built in: opening it fails.
constexpr CodecID kUnbuiltCodec = static_cast<CodecID>(90002);
// Streams of kind 3 carry this id. No add_decoder call names the entry, and the run is expected to
// stop with "Error opening decoders."
const CodecEntry kUnbuiltEntry{"zarvo_test_unbuilt", "test unbuilt codec", MediaType::Video,
                               kUnbuiltCodec,        kCodecCapGlitch,      {FEAT_INFO}};

// Serves both test formats: read_header creates the streams and sizes the counters, and
// read_packet then relies on those counters to check stream numbers and to make timestamps.
class TestDemuxer : public Demuxer {
 public:
  // The magic is read but not compared, since the probe functions tell the two formats apart. A
  // header that ends inside the stream list is refused by the check at the end.
  int read_header(InputContext& s) override {
    uint8_t magic[4];
    if (s.pb->read(magic, 4) != 4) return kErrInvalidData;
    const unsigned n = s.pb->r8();
    for (unsigned i = 0; i < n; ++i) {
      InputStream* st = format_new_stream(s);
      const unsigned kind = s.pb->r8();
      // Everything but kind 1 counts as video, including kind 2, whose codec id None is what leads
      // to the "Failed to find decoder" message.
      st->codecpar.codec_type = kind == 1 ? MediaType::Audio : MediaType::Video;
      st->codecpar.codec_id = kind == 0   ? kTestCodec
                              : kind == 1 ? CodecID::PCM_S16LE
                              : kind == 3 ? kUnbuiltCodec
                                          : CodecID::None;
    }
    // One counter per stream, starting at 0; the size of this vector is also the upper limit for
    // stream numbers in read_packet.
    counters_.assign(n, 0);
    return s.pb->eof() ? kErrInvalidData : 0;
  }
  int read_packet(InputContext& s, CodedPacket& pkt) override {
    const unsigned si = s.pb->r8();
    const int size = static_cast<int>(s.pb->r8());
    // The end of the file shows up only after the two header bytes have been tried. A stream
    // number outside the header's list also ends the input here instead of raising an error.
    if (s.pb->eof() || si >= counters_.size()) return kErrEOF;
    // Taken after the two header bytes, so it is the offset of the payload. In the file made by
    // input() the header takes 8 bytes, the first packet starts at 8 and its pos is 10.
    const int64_t pos = s.pb->tell();
    pkt.alloc(size);
    if (s.pb->read(pkt.data, size) != size) return kErrEOF;
    pkt.stream_index = static_cast<int>(si);
    pkt.pos = pos;
    // Timestamps count packets per stream, with or without a picture: the three packets of stream
    // 0 get 0, 1 and 2, and the export shows 0 and 2 because packet 1 returns no frame.
    pkt.pts = pkt.dts = counters_[si]++;
    return 0;
  }

 private:
  std::vector<int64_t> counters_;
};

// The size is tested first so that a short probe buffer is not read past its end.
int probe_glitch(const ProbeData& pd) {
  return pd.buf_size >= 4 && std::equal(pd.buf, pd.buf + 4, "ZTST") ? kProbeScoreMax : 0;
}
int probe_plain(const ProbeData& pd) {
  return pd.buf_size >= 4 && std::equal(pd.buf, pd.buf + 4, "ZTSN") ? kProbeScoreMax : 0;
}
std::unique_ptr<Demuxer> make_demuxer() { return std::make_unique<TestDemuxer>(); }

// Differs from kPlainFormat in name, probe and flag but shares the reader, so a refusal of "ZTSN"
// input can only come from the missing kFormatGlitch.
const InputFormat kGlitchFormat{"zarvotest", "zarvo test container", kFormatGlitch, nullptr,
                                nullptr,     &probe_glitch,          &make_demuxer};
const InputFormat kPlainFormat{"zarvoplain", "zarvo test container, not glitchable", 0, nullptr, nullptr, &probe_plain,
                               &make_demuxer};
// Adds the test codecs, the test decoder and the test readers after the
// built-in ones, once per process.
void add_test_codecs_and_readers() {
  // SetUp calls this for every test, but a static local is initialised only once, so nothing is
  // registered twice.
  static const bool added = [] {
    add_codec_entry(&kBytesEntry);
    add_decoder("zarvo_test_bytes", [] { return std::unique_ptr<Decoder>(new BytesDecoder); });
    add_codec_entry(&kUnbuiltEntry);
    add_input_format(&kGlitchFormat);
    add_input_format(&kPlainFormat);
    return true;
  }();
  (void)added;
}

// A missing file reads as an empty string, so tests that care about existence check it separately.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Replaces earlier content; the stream closes on return, so the data is on file before the run
// under test opens it.
void write_file(const fs::path& p, const std::string& s) {
  std::ofstream out(p, std::ios::binary);
  out << s;
}

// Each test works in its own directory, and log_ holds the messages of the latest run() only.
class Run : public ::testing::Test {
 protected:
  void SetUp() override {
    add_test_codecs_and_readers();
    // The process id and the test name keep tests apart when several processes run at the same
    // time.
    dir_ = fs::temp_directory_path() / ("zarvo-run-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string path(const char* name) const { return (dir_ / name).string(); }

  // Streams: test decoder, PCM, no decoder. Stream 0 has three packets, the
  // middle one without a picture; stream 1 one packet.
  std::string input(const char* magic = "ZTST") {
    std::string s(magic);
    s += '\x03';
    // The explicit length is needed because the first byte is zero; without it the string would
    // end there.
    s += std::string("\x00\x01\x02", 3);
    // The literal is split because a hex escape takes in all hex digits that follow, and 'a', 'b'
    // and 'c' are hex digits.
    s += std::string(
        "\x00\x03"
        "abc",
        5);
    s += std::string(
        "\x01\x02"
        "zz",
        4);
    s += std::string(
        "\x00\x02"
        "\xFF"
        "q",
        4);
    s += std::string(
        "\x00\x01"
        "d",
        3);
    const std::string p = path("in.ztst");
    write_file(p, s);
    return p;
  }

  // The capture lasts for this one call, and its text is copied to log_ before it ends, so the
  // checks that follow can use it.
  int run(GlitchOptions& o) {
    LogCapture cap;
    const int status = glitch_run(o);
    log_ = cap.all();
    return status;
  }

  fs::path dir_;
  std::string log_;
};

// The whole file is compared, so the packet of the skipped PCM stream has to come through as well,
// not only the packets that pass through the decoder.
TEST_F(Run, ReplicateReproducesInput) {
  GlitchOptions o;
  o.input_name = input();
  o.output_name = path("out.ztst");
  EXPECT_EQ(run(o), 0) << log_;
  EXPECT_EQ(read_file(path("out.ztst")), read_file(*o.input_name));
  EXPECT_NE(log_.find("Codec 'PCM signed 16-bit little-endian' not supported by zarvo. Skipping\n"), std::string::npos)
      << log_;
  EXPECT_NE(log_.find("Failed to find decoder for stream 2. Skipping\n"), std::string::npos) << log_;
}

TEST_F(Run, ExportWritesOneEntryPerStreamAndPerReturnedFrame) {
  GlitchOptions o;
  o.input_name = input();
  o.export_path = path("data.json");
  o.test_flag = 1;
  EXPECT_EQ(run(o), 0) << log_;
  EXPECT_EQ(read_file(path("data.json")),
            "{\n  \"filename\":\"in.ztst\",\n  \"streams\":[\n    {\n      \"frames\":[\n"
            "        {\n          \"pts\":0,\n          \"dts\":0,\n          \"qscale\":{\n"
            "            \"slice\":[ 97, 98, 99 ]\n          }\n        },\n"
            "        {\n          \"pts\":2,\n          \"dts\":2,\n          \"qscale\":{\n"
            "            \"slice\":[ 100 ]\n          }\n        }\n      ]\n    },\n"
            "    {\n      \"frames\":[\n      ]\n    },\n    {\n      \"frames\":[\n      ]\n    }\n  ]\n}\n");
  // The default selection holds features the decoder lacks: nothing is said.
  EXPECT_EQ(log_.find("does not offer"), std::string::npos) << log_;
}

TEST_F(Run, SelectionThatAppliesNowhereFailsTheRun) {
  for (const bool apply : {false, true}) {
    GlitchOptions o;
    o.input_name = input();
    o.test_flag = 1;
    if (apply) {
      o.apply_path = path("edit.json");
      o.output_name = path("out.ztst");
      write_file(*o.apply_path, R"({"streams":[{"frames":[{"qscale":{"slice":[65,66,67,68]}}]}]})");
    } else {
      o.export_path = path("data.json");
    }
    // The suffix limits the selection to stream 1, so the glitchable stream 0 does not rescue the
    // run.
    ASSERT_EQ(select_feature(o, "qscale:1"), 0);  // stream 1 is PCM
    EXPECT_EQ(run(o), -1) << log_;
    EXPECT_NE(log_.find("Stream #1 (PCM signed 16-bit little-endian) does not offer qscale; zarvo glitches nothing in "
                        "it\nNone of the selected features applies to a stream of the input: nothing to " +
                        std::string(apply ? "apply" : "export") + "\n"),
              std::string::npos)
        << log_;
  }
}

TEST_F(Run, FeatureADecoderLacksIsNamedAndTheOthersAreExported) {
  GlitchOptions o;
  o.input_name = input();
  o.export_path = path("data.json");
  o.test_flag = 1;
  ASSERT_EQ(select_feature(o, "qscale"), 0);
  ASSERT_EQ(select_feature(o, "q_dct"), 0);
  EXPECT_EQ(run(o), 0) << log_;
  EXPECT_NE(log_.find("Stream #0 (test bytes codec) does not offer q_dct; its decoder offers mv, qscale\n"),
            std::string::npos)
      << log_;
  EXPECT_NE(read_file(path("data.json")).find("\"qscale\":{"), std::string::npos);
}

// The expected file swaps payload bytes only. The size bytes in front keep their old values 3 and
// 2, although the new payloads "ABCD" and "x" are 4 and 1 bytes long.
TEST_F(Run, ApplyHandsEntriesToPacketsInOrderAndLeavesSurplusUnchanged) {
  GlitchOptions o;
  o.input_name = input();
  o.output_name = path("out.ztst");
  o.apply_path = path("edit.json");
  // Entry 0 -> packet "abc", entry 1 -> the packet without a picture; the
  // third packet of stream 0 has no entry.
  write_file(*o.apply_path,
             R"({"streams":[{"frames":[{"qscale":{"slice":[65,66,67,68]}},{"qscale":{"slice":[120]}}]}]})");
  EXPECT_EQ(run(o), 0) << log_;
  std::string expected = read_file(*o.input_name);
  expected.replace(expected.find("abc"), 3, "ABCD");
  expected.replace(expected.find("\xFFq"), 2, "x");
  EXPECT_EQ(read_file(path("out.ztst")), expected);
}

// The document {"streams":[]} is 14 bytes long. With " x" behind it the stray text is at offset
// 15, since the blank is skipped; with a three-byte mark in front, the extra brace is at 3 + 14 =
// 17. The log must equal the message exactly, so nothing else may be reported first.
TEST_F(Run, ApplyDocumentThatDoesNotParseEndsWithStatusOneBeforeOutput) {
  GlitchOptions o;
  o.input_name = input();
  o.output_name = path("out.ztst");
  o.apply_path = path("edit.json");
  // json-c's description of a fault; the offset of text after the document
  // (a byte-order mark counted).
  const std::pair<const char*, const char*> cases[] = {
      {"{\"streams\":[", "json_tokener_parse_ex error: unexpected end of data\n"},
      {"{\"streams\":[]} x", "json_tokener_parse_ex error: text after the document at byte offset 15\n"},
      {"\xEF\xBB\xBF{\"streams\":[]}}", "json_tokener_parse_ex error: text after the document at byte offset 17\n"}};
  for (const auto& [text, message] : cases) {
    log_.clear();
    write_file(*o.apply_path, text);
    EXPECT_EQ(run(o), 1) << text;
    EXPECT_EQ(log_, message);
    EXPECT_FALSE(fs::exists(path("out.ztst")));
  }
}

TEST_F(Run, ApplyDocumentMayStartWithAByteOrderMark) {
  GlitchOptions o;
  o.input_name = input();
  o.output_name = path("out.ztst");
  o.apply_path = path("edit.json");
  std::string expected = read_file(*o.input_name);
  expected.replace(expected.find("abc"), 3, "ABCD");
  for (const char* head : {"", "\xEF\xBB\xBF"}) {
    write_file(*o.apply_path, head + std::string(R"({"streams":[{"frames":[{"qscale":{"slice":[65,66,67,68]}}]}]})"));
    EXPECT_EQ(run(o), 0) << log_;
    EXPECT_EQ(read_file(path("out.ztst")), expected) << (*head ? "with" : "without") << " a byte-order mark\n" << log_;
  }
}

// With no output, export or apply path the run only lists support on stdout. The PCM stream gets a
// heading with no features under it, and stream 2, which has no decoder, gets no heading.
TEST_F(Run, CheckRunListsSupportPerStreamWithADecoder) {
  GlitchOptions o;
  o.input_name = input();
  ::testing::internal::CaptureStdout();
  const int status = run(o);
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(status, 0) << log_;
  EXPECT_EQ(out,
            "\nQUIL support for codec 'test bytes codec':\n\t[mv        ]: motion vectors\n\t[qscale    ]: "
            "quantization scale\n"
            "\nQUIL support for codec 'PCM signed 16-bit little-endian':\n");
  EXPECT_NE(log_.find("Input #0, zarvotest, from '"), std::string::npos) << log_;
}

// The status is 1 here, not the -1 of the other setup failures, and no support listing may appear
// on stdout. edit.json is not created, so the check has to come before the document is opened.
TEST_F(Run, ApplyWithoutOutputIsACommandLineError) {
  GlitchOptions o;
  o.input_name = input();
  o.apply_path = path("edit.json");  // never read
  ::testing::internal::CaptureStdout();
  const int status = run(o);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(status, 1);
  EXPECT_EQ(log_, "Apply (-a) needs an output file\n");
}

// Runs that fail before their first packet create nothing and leave existing
// files as they were.
TEST_F(Run, FailureBeforeTheFirstPacketLeavesFilesAsTheyWere) {
  // Three streams of kinds 1, 2 and 3: PCM, no decoder, and the codec whose decoder cannot be
  // opened.
  std::string unbuilt("ZTST\x03\x01\x02\x03", 8);
  unbuilt += std::string("\x00\x02zz", 4);
  write_file(path("pcm.ztst"), unbuilt);
  const struct {
    std::string input;
    const char* message;
  } cases[] = {
      {input("ZTSN"), "Format 'zarvoplain' not supported by zarvo.\n"},
      {path("pcm.ztst"), "Error opening decoders.\n"},
      {path("missing.ztst"), "Could not open input file '"},
  };
  for (const auto& c : cases) {
    for (const bool existing : {false, true}) {
      fs::remove(path("out.ztst"));
      fs::remove(path("data.json"));
      if (existing) {
        write_file(path("out.ztst"), "OLD");
        write_file(path("data.json"), "OLD JSON");
      }
      GlitchOptions o;
      o.input_name = c.input;
      o.output_name = path("out.ztst");
      o.export_path = path("data.json");
      o.test_flag = 1;
      EXPECT_EQ(run(o), -1) << c.input;
      EXPECT_NE(log_.find(c.message), std::string::npos) << log_;
      EXPECT_EQ(fs::exists(path("out.ztst")), existing) << c.input;
      EXPECT_EQ(fs::exists(path("data.json")), existing) << c.input;
      if (existing) {
        EXPECT_EQ(read_file(path("out.ztst")), "OLD");
        EXPECT_EQ(read_file(path("data.json")), "OLD JSON");
      }
      size_t entries = 0;
      for (const auto& e : fs::directory_iterator(dir_)) entries += e.exists();
      // The two input files in.ztst and pcm.ztst are always there; out.ztst and data.json add two
      // if they existed before the run. Any other count means the run left or removed something.
      EXPECT_EQ(entries, 2u + (existing ? 2u : 0u)) << "temporary file left behind";
    }
  }
}

// A run that fails while decoding keeps an existing output as it was (and
// creates none), but delivers the document as far as it was built.
TEST_F(Run, DecoderFailureKeepsTheOutputButDeliversTheDocument) {
  // One stream of the test decoder with three packets: a good one, one that starts with 0xEE and
  // is refused, and a good one that the run must not reach.
  std::string s("ZTST\x01\x00", 6);
  s += std::string(
      "\x00\x02"
      "ab",
      4);
  s += std::string(
      "\x00\x02"
      "\xEE"
      "x",
      4);
  s += std::string(
      "\x00\x02"
      "cd",
      4);
  write_file(path("in.ztst"), s);
  // The first entry really changes its packet, so a run that wrote straight into out.ztst would no
  // longer leave "OLD" there.
  write_file(path("edit.json"),
             R"({"streams":[{"frames":[{"qscale":{"slice":[65,66,67]}},{},{"qscale":{"slice":[1]}}]}]})");
  write_file(path("out.ztst"), "OLD");
  GlitchOptions o;
  o.input_name = path("in.ztst");
  o.output_name = path("out.ztst");
  o.apply_path = path("edit.json");
  o.test_flag = 1;
  EXPECT_EQ(run(o), -1);
  EXPECT_NE(log_.find("send_packet() failed\nquil_decode() failed\n"), std::string::npos) << log_;
  EXPECT_EQ(read_file(path("out.ztst")), "OLD");

  // The same input as an export run with no earlier output: new.ztst must not appear, while the
  // document is still closed properly and holds the one frame decoded before the failure, "ab" as
  // 97, 98.
  GlitchOptions e;
  e.input_name = path("in.ztst");
  e.output_name = path("new.ztst");
  e.export_path = path("data.json");
  e.test_flag = 1;
  EXPECT_EQ(run(e), -1);
  EXPECT_FALSE(fs::exists(path("new.ztst")));
  EXPECT_EQ(read_file(path("data.json")),
            "{\n  \"filename\":\"in.ztst\",\n  \"streams\":[\n    {\n      \"frames\":[\n        {\n"
            "          \"pts\":0,\n          \"dts\":0,\n          \"qscale\":{\n            \"slice\":[ 97, 98 ]\n"
            "          }\n        }\n      ]\n    }\n  ]\n}\n");
}

// Write errors of the output and of the document fail the run, named.
TEST_F(Run, WriteErrorsFailTheRun) {
  // On Linux this device can be opened, but writes to it fail with "No space left on device", so
  // the error arises while writing and not during setup.
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  {
    GlitchOptions o;
    o.input_name = input();
    o.output_name = "/dev/full";
    EXPECT_EQ(run(o), -1);
    EXPECT_NE(log_.find("Error writing '/dev/full': No space left on device\n"), std::string::npos) << log_;
  }
  {
    GlitchOptions o;
    o.input_name = input();
    o.export_path = "/dev/full";
    EXPECT_EQ(run(o), -1);
    EXPECT_NE(log_.find("Error writing '/dev/full': No space left on device\n"), std::string::npos) << log_;
  }
}

// Each block compares the entire log, so a failure must be reported once and with no other message
// before it.
TEST_F(Run, SetupFailuresEndWithStatusMinusOne) {
  const std::string in = input();
  {
    // Neither JSON file exists, so the conflict has to be found before either path is opened.
    GlitchOptions o;
    o.input_name = in;
    o.export_path = path("a.json");
    o.apply_path = path("b.json");
    EXPECT_EQ(run(o), -1);
    EXPECT_EQ(log_, "Only one of -e or -a may be used!\n");
  }
  {
    GlitchOptions o;
    EXPECT_EQ(run(o), -1);
    EXPECT_EQ(log_, "No input file specified!\n");
  }
  {
    GlitchOptions o;
    o.input_name = in;
    o.export_path = path("no/such/dir/a.json");
    EXPECT_EQ(run(o), -1);
    EXPECT_EQ(log_, "Could not open json file " + *o.export_path + ": No such file or directory\n");
  }
  {
    // A document that cannot be opened gives -1, whereas one that opens but does not parse gives
    // 1.
    GlitchOptions o;
    o.input_name = in;
    o.apply_path = path("missing.json");
    o.output_name = path("out.ztst");
    EXPECT_EQ(run(o), -1);
    EXPECT_EQ(log_, "Could not open json file " + *o.apply_path + ": No such file or directory\n");
  }
  {
    GlitchOptions o;
    o.input_name = path("missing.ztst");
    o.output_name = path("out.ztst");
    EXPECT_EQ(run(o), -1);
    EXPECT_EQ(log_, "Could not open input file '" + *o.input_name + "': No such file or directory\n");
    EXPECT_FALSE(fs::exists(path("out.ztst")));  // nothing created
  }
}

// The names differ as text but lead to one file. A hard link has a path of its own that resolving
// links would not trace back, so the file's identity must be compared. The input is read again
// after every attempt, because opening any of these names for writing could have emptied it.
TEST_F(Run, OutputOrExportNamingTheInputIsRefusedBeforeAnythingIsWritten) {
  const std::string in = input();
  const std::string original = read_file(in);
  fs::create_hard_link(in, path("hard.ztst"));
  fs::create_symlink(in, path("soft.ztst"));
  for (const std::string& out :
       {in, path("hard.ztst"), path("soft.ztst"), path("./in.ztst"), dir_.string() + "//in.ztst"}) {
    GlitchOptions o;
    o.input_name = in;
    o.output_name = out;
    EXPECT_EQ(run(o), -1) << out;
    EXPECT_EQ(log_, "Output file '" + out + "' is the same as the input file\n");
    EXPECT_EQ(read_file(in), original);
  }
  GlitchOptions o;
  o.input_name = in;
  o.export_path = path("soft.ztst");
  EXPECT_EQ(run(o), -1);
  EXPECT_EQ(log_, "Export file '" + path("soft.ztst") + "' is the same as the input file\n");
  EXPECT_EQ(read_file(in), original);
}

}  // namespace
}  // namespace zarvo
