// The mjpeg decoder driven directly: replicate, unchanged round trips per
// feature, and the glitches and fixes of the marker, scan and table layers.
#include <gtest/gtest.h>
#include <json-c/json.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "codec/codec.h"
#include "codec/glitch/features.h"
#include "decoder_harness.h"
#include "frontend/document_reader.h"
#include "frontend/document_writer.h"
#include "log_capture.h"
#include "param_name.h"
#include "tests/support/json.h"
#include "util/error.h"

namespace zarvo {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes fixture(const std::string& name) {
  std::ifstream f(std::string(ZARVO_FIXTURES) + "/jpeg/" + name, std::ios::binary);
  Bytes d{std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
  EXPECT_FALSE(d.empty()) << name;
  return d;
}

struct Outcome {
  int ret = 0;
  bool rewritten = false;
  Bytes out;
  int frames = 0;
  JsonPtr feature[FEAT_COUNT];  // exported values of the (last) frame, as the document's text parses
  uint64_t clamped = 0;         // imported values the decoder changed to fit the syntax
  uint32_t refused = 0;         // imported elements the document reader refused
};

// An exported value as the document prints it, parsed back (what a script
// editing the document sees).
json_object* as_json(const fv::FeatureValue& v, int f) {
  DocumentWriter w;
  w.feature(v, schema::Family::Jpeg, static_cast<FeatureId>(f), 0);
  return json_tokener_parse(std::string(w.text()).c_str());
}

// Objects to import, printed as a frame entry and read by the document
// reader, as an apply run hands them to the decoder.
struct Imports {
  EntryValues entry;
  ImportedValues values{};
  FeatureSet mask;
  uint32_t refused = 0;
};
std::unique_ptr<Imports> read_imports(const std::vector<json_object*>& features) {
  auto im = std::make_unique<Imports>();
  std::string text = "{\"pts\":0";
  for (size_t f = 0; f < features.size(); ++f) {
    if (!features[f]) continue;
    im->mask.add(static_cast<int>(f));
    text += std::string(",\"") + feature_name(static_cast<int>(f)) +
            "\":" + json_object_to_json_string_ext(features[f], JSON_C_TO_STRING_PLAIN);
  }
  text += "}";
  std::string err;
  EXPECT_EQ(read_frame_entry(text, schema::Family::Jpeg, im->mask, &im->entry, &err), 0) << err;
  for (int f = 0; f < FEAT_COUNT; ++f) {
    im->refused += im->entry.issues[static_cast<size_t>(f)].count;
    const fv::FeatureValue& v = im->entry.features[static_cast<size_t>(f)];
    if (!std::holds_alternative<std::monostate>(v)) im->values[static_cast<size_t>(f)] = &v;
  }
  return im;
}

// One packet through a fresh decoder. `features` are the objects to import
// for an apply run (import and apply bits set for each non-null one).
Outcome run(const Bytes& data, uint64_t export_mask, const std::vector<json_object*>& features = {}, bool output = true,
            int width = 0, int height = 0, int64_t pos = 0) {
  const std::unique_ptr<Imports> im = read_imports(features);
  const testing_support::DecodeResult r =
      testing_support::decode({.codec = "mjpeg",
                               .masks = {FeatureSet::from_bits(export_mask), im->mask, im->mask, output},
                               .width = width,
                               .height = height,
                               .first_pos = pos,
                               .imports = {im->values}},
                              {data});
  Outcome o;
  if (r.opened < 0) {
    o.ret = -1;
    return o;
  }
  o.refused = im->refused;
  o.ret = r.returns[0];
  o.clamped = r.clamped;
  if (r.rewritten[0]) {
    o.rewritten = true;
    o.out = *r.rewritten[0];
  }
  o.frames = static_cast<int>(r.frames.size());
  for (const FeatureFrame& fr : r.frames)
    for (int f = 0; f < FEAT_COUNT; ++f)
      if (export_mask >> f & 1 && fr.values[f]) o.feature[f].reset(as_json(*fr.values[f], f));
  return o;
}

// A deep copy (through text) of an exported object, as a document would bring it.
JsonPtr reparse(json_object* o) {
  return json_take(json_tokener_parse(json_object_to_json_string_ext(o, JSON_C_TO_STRING_PLAIN)));
}

std::vector<json_object*> slot(int f, json_object* o) {
  std::vector<json_object*> v(FEAT_COUNT, nullptr);
  v[f] = o;
  return v;
}

json_object* at(json_object* o, std::initializer_list<int> path) {
  for (int i : path) o = json_object_array_get_idx(o, static_cast<size_t>(i));
  return o;
}
json_object* data_of(json_object* scan) { return json_object_object_get(scan, "data"); }

// Calls fn on every integer element (q_dc) of a scan object.
template <class Fn>
void each_dc(json_object* scan, Fn fn) {
  json_object* planes = data_of(scan);
  for (size_t p = 0; p < json_object_array_length(planes); ++p) {
    json_object* rows = json_object_array_get_idx(planes, p);
    for (size_t r = 0; r < json_object_array_length(rows); ++r) {
      json_object* row = json_object_array_get_idx(rows, r);
      for (size_t c = 0; c < json_object_array_length(row); ++c) fn(row, c);
    }
  }
}

// Values only: the compact row printing is parsed back and printed plain.
std::string text(json_object* o) {
  JsonPtr p = reparse(o);
  return json_object_to_json_string_ext(p.get(), JSON_C_TO_STRING_PLAIN);
}

// ---- replicate and unchanged round trips ---------------------------------

const char* const kFixtures[] = {"restart.jpg",  "progressive.jpg", "multiscan.jpg", "optimized.jpg",
                                 "lossless.jpg", "jpegls.jpg",      "field.jpg",     "zeropad.jpg"};

class Fixture : public ::testing::TestWithParam<const char*> {};

TEST_P(Fixture, ReplicateReproducesThePacketAndCarriesNoInfo) {
  const Bytes in = fixture(GetParam());
  Outcome o = run(in, 0x67);
  ASSERT_EQ(o.ret, 0);
  EXPECT_EQ(o.frames, 1);
  ASSERT_TRUE(o.rewritten);
  EXPECT_EQ(o.out, in);
  EXPECT_EQ(o.feature[FEAT_INFO], nullptr);
}

TEST_P(Fixture, ExportThenApplyUnchangedIsExactForEveryFeature) {
  const Bytes in = fixture(GetParam());
  for (int f : {FEAT_Q_DCT, FEAT_Q_DC, FEAT_DQT, FEAT_DHT}) {
    Outcome e = run(in, 1u << f, {}, false);
    ASSERT_GE(e.ret, 0);
    if (!e.feature[f]) continue;  // e.g. no DQT in a lossless file
    JsonPtr doc = reparse(e.feature[f].get());
    Outcome a = run(in, 0, slot(f, doc.get()));
    ASSERT_GE(a.ret, 0) << feature_name(f);
    EXPECT_EQ(a.out, in) << feature_name(f);
  }
}

INSTANTIATE_TEST_SUITE_P(Jpeg, Fixture, ::testing::ValuesIn(kFixtures), testing_support::ByText());

// ---- markers ----------------------------------------------------------------

TEST(MjpegMarkers, RestartMarkersAndStuffedBytesSurviveAGlitch) {
  const Bytes in = fixture("restart.jpg");
  auto count = [](const Bytes& d, uint8_t b1) {
    int n = 0;
    for (size_t i = 0; i + 1 < d.size(); ++i) n += d[i] == 0xFF && d[i + 1] == b1;
    return n;
  };
  auto rst_sequence = [](const Bytes& d) {
    std::string s;
    for (size_t i = 0; i + 1 < d.size(); ++i)
      if (d[i] == 0xFF && d[i + 1] >= 0xD0 && d[i + 1] <= 0xD7) s += static_cast<char>('0' + (d[i + 1] & 7));
    return s;
  };
  ASSERT_EQ(rst_sequence(in), "01234");
  ASSERT_GT(count(in, 0x00), 0);

  Outcome e = run(in, 1u << FEAT_Q_DC, {}, false);
  JsonPtr doc = reparse(e.feature[FEAT_Q_DC].get());
  each_dc(doc.get(), [](json_object* row, size_t c) {
    json_object_array_put_idx(row, c, json_object_new_int(-json_int(json_object_array_get_idx(row, c))));
  });
  Outcome a = run(in, 0, slot(FEAT_Q_DC, doc.get()));
  ASSERT_GE(a.ret, 0);
  EXPECT_NE(a.out, in);
  EXPECT_EQ(rst_sequence(a.out), "01234");  // copied once each, never stuffed
  for (size_t i = 0; i + 2 < a.out.size(); ++i) {
    if (a.out[i] == 0xFF && a.out[i + 1] == 0x00) {
      EXPECT_FALSE(a.out[i + 2] >= 0xD0 && a.out[i + 2] <= 0xD7) << "a stuffed restart marker at " << i;
    }
  }
  Outcome back = run(a.out, 1u << FEAT_Q_DC, {}, false);
  EXPECT_EQ(text(data_of(back.feature[FEAT_Q_DC].get())), text(data_of(doc.get())));
}

// Bytes outside the parsed syntax, in place: the packet is reproduced, an
// unchanged apply too, and the document is the one of the clean picture.
struct Surround {
  const char* name;
  Bytes before_soi, fill_before_app0, between_segments, after_eoi;
};

class CarriedBytes : public ::testing::TestWithParam<Surround> {};

TEST_P(CarriedBytes, StayInPlace) {
  const Surround& c = GetParam();
  const Bytes in = fixture("restart.jpg");
  const size_t app0_len = static_cast<size_t>(in[4] << 8 | in[5]);
  Bytes b = c.before_soi;
  b.insert(b.end(), in.begin(), in.begin() + 2);  // SOI
  b.insert(b.end(), c.fill_before_app0.begin(), c.fill_before_app0.end());
  b.insert(b.end(), in.begin() + 2, in.begin() + static_cast<long>(4 + app0_len));
  b.insert(b.end(), c.between_segments.begin(), c.between_segments.end());
  b.insert(b.end(), in.begin() + static_cast<long>(4 + app0_len), in.end());
  b.insert(b.end(), c.after_eoi.begin(), c.after_eoi.end());
  Outcome o = run(b, 0);
  ASSERT_EQ(o.ret, 0);
  EXPECT_EQ(o.frames, 1);
  EXPECT_EQ(o.out, b);
  for (int f : {FEAT_Q_DCT, FEAT_DQT, FEAT_DHT}) {
    Outcome e = run(b, 1u << f, {}, false);
    ASSERT_NE(e.feature[f], nullptr) << feature_name(f);
    EXPECT_EQ(text(e.feature[f].get()), text(run(in, 1u << f, {}, false).feature[f].get())) << feature_name(f);
    JsonPtr doc = reparse(e.feature[f].get());
    EXPECT_EQ(run(b, 0, slot(f, doc.get())).out, b) << feature_name(f);
  }
}

std::vector<Surround> surrounds() {
  // A second picture and a video stream after EOI (a motion photo), with
  // markers of their own that must not be read.
  Bytes tail = fixture("field.jpg");
  tail.insert(tail.end(), {0x00, 0x00, 0x01, 0xB6, 0xFF, 0xDA, 0x00, 0x08, 0xFF});
  return {
      {"before_soi", {0x00, 0x12, 0xFF}, {}, {}, {}},
      {"fill_bytes", {}, {0xFF, 0xFF, 0xFF}, {0xFF, 0xFF}, {}},
      {"junk_between_segments", {}, {}, {'J', 'U', 'N', 'K', 0xFF, 0x00, 0xFF, 0x01}, {}},
      {"after_eoi", {}, {}, {}, {'J', 'U', 'N', 'K', 0xFF}},
      {"pictures_and_video_after_eoi", {}, {}, {}, tail},
      {"all_at_once", {0xFF, 0xFF}, {0xFF}, {0x55, 0xFF, 0xFF}, {0xFF, 0xD9, 0xFF, 0xD8}},
  };
}

INSTANTIATE_TEST_SUITE_P(Jpeg, CarriedBytes, ::testing::ValuesIn(surrounds()),
                         [](const ::testing::TestParamInfo<Surround>& i) { return std::string(i.param.name); });

// Segments no handler parses (here JPG0 after SOI, DNL after the scan) come
// out whole; a marker whose length does not end at another marker (damaged
// data) is taken alone, and the bytes after it are carried as they are.
TEST(MjpegMarkers, SegmentsWithoutAHandlerKeepTheirPayload) {
  const Bytes in = fixture("restart.jpg");
  const Bytes jpg0 = {0xFF, 0xF0, 0x00, 0x06, 0xFF, 0xD9, 0x12, 0x34};
  const Bytes dnl = {0xFF, 0xDC, 0x00, 0x04, 0x00, 0x10};
  const Bytes fake = {0xFF, 0xDE, 0x7F, 0x00};
  Bytes b(in.begin(), in.begin() + 2);
  b.insert(b.end(), jpg0.begin(), jpg0.end());
  b.insert(b.end(), fake.begin(), fake.end());
  b.insert(b.end(), in.begin() + 2, in.end() - 2);
  b.insert(b.end(), dnl.begin(), dnl.end());
  b.insert(b.end(), in.end() - 2, in.end());
  Outcome o = run(b, 0);
  ASSERT_GE(o.ret, 0);
  EXPECT_EQ(o.frames, 1);
  EXPECT_EQ(o.out, b);
  // Bytes a DQT length counts after its last table stay in the segment.
  Bytes dqt = in;
  size_t at = 2;
  while (at + 4 < dqt.size() && !(dqt[at] == 0xFF && dqt[at + 1] == 0xDB)) at += 2 + (dqt[at + 2] << 8 | dqt[at + 3]);
  ASSERT_LT(at + 4, dqt.size());
  const int len = dqt[at + 2] << 8 | dqt[at + 3];
  dqt[at + 2] = static_cast<uint8_t>((len + 3) >> 8);
  dqt[at + 3] = static_cast<uint8_t>(len + 3);
  dqt.insert(dqt.begin() + static_cast<long>(at + 2 + len), {0x01, 0x02, 0x03});
  Outcome d = run(dqt, 0);
  ASSERT_GE(d.ret, 0);
  EXPECT_EQ(d.out, dqt);
}

TEST(MjpegMarkers, TwoInterlacedFieldsMakeOnePictureWithOneObjectPerField) {
  const Bytes field = fixture("field.jpg");
  Bytes pkt = field;
  pkt.insert(pkt.end(), field.begin(), field.end());
  Outcome o = run(pkt, 0, {}, true, 48, 32);
  ASSERT_GE(o.ret, 0);
  EXPECT_EQ(o.frames, 1);
  EXPECT_EQ(o.out, pkt);

  Outcome e = run(pkt, 1u << FEAT_Q_DC, {}, false, 48, 32);
  ASSERT_EQ(e.frames, 1);
  json_object* scans = json_object_object_get(e.feature[FEAT_Q_DC].get(), "scans");
  ASSERT_NE(scans, nullptr);
  ASSERT_EQ(json_object_array_length(scans), 2u);
  // Change only the second field; the first must come back as it was.
  JsonPtr doc = reparse(e.feature[FEAT_Q_DC].get());
  json_object* second = json_object_array_get_idx(json_object_object_get(doc.get(), "scans"), 1);
  json_object* row0 = at(data_of(second), {0, 0});
  json_object_array_put_idx(row0, 0, json_object_new_int(json_int(json_object_array_get_idx(row0, 0)) + 3));
  Outcome a = run(pkt, 0, slot(FEAT_Q_DC, doc.get()), true, 48, 32);
  ASSERT_GE(a.ret, 0);
  Outcome back = run(a.out, 1u << FEAT_Q_DC, {}, false, 48, 32);
  EXPECT_EQ(text(back.feature[FEAT_Q_DC].get()), text(doc.get()));
  EXPECT_EQ(Bytes(a.out.begin(), a.out.begin() + static_cast<long>(field.size())), field);
}

TEST(MjpegMarkers, FailuresAndEmulatedEoi) {
  using testing_support::LogCapture;
  {
    // An image file (no file position) that holds no JPEG data fails; a
    // container's chunk that holds none is carried over with its frame.
    const Bytes none{1, 2, 3, 0xFF, 0x00, 9};
    LogCapture log;
    Outcome o = run(none, 0x67, {}, true, 0, 0, -1);
    EXPECT_EQ(o.ret, kErrInvalidData);
    EXPECT_EQ(o.frames, 0);
    EXPECT_FALSE(o.rewritten);
    EXPECT_NE(log.all().find("No JPEG data found in image\n"), std::string::npos);
    Outcome c = run(none, 0x67, {}, true, 0, 0, 4096);
    EXPECT_EQ(c.ret, 0);
    EXPECT_EQ(c.frames, 1);
    EXPECT_EQ(c.out, none);
  }
  {
    LogCapture log;
    Bytes in = fixture("restart.jpg");
    ASSERT_GE(in.size(), 2u);
    in.erase(in.end() - 2, in.end());  // no EOI
    Outcome o = run(in, 0);
    EXPECT_GE(o.ret, 0);
    EXPECT_EQ(o.frames, 1);
    EXPECT_EQ(o.out, in);
    EXPECT_NE(log.all().find("EOI missing, emulating\n"), std::string::npos);
  }
}

// Arithmetic-coded frames (SOF9, SOF10 with DAC segments): carried over with
// one warning; their DQT segments can be exported and applied, their scans
// offer no coefficients.
TEST(MjpegMarkers, ArithmeticCodedFramesAreCarriedOverWithEditableTables) {
  using testing_support::LogCapture;
  for (const char* name : {"arith.jpg", "arith_prog.jpg"}) {
    const Bytes in = fixture(name);
    LogCapture quiet;
    {
      LogCapture log;
      Outcome o = run(in, 0);
      ASSERT_EQ(o.ret, 0) << name;
      EXPECT_EQ(o.frames, 1);
      EXPECT_EQ(o.out, in) << name;
      const std::string all = log.all();
      const std::string want = std::string("Arithmetic-coded JPEG (SOF") +
                               (std::string(name) == "arith_prog.jpg" ? "10" : "9") +
                               "): its scans are carried over as they are; q_dct, q_dc and dht cannot be edited";
      EXPECT_NE(all.find(want), std::string::npos) << all;
      EXPECT_EQ(all.find("Arithmetic", all.find("Arithmetic") + 1), std::string::npos) << "one warning";
    }
    Outcome coef = run(in, (1u << FEAT_Q_DCT) | (1u << FEAT_Q_DC), {}, false);
    EXPECT_EQ(coef.ret, 0);
    EXPECT_EQ(coef.feature[FEAT_Q_DCT], nullptr);
    EXPECT_EQ(coef.feature[FEAT_Q_DC], nullptr);

    Outcome e = run(in, 1u << FEAT_DQT, {}, false);
    ASSERT_NE(e.feature[FEAT_DQT], nullptr) << name;
    JsonPtr doc = reparse(e.feature[FEAT_DQT].get());
    EXPECT_EQ(run(in, 0, slot(FEAT_DQT, doc.get())).out, in);
    json_object* t0 = at(json_object_object_get(doc.get(), "data"), {0});
    json_object_array_put_idx(t0, 5, json_object_new_int(json_int(json_object_array_get_idx(t0, 5)) + 7));
    Outcome a = run(in, 0, slot(FEAT_DQT, doc.get()));
    ASSERT_EQ(a.out.size(), in.size());
    size_t diffs = 0;
    for (size_t i = 0; i < in.size(); ++i) diffs += a.out[i] != in[i];
    EXPECT_EQ(diffs, 1u);
    Outcome back = run(a.out, 1u << FEAT_DQT, {}, false);
    EXPECT_EQ(text(back.feature[FEAT_DQT].get()), text(doc.get()));
  }
}

// Predictive frames (lossless SOF3, JPEG-LS): asked for coefficients, they
// say once that they code none, and are replicated; asked for nothing, they
// say nothing.
TEST(MjpegMarkers, PredictiveFramesSayTheyHaveNoCoefficients) {
  using testing_support::LogCapture;
  struct Case {
    const char* name;
    const char* want;
  };
  for (const Case& c : {Case{"lossless.jpg", "Lossless JPEG (SOF3) codes no DCT coefficients"},
                        Case{"jpegls.jpg", "JPEG-LS (SOF55) codes no DCT coefficients"}}) {
    const Bytes in = fixture(c.name);
    for (uint32_t mask : {0u, 1u << FEAT_Q_DCT, 1u << FEAT_Q_DC}) {
      LogCapture log;
      Outcome o = run(in, mask, {}, mask == 0);
      ASSERT_EQ(o.ret, 0) << c.name;
      EXPECT_EQ(o.feature[FEAT_Q_DCT], nullptr);
      EXPECT_EQ(o.feature[FEAT_Q_DC], nullptr);
      if (mask == 0) {
        EXPECT_EQ(o.out, in) << c.name;
      }
      const std::string all = log.all();
      const size_t at = all.find(c.want);
      EXPECT_EQ(at != std::string::npos, mask != 0) << c.name << " mask " << mask << ": " << all;
      if (at != std::string::npos) {
        EXPECT_EQ(all.find(c.want, at + 1), std::string::npos) << "one warning";
      }
    }
  }
}

// Damaged packets: whatever the parser cannot take is carried over as it
// is, so replicate reproduces the packet and an unchanged apply equals it;
// each still gives its frame. Named damages first, then single bits flipped
// all over a few pictures.
struct Damage {
  const char* name;
  const char* file;
  uint8_t marker;  // the damage is at this offset into the first such segment
  size_t offset;
  uint8_t value;
  const char* message;  // logged for it
};

class Damaged : public ::testing::TestWithParam<Damage> {};

size_t segment_at(const Bytes& b, uint8_t marker) {
  for (size_t i = 0; i + 1 < b.size(); ++i)
    if (b[i] == 0xFF && b[i + 1] == marker) return i;
  return b.size();
}

void expect_carried(const Bytes& b, const std::string& what) {
  testing_support::LogCapture quiet;
  Outcome o = run(b, 0);
  ASSERT_EQ(o.ret, 0) << what;
  EXPECT_EQ(o.frames, 1) << what;
  EXPECT_EQ(o.out, b) << what;
  for (int f : {FEAT_Q_DCT, FEAT_Q_DC, FEAT_DQT, FEAT_DHT}) {
    Outcome e = run(b, 1u << f, {}, false);
    ASSERT_EQ(e.ret, 0) << what << " " << feature_name(f);
    ASSERT_EQ(e.frames, 1) << what;
    if (!e.feature[f]) continue;
    JsonPtr doc = reparse(e.feature[f].get());
    Outcome a = run(b, 0, slot(f, doc.get()));
    EXPECT_EQ(a.out, b) << what << " " << feature_name(f);
  }
}

TEST_P(Damaged, IsCarriedOver) {
  const Damage& d = GetParam();
  Bytes b = fixture(d.file);
  const size_t at = segment_at(b, d.marker);
  ASSERT_LT(at + d.offset, b.size());
  b[at + d.offset] = d.value;
  {
    testing_support::LogCapture log;
    Outcome o = run(b, 0);
    EXPECT_EQ(o.out, b);
    EXPECT_NE(log.all().find(d.message), std::string::npos) << log.all();
  }
  expect_carried(b, d.name);
}

INSTANTIATE_TEST_SUITE_P(
    Jpeg, Damaged,
    ::testing::Values(Damage{"sof_no_components", "restart.jpg", 0xC0, 9, 0x00, "segment of marker 0xC0 at byte 158"},
                      Damage{"sof_sampling_zero", "restart.jpg", 0xC0, 11, 0x02, "Invalid sampling factor"},
                      Damage{"dqt_precision", "restart.jpg", 0xDB, 4, 0x20, "dqt: invalid precision"},
                      Damage{"dqt_zero_value", "restart.jpg", 0xDB, 30, 0x00, "dqt: 0 quant value"},
                      Damage{"dht_counts_too_many", "restart.jpg", 0xC4, 6, 0xF0, "huffman table decode error"},
                      Damage{"dht_class", "progressive.jpg", 0xC4, 4, 0x30, "rest of the packet"},
                      Damage{"dri_length", "restart.jpg", 0xDD, 3, 0x05, "marker 0xDD"},
                      Damage{"scan_header_length", "restart.jpg", 0xDA, 3, 0x0B, "decode_sos: invalid len (11)"},
                      Damage{"scan_header_component", "multiscan.jpg", 0xDA, 5, 0x77,
                             "decode_sos: index(119) out of components"},
                      Damage{"scan_data_marker_inside", "restart.jpg", 0xDA, 40, 0xFF, ""},
                      Damage{"scan_restart_marker_lost", "restart.jpg", 0xD1, 1, 0x00, "error y="},
                      Damage{"scan_restart_interval_too_long", "restart.jpg", 0xDD, 5, 0x02, "error y="},
                      Damage{"scan_reads_into_restart_marker", "zeropad.jpg", 0xDA, 18, 0x0A,
                             "restart marker inside the data of an MCU"},
                      Damage{"soi_lost", "restart.jpg", 0xD8, 1, 0x00, ""}),
    [](const ::testing::TestParamInfo<Damage>& i) { return std::string(i.param.name); });

TEST(MjpegDamage, SingleBitFlipsAnywhere) {
  for (const char* name : {"restart.jpg", "progressive.jpg", "zeropad.jpg", "arith.jpg"}) {
    const Bytes in = fixture(name);
    uint32_t seed = 2024;
    for (int k = 0; k < 40; ++k) {
      seed = seed * 1103515245 + 12345;
      const size_t pos = (seed >> 8) % in.size();
      Bytes b = in;
      b[pos] ^= static_cast<uint8_t>(1u << (seed >> 28 & 7));
      expect_carried(b, std::string(name) + " @" + std::to_string(pos));
    }
  }
}

// A cut-short segment is carried over, not completed with the reader's
// zero padding.
TEST(MjpegDamage, CutsInsideSegments) {
  const Bytes in = fixture("restart.jpg");
  for (uint8_t m : {0xDB, 0xC0, 0xC4, 0xDD, 0xDA}) {
    const size_t at = segment_at(in, m);
    for (size_t n = at + 2; n < at + 9; ++n)
      expect_carried(Bytes(in.begin(), in.begin() + static_cast<long>(n)), "cut at " + std::to_string(n));
  }
}

// A scan whose values are not re-coded is carried over whole, whatever the
// decoder made of it: cut short, with bytes after its last MCU, or damaged so
// that decoding fails before a restart marker.
TEST(MjpegMarkers, ScansNotReCodedAreCarriedOverWhole) {
  const Bytes in = fixture("restart.jpg");
  size_t sos = 0;
  for (size_t i = 0; i + 1 < in.size(); ++i)
    if (in[i] == 0xFF && in[i + 1] == 0xDA) sos = i;
  ASSERT_GT(sos, 0u);
  const size_t data = sos + 2 + (in[sos + 2] << 8 | in[sos + 3]);
  const size_t eoi = in.size() - 2;
  Bytes cut(in.begin(), in.begin() + static_cast<long>((data + eoi) / 2));
  Bytes trailing(in.begin(), in.begin() + static_cast<long>(eoi));
  trailing.insert(trailing.end(), {0x12, 0x34, 0x56, 0xFF, 0xD9});
  Bytes damaged = in;
  for (size_t i = data + 2; i < data + 12; ++i) damaged[i] = 0x00;  // AC codes run past position 63
  for (const Bytes* b : {&cut, &trailing, &damaged}) {
    testing_support::LogCapture log;
    Outcome o = run(*b, 0);
    ASSERT_GE(o.ret, 0);
    EXPECT_EQ(o.frames, 1);
    EXPECT_EQ(o.out, *b);
    if (b == &damaged) {
      EXPECT_NE(log.all().find("error count"), std::string::npos);
    }
    // An applied table segment leaves the scan to the direct copy as well.
    Outcome e = run(*b, 1u << FEAT_DQT, {}, false);
    JsonPtr doc = reparse(e.feature[FEAT_DQT].get());
    Outcome a = run(*b, 0, slot(FEAT_DQT, doc.get()));
    EXPECT_EQ(a.out, *b);
  }
}

// Fill bytes before the restart markers of a scan survive its re-coding,
// changed or not.
TEST(MjpegMarkers, FillBytesBeforeRestartMarkersSurviveReCoding) {
  const Bytes plain = fixture("restart.jpg");
  const size_t sos = segment_at(plain, 0xDA);
  Bytes in;
  for (size_t i = 0; i < plain.size(); ++i) {
    if (i > sos && plain[i] == 0xFF && i + 1 < plain.size() && plain[i + 1] >= 0xD0 && plain[i + 1] <= 0xD7)
      in.insert(in.end(), i % 2 ? 1 : 2, 0xFF);
    in.push_back(plain[i]);
  }
  auto fills = [](const Bytes& d) {
    std::string f;
    for (size_t i = 0; i + 1 < d.size(); ++i)
      if (d[i] == 0xFF && d[i + 1] >= 0xD0 && d[i + 1] <= 0xD7) {
        size_t n = 0;
        while (n < i && d[i - 1 - n] == 0xFF) ++n;
        f += static_cast<char>('0' + n);
      }
    return f;
  };
  ASSERT_EQ(fills(in).size(), 5u);
  Outcome e = run(in, 1u << FEAT_Q_DC, {}, false);
  JsonPtr doc = reparse(e.feature[FEAT_Q_DC].get());
  EXPECT_EQ(run(in, 0, slot(FEAT_Q_DC, doc.get())).out, in);
  each_dc(doc.get(), [](json_object* row, size_t c) {
    json_object_array_put_idx(row, c, json_object_new_int(json_int(json_object_array_get_idx(row, c)) / 2));
  });
  Outcome a = run(in, 0, slot(FEAT_Q_DC, doc.get()));
  EXPECT_NE(a.out, in);
  EXPECT_EQ(fills(a.out), fills(in));
}

// ---- scans ------------------------------------------------------------------

TEST(MjpegScans, ZeroDcDifferencesShortenTheScan) {
  const Bytes in = fixture("restart.jpg");
  Outcome e = run(in, 1u << FEAT_Q_DC, {}, false);
  JsonPtr doc = reparse(e.feature[FEAT_Q_DC].get());
  int nonzero = 0;
  each_dc(doc.get(), [&](json_object* row, size_t c) {
    nonzero += json_int(json_object_array_get_idx(row, c)) != 0;
    json_object_array_put_idx(row, c, json_object_new_int(0));
  });
  ASSERT_GT(nonzero, 0);
  Outcome a = run(in, 0, slot(FEAT_Q_DC, doc.get()));
  ASSERT_GE(a.ret, 0);
  EXPECT_LT(a.out.size(), in.size());
  Outcome back = run(a.out, 1u << FEAT_Q_DC, {}, false);
  EXPECT_EQ(text(data_of(back.feature[FEAT_Q_DC].get())), text(data_of(doc.get())));
}

// Edits of one q_dct block, applied and read back.
struct BlockEdit {
  const char* name;
  std::vector<std::pair<int, int>> set;   // position, imported value
  std::vector<std::pair<int, int>> want;  // position, value read back
};

class QdctEdit : public ::testing::TestWithParam<BlockEdit> {};

TEST_P(QdctEdit, IsWrittenAndReadBack) {
  const Bytes in = fixture("field.jpg");
  Outcome e = run(in, 1u << FEAT_Q_DCT, {}, false);
  JsonPtr doc = reparse(e.feature[FEAT_Q_DCT].get());
  json_object* block = at(data_of(doc.get()), {0, 0, 1});
  ASSERT_EQ(json_object_array_length(block), 64u);
  for (auto [pos, v] : GetParam().set)
    json_object_array_put_idx(block, static_cast<size_t>(pos), json_object_new_int(v));
  Outcome a = run(in, 0, slot(FEAT_Q_DCT, doc.get()));
  ASSERT_GE(a.ret, 0);
  Outcome back = run(a.out, 1u << FEAT_Q_DCT, {}, false);
  ASSERT_NE(back.feature[FEAT_Q_DCT], nullptr);
  json_object* got = at(data_of(back.feature[FEAT_Q_DCT].get()), {0, 0, 1});
  for (auto [pos, v] : GetParam().want)
    EXPECT_EQ(json_int(json_object_array_get_idx(got, static_cast<size_t>(pos))), v) << pos;
  // The other blocks are untouched.
  EXPECT_EQ(text(at(data_of(back.feature[FEAT_Q_DCT].get()), {1})), text(at(data_of(doc.get()), {1})));
}

std::vector<BlockEdit> edits() {
  BlockEdit all{"all_63_ac_nonzero", {}, {}};
  for (int i = 1; i < 64; ++i) {
    all.set.push_back({i, i % 2 ? 1 : -1});
    all.want.push_back({i, i % 2 ? 1 : -1});
  }
  return {
      {"past_last_nonzero", {{63, 1}, {40, -2}}, {{63, 1}, {40, -2}}},
      all,
      {"beyond_the_format_clamped",
       {{5, 65537}, {6, -65535}, {7, 1023}, {63, 65536}},
       {{5, 1023}, {6, -1023}, {7, 1023}, {63, 1023}}},
  };
}

INSTANTIATE_TEST_SUITE_P(Jpeg, QdctEdit, ::testing::ValuesIn(edits()),
                         [](const ::testing::TestParamInfo<BlockEdit>& i) { return std::string(i.param.name); });

// Values beyond what the format codes at 8-bit precision (AC levels beyond
// +-1023, DC differences beyond +-2047, integers beyond 32 bits) are written
// as the nearest codable value, with a warning naming where, and counted;
// reals are no coefficient and keep the scan's value.
TEST(MjpegScans, ValuesBeyondTheFormatAreClampedWithAWarning) {
  using testing_support::LogCapture;
  const Bytes in = fixture("field.jpg");
  {
    Outcome e = run(in, 1u << FEAT_Q_DCT, {}, false);
    JsonPtr doc = reparse(e.feature[FEAT_Q_DCT].get());
    json_object* blk = at(data_of(doc.get()), {0, 1, 2});
    const int32_t was4 = json_int(json_object_array_get_idx(blk, 4)),
                  was5 = json_int(json_object_array_get_idx(blk, 5));
    json_object_array_put_idx(blk, 3, json_object_new_int(70000));
    json_object_array_put_idx(blk, 4, json_tokener_parse("1e300"));
    json_object_array_put_idx(blk, 5, json_tokener_parse("-1e300"));
    json_object_array_put_idx(blk, 6, json_tokener_parse("99999999999"));
    json_object_array_put_idx(blk, 0, json_object_new_int(-4000));
    LogCapture log;
    Outcome a = run(in, 0, slot(FEAT_Q_DCT, doc.get()));
    ASSERT_GE(a.ret, 0);
    const std::string all = log.all();
    EXPECT_NE(all.find("q_dct: frame 0, plane 0, row 1, column 2: level 70000 at position 3 is outside "
                       "-1023...1023; writing 1023"),
              std::string::npos)
        << all;
    EXPECT_NE(all.find("level 2147483647 at position 6 is outside -1023...1023; writing 1023"), std::string::npos);
    EXPECT_EQ(all.find("at position 4"), std::string::npos);
    EXPECT_EQ(a.clamped, 3u);
    EXPECT_EQ(a.refused, 2u);
    EXPECT_NE(all.find("q_dct: frame 0, plane 0, row 1, column 2: DC difference -4000 is outside -2047...2047; "
                       "writing -2047"),
              std::string::npos);
    EXPECT_EQ(all.find("huffman code not available"), std::string::npos);
    Outcome back = run(a.out, 1u << FEAT_Q_DCT, {}, false);
    json_object* got = at(data_of(back.feature[FEAT_Q_DCT].get()), {0, 1, 2});
    const int want[] = {-2047, 1023, was4, was5, 1023};
    for (int i : {0, 3, 4, 5, 6})
      EXPECT_EQ(json_int(json_object_array_get_idx(got, static_cast<size_t>(i))), want[i == 0 ? 0 : i - 2]) << i;
  }
  {
    // Every block out of range: the first eight are named, the rest summed up.
    Outcome e = run(in, 1u << FEAT_Q_DC, {}, false);
    JsonPtr doc = reparse(e.feature[FEAT_Q_DC].get());
    int n = 0;
    each_dc(doc.get(), [&](json_object* row, size_t c) {
      json_object_array_put_idx(row, c, json_object_new_int(-9000));
      ++n;
    });
    LogCapture log;
    Outcome a = run(in, 0, slot(FEAT_Q_DC, doc.get()));
    ASSERT_GE(a.ret, 0);
    EXPECT_EQ(a.clamped, static_cast<uint64_t>(n));
    const std::string all = log.all();
    size_t named = 0;
    for (size_t p = all.find("is outside -2047...2047"); p != std::string::npos; p = all.find("is outside", p + 1))
      ++named;
    EXPECT_EQ(named, 8u);
    EXPECT_NE(all.find("q_dc: frame 0: " + std::to_string(n - 8) + " more values were outside the range"),
              std::string::npos);
    Outcome back = run(a.out, 1u << FEAT_Q_DC, {}, false);
    each_dc(back.feature[FEAT_Q_DC].get(),
            [](json_object* row, size_t c) { EXPECT_EQ(json_int(json_object_array_get_idx(row, c)), -2047); });
  }
}

// ---- values the tables cannot code ------------------------------------------

// Counts the DHT segments of a packet before its first SOS, between scans
// and after its last one: "D" for a DHT, "S" for a scan.
std::string segments(const Bytes& d) {
  std::string s;
  for (size_t i = 2; i + 3 < d.size();) {
    if (d[i] != 0xFF) {
      ++i;
      continue;
    }
    const uint8_t c = d[i + 1];
    if (c == 0x00 || c == 0xFF || (c >= 0xD0 && c <= 0xD9)) {
      i += c == 0xFF ? 1 : 2;
      continue;
    }
    if (c == 0xC4) s += 'D';
    if (c == 0xDA) s += 'S';
    i += 2 + static_cast<size_t>(d[i + 2] << 8 | d[i + 3]);
  }
  return s;
}

struct Recode {
  const char* name;
  int feature;
  void (*edit)(json_object* scan);  // changes the exported scan object
};

// Calls fn(block list, plane, index of the block in the plane) on every q_dct block.
template <class Fn>
void each_block(json_object* data, Fn fn) {
  for (size_t p = 0; p < json_object_array_length(data); ++p) {
    json_object* rows = json_object_array_get_idx(data, p);
    int n = 0;
    for (size_t r = 0; r < json_object_array_length(rows); ++r) {
      json_object* row = json_object_array_get_idx(rows, r);
      for (size_t c = 0; c < json_object_array_length(row); ++c) fn(json_object_array_get_idx(row, c), p, n++);
    }
  }
}

const Recode kRecodes[] = {
    {"ac_levels_of_every_size_and_run", FEAT_Q_DCT,
     [](json_object* scan) {
       each_block(data_of(scan), [](json_object* b, size_t p, int n) {
         for (int j = 1; j < 64; j += 1 + (n + static_cast<int>(p)) % 5)
           json_object_array_put_idx(b, static_cast<size_t>(j), json_object_new_int(((j * 37 + n) % 2047) - 1023));
       });
     }},
    {"one_level_at_position_63", FEAT_Q_DCT,
     [](json_object* scan) {
       json_object_array_put_idx(at(data_of(scan), {0, 0, 1}), 63, json_object_new_int(-1));
     }},
    {"dc_categories_the_luma_table_lacks", FEAT_Q_DC,
     [](json_object* scan) {
       each_dc(scan, [](json_object* row, size_t c) {
         json_object_array_put_idx(row, c, json_object_new_int(static_cast<int>(c * 300) - 2047));
       });
     }},
    {"dc_and_ac_together", FEAT_Q_DCT,
     [](json_object* scan) {
       each_block(data_of(scan), [](json_object* b, size_t, int n) {
         json_object_array_put_idx(b, 0, json_object_new_int(n % 2 ? 2047 : -2047));
         json_object_array_put_idx(b, 2, json_object_new_int(n));
       });
     }},
};

class TablesRebuilt : public ::testing::TestWithParam<Recode> {};

// narrow.jpg has tables fitted to a flat picture (luma DC codes only
// category 0, the AC tables only end of block) and a restart marker after
// every MCU: edited values get tables built for the scan, in a DHT segment
// ahead of it, and read back exactly.
TEST_P(TablesRebuilt, EditedValuesReadBackExactly) {
  using testing_support::LogCapture;
  const Recode& r = GetParam();
  const Bytes in = fixture("narrow.jpg");
  ASSERT_EQ(segments(in), "DDDDS");
  Outcome e = run(in, 1u << r.feature, {}, false);
  JsonPtr doc = reparse(e.feature[r.feature].get());
  r.edit(doc.get());
  LogCapture log;
  Outcome a = run(in, 0, slot(r.feature, doc.get()));
  ASSERT_GE(a.ret, 0);
  EXPECT_EQ(log.all().find("huffman code not available"), std::string::npos);
  EXPECT_NE(log.all().find("are written ahead of it"), std::string::npos);
  // Nothing later in the packet relies on the replaced tables: no re-statement.
  EXPECT_EQ(segments(a.out), "DDDDDS");
  Outcome back = run(a.out, 1u << r.feature, {}, false);
  ASSERT_GE(back.ret, 0);
  EXPECT_EQ(text(data_of(back.feature[r.feature].get())), text(data_of(doc.get())));
  // The restart markers are all there, in order.
  std::string rst;
  for (size_t i = 0; i + 1 < a.out.size(); ++i)
    if (a.out[i] == 0xFF && a.out[i + 1] >= 0xD0 && a.out[i + 1] <= 0xD7)
      rst += static_cast<char>('0' + (a.out[i + 1] & 7));
  EXPECT_EQ(rst, "012");
}

INSTANTIATE_TEST_SUITE_P(Jpeg, TablesRebuilt, ::testing::ValuesIn(kRecodes),
                         [](const ::testing::TestParamInfo<Recode>& i) { return std::string(i.param.name); });

// A Motion JPEG stream whose later packets carry no DHT segment and read the
// tables an earlier packet defined: a packet re-coded with rebuilt tables
// ends with a DHT segment re-stating them, so the next packet decodes as
// before (here through the same decoder, as a player would).
TEST(MjpegScans, TablesLaterPacketsReadAreRestatedAtTheEnd) {
  const Bytes narrow = fixture("narrow.jpg");
  Bytes bare;  // narrow.jpg without its DHT segments
  for (size_t i = 0; i < narrow.size();) {
    if (narrow[i] == 0xFF && narrow[i + 1] == 0xC4) {
      i += 2 + static_cast<size_t>(narrow[i + 2] << 8 | narrow[i + 3]);
      continue;
    }
    bare.push_back(narrow[i++]);
  }
  Outcome e = run(narrow, 1u << FEAT_Q_DCT, {}, false);
  JsonPtr doc = reparse(e.feature[FEAT_Q_DCT].get());
  json_object_array_put_idx(at(data_of(doc.get()), {0, 1, 3}), 9, json_object_new_int(5));
  // Packets narrow, bare (edited), bare through one decoder.
  auto stream = [&](const std::vector<Bytes>& pkts, uint64_t exp, json_object* edit_second) {
    const std::unique_ptr<Imports> im = read_imports(slot(FEAT_Q_DCT, edit_second));
    const FeatureSet edit = edit_second ? FeatureSet{FEAT_Q_DCT} : FeatureSet{};
    const testing_support::DecodeResult r = testing_support::decode(
        {.codec = "mjpeg", .masks = {FeatureSet::from_bits(exp), edit, edit, true}, .imports = {{}, im->values}}, pkts);
    EXPECT_GE(r.opened, 0);
    std::vector<Bytes> out;
    std::vector<JsonPtr> objs;
    for (size_t k = 0; k < r.returns.size(); ++k) {
      EXPECT_GE(r.returns[k], 0) << k;
      out.push_back(r.rewritten[k].value_or(Bytes{}));
    }
    if (exp)
      for (const FeatureFrame& fr : r.frames) objs.emplace_back(as_json(*fr.values[FEAT_Q_DCT], FEAT_Q_DCT));
    return std::make_pair(out, std::move(objs));
  };
  auto [out, unused] = stream({narrow, bare, bare}, 0, doc.get());
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0], narrow);
  EXPECT_EQ(segments(out[1]), "DSD");
  EXPECT_EQ(out[2], bare);
  auto [again, objs] = stream(out, 1u << FEAT_Q_DCT, nullptr);
  ASSERT_EQ(objs.size(), 3u);
  EXPECT_EQ(text(data_of(objs[1].get())), text(data_of(doc.get())));
  EXPECT_EQ(text(data_of(objs[2].get())), text(data_of(e.feature[FEAT_Q_DCT].get())));
}

