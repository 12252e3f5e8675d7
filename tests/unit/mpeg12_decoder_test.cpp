// The MPEG-1/2 decoder driven directly: replicate, export and unchanged
// apply round trips, the edge cases of the feature layout, and imports of
// documents whose shapes are not the picture's.
#include <gtest/gtest.h>
#include <json-c/json.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "codec/codec.h"
#include "codec/glitch/bitwriter.h"
#include "codec/glitch/features.h"
#include "codec/glitch/values.h"
#include "codec/glitch/vector_range.h"
#include "decoder_harness.h"
#include "frontend/document_reader.h"
#include "frontend/document_writer.h"
#include "log_capture.h"
#include "param_name.h"
#include "tests/support/json.h"

namespace zarvo {
namespace {

std::vector<uint8_t> read_file(const std::string& name) {
  std::ifstream f(std::string(ZARVO_FIXTURES) + "/mpeg12/" + name, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// One picture per packet; sequence and GOP headers go with the picture that
// follows them, the sequence end code with the picture before it.
std::vector<std::vector<uint8_t>> split_pictures(const std::vector<uint8_t>& d) {
  std::vector<size_t> cuts{0};
  bool in_picture = false;
  for (size_t i = 0; i + 3 < d.size(); ++i) {
    if (d[i] || d[i + 1] || d[i + 2] != 1) continue;
    const int code = d[i + 3];
    if ((code == 0x00 || code == 0xB3 || code == 0xB8) && in_picture) {
      cuts.push_back(i);
      in_picture = false;
    }
    if (code == 0x00) in_picture = true;
  }
  cuts.push_back(d.size());
  std::vector<std::vector<uint8_t>> out;
  for (size_t k = 0; k + 1 < cuts.size(); ++k)
    if (cuts[k + 1] > cuts[k]) out.emplace_back(d.begin() + cuts[k], d.begin() + cuts[k + 1]);
  return out;
}

using DecodeRun = testing_support::DecodeResult;

// Decodes the file's pictures with the masks; `entries` (frame values in
// packet order) are handed to the packets in apply runs.
void run_decoder(const std::vector<uint8_t>& file, const FeatureMasks& masks, DecodeRun& r,
                 const std::vector<FeatureFrame>* entries = nullptr, const char* codec = "mpeg2video") {
  const auto pkts = split_pictures(file);
  std::vector<ImportedValues> imports;
  if (entries)
    for (size_t k = 0; k < pkts.size() && k < entries->size(); ++k) {
      imports.emplace_back();
      for (int f = 0; f < FEAT_COUNT; ++f) imports[k][static_cast<size_t>(f)] = (*entries)[k].values[f].get();
    }
  r = testing_support::decode({.codec = codec, .masks = masks, .imports = imports}, pkts);
  ASSERT_EQ(r.opened, 0);
}

// ---- values through the document's text ------------------------------------------

// A feature's value as the document prints it.
std::string text_of(const fv::FeatureValue& v, int f) {
  DocumentWriter w;
  w.feature(v, schema::Family::Mpeg12, static_cast<FeatureId>(f), 0);
  return std::string(w.text());
}

// The value an apply run reads from a feature's text (`issues`: what the
// reader refused).
std::shared_ptr<fv::FeatureValue> read_value(const std::string& text, int f, ReadIssues* issues = nullptr) {
  const std::string entry = std::string("{\"") + feature_name(f) + "\": " + text + "}";
  EntryValues e;
  std::string err;
  EXPECT_EQ(read_frame_entry(entry, schema::Family::Mpeg12, FeatureSet().add(f), &e, &err), 0) << err;
  if (issues) *issues = e.issues[static_cast<size_t>(f)];
  return std::make_shared<fv::FeatureValue>(std::move(e.features[static_cast<size_t>(f)]));
}

// The frames' values of feature f printed and read back, as a document
// carries them from an export to an apply run: one entry per frame.
std::vector<FeatureFrame> through_text(const std::vector<FeatureFrame>& frames, int f) {
  std::vector<FeatureFrame> entries(frames.size());
  for (size_t k = 0; k < frames.size(); ++k)
    if (frames[k].values[f]) entries[k].values[f] = read_value(text_of(*frames[k].values[f], f), f);
  return entries;
}

template <class T>
T& value(const FeatureFrame& frame, int f) {
  EXPECT_TRUE(frame.values[f]) << feature_name(f);
  return std::get<T>(*frame.values[f]);
}
fv::IntGrid& qdct(const FeatureFrame& frame) { return value<fv::CoefValue>(frame, FEAT_Q_DCT).scan.at(0)->data; }

// The type string of the macroblock at (r, c), nullopt for a null cell.
std::optional<std::string> mb_type(const FeatureFrame& frame, int r, int c) {
  const fv::StringGrid& g = value<fv::InfoValue>(frame, FEAT_INFO).mb_type;
  EXPECT_TRUE(r < g.rows && c < g.cols);
  const size_t i = static_cast<size_t>(r) * static_cast<size_t>(g.cols) + static_cast<size_t>(c);
  if (g.length[i] == fv::StringGrid::kNull) return std::nullopt;
  return std::string(g.chars.data() + i * g.width, g.length[i]);
}

// Macroblock k's bits of an mb value.
std::string mb_bits(const fv::MbValue& v, size_t k) {
  const uint32_t from = k ? v.data.end[k - 1] : 0;
  return v.data.text.substr(from, v.data.end[k] - from);
}

// Every coded block of a q_dct grid: fn(plane, row, column, levels).
void each_block(fv::IntGrid& g, const std::function<void(int, int, int, int32_t*)>& fn) {
  for (int p = 0; p < g.nb_planes(); ++p)
    for (int r = 0; r < g.plane(p).rows; ++r)
      for (int c = 0; c < g.plane(p).cols; ++c)
        if (g.at(g.cell(p, r, c))) fn(p, r, c, g.put(g.cell(p, r, c)));
}

// Every pair (x, y) of direction d of a vector field, calling fn(xy).
void each_pair(fv::VectorField& v, int d, const std::function<void(int32_t*)>& fn) {
  const auto dd = static_cast<size_t>(d);
  if (!v.present[dd]) return;
  for (const fv::VectorField::Entry& e : v.entry[dd])
    for (int k = 0; e.first >= 0 && k < e.pairs; ++k) fn(v.comp[dd].data() + 2 * (static_cast<size_t>(e.first) + k));
}

constexpr FeatureSet kAllFeatures{FEAT_INFO, FEAT_Q_DCT, FEAT_MV, FEAT_QSCALE, FEAT_MB};

class Mpeg12Fixture : public ::testing::TestWithParam<const char*> {};

TEST_P(Mpeg12Fixture, ReplicateIsByteExact) {
  const auto file = read_file(GetParam());
  ASSERT_FALSE(file.empty());
  DecodeRun r;
  run_decoder(file, {.rewrite = true}, r);
  for (int ret : r.returns) EXPECT_GE(ret, 0);
  EXPECT_EQ(r.output, file);
}

// Export every feature (with an output written at the same time), then apply
// each feature's unchanged objects alone: the output equals the input.
TEST_P(Mpeg12Fixture, ExportThenUnchangedApplyIsByteExact) {
  const auto file = read_file(GetParam());
  DecodeRun exported;
  run_decoder(file, {.exports = kAllFeatures, .rewrite = true}, exported);
  EXPECT_EQ(exported.output, file) << "export with an output file must keep every bit";
  // One frame per picture packet; the two leading B pictures of open_gop.m2v are skipped.
  const size_t skipped = std::string(GetParam()) == "open_gop.m2v" ? 2 : 0;
  ASSERT_EQ(exported.frames.size(), split_pictures(file).size() - skipped);
  for (int f : {FEAT_Q_DCT, FEAT_MV, FEAT_QSCALE, FEAT_MB}) {
    // Round-trip the values through text, as a document would.
    const std::vector<FeatureFrame> entries = through_text(exported.frames, f);
    DecodeRun applied;
    run_decoder(file, {.imports = FeatureSet().add(f), .applies = FeatureSet().add(f), .rewrite = true}, applied,
                &entries);
    EXPECT_EQ(applied.output, file) << feature_name(f);
  }
}

INSTANTIATE_TEST_SUITE_P(Streams, Mpeg12Fixture,
                         ::testing::Values("ipb.m1v", "ipb.m2v", "interlaced.m2v", "yuv422.m2v", "altscan.m2v",
                                           "static_skip.m2v", "tall.m2v", "escape_q1.m1v", "open_gop.m2v",
                                           "smooth_i.m2v", "cbr.m1v", "cbr.m2v", "wide4096.m2v"),
                         [](const auto& info) {
                           std::string n = info.param;
                           for (char& c : n)
                             if (!isalnum(static_cast<unsigned char>(c))) c = '_';
                           return n;
                         });

TEST(Mpeg12Layout, SkippedMacroblocksAndPicturesWithoutQuant) {
  DecodeRun r;
  run_decoder(read_file("static_skip.m2v"), {.exports = kAllFeatures}, r);
  ASSERT_GE(r.frames.size(), 2u);
  const FeatureFrame& p = r.frames[1];
  ASSERT_EQ(p.pict_type, PictureType::P);
  // A static picture: every macroblock after the first of a slice is skipped.
  EXPECT_TRUE(mb_type(p, 0, 0));
  EXPECT_FALSE(mb_type(p, 0, 1));
  const fv::MbValue& mb = value<fv::MbValue>(p, FEAT_MB);
  ASSERT_EQ(mb.sizes.v.size(), 12u);  // 4 x 3 macroblocks, skipped ones included
  ASSERT_EQ(mb.data.end.size(), 12u);
  EXPECT_EQ(mb.sizes.v[1], 0);
  EXPECT_EQ(mb_bits(mb, 1), "");
  EXPECT_GT(mb.sizes.v[0], 0);
  EXPECT_EQ(mb_bits(mb, 0).size(), static_cast<size_t>(2 * ((mb.sizes.v[0] + 7) / 8)));
  // No macroblock carries macroblock_quant: "mb" is gone, "slice" has one code per slice.
  const fv::QscaleValue& q = value<fv::QscaleValue>(p, FEAT_QSCALE);
  EXPECT_FALSE(q.has_mb);
  EXPECT_EQ(q.slice.v.size(), 3u);
  EXPECT_EQ(text_of(*p.values[FEAT_QSCALE], FEAT_QSCALE).find("\"mb\""), std::string::npos);
  // P picture: no backward vectors.
  const fv::VectorField& mv = value<fv::VectorField>(p, FEAT_MV);
  EXPECT_TRUE(mv.present[0]);
  EXPECT_FALSE(mv.present[1]);
  EXPECT_EQ(text_of(*p.values[FEAT_MV], FEAT_MV).find("backward"), std::string::npos);
}

// The leading B pictures of an open GOP are copied and yield no frame (as
// many pictures as a decoder shows); in an apply run the entries that the
// packets bring still reach the pictures they were exported from.
TEST(Mpeg12Layout, OpenGopLeadingBPicturesAreCopiedAndYieldNoFrame) {
  const auto file = read_file("open_gop.m2v");
  const size_t packets = split_pictures(file).size();
  DecodeRun r;
  run_decoder(file, {.exports = kAllFeatures, .rewrite = true}, r);
  EXPECT_EQ(r.output, file);
  ASSERT_EQ(r.frames.size(), packets - 2);
  EXPECT_EQ(r.frames[0].pict_type, PictureType::I);
  EXPECT_EQ(r.frames[1].pict_type, PictureType::P);
  for (const FeatureFrame& f : r.frames) EXPECT_NE(f.values[FEAT_INFO], nullptr);
  // Move the vectors of the P pictures one half sample to the right (the
  // content is static: they are all zero), apply, export again.
  std::vector<FeatureFrame> entries = through_text(r.frames, FEAT_MV);
  int moved = 0;
  for (size_t k = 0; k < entries.size(); ++k) {
    if (r.frames[k].pict_type != PictureType::P) continue;
    each_pair(value<fv::VectorField>(entries[k], FEAT_MV), 0, [&](int32_t* xy) {
      ++xy[0];
      ++moved;
    });
  }
  ASSERT_GT(moved, 0);
  DecodeRun applied;
  run_decoder(file, {.imports = {FEAT_MV}, .applies = {FEAT_MV}, .rewrite = true}, applied, &entries);
  ASSERT_NE(applied.output, file);
  DecodeRun back;
  run_decoder(applied.output, {.exports = {FEAT_MV}}, back);
  ASSERT_EQ(back.frames.size(), entries.size());
  for (size_t k = 0; k < entries.size(); ++k)
    EXPECT_EQ(text_of(*back.frames[k].values[FEAT_MV], FEAT_MV), text_of(*entries[k].values[FEAT_MV], FEAT_MV))
        << "frame " << k;
}

TEST(Mpeg12Layout, SequenceEndCodeAfterTheLastSliceIsKept) {
  for (const char* name : {"ipb.m2v", "ipb.m1v", "interlaced.m2v"}) {
    auto file = read_file(name);
    file.insert(file.end(), {0, 0, 1, 0xB7});
    DecodeRun r;
    run_decoder(file, {.rewrite = true}, r);
    EXPECT_EQ(r.output, file) << name;
  }
}

// A packet whose walk fails after its picture was queued (errors stop
// decoding under explode): the context, destroyed before any receive step,
// releases the values exported into it.
TEST(Mpeg12Layout, QueuedFrameOfAFailedPacketIsReleasedWithTheContext) {
  auto pkts = split_pictures(read_file("ipb.m2v"));
  ASSERT_FALSE(pkts.empty());
  std::vector<uint8_t> bad = pkts[0];
  bad.insert(bad.end(), {0, 0, 1, 0xAF, 0x12, 0x34});  // slice 175 below a 3-row picture
  auto ctx = codec_alloc_context(find_decoder_by_name("mpeg2video"));
  ASSERT_TRUE(ctx);
  ctx->glitch_masks.exports = kAllFeatures;
  ctx->err_detect = kErrDetectExplode;
  ASSERT_EQ(codec_open(*ctx, {}), 0);
  CodedPacket pkt;
  pkt.assign(bad.data(), static_cast<int>(bad.size()));
  EXPECT_LT(decoder_send_packet(*ctx, &pkt), 0);
  ASSERT_EQ(ctx->frame_queue.size(), 1u);
  std::vector<std::weak_ptr<fv::FeatureValue>> values;
  for (const auto& v : ctx->frame_queue.front().values)
    if (v) values.push_back(v);
  ASSERT_EQ(values.size(), 5u);
  ctx.reset();
  for (const auto& v : values) EXPECT_TRUE(v.expired()) << "the queued frame kept an exported value";
}

TEST(Mpeg12Layout, SlicesBelowRow175UseTheVerticalPositionExtension) {
  DecodeRun r;
  run_decoder(read_file("tall.m2v"), {.exports = {FEAT_INFO}}, r);
  ASSERT_EQ(r.frames.size(), 1u);
  ASSERT_EQ(value<fv::InfoValue>(r.frames[0], FEAT_INFO).mb_type.rows, 177);
  for (int row : {0, 127, 128, 175, 176}) EXPECT_TRUE(mb_type(r.frames[0], row, 0)) << row;
}

TEST(Mpeg12Layout, Yuv422ChromaPlanesHaveTwoBlockRowsPerMacroblockRow) {
  DecodeRun r;
  run_decoder(read_file("yuv422.m2v"), {.exports = {FEAT_Q_DCT}}, r);
  ASSERT_FALSE(r.frames.empty());
  const fv::IntGrid& g = qdct(r.frames[0]);
  ASSERT_EQ(g.nb_planes(), 3);
  EXPECT_EQ(g.plane(0).rows, 4);  // 2 x mb_height
  EXPECT_EQ(g.plane(1).rows, 4);
  EXPECT_EQ(g.plane(1).cols, 3);
  EXPECT_NE(g.at(g.cell(2, 3, 2)), nullptr);  // I picture: every block coded
}

// Non-linear pictures (q_scale_type 1) carry quantiser_scale_code like
// linear ones: exported, imported and re-written as the same 5-bit code.
TEST(Mpeg12Import, NonLinearQuantiserCodesRoundTrip) {
  const auto file = read_file("nonlinear.m2v");
  DecodeRun exp;
  run_decoder(file, {.exports = {FEAT_QSCALE}, .rewrite = true}, exp);
  for (int ret : exp.returns) EXPECT_GE(ret, 0);
  EXPECT_EQ(exp.output, file);
  ASSERT_FALSE(exp.frames.empty());
  std::vector<FeatureFrame> entries = through_text(exp.frames, FEAT_QSCALE);
  std::vector<int> want;
  for (FeatureFrame& e : entries)
    for (int32_t& code : value<fv::QscaleValue>(e, FEAT_QSCALE).slice.v) {
      EXPECT_GE(code, 1);
      code = code % 31 + 1;  // 31 wraps to 1: the largest and the smallest code
      want.push_back(code);
    }
  DecodeRun app;
  run_decoder(file, {.imports = {FEAT_QSCALE}, .applies = {FEAT_QSCALE}, .rewrite = true}, app, &entries);
  for (int ret : app.returns) EXPECT_GE(ret, 0);
  EXPECT_NE(app.output, file);
  DecodeRun back;
  run_decoder(app.output, {.exports = {FEAT_QSCALE}}, back);
  std::vector<int> got;
  for (const FeatureFrame& f : back.frames)
    for (int32_t code : value<fv::QscaleValue>(f, FEAT_QSCALE).slice.v) got.push_back(code);
  EXPECT_EQ(got, want);
}

class MbReplacement : public ::testing::TestWithParam<const char*> {};

TEST_P(MbReplacement, ChangedDataWithTheSameSizeReplacesOnlyThatMacroblock) {
  const auto file = read_file(GetParam());
  DecodeRun exp;
  run_decoder(file, {.exports = {FEAT_MB}}, exp);
  // In an I picture, give macroblock a the bits of another macroblock b of the same size.
  std::vector<FeatureFrame> entries = through_text(exp.frames, FEAT_MB);
  size_t frame = 0;
  int a = -1, b = -1, n = 0;
  for (; frame < exp.frames.size() && a < 0; ++frame) {
    if (exp.frames[frame].pict_type != PictureType::I) continue;
    const fv::MbValue& mb = value<fv::MbValue>(exp.frames[frame], FEAT_MB);
    n = static_cast<int>(mb.sizes.v.size());
    for (int i = 0; i < n && a < 0; ++i)
      for (int j = i + 1; j < n; ++j)
        if (mb.sizes.v[i] == mb.sizes.v[j] && mb_bits(mb, i) != mb_bits(mb, j)) {
          a = i;
          b = j;
          break;
        }
  }
  ASSERT_GE(a, 0) << "the fixture needs two macroblocks of equal size in an I picture";
  --frame;
  // The edited document: "data"[a] holds b's bits.
  const fv::MbValue& mb = value<fv::MbValue>(exp.frames[frame], FEAT_MB);
  std::vector<std::string> want;
  for (int i = 0; i < n; ++i) want.push_back(mb_bits(mb, i == a ? b : i));
  fv::MbValue& edited = value<fv::MbValue>(entries[frame], FEAT_MB);
  edited.data = fv::HexList{};
  for (const std::string& bits : want) edited.data.add(bits.data(), bits.size());
  entries.resize(frame + 1);
  for (size_t k = 0; k < frame; ++k) entries[k].values[FEAT_MB].reset();
  DecodeRun app;
  run_decoder(file, {.imports = {FEAT_MB}, .applies = {FEAT_MB}, .rewrite = true}, app, &entries);
  EXPECT_NE(app.output, file);
  EXPECT_EQ(app.output.size(), file.size());
  for (int ret : app.returns) EXPECT_GE(ret, 0);
  // Read back: macroblock a now holds b's bits, every other macroblock is unchanged.
  DecodeRun back;
  run_decoder(app.output, {.exports = {FEAT_MB}}, back);
  const fv::MbValue& got = value<fv::MbValue>(back.frames[frame], FEAT_MB);
  for (int i = 0; i < n; ++i) EXPECT_EQ(mb_bits(got, i), want[i]) << i;
}

INSTANTIATE_TEST_SUITE_P(Streams, MbReplacement, ::testing::Values("smooth_i.m2v"), testing_support::ByText());

// A 32x32 interlaced MPEG-2 stream of one I frame coded as two field
// pictures (top, then bottom), each field one slice of two intra macroblocks
// whose blocks hold only a DC difference of 0.
std::vector<uint8_t> field_picture_stream(int chroma_format = 1, std::vector<int> structures = {1, 2}) {
  std::vector<uint8_t> buf(512, 0);
  BitWriter w;
  w.start(buf.data(), static_cast<int>(buf.size()));
  auto start_code = [&](int code) {
    if (w.bits_count() & 7) w.write((-w.bits_count()) & 7, 0);
    w.write(24, 1);
    w.write(8, static_cast<uint32_t>(code));
  };
  start_code(0xB3);  // sequence_header
  w.write(12, 32);
  w.write(12, 32);
  w.write(4, 1);      // aspect_ratio_information
  w.write(4, 3);      // frame_rate_code 25
  w.write(18, 1000);  // bit_rate_value
  w.write(1, 1);      // marker
  w.write(10, 16);    // vbv_buffer_size_value
  w.write(3, 0);      // constrained_parameters_flag, no matrices
  start_code(0xB5);   // sequence_extension
  w.write(4, 1);
  w.write(8, 0x48);  // main profile, main level
  w.write(1, 0);     // progressive_sequence
  w.write(2, static_cast<uint32_t>(chroma_format));
  w.write(4, 0);   // size extensions
  w.write(12, 0);  // bit_rate_extension
  w.write(1, 1);   // marker
  w.write(8, 0);   // vbv_buffer_size_extension
  w.write(8, 0);   // low_delay, frame_rate_extension_n/_d
  const int blocks = 4 + (2 << (chroma_format - 1));
  for (int structure : structures) {
    start_code(0x00);  // picture_header
    w.write(10, 0);
    w.write(3, 1);  // I
    w.write(16, 0xFFFF);
    w.write(1, 0);     // extra_bit_picture
    start_code(0xB5);  // picture_coding_extension
    w.write(4, 8);
    w.write(16, 0xFFFF);  // f_codes unused
    w.write(2, 0);        // intra_dc_precision 8 bits
    w.write(2, static_cast<uint32_t>(structure));
    w.write(1, structure == 1);  // top_field_first
    w.write(1, structure == 3);  // frame_pred_frame_dct
    w.write(7, 0);               // concealment_motion_vectors ... chroma_420_type
    w.write(1, structure == 3);  // progressive_frame
    w.write(1, 0);               // composite_display_flag
    for (int row = 0; row < (structure == 3 ? 2 : 1); ++row) {
      start_code(0x01 + row);  // slice
      w.write(5, 8);           // quantiser_scale_code
      w.write(1, 0);           // extra_bit_slice
      for (int mb = 0; mb < 2; ++mb) {
        w.write(1, 1);  // macroblock_address_increment 1
        w.write(1, 1);  // macroblock_type intra
        for (int b = 0; b < blocks; ++b) {
          if (b < 4)
            w.write(3, 4);  // dct_dc_size_luminance 0: "100"
          else
            w.write(2, 0);  // dct_dc_size_chrominance 0: "00"
          w.write(2, 2);    // end of block "10"
        }
      }
    }
  }
  start_code(0xB7);
  const int n = w.bits_count() / 8;
  w.flush();
  buf.resize(static_cast<size_t>(n));
  return buf;
}

TEST(Mpeg12Layout, FieldPicturesLandInEvenAndOddRows) {
  const auto file = field_picture_stream();
  // Both fields in one packet: one frame, top field in row 0, bottom in row 1.
  const DecodeRun run =
      testing_support::decode({.codec = "mpeg2video",
                               .masks = {.exports = {FEAT_INFO, FEAT_QSCALE, FEAT_MB, FEAT_Q_DCT}, .rewrite = true},
                               .drain = false},
                              {file});
  ASSERT_EQ(run.opened, 0);
  ASSERT_GE(run.returns[0], 0);
  ASSERT_TRUE(run.rewritten[0]);
  EXPECT_EQ(*run.rewritten[0], file);
  ASSERT_EQ(run.frames.size(), 1u);  // both fields make one picture, out after its packet
  const FeatureFrame& f = run.frames[0];
  ASSERT_EQ(value<fv::InfoValue>(f, FEAT_INFO).mb_type.rows, 2);
  for (int r = 0; r < 2; ++r)
    for (int c = 0; c < 2; ++c) EXPECT_EQ(mb_type(f, r, c), "I      ");
  // The running lists continue over both fields.
  EXPECT_EQ(value<fv::QscaleValue>(f, FEAT_QSCALE).slice.v.size(), 2u);
  EXPECT_EQ(value<fv::MbValue>(f, FEAT_MB).sizes.v.size(), 4u);
  // Luma blocks of the bottom field's macroblocks are in block rows 2 and 3.
  const fv::IntGrid& y = qdct(f);
  EXPECT_NE(y.at(y.cell(0, 3, 3)), nullptr);

  // One field per packet (as the raw reader divides them): one entry each,
  // the top field's in the even row, the bottom field's in the odd row.
  DecodeRun r;
  run_decoder(file, {.exports = {FEAT_INFO}, .rewrite = true}, r);
  EXPECT_EQ(r.output, file);
  ASSERT_EQ(r.frames.size(), 2u);
  for (int k = 0; k < 2; ++k) {
    EXPECT_TRUE(mb_type(r.frames[k], k, 0));
    EXPECT_FALSE(mb_type(r.frames[k], 1 - k, 0));
  }
}

TEST(Mpeg12Layout, Chroma444BlocksFillTwoByTwoPerMacroblock) {
  const auto file = field_picture_stream(3, {3});
  DecodeRun r;
  run_decoder(file, {.exports = {FEAT_Q_DCT}, .rewrite = true}, r);
  EXPECT_EQ(r.output, file);
  ASSERT_EQ(r.frames.size(), 1u);
  const fv::IntGrid& g = qdct(r.frames[0]);
  for (int p = 0; p < 3; ++p) {
    ASSERT_EQ(g.plane(p).rows, 4) << p;
    ASSERT_EQ(g.plane(p).cols, 4) << p;
    for (int row = 0; row < 4; ++row)
      for (int col = 0; col < 4; ++col) EXPECT_NE(g.at(g.cell(p, row, col)), nullptr) << p << " " << row << " " << col;
  }
}

// Imported quantiser codes beyond 1..31 are clamped; an imported slice code
// of 0 fails that slice, which then keeps its input bytes.
TEST(Mpeg12Import, QuantiserCodesAreClampedAndSliceZeroFails) {
  const auto file = read_file("ipb.m2v");
  DecodeRun exp;
  run_decoder(file, {.exports = {FEAT_QSCALE}}, exp);
  ASSERT_GE(exp.frames.size(), 2u);
  std::vector<FeatureFrame> entries = through_text(exp.frames, FEAT_QSCALE);
  std::vector<int32_t>& s0 = value<fv::QscaleValue>(entries[0], FEAT_QSCALE).slice.v;
  std::vector<int32_t>& s1 = value<fv::QscaleValue>(entries[1], FEAT_QSCALE).slice.v;
  const int orig1 = s1.at(0);
  s0.at(0) = 40;
  s0.at(1) = -3;
  s1.at(0) = 0;
  testing_support::LogCapture log;
  DecodeRun app;
  run_decoder(file, {.imports = {FEAT_QSCALE}, .applies = {FEAT_QSCALE}, .rewrite = true}, app, &entries);
  EXPECT_EQ(app.output.size(), file.size());
  EXPECT_EQ(app.clamped, 2u);
  EXPECT_NE(log.all().find("qscale: frame 0 slice 0: code 40 clamped to 31\n"), std::string::npos) << log.all();
  EXPECT_NE(log.all().find("qscale: frame 0 slice 1: code -3 clamped to 1\n"), std::string::npos) << log.all();
  DecodeRun back;
  run_decoder(app.output, {.exports = {FEAT_QSCALE}}, back);
  ASSERT_GE(back.frames.size(), 2u);
  EXPECT_EQ(value<fv::QscaleValue>(back.frames[0], FEAT_QSCALE).slice.v.at(0), 31);
  EXPECT_EQ(value<fv::QscaleValue>(back.frames[0], FEAT_QSCALE).slice.v.at(1), 1);
  EXPECT_EQ(value<fv::QscaleValue>(back.frames[1], FEAT_QSCALE).slice.v.at(0), orig1);
}

// Imported intra DC levels outside 0 .. 2^(8 + intra_dc_precision) - 1 are
// clamped into that range: every difference stays codable and the output
// decodes without errors, even when every block of an I picture asks for it.
struct DcCase {
  const char* file;
  const char* codec;
  int value;
  int expected;
};
class Mpeg12DcClamp : public ::testing::TestWithParam<DcCase> {};

TEST_P(Mpeg12DcClamp, ImportedDcLevelsStayInTheirRange) {
  const DcCase& c = GetParam();
  const auto file = read_file(c.file);
  DecodeRun exp;
  run_decoder(file, {.exports = {FEAT_Q_DCT}}, exp, nullptr, c.codec);
  ASSERT_FALSE(exp.frames.empty());
  ASSERT_EQ(exp.frames[0].pict_type, PictureType::I);
  // Every coded block of every plane of a q_dct value.
  std::vector<FeatureFrame> entries = through_text(exp.frames, FEAT_Q_DCT);
  entries.resize(1);
  int blocks = 0;
  each_block(qdct(entries[0]), [&](int, int, int, int32_t* blk) {
    blk[0] = c.value;
    ++blocks;
  });
  ASSERT_GT(blocks, 6);
  DecodeRun app;
  run_decoder(file, {.imports = {FEAT_Q_DCT}, .applies = {FEAT_Q_DCT}, .rewrite = true}, app, &entries, c.codec);
  EXPECT_GE(app.clamped, static_cast<uint64_t>(blocks));
  DecodeRun back;
  run_decoder(app.output, {.exports = {FEAT_Q_DCT}}, back, nullptr, c.codec);
  for (int ret : back.returns) EXPECT_GE(ret, 0);
  ASSERT_EQ(back.frames.size(), exp.frames.size());
  int seen = 0;
  const fv::IntGrid& g = qdct(back.frames[0]);
  for (int p = 0; p < g.nb_planes(); ++p)
    for (int r = 0; r < g.plane(p).rows; ++r)
      for (int col = 0; col < g.plane(p).cols; ++col) {
        const int32_t* blk = g.at(g.cell(p, r, col));
        ASSERT_NE(blk, nullptr) << "intra block lost at plane " << p;
        EXPECT_EQ(blk[0], c.expected);
        ++seen;
      }
  EXPECT_EQ(seen, blocks);
}

INSTANTIATE_TEST_SUITE_P(
    Streams, Mpeg12DcClamp,
    ::testing::Values(DcCase{"ipb.m2v", "mpeg2video", 1000000000, 255}, DcCase{"ipb.m2v", "mpeg2video", -7, 0},
                      DcCase{"ipb.m1v", "mpeg1video", 300, 255}, DcCase{"altscan.m2v", "mpeg2video", 2147483647, 1023}),
    [](const ::testing::TestParamInfo<DcCase>& i) {
      return testing_support::name_part(i.param.file) + "_" + testing_support::name_part(i.param.value);
    });

// A coded non-intra block whose imported levels are all zero cannot be coded
// (a lone end of block would read as a coefficient): it keeps its input bits.
TEST(Mpeg12Import, AllZeroNonIntraBlockKeepsItsCoding) {
  const auto file = read_file("ipb.m2v");
  DecodeRun exp;
  run_decoder(file, {.exports = {FEAT_Q_DCT, FEAT_INFO}}, exp);
  std::vector<FeatureFrame> entries = through_text(exp.frames, FEAT_Q_DCT);
  bool zeroed = false;
  for (size_t k = 0; k < exp.frames.size() && !zeroed; ++k) {
    if (exp.frames[k].pict_type != PictureType::P) continue;
    fv::IntGrid& y = qdct(entries[k]);
    for (int r = 0; r < 3 && !zeroed; ++r)
      for (int c = 0; c < 4 && !zeroed; ++c) {
        const std::optional<std::string> t = mb_type(exp.frames[k], r, c);
        if (!t || (*t)[0] == 'I' || (*t)[1] != 'c') continue;
        for (int b = 0; b < 4 && !zeroed; ++b) {
          const int64_t cell = y.cell(0, 2 * r + b / 2, 2 * c + b % 2);
          if (!y.at(cell)) continue;
          std::fill_n(y.put(cell), 64, 0);
          zeroed = true;
        }
      }
  }
  ASSERT_TRUE(zeroed) << "no coded non-intra luma block in the fixture's P pictures";
  DecodeRun app;
  run_decoder(file, {.imports = {FEAT_Q_DCT}, .applies = {FEAT_Q_DCT}, .rewrite = true}, app, &entries);
  EXPECT_EQ(app.output, file);
}

// Bits given as text ("0101 1"), for hand-made streams.
void put_bits(BitWriter& w, const char* bits) {
  for (; *bits; ++bits)
    if (*bits == '0' || *bits == '1') w.write(1, static_cast<uint32_t>(*bits - '0'));
}

// A start code, after zero bits up to the next byte boundary.
void put_start_code(BitWriter& w, int code) {
  if (w.bits_count() & 7) w.write((-w.bits_count()) & 7, 0);
  w.write(24, 1);
  w.write(8, static_cast<uint32_t>(code));
}

// An MPEG-2 sequence header (aspect 1, frame rate 3, no matrices) and its
// sequence extension: Main profile at Main level, 4:2:0.
void put_mpeg2_sequence(BitWriter& w, int width, int height, bool progressive) {
  put_start_code(w, 0xB3);
  w.write(12, static_cast<uint32_t>(width));
  w.write(12, static_cast<uint32_t>(height));
  put_bits(w, "0001 0011");  // aspect 1, frame rate 3
  w.write(18, 1000);
  put_bits(w, "1");  // marker
  w.write(10, 16);
  put_bits(w, "000");
  put_start_code(w, 0xB5);
  put_bits(w, progressive ? "0001 0100 1000 1 01 00 00" : "0001 0100 1000 0 01 00 00");  // sequence_extension
  w.write(12, 0);
  put_bits(w, "1");
  w.write(16, 0);
}

// A 32x64 interlaced MPEG-2 frame coded as an I top field and a P bottom
// field whose macroblocks use field, 16x8 and dual-prime prediction
// (forward f_code 1, not coded). Every vector is spelled in Table B.10 codes.
std::vector<uint8_t> field_motion_stream() {
  std::vector<uint8_t> buf(512, 0);
  BitWriter w;
  w.start(buf.data(), static_cast<int>(buf.size()));
  auto start_code = [&](int code) { put_start_code(w, code); };
  put_mpeg2_sequence(w, 32, 64, false);
  for (int field = 0; field < 2; ++field) {
    start_code(0x00);
    w.write(10, 0);
    w.write(3, field ? 2 : 1);  // I, then P
    w.write(16, 0xFFFF);
    if (field) put_bits(w, "0 111");  // full_pel_forward_vector, forward_f_code (7: see extension)
    put_bits(w, "0");
    start_code(0xB5);
    put_bits(w, "1000");
    put_bits(w, field ? "0001 0001 1111 1111" : "1111 1111 1111 1111");  // f_codes
    put_bits(w, "00");                                                   // intra_dc_precision
    put_bits(w, field ? "10" : "01");                                    // bottom / top field
    put_bits(w, "1 0 0 0 0 0 0 0 0 0");                                  // top_field_first ... composite
    for (int row = 0; row < 2; ++row) {
      start_code(0x01 + row);
      put_bits(w, "01000 0");  // quantiser_scale_code 8, extra_bit_slice
      if (!field) {
        for (int mb = 0; mb < 2; ++mb) {
          put_bits(w, "1 1");  // increment 1, intra
          for (int b = 0; b < 6; ++b) put_bits(w, b < 4 ? "100 10" : "00 10");
        }
      } else if (row == 0) {
        // field prediction: select 0, x +1 ("010"), y -1 ("011")
        put_bits(w, "1 001 01 0 010 011");
        // 16x8: select 1, x 0 ("1"), y +1 ("010"); select 0, x +1, y 0
        put_bits(w, "1 001 10 1 1 010 0 010 1");
      } else {
        // dual prime: x -2 ("0011"), dmv 0 ("0"), y +2 ("0010"), dmv +1 ("10")
        put_bits(w, "1 001 11 0011 0 0010 10");
        // field prediction: select 1, x 0, y 0 (the predictors)
        put_bits(w, "1 001 01 1 1 1");
      }
    }
  }
  const int n = w.bits_count();
  w.flush();
  buf.resize(static_cast<size_t>((n + 7) / 8));
  return buf;
}

// The forward rows of an mv value as the document prints them, one per line.
std::string mv_rows(const fv::FeatureValue& mv) {
  const std::string text = text_of(mv, FEAT_MV);
  std::string out;
  size_t at = text.find("\"forward\"");
  const size_t end = std::min(text.find("\"backward\""), text.size());
  while (at != std::string::npos && (at = text.find("\n", at)) != std::string::npos && at < end) {
    size_t from = text.find_first_not_of(' ', at + 1);
    size_t to = text.find('\n', from);
    std::string line = text.substr(from, to == std::string::npos ? std::string::npos : to - from);
    at = to;
    if (line.rfind("[ ", 0) != 0) break;
    if (line.back() == ',') line.pop_back();
    out += line + "\n";
  }
  return out;
}

// Decodes one packet holding a whole stream with mv in the masks; returns
// the last frame's exported mv value and, in `out`, the re-written bytes.
std::shared_ptr<fv::FeatureValue> decode_one_packet(const std::vector<uint8_t>& bytes, FeatureSet exp, FeatureSet imp,
                                                    const fv::FeatureValue* mv, std::vector<uint8_t>* out) {
  const DecodeRun r = testing_support::decode({.codec = "mpeg2video",
                                               .masks = {exp, imp, imp, true},
                                               .drain = false,
                                               .imports = testing_support::imports_of(FEAT_MV, {mv})},
                                              {bytes});
  EXPECT_EQ(r.opened, 0);
  if (r.opened < 0) return nullptr;
  EXPECT_GE(r.returns[0], 0);
  if (out && r.rewritten[0]) *out = *r.rewritten[0];
  return r.frames.empty() ? nullptr : r.frames.back().values[FEAT_MV];
}

// Component k of pair `pair` of the entry at (r, c) of direction 0.
int32_t& forward(fv::FeatureValue& mv, int r, int c, int pair, int k) {
  int32_t* v = std::get<fv::VectorField>(mv).component(0, r, c, pair, k);
  EXPECT_NE(v, nullptr);
  static int32_t none = fv::kNone;
  return v ? *v : none;
}

TEST(Mpeg12Vectors, FieldSixteenByEightAndDualPrimeInFieldPictures) {
  const auto file = field_motion_stream();
  const auto decode = decode_one_packet;
  std::vector<uint8_t> rep;
  const auto mv = decode(file, {FEAT_MV}, {}, nullptr, &rep);
  ASSERT_TRUE(mv);
  EXPECT_EQ(rep, file);
  // The bottom field's rows are 1 and 3; dual prime is one pair, field
  // prediction in a field picture a pair and an empty second pair.
  // (An empty pair prints as two zeros.)
  EXPECT_EQ(mv_rows(*mv),
            "[ null     , null      ]\n"
            "[ [ [  1, -1], [  0,  0] ], [ [  1,  0], [  2, -1] ] ]\n"
            "[ null     , null      ]\n"
            "[ [ -2,  2], [ [ -2,  2], [  0,  0] ] ]\n");
  EXPECT_FALSE(std::get<fv::VectorField>(*mv).present[1]);

  // Unchanged apply reproduces the stream; changed vectors read back.
  const auto doc = read_value(text_of(*mv, FEAT_MV), FEAT_MV);
  std::vector<uint8_t> same;
  decode(file, {}, {FEAT_MV}, doc.get(), &same);
  EXPECT_EQ(same, file);
  // Both beyond f_code 1's range [-16, 15]: the field's f_codes are raised.
  forward(*doc, 1, 1, 1, 0) = -70;  // 16x8 lower half x: 2 -> -70
  forward(*doc, 3, 0, 0, 1) = 90;   // dual prime y: 2 -> 90
  std::vector<uint8_t> changed;
  decode(file, {}, {FEAT_MV}, doc.get(), &changed);
  EXPECT_NE(changed, file);
  const auto back = decode(changed, {FEAT_MV}, {}, nullptr, nullptr);
  ASSERT_TRUE(back);
  // Vectors after a changed one keep their values: their differences are
  // re-coded against the new predictors.
  EXPECT_EQ(mv_rows(*back),
            "[ null     , null      ]\n"
            "[ [ [  1, -1], [  0,  0] ], [ [  1,  0], [-70, -1] ] ]\n"
            "[ null     , null      ]\n"
            "[ [ -2, 90], [ [ -2,  2], [  0,  0] ] ]\n");
}

// A 32x16 MPEG-2 I picture with concealment_motion_vectors: each intra
// macroblock carries a forward vector coded with forward f_code 1.
std::vector<uint8_t> concealment_stream() {
  std::vector<uint8_t> buf(256, 0);
  BitWriter w;
  w.start(buf.data(), static_cast<int>(buf.size()));
  auto start_code = [&](int code) { put_start_code(w, code); };
  put_mpeg2_sequence(w, 32, 16, true);
  start_code(0x00);
  w.write(10, 0);
  w.write(3, 1);  // I
  w.write(16, 0xFFFF);
  put_bits(w, "0");
  start_code(0xB5);
  put_bits(w, "1000 0001 0001 1111 1111 00 11");  // f_codes, intra_dc_precision, frame picture
  put_bits(w, "0 1 1 0 0 0 0 1 1 0");             // frame_pred_frame_dct, concealment_motion_vectors, progressive
  start_code(0x01);
  put_bits(w, "01000 0");
  for (int mb = 0; mb < 2; ++mb) {
    // increment 1, intra; vector (+1, -1) then (0, 0) differences; marker
    put_bits(w, mb ? "1 1 1 1 1" : "1 1 010 011 1");
    for (int b = 0; b < 6; ++b) put_bits(w, b < 4 ? "100 10" : "00 10");
  }
  const int n = w.bits_count();
  w.flush();
  buf.resize(static_cast<size_t>((n + 7) / 8));
  return buf;
}

TEST(Mpeg12Vectors, ConcealmentVectorsOfAnIntraPictureRaiseItsForwardFCode) {
  const auto file = concealment_stream();
  std::vector<uint8_t> rep;
  const auto mv = decode_one_packet(file, {FEAT_MV}, {}, nullptr, &rep);
  ASSERT_TRUE(mv);
  EXPECT_EQ(rep, file);
  EXPECT_EQ(mv_rows(*mv), "[ [  1, -1], [  1, -1] ]\n");
  const auto doc = read_value(text_of(*mv, FEAT_MV), FEAT_MV);
  forward(*doc, 0, 0, 0, 0) = 100;  // needs f_code 4: [-128, 127]
  std::vector<uint8_t> changed;
  decode_one_packet(file, {}, {FEAT_MV}, doc.get(), &changed);
  const auto back = decode_one_packet(changed, {FEAT_MV}, {}, nullptr, nullptr);
  ASSERT_TRUE(back);
  EXPECT_EQ(mv_rows(*back), "[ [ 100, -1], [  1, -1] ]\n");
}

// A 32x16 MPEG-2 I picture of two intra macroblocks whose blocks hold only
// a DC difference of 0, except block 0 of the first: its one AC level (+1
// at scan position 1) is coded as an escape, where Table B.14 has a code.
std::vector<uint8_t> escape_coded_stream() {
  std::vector<uint8_t> buf(256, 0);
  BitWriter w;
  w.start(buf.data(), static_cast<int>(buf.size()));
  put_mpeg2_sequence(w, 32, 16, true);
  put_start_code(w, 0x00);
  w.write(10, 0);
  w.write(3, 1);  // I
  w.write(16, 0xFFFF);
  put_bits(w, "0");
  put_start_code(w, 0xB5);
  put_bits(w, "1000 0001 0001 1111 1111 00 11");  // f_codes, intra_dc_precision, frame picture
  put_bits(w, "0 1 0 0 0 0 0 1 1 0");             // frame_pred_frame_dct, progressive_frame
  put_start_code(w, 0x01);
  put_bits(w, "01000 0");
  for (int mb = 0; mb < 2; ++mb) {
    put_bits(w, "1 1");  // increment 1, intra
    for (int b = 0; b < 6; ++b) {
      put_bits(w, b < 4 ? "100" : "00");                                 // dct_dc_size 0
      if (mb == 0 && b == 0) put_bits(w, "000001 000000 000000000001");  // escape: run 0, level +1
      put_bits(w, "10");                                                 // end of block
    }
  }
  const int n = w.bits_count();
  w.flush();
  buf.resize(static_cast<size_t>((n + 7) / 8));
  return buf;
}

// Blocks that come back from the document as they were read keep their
// input coding exactly (here an escape that a re-coding would replace by
// the table's code), whether or not other blocks of the picture change.
TEST(Mpeg12Import, UnchangedBlocksKeepTheirInputCoding) {
  const auto file = escape_coded_stream();
  DecodeRun exp;
  run_decoder(file, {.exports = {FEAT_Q_DCT, FEAT_MB}, .rewrite = true}, exp);
  ASSERT_EQ(exp.output, file);
  ASSERT_EQ(exp.frames.size(), 1u);
  const int32_t* escaped = qdct(exp.frames[0]).at(qdct(exp.frames[0]).cell(0, 0, 0));
  ASSERT_NE(escaped, nullptr);
  EXPECT_EQ(escaped[1], 1);
  const std::string mb0 = mb_bits(value<fv::MbValue>(exp.frames[0], FEAT_MB), 0);

  std::vector<FeatureFrame> entries = through_text(exp.frames, FEAT_Q_DCT);
  DecodeRun same;
  run_decoder(file, {.imports = {FEAT_Q_DCT}, .applies = {FEAT_Q_DCT}, .rewrite = true}, same, &entries);
  EXPECT_EQ(same.output, file);

  fv::IntGrid& g = qdct(entries[0]);
  g.put(g.cell(0, 0, 2))[0] += 12;  // the second macroblock's first luma DC level
  DecodeRun changed;
  run_decoder(file, {.imports = {FEAT_Q_DCT}, .applies = {FEAT_Q_DCT}, .rewrite = true}, changed, &entries);
  ASSERT_NE(changed.output, file);
  DecodeRun back;
  run_decoder(changed.output, {.exports = {FEAT_Q_DCT, FEAT_MB}}, back);
  ASSERT_EQ(back.frames.size(), 1u);
  EXPECT_EQ(mb_bits(value<fv::MbValue>(back.frames[0], FEAT_MB), 0), mb0);
  const fv::IntGrid& now = qdct(back.frames[0]);
  EXPECT_EQ(now.at(now.cell(0, 0, 2))[0], qdct(exp.frames[0]).at(qdct(exp.frames[0]).cell(0, 0, 2))[0] + 12);
}

// ---- imported vectors beyond the picture's vector range ----------------------

// Adds (dx, dy) to every written pair of an mv value except [0, 0], which is
// also how a direction that a macroblock does not use prints.
void shift_pairs(fv::VectorField& v, int dx, int dy) {
  for (int d = 0; d < 2; ++d)
    each_pair(v, d, [&](int32_t* xy) {
      if (xy[0] == fv::kNone || xy[1] == fv::kNone || (xy[0] == 0 && xy[1] == 0)) return;
      xy[0] += dx;
      xy[1] += dy;
    });
}

// Every written component of the frames' mv values, x and y alternating,
// forward rows before backward rows.
std::vector<int> vector_components(const std::vector<FeatureFrame>& frames) {
  std::vector<int> out;
  for (const FeatureFrame& f : frames)
    for (int d = 0; d < 2; ++d)
      each_pair(value<fv::VectorField>(f, FEAT_MV), d, [&](int32_t* xy) {
        for (int k = 0; k < 2; ++k)
          if (xy[k] != fv::kNone) out.push_back(xy[k]);
      });
  return out;
}

// Sets full_pel_forward_vector (and full_pel_backward_vector in B pictures)
// in every picture header of an ISO/IEC 11172-2 stream.
std::vector<uint8_t> with_full_pel(std::vector<uint8_t> d) {
  for (size_t i = 0; i + 9 < d.size(); ++i) {
    if (d[i] || d[i + 1] || d[i + 2] != 1 || d[i + 3] != 0) continue;
    const int type = (d[i + 5] >> 3) & 7;          // bits 10-12 after the start code
    if (type == 2 || type == 3) d[i + 7] |= 0x04;  // bit 29
    if (type == 3) d[i + 8] |= 0x40;               // bit 33
  }
  return d;
}

enum class Expect {
  Exact,      // the output reconstructs every imported vector
  Ceiling,    // clamped to the largest f_code's range [lo, hi] per component
  KeptRange,  // clamped to the input's own range (f_code kept)
};

struct VectorCase {
  const char* name;
  const char* file;
  const char* codec;
  bool full_pel;
  bool constrained;  // constrained_parameters_flag set in the sequence header
  int dx, dy;
  bool with_mb;  // whole macroblocks imported alongside
  Expect expect;
  int x_hi, y_hi;  // Ceiling: the ranges [-x_hi - 1, x_hi] and [-y_hi - 1, y_hi]
};

void PrintTo(const VectorCase& c, std::ostream* os) { *os << c.name; }

class Mpeg12VectorRange : public ::testing::TestWithParam<VectorCase> {};

// Export, move every vector, apply, export the output again: the vectors
// read back are the document's, re-coded with a larger f_code where needed;
// beyond the largest f_code, or when whole macroblocks are imported too,
// each component is clamped to the range and every frame with clamps warns
// once with its count.
TEST_P(Mpeg12VectorRange, ImportedVectorsAreTheDecodedVectors) {
  const VectorCase& c = GetParam();
  auto file = read_file(c.file);
  ASSERT_FALSE(file.empty());
  if (c.full_pel) file = with_full_pel(file);
  if (c.constrained) {
    ASSERT_EQ(file[3], 0xB3);
    file[4 + 7] |= 0x04;  // bit 61 after the start code
  }
  const FeatureSet feats = c.with_mb ? FeatureSet{FEAT_MV, FEAT_MB} : FeatureSet{FEAT_MV};
  DecodeRun exp;
  run_decoder(file, {.exports = feats}, exp, nullptr, c.codec);
  for (FeatureFrame& f : exp.frames) shift_pairs(value<fv::VectorField>(f, FEAT_MV), c.dx, c.dy);
  std::vector<FeatureFrame> entries = through_text(exp.frames, FEAT_MV);
  if (c.with_mb) {
    const std::vector<FeatureFrame> mb = through_text(exp.frames, FEAT_MB);
    for (size_t k = 0; k < entries.size(); ++k) entries[k].values[FEAT_MB] = mb[k].values[FEAT_MB];
  }
  const std::vector<int> want = vector_components(exp.frames);
  ASSERT_GT(want.size(), 8u);
  testing_support::LogCapture log;
  DecodeRun app;
  run_decoder(file, {.imports = feats, .applies = feats, .rewrite = true}, app, &entries, c.codec);
  for (int ret : app.returns) EXPECT_GE(ret, 0);
  DecodeRun back;
  run_decoder(app.output, {.exports = {FEAT_MV}}, back, nullptr, c.codec);
  for (int ret : back.returns) EXPECT_GE(ret, 0);
  const std::vector<int> got = vector_components(back.frames);
  ASSERT_EQ(got.size(), want.size());

  int clamped = 0;
  for (size_t i = 0; i < want.size(); ++i) {
    const int v = want[i];
    const bool y = i % 2;
    if (c.expect == Expect::Exact) {
      ASSERT_EQ(got[i], v) << "component " << i;
    } else if (c.expect == Expect::Ceiling) {
      const int hi = y ? c.y_hi : c.x_hi;
      ASSERT_EQ(got[i], std::clamp(v, -hi - 1, hi)) << "component " << i;
    } else if (got[i] != v) {
      // The end of some f_code's range, between 0 and the imported value.
      bool at_end = false;
      for (int f = 1; f <= 9; ++f) at_end |= got[i] == (v > 0 ? vector_range(f, 16).hi : vector_range(f, 16).lo);
      EXPECT_TRUE(at_end && (v > 0 ? got[i] < v : got[i] > v)) << "component " << i << ": " << v << " -> " << got[i];
    }
    clamped += got[i] != v;
  }
  int warned = 0;
  for (const auto& line : log.lines()) {
    int frame = 0, n = 0;
    char reason[96] = {};
    const char* text = std::strstr(line.text.c_str(), "mv: ");
    if (text &&
        std::sscanf(text, "mv: %d vector components of frame %d lie beyond %95[^\n]", &n, &frame, reason) == 3) {
      EXPECT_EQ(line.level, kLogWarning);
      EXPECT_STREQ(reason, c.with_mb ? "the range of the input's f_code (kept for the imported macroblocks) and were "
                                       "clamped to it"
                                     : "the range of the largest f_code allowed and were clamped to it");
      warned += n;
    }
  }
  EXPECT_EQ(warned, clamped);
  EXPECT_EQ(app.clamped, static_cast<uint64_t>(clamped));
  if (c.expect == Expect::Exact) {
    EXPECT_EQ(clamped, 0);
  } else {
    EXPECT_GT(clamped, 0);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Mpeg12VectorRange,
    ::testing::Values(
        VectorCase{"mpeg1_half_pel", "ipb.m1v", "mpeg1video", false, false, 43, -64, false, Expect::Exact, 0, 0},
        VectorCase{"mpeg1_full_pel", "ipb.m1v", "mpeg1video", true, false, -300, 17, false, Expect::Exact, 0, 0},
        VectorCase{"mpeg2_frame_bidirectional", "ipb.m2v", "mpeg2video", false, false, 64, -64, false, Expect::Exact, 0,
                   0},
        VectorCase{"mpeg2_field_in_frame_pictures", "interlaced.m2v", "mpeg2video", false, false, 500, 100, false,
                   Expect::Exact, 0, 0},
        VectorCase{"mpeg2_422_b", "yuv422.m2v", "mpeg2video", false, false, -1000, -200, false, Expect::Exact, 0, 0},
        VectorCase{"mpeg2_open_gop", "open_gop.m2v", "mpeg2video", false, false, 33, 33, false, Expect::Exact, 0, 0},
        // Main level: horizontal f_code up to 8, vertical up to 5.
        VectorCase{"mpeg2_level_ceiling", "ipb.m2v", "mpeg2video", false, false, 5000, -300, false, Expect::Ceiling,
                   2047, 255},
        // Constrained parameter streams keep f_code at 4 or below: [-128, 127].
        VectorCase{"mpeg1_constrained_parameters", "ipb.m1v", "mpeg1video", false, true, 300, -100, false,
                   Expect::Ceiling, 127, 127},
        VectorCase{"mpeg1_ceiling", "ipb.m1v", "mpeg1video", false, false, 2000, -1100, false, Expect::Ceiling, 1023,
                   1023},
        VectorCase{"mpeg2_with_mb", "ipb.m2v", "mpeg2video", false, false, 43, 0, true, Expect::KeptRange, 0, 0},
        VectorCase{"mpeg1_with_mb", "ipb.m1v", "mpeg1video", false, false, -43, 20, true, Expect::KeptRange, 0, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- imported values in shapes other than the picture's --------------------------

// Documents edited as text (json-c as the user's editor): a grid shorter or
// longer than the picture, null or refused elements inside blocks and
// pairs, null entries, missing lists. Wherever the document gives no usable
// value the bitstream's is kept, so with the remaining values unchanged the
// output is the input; a misplaced value (a grid read in the picture's shape
// rather than the text's) or a missing value taken as 0 would change it.
struct ShapeCase {
  const char* name;
  const char* file;
  int feature;
  std::function<void(json_object*)> edit;  // on one frame's value
  const char* warning;                     // a warning the apply run gives, or null
};
void PrintTo(const ShapeCase& c, std::ostream* os) { *os << c.name; }

json_object* member(json_object* o, const char* k) {
  json_object* v = nullptr;
  return json_object_object_get_ex(o, k, &v) ? v : nullptr;
}
size_t length(json_object* list) {
  return json_object_is_type(list, json_type_array) ? json_object_array_length(list) : 0;
}
json_object* at(json_object* list, size_t i) { return json_object_array_get_idx(list, i); }
// Calls fn(row, column, element) for the elements of a list of rows.
void each_element(json_object* rows, const std::function<void(json_object*, size_t, json_object*)>& fn) {
  for (size_t r = 0; r < length(rows); ++r)
    for (size_t c = 0; c < length(at(rows, r)); ++c) fn(at(rows, r), c, at(at(rows, r), c));
}
json_object* ints(int n, int v) {
  json_object* l = json_object_new_array();
  for (int i = 0; i < n; ++i) json_object_array_add(l, json_object_new_int(v));
  return l;
}
void each_block(json_object* qdct, const std::function<void(json_object*, size_t, json_object*)>& fn) {
  for (size_t p = 0; p < length(member(qdct, "data")); ++p) each_element(at(member(qdct, "data"), p), fn);
}

class Mpeg12ImportShape : public ::testing::TestWithParam<ShapeCase> {};

TEST_P(Mpeg12ImportShape, ValuesTheDocumentDoesNotGiveKeepTheBitstreams) {
  const ShapeCase& c = GetParam();
  const auto file = read_file(c.file);
  DecodeRun exp;
  run_decoder(file, {.exports = FeatureSet().add(c.feature)}, exp);
  ASSERT_FALSE(exp.frames.empty());
  std::vector<FeatureFrame> entries(exp.frames.size());
  for (size_t k = 0; k < exp.frames.size(); ++k) {
    JsonPtr o = json_take(json_tokener_parse(text_of(*exp.frames[k].values[c.feature], c.feature).c_str()));
    ASSERT_TRUE(o);
    c.edit(o.get());
    entries[k].values[c.feature] =
        read_value(json_object_to_json_string_ext(o.get(), JSON_C_TO_STRING_PLAIN), c.feature);
  }
  testing_support::LogCapture log;
  DecodeRun app;
  run_decoder(file, {.imports = FeatureSet().add(c.feature), .applies = FeatureSet().add(c.feature), .rewrite = true},
              app, &entries);
  for (int ret : app.returns) EXPECT_GE(ret, 0);
  EXPECT_TRUE(app.output == file) << "a value the document does not give was not the bitstream's";
  EXPECT_EQ(app.clamped, 0u);
  if (c.warning) {
    EXPECT_NE(log.all().find(c.warning), std::string::npos) << log.all();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Mpeg12ImportShape,
    ::testing::Values(ShapeCase{"q_dct_planes_and_rows_cut", "ipb.m2v", FEAT_Q_DCT,
                                [](json_object* o) {
                                  json_object* planes = member(o, "data");
                                  json_object_array_del_idx(planes, 1, 2);
                                  json_object_array_del_idx(at(planes, 0), 1, length(at(planes, 0)) - 1);
                                },
                                nullptr},
                      ShapeCase{"q_dct_rows_planes_and_blocks_beyond_the_picture", "ipb.m2v", FEAT_Q_DCT,
                                [](json_object* o) {
                                  json_object* planes = member(o, "data");
                                  for (size_t p = 0; p < length(planes); ++p) {
                                    json_object* plane = at(planes, p);
                                    for (size_t r = 0; r < length(plane); ++r)
                                      json_object_array_add(at(plane, r), ints(64, 5));
                                    json_object* row = json_object_new_array();
                                    json_object_array_add(row, ints(64, 7));
                                    json_object_array_add(plane, row);
                                  }
                                  json_object* plane = json_object_new_array();
                                  json_object_array_add(plane, json_object_new_array());
                                  json_object_array_add(at(plane, 0), ints(64, 9));
                                  json_object_array_add(planes, plane);
                                },
                                nullptr},
                      ShapeCase{"q_dct_every_other_block_null", "ipb.m2v", FEAT_Q_DCT,
                                [](json_object* o) {
                                  each_block(o, [](json_object* row, size_t c, json_object*) {
                                    if (c % 2) json_object_array_put_idx(row, c, nullptr);
                                  });
                                },
                                nullptr},
                      ShapeCase{"q_dct_levels_null_string_real_bool", "interlaced.m2v", FEAT_Q_DCT,
                                [](json_object* o) {
                                  each_block(o, [](json_object*, size_t, json_object* blk) {
                                    if (!blk) return;
                                    json_object_array_put_idx(blk, 0, nullptr);
                                    json_object_array_put_idx(blk, 1, json_object_new_string("x"));
                                    json_object_array_put_idx(blk, 2, json_object_new_double(1.5));
                                    json_object_array_put_idx(blk, 63, json_object_new_boolean(true));
                                  });
                                },
                                nullptr},
                      ShapeCase{"q_dct_blocks_of_63_levels", "ipb.m1v", FEAT_Q_DCT,
                                [](json_object* o) {
                                  each_block(o, [](json_object*, size_t, json_object* blk) {
                                    if (blk) json_object_array_del_idx(blk, 63, 1);
                                  });
                                },
                                nullptr},
                      ShapeCase{"mv_components_null_and_pairs_of_three", "ipb.m2v", FEAT_MV,
                                [](json_object* o) {
                                  each_element(member(o, "forward"), [](json_object*, size_t, json_object* e) {
                                    if (length(e) == 2 && !json_object_is_type(at(e, 0), json_type_array))
                                      json_object_array_put_idx(e, 0, nullptr);
                                  });
                                  each_element(member(o, "backward"), [](json_object*, size_t, json_object* e) {
                                    if (length(e) == 2) json_object_array_add(e, json_object_new_int(1));
                                  });
                                },
                                nullptr},
                      ShapeCase{"mv_rows_cut_and_backward_missing", "ipb.m2v", FEAT_MV,
                                [](json_object* o) {
                                  json_object* fwd = member(o, "forward");
                                  if (length(fwd) > 1) json_object_array_del_idx(fwd, 1, length(fwd) - 1);
                                  json_object_object_del(o, "backward");
                                },
                                nullptr},
                      ShapeCase{"mv_entries_of_the_other_form", "interlaced.m2v", FEAT_MV,
                                [](json_object* o) {
                                  for (const char* d : {"forward", "backward"})
                                    each_element(member(o, d), [](json_object* row, size_t c, json_object* e) {
                                      if (!e) return;
                                      if (json_object_is_type(at(e, 0), json_type_array)) {
                                        json_object_array_put_idx(row, c,
                                                                  json_object_get(at(e, 0)));  // first pair alone
                                      } else {
                                        json_object* list = json_object_new_array();
                                        json_object_array_add(list, json_object_get(e));
                                        json_object_array_put_idx(row, c, list);  // the pair as a list of one
                                      }
                                    });
                                },
                                "vector entries of frame"},
                      ShapeCase{"qscale_lists_cut", "ipb.m2v", FEAT_QSCALE,
                                [](json_object* o) {
                                  json_object_object_add(o, "slice", json_object_new_array());
                                  if (json_object* mb = member(o, "mb"); length(mb) > 1)
                                    json_object_array_del_idx(mb, 1, length(mb) - 1);
                                },
                                nullptr},
                      ShapeCase{"qscale_codes_null", "escape_q1.m1v", FEAT_QSCALE,
                                [](json_object* o) {
                                  for (size_t i = 0; i < length(member(o, "slice")); ++i)
                                    json_object_array_put_idx(member(o, "slice"), i, nullptr);
                                  each_element(member(o, "mb"), [](json_object* row, size_t c, json_object*) {
                                    json_object_array_put_idx(row, c, json_object_new_string("5"));
                                  });
                                },
                                nullptr},
                      ShapeCase{"mb_sizes_missing", "ipb.m2v", FEAT_MB,
                                [](json_object* o) { json_object_object_del(o, "sizes"); },
                                "given bits without a size"},
                      ShapeCase{"mb_data_cut_null_and_sizes_refused", "ipb.m2v", FEAT_MB,
                                [](json_object* o) {
                                  json_object* data = member(o, "data");
                                  json_object_array_put_idx(data, 0, nullptr);
                                  json_object_array_del_idx(data, length(data) / 2, length(data) - length(data) / 2);
                                  json_object_array_put_idx(member(o, "sizes"), 1, json_object_new_string("x"));
                                },
                                nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

// A null level beside an edited one, and a null component beside an edited
// one: the edits land, the null ones keep the bitstream's value.
TEST(Mpeg12ImportShape, NullElementsKeepTheirValueBesideEditedOnes) {
  const auto file = read_file("interlaced.m2v");
  DecodeRun exp;
  run_decoder(file, {.exports = {FEAT_Q_DCT, FEAT_MV}}, exp);
  std::vector<FeatureFrame> entries = through_text(exp.frames, FEAT_Q_DCT);
  const std::vector<FeatureFrame> mv = through_text(exp.frames, FEAT_MV);
  int levels = 0, vectors = 0;
  for (size_t k = 0; k < entries.size(); ++k) {
    entries[k].values[FEAT_MV] = mv[k].values[FEAT_MV];
    each_block(qdct(entries[k]), [&](int, int, int, int32_t* blk) {
      blk[0] = fv::kNone;
      blk[1] += 2;
      ++levels;
    });
    // P pictures: every entry is a forward vector the macroblock codes.
    if (exp.frames[k].pict_type != PictureType::P) continue;
    each_pair(value<fv::VectorField>(entries[k], FEAT_MV), 0, [&](int32_t* xy) {
      xy[0] = fv::kNone;
      xy[1] += 1;
      ++vectors;
    });
  }
  ASSERT_GT(levels, 10);
  ASSERT_GT(vectors, 4);
  const FeatureSet feats{FEAT_Q_DCT, FEAT_MV};
  DecodeRun app;
  run_decoder(file, {.imports = feats, .applies = feats, .rewrite = true}, app, &entries);
  DecodeRun back;
  run_decoder(app.output, {.exports = feats}, back);
  ASSERT_EQ(back.frames.size(), exp.frames.size());
  for (size_t k = 0; k < exp.frames.size(); ++k) {
    fv::IntGrid& was = qdct(exp.frames[k]);
    fv::IntGrid& now = qdct(back.frames[k]);
    each_block(was, [&](int p, int r, int c, int32_t* blk) {
      const int32_t* got = now.at(now.cell(p, r, c));
      ASSERT_NE(got, nullptr);
      EXPECT_EQ(got[0], blk[0]) << "frame " << k;
      EXPECT_EQ(got[1], blk[1] + 2) << "frame " << k;
    });
    if (exp.frames[k].pict_type != PictureType::P) continue;
    std::vector<int32_t> want, got;
    each_pair(value<fv::VectorField>(exp.frames[k], FEAT_MV), 0, [&](int32_t* xy) {
      want.push_back(xy[0]);
      want.push_back(xy[1] + 1);
    });
    each_pair(value<fv::VectorField>(back.frames[k], FEAT_MV), 0, [&](int32_t* xy) {
      got.push_back(xy[0]);
      got.push_back(xy[1]);
    });
    EXPECT_EQ(got, want) << "frame " << k;
  }
}

}  // namespace
}  // namespace zarvo
