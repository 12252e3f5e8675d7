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

Read read(const BitString& b, VolReader who) {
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
  for (const VolReader who : {VolReader::Decode, VolReader::Describe}) {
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
    EXPECT_EQ(r.log.find("after first_half_vbv_buffer_size") != std::string::npos, who == VolReader::Decode);
  }
}

TEST(Mpeg4VolStart, ParserReadsTheTimesOfALayerTheDecoderRefuses) {
  for (const int shape : {1, 2, 3}) {
    const BitString b = vol(shape);
    const Read dec = read(b, VolReader::Decode);
    EXPECT_EQ(dec.ret, kErrPatchWelcome) << shape;
    EXPECT_NE(dec.log.find("Video object layer shape " + std::to_string(shape) + " is not supported"),
              std::string::npos);
    const Read par = read(b, VolReader::Describe);
    ASSERT_EQ(par.ret, 0) << shape;
    EXPECT_EQ(par.bits, static_cast<int>(b.size())) << shape;  // past the grayscale extension
    EXPECT_EQ(par.v.time_increment_resolution, 30000) << shape;
    EXPECT_EQ(par.v.fixed_vop_increment, 1001) << shape;
    EXPECT_EQ(par.v.width, 0) << shape;
    EXPECT_TRUE(par.log.empty()) << par.log;
  }
}

}  // namespace
}  // namespace zarvo::mpeg4