// Two fields in one packet, the second without DHT segments (it reads the
// tables the first defined): a rebuild in the first field's scan is
// followed by a DHT segment re-stating the tables, so the second field reads
// as before.
TEST(MjpegScans, TablesALaterScanReadsAreRestatedAfterTheScan) {
  const Bytes narrow = fixture("narrow.jpg");
  Bytes second;
  for (size_t i = 0; i < narrow.size();) {
    if (narrow[i] == 0xFF && narrow[i + 1] == 0xC4) {
      i += 2 + static_cast<size_t>(narrow[i + 2] << 8 | narrow[i + 3]);
      continue;
    }
    second.push_back(narrow[i++]);
  }
  Bytes pkt = narrow;
  pkt.insert(pkt.end(), second.begin(), second.end());
  Outcome e = run(pkt, 1u << FEAT_Q_DCT, {}, false, 64, 32);
  ASSERT_EQ(e.frames, 1);
  JsonPtr doc = reparse(e.feature[FEAT_Q_DCT].get());
  json_object* first = json_object_array_get_idx(json_object_object_get(doc.get(), "scans"), 0);
  json_object_array_put_idx(at(data_of(first), {0, 0, 0}), 1, json_object_new_int(-300));
  json_object_array_put_idx(at(data_of(first), {1, 0, 0}), 0, json_object_new_int(77));
  Outcome a = run(pkt, 0, slot(FEAT_Q_DCT, doc.get()), true, 64, 32);
  ASSERT_GE(a.ret, 0);
  EXPECT_EQ(segments(a.out), "DDDDDSDS");
  Outcome back = run(a.out, 1u << FEAT_Q_DCT, {}, false, 64, 32);
  ASSERT_EQ(back.frames, 1);
  for (size_t f = 0; f < 2; ++f) {
    auto field = [f](json_object* o) {
      return data_of(json_object_array_get_idx(json_object_object_get(o, "scans"), f));
    };
    EXPECT_EQ(text(field(back.feature[FEAT_Q_DCT].get())), text(field(doc.get()))) << "field " << f;
  }
  // The second field is carried over as it was.
  EXPECT_TRUE(std::equal(second.begin(), second.end(), a.out.end() - static_cast<long>(second.size())));
}

