// Raw MPEG-1/2 and MPEG-4 streams: one packet per picture, tiling the file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <set>

#include "container/format.h"
#include "container/format_internal.h"
#include "container_test_util.h"
#include "log_capture.h"
#include "util/error.h"

namespace zarvo {
namespace {

using testing_support::fixture;
using testing_support::LogCapture;
using testing_support::read_file;
using Bytes = std::vector<uint8_t>;

struct Packet {
  int64_t pos;
  Bytes data;
  int64_t pts, dts;
  int flags;
};

struct Opened {
  int open_result = 0;
  int info_result = 0;
  std::string format;
  CodecParameters par;
  Rational time_base;
  std::vector<Packet> packets;
};

Opened read_all(const std::string& url) {
  Opened o;
  InputContext s;
  o.open_result = format_open_input(s, url);
  if (o.open_result < 0) return o;
  o.info_result = format_find_stream_info(s);
  o.format = s.iformat->name;
  o.par = s.streams.at(0)->codecpar;
  o.time_base = s.streams.at(0)->time_base;
  CodedPacket pkt;
  while (format_read_frame(s, pkt) >= 0) {
    EXPECT_EQ(pkt.stream_index, 0);
    o.packets.push_back({pkt.pos, Bytes(pkt.data, pkt.data + pkt.size), pkt.pts, pkt.dts, pkt.flags});
  }
  format_close_input(s);
  return o;
}

bool starts_with_start_code(const Bytes& b) { return b.size() >= 4 && b[0] == 0 && b[1] == 0 && b[2] == 1; }

struct RawCase {
  const char* file;
  const char* format;
  CodecID codec;
  size_t packets;
  std::string key_pattern;  // 'K' key picture, '.' other, per packet in file order
};

class RawStreams : public ::testing::TestWithParam<RawCase> {};

// Packets tile the file: each starts where the previous one ended, their
// bytes are the file's, and every packet starts with a start code.
TEST_P(RawStreams, PacketsTileTheFile) {
  const RawCase& c = GetParam();
  const std::string path = fixture(std::string("container/") + c.file);
  const Bytes file = read_file(path);
  const Opened o = read_all(path);
  ASSERT_EQ(o.open_result, 0);
  EXPECT_EQ(o.info_result, 0);
  EXPECT_EQ(o.format, c.format);
  EXPECT_EQ(o.par.codec_id, c.codec);
  EXPECT_EQ(o.par.width, 64);
  EXPECT_EQ(o.par.height, 48);
  EXPECT_EQ(o.par.framerate.num * 1, 25 * o.par.framerate.den);
  EXPECT_EQ(o.time_base.num, 1);
  EXPECT_EQ(o.time_base.den, 1200000);
  ASSERT_EQ(o.packets.size(), c.packets);
  int64_t next = 0;
  std::string keys;
  for (const Packet& p : o.packets) {
    EXPECT_EQ(p.pos, next);
    ASSERT_LE(p.pos + static_cast<int64_t>(p.data.size()), static_cast<int64_t>(file.size()));
    EXPECT_TRUE(std::equal(p.data.begin(), p.data.end(), file.begin() + p.pos)) << "packet at " << p.pos;
    EXPECT_TRUE(starts_with_start_code(p.data)) << "packet at " << p.pos;
    next = p.pos + static_cast<int64_t>(p.data.size());
    keys += (p.flags & kPacketFlagKey) ? 'K' : '.';
  }
  EXPECT_EQ(next, static_cast<int64_t>(file.size()));
  EXPECT_EQ(keys.substr(0, c.key_pattern.size()), c.key_pattern);
}

// Decoding timestamps rise one picture period (48000 ticks at 25 Hz) per
// picture; presentation timestamps are the display positions 0..n-1 and
// never precede the decoding timestamp.
TEST_P(RawStreams, TimestampsFollowCodingAndDisplayOrder) {
  const RawCase& c = GetParam();
  const Opened o = read_all(fixture(std::string("container/") + c.file));
  ASSERT_EQ(o.open_result, 0);
  std::set<int64_t> pts;
  int64_t last_dts = INT64_MIN;
  for (const Packet& p : o.packets) {
    if (p.dts == kNoPts) continue;  // a packet holding no picture
    EXPECT_EQ(p.dts % 48000, 0);
    EXPECT_GT(p.dts, last_dts);
    if (last_dts != INT64_MIN) {
      EXPECT_EQ(p.dts - last_dts, 48000);
    }
    last_dts = p.dts;
    EXPECT_GE(p.pts, p.dts);
    pts.insert(p.pts);
  }
  std::set<int64_t> expected;
  for (int64_t i = 0; i < 6; ++i) expected.insert(i * 48000);
  EXPECT_EQ(pts, expected);
}

const RawCase kRawCases[] = {
    {"ipb.m1v", "mpegvideo", CodecID::MPEG1VIDEO, 6, "K...K."},
    {"ipb.m2v", "mpegvideo", CodecID::MPEG2VIDEO, 6, "K...K."},  // sequence_extension switches the codec
    {"ipb.m4v", "m4v", CodecID::MPEG4, 6, "K..K.."},
    {"ipb_end.m1v", "mpegvideo", CodecID::MPEG1VIDEO, 7, "K...K.."},
};

INSTANTIATE_TEST_SUITE_P(Raw, RawStreams, ::testing::ValuesIn(kRawCases),
                         [](const ::testing::TestParamInfo<RawCase>& i) {
                           std::string n = i.param.file;
                           std::replace(n.begin(), n.end(), '.', '_');
                           return n;
                         });

TEST(RawStreams, SequenceEndCodeIsTheLastPacket) {
  const Opened o = read_all(fixture("container/ipb_end.m1v"));
  ASSERT_EQ(o.open_result, 0);
  ASSERT_EQ(o.packets.size(), 7u);
  const Packet& last = o.packets.back();
  EXPECT_EQ(last.data, (Bytes{0x00, 0x00, 0x01, 0xB7}));
  EXPECT_EQ(last.pos, 1835);
  // The last picture's packet ends just before the code.
  const Packet& picture = o.packets[5];
  EXPECT_EQ(picture.pos + static_cast<int64_t>(picture.data.size()), 1835);
}

TEST(RawStreams, FirstMpeg4PacketCarriesTheStreamHeaders) {
  const Opened o = read_all(fixture("container/ipb.m4v"));
  ASSERT_EQ(o.open_result, 0);
  ASSERT_FALSE(o.packets.empty());
  const Bytes& first = o.packets[0].data;
  EXPECT_EQ(o.packets[0].pos, 0);
  // Starts with the visual_object_sequence_start_code and holds one VOP.
  EXPECT_EQ(first[3], 0xB0);
  int vops = 0;
  for (size_t i = 0; i + 3 < first.size(); ++i)
    if (first[i] == 0 && first[i + 1] == 0 && first[i + 2] == 1 && first[i + 3] == 0xB6) ++vops;
  EXPECT_EQ(vops, 1);
}

// Standard input: probing reads ahead and rewinds through the spool; the
// packets and their positions are those of the file.
TEST(RawStreams, StandardInputGivesTheSamePackets) {
  const std::string path = fixture("container/ipb.m4v");
  const Opened from_file = read_all(path);
  const int fd = ::open(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  const int saved = ::dup(STDIN_FILENO);
  ::dup2(fd, STDIN_FILENO);
  ::close(fd);
  const Opened from_pipe = read_all("pipe:");
  ::dup2(saved, STDIN_FILENO);
  ::close(saved);
  ASSERT_EQ(from_pipe.open_result, 0);
  EXPECT_EQ(from_pipe.format, "m4v");
  ASSERT_EQ(from_pipe.packets.size(), from_file.packets.size());
  for (size_t i = 0; i < from_file.packets.size(); ++i) {
    EXPECT_EQ(from_pipe.packets[i].pos, from_file.packets[i].pos);
    EXPECT_EQ(from_pipe.packets[i].data, from_file.packets[i].data);
  }
}

TEST(RawStreams, DumpDescribesTheStream) {
  InputContext s;
  const std::string path = fixture("container/ipb.m2v");
  ASSERT_EQ(format_open_input(s, path), 0);
  ASSERT_EQ(format_find_stream_info(s), 0);
  LogCapture log;
  format_dump(s, path);
  EXPECT_TRUE(log.has(kLogInfo, "Input #0, mpegvideo, from '" + path + "':\n")) << log.all();
  EXPECT_TRUE(log.has(kLogInfo, "  Stream #0:0: Video: mpeg2video, 64x48, 25 fps, 25 tbr, 1200k tbn\n")) << log.all();
}

// A container reader that hands out given byte ranges of the file as its
// packets, with decoding timestamps 0, 1, 2 ... and headers-only parsing, as
// the AVI reader does for its video streams.
class RangesDemuxer final : public Demuxer {
 public:
  explicit RangesDemuxer(std::vector<int64_t> cuts) : cuts_(std::move(cuts)) {}
  int read_header(InputContext& s) override {
    InputStream* st = format_new_stream(s);
    st->codecpar.codec_type = MediaType::Video;
    st->codecpar.codec_id = CodecID::MPEG1VIDEO;
    st->time_base = Rational{1, 25};
    st->need_parsing = ParserMode::HeadersOnly;
    return 0;
  }
  int read_packet(InputContext& s, CodedPacket& pkt) override {
    if (next_ + 1 >= cuts_.size()) return kErrEOF;
    const int64_t pos = cuts_[next_];
    const int size = static_cast<int>(cuts_[next_ + 1] - pos);
    pkt.alloc(size);
    s.pb->seek(pos, SEEK_SET);
    if (s.pb->read(pkt.data, size) != size) return kErrEOF;
    pkt.pos = pos;
    pkt.dts = static_cast<int64_t>(next_);
    pkt.duration = 1;
    ++next_;
    return 0;
  }

 private:
  std::vector<int64_t> cuts_;
  size_t next_ = 0;
};

// horizontal_size_value 0 with horizontal_size_extension 1: the stream is
// 4096 samples wide (ISO/IEC 13818-2 6.3.3, 6.3.5).
TEST(RawStreams, SizeExtensionCompletesAZeroSizeValue) {
  const Opened o = read_all(fixture("mpeg12/wide4096.m2v"));
  ASSERT_EQ(o.open_result, 0);
  EXPECT_EQ(o.par.codec_id, CodecID::MPEG2VIDEO);
  EXPECT_EQ(o.par.width, 4096);
  EXPECT_EQ(o.par.height, 16);
  EXPECT_EQ(o.packets.size(), 1u);
}

// Headers-only parsing keeps every packet as the reader made it, switches the
// stream to MPEG-2 video at the sequence extension, reads the picture size,
// and derives the missing presentation timestamps from the display order.
TEST(RawStreams, HeadersOnlyParsingKeepsPackets) {
  const std::string path = fixture("container/ipb.m2v");
  const Bytes file = read_file(path);
  static std::vector<int64_t> cuts;
  cuts = {0, 725, 932, 1013, 1094, 1820, 1884};  // one picture each: I P B B I B
  const InputFormat fmt{"ranges", "test ranges", 0, nullptr, nullptr, nullptr, [] {
                          return std::unique_ptr<Demuxer>(new RangesDemuxer(cuts));
                        }};
  InputContext s;
  s.url = path;
  ASSERT_EQ(format_open_with_reader(s, &fmt), 0);
  ASSERT_EQ(format_find_stream_info(s), 0);
  EXPECT_EQ(s.streams[0]->codecpar.codec_id, CodecID::MPEG2VIDEO);
  EXPECT_EQ(s.streams[0]->codecpar.width, 64);
  EXPECT_EQ(s.streams[0]->codecpar.height, 48);
  CodedPacket pkt;
  std::vector<int64_t> pts;
  std::string keys;
  size_t i = 0;
  while (format_read_frame(s, pkt) >= 0) {
    ASSERT_LT(i + 1, cuts.size());
    EXPECT_EQ(pkt.pos, cuts[i]);
    EXPECT_EQ(pkt.size, cuts[i + 1] - cuts[i]);
    EXPECT_TRUE(std::equal(pkt.data, pkt.data + pkt.size, file.begin() + cuts[i]));
    EXPECT_EQ(pkt.dts, static_cast<int64_t>(i));
    pts.push_back(pkt.pts);
    keys += (pkt.flags & kPacketFlagKey) ? 'K' : '.';
    ++i;
  }
  EXPECT_EQ(i, 6u);
  // Display positions 0 3 1 2 5 4, one picture of reordering delay.
  EXPECT_EQ(pts, (std::vector<int64_t>{1, 4, 2, 3, 6, 5}));
  EXPECT_EQ(keys, "K...K.");
}

}  // namespace
}  // namespace zarvo
