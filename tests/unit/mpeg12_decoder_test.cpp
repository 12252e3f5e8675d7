// The MPEG-1/2 decoder driven directly: replicate, export and unchanged
// apply round trips, and the edge cases of the feature layout.
#include <gtest/gtest.h>
#include <json-c/json.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "codec/codec.h"
#include "codec/glitch/features.h"
#include "codec/glitch/bitwriter.h"
#include "codec/glitch/json.h"
#include "codec/glitch/vector_range.h"
#include "log_capture.h"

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

struct DecodeRun {
  std::vector<uint8_t> output;         // re-written packets (input bytes where none)
  std::vector<AVFrame> frames;         // in output order
  std::vector<int> results;            // per packet
  ~DecodeRun() {
    for (AVFrame& f : frames)
      for (json_object* o : f.features)
        if (o) json_object_put(o);
  }
};

// Decodes the file's pictures with the masks; `entries` (frame objects in
// packet order) are handed to the packets in apply runs.
void run_decoder(const std::vector<uint8_t>& file, uint64_t exp, uint64_t imp, uint64_t app, DecodeRun& r,
                 const std::vector<AVFrame>* entries = nullptr, const char* codec = "mpeg2video") {
  auto ctx = codec_alloc_context(find_decoder_by_name(codec));
  ASSERT_TRUE(ctx);
  ctx->quil_export_mask = exp;
  ctx->quil_import_mask = imp;
  ctx->quil_apply_mask = app;
  ASSERT_EQ(codec_open(*ctx, {}), 0);
  const auto pkts = split_pictures(file);
  for (size_t k = 0; k < pkts.size(); ++k) {
    CodedPacket pkt;
    pkt.assign(pkts[k].data(), static_cast<int>(pkts[k].size()));
    pkt.pts = static_cast<int64_t>(k);
    if (entries && k < entries->size()) pkt.features = (*entries)[k].features;
    r.results.push_back(decoder_send_packet(*ctx, &pkt));
    if (ctx->quil_packet) {
      r.output.insert(r.output.end(), ctx->quil_packet.get(), ctx->quil_packet.get() + ctx->quil_packet_size);
      ctx->quil_packet.reset();
    } else {
      r.output.insert(r.output.end(), pkts[k].begin(), pkts[k].end());
    }
    AVFrame f;
    while (decoder_receive_frame(*ctx, f) == 0) r.frames.push_back(f);
  }
  (void)decoder_send_packet(*ctx, nullptr);
  AVFrame f;
  while (decoder_receive_frame(*ctx, f) == 0) r.frames.push_back(f);
}

constexpr uint64_t kAllFeatures = (1 << FEAT_INFO) | (1 << FEAT_Q_DCT) | (1 << FEAT_MV) | (1 << FEAT_QSCALE) |
                                  (1 << FEAT_MB);

class Mpeg12Fixture : public ::testing::TestWithParam<const char*> {};

TEST_P(Mpeg12Fixture, ReplicateIsByteExact) {
  const auto file = read_file(GetParam());
  ASSERT_FALSE(file.empty());
  DecodeRun r;
  run_decoder(file, 0, 0, kQuilOutputFlag, r);
  for (int ret : r.results) EXPECT_GE(ret, 0);
  EXPECT_EQ(r.output, file);
}

