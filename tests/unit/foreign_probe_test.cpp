// Containers and streams zarvo does not read, recognised by their signature:
// each is named, and no reader takes it whatever the file's name; none of the
// inputs zarvo reads is mistaken for one.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "container/format.h"
#include "container/format_foreign.h"
#include "container_test_util.h"
#include "util/error.h"

namespace zarvo {
namespace {

using testing_support::fixture;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;
using Bytes = std::vector<uint8_t>;

// Joins the parts in order; an empty part, such as the payload of an empty box, adds nothing.
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes r;
  for (const Bytes& p : parts) r.insert(r.end(), p.begin(), p.end());
  return r;
}
// The bytes of a literal, embedded zero bytes included.
template <size_t N>
Bytes text(const char (&s)[N]) {
  // N counts the literal's closing zero, which is left out: "OggS" has N = 5 and gives 4 bytes.
  return Bytes(s, s + N - 1);
}
Bytes be32(uint32_t v) {
  return {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
          static_cast<uint8_t>(v)};
}
// The size field counts itself and the type, 8 bytes in all: an empty box says 8, one with 40
// bytes of payload says 48. Exactly four characters of type are read, so it must not be shorter.
Bytes box(const char* type, const Bytes& payload) {
  return cat({be32(static_cast<uint32_t>(8 + payload.size())), Bytes(type, type + 4), payload});
}
// `n` transport packets of `stride` bytes, each with the sync byte after
// `lead` bytes, and `payload` at the start of the first packet's payload.
Bytes transport(int n, int lead, int stride, const Bytes& payload = {}) {
  Bytes b;
  for (int i = 0; i < n; ++i) {
    // Filler other than 0x47, so the sync byte stands only where it is put, unless the payload
    // brings one.
    Bytes p(static_cast<size_t>(stride), 0xFF);
    p[static_cast<size_t>(lead)] = 0x47;
    // The payload follows the four-byte packet header, at offset 4 for plain packets and 8 with a
    // lead of 4. Nothing checks that it fits: lead + 4 + its size must not exceed stride.
    if (i == 0) std::copy(payload.begin(), payload.end(), p.begin() + lead + 4);
    b.insert(b.end(), p.begin(), p.end());
  }
  return b;
}
// A NAL unit in an Annex B byte stream (four-byte start code).
Bytes nal(std::initializer_list<uint8_t> header_and_payload) { return cat({Bytes{0, 0, 0, 1}, header_and_payload}); }

// Has to stay above kCases, which copies it: both are built at start-up in order of definition.
// What precedes these bytes matters: alone in a transport stream they lead to kTakeVideo, after a
// 00 00 01 B0 start code to kReencode.
const Bytes kSequenceHeader{0, 0, 1, 0xB3, 0x04, 0x00, 0x30, 0x13, 0xFF, 0xFF, 0xE0, 0x00};

struct ForeignCase {
  const char* name;
  // Only the bytes to be judged; the test appends the padding itself.
  Bytes data;
  const char* what;  // null: not recognised
  const char* args;  // the hint's ffmpeg arguments when recognised
};

// Encodes the video anew as MPEG-4 and drops the audio; expected where the video cannot be taken
// over as it is.
constexpr const char* kReencode = "-c:v mpeg4 -q:v 2 -an out.avi";
// Copies the first video stream without encoding it, so it is expected only for program and
// transport streams that show MPEG video.
constexpr const char* kTakeVideo = "-map 0:v:0 -c:v copy -f mpeg2video out.m2v";

// Rows with a null what mark the limits of recognition and have null args too. A box size of 4 is
// less than the 8 bytes of its own header and is refused, while a size of 1 is accepted, as it
// announces a 64-bit size after the type. Four transport packets suffice, two do not.
const ForeignCase kCases[] = {
    {"Mp4", cat({box("ftyp", text("isom\0\0\2\0isomiso2")), box("mdat", Bytes(40, 0))}),
     "MP4 files (ISO base media format)", kReencode},
    {"QuickTime", cat({box("ftyp", text("qt  \0\0\2\0qt  ")), box("wide", {})}), "QuickTime movies", kReencode},
    {"MdatFirst", box("mdat", Bytes(40, 7)), "MP4 or QuickTime files", kReencode},
    {"WideFirst", cat({box("wide", {}), box("mdat", Bytes(40, 7))}), "MP4 or QuickTime files", kReencode},
    {"LargeSizeBox", cat({be32(1), text("mdat"), Bytes(40, 0)}), "MP4 or QuickTime files", kReencode},
    {"BoxTooShortForItsHeader", cat({be32(4), text("ftypisom"), Bytes(40, 0)}), nullptr, nullptr},
    {"Matroska", cat({Bytes{0x1A, 0x45, 0xDF, 0xA3, 0x9F, 0x42, 0x82, 0x88}, text("matroska"), Bytes(30, 0)}),
     "Matroska files", kReencode},
    {"WebM", cat({Bytes{0x1A, 0x45, 0xDF, 0xA3, 0x9F, 0x42, 0x82, 0x84}, text("webm"), Bytes(30, 0)}), "WebM files",
     kReencode},
    {"ProgramStreamMpegVideo",
     cat({Bytes{0, 0, 1, 0xBA, 0x44}, Bytes(20, 0x11), Bytes{0, 0, 1, 0xE0, 0, 40}, kSequenceHeader}),
     "MPEG program streams", kTakeVideo},
    {"ProgramStreamOtherVideo",
     cat({Bytes{0, 0, 1, 0xBA, 0x44}, Bytes(20, 0x11), Bytes{0, 0, 1, 0xE0, 0, 40}, Bytes{0, 0, 0, 1, 0x67, 0x42}}),
     "MPEG program streams", kReencode},
    {"TransportStream", transport(4, 0, 188), "MPEG transport streams", kReencode},
    {"TransportStreamMpegVideo", transport(4, 0, 188, kSequenceHeader), "MPEG transport streams", kTakeVideo},
    // ISO/IEC 14496-2 calls 00 00 01 B3 group_of_vop_start_code.
    {"TransportStreamMpeg4", transport(4, 0, 188, cat({Bytes{0, 0, 1, 0xB0, 1}, kSequenceHeader})),
     "MPEG transport streams", kReencode},
    {"M2ts", transport(4, 4, 192), "MPEG transport streams", kReencode},
    {"TwoTransportPacketsAreNotEnough", transport(2, 0, 188), nullptr, nullptr},
    {"Ogg", cat({text("OggS"), Bytes{0, 2}, Bytes(30, 0)}), "Ogg files", kReencode},
    {"Flv", cat({text("FLV"), Bytes{1, 5, 0, 0, 0, 9}, Bytes(30, 0)}), "FLV files", kReencode},
    {"H264", cat({nal({0x09, 0xF0}), nal({0x67, 0x42, 0xC0, 0x0A}), nal({0x68, 0xCE}), nal({0x65, 0x88, 0x84})}),
     "H.264 streams", kReencode},
    {"H264ThreeByteStartCodes",
     cat({Bytes{0, 0, 1, 0x67, 0x64, 0, 0x0A}, Bytes{0, 0, 1, 0x68, 0xEB}, Bytes{0, 0, 1, 0x65, 0x88}}),
     "H.264 streams", kReencode},
    {"Hevc", cat({nal({0x40, 0x01, 0x0C}), nal({0x42, 0x01, 0x01}), nal({0x44, 0x01, 0xC1}), nal({0x26, 0x01, 0xAF})}),
     "HEVC (H.265) streams", kReencode},
    {"H264AfterJunk", cat({Bytes{0x12, 0x34}, nal({0x67, 0x42, 0xC0}), nal({0x68, 0xCE})}), nullptr, nullptr},
    // A sequence parameter set needs a non-zero nal_ref_idc.
    {"NalTypeSevenWithoutReference", cat({nal({0x07, 0x42}), nal({0x08, 0xCE})}), nullptr, nullptr},
    {"H263", cat({Bytes{0x00, 0x00, 0x80, 0x02, 0x0C, 0x04, 0x26}, Bytes(30, 0x20)}), "raw H.263 streams",
     "-c:v copy -an out.avi"},
    {"H263ForbiddenSourceFormat", cat({Bytes{0x00, 0x00, 0x80, 0x02, 0x00, 0x04}, Bytes(30, 0x20)}), nullptr, nullptr},
    {"TooShort", Bytes{0, 0, 1}, nullptr, nullptr},
    {"Riff", cat({text("RIFF"), Bytes{4, 0, 0, 0}, text("AVI LIST")}), nullptr, nullptr},
};

// The plain tests below use the same suite name without this fixture. That works because the
// parameterised tests are registered as Probe/ForeignSignatures, so gtest does not see two fixture
// classes in one suite.
class ForeignSignatures : public ::testing::TestWithParam<ForeignCase> {};

TEST_P(ForeignSignatures, Recognised) {
  const ForeignCase& c = GetParam();
  Bytes buf = c.data;
  // Taken before the padding is added, so the recogniser is told the length of the data alone:
  // "TooShort" stays 3 bytes.
  const int size = static_cast<int>(buf.size());
  buf.insert(buf.end(), kProbePadding, 0);
  const ForeignInput* f = recognise_foreign_input(buf.data(), size);
  if (!c.what) {
    // The message is evaluated only when the check fails, and f is not null then.
    EXPECT_EQ(f, nullptr) << f->what;
    return;
  }
  // Must be an ASSERT, as the next lines read through f.
  ASSERT_NE(f, nullptr);
  EXPECT_STREQ(f->what, c.what);
  EXPECT_STREQ(f->args, c.args);
}

// The row's name is used unchanged, so it must be unique and hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Probe, ForeignSignatures, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<ForeignCase>& i) { return std::string(i.param.name); });

// Every committed input of a kind zarvo reads (AVI, JPEG, raw MPEG-1/2 and
// MPEG-4) stays readable: none of them looks foreign.
TEST(ForeignSignatures, NoReadableFixtureLooksForeign) {
  int seen = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(ZARVO_FIXTURES)) {
    const std::string ext = e.path().extension().string();
    // The comparison is case-sensitive: a fixture ending in ".AVI" would be passed over.
    if (!e.is_regular_file() || (ext != ".avi" && ext != ".jpg" && ext != ".m1v" && ext != ".m2v" && ext != ".m4v"))
      continue;
    Bytes b = read_file(e.path().string());
    const int size = static_cast<int>(std::min<size_t>(b.size(), 2048));
    // Cuts a long file and extends a short one. A 100-byte file gets zeros as padding; one of 5000
    // bytes is judged by its first 2048 and keeps its own following bytes as padding.
    b.resize(static_cast<size_t>(size) + kProbePadding, 0);
    const ForeignInput* f = recognise_foreign_input(b.data(), size);
    EXPECT_EQ(f, nullptr) << e.path() << " taken for " << f->what;
    ++seen;
  }
  // Guards against passing without having checked anything, for instance when the fixture
  // directory holds few files.
  EXPECT_GT(seen, 20);
}