TEST(MjpegScans, SeveralSequentialScansKeepOneObjectEach) {
  const Bytes in = fixture("multiscan.jpg");
  Outcome e = run(in, 1u << FEAT_Q_DC, {}, false);
  json_object* scans = json_object_object_get(e.feature[FEAT_Q_DC].get(), "scans");
  ASSERT_NE(scans, nullptr);
  ASSERT_EQ(json_object_array_length(scans), 3u);
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(json_object_array_length(data_of(json_object_array_get_idx(scans, i))), 1u);
  JsonPtr doc = reparse(e.feature[FEAT_Q_DC].get());
  json_object* row = at(data_of(json_object_array_get_idx(json_object_object_get(doc.get(), "scans"), 1)), {0, 0});
  json_object_array_put_idx(row, 0, json_object_new_int(json_int(json_object_array_get_idx(row, 0)) - 5));
  Outcome a = run(in, 0, slot(FEAT_Q_DC, doc.get()));
  ASSERT_GE(a.ret, 0);
  Outcome back = run(a.out, 1u << FEAT_Q_DC, {}, false);
  EXPECT_EQ(text(back.feature[FEAT_Q_DC].get()), text(doc.get()));
}

// q_dct exported together with q_dc keeps q_dc's layout: q_dc's limit keys,
// and a row is one line holding its blocks.
TEST(MjpegScans, QdctWithQdcKeepsTheQdcLayout) {
  const Bytes in = fixture("restart.jpg");
  Outcome e = run(in, 1u << FEAT_Q_DCT | 1u << FEAT_Q_DC, {}, false);
  ASSERT_NE(e.feature[FEAT_Q_DCT], nullptr);
  EXPECT_EQ(e.feature[FEAT_Q_DC], nullptr);
  json_object* v = e.feature[FEAT_Q_DCT].get();
  EXPECT_NE(json_object_object_get(v, "luma_max"), nullptr);
  EXPECT_EQ(json_object_object_get(v, "dc_luma_max"), nullptr);
  EXPECT_EQ(json_object_array_length(at(data_of(v), {0, 0, 0})), 64u);
  // The printed rows: "[ [ ..64 levels.. ], [ ... ] ]" on one line.
  const testing_support::DecodeResult r =
      testing_support::decode({.codec = "mjpeg", .masks = {{FEAT_Q_DCT, FEAT_Q_DC}}, .drain = false}, {in});
  ASSERT_GE(r.opened, 0);
  ASSERT_GE(r.returns[0], 0);
  ASSERT_FALSE(r.frames.empty());
  const FeatureFrame& fr = r.frames[0];
  ASSERT_NE(fr.values[FEAT_Q_DCT], nullptr);
  DocumentWriter w;
  w.feature(*fr.values[FEAT_Q_DCT], schema::Family::Jpeg, FEAT_Q_DCT, 0);
  const std::string text(w.text());
  EXPECT_NE(text.find("\"data\":[\n    [\n      [ [ "), std::string::npos) << text.substr(0, 200);
}

