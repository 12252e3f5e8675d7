// Raw MPEG-1/2 and MPEG-4 streams: one packet per picture, tiling the file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <set>

#include "container/format.h"
#include "container_test_util.h"
#include "util/error.h"

namespace zarvo {
namespace {

using testing_support::fixture;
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
  AVFormatContext s;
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
    keys += (p.flags & AV_PKT_FLAG_KEY) ? 'K' : '.';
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
    if (p.dts == AV_NOPTS_VALUE) continue;  // a packet holding no picture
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

}  // namespace
}  // namespace zarvo
