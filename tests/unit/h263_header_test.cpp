// H.263 picture, GOB and slice headers built bit by bit: PLUSPTYPE with
// custom picture formats and clocks (and a later UFEP = 000 picture keeping
// them), the version 1 source formats, the refusals of malformed headers,
// GOB headers after stuffing and slice headers with their MBA lengths. Every
// parse is also checked to consume exactly the header's bits.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bit_string.h"
#include "codec/mpeg4/h263_header.h"
#include "codec/mpeg4/h263_tables.h"
#include "log_capture.h"

namespace zarvo::h263 {
namespace {

using testing_support::LogCapture;

using Bits = testing_support::BitString;

// Appends the fixed 22-bit start code, which is sixteen zeros, a one and five more zeros, then the
// low eight bits of the TR. Returning the builder lets a case chain its own header bits straight
// on; the spaces in the literals are only grouping.
Bits& psc(Bits& b, int tr) { return b.str("0000 0000 0000 0000 1000 00").put(8, static_cast<uint32_t>(tr)); }

// The width and height are what the parser must derive from the coded fields: width is (pwi + 1) *
// 4 and height is phi * 4, so 79 and 60 give 320x240. Keep the two sides consistent when adding a
// case.
struct CustomCase {
  const char* name;
  int pwi, phi, par;
  bool pcf;
  int width, height;
};

class PlusptypeCustom : public ::testing::TestWithParam<CustomCase> {};

// Two pictures are parsed with one SequenceOptions. The first sends its format, clock and modes;
// the second sends none of them and is read into a fresh PictureHeader, so whatever it reports as
// kept can only have come through seq.
TEST_P(PlusptypeCustom, CustomFormatAndClockAreReadAndKeptByUfepZeroPictures) {
  const CustomCase& c = GetParam();
  Bits b;
  // The source format bits 111 announce that the extended type fields follow, beginning with the
  // three UFEP bits written next.
  psc(b, 5).str("1 0 000 111");  // PTYPE: marker, id, split/doc/freeze, extended
  b.str("001");                  // UFEP
  // OPPTYPE: custom format, PCF, UMV, SAC 0, AP, AIC, DF, SS, RPS 0, ISD 0, AIV, MQ, 1000
  b.str("110").put(1, c.pcf).str("1 0 1 1 1 1 0 0 1 1 1000");
  // The rounding bit is followed by two zero bits and a closing one, which completes the nine bits
  // of MPPTYPE.
  b.str("001 0 0 1 001");  // MPPTYPE: P, no RPR/RRU, rounding 1
  b.str("0");              // CPM
  // CPFMT takes 23 bits, with a marker one between the width and height fields. BadHeader clears
  // that same marker to get its refusal.
  b.put(4, static_cast<uint32_t>(c.par))
      .put(9, static_cast<uint32_t>(c.pwi))
      .str("1")
      .put(9, static_cast<uint32_t>(c.phi));
  // PAR 15 is the escape value that brings two more bytes. For other values these bytes must be
  // absent, or all later fields shift by 16 bits.
  if (c.par == 15) b.put(8, 12).put(8, 11);    // EPAR
  // The two ETR bits extend the eight TR bits at the top: ETR 1 with TR 5 gives 1 * 256 + 5 = 261,
  // the value expected below. Without a custom clock the number stays 5.
  if (c.pcf) b.str("1").put(7, 60).put(2, 1);  // CPCFC, ETR
  b.str("01");                                 // UUI: limited
  b.str("00");                                 // SSS
  b.put(5, 7).str("0");                        // PQUANT, PEI
  // Partial macroblocks count as whole ones, so 16x4 has one macroblock, 320x240 has 20 * 15 = 300
  // and 2048x2044 has 128 * 128. The count matters here because it sets the length of the address
  // field.
  const int mb_count = ((c.width + 15) / 16) * ((c.height + 15) / 16);
  b.str("1");   // SEPB1 of the first slice
  b.put(6, 0);  // MBA (at least 6 bits)
  std::vector<uint8_t> bytes;
  SequenceOptions seq;
  PictureHeader h;
  {
    // Pad MBA to its real length for this picture size.
    Bits full = b;
    // 6 bits were written; add the rest of Table K.2's length, then SEPB2.
    full.put(mba_length(mb_count) - 6, 0).str("1");
    bytes = full.bytes(32);
    BitReader gb;
    ASSERT_EQ(gb.init(bytes.data(), static_cast<int>(bytes.size())), 0);
    LogCapture logs;
    ASSERT_EQ(parse_picture_header(gb, nullptr, seq, h), 0) << logs.all();
    // Padding follows the header, so reading too far would not fail by itself. Comparing the
    // position with the number of bits written catches a field that is skipped, read twice or read
    // with the wrong width.
    EXPECT_EQ(gb.bits_count(), full.size());
  }
  EXPECT_TRUE(h.plusptype);
  EXPECT_EQ(h.type, CodingType::P);
  EXPECT_EQ(h.width, c.width);
  EXPECT_EQ(h.height, c.height);
  EXPECT_EQ(h.par, c.par);
  EXPECT_EQ(h.custom_pcf, c.pcf);
  EXPECT_EQ(h.tr, c.pcf ? (1 << 8) | 5 : 5);
  // The extended header reports its vector mode through umv_plus() and not long_vectors(). The
  // version 1 flag tested in PtypeFormats sets the other one.
  EXPECT_TRUE(h.umv_plus());
  EXPECT_FALSE(h.long_vectors());
  EXPECT_TRUE(h.ap && h.aic && h.df && h.ss && h.aiv && h.mq);
  // These three modes were written as zero bits among ones, so a parser that is off by one
  // position in OPPTYPE fails here or in the line above.
  EXPECT_FALSE(h.sac || h.rps || h.isd);
  EXPECT_EQ(h.uui, 2);
  EXPECT_EQ(h.pquant, 7);

  // The next picture carries no OPPTYPE: size and modes stay.
  Bits n;
  // With UFEP 000, MPPTYPE follows at once, and CPFMT, CPCFC, UUI and SSS are left out as well.
  // The rounding bit is now 0.
  psc(n, 6).str("1 0 000 111").str("000").str("001 0 0 0 001").str("0");
  // ETR is still sent when the earlier picture set a custom clock, so the parser has to remember
  // the clock merely to find PQUANT.
  if (c.pcf) n.put(2, 0);  // ETR
  n.put(5, 9).str("0").str("1");
  // A nonzero address shows that the field width was derived from the remembered picture size. The
  // 16x4 case has a single macroblock, where only address 0 is valid.
  const int first_mba = mb_count > 3 ? 3 : 0;
  n.put(mba_length(mb_count), static_cast<uint32_t>(first_mba)).str("1");
  const auto nb = n.bytes(32);
  BitReader gb;
  ASSERT_EQ(gb.init(nb.data(), static_cast<int>(nb.size())), 0);
  PictureHeader h2;
  ASSERT_EQ(parse_picture_header(gb, nullptr, seq, h2), 0);
  EXPECT_EQ(gb.bits_count(), n.size());
  EXPECT_EQ(h2.width, c.width);
  EXPECT_EQ(h2.height, c.height);
  EXPECT_TRUE(h2.umv_plus() && h2.aic && h2.ss && h2.aiv && h2.mq);
  EXPECT_EQ(h2.first_mba, first_mba);
  EXPECT_EQ(h2.pquant, 9);
}

// The cases cover each optional field present and absent, a height below one macroblock, and the
// top of the nine-bit size fields: 511 gives (511 + 1) * 4 = 2048 wide and 511 * 4 = 2044 high.
INSTANTIATE_TEST_SUITE_P(H263, PlusptypeCustom,
                         ::testing::Values(CustomCase{"qvga_clock", 79, 60, 1, true, 320, 240},
                                           CustomCase{"odd_size_no_clock", 39, 28, 2, false, 160, 112},
                                           CustomCase{"extended_par", 3, 1, 15, false, 16, 4},
                                           CustomCase{"largest", 511, 511, 1, true, 2048, 2044}),
                         [](const auto& info) { return std::string(info.param.name); });

struct V1Case {
  int format, width, height;
};

class PtypeFormats : public ::testing::TestWithParam<V1Case> {};

// Turns on the optional version 1 fields together, because each is present only when an earlier
// bit asks for it, and their order is fixed.
TEST_P(PtypeFormats, StandardSourceFormatsAndVersion1Flags) {
  const V1Case& c = GetParam();
  Bits b;
  psc(b, 200).str("1 0 0 0 0").put(3, static_cast<uint32_t>(c.format));
  b.str("1 1 0 1 1");                // INTER, UMV, SAC off, AP, PB-frame
  // PSBI is there only because the CPM bit before it is 1.
  b.put(5, 31).str("1").put(2, 2);   // PQUANT, CPM, PSBI
  // TRB and DBQUANT are there only because the PB-frame bit was set. In a plain P picture PEI
  // would come next.
  b.put(3, 4).put(2, 1);             // TRB, DBQUANT
  // A PEI of 1 announces one byte and then another PEI, so the parser must loop until it reads 0.
  // The byte is not looked at afterwards; the bit count shows that it was passed over.
  b.str("1").put(8, 0xAB).str("0");  // PEI, PSUPP, PEI
  const auto bytes = b.bytes(32);
  BitReader gb;
  ASSERT_EQ(gb.init(bytes.data(), static_cast<int>(bytes.size())), 0);
  SequenceOptions seq;
  PictureHeader h;
  ASSERT_EQ(parse_picture_header(gb, nullptr, seq, h), 0);
  EXPECT_EQ(gb.bits_count(), b.size());
  EXPECT_EQ(h.width, c.width);
  EXPECT_EQ(h.height, c.height);
  EXPECT_EQ(h.type, CodingType::P);
  EXPECT_TRUE(h.long_vectors());
  EXPECT_TRUE(h.ap && h.pb);
  EXPECT_EQ(h.cpm, 1);
  EXPECT_EQ(h.psbi, 2);
  EXPECT_EQ(h.trb, 4);
  EXPECT_EQ(h.pquant, 31);
}

INSTANTIATE_TEST_SUITE_P(H263, PtypeFormats,
                         ::testing::Values(V1Case{1, 128, 96}, V1Case{2, 176, 144}, V1Case{3, 352, 288},
                                           V1Case{4, 704, 576}, V1Case{5, 1408, 1152}),
                         [](const ::testing::TestParamInfo<V1Case>& i) {
                           return "format" + std::to_string(i.param.format) + "_" + std::to_string(i.param.width) +
                                  "x" + std::to_string(i.param.height);
                         });

// The second junk byte, 0x11, ends in a one, so the zeros of the start code begin cleanly after
// it. The 16 junk bits are part of the expected position at the end.
TEST(H263PictureHeader, JunkBeforeThePictureStartCodeIsSkipped) {
  Bits b;
  b.put(8, 0x47).put(8, 0x11);
  psc(b, 1).str("1 0 000 010").str("0 0 0 0 0").put(5, 3).str("0").str("0");
  const auto bytes = b.bytes(32);
  BitReader gb;
  ASSERT_EQ(gb.init(bytes.data(), static_cast<int>(bytes.size())), 0);
  SequenceOptions seq;
  PictureHeader h;
  ASSERT_EQ(parse_picture_header(gb, nullptr, seq, h), 0);
  EXPECT_EQ(h.width, 176);
  EXPECT_EQ(gb.bits_count(), b.size());
}

struct BadCase {
  const char* name;
  const char* bits;  // after PSC and TR
  const char* message;
};

class BadHeader : public ::testing::TestWithParam<BadCase> {};

// All cases expect the same error code, so the logged message is what proves that the intended
// check refused the header and not an earlier one.
TEST_P(BadHeader, IsRefusedWithItsReason) {
  Bits b;
  psc(b, 0).str(GetParam().bits);
  const auto bytes = b.bytes(32);
  BitReader gb;
  ASSERT_EQ(gb.init(bytes.data(), static_cast<int>(bytes.size())), 0);
  // Starts out empty for each case. The ufep0_first case depends on that, since it needs a
  // sequence in which no OPPTYPE has been seen.
  SequenceOptions seq;
  PictureHeader h;
  LogCapture logs;
  EXPECT_EQ(parse_picture_header(gb, nullptr, seq, h), kErrInvalidData);
  EXPECT_NE(logs.all().find(GetParam().message), std::string::npos) << logs.all();
}

INSTANTIATE_TEST_SUITE_P(
    H263, BadHeader,
    ::testing::Values(
        BadCase{"forbidden_format", "1 0 000 000 0 0 0 0 0 00011 0 0", "Invalid source format 0"},
        BadCase{"bad_marker", "0 0 000 010 0 0 0 0 0 00011 0 0", "Bad marker"},
        BadCase{"bad_ufep", "1 0 000 111 010", "Bad UFEP type (2)"},
        BadCase{"ufep0_first", "1 0 000 111 000 001 0 0 0 001 0 00011 0", "UFEP 000 before any picture with OPPTYPE"},
        BadCase{"reserved_opptype_format", "1 0 000 111 001 111", "Invalid source format 7 in OPPTYPE"},
        BadCase{"bad_cpfmt_marker", "1 0 000 111 001 110 0 0 0 0 0 0 0 0 0 0 0 1000 000 0 0 0 001 0 0001 000100111 0",
                "Bad CPFMT marker"},
        BadCase{"pb_in_intra", "1 0 000 010 0 0 0 0 1 00011 0", "PB-frame bit set in an INTRA picture"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(H263SegmentHeader, GobHeaderAfterStuffingAndEndOfPicture) {
  PictureHeader h;
  h.width = 176;
  h.height = 144;
  // Runs the header without and with the two GSBI bits, which sit between GN and GFID and exist
  // only when cpm is 1. The header object keeps cpm = 1 for the checks after this loop.
  for (int cpm : {0, 1}) {
    h.cpm = cpm;
    Bits b;
    // These zeros run into the sixteen of the start code, so the parser meets 21 zeros before the
    // one and must accept the longer run.
    b.str("00000");                            // GSTUF
    b.str("0000 0000 0000 0000 1").put(5, 4);  // GBSC, GN
    if (cpm) b.put(2, 3);                      // GSBI
    b.put(2, 2).put(5, 17);                    // GFID, GQUANT
    const auto bytes = b.bytes(32);
    BitReader gb;
    ASSERT_EQ(gb.init(bytes.data(), static_cast<int>(bytes.size())), 0);
    SegmentHeader s;
    ASSERT_EQ(parse_segment_header(gb, nullptr, h, 99, s), 0);
    EXPECT_EQ(gb.bits_count(), b.size());
    EXPECT_EQ(s.gn, 4);
    EXPECT_EQ(s.gfid, 2);
    EXPECT_EQ(s.quant, 17);
    EXPECT_FALSE(s.end_of_picture);
  }
  // GN 0 makes the 17-bit code equal to the 22-bit start code that psc() writes. Both values are a
  // normal end of the picture, so the call returns 0 and sets the flag instead of failing.
  for (uint32_t gn : {0u, 31u}) {  // the next picture's PSC, EOS
    Bits b;
    b.str("0000 0000 0000 0000 1").put(5, gn);
    const auto bytes = b.bytes(32);
    BitReader gb;
    ASSERT_EQ(gb.init(bytes.data(), static_cast<int>(bytes.size())), 0);
    SegmentHeader s;
    ASSERT_EQ(parse_segment_header(gb, nullptr, h, 99, s), 0);
    EXPECT_TRUE(s.end_of_picture);
  }
  Bits short_code;
  short_code.str("0000 0000 0000 1 00001");  // fewer than 16 zeros
  const auto bytes = short_code.bytes(32);
  BitReader gb;
  ASSERT_EQ(gb.init(bytes.data(), static_cast<int>(bytes.size())), 0);
  SegmentHeader s;
  EXPECT_EQ(parse_segment_header(gb, nullptr, h, 99, s), kErrInvalidData);
}

TEST(H263SegmentHeader, SliceHeadersWithTheirMbaLength) {
  struct Case {
    int mb_count, mba, len;
  };
  // Each address needs the top bit of its field: 98 is above 63, 257 above 255 and 5000 above
  // 4095. A field read one bit short therefore gives a wrong address.
  for (const Case c : {Case{99, 98, 7}, Case{300, 257, 9}, Case{6336, 5000, 13}}) {
    PictureHeader h;
    h.ss = true;
    Bits b;
    b.str("000").str("0000 0000 0000 0000 1").str("1").put(c.len, static_cast<uint32_t>(c.mba));
    // The extra marker exists only for address fields longer than 11 bits, so of these cases just
    // the 13-bit one has it. Such marker bits keep long runs of zeros from looking like a start
    // code.
    if (c.len > 11) b.str("1");  // SEPB2
    b.put(5, 12).str("1").put(2, 1);
    const auto bytes = b.bytes(32);
    BitReader gb;
    ASSERT_EQ(gb.init(bytes.data(), static_cast<int>(bytes.size())), 0);
    SegmentHeader s;
    ASSERT_EQ(parse_segment_header(gb, nullptr, h, c.mb_count, s), 0) << c.mb_count;
    EXPECT_EQ(gb.bits_count(), b.size());
    EXPECT_EQ(s.mba, c.mba);
    EXPECT_EQ(s.quant, 12);
    EXPECT_EQ(s.gfid, 1);
  }
  // An address beyond the picture is refused.
  PictureHeader h;
  h.ss = true;
  Bits b;
  // The value 120 fits the seven-bit field, but the last macroblock of a 99-macroblock picture is
  // 98. The other fields are well formed, so the refusal comes from the range check.
  b.str("0000 0000 0000 0000 1").str("1").put(7, 120).put(5, 12).str("1").put(2, 1);
  const auto bytes = b.bytes(32);
  BitReader gb;
  ASSERT_EQ(gb.init(bytes.data(), static_cast<int>(bytes.size())), 0);
  SegmentHeader s;
  LogCapture logs;
  EXPECT_EQ(parse_segment_header(gb, nullptr, h, 99, s), kErrInvalidData);
}

}  // namespace
}  // namespace zarvo::h263