TEST(MjpegScans, ProgressiveScansListNullForAcScans) {
  const Bytes in = fixture("progressive.jpg");
  std::string want;  // 'd' for a DC scan, 'a' for an AC scan, from the scan headers
  for (size_t i = 0; i + 1 < in.size(); ++i) {
    if (in[i] != 0xFF || in[i + 1] != 0xDA) continue;
    const int ns = in[i + 4];
    want += in[i + 5 + 2 * ns] == 0 ? 'd' : 'a';
  }
  ASSERT_NE(want.find('a'), std::string::npos);
  Outcome e = run(in, 1u << FEAT_Q_DC, {}, false);
  json_object* scans = json_object_object_get(e.feature[FEAT_Q_DC].get(), "scans");
  ASSERT_NE(scans, nullptr);
  std::string got;
  for (size_t i = 0; i < json_object_array_length(scans); ++i) got += json_object_array_get_idx(scans, i) ? 'd' : 'a';
  EXPECT_EQ(got, want);
}

// ---- tables -----------------------------------------------------------------

TEST(MjpegTables, EveryDhtSegmentKeepsItsOwnTables) {
  const Bytes in = fixture("progressive.jpg");
  int segments = 0, tables = 0;
  size_t last_seg = 0;
  for (size_t i = 0; i + 4 < in.size(); ++i) {
    if (in[i] != 0xFF || in[i + 1] != 0xC4) continue;
    ++segments;
    last_seg = i;
    const size_t len = static_cast<size_t>(in[i + 2] << 8 | in[i + 3]);
    for (size_t p = i + 4; p < i + 2 + len;) {
      int m = 0;
      for (int l = 0; l < 16; ++l) m += in[p + 1 + static_cast<size_t>(l)];
      p += 17 + static_cast<size_t>(m);
      ++tables;
    }
  }
  ASSERT_GT(segments, 1);
  Outcome e = run(in, 1u << FEAT_DHT, {}, false);
  json_object* list = json_object_object_get(e.feature[FEAT_DHT].get(), "tables");
  ASSERT_EQ(static_cast<int>(json_object_array_length(list)), tables);

  // Swap two symbols of one length in the last table: only that segment's
  // bytes change, and its length stays.
  JsonPtr doc = reparse(e.feature[FEAT_DHT].get());
  json_object* last =
      json_object_array_get_idx(json_object_object_get(doc.get(), "tables"), static_cast<size_t>(tables - 1));
  json_object* bits = json_object_object_get(last, "bits");
  json_object* lst = nullptr;
  for (size_t l = 0; l < 16 && !lst; ++l)
    if (json_object_array_length(json_object_array_get_idx(bits, l)) >= 2) lst = json_object_array_get_idx(bits, l);
  ASSERT_NE(lst, nullptr);
  const int s0 = json_int(json_object_array_get_idx(lst, 0)), s1 = json_int(json_object_array_get_idx(lst, 1));
  json_object_array_put_idx(lst, 0, json_object_new_int(s1));
  json_object_array_put_idx(lst, 1, json_object_new_int(s0));
  Outcome a = run(in, 0, slot(FEAT_DHT, doc.get()));
  ASSERT_GE(a.ret, 0);
  ASSERT_EQ(a.out.size(), in.size());
  EXPECT_TRUE(std::equal(in.begin(), in.begin() + static_cast<long>(last_seg), a.out.begin()));
  EXPECT_NE(a.out, in);
  Outcome back = run(a.out, 1u << FEAT_DHT, {}, false);
  EXPECT_EQ(text(back.feature[FEAT_DHT].get()), text(doc.get()));
}

