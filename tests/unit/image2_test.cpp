// Image files: one packet per file; the single-file replacement writes the
// re-written image as the whole output.
#include <gtest/gtest.h>

#include "container/format.h"
#include "container/rewriter.h"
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

// What one pass over an input gave. When the open fails, only open_result is meaningful and the
// rest keeps its defaults.
struct Read {
  int open_result = 0;
  std::vector<CodedPacket> packets;
  CodecID codec = CodecID::None;
  bool has_pb = false;
};

// Opens the input, finds its streams and reads it to the end. The caller owns the context, which
// therefore outlives the returned packets' use in the tests.
Read read_all(InputContext& s, const std::string& url) {
  Read r;
  r.open_result = format_open_input(s, url);
  if (r.open_result < 0) return r;
  // Non-fatal checks are used because the ASSERT macros need a function returning void.
  EXPECT_EQ(format_find_stream_info(s), 0);
  EXPECT_STREQ(s.iformat->name, "image2");
  r.codec = s.streams.at(0)->codecpar.codec_id;
  r.has_pb = s.pb != nullptr;
  // The same packet object is moved from and filled again on each turn. The first negative result
  // ends the loop, so the tests check the number of packets as well.
  CodedPacket pkt;
  while (format_read_frame(s, pkt) >= 0) r.packets.push_back(std::move(pkt));
  return r;
}

TEST(Image2, SingleFileIsOnePacketAtUnknownPosition) {
  const std::string path = fixture("container/small.jpg");
  const Bytes file = read_file(path);
  InputContext s;
  const Read r = read_all(s, path);
  ASSERT_EQ(r.open_result, 0);
  EXPECT_TRUE(r.has_pb);  // opened to probe it: the name is taken literally
  EXPECT_EQ(r.codec, CodecID::MJPEG);
  ASSERT_EQ(r.packets.size(), 1u);
  const CodedPacket& p = r.packets[0];
  EXPECT_EQ(Bytes(p.data, p.data + p.size), file);
  // There is no byte offset to report. The replacement test below passes this -1 on to the
  // rewriter, where it stands for the whole file.
  EXPECT_EQ(p.pos, -1);
  EXPECT_EQ(p.pts, 0);
  EXPECT_TRUE(p.flags & kPacketFlagKey);
}

// A JPEG of any size is read by image2, also one far larger than the first
// probe window.
TEST(Image2, LargeJpegOpens) {
  TempDir dir;
  Bytes big = read_file(fixture("container/small.jpg"));
  // The filler goes in front of the last two bytes, the end marker. It contains no 0xFF, so it
  // cannot form a marker of its own.
  big.insert(big.end() - 2, 300000, 0x5A);  // long "scan data" before EOI
  write_file(dir.file("big.JPG"), big);
  InputContext s;
  const Read r = read_all(s, dir.file("big.JPG"));
  ASSERT_EQ(r.open_result, 0);
  ASSERT_EQ(r.packets.size(), 1u);
  EXPECT_EQ(r.packets[0].size, static_cast<int>(big.size()));
}

// Replicating a single image: the replacement (position -1, old size = the
// file size) makes the output exactly the re-written image.
TEST(Image2, ReplacementOfTheWholeFileIsTheOutput) {
  TempDir dir;
  const std::string path = fixture("container/small.jpg");
  InputContext s;
  Rewriter* q = nullptr;
  // The rewriter is attached to the context before read_all opens the input, and the later calls
  // follow in order: replacement, finalize, close, commit, free.
  ASSERT_EQ(output_open(&q, &s, dir.file("out.jpg")), 0);
  const Read r = read_all(s, path);
  ASSERT_EQ(r.open_result, 0);
  ASSERT_EQ(r.packets.size(), 1u);
  const CodedPacket& p = r.packets[0];
  Bytes rewritten(p.data, p.data + p.size);
  // Inserted right after the two-byte start marker. The length 4 counts its own two bytes and the
  // two letters, so the image grows by six bytes and its new size differs from the old one.
  rewritten.insert(rewritten.begin() + 2, {0xFF, 0xFE, 0x00, 0x04, 'h', 'i'});  // a COM segment more
  output_add_replacement(q, p.pos, p.size, rewritten.data(), static_cast<int32_t>(rewritten.size()));
  EXPECT_EQ(output_finalize(q), 0);
  EXPECT_EQ(output_close(q), 0);
  EXPECT_EQ(output_commit(q), 0);
  output_free(&q);
  EXPECT_EQ(read_file(dir.file("out.jpg")), rewritten);
}