// Export every feature (with an output written at the same time), then apply
// each feature's unchanged objects alone: the output equals the input.
TEST_P(Mpeg12Fixture, ExportThenUnchangedApplyIsByteExact) {
  const auto file = read_file(GetParam());
  DecodeRun exported;
  run_decoder(file, kAllFeatures, 0, kQuilOutputFlag, exported);
  EXPECT_EQ(exported.output, file) << "export with an output file must keep every bit";
  // One frame per picture packet; the two leading B pictures of open_gop.m2v are skipped.
  const size_t skipped = std::string(GetParam()) == "open_gop.m2v" ? 2 : 0;
  ASSERT_EQ(exported.frames.size(), split_pictures(file).size() - skipped);
  for (int f : {FEAT_Q_DCT, FEAT_MV, FEAT_QSCALE, FEAT_MB}) {
    // Round-trip the objects through text, as a document would.
    std::vector<AVFrame> entries(exported.frames.size());
    std::vector<JsonPtr> owned;
    for (size_t k = 0; k < exported.frames.size(); ++k) {
      json_object* o = exported.frames[k].features[f];
      if (!o) continue;
      owned.push_back(json_take(json_tokener_parse(json_object_to_json_string_ext(o, JSON_C_TO_STRING_PRETTY))));
      ASSERT_TRUE(owned.back()) << "exported feature " << f << " does not parse back";
      entries[k].features[f] = owned.back().get();
    }
    DecodeRun applied;
    run_decoder(file, 0, 1u << f, (1u << f) | kQuilOutputFlag, applied, &entries);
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

json_object* key(json_object* o, const char* k) {
  json_object* v = nullptr;
  return json_object_object_get_ex(o, k, &v) ? v : nullptr;
}

TEST(Mpeg12Layout, SkippedMacroblocksAndPicturesWithoutQuant) {
  DecodeRun r;
  run_decoder(read_file("static_skip.m2v"), kAllFeatures, 0, 0, r);
  ASSERT_GE(r.frames.size(), 2u);
  const AVFrame& p = r.frames[1];
  ASSERT_EQ(p.pict_type, PictureType::P);
  // A static picture: every macroblock after the first of a slice is skipped.
  json_object* types = json_object_array_get_idx(json_object_array_get_idx(key(key(p.features[FEAT_INFO], "mb_type"), "data"), 0), 0);
  EXPECT_FALSE(json_object_is_type(json_object_array_get_idx(types, 0), json_type_null));
  EXPECT_EQ(json_object_array_get_idx(types, 1), nullptr);
  json_object* sizes = key(p.features[FEAT_MB], "sizes");
  json_object* data = key(p.features[FEAT_MB], "data");
  ASSERT_EQ(json_object_array_length(sizes), 12u);  // 4 x 3 macroblocks, skipped ones included
  EXPECT_EQ(json_object_get_int(json_object_array_get_idx(sizes, 1)), 0);
  EXPECT_STREQ(json_object_get_string(json_object_array_get_idx(data, 1)), "");
  EXPECT_GT(json_object_get_int(json_object_array_get_idx(sizes, 0)), 0);
  // No macroblock carries macroblock_quant: "mb" is gone, "slice" has one code per slice.
  EXPECT_EQ(key(p.features[FEAT_QSCALE], "mb"), nullptr);
  EXPECT_EQ(json_object_array_length(key(p.features[FEAT_QSCALE], "slice")), 3u);
  // P picture: no backward vectors.
  EXPECT_EQ(key(p.features[FEAT_MV], "backward"), nullptr);
}

// The leading B pictures of an open GOP are copied and yield no frame (as
// many pictures as a decoder shows); in an apply run the entries that the
// packets bring still reach the pictures they were exported from.
TEST(Mpeg12Layout, OpenGopLeadingBPicturesAreCopiedAndYieldNoFrame) {
  const auto file = read_file("open_gop.m2v");
  const size_t packets = split_pictures(file).size();
  DecodeRun r;
  run_decoder(file, kAllFeatures, 0, kQuilOutputFlag, r);
  EXPECT_EQ(r.output, file);
  ASSERT_EQ(r.frames.size(), packets - 2);
  EXPECT_EQ(r.frames[0].pict_type, PictureType::I);
  EXPECT_EQ(r.frames[1].pict_type, PictureType::P);
  for (const AVFrame& f : r.frames) EXPECT_NE(f.features[FEAT_INFO], nullptr);
  // Move the vectors of the P pictures one half sample to the right (the
  // content is static: they are all zero), apply, export again.
  std::vector<AVFrame> entries(r.frames.size());
  std::vector<JsonPtr> owned;
  int moved = 0;
  for (size_t k = 0; k < r.frames.size(); ++k) {
    owned.push_back(json_take(json_tokener_parse(json_object_to_json_string(r.frames[k].features[FEAT_MV]))));
    json_object* fwd = r.frames[k].pict_type == PictureType::P ? key(owned.back().get(), "forward") : nullptr;
    for (size_t y = 0; fwd && y < json_object_array_length(fwd); ++y) {
      json_object* row = json_object_array_get_idx(fwd, y);
      for (size_t x = 0; x < json_object_array_length(row); ++x) {
        json_object* pair = json_object_array_get_idx(row, x);
        if (!pair || json_object_array_length(pair) != 2) continue;
        const int vx = json_object_get_int(json_object_array_get_idx(pair, 0));
        json_object_array_put_idx(pair, 0, json_object_new_int(vx + 1));
        ++moved;
      }
    }
    entries[k].features[FEAT_MV] = owned.back().get();
  }
  ASSERT_GT(moved, 0);
  DecodeRun applied;
  run_decoder(file, 0, 1u << FEAT_MV, (1u << FEAT_MV) | kQuilOutputFlag, applied, &entries);
  ASSERT_NE(applied.output, file);
  DecodeRun back;
  run_decoder(applied.output, 1u << FEAT_MV, 0, 0, back);
  ASSERT_EQ(back.frames.size(), entries.size());
  const auto plain = [](json_object* o) {  // the values, without the exporter's row layout
    JsonPtr p = json_take(json_tokener_parse(json_object_to_json_string(o)));
    return std::string(json_object_to_json_string(p.get()));
  };
  for (size_t k = 0; k < entries.size(); ++k)
    EXPECT_EQ(plain(back.frames[k].features[FEAT_MV]), plain(entries[k].features[FEAT_MV])) << "frame " << k;
  for (DecodeRun* d : {&r, &back})
    for (AVFrame& f : d->frames)
      for (json_object*& o : f.features) {
        json_object_put(o);
        o = nullptr;
      }
}

TEST(Mpeg12Layout, SequenceEndCodeAfterTheLastSliceIsKept) {
  for (const char* name : {"ipb.m2v", "ipb.m1v", "interlaced.m2v"}) {
    auto file = read_file(name);
    file.insert(file.end(), {0, 0, 1, 0xB7});
    DecodeRun r;
    run_decoder(file, 0, 0, kQuilOutputFlag, r);
    EXPECT_EQ(r.output, file) << name;
  }
}

// A packet whose walk fails after its picture was queued (errors stop
// decoding under explode): the context, destroyed before any receive step,
// releases the objects exported into it.
TEST(Mpeg12Layout, QueuedFrameOfAFailedPacketIsReleasedWithTheContext) {
  auto pkts = split_pictures(read_file("ipb.m2v"));
  ASSERT_FALSE(pkts.empty());
  std::vector<uint8_t> bad = pkts[0];
  bad.insert(bad.end(), {0, 0, 1, 0xAF, 0x12, 0x34});  // slice 175 below a 3-row picture
  auto ctx = codec_alloc_context(find_decoder_by_name("mpeg2video"));
  ASSERT_TRUE(ctx);
  ctx->quil_export_mask = kAllFeatures;
  ctx->err_detect = AV_EF_EXPLODE;
  ASSERT_EQ(codec_open(*ctx, {}), 0);
  CodedPacket pkt;
  pkt.assign(bad.data(), static_cast<int>(bad.size()));
  EXPECT_LT(decoder_send_packet(*ctx, &pkt), 0);
  ASSERT_EQ(ctx->frame_queue.size(), 1u);
  json_object* info = ctx->frame_queue.front().features[FEAT_INFO];
  ASSERT_NE(info, nullptr);
  json_object_get(info);
  ctx.reset();
  EXPECT_EQ(json_object_put(info), 1) << "the queued frame kept its exported object";
}

TEST(Mpeg12Layout, SlicesBelowRow175UseTheVerticalPositionExtension) {
  DecodeRun r;
  run_decoder(read_file("tall.m2v"), 1 << FEAT_INFO, 0, 0, r);
  ASSERT_EQ(r.frames.size(), 1u);
  json_object* rows = json_object_array_get_idx(key(key(r.frames[0].features[FEAT_INFO], "mb_type"), "data"), 0);
  ASSERT_EQ(json_object_array_length(rows), 177u);
  for (int row : {0, 127, 128, 175, 176})
    EXPECT_TRUE(json_object_is_type(json_object_array_get_idx(json_object_array_get_idx(rows, row), 0),
                                    json_type_string))
        << row;
}

TEST(Mpeg12Layout, Yuv422ChromaPlanesHaveTwoBlockRowsPerMacroblockRow) {
  DecodeRun r;
  run_decoder(read_file("yuv422.m2v"), 1 << FEAT_Q_DCT, 0, 0, r);
  ASSERT_FALSE(r.frames.empty());
  json_object* planes = key(r.frames[0].features[FEAT_Q_DCT], "data");
  ASSERT_EQ(json_object_array_length(planes), 3u);
  EXPECT_EQ(json_object_array_length(json_object_array_get_idx(planes, 0)), 4u);  // 2 x mb_height
  EXPECT_EQ(json_object_array_length(json_object_array_get_idx(planes, 1)), 4u);
  EXPECT_EQ(json_object_array_length(json_object_array_get_idx(json_object_array_get_idx(planes, 1), 0)), 3u);
  json_object* cr = json_object_array_get_idx(json_object_array_get_idx(json_object_array_get_idx(planes, 2), 3), 2);
  EXPECT_EQ(json_object_array_length(cr), 64u);  // I picture: every block coded
}

// Non-linear pictures (q_scale_type 1) carry quantiser_scale_code like
// linear ones: exported, imported and re-written as the same 5-bit code.
TEST(Mpeg12Import, NonLinearQuantiserCodesRoundTrip) {
  const auto file = read_file("nonlinear.m2v");
  DecodeRun exp;
  run_decoder(file, 1 << FEAT_QSCALE, 0, kQuilOutputFlag, exp);
  for (int ret : exp.results) EXPECT_GE(ret, 0);
  EXPECT_EQ(exp.output, file);
  ASSERT_FALSE(exp.frames.empty());
  std::vector<AVFrame> entries(exp.frames.size());
  std::vector<int> want;
  for (size_t k = 0; k < exp.frames.size(); ++k) {
    json_object* slice = key(exp.frames[k].features[FEAT_QSCALE], "slice");
    ASSERT_TRUE(slice);
    for (size_t i = 0; i < json_object_array_length(slice); ++i) {
      const int code = json_object_get_int(json_object_array_get_idx(slice, i));
      EXPECT_GE(code, 1);
      want.push_back(code % 31 + 1);  // 31 wraps to 1: the largest and the smallest code
      json_object_array_put_idx(slice, i, json_object_new_int(want.back()));
    }
    entries[k].features[FEAT_QSCALE] = exp.frames[k].features[FEAT_QSCALE];
  }
  DecodeRun app;
  run_decoder(file, 0, 1 << FEAT_QSCALE, (1 << FEAT_QSCALE) | kQuilOutputFlag, app, &entries);
  for (int ret : app.results) EXPECT_GE(ret, 0);
  EXPECT_NE(app.output, file);
  DecodeRun back;
  run_decoder(app.output, 1 << FEAT_QSCALE, 0, 0, back);
  std::vector<int> got;
  for (const AVFrame& f : back.frames) {
    json_object* slice = key(f.features[FEAT_QSCALE], "slice");
    for (size_t i = 0; slice && i < json_object_array_length(slice); ++i)
      got.push_back(json_object_get_int(json_object_array_get_idx(slice, i)));
  }
  EXPECT_EQ(got, want);
}

class MbReplacement : public ::testing::TestWithParam<const char*> {};

TEST_P(MbReplacement, ChangedDataWithTheSameSizeReplacesOnlyThatMacroblock) {
  const auto file = read_file(GetParam());
  DecodeRun exp;
  run_decoder(file, 1 << FEAT_MB, 0, 0, exp);
  // In an I picture, give macroblock a the bits of another macroblock b of the same size.
  json_object *sizes = nullptr, *data = nullptr, *mb = nullptr;
  size_t frame = 0;
  int a = -1, b = -1, n = 0;
  for (; frame < exp.frames.size() && a < 0; ++frame) {
    if (exp.frames[frame].pict_type != PictureType::I) continue;
    mb = exp.frames[frame].features[FEAT_MB];
    sizes = key(mb, "sizes");
    data = key(mb, "data");
    n = static_cast<int>(json_object_array_length(sizes));
    for (int i = 0; i < n && a < 0; ++i)
      for (int j = i + 1; j < n; ++j)
        if (json_object_get_int(json_object_array_get_idx(sizes, i)) ==
                json_object_get_int(json_object_array_get_idx(sizes, j)) &&
            std::strcmp(json_object_get_string(json_object_array_get_idx(data, i)),
                        json_object_get_string(json_object_array_get_idx(data, j)))) {
          a = i;
          b = j;
          break;
        }
  }
  ASSERT_GE(a, 0) << "the fixture needs two macroblocks of equal size in an I picture";
  --frame;
  const std::string bits_b = json_object_get_string(json_object_array_get_idx(data, b));
  json_object_array_put_idx(data, a, json_object_new_string(bits_b.c_str()));
  std::vector<AVFrame> entries(frame + 1);
  entries[frame].features[FEAT_MB] = mb;
  DecodeRun app;
  run_decoder(file, 0, 1 << FEAT_MB, (1 << FEAT_MB) | kQuilOutputFlag, app, &entries);
  EXPECT_NE(app.output, file);
  EXPECT_EQ(app.output.size(), file.size());
  for (int ret : app.results) EXPECT_GE(ret, 0);
  // Read back: macroblock a now holds b's bits, every other macroblock is unchanged.
  DecodeRun back;
  run_decoder(app.output, 1 << FEAT_MB, 0, 0, back);
  json_object* data2 = key(back.frames[frame].features[FEAT_MB], "data");
  for (int i = 0; i < n; ++i)
    EXPECT_STREQ(json_object_get_string(json_object_array_get_idx(data2, i)),
                 json_object_get_string(json_object_array_get_idx(data, i)))
        << i;
}

INSTANTIATE_TEST_SUITE_P(Streams, MbReplacement, ::testing::Values("smooth_i.m2v"));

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
  w.write(4, 1);        // aspect_ratio_information
  w.write(4, 3);        // frame_rate_code 25
  w.write(18, 1000);    // bit_rate_value
  w.write(1, 1);        // marker
  w.write(10, 16);      // vbv_buffer_size_value
  w.write(3, 0);        // constrained_parameters_flag, no matrices
  start_code(0xB5);     // sequence_extension
  w.write(4, 1);
  w.write(8, 0x48);     // main profile, main level
  w.write(1, 0);        // progressive_sequence
  w.write(2, static_cast<uint32_t>(chroma_format));
  w.write(4, 0);        // size extensions
  w.write(12, 0);       // bit_rate_extension
  w.write(1, 1);        // marker
  w.write(8, 0);        // vbv_buffer_size_extension
  w.write(8, 0);        // low_delay, frame_rate_extension_n/_d
  const int blocks = 4 + (2 << (chroma_format - 1));
  for (int structure : structures) {
    start_code(0x00);   // picture_header
    w.write(10, 0);
    w.write(3, 1);      // I
    w.write(16, 0xFFFF);
    w.write(1, 0);      // extra_bit_picture
    start_code(0xB5);   // picture_coding_extension
    w.write(4, 8);
    w.write(16, 0xFFFF);          // f_codes unused
    w.write(2, 0);                // intra_dc_precision 8 bits
    w.write(2, static_cast<uint32_t>(structure));
    w.write(1, structure == 1);   // top_field_first
    w.write(1, structure == 3);   // frame_pred_frame_dct
    w.write(7, 0);                // concealment_motion_vectors ... chroma_420_type
    w.write(1, structure == 3);   // progressive_frame
    w.write(1, 0);                // composite_display_flag
    for (int row = 0; row < (structure == 3 ? 2 : 1); ++row) {
    start_code(0x01 + row);  // slice
    w.write(5, 8);      // quantiser_scale_code
    w.write(1, 0);      // extra_bit_slice
    for (int mb = 0; mb < 2; ++mb) {
      w.write(1, 1);    // macroblock_address_increment 1
      w.write(1, 1);    // macroblock_type intra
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
  auto ctx = codec_alloc_context(find_decoder_by_name("mpeg2video"));
  ctx->quil_export_mask = (1 << FEAT_INFO) | (1 << FEAT_QSCALE) | (1 << FEAT_MB) | (1 << FEAT_Q_DCT);
  ctx->quil_apply_mask = kQuilOutputFlag;
  ASSERT_EQ(codec_open(*ctx, {}), 0);
  CodedPacket pkt;
  pkt.assign(file.data(), static_cast<int>(file.size()));
  ASSERT_GE(decoder_send_packet(*ctx, &pkt), 0);
  ASSERT_TRUE(ctx->quil_packet);
  EXPECT_EQ(std::vector<uint8_t>(ctx->quil_packet.get(), ctx->quil_packet.get() + ctx->quil_packet_size), file);
  AVFrame f;
  ASSERT_EQ(decoder_receive_frame(*ctx, f), 0);
  json_object* rows = json_object_array_get_idx(key(key(f.features[FEAT_INFO], "mb_type"), "data"), 0);
  ASSERT_EQ(json_object_array_length(rows), 2u);
  for (int r = 0; r < 2; ++r)
    for (int c = 0; c < 2; ++c)
      EXPECT_STREQ(json_object_get_string(json_object_array_get_idx(json_object_array_get_idx(rows, r), c)),
                   "I      ");
  // The running lists continue over both fields.
  EXPECT_EQ(json_object_array_length(key(f.features[FEAT_QSCALE], "slice")), 2u);
  EXPECT_EQ(json_object_array_length(key(f.features[FEAT_MB], "sizes")), 4u);
  // Luma blocks of the bottom field's macroblocks are in block rows 2 and 3.
  json_object* y = json_object_array_get_idx(key(f.features[FEAT_Q_DCT], "data"), 0);
  EXPECT_EQ(json_object_array_length(json_object_array_get_idx(json_object_array_get_idx(y, 3), 3)), 64u);
  for (json_object* o : f.features)
    if (o) json_object_put(o);
  EXPECT_NE(decoder_receive_frame(*ctx, f), 0);

  // One field per packet (as the raw reader divides them): one entry each,
  // the top field's in the even row, the bottom field's in the odd row.
  DecodeRun r;
  run_decoder(file, 1 << FEAT_INFO, 0, kQuilOutputFlag, r);
  EXPECT_EQ(r.output, file);
  ASSERT_EQ(r.frames.size(), 2u);
  for (int k = 0; k < 2; ++k) {
    json_object* t = json_object_array_get_idx(key(key(r.frames[k].features[FEAT_INFO], "mb_type"), "data"), 0);
    EXPECT_TRUE(json_object_is_type(json_object_array_get_idx(json_object_array_get_idx(t, k), 0), json_type_string));
    EXPECT_EQ(json_object_array_get_idx(json_object_array_get_idx(t, 1 - k), 0), nullptr);
  }
}

TEST(Mpeg12Layout, Chroma444BlocksFillTwoByTwoPerMacroblock) {
  const auto file = field_picture_stream(3, {3});
  DecodeRun r;
  run_decoder(file, 1 << FEAT_Q_DCT, 0, kQuilOutputFlag, r);
  EXPECT_EQ(r.output, file);
  ASSERT_EQ(r.frames.size(), 1u);
  json_object* planes = key(r.frames[0].features[FEAT_Q_DCT], "data");
  for (int p = 0; p < 3; ++p) {
    json_object* plane = json_object_array_get_idx(planes, p);
    ASSERT_EQ(json_object_array_length(plane), 4u) << p;
    for (int row = 0; row < 4; ++row) {
      json_object* line = json_object_array_get_idx(plane, row);
      ASSERT_EQ(json_object_array_length(line), 4u) << p;
      for (int col = 0; col < 4; ++col)
        EXPECT_EQ(json_object_array_length(json_object_array_get_idx(line, col)), 64u) << p << " " << row << " " << col;
    }
  }
}

// Imported quantiser codes beyond 1..31 are clamped; an imported slice code
// of 0 fails that slice, which then keeps its input bytes.
TEST(Mpeg12Import, QuantiserCodesAreClampedAndSliceZeroFails) {
  const auto file = read_file("ipb.m2v");
  DecodeRun exp;
  run_decoder(file, 1 << FEAT_QSCALE, 0, 0, exp);
  ASSERT_GE(exp.frames.size(), 2u);
  json_object* s0 = key(exp.frames[0].features[FEAT_QSCALE], "slice");
  json_object* s1 = key(exp.frames[1].features[FEAT_QSCALE], "slice");
  const int orig1 = json_object_get_int(json_object_array_get_idx(s1, 0));
  json_object_array_put_idx(s0, 0, json_object_new_int(40));
  json_object_array_put_idx(s0, 1, json_object_new_int(-3));
  json_object_array_put_idx(s1, 0, json_object_new_int(0));
  std::vector<AVFrame> entries(exp.frames.size());
  for (size_t k = 0; k < exp.frames.size(); ++k) entries[k].features[FEAT_QSCALE] = exp.frames[k].features[FEAT_QSCALE];
  DecodeRun app;
  run_decoder(file, 0, 1 << FEAT_QSCALE, (1 << FEAT_QSCALE) | kQuilOutputFlag, app, &entries);
  EXPECT_EQ(app.output.size(), file.size());
  DecodeRun back;
  run_decoder(app.output, 1 << FEAT_QSCALE, 0, 0, back);
  ASSERT_GE(back.frames.size(), 2u);
  EXPECT_EQ(json_object_get_int(json_object_array_get_idx(key(back.frames[0].features[FEAT_QSCALE], "slice"), 0)), 31);
  EXPECT_EQ(json_object_get_int(json_object_array_get_idx(key(back.frames[0].features[FEAT_QSCALE], "slice"), 1)), 1);
  EXPECT_EQ(json_object_get_int(json_object_array_get_idx(key(back.frames[1].features[FEAT_QSCALE], "slice"), 0)),
            orig1);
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
  run_decoder(file, 1 << FEAT_Q_DCT, 0, 0, exp, nullptr, c.codec);
  ASSERT_FALSE(exp.frames.empty());
  ASSERT_EQ(exp.frames[0].pict_type, PictureType::I);
  // Every block element of every plane of a q_dct object.
  const auto each_block = [](json_object* qdct, auto&& fn) {
    json_object* planes = key(qdct, "data");
    for (size_t p = 0; p < json_object_array_length(planes); ++p) {
      json_object* plane = json_object_array_get_idx(planes, p);
      for (size_t r = 0; r < json_object_array_length(plane); ++r) {
        json_object* row = json_object_array_get_idx(plane, r);
        for (size_t b = 0; b < json_object_array_length(row); ++b) fn(p, json_object_array_get_idx(row, b));
      }
    }
  };
  int blocks = 0;
  each_block(exp.frames[0].features[FEAT_Q_DCT], [&](size_t, json_object* blk) {
    if (!json_object_is_type(blk, json_type_array)) return;
    json_object_array_put_idx(blk, 0, json_object_new_int(c.value));
    ++blocks;
  });
  ASSERT_GT(blocks, 6);
  std::vector<AVFrame> entries(1);
  entries[0].features[FEAT_Q_DCT] = exp.frames[0].features[FEAT_Q_DCT];
  DecodeRun app;
  run_decoder(file, 0, 1 << FEAT_Q_DCT, (1 << FEAT_Q_DCT) | kQuilOutputFlag, app, &entries, c.codec);
  DecodeRun back;
  run_decoder(app.output, 1 << FEAT_Q_DCT, 0, 0, back, nullptr, c.codec);
  for (int ret : back.results) EXPECT_GE(ret, 0);
  ASSERT_EQ(back.frames.size(), exp.frames.size());
  int seen = 0;
  each_block(back.frames[0].features[FEAT_Q_DCT], [&](size_t p, json_object* blk) {
    ASSERT_TRUE(json_object_is_type(blk, json_type_array)) << "intra block lost at plane " << p;
    EXPECT_EQ(json_object_get_int(json_object_array_get_idx(blk, 0)), c.expected);
    ++seen;
  });
  EXPECT_EQ(seen, blocks);
}

INSTANTIATE_TEST_SUITE_P(Streams, Mpeg12DcClamp,
                         ::testing::Values(DcCase{"ipb.m2v", "mpeg2video", 1000000000, 255},
                                           DcCase{"ipb.m2v", "mpeg2video", -7, 0},
                                           DcCase{"ipb.m1v", "mpeg1video", 300, 255},
                                           DcCase{"altscan.m2v", "mpeg2video", 2147483647, 1023}));

// A coded non-intra block whose imported levels are all zero cannot be coded
// (a lone end of block would read as a coefficient): it keeps its input bits.
TEST(Mpeg12Import, AllZeroNonIntraBlockKeepsItsCoding) {
  const auto file = read_file("ipb.m2v");
  DecodeRun exp;
  run_decoder(file, (1 << FEAT_Q_DCT) | (1 << FEAT_INFO), 0, 0, exp);
  bool zeroed = false;
  for (size_t k = 0; k < exp.frames.size() && !zeroed; ++k) {
    if (exp.frames[k].pict_type != PictureType::P) continue;
    json_object* types = json_object_array_get_idx(key(key(exp.frames[k].features[FEAT_INFO], "mb_type"), "data"), 0);
    json_object* y = json_object_array_get_idx(key(exp.frames[k].features[FEAT_Q_DCT], "data"), 0);
    for (int r = 0; r < 3 && !zeroed; ++r)
      for (int c = 0; c < 4 && !zeroed; ++c) {
        const char* t = json_object_get_string(json_object_array_get_idx(json_object_array_get_idx(types, r), c));
        if (!t || t[0] == 'I' || t[1] != 'c') continue;
        for (int b = 0; b < 4 && !zeroed; ++b) {
          json_object* blk = json_object_array_get_idx(json_object_array_get_idx(y, 2 * r + b / 2), 2 * c + b % 2);
          if (!json_object_is_type(blk, json_type_array)) continue;
          for (int i = 0; i < 64; ++i) json_object_array_put_idx(blk, i, json_object_new_int(0));
          zeroed = true;
        }
      }
  }
  ASSERT_TRUE(zeroed) << "no coded non-intra luma block in the fixture's P pictures";
  std::vector<AVFrame> entries(exp.frames.size());
  for (size_t k = 0; k < exp.frames.size(); ++k) entries[k].features[FEAT_Q_DCT] = exp.frames[k].features[FEAT_Q_DCT];
  DecodeRun app;
  run_decoder(file, 0, 1 << FEAT_Q_DCT, (1 << FEAT_Q_DCT) | kQuilOutputFlag, app, &entries);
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

std::string mv_rows(json_object* mv) {
  std::string out;
  json_object* rows = key(mv, "forward");
  for (size_t r = 0; r < json_object_array_length(rows); ++r) {
    out += json_object_to_json_string_ext(json_object_array_get_idx(rows, r), JSON_C_TO_STRING_PLAIN);
    out += "\n";
  }
  return out;
}

// Decodes one packet holding a whole stream with mv in the masks; returns
// the last frame's exported mv object and, in `out`, the re-written bytes.
JsonPtr decode_one_packet(const std::vector<uint8_t>& bytes, uint64_t exp, uint64_t imp, json_object* mv,
                          std::vector<uint8_t>* out) {
  auto ctx = codec_alloc_context(find_decoder_by_name("mpeg2video"));
  ctx->quil_export_mask = exp;
  ctx->quil_import_mask = imp;
  ctx->quil_apply_mask = imp | kQuilOutputFlag;
  EXPECT_EQ(codec_open(*ctx, {}), 0);
  CodedPacket pkt;
  pkt.assign(bytes.data(), static_cast<int>(bytes.size()));
  pkt.features[FEAT_MV] = mv;
  EXPECT_GE(decoder_send_packet(*ctx, &pkt), 0);
  if (out && ctx->quil_packet) out->assign(ctx->quil_packet.get(), ctx->quil_packet.get() + ctx->quil_packet_size);
  AVFrame f;
  JsonPtr got;
  while (decoder_receive_frame(*ctx, f) == 0) got.reset(f.features[FEAT_MV]);
  return got;
}

TEST(Mpeg12Vectors, FieldSixteenByEightAndDualPrimeInFieldPictures) {
  const auto file = field_motion_stream();
  const auto decode = decode_one_packet;
  std::vector<uint8_t> rep;
  JsonPtr mv = decode(file, 1 << FEAT_MV, 0, nullptr, &rep);
  ASSERT_TRUE(mv);
  EXPECT_EQ(rep, file);
  // The bottom field's rows are 1 and 3; dual prime is one pair, field
  // prediction in a field picture a pair and an empty second pair.
  // (An empty pair prints as two zeros.)
  EXPECT_EQ(mv_rows(mv.get()),
            "[ null     , null      ]\n"
            "[ [ [  1, -1], [  0,  0] ], [ [  1,  0], [  2, -1] ] ]\n"
            "[ null     , null      ]\n"
            "[ [ -2,  2], [ [ -2,  2], [  0,  0] ] ]\n");
  EXPECT_EQ(key(mv.get(), "backward"), nullptr);

  // Unchanged apply reproduces the stream; changed vectors read back.
  JsonPtr doc = json_take(json_tokener_parse(json_object_to_json_string(mv.get())));
  std::vector<uint8_t> same;
  decode(file, 0, 1 << FEAT_MV, doc.get(), &same);
  EXPECT_EQ(same, file);
  json_object* row1 = json_object_array_get_idx(key(doc.get(), "forward"), 1);
  json_object* pair = json_object_array_get_idx(json_object_array_get_idx(row1, 1), 1);
  // Both beyond f_code 1's range [-16, 15]: the field's f_codes are raised.
  json_object_array_put_idx(pair, 0, json_object_new_int(-70));  // 16x8 lower half x: 2 -> -70
  json_object* row3 = json_object_array_get_idx(key(doc.get(), "forward"), 3);
  json_object* dmv = json_object_array_get_idx(row3, 0);
  json_object_array_put_idx(dmv, 1, json_object_new_int(90));  // dual prime y: 2 -> 90
  std::vector<uint8_t> changed;
  decode(file, 0, 1 << FEAT_MV, doc.get(), &changed);
  EXPECT_NE(changed, file);
  JsonPtr back = decode(changed, 1 << FEAT_MV, 0, nullptr, nullptr);
  ASSERT_TRUE(back);
  // Vectors after a changed one keep their values: their differences are
  // re-coded against the new predictors.
  EXPECT_EQ(mv_rows(back.get()),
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
  put_bits(w, "0 1 1 0 0 0 0 1 1 0");              // frame_pred_frame_dct, concealment_motion_vectors, progressive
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
  JsonPtr mv = decode_one_packet(file, 1 << FEAT_MV, 0, nullptr, &rep);
  ASSERT_TRUE(mv);
  EXPECT_EQ(rep, file);
  EXPECT_EQ(mv_rows(mv.get()), "[ [  1, -1], [  1, -1] ]\n");
  JsonPtr doc = json_take(json_tokener_parse(json_object_to_json_string(mv.get())));
  json_object* first = json_object_array_get_idx(json_object_array_get_idx(key(doc.get(), "forward"), 0), 0);
  json_object_array_put_idx(first, 0, json_object_new_int(100));  // needs f_code 4: [-128, 127]
  std::vector<uint8_t> changed;
  decode_one_packet(file, 0, 1 << FEAT_MV, doc.get(), &changed);
  JsonPtr back = decode_one_packet(changed, 1 << FEAT_MV, 0, nullptr, nullptr);
  ASSERT_TRUE(back);
  EXPECT_EQ(mv_rows(back.get()), "[ [ 100, -1], [  1, -1] ]\n");
}

// ---- imported vectors beyond the picture's vector range ----------------------

// Adds (dx, dy) to every pair of an mv object's rows except [0, 0], which is
// also how a direction that a macroblock does not use prints.
void shift_pairs(json_object* node, int dx, int dy) {
  if (!json_object_is_type(node, json_type_array)) return;
  const size_t n = json_object_array_length(node);
  if (n == 2 && json_object_is_type(json_object_array_get_idx(node, 0), json_type_int) &&
      json_object_is_type(json_object_array_get_idx(node, 1), json_type_int)) {
    const int x = json_object_get_int(json_object_array_get_idx(node, 0));
    const int y = json_object_get_int(json_object_array_get_idx(node, 1));
    if (x == 0 && y == 0) return;
    json_object_array_put_idx(node, 0, json_object_new_int(x + dx));
    json_object_array_put_idx(node, 1, json_object_new_int(y + dy));
    return;
  }
  for (size_t i = 0; i < n; ++i) shift_pairs(json_object_array_get_idx(node, i), dx, dy);
}

// Every component of the frames' mv objects, x and y alternating, forward
// rows before backward rows.
void components(json_object* node, std::vector<int>& out) {
  if (json_object_is_type(node, json_type_int)) out.push_back(json_object_get_int(node));
  if (!json_object_is_type(node, json_type_array)) return;
  for (size_t i = 0; i < json_object_array_length(node); ++i) components(json_object_array_get_idx(node, i), out);
}
std::vector<int> vector_components(const std::vector<AVFrame>& frames) {
  std::vector<int> out;
  for (const AVFrame& f : frames) {
    components(key(f.features[FEAT_MV], "forward"), out);
    components(key(f.features[FEAT_MV], "backward"), out);
  }
  return out;
}

// Sets full_pel_forward_vector (and full_pel_backward_vector in B pictures)
// in every picture header of an ISO/IEC 11172-2 stream.
std::vector<uint8_t> with_full_pel(std::vector<uint8_t> d) {
  for (size_t i = 0; i + 9 < d.size(); ++i) {
    if (d[i] || d[i + 1] || d[i + 2] != 1 || d[i + 3] != 0) continue;
    const int type = (d[i + 5] >> 3) & 7;  // bits 10-12 after the start code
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
  const uint64_t feats = (1u << FEAT_MV) | (c.with_mb ? 1u << FEAT_MB : 0u);
  DecodeRun exp;
  run_decoder(file, feats, 0, 0, exp, nullptr, c.codec);
  std::vector<AVFrame> entries(exp.frames.size());
  for (size_t k = 0; k < exp.frames.size(); ++k) {
    for (const char* dir : {"forward", "backward"}) shift_pairs(key(exp.frames[k].features[FEAT_MV], dir), c.dx, c.dy);
    entries[k].features = exp.frames[k].features;
  }
  const std::vector<int> want = vector_components(exp.frames);
  ASSERT_GT(want.size(), 8u);
  testing_support::LogCapture log;
  DecodeRun app;
  run_decoder(file, 0, feats, feats | kQuilOutputFlag, app, &entries, c.codec);
  for (int ret : app.results) EXPECT_GE(ret, 0);
  DecodeRun back;
  run_decoder(app.output, 1 << FEAT_MV, 0, 0, back, nullptr, c.codec);
  for (int ret : back.results) EXPECT_GE(ret, 0);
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
    if (text && std::sscanf(text, "mv: %d vector components of frame %d lie beyond %95[^\n]", &n, &frame, reason) == 3) {
      EXPECT_EQ(line.level, AV_LOG_WARNING);
      EXPECT_STREQ(reason, c.with_mb ? "the range of the input's f_code (kept for the imported macroblocks) and were "
                                       "clamped to it"
                                     : "the range of the largest f_code allowed and were clamped to it");
      warned += n;
    }
  }
  EXPECT_EQ(warned, clamped);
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
        VectorCase{"mpeg2_frame_bidirectional", "ipb.m2v", "mpeg2video", false, false, 64, -64, false, Expect::Exact, 0, 0},
        VectorCase{"mpeg2_field_in_frame_pictures", "interlaced.m2v", "mpeg2video", false, false, 500, 100, false,
                   Expect::Exact, 0, 0},
        VectorCase{"mpeg2_422_b", "yuv422.m2v", "mpeg2video", false, false, -1000, -200, false, Expect::Exact, 0, 0},
        VectorCase{"mpeg2_open_gop", "open_gop.m2v", "mpeg2video", false, false, 33, 33, false, Expect::Exact, 0, 0},
        // Main level: horizontal f_code up to 8, vertical up to 5.
        VectorCase{"mpeg2_level_ceiling", "ipb.m2v", "mpeg2video", false, false, 5000, -300, false, Expect::Ceiling, 2047,
                   255},
        // Constrained parameter streams keep f_code at 4 or below: [-128, 127].
        VectorCase{"mpeg1_constrained_parameters", "ipb.m1v", "mpeg1video", false, true, 300, -100, false,
                   Expect::Ceiling, 127, 127},
        VectorCase{"mpeg1_ceiling", "ipb.m1v", "mpeg1video", false, false, 2000, -1100, false, Expect::Ceiling, 1023, 1023},
        VectorCase{"mpeg2_with_mb", "ipb.m2v", "mpeg2video", false, false, 43, 0, true, Expect::KeptRange, 0, 0},
        VectorCase{"mpeg1_with_mb", "ipb.m1v", "mpeg1video", false, false, -43, 20, true, Expect::KeptRange, 0, 0}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zarvo