// An invalid table in the document fails the packet, naming the frame, the
// table and what is wrong.
TEST(MjpegTables, InvalidImportedTablesAreNamed) {
  using testing_support::LogCapture;
  const Bytes in = fixture("restart.jpg");
  Outcome e = run(in, 1u << FEAT_DHT, {}, false);
  struct Case {
    const char* json;  // replaces table `table` of the document
    const char* why;
    size_t table = 1;
  } cases[] = {
      {R"({"class":0,"index":1,"bits":[[0,1,2],[],[],[],[],[],[],[],[],[],[],[],[],[],[],[]]})",
       "table 1 (class 0, index 1) of the document: over-full code space: 3 codes of length 1 where 2 fit"},
      {R"({"class":2,"index":1,"bits":[[],[],[],[],[],[],[],[],[],[],[],[],[],[],[],[]]})",
       "table 1 (class 2, index 1) of the document: class 2 is neither 0"},
      {R"({"class":1,"index":4,"bits":[[],[],[],[],[],[],[],[],[],[],[],[],[],[],[],[]]})",
       "(class 1, index 4) of the document: index 4 is outside 0...3"},
      {R"({"class":0,"index":1,"bits":[[],[300],[],[],[],[],[],[],[],[],[],[],[],[],[],[]]})",
       "symbol 300 of length 2 is no byte value"},
      // Symbols without a value are the segment's at their place; past its
      // last symbol there is none.
      {R"({"class":0,"index":0,"bits":[[],[0,1,2],[3],[4],[5],[6],[7],[8],[9],[10],[11],[null,null],[],[],[],[]]})",
       "symbol 12 of length 12 has no value, and the segment has none there", 0},
  };
  for (const Case& c : cases) {
    JsonPtr doc = reparse(e.feature[FEAT_DHT].get());
    json_object_array_put_idx(json_object_object_get(doc.get(), "tables"), c.table, json_tokener_parse(c.json));
    LogCapture log;
    Outcome a = run(in, 0, slot(FEAT_DHT, doc.get()));
    EXPECT_EQ(a.ret, kErrInvalidData) << c.json;
    EXPECT_FALSE(a.rewritten);
    EXPECT_NE(log.all().find(std::string("dht: frame 0, ")), std::string::npos) << log.all();
    EXPECT_NE(log.all().find(c.why), std::string::npos) << log.all();
  }
}