// An MP4 holding MPEG-4 video, named as ffmpeg names it without -f m4v:
// the raw MPEG-4 reader would score its start codes and its extension.
TEST(ForeignSignatures, Mp4NamedM4vIsNotReadAsRawMpeg4) {
  // Real MPEG-4 video, so the mdat box below does contain the start codes that could attract the
  // raw reader.
  const Bytes m4v = read_file(fixture("container/ipb.m4v"));
  ASSERT_FALSE(m4v.empty());
  TempDir dir;
  write_file(dir.file("clip.m4v"),
             cat({box("ftyp", text("isom\0\0\2\0isomiso2mp41")), box("free", {}), box("mdat", m4v)}));
  // Each open gets a context of its own, so the open_failure checked below stems from that open
  // alone.
  InputContext s;
  EXPECT_EQ(format_open_input(s, dir.file("clip.m4v")), kErrInvalidData);
  EXPECT_EQ(s.iformat, nullptr);
  ASSERT_NE(s.open_failure.foreign, nullptr);
  EXPECT_STREQ(s.open_failure.foreign->what, "MP4 files (ISO base media format)");
  // A recognised foreign signature and the lack of a reader are separate reasons; only the first
  // is reported here.
  EXPECT_FALSE(s.open_failure.no_reader);

  InputContext plain;
  // A constant byte forms no start code, which leaves the extension as the only clue. The same
  // 3000 bytes without an extension are refused further down.
  write_file(dir.file("noise.m4v"), Bytes(3000, 0x42));
  EXPECT_EQ(format_open_input(plain, dir.file("noise.m4v")), 0);  // the extension alone still decides
  write_file(dir.file("noise"), Bytes(3000, 0x42));
  InputContext none;
  EXPECT_EQ(format_open_input(none, dir.file("noise")), kErrInvalidData);
  EXPECT_EQ(none.open_failure.foreign, nullptr);
  EXPECT_TRUE(none.open_failure.no_reader);
  EXPECT_FALSE(none.open_failure.empty);
}

