// MPEG-4 VOP times (codec/mpeg4/mpeg4_vop_time.h): the stream's time base in
// decoding order, and the time fields of a packet coded anew bit for bit.
#include "codec/mpeg4/mpeg4_vop_time.h"

#include <gtest/gtest.h>

#include <vector>

#include "tests/unit/bit_string.h"

namespace zarvo::mpeg4 {
namespace {

using testing_support::BitString;

// next_start_code() / next_resync_marker() stuffing: a 0, then 1s to the byte boundary.
void stuff(BitString& b) {
  b.str("0");
  while (b.size() % 8) b.str("1");
}

void time_fields(BitString& b, const VopTimeFields& f) {
  for (int64_t k = 0; k < f.modulo; ++k) b.str("1");
  b.str("0 1").put(5, static_cast<uint64_t>(f.increment)).str("1");  // marker, vop_time_increment, marker
}

// A packet as an encoder writes it: a group_of_vop header, then a P-VOP of
// two video packets, the second with a header extension that repeats the
// VOP's time (ISO/IEC 14496-2 6.2.5), then a byte the VOP does not hold. The
// map is where a decoder finds the fields in it (vop_time_increment_resolution 25).
struct Packet {
  std::vector<uint8_t> bytes;
  VopTimeMap map;
};

// (hec: the time the header extension codes, the VOP's unless damaged.)
Packet coded_packet(int64_t gov_seconds, const VopTimeFields& f, const VopTimeFields* hec = nullptr) {
  Packet p;
  VopTimeMap& m = p.map;
  BitString b;
  b.put(32, 0x1B3);
  m.govs.push_back({{b.size(), -1}, gov_seconds});
  b.put(5, static_cast<uint64_t>(gov_seconds / 3600)).put(6, static_cast<uint64_t>(gov_seconds / 60 % 60));
  b.str("1").put(6, static_cast<uint64_t>(gov_seconds % 60)).str("1 0");  // marker, closed_gov, broken_link
  stuff(b);
  b.put(32, 0x1B6).str("01");  // vop_coding_type P
  m.time = {b.size(), -1};
  time_fields(b, f);
  b.str("1 110100101");  // vop_coded, then the rest of the header and the first packet's macroblocks
  stuff(b);
  VopTimeMap::Resync r;
  r.marker = {b.size(), -1};
  b.str("0000 0000 0000 0000 1").put(5, 3).put(5, 4).str("1");  // resync_marker, macroblock_number, quant_scale, HEC
  r.hec_time = {b.size(), -1};
  time_fields(b, hec ? *hec : f);
  b.str("01 000 001 10110");  // vop_coding_type, intra_dc_vlc_thr, vop_fcode_forward, macroblocks
  stuff(b);
  m.resyncs.push_back(r);
  m.end = {b.size(), -1};
  b.put(8, 0xAB);
  m.vop = true;
  m.coding_type = 1;
  m.resolution = 25;
  m.increment_bits = 5;
  m.modulo = f.modulo;
  m.increment = f.increment;
  p.bytes = b.bytes();
  return p;
}

// A not-coded VOP (vop_coded 0): its stuffing follows at once.
Packet not_coded_packet(const VopTimeFields& f) {
  Packet p;
  BitString b;
  b.put(32, 0x1B6).str("01");
  p.map.time = {b.size(), -1};
  time_fields(b, f);
  b.str("0");
  p.map.not_coded_end = {b.size(), -1};
  stuff(b);
  b.put(8, 0xAB);
  p.map.vop = true;
  p.map.coded = false;
  p.map.coding_type = 1;
  p.map.resolution = 25;
  p.map.increment_bits = 5;
  p.map.modulo = f.modulo;
  p.map.increment = f.increment;
  p.bytes = b.bytes();
  return p;
}

TEST(VopTime, RecodedPacketIsWhatAnEncoderWritesForTheNewTimes) {
  const Packet in = coded_packet(0, {0, 3});
  // Same length, one bit longer, a byte and more longer (the stuffing before
  // the resync marker and at the end is made anew each time).
  for (const VopTimeFields f : {VopTimeFields{0, 7}, VopTimeFields{1, 0}, VopTimeFields{2, 24}, VopTimeFields{9, 1}}) {
    SCOPED_TRACE(testing::Message() << "modulo " << f.modulo << " increment " << f.increment);
    const int64_t gov = 3661 + f.modulo;
    std::vector<uint8_t> out;
    ASSERT_EQ(recode_vop_times(in.bytes, false, in.map, std::vector<int64_t>{gov}, &f, &out), RecodeFailure::None);
    EXPECT_EQ(out, coded_packet(gov, f).bytes);
  }
  // Only the time code: nothing moves.
  std::vector<uint8_t> out;
  ASSERT_EQ(recode_vop_times(in.bytes, false, in.map, std::vector<int64_t>{59}, nullptr, &out), RecodeFailure::None);
  Packet want = coded_packet(59, {0, 3});
  EXPECT_EQ(out, want.bytes);
  // Positions in the re-written bytes are taken only for re-written bytes.
  Packet rewritten = in;
  for (BitAt* a : {&rewritten.map.time, &rewritten.map.end, &rewritten.map.resyncs[0].marker,
                   &rewritten.map.resyncs[0].hec_time, &rewritten.map.govs[0].at})
    a->out = a->in;
  const VopTimeFields f{1, 0};
  ASSERT_EQ(recode_vop_times(in.bytes, true, rewritten.map, std::vector<int64_t>{0}, &f, &out), RecodeFailure::None);
  EXPECT_EQ(out, coded_packet(0, f).bytes);
  EXPECT_EQ(recode_vop_times(in.bytes, true, in.map, std::vector<int64_t>{0}, &f, &out), RecodeFailure::NoMap);
  // A header extension that codes another time than its VOP header is left as it is.
  const VopTimeFields other{0, 5};
  const Packet damaged = coded_packet(0, {0, 3}, &other);
  ASSERT_EQ(recode_vop_times(damaged.bytes, false, damaged.map, std::vector<int64_t>{0}, &f, &out),
            RecodeFailure::None);
  EXPECT_EQ(out, coded_packet(0, f, &other).bytes);
}

TEST(VopTime, NotCodedVopGetsItsStuffingAnew) {
  const Packet in = not_coded_packet({0, 20});
  for (const VopTimeFields f : {VopTimeFields{0, 4}, VopTimeFields{1, 4}, VopTimeFields{3, 0}}) {
    std::vector<uint8_t> out;
    ASSERT_EQ(recode_vop_times(in.bytes, false, in.map, {}, &f, &out), RecodeFailure::None);
    EXPECT_EQ(out, not_coded_packet(f).bytes) << f.modulo;
  }
}

TEST(VopTime, StuffingThatIsNotThereIsRefusedOnlyWhenTheVopMoves) {
  Packet in = coded_packet(0, {0, 3});
  // The byte before the resync marker holds no 0 bit: not stuffing.
  in.bytes[static_cast<size_t>(in.map.resyncs[0].marker.in / 8 - 1)] = 0xFF;
  std::vector<uint8_t> out = {1, 2, 3};
  const VopTimeFields longer{1, 3}, same{0, 9};
  EXPECT_EQ(recode_vop_times(in.bytes, false, in.map, std::vector<int64_t>{0}, &longer, &out),
            RecodeFailure::NoStuffing);
  EXPECT_EQ(out, (std::vector<uint8_t>{1, 2, 3}));
  ASSERT_EQ(recode_vop_times(in.bytes, false, in.map, std::vector<int64_t>{0}, &same, &out), RecodeFailure::None);
  EXPECT_EQ(out.size(), in.bytes.size());
  // A VOP not read to its end: its length cannot change.
  Packet cut = coded_packet(0, {0, 3});
  cut.map.end = {};
  EXPECT_EQ(recode_vop_times(cut.bytes, false, cut.map, std::vector<int64_t>{0}, &longer, &out),
            RecodeFailure::NoStuffing);
  // A position past the data.
  cut.map.time.in = 8 * static_cast<int64_t>(cut.bytes.size()) + 1;
  EXPECT_EQ(recode_vop_times(cut.bytes, false, cut.map, std::vector<int64_t>{0}, &same, &out), RecodeFailure::NoMap);
}

TEST(VopClock, FieldsItCodesDecodeToTheTimesGiven) {
  // (type, time) in decoding order at 25 ticks a second: I/P-VOPs count from
  // the previous I/P-VOP, B-VOPs from the one before; seconds are crossed by
  // references and by B-VOPs, and a time code starts a second of its own.
  struct Vop {
    int type;
    int64_t t;
    int64_t gov = -1;  // a group_of_vop header before it
  };
  const std::vector<Vop> vops = {{0, 0, 0}, {1, 3},      {2, 1},  {2, 2},   {1, 26},   {2, 24}, {2, 25},
                                 {1, 60},   {0, 100, 3}, {2, 90}, {1, 101}, {1, 1000}, {2, 999}};
  VopClock coder, decoder;
  for (const Vop& v : vops) {
    if (v.gov >= 0) {
      coder.gov(v.gov);
      decoder.gov(v.gov);
    }
    const VopTimeFields f = coder.code(v.type, v.t, 25);
    EXPECT_GE(f.modulo, 0);
    EXPECT_EQ(decoder.decode(v.type, f, 25), v.t) << "type " << v.type;
  }
  // What the stream codes: the P-VOP at 26 counts one second from the P-VOP
  // at 3, the B-VOP at 25 one second from the I-VOP at 0.
  VopClock c;
  c.gov(0);
  EXPECT_EQ(c.code(0, 0, 25), (VopTimeFields{0, 0}));
  EXPECT_EQ(c.code(1, 3, 25), (VopTimeFields{0, 3}));
  EXPECT_EQ(c.code(1, 26, 25), (VopTimeFields{1, 1}));
  EXPECT_EQ(c.code(2, 25, 25), (VopTimeFields{1, 0}));
}

}  // namespace
}  // namespace zarvo::mpeg4