// What the document gives no usable value for keeps the stream's own value
// there, wherever the document's shape differs from the picture's: the one
// real edit of each document (made before the damage) lands exactly, and
// nothing else changes.
TEST(MjpegImport, ElementsWithoutAValueKeepTheStreamsValues) {
  const Bytes in = fixture("restart.jpg");
  using Edit = void (*)(json_object * value);
  auto block = [](json_object* v, int p, int r, int c) { return at(data_of(v), {p, r, c}); };
  auto set = [](json_object* list, int i, json_object* x) {
    json_object_array_put_idx(list, static_cast<size_t>(i), x);
  };
  struct Case {
    const char* name;
    int feature;
    Edit damage;
  };
  static json_object* (*const blk)(json_object*, int, int, int) = +block;
  static void (*const put)(json_object*, int, json_object*) = +set;
  const Case cases[] = {
      {"q_dct row shorter than the picture's", FEAT_Q_DCT,
       [](json_object* v) {
         json_object* row = at(data_of(v), {0, 0});
         json_object_array_del_idx(row, json_object_array_length(row) - 1, 1);
       }},
      {"q_dct grid larger than the picture's", FEAT_Q_DCT,
       [](json_object* v) {
         json_object_array_add(at(data_of(v), {0, 0}), json_tokener_parse("[7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,"
                                                                          "7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,"
                                                                          "7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,"
                                                                          "7,7,7,7]"));
         json_object_array_add(at(data_of(v), {2}), json_tokener_parse("[null,null,null,null]"));
         json_object_array_add(data_of(v), json_tokener_parse("[[null]]"));
       }},
      {"q_dct null block, plane missing, row no list", FEAT_Q_DCT,
       [](json_object* v) {
         put(at(data_of(v), {0, 0}), 1, nullptr);
         json_object_array_del_idx(data_of(v), 2, 1);
         put(at(data_of(v), {1}), 0, json_object_new_string("x"));
       }},
      {"q_dct nulls and refused numbers inside a block", FEAT_Q_DCT,
       [](json_object* v) {
         json_object* b = blk(v, 0, 0, 0);
         put(b, 0, nullptr);
         int done = 0;
         json_object* (*const bad[])() = {
             []() -> json_object* { return nullptr; }, [] { return json_object_new_string("3"); },
             [] { return json_tokener_parse("1.5"); }, [] { return json_object_new_boolean(1); }};
         for (int j = 1; j < 64 && done < 4; ++j)
           if (json_int(json_object_array_get_idx(b, static_cast<size_t>(j))) != 0) put(b, j, bad[done++]());
         ASSERT_EQ(done, 4);
       }},
      {"q_dc nulls, short row, refused numbers", FEAT_Q_DC,
       [](json_object* v) {
         json_object* row = at(data_of(v), {0, 0});
         put(row, 0, nullptr);
         put(row, 1, json_object_new_string("3"));
         put(row, 2, json_tokener_parse("2.5"));
         json_object* chroma = at(data_of(v), {1, 0});
         json_object_array_del_idx(chroma, json_object_array_length(chroma) - 1, 1);
       }},
      {"dqt null and refused entries, a short table", FEAT_DQT,
       [](json_object* v) {
         json_object* t0 = at(json_object_object_get(v, "data"), {0});
         put(t0, 5, nullptr);
         put(t0, 6, json_object_new_string("x"));
         json_object* t1 = at(json_object_object_get(v, "data"), {1});
         json_object_array_del_idx(t1, 63, 1);
       }},
      {"dht null table, class as a string, null symbol, 15 length lists", FEAT_DHT,
       [](json_object* v) {
         json_object* tables = json_object_object_get(v, "tables");
         put(tables, 0, nullptr);
         json_object_object_add(json_object_array_get_idx(tables, 1), "class", json_object_new_string("0"));
         json_object* bits = json_object_object_get(json_object_array_get_idx(tables, 2), "bits");
         for (size_t l = 0; l < 16; ++l) {
           json_object* lst = json_object_array_get_idx(bits, l);
           if (json_object_array_length(lst)) {
             put(lst, 0, nullptr);
             break;
           }
         }
         json_object_array_del_idx(json_object_object_get(json_object_array_get_idx(tables, 3), "bits"), 15, 1);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome e = run(in, 1u << c.feature, {}, false);
    ASSERT_NE(e.feature[c.feature], nullptr);
    JsonPtr want = reparse(e.feature[c.feature].get());
    // The real edit: the DC difference of the block at plane 0, row 1,
    // column 0, or entry 63 of quantisation table 0; none for dht.
    if (c.feature == FEAT_Q_DCT) {
      json_object* b = blk(want.get(), 0, 1, 0);
      put(b, 0, json_object_new_int(json_int(json_object_array_get_idx(b, 0)) + 1));
    } else if (c.feature == FEAT_Q_DC) {
      json_object* row = at(data_of(want.get()), {0, 1});
      put(row, 0, json_object_new_int(json_int(json_object_array_get_idx(row, 0)) + 1));
    } else if (c.feature == FEAT_DQT) {
      json_object* t0 = at(json_object_object_get(want.get(), "data"), {0});
      put(t0, 63, json_object_new_int(json_int(json_object_array_get_idx(t0, 63)) - 1));
    }
    JsonPtr doc = reparse(want.get());
    c.damage(doc.get());
    Outcome a = run(in, 0, slot(c.feature, doc.get()));
    ASSERT_GE(a.ret, 0);
    EXPECT_EQ(a.clamped, 0u);
    if (c.feature == FEAT_DHT) {
      EXPECT_EQ(a.out, in);
      continue;
    }
    EXPECT_NE(a.out, in);
    Outcome back = run(a.out, 1u << c.feature, {}, false);
    EXPECT_EQ(text(back.feature[c.feature].get()), text(want.get()));
  }
}

// A DQT segment that ends in a 0 value fails its packet; the table exported
// holds the entries read, and no value for those after.
TEST(MjpegTables, DamagedDqtExportsTheEntriesRead) {
  Bytes in = fixture("narrow.jpg");
  size_t dqt = 0;
  while (dqt + 1 < in.size() && !(in[dqt] == 0xFF && in[dqt + 1] == 0xDB)) ++dqt;
  ASSERT_LT(dqt + 15, in.size());
  in[dqt + 5 + 10] = 0;  // entry 10 of the first table
  Outcome e = run(in, 1u << FEAT_DQT, {}, false);
  ASSERT_NE(e.feature[FEAT_DQT], nullptr);
  json_object* t0 = at(json_object_object_get(e.feature[FEAT_DQT].get(), "data"), {0});
  ASSERT_EQ(json_object_array_length(t0), 64u);
  EXPECT_EQ(json_int(json_object_array_get_idx(t0, 10)), 0);
  EXPECT_GT(json_int(json_object_array_get_idx(t0, 9)), 0);
  for (size_t i = 11; i < 64; ++i) EXPECT_EQ(json_object_array_get_idx(t0, i), nullptr) << i;
}

TEST(MjpegTables, DqtValuesOutsideTheirFieldAreClamped) {
  using testing_support::LogCapture;
  const Bytes in = fixture("restart.jpg");
  Outcome e = run(in, 1u << FEAT_DQT, {}, false);
  JsonPtr doc = reparse(e.feature[FEAT_DQT].get());
  json_object* t0 = at(json_object_object_get(doc.get(), "data"), {0});
  ASSERT_EQ(json_object_array_length(t0), 64u);
  json_object_array_put_idx(t0, 0, json_object_new_int(300));
  json_object_array_put_idx(t0, 1, json_object_new_int(0));
  LogCapture log;
  Outcome a = run(in, 0, slot(FEAT_DQT, doc.get()));
  ASSERT_GE(a.ret, 0);
  EXPECT_NE(log.all().find("value 300 is outside 1...255; writing 255"), std::string::npos);
  EXPECT_NE(log.all().find("value 0 is outside 1...255; writing 1"), std::string::npos);
  ASSERT_EQ(a.out.size(), in.size());
  Outcome back = run(a.out, 1u << FEAT_DQT, {}, false);
  json_object* b0 = at(json_object_object_get(back.feature[FEAT_DQT].get(), "data"), {0});
  EXPECT_EQ(json_int(json_object_array_get_idx(b0, 0)), 255);
  EXPECT_EQ(json_int(json_object_array_get_idx(b0, 1)), 1);
}

}  // namespace
}  // namespace zarvo