TEST(ForeignSignatures, HintQuotesNamesForTheShell) {
  // Of these three strings only the last, the arguments, shows up in the hints.
  const ForeignInput f{"x", "Convert it", "-c:v mpeg4 -q:v 2 -an out.avi"};
  EXPECT_EQ(foreign_input_hint(f, "dir/clip-1.mp4"), "ffmpeg -i dir/clip-1.mp4 -c:v mpeg4 -q:v 2 -an out.avi");
  // Inside single quotes the shell has no escape, so the quote is closed, an escaped one added and
  // the quoting reopened: '\'' in the shell, with the backslash doubled for C++.
  EXPECT_EQ(foreign_input_hint(f, "my clip's.mp4"), "ffmpeg -i 'my clip'\\''s.mp4' -c:v mpeg4 -q:v 2 -an out.avi");
  // Standard input is written as "-" in the ffmpeg command.
  EXPECT_EQ(foreign_input_hint(f, "pipe:"), "ffmpeg -i - -c:v mpeg4 -q:v 2 -an out.avi");
  // Single quotes keep the shell from running the $(rm) as a command.
  EXPECT_EQ(foreign_input_hint(f, "$(rm).mp4"), "ffmpeg -i '$(rm).mp4' -c:v mpeg4 -q:v 2 -an out.avi");
}

}  // namespace
}  // namespace zarvo
