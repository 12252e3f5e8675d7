// The start of video_object_layer() as the decoder and the raw stream's
// frame parser read it (codec/mpeg4/mpeg4_header_fields.h): the same fields
// from the same bits, with the decoder's reports and refusals and the
// parser's reading on past a shape the decoder refuses.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bit_string.h"
#include "codec/mpeg4/mpeg4_header_fields.h"
#include "log_capture.h"

namespace zarvo::mpeg4 {
namespace {

using testing_support::BitString;
using testing_support::LogCapture;

// A layer header from random_accessible_vol to video_object_layer_height
// (rectangular) or to fixed_vop_rate (other shapes): verid 2, vbv
// parameters with their third marker bit missing, resolution 30000 (15 bits
// of vop_time_increment), fixed_vop_time_increment 1001, 352x288.
BitString vol(int shape) {
  BitString b;
  b.put(1, 0).put(8, 1).put(1, 1).put(4, 2).put(3, 1);  // random_accessible_vol, type, identifier, verid, priority
  b.put(4, 1);                                          // aspect_ratio_info
  b.put(1, 1).put(2, 1).put(1, 1).put(1, 1);            // vol_control_parameters, chroma_format, low_delay, vbv
  b.put(15, 1).put(1, 1).put(15, 2).put(1, 1).put(15, 3).put(1, 0);
  b.put(3, 4).put(11, 5).put(1, 1).put(15, 6).put(1, 1);
  b.put(2, static_cast<uint64_t>(shape));
  if (shape == 3) b.put(4, 0xA);  // video_object_layer_shape_extension
  b.put(1, 1).put(16, 30000).put(1, 1).put(1, 1).put(15, 1001);
  if (shape == 0) b.put(1, 1).put(13, 352).put(1, 1).put(13, 288);
  return b;
}

struct Read {
  int ret;
  VolStart v;
  int bits;
  std::string log;
};

Read read(const BitString& b, HeaderReader who) {
  const std::vector<uint8_t> bytes = b.bytes(16);
  BitReader gb;
  EXPECT_EQ(gb.init(bytes.data(), static_cast<int>(bytes.size() - 16)), 0);
  LogCapture log;
  Read r;
  r.ret = read_vol_start(gb, nullptr, who, r.v);
  r.bits = gb.bits_count();
  r.log = log.all();
  return r;
}

TEST(Mpeg4VolStart, DecoderAndParserReadTheSameFieldsOfARectangularLayer) {
  const BitString b = vol(0);
  for (const HeaderReader who : {HeaderReader::Decode, HeaderReader::Describe}) {
    const Read r = read(b, who);
    ASSERT_EQ(r.ret, 0);
    EXPECT_EQ(r.bits, static_cast<int>(b.size()));
    EXPECT_EQ(r.v.verid, 2);
    EXPECT_TRUE(r.v.vol_control && r.v.low_delay);
    EXPECT_EQ(r.v.time_increment_resolution, 30000);
    EXPECT_EQ(r.v.time_increment_bits, 15);
    EXPECT_EQ(r.v.fixed_vop_increment, 1001);
    EXPECT_EQ(r.v.width, 352);
    EXPECT_EQ(r.v.height, 288);
    // Only the decoder reports the missing marker bit.
    EXPECT_EQ(r.log.find("after first_half_vbv_buffer_size") != std::string::npos, who == HeaderReader::Decode);
  }
}

TEST(Mpeg4VolStart, ParserReadsTheTimesOfALayerTheDecoderRefuses) {
  for (const int shape : {1, 2, 3}) {
    const BitString b = vol(shape);
    const Read dec = read(b, HeaderReader::Decode);
    EXPECT_EQ(dec.ret, kErrPatchWelcome) << shape;
    EXPECT_NE(dec.log.find("Video object layer shape " + std::to_string(shape) + " is not supported"),
              std::string::npos);
    const Read par = read(b, HeaderReader::Describe);
    ASSERT_EQ(par.ret, 0) << shape;
    EXPECT_EQ(par.bits, static_cast<int>(b.size())) << shape;  // past the grayscale extension
    EXPECT_EQ(par.v.time_increment_resolution, 30000) << shape;
    EXPECT_EQ(par.v.fixed_vop_increment, 1001) << shape;
    EXPECT_EQ(par.v.width, 0) << shape;
    EXPECT_TRUE(par.log.empty()) << par.log;
  }
}

// vop()'s time fields after vop_coding_type: `ones` bits of
// modulo_time_base, its 0, the marker bit, 15 bits of vop_time_increment.
BitString vop_time(int ones, int marker, int increment) {
  BitString b;
  for (int k = 0; k < ones; ++k) b.put(1, 1);
  b.put(1, 0).put(1, static_cast<uint64_t>(marker)).put(15, static_cast<uint64_t>(increment));
  return b;
}

struct TimeRead {
  int ret;
  VopTime t;
  int bits;  // read
  std::string log;
};

TimeRead read_time(const BitString& b, HeaderReader who, int size_bits = -1) {
  const std::vector<uint8_t> bytes = b.bytes(16);
  BitReader gb;
  const int size = size_bits < 0 ? static_cast<int>(bytes.size() - 16) : (size_bits + 7) / 8;
  EXPECT_EQ(gb.init(bytes.data(), size), 0);
  LogCapture log;
  TimeRead r;
  r.ret = read_vop_time(gb, nullptr, who, 15, "before time_increment", r.t);
  r.bits = gb.bits_count();
  r.log = log.all();
  return r;
}

TEST(Mpeg4VopTime, DecoderAndParserReadTheSameTimes) {
  struct Case {
    int ones, marker, increment;
  } const cases[] = {{0, 1, 0}, {1, 1, 29999}, {3, 1, 1001}, {2, 0, 77}};
  for (const Case& c : cases) {
    const BitString b = vop_time(c.ones, c.marker, c.increment);
    for (const HeaderReader who : {HeaderReader::Decode, HeaderReader::Describe}) {
      const TimeRead r = read_time(b, who);
      ASSERT_EQ(r.ret, 0) << c.ones;
      EXPECT_EQ(r.t.modulo, c.ones);
      EXPECT_EQ(r.t.increment, c.increment);
      EXPECT_EQ(r.bits, static_cast<int>(b.size())) << c.ones;
      // Only the decoder reports the missing marker bit, with the caller's text.
      EXPECT_EQ(r.log.find("Marker bit missing") != std::string::npos &&
                    r.log.find("before time_increment") != std::string::npos,
                !c.marker && who == HeaderReader::Decode)
          << r.log;
    }
  }
}

TEST(Mpeg4VopTime, DamagedModuloTimeBase) {
  // 4000 seconds of modulo_time_base: the parser stops counting at an hour.
  const TimeRead par = read_time(vop_time(4000, 1, 5), HeaderReader::Describe);
  EXPECT_EQ(par.ret, 0);
  EXPECT_EQ(par.t.modulo, 3600);
  EXPECT_EQ(read_time(vop_time(4000, 1, 5), HeaderReader::Decode).t.modulo, 4000);
  // All ones past the end of the data (a reader over the first 32 of 64
  // bits): the decoder refuses, the parser's reader is left past the end
  // for its caller to see.
  BitString ones;
  for (int k = 0; k < 64; ++k) ones.put(1, 1);
  EXPECT_EQ(read_time(ones, HeaderReader::Decode, 32).ret, kErrInvalidData);
  const TimeRead cut = read_time(ones, HeaderReader::Describe, 32);
  EXPECT_EQ(cut.ret, 0);
  EXPECT_GT(cut.bits, 32);
}

}  // namespace
}  // namespace zarvo::mpeg4