TEST(Image2, NumberedSequence) {
  TempDir dir;
  const Bytes a = read_file(fixture("container/small.jpg"));
  Bytes b = a, c = a;
  // One extra byte makes each file distinct, so the comparison below also proves the order.
  b.push_back(1);
  c.push_back(2);
  // The first number in 0..4 that exists starts the sequence; it ends at the
  // first missing number.
  write_file(dir.file("img002.jpeg"), a);
  write_file(dir.file("img003.jpeg"), b);
  write_file(dir.file("img004.jpeg"), c);
  // Number 5 is missing, so this file must not be read although it matches the pattern.
  write_file(dir.file("img006.jpeg"), c);
  InputContext s;
  const Read r = read_all(s, dir.file("img%03d.jpeg"));
  ASSERT_EQ(r.open_result, 0);
  EXPECT_FALSE(r.has_pb);
  EXPECT_EQ(r.codec, CodecID::MJPEG);
  ASSERT_EQ(r.packets.size(), 3u);
  const Bytes* want[3] = {&a, &b, &c};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(Bytes(r.packets[i].data, r.packets[i].data + r.packets[i].size), *want[i]);
    // Timestamps count packets from 0 and do not follow the file numbers, which start at 2 here.
    EXPECT_EQ(r.packets[i].pts, i);
    EXPECT_EQ(r.packets[i].pos, -1);
  }
}

TEST(Image2, GlobbedSequenceInNameOrder) {
  TempDir dir;
  const Bytes a = read_file(fixture("container/small.jpg"));
  Bytes b = a;
  b.push_back(9);
  // Written in reverse name order, so that creation order cannot pass for sorting. The sizes, one
  // byte apart, tell the two files apart.
  write_file(dir.file("b.jpg"), b);
  write_file(dir.file("a.jpg"), a);
  InputContext s;
  const Read r = read_all(s, dir.file("*.jpg"));
  ASSERT_EQ(r.open_result, 0);
  ASSERT_EQ(r.packets.size(), 2u);
  EXPECT_EQ(r.packets[0].size, static_cast<int>(a.size()));
  EXPECT_EQ(r.packets[1].size, static_cast<int>(b.size()));
}

TEST(Image2, NameWithGlobCharactersMatchingNothingIsTakenLiterally) {
  TempDir dir;
  const Bytes a = read_file(fixture("container/small.jpg"));
  // Expanding the braces as a pattern would give take1.jpg, which does not exist, so the file is
  // found only under its literal name.
  write_file(dir.file("take{1}.jpg"), a);
  InputContext s;
  const Read r = read_all(s, dir.file("take{1}.jpg"));
  ASSERT_EQ(r.open_result, 0);
  ASSERT_EQ(r.packets.size(), 1u);
  EXPECT_EQ(r.packets[0].size, static_cast<int>(a.size()));
}

TEST(Image2, NoFileInSearchRange) {
  TempDir dir;
  write_file(dir.file("img005.jpg"), read_file(fixture("container/small.jpg")));  // outside 0..4
  // Has to exist before the open, whose error message is then searched for at error level with the
  // full pattern, the range and the line end.
  LogCapture log;
  InputContext s;
  const std::string pattern = dir.file("img%03d.jpg");
  EXPECT_EQ(format_open_input(s, pattern), kErrNotFound);
  bool found = false;
  for (const auto& l : log.lines())
    if (l.level == kLogError &&
        l.text.find("Could find no file with path '" + pattern + "' and index in the range 0-4\n") != std::string::npos)
      found = true;
  EXPECT_TRUE(found) << log.all();
}

}  // namespace
}  // namespace zarvo
