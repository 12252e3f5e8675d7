#include "frontend/document_shape.h"

#include <string>

#include "codec/glitch/features.h"
#include "util/log.h"

namespace zarvo {

namespace {

// Frame entries looked at for a shape before the stream is left unchecked.
constexpr size_t kMaxEntries = 32;

json_object* member(json_object* o, const char* key) {
  json_object* v = nullptr;
  if (!json_object_is_type(o, json_type_object) || !json_object_object_get_ex(o, key, &v)) return nullptr;
  return v;
}

json_object* element(json_object* a, size_t i) {
  if (!json_object_is_type(a, json_type_array) || i >= json_object_array_length(a)) return nullptr;
  return json_object_array_get_idx(a, i);
}

// Rows and columns of a grid given as an array of rows (the first row that
// is an array gives the column count).
bool grid_size(json_object* rows, int* cols, int* n_rows) {
  if (!json_object_is_type(rows, json_type_array)) return false;
  const size_t n = json_object_array_length(rows);
  for (size_t r = 0; r < n; ++r) {
    json_object* row = json_object_array_get_idx(rows, r);
    if (!json_object_is_type(row, json_type_array)) continue;
    const size_t c = json_object_array_length(row);
    if (c == 0 || n > 1 << 16 || c > 1 << 16) return false;
    *cols = static_cast<int>(c);
    *n_rows = static_cast<int>(n);
    return true;
  }
  return false;
}

// Length of the first macroblock type string of info's grid: 7 in ISO/IEC
// 11172-2 / 13818-2 documents, 10 in ISO/IEC 14496-2 / H.263 ones.
size_t mb_type_length(json_object* plane) {
  const size_t n = json_object_is_type(plane, json_type_array) ? json_object_array_length(plane) : 0;
  for (size_t r = 0; r < n; ++r) {
    json_object* row = json_object_array_get_idx(plane, r);
    const size_t c = json_object_is_type(row, json_type_array) ? json_object_array_length(row) : 0;
    for (size_t k = 0; k < c; ++k) {
      json_object* v = json_object_array_get_idx(row, k);
      if (json_object_is_type(v, json_type_string)) return static_cast<size_t>(json_object_get_string_len(v));
    }
  }
  return 0;
}

bool more_precise(CodecFamily now, CodecFamily found) {
  if (found == CodecFamily::Unknown) return false;
  if (now == CodecFamily::Unknown) return true;
  return now == CodecFamily::MpegVideo && (found == CodecFamily::Mpeg12 || found == CodecFamily::Mpeg4);
}

bool families_agree(CodecFamily doc, CodecFamily stream) {
  if (doc == CodecFamily::Unknown || stream == CodecFamily::Unknown) return true;
  if (doc == CodecFamily::MpegVideo) return stream == CodecFamily::Mpeg12 || stream == CodecFamily::Mpeg4;
  return doc == stream;
}

const char* family_name(CodecFamily f) {
  switch (f) {
    case CodecFamily::Jpeg:
      return "JPEG";
    case CodecFamily::MpegVideo:
      return "MPEG video";
    case CodecFamily::Mpeg12:
      return "MPEG-1/2 video";
    case CodecFamily::Mpeg4:
      return "MPEG-4 Part 2 or H.263";
    default:
      return nullptr;
  }
}

std::string dims(int w, int h) { return std::to_string(w) + "x" + std::to_string(h); }

int ceil_div(int a, int b) { return (a + b - 1) / b; }

// Does the document's grid fit a picture of width x height?
bool grid_fits(const EntryShape& d, int width, int height) {
  if (d.blocks) {
    // Plane 0 of a JPEG scan covers whole MCUs: up to 4 blocks (ITU-T T.81
    // A.1.1, sampling factors 1 to 4) beyond the picture's own.
    const int c = ceil_div(width, 8), r = ceil_div(height, 8);
    return d.cols >= c && d.cols <= c + 3 && d.rows >= r && d.rows <= r + 3;
  }
  // ISO/IEC 13818-2 6.3.3: a sequence that is not progressive counts its
  // macroblock rows in pairs, 2 * ceil(height / 32).
  return d.cols == ceil_div(width, 16) && (d.rows == ceil_div(height, 16) || d.rows == 2 * ceil_div(height, 32));
}

}  // namespace

CodecFamily codec_family(CodecID id) {
  switch (id) {
    case CodecID::MJPEG:
      return CodecFamily::Jpeg;
    case CodecID::MPEG1VIDEO:
    case CodecID::MPEG2VIDEO:
      return CodecFamily::Mpeg12;
    case CodecID::MPEG4:
    case CodecID::H263:
    case CodecID::H263P:
    case CodecID::H263I:
      return CodecFamily::Mpeg4;
    default:
      return CodecFamily::Unknown;
  }
}

void EntryShape::merge(json_object* const* slots) {
  for (int f = 0; f < FEAT_COUNT; ++f)
    if (slots[f]) features |= 1u << f;

  json_object* info_plane = element(member(member(slots[FEAT_INFO], "mb_type"), "data"), 0);
  json_object* q_dct = slots[FEAT_Q_DCT];
  json_object* mv = slots[FEAT_MV];
  // JPEG's q_dct carries its tables' limits, or one value per scan of a
  // multi-scan picture; MPEG video's has its blocks only.
  const bool jpeg_q_dct = member(q_dct, "luma_max") || member(q_dct, "dc_luma_max") ||
                          member(q_dct, "ac_luma_max") || member(q_dct, "scans");
  const bool mpeg_q_dct = !jpeg_q_dct && member(q_dct, "data");

  CodecFamily found = CodecFamily::Unknown;
  if (const size_t n = mb_type_length(info_plane); n == 7)
    found = CodecFamily::Mpeg12;
  else if (n == 10)
    found = CodecFamily::Mpeg4;
  else if (slots[FEAT_Q_DC] || slots[FEAT_DQT] || slots[FEAT_DHT] || jpeg_q_dct)
    found = CodecFamily::Jpeg;
  else if (json_object_is_type(mv, json_type_object) || mpeg_q_dct)
    found = CodecFamily::MpegVideo;
  if (more_precise(family, found)) family = found;

  if (cols > 0) return;
  int c = 0, r = 0;
  if (grid_size(info_plane, &c, &r) || grid_size(member(mv, "forward"), &c, &r) ||
      grid_size(member(mv, "backward"), &c, &r)) {
    cols = c;
    rows = r;
    blocks = false;
  } else if (grid_size(element(member(q_dct, "data"), 0), &c, &r)) {
    blocks = jpeg_q_dct || family == CodecFamily::Jpeg;
    cols = blocks ? c : ceil_div(c, 2);  // two luma blocks per macroblock
    rows = blocks ? r : ceil_div(r, 2);
  } else if (grid_size(element(member(slots[FEAT_Q_DC], "data"), 0), &c, &r)) {
    cols = c;
    rows = r;
    blocks = true;
  }
}

void ShapeCheck::add_stream(bool checked, CodecID codec, const char* decoder, uint32_t offered, int width,
                            int height) {
  Stream s;
  s.checked = checked;
  s.family = codec_family(codec);
  s.decoder = decoder;
  s.offered = offered;
  s.width = width;
  s.height = height;
  streams_.push_back(s);
}

void ShapeCheck::entry(size_t stream, json_object* const* slots) {
  if (stream >= streams_.size()) return;
  Stream& s = streams_[stream];
  if (!s.checked || s.done) return;
  bool any = false;
  for (int f = 0; f < FEAT_COUNT; ++f) any = any || slots[f];
  if (!any) return;
  s.doc.merge(slots);
  ++s.entries;
  decide(stream);
}

void ShapeCheck::picture(size_t stream, int width, int height) {
  if (stream >= streams_.size() || width <= 0 || height <= 0) return;
  Stream& s = streams_[stream];
  if (s.done || s.width > 0) return;
  s.width = width;
  s.height = height;
  decide(stream);
}

void ShapeCheck::decide(size_t index) {
  Stream& s = streams_[index];
  if (!s.checked || s.done) return;
  const EntryShape& d = s.doc;
  const bool other_codec = !families_agree(d.family, s.family) || (d.features & ~s.offered) != 0;
  if (!other_codec) {
    if (d.cols == 0) {
      // Nothing shows the size yet; later entries may.
      if (s.entries >= kMaxEntries) s.done = true;
      return;
    }
    if (s.width <= 0) return;  // the first picture tells
  }
  s.done = true;
  const std::string text = mismatch(index, s.family, s.decoder, s.offered, s.width, s.height, d);
  if (!text.empty()) av_log(nullptr, AV_LOG_WARNING, "%s", text.c_str());
}

std::string ShapeCheck::mismatch(size_t index, CodecFamily family, const char* decoder, uint32_t offered, int width,
                                 int height, const EntryShape& d) {
  const uint32_t foreign = d.features & ~offered;
  const bool other_codec = !families_agree(d.family, family) || foreign != 0;
  if (!other_codec && (d.cols == 0 || width <= 0 || grid_fits(d, width, height))) return "";

  std::string stream = decoder ? decoder : "an unknown codec";
  if (width > 0 && height > 0) {
    stream += ", " + dims(width, height);
    if (family == CodecFamily::Mpeg12 || family == CodecFamily::Mpeg4)
      stream += " (" + dims(ceil_div(width, 16), ceil_div(height, 16)) + " macroblocks)";
  }
  std::string doc;
  if (const char* name = family_name(d.family); name && other_codec)
    doc = name;
  else if (other_codec)
    doc = "a codec with " + feature_list(foreign, ", ");
  if (d.cols > 0) {
    const std::string grid =
        d.blocks ? dims(d.cols, d.rows) + " blocks in its first component (about " + dims(d.cols * 8, d.rows * 8) + ")"
                 : dims(d.cols, d.rows) + " macroblocks (" + dims(d.cols * 16, d.rows * 16) + ")";
    doc = doc.empty() ? "a picture of " + grid : doc + ", " + grid;
  }
  return "Stream #" + std::to_string(index) + " is " + stream + ", but the json file's entries for it were made for " +
         doc + "; values are applied by position, and what the entries do not cover keeps the stream's values\n";
}

}  // namespace zarvo
