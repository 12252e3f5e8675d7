// Reader choice: probe scores of the readers and the windowed probing of an
// opened input.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "container/format.h"
#include "container/format_internal.h"
#include "container/rawvideo.h"
#include "container_test_util.h"
#include "log_capture.h"
#include "util/error.h"

namespace zarvo {
namespace {

using testing_support::fixture;
using testing_support::LogCapture;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;
using Bytes = std::vector<uint8_t>;

// Start code 00 00 01 xx followed by a few bytes that form no start code.
Bytes sc(uint8_t code, size_t filler = 6) {
  Bytes b{0, 0, 1, code};
  // The filler counts up from 0x55, so the default six bytes are 0x55 to 0x5A and twenty end at
  // 0x68. None is zero, which keeps a 00 00 01 prefix from arising inside the filler or across the
  // join to the next part.
  for (size_t i = 0; i < filler; ++i) b.push_back(static_cast<uint8_t>(0x55 + i));
  return b;
}
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes r;
  for (const Bytes& p : parts) r.insert(r.end(), p.begin(), p.end());
  return r;
}
Bytes repeat(const Bytes& b, int n) {
  Bytes r;
  for (int i = 0; i < n; ++i) r.insert(r.end(), b.begin(), b.end());
  return r;
}

// ISO/IEC 11172-2 sequence_header: 64x48, 25 Hz, marker bit set; the next
// start code follows directly.
Bytes seq_header(bool marker = true, bool intra_matrix = false) {
  // Width and height are 12 bits each: 04 00 30 splits into 0x040 = 64 and 0x030 = 48. In 0x13 the
  // low nibble 3 is the code for 25 Hz. The bit rate takes FF FF and the top two bits of the next
  // byte, so the marker is bit 0x20 there: 0xE0 has it, 0xC0 does not. In the last byte 0x02 is
  // load_intra_quantiser_matrix.
  Bytes b{0,
          0,
          1,
          0xB3,
          0x04,
          0x00,
          0x30,
          0x13,
          0xFF,
          0xFF,
          static_cast<uint8_t>(marker ? 0xE0 : 0xC0),
          static_cast<uint8_t>(intra_matrix ? 0x02 : 0x00)};
  // The matrix starts at the lowest bit of the byte before, so each entry straddles two bytes and
  // 0x10 repeated reads as entries of 8.
  if (intra_matrix) b.insert(b.end(), 64, 0x10);  // last byte's low bit: load_non_intra = 0
  return b;
}
Bytes truncated(Bytes b, size_t n) {
  // Cutting a header made with a matrix to 12 bytes leaves the flag set and drops the 64 bytes it
  // announces. A larger n would pad with zeros instead.
  b.resize(n);
  return b;
}
// A picture start code followed by one slice; the slice's start code value is its row, counted
// from 1.
Bytes picture(uint8_t slice_row = 1) { return cat({sc(0x00), sc(slice_row, 20)}); }

const InputFormat* format_named(const char* name) {
  for (const InputFormat* f : all_input_formats())
    if (std::strcmp(f->name, name) == 0) return f;
  return nullptr;
}

// When fixture is set it wins and data is ignored. The filename is handed to the reader as is and
// need not exist, since the probe gets its bytes from memory.
struct ProbeCase {
  const char* name;
  const char* reader;
  const char* filename;
  Bytes data;           // the probe data, or
  const char* fixture;  // a committed file as probe data
  int score;
};

int run_probe(const InputFormat* f, const char* filename, const Bytes& data) {
  Bytes buf = data;
  // The padding is appended to the buffer but left out of the size passed on, so a reader may look
  // a little past the end and finds zeros there, which it must not count as data.
  buf.insert(buf.end(), kProbePadding, 0);
  ProbeData pd{filename, buf.data(), static_cast<int>(data.size()), nullptr};
  return f->read_probe(pd);
}

class ProbeScores : public ::testing::TestWithParam<ProbeCase> {};

TEST_P(ProbeScores, Score) {
  const ProbeCase& c = GetParam();
  const InputFormat* f = format_named(c.reader);
  ASSERT_NE(f, nullptr) << c.reader;
  ASSERT_NE(f->read_probe, nullptr);
  const Bytes data = c.fixture ? read_file(fixture(c.fixture)) : c.data;
  if (c.fixture) {
    // Without this check an unreadable fixture would pass the cases that expect a score of 0.
    ASSERT_FALSE(data.empty()) << c.fixture;
  }
  EXPECT_EQ(run_probe(f, c.filename, data), c.score);
}

// These three have to stay above the table of cases: objects in one source file are initialised in
// the order of their definitions, and the table copies their bytes.
const Bytes kVo = sc(0x00);
const Bytes kVol = sc(0x20);
const Bytes kVop = sc(0xB6);

// The name "x" has no extension, so those cases rest on content alone. For m4v, one video object
// and four VOPs make five and score 50, while three VOPs make four and score 25; adding one
// reserved code lowers these to 5 and 0. The other zero cases mostly spoil a stream that would
// score by a single feature, such as a missing layer, a foreign start code or slice rows running
// backwards.
const ProbeCase kProbeCases[] = {
    // m4v: visual objects + VOPs >= 5 decide between 50 and 25.
    {"M4vFiveObjects", "m4v", "x", cat({sc(0xB0), sc(0xB5), kVo, kVol, repeat(kVop, 4)}), nullptr, 50},
    {"M4vFewObjects", "m4v", "x", cat({kVo, kVol, repeat(kVop, 3)}), nullptr, 25},
    {"M4vReservedStartCode", "m4v", "x", cat({kVo, kVol, repeat(kVop, 4), sc(0xC5)}), nullptr, 5},
    {"M4vReservedFewObjects", "m4v", "x", cat({kVo, kVol, repeat(kVop, 3), sc(0xC5)}), nullptr, 0},
    {"M4vZeroRunIsReserved", "m4v", "x", cat({kVo, kVol, repeat(kVop, 4), Bytes{0, 0, 0, 7, 9}}), nullptr, 5},
    {"M4vNoLayer", "m4v", "x", cat({kVo, repeat(kVop, 5)}), nullptr, 0},
    {"M4vMoreLayersThanVops", "m4v", "x", cat({repeat(kVo, 5), repeat(kVol, 3), repeat(kVop, 2)}), nullptr, 0},
    {"M4vMoreLayersThanObjects", "m4v", "x", cat({kVo, repeat(kVol, 2), repeat(kVop, 5)}), nullptr, 0},
    {"M4vMoreVisualObjectsThanVops", "m4v", "x", cat({repeat(sc(0xB5), 3), kVo, kVol, repeat(kVop, 2)}), nullptr, 0},
    {"M4vFixture", "m4v", "ipb.m4v", {}, "container/ipb.m4v", 50},
    {"M4vOnMpegVideo", "m4v", "x", {}, "container/ipb.m1v", 0},

    // mpegvideo: sequence headers, pictures and slices.
    {"MpegTwoPictures", "mpegvideo", "x", cat({seq_header(), picture(), picture()}), nullptr, 51},
    {"MpegOnePicture", "mpegvideo", "x", cat({seq_header(), picture()}), nullptr, 25},
    {"MpegInsidePes", "mpegvideo", "x", cat({sc(0xE0), seq_header(), picture(), picture()}), nullptr, 12},
    {"MpegPackHeader", "mpegvideo", "x", cat({sc(0xBA), seq_header(), picture(), picture()}), nullptr, 0},
    {"MpegAudioStream", "mpegvideo", "x", cat({seq_header(), picture(), sc(0xC0), picture()}), nullptr, 0},
    {"MpegVopCode", "mpegvideo", "x", cat({seq_header(), picture(), kVop, picture()}), nullptr, 0},
    {"MpegMarkerBitClear", "mpegvideo", "x", cat({seq_header(false), picture(), picture()}), nullptr, 0},
    {"MpegIntraMatrix", "mpegvideo", "x", cat({seq_header(true, true), picture(), picture()}), nullptr, 51},
    // load_intra_quantiser_matrix is set but the data ends before the
    // matrix would: the zero padding behind the data must not make it count.
    {"MpegMatrixBeyondData", "mpegvideo", "x",
     cat({truncated(seq_header(true, true), 12), sc(0x00), sc(1, 20), sc(0x00), sc(1, 6)}), nullptr, 0},
    {"MpegSlicesOutOfOrder", "mpegvideo", "x", cat({seq_header(), sc(0x00), sc(5, 20), sc(2, 20), sc(0x00), sc(1, 20)}),
     nullptr, 0},
    {"MpegTooFewPictures", "mpegvideo", "x", cat({seq_header(), seq_header(), picture()}), nullptr, 0},
    {"MpegTooFewSlices", "mpegvideo", "x", cat({seq_header(), sc(0x00), sc(0x00), sc(0x00), sc(1, 20)}), nullptr, 0},
    {"MpegFixtureM1v", "mpegvideo", "ipb.m1v", {}, "container/ipb.m1v", 51},
    {"MpegFixtureM2v", "mpegvideo", "ipb.m2v", {}, "container/ipb.m2v", 51},
    {"MpegOnMpeg4", "mpegvideo", "x", {}, "container/ipb.m4v", 0},

    // image2: by name.
    {"ImageJpeg", "image2", "a.jpg", Bytes{0xFF, 0xD8}, nullptr, 50},
    {"ImageUpperCaseExtension", "image2", "dir.x/A.JPEG", Bytes{0xFF, 0xD8}, nullptr, 50},
    {"ImageMpo", "image2", "a.mpo", Bytes{0xFF, 0xD8}, nullptr, 50},
    {"ImageNumberedPattern", "image2", "img%03d.jpg", Bytes{}, nullptr, 100},
    {"ImageGlobPattern", "image2", "img*.jpg", Bytes{}, nullptr, 52},
    {"ImageNoData", "image2", "a.jpg", Bytes{}, nullptr, 0},
    {"ImageGif", "image2", "a.gif", Bytes{1}, nullptr, 5},
    {"ImageRaw", "image2", "a.raw", Bytes{1}, nullptr, 5},
    {"ImageUnknownExtension", "image2", "a.txt", Bytes{0xFF, 0xD8}, nullptr, 0},
    {"ImageNoExtension", "image2", "jpg", Bytes{0xFF, 0xD8}, nullptr, 0},
    {"ImageEscapedPercent", "image2", "100%%.jpg", Bytes{0xFF, 0xD8}, nullptr, 50},

    // avi: bytes 0..3 and 8..11.
    {"AviSignature", "avi", "x", Bytes{'R', 'I', 'F', 'F', 4, 0, 0, 0, 'A', 'V', 'I', ' '}, nullptr, 100},
    {"AviWave", "avi", "x", Bytes{'R', 'I', 'F', 'F', 4, 0, 0, 0, 'W', 'A', 'V', 'E'}, nullptr, 0},
};

// The case names become test names unchanged, so they must be unique and made of letters and
// digits.
INSTANTIATE_TEST_SUITE_P(Probe, ProbeScores, ::testing::ValuesIn(kProbeCases),
                         [](const ::testing::TestParamInfo<ProbeCase>& i) { return std::string(i.param.name); });

// Lets the readers compete for the data, where run_probe asks a single one. The result is null
// when there is no winner, and the score comes back through the pointer.
const InputFormat* winner(const char* filename, const Bytes& data, int* score) {
  Bytes buf = data;
  buf.insert(buf.end(), kProbePadding, 0);
  ProbeData pd{filename, buf.data(), static_cast<int>(data.size()), nullptr};
  return probe_input_format(pd, true, score);
}

TEST(ProbeChoice, ExtensionRaisesAZeroScoreToOne) {
  // Starts at a value that is no score, so the check below proves that the call wrote it.
  int score = -1;
  // A hundred bytes of 0x77 hold no start code, which leaves the extension as the sole hint.
  const InputFormat* f = winner("clip.m4v", Bytes(100, 0x77), &score);
  ASSERT_NE(f, nullptr);
  EXPECT_STREQ(f->name, "m4v");
  EXPECT_EQ(score, 1);
}

TEST(ProbeChoice, HighestScoreWins) {
  int score = -1;
  const Bytes m4v = read_file(fixture("container/ipb.m4v"));
  const InputFormat* f = winner("clip.m1v", m4v, &score);  // m4v 50 against mpegvideo 1
  ASSERT_NE(f, nullptr);
  EXPECT_STREQ(f->name, "m4v");
  EXPECT_EQ(score, 50);
}

TEST(ProbeChoice, TieHasNoWinner) {
  int score = -1;
  // image2 scores 50 by name, m4v 50 by content.
  EXPECT_EQ(winner("clip.jpg", read_file(fixture("container/ipb.m4v")), &score), nullptr);
  // Without a winner the score is reported as 0, not as the tied 50.
  EXPECT_EQ(score, 0);
}

TEST(ProbeChoice, ScoresAreTraced) {
  LogCapture log;
  int score = 0;
  (void)winner("clip.m4v", read_file(fixture("container/ipb.m4v")), &score);
  // 1655 is the fixture's length without the padding, so replacing that file means changing this
  // text too.
  EXPECT_TRUE(log.has(kLogTrace, "Probing m4v score:50 size:1655\n")) << log.all();
}

// Opening files: the windows grow until a reader is taken.
struct OpenCase {
  const char* name;
  // A function and not the bytes themselves, so that fixture files are read when the test runs and
  // not during static initialisation.
  std::function<Bytes()> data;
  const char* filename;
  int result;           // of format_open_input
  const char* format;   // winner, when result is 0
  // Null skips the log check, and level then has no effect.
  const char* message;  // an exact line (with its prefix stripped) that must be logged
  int level;
};

class ProbeOpen : public ::testing::TestWithParam<OpenCase> {};

TEST_P(ProbeOpen, ChoosesReader) {
  const OpenCase& c = GetParam();
  TempDir dir;
  // The input is written before the capture starts, so the captured lines come from opening it.
  write_file(dir.file(c.filename), c.data());
  LogCapture log;
  InputContext s;
  const int ret = format_open_input(s, dir.file(c.filename));
  EXPECT_EQ(ret, c.result) << error_text(ret);
  if (c.result == 0) {
    ASSERT_NE(s.iformat, nullptr);
    EXPECT_STREQ(s.iformat->name, c.format);
  }
  if (c.message) {
    bool found = false;
    for (const auto& l : log.lines()) {
      // Cuts everything up to the first "] ", and compares a line without such a prefix whole. The
      // text keeps its newline, so the expected messages end in one.
      const size_t p = l.text.find("] ");
      const std::string body = p == std::string::npos ? l.text : l.text.substr(p + 2);
      if (l.level == c.level && body == c.message) found = true;
    }
    EXPECT_TRUE(found) << log.all();
  }
}

Bytes spread_m4v() {
  // VO, VOL and two VOPs in the first window (score 25), three more VOPs
  // behind it: the second window reaches 50.
  Bytes b = cat({kVo, kVol, kVop, kVop});
  // The four start codes take 40 bytes, and the fill of 0x66 puts the later VOPs at offset 3000,
  // past the first window of 2048. The file ends at 3030, inside the second window of 4096, where
  // one video object and five VOPs make six and reach 50.
  b.resize(3000, 0x66);
  const Bytes more = repeat(kVop, 3);
  b.insert(b.end(), more.begin(), more.end());
  return b;
}

// The expected size in a message is that of the window and not of the file: the spread stream has
// 3030 bytes but is logged with 4096. The last two cases differ in having data that matches no
// reader and having no data, and both must end in the same error.
const OpenCase kOpenCases[] = {
    {"JpegByName", [] { return read_file(fixture("container/small.jpg")); }, "a.jpg", 0, "image2",
     "Format image2 probed with size=2048 and score=50\n", kLogDebug},
    {"RawInSecondWindow", spread_m4v, "clip", 0, "m4v", "Format m4v probed with size=4096 and score=50\n", kLogDebug},
    {"LowScoreAtEndOfInput",
     [] {
       // Five units of ten bytes fit in the first window, so there is no further data to lift the
       // score above 25. The reader is still taken at the end of the input, with a warning.
       return cat({kVo, kVol, repeat(kVop, 3)});
     },
     "clip", 0, "m4v", "Format m4v detected only with low score of 25, misdetection possible!\n", kLogWarning},
    {"NothingMatches", [] { return Bytes(5000, 0x42); }, "clip", kErrInvalidData, nullptr, nullptr, 0},
    {"EmptyFile", [] { return Bytes{}; }, "clip", kErrInvalidData, nullptr, nullptr, 0},
};

INSTANTIATE_TEST_SUITE_P(Probe, ProbeOpen, ::testing::ValuesIn(kOpenCases),
                         [](const ::testing::TestParamInfo<OpenCase>& i) { return std::string(i.param.name); });

TEST(ProbeOpen, MissingFileFails) {
  TempDir dir;
  InputContext s;
  // The extension would suit the m4v reader, but a failed open must return the system's error and
  // leave no reader chosen.
  EXPECT_EQ(format_open_input(s, dir.file("absent.m4v")), err_from_errno(ENOENT));
  EXPECT_EQ(s.iformat, nullptr);
}

}  // namespace
}  // namespace zarvo
