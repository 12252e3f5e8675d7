// Fuzz target: the indexing apply reader against json-c reading the whole
// document: what both take, they must hand the packets alike; a difference
// aborts.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "codec/glitch/features.h"
#include "codec/packet.h"
#include "frontend/apply_index.h"
#include "frontend/document_shape.h"
#include "frontend/json_scan.h"
#include "fuzz_input_file.h"
#include "tests/support/json_c_document.h"
#include "util/error.h"
#include "util/log.h"

namespace {

[[noreturn]] void mismatch(const char* what) {
  std::fprintf(stderr, "apply_index_fuzzer: %s\n", what);
  std::abort();
}

// Whether json-c holds a real anywhere in `o`. The typed reader refuses a
// real where an integer belongs; json-c prints some reals as integers ("0e"
// reads as the real 0 and prints as 0), so its print is no oracle for them.
bool holds_real(json_object* o) {
  switch (json_object_get_type(o)) {
    case json_type_double:
      return true;
    case json_type_array:
      for (size_t i = 0; i < json_object_array_length(o); ++i)
        if (holds_real(json_object_array_get_idx(o, i))) return true;
      return false;
    case json_type_object: {
      json_object_object_foreach(o, key, value) {
        (void)key;
        if (holds_real(value)) return true;
      }
      return false;
    }
    default:
      return false;
  }
}

// What the shape check learns from json-c's objects of an entry (how it read
// them before it read the typed reader's view): the oracle for EntrySeen.
json_object* member(json_object* o, const char* key) {
  json_object* v = nullptr;
  if (!json_object_is_type(o, json_type_object) || !json_object_object_get_ex(o, key, &v)) return nullptr;
  return v;
}
json_object* element(json_object* a, size_t i) {
  if (!json_object_is_type(a, json_type_array) || i >= json_object_array_length(a)) return nullptr;
  return json_object_array_get_idx(a, i);
}
zarvo::GridSeen grid_of(json_object* rows) {
  zarvo::GridSeen g;
  if (!json_object_is_type(rows, json_type_array)) return g;
  g.list = true;
  g.rows = static_cast<int64_t>(json_object_array_length(rows));
  for (int64_t r = 0; r < g.rows && g.cols < 0; ++r) {
    json_object* row = json_object_array_get_idx(rows, static_cast<size_t>(r));
    if (json_object_is_type(row, json_type_array)) g.cols = static_cast<int64_t>(json_object_array_length(row));
  }
  return g;
}
zarvo::EntrySeen seen_of(json_object* const* slots) {
  zarvo::EntrySeen e;
  for (int f = 0; f < zarvo::FEAT_COUNT; ++f)
    if (slots[f]) e.features |= 1u << f;
  json_object* plane = element(member(member(slots[zarvo::FEAT_INFO], "mb_type"), "data"), 0);
  e.info = grid_of(plane);
  for (int64_t r = 0; r < e.info.rows && e.mb_type_length < 0; ++r) {
    json_object* row = json_object_array_get_idx(plane, static_cast<size_t>(r));
    const size_t c = json_object_is_type(row, json_type_array) ? json_object_array_length(row) : 0;
    for (size_t k = 0; k < c && e.mb_type_length < 0; ++k) {
      json_object* v = json_object_array_get_idx(row, k);
      if (json_object_is_type(v, json_type_string)) e.mb_type_length = json_object_get_string_len(v);
    }
  }
  json_object* q_dct = slots[zarvo::FEAT_Q_DCT];
  e.q_dct_limits = member(q_dct, "luma_max") || member(q_dct, "dc_luma_max") || member(q_dct, "ac_luma_max") ||
                   member(q_dct, "scans");
  e.q_dct_data = member(q_dct, "data") != nullptr;
  e.q_dct = grid_of(element(member(q_dct, "data"), 0));
  e.q_dc = grid_of(element(member(slots[zarvo::FEAT_Q_DC], "data"), 0));
  json_object* mv = slots[zarvo::FEAT_MV];
  e.mv_object = json_object_is_type(mv, json_type_object);
  e.forward = grid_of(member(mv, "forward"));
  e.backward = grid_of(member(mv, "backward"));
  return e;
}
bool same_shape(const zarvo::EntrySeen& a, const zarvo::EntrySeen& b) {
  zarvo::EntryShape x, y;
  x.merge(a);
  y.merge(b);
  return x.family == y.family && x.cols == y.cols && x.rows == y.rows && x.blocks == y.blocks &&
         x.features == y.features;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zarvo::log_set_level(zarvo::kLogQuiet);
  FuzzInputFile file(data, size);
  if (!file.ok()) return 0;
  const std::string text(reinterpret_cast<const char*>(data), size);

  zarvo::testing_support::JsonCDocument whole;
  std::string whole_err;
  const int whole_ret = whole.parse(text, "fuzz.json", &whole_err);

  zarvo::ApplyIndex index;
  std::string index_err;
  const int index_ret = index.load(file.path(), &index_err);
  if (index_ret < 0) {
    // Where json-c takes a text the reader refuses, the reader departs from
    // it on purpose (json_scan_fuzzer checks the descriptions).
    if (index_ret != zarvo::kErrInvalidData) mismatch("load fails other than as a parse error");
    if (whole_ret == 0) {
      const zarvo::DocumentIndex idx = zarvo::scan_document(text);
      if (idx.error != zarvo::ScanError::TrailingText && !idx.ended_in_comment) mismatch("load results differ");
    }
    return 0;
  }
  // A byte-order mark, which json-c refuses, is skipped by the reader.
  if (whole_ret < 0 && text.compare(0, 3, "\xEF\xBB\xBF") == 0) return 0;
  if (whole_ret < 0) mismatch("the reader takes what json-c refuses");
  if (index.stream_count() != whole.stream_count()) mismatch("stream counts differ");
  // The entries also go through the document's shape check, as in a run.
  zarvo::ShapeCheck shapes;
  shapes.add_stream(true, zarvo::CodecID::MJPEG, "mjpeg", 0x67, 0, 0);
  shapes.add_stream(true, zarvo::CodecID::MPEG2VIDEO, "mpeg2video", 0x9b, 64, 48);
  shapes.add_stream(true, zarvo::CodecID::MPEG4, "mpeg4", 0x09, 0, 0);
  // Streams 0 to 2 read their entries typed (each in its family's schema);
  // stream 3 is read by nobody and only looked at for its shape. json-c's
  // side reads json-c's print of the entry it found, so that both sides agree
  // when the index hands every packet the entry json-c finds for it.
  const zarvo::schema::Family families[3] = {zarvo::schema::Family::Jpeg, zarvo::schema::Family::Mpeg12,
                                             zarvo::schema::Family::Mpeg4};
  for (int s = 0; s < 3; ++s) index.set_reading(s, families[s], zarvo::FeatureSet::all());
  zarvo::CodedPacket a, b;
  for (int i = 0; i < 48; ++i) {
    const int s = i % 4;
    a.stream_index = b.stream_index = s;
    const zarvo::schema::Family family = s < 3 ? families[s] : zarvo::schema::Family::Mpeg12;
    zarvo::EntrySeen seen;
    if (index.fill_packet(a, &seen) < 0) mismatch("an indexed entry does not read");
    json_object* entry = whole.fill_packet(b, family, s < 3 ? zarvo::FeatureSet::all() : zarvo::FeatureSet{});
    // The typed reader's view of the entry says what json-c's objects say.
    if (!same_shape(seen, seen_of(whole.slots().data()))) mismatch("entry shapes differ");
    shapes.entry(static_cast<size_t>(a.stream_index), seen);
    if (i == 20) shapes.picture(static_cast<size_t>(a.stream_index), 33, 17);
    if ((!entry || !holds_real(entry)) &&
        zarvo::testing_support::printed_imports(a, family) != zarvo::testing_support::printed_imports(b, family))
      mismatch("imported values differ");
    index.packet_done(a.stream_index);
  }
  return 0;
}
