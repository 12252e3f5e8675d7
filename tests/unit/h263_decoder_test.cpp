// The "h263" decoder through the codec API on pictures built bit by bit:
// replication, median prediction across GOBs with and without headers,
// PB-frames (the B part's vectors are copied and not exported), refused
// modes and skipped pictures keeping their input bytes, damaged pictures,
// imports that wrap or leave values out, and imports beyond what the
// vector mode can code (clamped with a warning).
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bit_string.h"
#include "codec/codec.h"
#include "codec/glitch/features.h"
#include "codec/glitch/values.h"
#include "decoder_harness.h"
#include "log_capture.h"

namespace zarvo {
namespace {

using Bytes = std::vector<uint8_t>;
using testing_support::LogCapture;

using Bits = testing_support::BitString;

// Sub-QCIF: 8 x 6 macroblocks, one row per GOB.
constexpr int kCols = 8, kRows = 6;

Bits picture_header(const char* coding_bits, int tr) {
  Bits b;
  b.str("0000 0000 0000 0000 1000 00").put(8, static_cast<uint32_t>(tr));
  b.str("1 0 0 0 0 001").str(coding_bits);  // PTYPE: sub-QCIF, then bits 9-13
  b.put(5, 8).str("0");                     // PQUANT, CPM
  return b;
}

// An INTRA picture whose macroblocks code only INTRADC.
Bytes intra_picture() {
  Bits b = picture_header("0 0 0 0 0", 0);
  b.str("0");  // PEI
  for (int i = 0; i < kCols * kRows; ++i) {
    b.str("1 0011");  // MCBPC INTRA/00, CBPY 0000
    for (int k = 0; k < 6; ++k) b.put(8, 0x40);
  }
  return b.bytes();
}

// A P picture: row 0 codes MVD x = +1 sample (+2 half samples) per
// macroblock, row 1 the same for its first two macroblocks (after a GOB
// header when `gob_header`), the rest is not coded.
Bytes inter_picture(bool gob_header, const char* coding_bits = "1 0 0 0 0") {
  Bits b = picture_header(coding_bits, 1);
  b.str("0");
  auto mb = [&] { b.str("0 1 11").str("0010").str("1"); };  // COD, MCBPC INTER/00, CBPY, MVD +2, MVD 0
  for (int c = 0; c < kCols; ++c) mb();
  if (gob_header) b.str("000").str("0000 0000 0000 0000 1").put(5, 1).put(2, 0).put(5, 8);
  mb();
  mb();
  for (int i = kCols + 2; i < kCols * kRows; ++i) b.str("1");
  return b.bytes();
}

// A PB-frame: every macroblock INTER with MODB "11" (CBPB and MVDB), the B
// part's Cr block coded.
Bytes pb_picture() {
  Bits b = picture_header("1 0 0 0 1", 2);
  b.put(3, 1).put(2, 0).str("0");  // TRB, DBQUANT, PEI
  for (int i = 0; i < kCols * kRows; ++i) {
    b.str("0 1").str("11").str("000001").str("11");  // COD, MCBPC, MODB, CBPB, CBPY
    b.str("1 1");                                    // MVD = predictor
    b.str("010 1");                                  // MVDB +0.5, 0
    b.str("0111 0");                                 // B block: LAST, RUN 0, LEVEL +1
  }
  return b.bytes();
}

using Result = testing_support::DecodeResult;

// A document's vector entry per packet, as the apply reader hands it over.
using Value = std::shared_ptr<fv::FeatureValue>;

Result run(const std::vector<Bytes>& packets, uint64_t exp, uint64_t imp, bool output,
           const std::vector<Value>& mv_docs = {}, int skip_frame = kDiscardDefault) {
  std::vector<const fv::FeatureValue*> mv;
  for (const Value& v : mv_docs) mv.push_back(v.get());
  Result r = testing_support::decode(
      {.codec = "h263",
       .masks = {FeatureSet::from_bits(exp), FeatureSet::from_bits(imp), FeatureSet::from_bits(imp), output},
       .skip_frame = skip_frame,
       .imports = testing_support::imports_of(FEAT_MV, mv)},
      packets);
  EXPECT_EQ(r.opened, 0);
  return r;
}

constexpr uint64_t kInfoMv = (1 << FEAT_INFO) | (1 << FEAT_MV);

std::string info_at(const FeatureFrame& f, int row, int col) {
  const auto* info = f.values[FEAT_INFO] ? std::get_if<fv::InfoValue>(f.values[FEAT_INFO].get()) : nullptr;
  if (!info || row >= info->mb_type.rows || col >= info->mb_type.cols) return "missing";
  const fv::StringGrid& g = info->mb_type;
  const size_t i = static_cast<size_t>(row) * static_cast<size_t>(g.cols) + static_cast<size_t>(col);
  return g.length[i] == fv::StringGrid::kNull ? "null" : std::string(&g.chars[i * g.width], g.length[i]);
}

fv::VectorField& mv_of(const FeatureFrame& f) {
  static fv::VectorField none;
  auto* v = f.values[FEAT_MV] ? std::get_if<fv::VectorField>(f.values[FEAT_MV].get()) : nullptr;
  EXPECT_NE(v, nullptr);
  return v ? *v : none;
}

// The forward pair of the macroblock at (row, col), or null.
int32_t* forward_at(const FeatureFrame& f, int row, int col) { return mv_of(f).component(0, row, col, 0, 0); }

void set_null(const FeatureFrame& f, int row, int col) {
  fv::VectorField& v = mv_of(f);
  v.entry[0][static_cast<size_t>(row) * static_cast<size_t>(v.mb_cols) + static_cast<size_t>(col)].first = -1;
}

std::string pair_text(const int32_t* p) {
  if (!p) return "null";
  return std::to_string(p[0]) + "," + std::to_string(p[1]);
}

TEST(H263Decoder, ReplicatesAndExportsInfoAndVectors) {
  const std::vector<Bytes> pkts = {intra_picture(), inter_picture(false), pb_picture()};
  LogCapture logs;
  Result rep = run(pkts, 0, 0, true);
  ASSERT_EQ(rep.rewritten.size(), 3u);
  for (size_t i = 0; i < pkts.size(); ++i) {
    EXPECT_EQ(rep.returns[i], 0);
    ASSERT_TRUE(rep.rewritten[i]) << i;
    EXPECT_EQ(*rep.rewritten[i], pkts[i]) << "packet " << i;
  }
  EXPECT_EQ(logs.all().find("Error"), std::string::npos) << logs.all();

  Result ex = run(pkts, kInfoMv, 0, false);
  ASSERT_EQ(ex.frames.size(), 3u);
  EXPECT_EQ(ex.frames[0].pict_type, PictureType::I);
  EXPECT_EQ(info_at(ex.frames[0], 5, 7), "I         ");
  EXPECT_FALSE(mv_of(ex.frames[0]).present[0] || mv_of(ex.frames[0]).present[1]);  // both keys pruned
  EXPECT_EQ(info_at(ex.frames[1], 0, 0), "   F f    ");
  EXPECT_EQ(info_at(ex.frames[1], 5, 7), "   F f   S");
  EXPECT_EQ(pair_text(forward_at(ex.frames[1], 0, 7)), "16,0");
  EXPECT_EQ(forward_at(ex.frames[1], 1, 2), nullptr);  // not coded: no entry
  // PB-frame: the P vectors only; MVDB (+0.5) is neither exported nor added.
  EXPECT_EQ(info_at(ex.frames[2], 3, 3), "   F f    ");
  EXPECT_EQ(pair_text(forward_at(ex.frames[2], 3, 3)), "0,0");
  EXPECT_TRUE(mv_of(ex.frames[2]).present[0]);
  EXPECT_FALSE(mv_of(ex.frames[2]).present[1]);
}

TEST(H263Decoder, GobHeaderCutsOffTheCandidatesAbove) {
  // Row 0 holds 2, 4, ..., 16. Without a GOB header row 1 predicts from
  // median(left, above, above-right); with one, only from the left.
  struct Case {
    bool header;
    const char* mb0;
    const char* mb1;
  };
  for (const Case c : {Case{false, "4,0", "6,0"}, Case{true, "2,0", "4,0"}}) {
    Result ex = run({inter_picture(c.header)}, kInfoMv, 0, false);
    ASSERT_EQ(ex.frames.size(), 1u);
    EXPECT_EQ(pair_text(forward_at(ex.frames[0], 1, 0)), c.mb0) << c.header;
    EXPECT_EQ(pair_text(forward_at(ex.frames[0], 1, 1)), c.mb1) << c.header;
    Result rep = run({inter_picture(c.header)}, 0, 0, true);
    ASSERT_TRUE(rep.rewritten[0]);
    EXPECT_EQ(*rep.rewritten[0], inter_picture(c.header));
  }
}

TEST(H263Decoder, ImportedVectorsAreWrittenAgainstThePredictorAndWrapped) {
  const Bytes pkt = inter_picture(false);
  Result ex = run({pkt}, 1 << FEAT_MV, 0, false);
  ASSERT_EQ(ex.frames.size(), 1u);
  // (0,0): predictor 0, difference -5. (0,1): predictor -5, difference +34,
  // which the 6-bit code carries as -30: a decoder of the re-written packet
  // gets wrap(-5 - 30) = 29, the value asked for.
  forward_at(ex.frames[0], 0, 0)[0] = -5;
  forward_at(ex.frames[0], 0, 1)[0] = 29;
  // (0,2): a null entry keeps the bitstream's difference (+2 from 29 = 31).
  set_null(ex.frames[0], 0, 2);
  LogCapture logs;
  Result ap = run({pkt}, 0, 1 << FEAT_MV, true, {ex.frames[0].values[FEAT_MV]});
  ASSERT_TRUE(ap.rewritten[0]);
  EXPECT_NE(*ap.rewritten[0], pkt);
  Result back = run({*ap.rewritten[0]}, 1 << FEAT_MV, 0, false);
  ASSERT_EQ(back.frames.size(), 1u);
  EXPECT_EQ(pair_text(forward_at(back.frames[0], 0, 0)), "-5,0");
  EXPECT_EQ(pair_text(forward_at(back.frames[0], 0, 1)), "29,0");
  EXPECT_EQ(pair_text(forward_at(back.frames[0], 0, 2)), "31,0");
  // The next one keeps the document's absolute vector, coded against 31.
  EXPECT_EQ(pair_text(forward_at(back.frames[0], 0, 3)), "8,0");
}

// Without PLUSPTYPE no larger vector code exists: an imported component the
// picture's mode cannot reach from its predictor becomes the nearest one it
// can, with one warning per picture giving the count. Default mode: -32..31
// half samples. Annex D (PTYPE bit 10): within -32..31 of predictors up to
// +-16 samples, up to +-63 beyond. Row 0 predicts from the left only.
TEST(H263Decoder, OutOfRangeImportsAreClampedWithOneWarning) {
  struct Case {
    const char* coding_bits;
    int x0, x1;        // imported at (0, 0) (predictor 0) and (0, 1)
    int back0, back1;  // read back from the re-written picture
    const char* warning;
  };
  for (const Case& c : {Case{"1 0 0 0 0", 64, 29, 31, 29, "mv: 1 vector components of frame 0 lie beyond"},
                        Case{"1 0 0 0 0", -40, -200, -32, -32, "mv: 2 vector components of frame 0 lie beyond"},
                        Case{"1 0 0 0 0", 31, -32, 31, -32, nullptr},
                        Case{"1 1 0 0 0", 50, 50, 31, 50,
                             "mv: 1 vector components of frame 0 lie beyond the range of "
                             "unrestricted vectors (Annex D)"},
                        Case{"1 1 0 0 0", 31, 70, 31, 62, "mv: 1 vector components of frame 0 lie beyond"},
                        Case{"1 1 0 0 0", -31, -63, -31, -63, nullptr},
                        Case{"1 1 0 0 0", -40, -70, -32, -63, "mv: 2 vector components of frame 0 lie beyond"}}) {
    const Bytes pkt = inter_picture(false, c.coding_bits);
    Result ex = run({pkt}, 1 << FEAT_MV, 0, false);
    ASSERT_EQ(ex.frames.size(), 1u);
    forward_at(ex.frames[0], 0, 0)[0] = c.x0;
    forward_at(ex.frames[0], 0, 1)[0] = c.x1;
    // The other macroblocks keep their coded differences (no entry).
    for (int i = 2; i < kCols * kRows; ++i) set_null(ex.frames[0], i / kCols, i % kCols);
    LogCapture logs;
    Result ap = run({pkt}, 0, 1 << FEAT_MV, true, {ex.frames[0].values[FEAT_MV]});
    ASSERT_TRUE(ap.rewritten[0]);
    int warnings = 0;
    for (const auto& l : logs.lines())
      if (l.level == kLogWarning && l.text.find("were clamped") != std::string::npos) {
        ++warnings;
        if (c.warning) {
          EXPECT_NE(l.text.find(c.warning), std::string::npos) << l.text;
        }
      }
    EXPECT_EQ(warnings, c.warning ? 1 : 0) << c.coding_bits << " " << c.x0 << " " << c.x1;
    Result back = run({*ap.rewritten[0]}, 1 << FEAT_MV, 0, false);
    ASSERT_EQ(back.frames.size(), 1u);
    EXPECT_EQ(pair_text(forward_at(back.frames[0], 0, 0)), std::to_string(c.back0) + ",0") << c.coding_bits;
    EXPECT_EQ(pair_text(forward_at(back.frames[0], 0, 1)), std::to_string(c.back1) + ",0") << c.coding_bits;
  }
}

TEST(H263Decoder, RefusedAndSkippedPicturesKeepTheirInputBytes) {
  Bytes sac = intra_picture();
  sac[5] |= 0x80;  // PTYPE bit 11 (SAC): bit 40 of the picture
  {
    LogCapture logs;
    Result r = run({sac}, kInfoMv, 0, true);
    EXPECT_EQ(r.returns[0], 0);
    EXPECT_FALSE(r.rewritten[0]);
    EXPECT_TRUE(r.frames.empty());
    EXPECT_NE(logs.all().find("Syntax-based arithmetic coding (Annex E) is not supported"), std::string::npos)
        << logs.all();
  }
  Result skipped = run({intra_picture(), inter_picture(false)}, 0, 0, true, {}, kDiscardNonkey);
  ASSERT_TRUE(skipped.rewritten[0]);
  EXPECT_FALSE(skipped.rewritten[1]);
  EXPECT_EQ(skipped.frames.size(), 1u);
  LogCapture logs;
  // A damaged header: the picture is not decoded, decoding goes on.
  Result bad = run({Bytes{0x00, 0x00, 0x81, 0x02, 0x03}}, 0, 0, true);
  EXPECT_EQ(bad.returns[0], 0);
  EXPECT_FALSE(bad.rewritten[0]);
  EXPECT_NE(logs.all().find("header damaged"), std::string::npos);
}

// Data after a picture's last macroblock (as AVI chunks and raw streams
// carry it) is kept, in place and byte-aligned, when the re-written bits
// before it changed their length too.
TEST(H263Decoder, DataAfterThePictureIsCarried) {
  const std::vector<Bytes> tails = {
      {0x00, 0x00, 0x00},                      // zero padding
      {0x00, 0x00, 0xFC, 0x00},                // EOS (ITU-T H.263 5.1.26) and stuffing
      {'J', 'U', 'N', 'K', 0xFF, 0x01, 0x80},  // anything else
  };
  for (const Bytes& tail : tails) {
    Bytes pkt = inter_picture(false);
    pkt.insert(pkt.end(), tail.begin(), tail.end());
    Result rep = run({pkt}, 0, 0, true);
    ASSERT_TRUE(rep.rewritten[0]);
    EXPECT_EQ(*rep.rewritten[0], pkt);
    Result ex = run({pkt}, 1 << FEAT_MV, 0, false);
    ASSERT_EQ(ex.frames.size(), 1u);
    forward_at(ex.frames[0], 0, 0)[0] = -5;
    Result ap = run({pkt}, 0, 1 << FEAT_MV, true, {ex.frames[0].values[FEAT_MV]});
    ASSERT_TRUE(ap.rewritten[0]);
    const Bytes& out = *ap.rewritten[0];
    ASSERT_GT(out.size(), tail.size());
    EXPECT_NE(out.size(), pkt.size());  // the vector's code changed the picture's length
    EXPECT_EQ(Bytes(out.end() - static_cast<long>(tail.size()), out.end()), tail);
    Result back = run({Bytes(out.begin(), out.end() - static_cast<long>(tail.size()))}, 1 << FEAT_MV, 0, false);
    ASSERT_EQ(back.frames.size(), 1u);
    EXPECT_EQ(pair_text(forward_at(back.frames[0], 0, 0)), "-5,0");
  }
}

// A picture cut inside its last macroblock: decoding reads into the zero
// padding after the data; the re-written packet is the packet, no longer.
TEST(H263Decoder, PictureCutInItsLastMacroblockReplicates) {
  for (size_t cut : {1u, 2u, 5u}) {
    Bytes pkt = intra_picture();
    pkt.resize(pkt.size() - cut);
    LogCapture logs;
    Result rep = run({pkt}, 0, 0, true);
    ASSERT_TRUE(rep.rewritten[0]) << cut;
    EXPECT_EQ(*rep.rewritten[0], pkt) << cut;
  }
}

TEST(H263Decoder, DamagedPictureLeavesUndecodedMacroblocksNull) {
  Bytes pkt = inter_picture(false);
  pkt.resize(pkt.size() * 2 / 3);
  LogCapture logs;
  Result ex = run({pkt}, kInfoMv, 0, false);
  ASSERT_EQ(ex.frames.size(), 1u);
  EXPECT_EQ(info_at(ex.frames[0], 0, 0), "   F f    ");
  EXPECT_EQ(info_at(ex.frames[0], 5, 7), "null");
  EXPECT_NE(logs.all().find("Error at MB"), std::string::npos);
}

}  // namespace
}  // namespace zarvo
