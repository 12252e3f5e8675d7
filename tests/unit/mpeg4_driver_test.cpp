// The MPEG-4 Part 2 decoder on the frame driver, through the codec API:
// replication, packets that keep their input bytes, info strings, the
// shape of exported vectors, packed B-frames, resynchronisation over
// damaged data and imports whose shape differs from the export's.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "codec/codec.h"
#include "codec/glitch/bitreader.h"
#include "codec/glitch/features.h"
#include "codec/glitch/values.h"
#include "codec/mpeg4/shared_motion.h"
#include "decoder_harness.h"
#include "frontend/document_writer.h"
#include "log_capture.h"
#include "param_name.h"

namespace zarvo {
namespace {

using Bytes = std::vector<uint8_t>;
using testing_support::LogCapture;

Bytes read_fixture(const std::string& name) {
  std::ifstream in(std::string(ZARVO_FIXTURES) + "/mpeg4/" + name, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Divides a raw stream as the m4v reader does: header units belong to the VOP that follows them.
std::vector<Bytes> split_packets(const Bytes& d) {
  std::vector<Bytes> out;
  size_t start = 0;
  bool has_vop = false;
  for (size_t i = 0; i + 3 < d.size(); ++i) {
    if (d[i] || d[i + 1] || d[i + 2] != 1) continue;
    if (has_vop) {
      out.emplace_back(d.begin() + static_cast<long>(start), d.begin() + static_cast<long>(i));
      start = i;
    }
    has_vop = d[i + 3] == 0xB6;
    i += 3;
  }
  out.emplace_back(d.begin() + static_cast<long>(start), d.end());
  return out;
}

using Result = testing_support::DecodeResult;
using testing_support::concat;

// A document's vector entry per packet, as the apply reader hands it over.
using Value = std::shared_ptr<fv::FeatureValue>;

// Packets completed later (packed B-frames) are placed by their position:
// packet i is at position i.
Result run(const std::vector<Bytes>& packets, FeatureMasks m, const std::vector<Value>& mv_docs = {}) {
  std::vector<const fv::FeatureValue*> mv;
  for (const Value& v : mv_docs) mv.push_back(v.get());
  Result r = testing_support::decode(
      {.codec = "mpeg4", .masks = m, .imports = testing_support::imports_of(FEAT_MV, mv)}, packets);
  EXPECT_EQ(r.opened, 0);
  EXPECT_EQ(r.drained, 0);
  return r;
}

constexpr FeatureSet kInfo{FEAT_INFO};
constexpr FeatureSet kMv{FEAT_MV};

const fv::InfoValue& info_of(const FeatureFrame& f) {
  EXPECT_TRUE(f.values[FEAT_INFO] && std::holds_alternative<fv::InfoValue>(*f.values[FEAT_INFO]));
  static const fv::InfoValue kNoInfo;
  const auto* v = f.values[FEAT_INFO] ? std::get_if<fv::InfoValue>(f.values[FEAT_INFO].get()) : nullptr;
  return v ? *v : kNoInfo;
}

std::string pict_type(const FeatureFrame& f) { return info_of(f).pict_type; }

// The "mb_type" strings of a frame's info in raster order, "<null>" where a
// macroblock was not decoded.
std::vector<std::string> strings_of(const FeatureFrame& f) {
  const fv::StringGrid& g = info_of(f).mb_type;
  std::vector<std::string> out;
  for (size_t i = 0; i < g.length.size(); ++i)
    out.push_back(g.length[i] == fv::StringGrid::kNull ? "<null>" : std::string(&g.chars[i * g.width], g.length[i]));
  return out;
}

fv::VectorField& mv_of(const Value& v) {
  static fv::VectorField none;
  EXPECT_TRUE(v && std::holds_alternative<fv::VectorField>(*v));
  auto* f = v ? std::get_if<fv::VectorField>(v.get()) : nullptr;
  return f ? *f : none;
}

// A feature's value as the document prints it ("null" for none).
std::string text_of(const Value& v, FeatureId id) {
  if (!v) return "null";
  DocumentWriter w;
  w.feature(*v, schema::Family::Mpeg4, id, 0);
  return std::string(w.text());
}

// The exported vector fields of a run's frames, to import.
std::vector<Value> mv_docs(const Result& r) {
  std::vector<Value> docs;
  for (const FeatureFrame& f : r.frames) docs.push_back(f.values[FEAT_MV]);
  return docs;
}

// A copy of a vector field that can be changed without touching the original.
Value copy_of(const Value& v) { return std::make_shared<fv::FeatureValue>(fv::VectorField(mv_of(v))); }

void shift_vectors(const Value& v, int dx, int dy);

class Mpeg4Fixture : public ::testing::TestWithParam<const char*> {};

TEST_P(Mpeg4Fixture, ReplicateAndUnchangedApplyAreExact) {
  const Bytes file = read_fixture(GetParam());
  ASSERT_FALSE(file.empty());
  const auto packets = split_packets(file);
  ASSERT_EQ(concat(packets), file);
  Result rep = run(packets, {.rewrite = true});
  EXPECT_EQ(rep.output, file);
  // Export vectors, then apply them unchanged packet by packet.
  Result exp = run(packets, {.exports = kMv | kInfo});
  std::vector<Value> docs = mv_docs(exp);
  Result app = run(packets, {.imports = kMv, .applies = kMv, .rewrite = true}, docs);
  EXPECT_EQ(app.output, file);
}

// Every macroblock of an undamaged stream has its string, in data-partitioned
// pictures too and in B-VOPs whose video packets end with macroblocks that
// carry no data (bskip_slices.m4v), and there is one picture per coded VOP
// (gmc.m4v holds three not-coded placeholder VOPs).
TEST_P(Mpeg4Fixture, InfoCoversEveryMacroblock) {
  const auto packets = split_packets(read_fixture(GetParam()));
  Result r = run(packets, {.exports = kInfo});
  EXPECT_EQ(r.frames.size(), packets.size() - (std::string(GetParam()) == "gmc.m4v" ? 3 : 0));
  for (const FeatureFrame& f : r.frames)
    for (const std::string& s : strings_of(f)) EXPECT_EQ(s.size(), 10u) << s;
}

INSTANTIATE_TEST_SUITE_P(Streams, Mpeg4Fixture,
                         ::testing::Values("ip.m4v", "bframes.m4v", "datapart.m4v", "resync.m4v", "interlaced.m4v",
                                           "qpel_mv4.m4v", "gmc.m4v", "bskip_slices.m4v"),
                         testing_support::ByText());

// Zero bytes padded after a VOP (as constant bit rate encoders write them
// before the next start code) stay in the re-written packet, in replicate
// and in an apply run that changes the vectors before them.
TEST(Mpeg4Driver, ZeroPaddingAfterAVopIsKept) {
  auto packets = split_packets(read_fixture("ip.m4v"));
  for (Bytes& p : packets) p.insert(p.end(), 5, 0);
  Result rep = run(packets, {.rewrite = true});
  EXPECT_EQ(rep.output, concat(packets));
  Result exp = run(packets, {.exports = kMv});
  std::vector<Value> docs = mv_docs(exp);
  for (const Value& d : docs) shift_vectors(d, 2, 0);
  Result app = run(packets, {.imports = kMv, .applies = kMv, .rewrite = true}, docs);
  for (size_t i = 0; i < packets.size(); ++i) {
    ASSERT_TRUE(app.rewritten[i].has_value()) << i;
    const Bytes& b = *app.rewritten[i];
    ASSERT_GE(b.size(), 6u);
    EXPECT_EQ(Bytes(b.end() - 5, b.end()), Bytes(5, 0)) << "packet " << i;
    EXPECT_NE(b[b.size() - 6], 0) << "packet " << i;  // the VOP's own stuffing before them
  }
}

// A not-coded VOP (vop_coded 0) keeps its input bytes, stuffing included,
// and gives no picture.
TEST(Mpeg4Driver, NotCodedVopKeepsItsInputBytes) {
  auto packets = split_packets(read_fixture("ip.m4v"));
  ASSERT_GE(packets.size(), 4u);
  // P-VOP of ip.m4v: 00 00 01 B6, then 01 (P) 0 (modulo) 1 (marker) ttttt 1 (marker) 0 (vop_coded),
  // stuffing 0 1111: time increment 3.
  const Bytes not_coded = {0x00, 0x00, 0x01, 0xB6, 0x51, 0xCF};
  packets[2] = not_coded;
  Result r = run(packets, {.exports = kInfo, .rewrite = true});
  EXPECT_EQ(r.returns[2], 0);
  EXPECT_FALSE(r.rewritten[2].has_value());
  EXPECT_EQ(r.output, concat(packets));
  EXPECT_EQ(r.frames.size(), packets.size() - 1);
}

// Entries line up with packets although a not-coded VOP leaves no frame
// entry: the entry handed to the not-coded packet moves on to the next
// decoded picture.
TEST(Mpeg4Driver, NotCodedVopKeepsImportAligned) {
  auto packets = split_packets(read_fixture("ip.m4v"));
  packets[2] = Bytes{0x00, 0x00, 0x01, 0xB6, 0x51, 0xCF};
  Result exp = run(packets, {.exports = kMv});
  ASSERT_EQ(exp.frames.size(), packets.size() - 1);
  std::vector<Value> docs = mv_docs(exp);
  LogCapture log;
  Result app = run(packets, {.imports = kMv, .applies = kMv, .rewrite = true}, docs);
  EXPECT_EQ(app.output, concat(packets));
  EXPECT_EQ(log.all().find("mv:"), std::string::npos) << log.all();
}

// A stream cut just before an I-VOP: the B-VOPs after it lack their past
// reference, so they are skipped as a decoder skips them (no frame entry,
// bytes kept), and the entries of an apply run wait for the next decoded
// picture, so that the P-VOP's entry lands in the P-VOP.
TEST(Mpeg4Driver, LeadingBVopsOfACutStreamAreSkipped) {
  const auto packets = split_packets(read_fixture("leading_b.m4v"));
  ASSERT_EQ(packets.size(), 9u);
  Result exp = run(packets, {.exports = kInfo | kMv});
  std::string types;
  for (const FeatureFrame& f : exp.frames) types += pict_type(f);
  EXPECT_EQ(types, "IPBBIBB");
  std::vector<Value> docs = mv_docs(exp);
  shift_vectors(docs[1], 2, 0);
  Result app = run(packets, {.imports = kMv, .applies = kMv, .rewrite = true}, docs);
  EXPECT_FALSE(app.rewritten[1].has_value());
  EXPECT_FALSE(app.rewritten[2].has_value());
  ASSERT_TRUE(app.rewritten[3].has_value());
  EXPECT_NE(*app.rewritten[3], packets[3]);
  for (size_t i : {4u, 5u, 6u, 7u, 8u}) {
    ASSERT_TRUE(app.rewritten[i].has_value()) << i;
    EXPECT_EQ(*app.rewritten[i], packets[i]) << i;
  }
  std::vector<Bytes> out_packets;
  for (size_t i = 0; i < packets.size(); ++i) out_packets.push_back(app.rewritten[i] ? *app.rewritten[i] : packets[i]);
  Result back = run(out_packets, {.exports = kMv});
  ASSERT_EQ(back.frames.size(), 7u);
  EXPECT_EQ(text_of(back.frames[1].values[FEAT_MV], FEAT_MV), text_of(docs[1], FEAT_MV));
}

TEST(Mpeg4Driver, InfoStringsOfIAndPPictures) {
  const auto packets = split_packets(read_fixture("ip.m4v"));
  Result r = run(packets, {.exports = kInfo});
  ASSERT_EQ(r.frames.size(), packets.size());
  int skipped = 0;
  for (const FeatureFrame& f : r.frames) {
    ASSERT_NE(f.values[FEAT_INFO], nullptr);
    const std::string type = pict_type(f);
    const auto strings = strings_of(f);
    EXPECT_EQ(strings.size(), 6u * 4u);
    for (const std::string& s : strings) {
      ASSERT_EQ(s.size(), 10u) << s;
      if (type == "I") {
        EXPECT_TRUE(s == "I         " || s == "I      a  ") << s;
      }
      if (type == "P") {
        EXPECT_TRUE(s == "   F f    " || s == "   F f   S" || s == "   4 f    " || s[0] == 'I') << s;
      }
      skipped += s == "   F f   S";
    }
  }
  EXPECT_GT(skipped, 0);
}

// "backward" is pruned in P pictures, an I picture loses both keys, and a B
// macroblock with forward vectors only has an empty backward pair.
TEST(Mpeg4Driver, VectorObjectShapes) {
  const auto packets = split_packets(read_fixture("bframes.m4v"));
  Result r = run(packets, {.exports = kInfo | kMv});
  ASSERT_EQ(r.frames.size(), packets.size());
  int forward_only = 0;
  for (const FeatureFrame& f : r.frames) {
    const std::string type = pict_type(f);
    ASSERT_NE(f.values[FEAT_MV], nullptr);
    const fv::VectorField& mv = mv_of(f.values[FEAT_MV]);
    const bool fwd = mv.present[0], bwd = mv.present[1];
    if (type == "I") {
      EXPECT_EQ(text_of(f.values[FEAT_MV], FEAT_MV), "{\n}");
    }
    if (type == "P") {
      EXPECT_TRUE(fwd && !bwd);
    }
    if (type != "B") continue;
    EXPECT_TRUE(fwd && bwd);
    const auto strings = strings_of(f);
    ASSERT_EQ(mv.mb_cols, 6);
    for (size_t i = 0; i < strings.size(); ++i) {
      const int r = static_cast<int>(i / 6), c = static_cast<int>(i % 6);
      const int32_t* fe = mv.component(0, r, c, 0, 0);
      const int32_t* be = mv.component(1, r, c, 0, 0);
      if (strings[i] == "   F f    ") {
        ++forward_only;
        ASSERT_NE(fe, nullptr);
        EXPECT_NE(fe[0], fv::kNone);
        EXPECT_NE(fe[1], fv::kNone);
        ASSERT_NE(be, nullptr);
        EXPECT_EQ(be[0], fv::kNone);  // an empty pair, printed as [ 0, 0] by the pair form
        EXPECT_EQ(be[1], fv::kNone);
      }
      if (strings[i][0] == 'D' || strings[i][9] == 'S') {
        EXPECT_EQ(fe, nullptr);  // direct and skipped macroblocks have no entry
        EXPECT_EQ(be, nullptr);
      }
    }
  }
  EXPECT_GT(forward_only, 0);
}

// Packed B-frames: a packet with a P and a B VOP is re-written with both,
// the B VOP while the placeholder after it is decoded, as a decoder shows it;
// the placeholder keeps its bytes.
// Packs a stream as DivX does: the first packet's user data carries the
// packed signature, the P VOP at `p` and the B VOP after it share a packet,
// and a short placeholder packet takes the B VOP's turn.
std::vector<Bytes> pack(const std::vector<Bytes>& vops, size_t p) {
  std::vector<Bytes> packed(vops.begin(), vops.begin() + static_cast<long>(p));
  Bytes& first = packed[0];
  const std::string sig = "DivX503b1393p";
  Bytes ud = {0x00, 0x00, 0x01, 0xB2};
  ud.insert(ud.end(), sig.begin(), sig.end());
  size_t vop_at = 0;
  for (size_t i = 0; i + 3 < first.size(); ++i)
    if (!first[i] && !first[i + 1] && first[i + 2] == 1 && first[i + 3] == 0xB6) vop_at = i;
  first.insert(first.begin() + static_cast<long>(vop_at), ud.begin(), ud.end());
  Bytes pb = vops[p];
  pb.insert(pb.end(), vops[p + 1].begin(), vops[p + 1].end());
  packed.push_back(pb);
  packed.push_back(Bytes(vops[p + 2].begin(), vops[p + 2].begin() + 8));  // a short placeholder packet
  return packed;
}

TEST(Mpeg4Driver, PackedBFramesStayInTheirPacket) {
  // bframes.m4v: I P B B P B B. qpel_mv4.m4v: I P B P B, its P VOP ends
  // with a whole stuffing byte.
  for (const char* name : {"bframes.m4v", "qpel_mv4.m4v"}) {
    SCOPED_TRACE(name);
    const auto vops = split_packets(read_fixture(name));
    ASSERT_GE(vops.size(), 5u);
    const auto packed = pack(vops, 1);
    LogCapture log;
    Result r = run(packed, {.rewrite = true});
    EXPECT_EQ(r.output, concat(packed));
    ASSERT_TRUE(r.rewritten[1].has_value());
    EXPECT_EQ(*r.rewritten[1], packed[1]);
    // The placeholder keeps its bytes (bframes.m4v's, cut from a B VOP, is
    // held back in turn and handed over as it is when the stream ends).
    if (r.rewritten[2]) {
      EXPECT_EQ(*r.rewritten[2], packed[2]);
    }
    EXPECT_NE(log.all().find("packed B-frames"), std::string::npos);
    EXPECT_EQ(r.frames.size(), 3u);
    // One entry per decoded picture in decode order (I, P, B); vectors
    // moved in the B picture's entry land in the B VOP, inside packet 1.
    Result exp = run(packed, {.exports = kMv});
    ASSERT_EQ(exp.frames.size(), 3u);
    std::vector<Value> docs = mv_docs(exp);
    shift_vectors(docs[2], 2, 0);
    Result app = run(packed, {.imports = kMv, .applies = kMv, .rewrite = true}, docs);
    ASSERT_TRUE(app.rewritten[1].has_value());
    if (app.rewritten[2]) {
      EXPECT_EQ(*app.rewritten[2], packed[2]);
    }
    EXPECT_EQ(Bytes(app.rewritten[1]->begin(), app.rewritten[1]->begin() + static_cast<long>(vops[1].size())), vops[1]);
    EXPECT_NE(*app.rewritten[1], packed[1]);
    std::vector<Bytes> out_packets;
    for (size_t i = 0; i < packed.size(); ++i) out_packets.push_back(app.rewritten[i] ? *app.rewritten[i] : packed[i]);
    Result back = run(out_packets, {.exports = kMv});
    ASSERT_EQ(back.frames.size(), 3u);
    EXPECT_EQ(text_of(back.frames[2].values[FEAT_MV], FEAT_MV), text_of(docs[2], FEAT_MV));
  }
  // Without a placeholder the next packet, a P VOP, is not decoded (the held
  // back VOP takes its turn) and keeps its bytes.
  const auto vops = split_packets(read_fixture("bframes.m4v"));
  auto packed = pack(vops, 1);
  packed[2] = vops[4];
  Result r2 = run(packed, {.rewrite = true});
  EXPECT_EQ(r2.output, concat(packed));
  EXPECT_FALSE(r2.rewritten[2].has_value());
  // A packet that starts a new visual object sequence drops the held-back
  // VOP, which stays in its packet as read; the new sequence is decoded.
  packed[2] = vops[0];
  LogCapture vos_log;
  Result r4 = run(packed, {.exports = kInfo, .rewrite = true});
  EXPECT_EQ(r4.output, concat(packed));
  ASSERT_TRUE(r4.rewritten[1].has_value());
  EXPECT_EQ(*r4.rewritten[1], packed[1]);
  EXPECT_NE(vos_log.all().find("Discarding excessive bitstream"), std::string::npos);
  EXPECT_EQ(r4.frames.size(), 3u);  // I, P, I
  // The stream ends with a VOP held back: its packet keeps it as it is.
  packed.resize(2);
  LogCapture log;
  Result r3 = run(packed, {.rewrite = true});
  ASSERT_TRUE(r3.rewritten[1].has_value());
  EXPECT_EQ(*r3.rewritten[1], packed[1]);
}

// A video packet damaged in the middle: resynchronisation searches from the
// last resync point, and the writer goes back with the reader, so the
// re-written packet holds no bits twice; a truncated picture keeps its tail.
TEST(Mpeg4Driver, ResyncSearchRewindsTheWriter) {
  auto packets = split_packets(read_fixture("resync.m4v"));
  ASSERT_GE(packets.size(), 3u);
  Bytes& p = packets[1];
  ASSERT_GT(p.size(), 200u);
  for (size_t i = p.size() / 3; i < p.size() / 3 + 6; ++i) p[i] = 0xFF;
  LogCapture log;
  Result r = run(packets, {.exports = kInfo, .rewrite = true});
  ASSERT_TRUE(r.rewritten[1].has_value());
  // The damaged packet comes out as it went in: decoded slices re-written,
  // the part where no slice could be found carried over unchanged.
  EXPECT_EQ(*r.rewritten[1], p);
  // Decoding went on after the damage: the last macroblock row was reached.
  bool decoded_last = false;
  for (const FeatureFrame& f : r.frames) {
    const auto s = strings_of(f);
    if (f.pkt_dts == 1 || f.pkt_dts == 2) decoded_last = decoded_last || s.back() != "<null>";
  }
  EXPECT_TRUE(decoded_last);
  // A picture cut in the middle of a video packet.
  auto cut = split_packets(read_fixture("resync.m4v"));
  cut[1].resize(cut[1].size() * 2 / 3);
  Result rc = run(cut, {.rewrite = true});
  ASSERT_TRUE(rc.rewritten[1].has_value());
  EXPECT_EQ(*rc.rewritten[1], cut[1]);
}

// VOPs cut by a few bytes at their end (their last macroblocks take the
// stuffing's bits, or read into the padding after the data) replicate
// exactly: no stuffing is added where the input had none, and no padding
// bits get into the re-written packet.
TEST(Mpeg4Driver, VopsCutAtTheirEndReplicate) {
  for (const char* name : {"qpel_mv4.m4v", "resync.m4v", "bframes.m4v"}) {
    const auto vops = split_packets(read_fixture(name));
    for (size_t k = 1; k < vops.size(); ++k)
      for (size_t cut : {1u, 2u, 5u}) {
        auto packets = vops;
        packets[k].resize(packets[k].size() - cut);
        LogCapture log;
        Result rep = run(packets, {.rewrite = true});
        EXPECT_EQ(rep.output, concat(packets)) << name << " VOP " << k << " cut " << cut;
      }
  }
}

// Damaged streams replicate exactly: the stuffing before a resync marker or
// at the end of a VOP is carried as read while the re-written bits kept the
// reader's bit phase (a damaged macroblock may end inside it), and a picture
// whose slices failed keeps the data they did not reach (a false resync
// point or an early last macroblock would otherwise cut it off).
struct Damage {
  const char* fixture;
  int flip_step;          // flip one bit in every flip_step-th byte past byte 64, or 0
  int zero_at, zero_len;  // zero zero_len bytes from zero_at percent of the file
};

void PrintTo(const Damage& d, std::ostream* os) {
  *os << d.fixture << " flip every " << d.flip_step << ", zero " << d.zero_len << " at " << d.zero_at << "%";
}

class Mpeg4Damaged : public ::testing::TestWithParam<Damage> {};

TEST_P(Mpeg4Damaged, ReplicateIsExact) {
  const Damage d = GetParam();
  Bytes file = read_fixture(d.fixture);
  ASSERT_GT(file.size(), 1000u);
  if (d.flip_step)
    for (size_t i = 64; i < file.size(); i += static_cast<size_t>(d.flip_step))
      file[i] ^= static_cast<uint8_t>(1u << (i % 8));
  const size_t at = file.size() * static_cast<size_t>(d.zero_at) / 100;
  std::fill_n(file.begin() + static_cast<long>(at), std::min<size_t>(static_cast<size_t>(d.zero_len), file.size() - at),
              uint8_t{0});
  const auto packets = split_packets(file);
  LogCapture log;
  Result rep = run(packets, {.rewrite = true});
  EXPECT_EQ(rep.output, file);
  EXPECT_NE(log.all().find("Error at MB"), std::string::npos);  // the damage was seen
}

INSTANTIATE_TEST_SUITE_P(
    Streams, Mpeg4Damaged,
    ::testing::Values(Damage{"bframes.m4v", 29, 0, 0}, Damage{"bframes.m4v", 211, 0, 0},
                      Damage{"bframes.m4v", 0, 30, 16}, Damage{"interlaced.m4v", 0, 50, 64},
                      Damage{"interlaced.m4v", 131, 0, 0}, Damage{"qpel_mv4.m4v", 0, 70, 300},
                      Damage{"ip.m4v", 29, 0, 0}, Damage{"gmc.m4v", 0, 70, 300}, Damage{"resync.m4v", 53, 0, 0}),
    [](const ::testing::TestParamInfo<Damage>& i) {
      const Damage& d = i.param;
      return testing_support::name_part(std::string(d.fixture).substr(0, std::string(d.fixture).find('.'))) +
             (d.flip_step ? "_flip" + std::to_string(d.flip_step)
                          : "_zero" + std::to_string(d.zero_len) + "at" + std::to_string(d.zero_at));
    });

// Import from a document without "mv" for one frame and with a null pair in
// another: the bitstream's vectors stay, one warning per frame.
TEST(Mpeg4Driver, ImportWithADifferentShapeKeepsBitstreamVectors) {
  const auto packets = split_packets(read_fixture("ip.m4v"));
  Result exp = run(packets, {.exports = kMv});
  ASSERT_EQ(exp.frames.size(), packets.size());
  std::vector<Value> docs = mv_docs(exp);
  docs[1] = nullptr;
  docs[2] = copy_of(docs[2]);
  int nulled = 0;
  for (fv::VectorField::Entry& e : mv_of(docs[2]).entry[0])
    if (e.first >= 0 && nulled < 3) {
      e.first = -1;
      ++nulled;
    }
  ASSERT_EQ(nulled, 3);
  LogCapture log;
  Result app = run(packets, {.imports = kMv, .applies = kMv, .rewrite = true}, docs);
  EXPECT_EQ(app.output, concat(packets));
  int warnings = 0;
  for (const auto& l : log.lines()) warnings += l.level == kLogWarning && l.text.find("mv:") != std::string::npos;
  EXPECT_EQ(warnings, 2);
  for (int ret : app.returns) EXPECT_EQ(ret, 0);
}

// Typed imports in shapes other than the picture's: wherever the document
// gives no vector in the macroblock's shape the bitstream's vector stays, and
// the vectors it does give land. Each case changes the entry of one picture
// in rows where nothing may land and moves one vector elsewhere (x + 2); the
// output must equal that of the document with only the vector moved. In
// B-VOPs the changed rows follow the moved vector (B vectors are predicted
// within their row); in P-VOPs they precede it.
struct Rows {
  int from, to;  // [from, to): the rows changed
  int to_col;    // the moved vector's column
};
struct KeepCase {
  const char* name;
  const char* fixture;
  const char* pict_type;
  bool warned;  // the decoder says the document has no vector there
  // Changes `v` in the given rows; returns how many entries it changed.
  int (*change)(fv::VectorField& v, Rows rows);
};

void PrintTo(const KeepCase& c, std::ostream* os) { *os << c.name; }

fv::VectorField::Entry& entry_at(fv::VectorField& v, int d, int r, int c) {
  return v
      .entry[static_cast<size_t>(d)][static_cast<size_t>(r) * static_cast<size_t>(v.mb_cols) + static_cast<size_t>(c)];
}

// Calls f(direction, entry) for every non-null entry of the rows.
template <class F>
int each_entry(fv::VectorField& v, Rows rows, F f) {
  int n = 0;
  for (int d = 0; d < 2; ++d)
    for (int r = rows.from; r < rows.to; ++r)
      for (int c = 0; c < v.mb_cols; ++c) {
        fv::VectorField::Entry& e = entry_at(v, d, r, c);
        if (e.first >= 0) n += f(d, e) ? 1 : 0;
      }
  return n;
}

// A new entry of `pairs` pairs (a list when `list`) of 99s.
fv::VectorField::Entry add_nines(fv::VectorField& v, int d, int pairs, bool list) {
  auto& comp = v.comp[static_cast<size_t>(d)];
  const fv::VectorField::Entry e{static_cast<int32_t>(comp.size() / 2), static_cast<uint8_t>(pairs), list};
  comp.insert(comp.end(), 2 * static_cast<size_t>(pairs), 99);
  return e;
}

// The field with `rows` x `cols` macroblocks, entries copied where both have them.
void resize(fv::VectorField& v, int rows, int cols) {
  fv::VectorField out;
  out.reset(rows, cols);
  out.comp = v.comp;
  out.present = v.present;
  for (int d = 0; d < 2; ++d)
    for (int r = 0; r < std::min(rows, v.mb_rows); ++r)
      for (int c = 0; c < std::min(cols, v.mb_cols); ++c) entry_at(out, d, r, c) = entry_at(v, d, r, c);
  v = std::move(out);
}

const KeepCase kKeepCases[] = {
    {"null entries", "bframes.m4v", "B", true,
     [](fv::VectorField& v, Rows rows) {
       return each_entry(v, rows, [](int, fv::VectorField::Entry& e) { return e.first = -1, true; });
     }},
    {"every component refused", "bframes.m4v", "B", false,
     [](fv::VectorField& v, Rows rows) {
       return each_entry(v, rows, [&](int d, fv::VectorField::Entry& e) {
         std::fill_n(&v.comp[static_cast<size_t>(d)][2 * static_cast<size_t>(e.first)], 2 * e.pairs, fv::kNone);
         return true;
       });
     }},
    {"x refused, y given as it was", "qpel_mv4.m4v", "P", false,
     [](fv::VectorField& v, Rows rows) {
       return each_entry(v, rows, [&](int d, fv::VectorField::Entry& e) {
         for (int k = 0; k < e.pairs; ++k)
           v.comp[static_cast<size_t>(d)][2 * static_cast<size_t>(e.first + k)] = fv::kNone;
         return true;
       });
     }},
    {"no backward key", "bframes.m4v", "B", true,
     [](fv::VectorField& v, Rows) {
       v.present[1] = false;
       int n = 0;
       for (fv::VectorField::Entry& e : v.entry[1]) n += e.first >= 0 ? (e.first = -1, 1) : 0;
       return n;
     }},
    {"rows missing at the end", "bframes.m4v", "B", true,
     [](fv::VectorField& v, Rows rows) {
       const int n = each_entry(v, rows, [](int, fv::VectorField::Entry&) { return true; });
       resize(v, rows.from, v.mb_cols);
       return n;
     }},
    {"rows cut short", "qpel_mv4.m4v", "P", true,
     [](fv::VectorField& v, Rows rows) {
       // The grid ends at the moved vector's column (rows.to_col): narrower
       // than the picture in the rows before it.
       int n = 0;
       for (int d = 0; d < 2; ++d)
         for (int r = rows.from; r < rows.to; ++r)
           for (int c = rows.to_col + 1; c < v.mb_cols; ++c) n += entry_at(v, d, r, c).first >= 0;
       resize(v, v.mb_rows, rows.to_col + 1);
       return n;
     }},
    {"grid larger than the picture", "bframes.m4v", "B", false,
     [](fv::VectorField& v, Rows) {
       const int rows = v.mb_rows, cols = v.mb_cols;
       resize(v, rows + 2, cols + 3);
       int n = 0;
       for (int d = 0; d < 2; ++d)
         for (int r = 0; r < rows + 2; ++r)
           for (int c = 0; c < cols + 3; ++c)
             if (r >= rows || c >= cols) {
               entry_at(v, d, r, c) = add_nines(v, d, 1, false);
               ++n;
             }
       return n;
     }},
    {"a list where one pair belongs", "bframes.m4v", "B", true,
     [](fv::VectorField& v, Rows rows) {
       return each_entry(v, rows, [&](int d, fv::VectorField::Entry& e) { return e = add_nines(v, d, 2, true), true; });
     }},
    {"a pair where four belong", "qpel_mv4.m4v", "P", true,
     [](fv::VectorField& v, Rows rows) {
       return each_entry(v, rows, [&](int d, fv::VectorField::Entry& e) {
         return e.pairs == 4 && (e = add_nines(v, d, 1, false), true);
       });
     }},
    {"three pairs where four belong", "qpel_mv4.m4v", "P", true,
     [](fv::VectorField& v, Rows rows) {
       return each_entry(v, rows, [&](int d, fv::VectorField::Entry& e) {
         return e.pairs == 4 && (e = add_nines(v, d, 3, true), true);
       });
     }},
    {"five pairs where four belong", "qpel_mv4.m4v", "P", true,
     [](fv::VectorField& v, Rows rows) {
       return each_entry(v, rows, [&](int d, fv::VectorField::Entry& e) {
         return e.pairs == 4 && (e = add_nines(v, d, 5, true), true);
       });
     }},
    {"one field vector where two belong", "interlaced.m4v", "P", true,
     [](fv::VectorField& v, Rows rows) {
       return each_entry(v, rows, [&](int d, fv::VectorField::Entry& e) {
         return e.list && e.pairs == 2 && (e = add_nines(v, d, 1, true), true);
       });
     }},
};

class Mpeg4KeepsBitstreamVectors : public ::testing::TestWithParam<KeepCase> {};

TEST_P(Mpeg4KeepsBitstreamVectors, WhereTheDocumentGivesNone) {
  const KeepCase& c = GetParam();
  const auto packets = split_packets(read_fixture(c.fixture));
  Result exp = run(packets, {.exports = kInfo | kMv});
  ASSERT_EQ(exp.frames.size(), packets.size());
  const std::vector<Value> base = mv_docs(exp);
  size_t pic = 0;
  while (pic < exp.frames.size() && pict_type(exp.frames[pic]) != c.pict_type) ++pic;
  ASSERT_LT(pic, exp.frames.size());
  // The vector moved: B, the last forward pair of the first row that has
  // one; P, the last pair of the picture.
  const bool b = std::string(c.pict_type) == "B";
  std::vector<Value> moved = base;
  moved[pic] = copy_of(base[pic]);
  fv::VectorField& m = mv_of(moved[pic]);
  int row = -1, column = -1;
  int32_t* xy = nullptr;
  for (int r = 0; r < m.mb_rows && !(b && xy); ++r)
    for (int col = 0; col < m.mb_cols; ++col) {
      const fv::VectorField::Entry& e = entry_at(m, 0, r, col);
      int32_t* last = e.first >= 0 ? m.component(0, r, col, e.pairs - 1, 0) : nullptr;
      if (last && *last != fv::kNone) {
        row = r;
        column = col;
        xy = last;
      }
    }
  ASSERT_NE(xy, nullptr);
  *xy += 2;
  std::vector<Value> changed = moved;
  changed[pic] = copy_of(moved[pic]);
  const Rows rows = b ? Rows{row + 1, m.mb_rows, column} : Rows{0, row, column};
  ASSERT_LT(rows.from, rows.to);
  ASSERT_GT(c.change(mv_of(changed[pic]), rows), 0) << "nothing to change";

  const Bytes expected = run(packets, {.imports = kMv, .applies = kMv, .rewrite = true}, moved).output;
  ASSERT_NE(expected, concat(packets));
  LogCapture log;
  Result app = run(packets, {.imports = kMv, .applies = kMv, .rewrite = true}, changed);
  for (int ret : app.returns) EXPECT_EQ(ret, 0);
  EXPECT_EQ(app.output, expected);
  EXPECT_EQ(log.all().find("has no vector for a coded vector of frame " + std::to_string(pic)) != std::string::npos,
            c.warned)
      << log.all();
}

INSTANTIATE_TEST_SUITE_P(Shapes, Mpeg4KeepsBitstreamVectors, ::testing::ValuesIn(kKeepCases),
                         testing_support::ByName());

// The first vector pair of direction `dir` in a picture's vector object (an
// entry's first pair when it holds several), or null.
// Entries of four vectors are passed over, and so are the empty pairs of a
// direction a B macroblock does not use.
int32_t* first_pair(const Value& v, const char* dir) {
  fv::VectorField& mv = mv_of(v);
  const size_t d = std::string(dir) == "backward" ? 1 : 0;
  for (const fv::VectorField::Entry& e : mv.entry[d]) {
    if (e.first < 0 || (e.list ? e.pairs != 2 : e.pairs != 1)) continue;
    int32_t* xy = &mv.comp[d][2 * static_cast<size_t>(e.first)];
    if (xy[0] != fv::kNone) return xy;
  }
  return nullptr;
}

// An imported vector lands exactly: a VOP whose vectors leave the range of
// its vop_fcode is re-written with the smallest code that holds them (its
// resync markers and header extensions with it), every other vector of the
// VOP re-coded; beyond the largest code the component is clamped, with one
// warning for the picture.
struct LandCase {
  const char* fixture;
  const char* pict_type;
  const char* dir;
  int comp;
  int value;
  int lands;  // the value read back
  bool warned;
};

class Mpeg4VectorsLand : public ::testing::TestWithParam<LandCase> {};

TEST_P(Mpeg4VectorsLand, ReExportReturnsTheDocument) {
  const LandCase& c = GetParam();
  const auto packets = split_packets(read_fixture(c.fixture));
  Result exp = run(packets, {.exports = kInfo | kMv});
  std::vector<Value> docs = mv_docs(exp);
  int32_t* pair = nullptr;
  for (const FeatureFrame& f : exp.frames)
    if (!pair && pict_type(f) == c.pict_type) pair = first_pair(f.values[FEAT_MV], c.dir);
  ASSERT_NE(pair, nullptr) << c.fixture;
  pair[c.comp] = c.value;
  LogCapture log;
  Result app = run(packets, {.imports = kMv, .applies = kMv, .rewrite = true}, docs);
  for (int ret : app.returns) EXPECT_EQ(ret, 0);
  const bool warned = log.all().find("vector components of frame") != std::string::npos;
  EXPECT_EQ(warned, c.warned) << log.all();
  std::vector<Bytes> rewritten;
  for (size_t i = 0; i < packets.size(); ++i) rewritten.push_back(app.rewritten[i] ? *app.rewritten[i] : packets[i]);
  Result back = run(rewritten, {.exports = kMv});
  for (int ret : back.returns) EXPECT_EQ(ret, 0);
  ASSERT_EQ(back.frames.size(), exp.frames.size());
  pair[c.comp] = c.lands;
  for (size_t k = 0; k < exp.frames.size(); ++k)
    EXPECT_EQ(text_of(back.frames[k].values[FEAT_MV], FEAT_MV), text_of(docs[k], FEAT_MV))
        << c.fixture << " frame " << k;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Mpeg4VectorsLand,
    ::testing::Values(LandCase{"datapart.m4v", "P", "forward", 0, -40, -40, false},  // partitions, resync markers
                      LandCase{"resync.m4v", "P", "forward", 0, 300, 300, false},    // vop_fcode 1 -> 5
                      LandCase{"qpel_mv4.m4v", "P", "forward", 1, -500, -500, false},
                      LandCase{"bframes.m4v", "B", "backward", 0, 200, 200, false},
                      LandCase{"bframes.m4v", "B", "forward", 1, -1000, -1000, false},
                      LandCase{"interlaced.m4v", "P", "forward", 1, 90, 90, false},  // a field vector
                      LandCase{"gmc.m4v", "S", "forward", 0, 150, 150, false},
                      LandCase{"datapart.m4v", "P", "forward", 0, 5000, 2047, true},  // beyond vop_fcode 7
                      LandCase{"resync.m4v", "P", "forward", 1, -2049, -2048, true}),
    [](const ::testing::TestParamInfo<LandCase>& i) {
      const LandCase& c = i.param;
      return testing_support::name_part(std::string(c.fixture).substr(0, std::string(c.fixture).find('.'))) + "_" +
             c.dir + (c.comp ? "_y_" : "_x_") + testing_support::name_part(c.value);
    });

// Lengths of the resync markers (zeros from a byte boundary up to the one)
// in a VOP's bytes; start codes (23 zeros) are not counted. A run of zeros
// may begin before the boundary, in the last macroblock and the stuffing.
std::vector<int> marker_zeros(const Bytes& vop) {
  std::vector<int> out;
  int start = 0;
  for (int i = 0; i < static_cast<int>(vop.size()) * 8; ++i) {
    if (!((vop[static_cast<size_t>(i >> 3)] >> (7 - (i & 7))) & 1)) continue;
    const int zeros = i - ((start + 7) & ~7);
    if (zeros >= 16 && zeros < 23) out.push_back(zeros);
    start = i + 1;
  }
  return out;
}

// Raising a VOP's codes lengthens its resync markers to 15 + fcode zeros (the
// larger code in a B-VOP). ffmpeg's encoder gives B-VOP markers at least 17
// zeros, as if the code were at least 2; such a marker keeps that form.
TEST(Mpeg4Driver, ResyncMarkersFollowTheRaisedCodes) {
  struct Case {
    const char* fixture;
    const char* pict_type;
    int value;  // imported as the x of the picture's first forward vector
    int zeros_before, zeros_after;
  };
  for (const Case& c : {Case{"resync.m4v", "P", 300, 16, 20},  // vop_fcode 1 -> 5
                        Case{"bframes.m4v", "B", 40, 17, 17},  // 1 -> 2: still 17
                        Case{"bframes.m4v", "B", 100, 17, 18}}) {
    const auto packets = split_packets(read_fixture(c.fixture));
    Result exp = run(packets, {.exports = kInfo | kMv});
    std::vector<Value> docs = mv_docs(exp);
    int32_t* pair = nullptr;
    for (const FeatureFrame& f : exp.frames)
      if (!pair && pict_type(f) == c.pict_type) pair = first_pair(f.values[FEAT_MV], "forward");
    ASSERT_NE(pair, nullptr);
    pair[0] = c.value;
    Result app = run(packets, {.imports = kMv, .applies = kMv, .rewrite = true}, docs);
    int changed = 0;
    for (size_t i = 0; i < packets.size(); ++i) {
      if (!app.rewritten[i] || *app.rewritten[i] == packets[i]) continue;
      ++changed;
      const std::vector<int> before = marker_zeros(packets[i]), after = marker_zeros(*app.rewritten[i]);
      ASSERT_FALSE(before.empty()) << c.fixture;
      EXPECT_EQ(after.size(), before.size()) << c.fixture;
      for (int z : before) EXPECT_EQ(z, c.zeros_before) << c.fixture;
      for (int z : after) EXPECT_EQ(z, c.zeros_after) << c.fixture << " " << c.value;
    }
    EXPECT_EQ(changed, 1) << c.fixture;
  }
}

// The vector of a GMC macroblock for the prediction of its neighbours: the
// mean of the per-sample sprite positions, each rounded as 7.8.4 rounds them
// ("///"), the mean rounded with "//". Expected values are those the
// reference decoder reconstructs (xvid_gmc_qpel.avi, 320x240, picture 7:
// three points at 1/16 sample, du0 = -5, dv0 = -5, du1 = -3); rounding the
// positions down instead gives -16 for the first (the mean there is -15.61
// with floored positions, -15.48 with rounded ones).
TEST(Mpeg4Driver, GmcMacroblockVectorsAreTheRoundedMeanOfTheWarp) {
  struct Case {
    int points, accuracy;
    int d[3][2];
    int width, height, mb_x, mb_y;
    bool quarter;
    int mx, my;
  };
  for (const Case& c : {Case{3, 3, {{-5, -5}, {-3, 0}, {0, 0}}, 320, 240, 18, 11, true, -15, -10},
                        Case{3, 3, {{-5, -5}, {-3, 0}, {0, 0}}, 320, 240, 19, 11, true, -16, -10},
                        Case{3, 3, {{-5, -5}, {-3, 0}, {0, 0}}, 320, 240, 17, 12, true, -15, -10},
                        // one point: a translation by du0, dv0 half samples
                        Case{1, 2, {{7, -3}, {0, 0}, {0, 0}}, 96, 64, 2, 1, false, 7, -3},
                        Case{1, 0, {{7, -3}, {0, 0}, {0, 0}}, 96, 64, 2, 1, true, 14, -6},
                        // no displacement at any point: no motion anywhere
                        Case{2, 3, {{0, 0}, {0, 0}, {0, 0}}, 100, 60, 5, 3, true, 0, 0},
                        Case{3, 1, {{0, 0}, {0, 0}, {0, 0}}, 100, 60, 5, 3, false, 0, 0}}) {
    const mpeg4::GlobalMotion g = mpeg4::gmc_setup(c.points, c.accuracy, c.d, c.width, c.height);
    int mx = 99, my = 99;
    mpeg4::gmc_mb_vector(g, c.mb_x, c.mb_y, c.quarter, mx, my);
    EXPECT_EQ(mx, c.mx) << c.points << " points, mb " << c.mb_x << "," << c.mb_y;
    EXPECT_EQ(my, c.my) << c.points << " points, mb " << c.mb_x << "," << c.mb_y;
  }
}

// A GMC neighbour's vector enters the median clipped to the range of the
// vop_fcode_forward the VOP is written with (as the reference decoder
// reconstructs S-VOPs of fast pans), so raising the code also widens it.
TEST(Mpeg4Driver, GmcNeighbourIsClippedToTheWrittenVectorRange) {
  struct Case {
    int out_f_code, px, py;
  };
  for (const Case& c : {Case{1, 31, -32}, Case{2, 63, -64}, Case{3, 100, -100}}) {
    mpeg4::StreamState s;
    s.set_picture_size(48, 16);  // 3 x 1 macroblocks
    const int d[3][2] = {{100, -100}, {0, 0}, {0, 0}};
    const mpeg4::GlobalMotion g = mpeg4::gmc_setup(1, 3, d, 48, 16);
    s.gmc = &g;
    s.out_f_code = c.out_f_code;
    s.mb_x = 0;
    mpeg4::mv_store_all(s, mpeg4::kGmcPending, 0);  // macroblock 0: GMC
    s.mb_x = 1;
    int px = 0, py = 0;
    mpeg4::mv_predict_noselect(s, 0, px, py);  // only the left candidate lies in the picture
    EXPECT_EQ(px, c.px) << c.out_f_code;
    EXPECT_EQ(py, c.py) << c.out_f_code;
  }
}

// Moves every vector of the field (the empty pairs of unused B directions
// stay empty).
void shift_vectors(const Value& v, int dx, int dy) {
  for (std::vector<int32_t>& comp : mv_of(v).comp)
    for (size_t i = 0; i + 1 < comp.size(); i += 2) {
      if (comp[i] == fv::kNone) continue;
      comp[i] += dx;
      comp[i + 1] += dy;
    }
}

// An AC-predicted intra block is scanned in the direction its DC prediction
// takes (ISO/IEC 14496-2 7.4.3.1), and a DC edit turns that direction for
// blocks after it that the document leaves as they are: those are coded
// again in the scan the output's decoder uses, so the output exports the
// document as applied. Each case raises and lowers in turn the DC of every
// step-th block of each plane of aic.m4v's I-VOP, within the codable range.
TEST(Mpeg4Driver, DcEditsKeepTheLevelsOfAcPredictedBlocks) {
  constexpr FeatureSet kQdct{FEAT_Q_DCT};
  const auto packets = split_packets(read_fixture("aic.m4v"));
  const Result exp = testing_support::decode({.codec = "mpeg4", .masks = {.exports = kQdct}}, packets);
  ASSERT_EQ(exp.frames.size(), packets.size());
  ASSERT_EQ(pict_type(run(packets, {.exports = kInfo}).frames[0]), "I");
  for (const int step : {2, 4}) {
    SCOPED_TRACE("every " + std::to_string(step) + "th block");
    std::vector<Value> docs;
    for (const FeatureFrame& f : exp.frames) {
      const auto* v = f.values[FEAT_Q_DCT] ? std::get_if<fv::CoefValue>(f.values[FEAT_Q_DCT].get()) : nullptr;
      ASSERT_TRUE(v && v->scan.size() == 1);
      fv::CoefValue c;
      c.scan.push_back(std::make_unique<fv::CoefScan>(*v->scan[0]));
      docs.push_back(std::make_shared<fv::FeatureValue>(std::move(c)));
    }
    fv::IntGrid& g = std::get<fv::CoefValue>(*docs[0]).scan[0]->data;
    int edited = 0;
    for (int p = 0; p < g.nb_planes(); ++p)
      for (int64_t i = 0; i < static_cast<int64_t>(g.plane(p).rows) * g.plane(p).cols; i += step)
        if (g.at(g.plane_start(p) + i)) g.put(g.plane_start(p) + i)[0] += edited++ % 2 ? -16 : 16;
    ASSERT_GT(edited, 20);
    std::vector<const fv::FeatureValue*> ptrs;
    for (const Value& d : docs) ptrs.push_back(d.get());
    LogCapture log;
    const Result app = testing_support::decode({.codec = "mpeg4",
                                                .masks = {.imports = kQdct, .applies = kQdct, .rewrite = true},
                                                .imports = testing_support::imports_of(FEAT_Q_DCT, ptrs)},
                                               packets);
    for (int ret : app.returns) EXPECT_EQ(ret, 0);
    EXPECT_EQ(app.clamped, 0u) << log.all();
    ASSERT_NE(app.output, concat(packets));
    const Result back =
        testing_support::decode({.codec = "mpeg4", .masks = {.exports = kQdct}}, split_packets(app.output));
    ASSERT_EQ(back.frames.size(), docs.size());
    for (size_t k = 0; k < docs.size(); ++k)
      EXPECT_EQ(text_of(back.frames[k].values[FEAT_Q_DCT], FEAT_Q_DCT), text_of(docs[k], FEAT_Q_DCT)) << "frame " << k;
  }
}

// datapart_rvlc.m4v is datapart.m4v with reversible_vlc set and its texture
// coded again with the RVLC: it replicates bit for bit, exports what its
// source does, and a vector edit applied to both leaves them alike (the
// texture partitions, read and carried along, follow the partitions before
// them).
TEST(Mpeg4Driver, ReversibleVlcStreamReadsAsItsSource) {
  const auto plain = split_packets(read_fixture("datapart.m4v"));
  const auto rev = split_packets(read_fixture("datapart_rvlc.m4v"));
  ASSERT_EQ(rev.size(), plain.size());
  LogCapture log;
  const Result rep = run(rev, {.rewrite = true});
  EXPECT_EQ(rep.output, concat(rev));
  for (int ret : rep.returns) EXPECT_EQ(ret, 0);
  constexpr FeatureSet kQdct{FEAT_Q_DCT};
  const auto same_exports = [](const Result& a, const Result& b) {
    ASSERT_EQ(b.frames.size(), a.frames.size());
    for (size_t k = 0; k < a.frames.size(); ++k)
      for (int f : {FEAT_INFO, FEAT_MV, FEAT_Q_DCT})
        EXPECT_EQ(text_of(b.frames[k].values[f], static_cast<FeatureId>(f)),
                  text_of(a.frames[k].values[f], static_cast<FeatureId>(f)))
            << "frame " << k << " feature " << f;
  };
  const Result a = run(plain, {.exports = kMv | kInfo | kQdct}), b = run(rev, {.exports = kMv | kInfo | kQdct});
  ASSERT_EQ(a.frames.size(), plain.size());
  same_exports(a, b);
  std::vector<Value> docs = mv_docs(a);
  for (const Value& d : docs) shift_vectors(d, 3, -2);
  const Bytes glitched_plain = run(plain, {.imports = kMv, .applies = kMv, .rewrite = true}, docs).output;
  const Bytes glitched_rev = run(rev, {.imports = kMv, .applies = kMv, .rewrite = true}, docs).output;
  ASSERT_NE(glitched_rev, concat(rev));
  same_exports(run(split_packets(glitched_plain), {.exports = kMv | kInfo | kQdct}),
               run(split_packets(glitched_rev), {.exports = kMv | kInfo | kQdct}));
  EXPECT_EQ(log.all().find("error"), std::string::npos) << log.all();
}

}  // namespace
}  // namespace zarvo
