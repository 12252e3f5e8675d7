#include "frontend/document_shape.h"

#include <string>

#include "codec/glitch/features.h"
#include "codec/glitch/schema.h"
#include "util/log.h"

namespace zarvo {

namespace {

// Frame entries looked at for a shape before the stream is left unchecked.
constexpr size_t kMaxEntries = 32;

// Rows and columns of a grid given as a list of rows (the first row that is
// a list gives the column count).
bool grid_size(const GridSeen& g, int* cols, int* n_rows) {
  if (!g.list || g.cols < 0) return false;
  if (g.cols == 0 || g.rows > 1 << 16 || g.cols > 1 << 16) return false;
  *cols = static_cast<int>(g.cols);
  *n_rows = static_cast<int>(g.rows);
  return true;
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
  // Intel H.263 has no decoder here, but its documents would be H.263's.
  if (id == CodecID::H263I) return CodecFamily::Mpeg4;
  schema::Family f = schema::Family::Mpeg12;
  if (!schema::family_of(id, &f)) return CodecFamily::Unknown;
  switch (f) {
    case schema::Family::Jpeg:
      return CodecFamily::Jpeg;
    case schema::Family::Mpeg12:
      return CodecFamily::Mpeg12;
    case schema::Family::Mpeg4:
      return CodecFamily::Mpeg4;
  }
  return CodecFamily::Unknown;
}

void EntryShape::merge(const EntrySeen& seen) {
  features |= seen.features;

  // JPEG's q_dct carries its tables' limits, or one value per scan of a
  // multi-scan picture; MPEG video's has its blocks only.
  const bool has_q_dct = seen.features >> FEAT_Q_DCT & 1;
  const bool jpeg_q_dct = has_q_dct && seen.q_dct_limits;
  const bool mpeg_q_dct = has_q_dct && !jpeg_q_dct && seen.q_dct_data;

  CodecFamily found = CodecFamily::Unknown;
  // The length of the first macroblock type string of info's grid: 7 in
  // ISO/IEC 11172-2 / 13818-2 documents, 10 in ISO/IEC 14496-2 / H.263 ones.
  const int64_t n = seen.features >> FEAT_INFO & 1 ? seen.mb_type_length : -1;
  const uint32_t jpeg_only = 1u << FEAT_Q_DC | 1u << FEAT_DQT | 1u << FEAT_DHT;
  if (n == 7)
    found = CodecFamily::Mpeg12;
  else if (n == 10)
    found = CodecFamily::Mpeg4;
  else if ((seen.features & jpeg_only) != 0 || jpeg_q_dct)
    found = CodecFamily::Jpeg;
  else if (((seen.features >> FEAT_MV & 1) && seen.mv_object) || mpeg_q_dct)
    found = CodecFamily::MpegVideo;
  if (more_precise(family, found)) family = found;

  if (cols > 0) return;
  int c = 0, r = 0;
  const bool info = seen.features >> FEAT_INFO & 1, mv = seen.features >> FEAT_MV & 1;
  if ((info && grid_size(seen.info, &c, &r)) || (mv && grid_size(seen.forward, &c, &r)) ||
      (mv && grid_size(seen.backward, &c, &r))) {
    cols = c;
    rows = r;
    blocks = false;
  } else if (has_q_dct && grid_size(seen.q_dct, &c, &r)) {
    blocks = jpeg_q_dct || family == CodecFamily::Jpeg;
    cols = blocks ? c : ceil_div(c, 2);  // two luma blocks per macroblock
    rows = blocks ? r : ceil_div(r, 2);
  } else if ((seen.features >> FEAT_Q_DC & 1) && grid_size(seen.q_dc, &c, &r)) {
    cols = c;
    rows = r;
    blocks = true;
  }
}

void ShapeCheck::add_stream(bool checked, CodecID codec, const char* decoder, uint32_t offered, int width, int height) {
  Stream s;
  s.checked = checked;
  s.family = codec_family(codec);
  s.decoder = decoder;
  s.offered = offered;
  s.width = width;
  s.height = height;
  streams_.push_back(s);
}

void ShapeCheck::entry(size_t stream, const EntrySeen& seen) {
  if (stream >= streams_.size()) return;
  Stream& s = streams_[stream];
  if (!s.checked || s.done) return;
  if (seen.features == 0) return;
  s.doc.merge(seen);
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
  if (!text.empty()) log_msg(nullptr, kLogWarning, "%s", text.c_str());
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
