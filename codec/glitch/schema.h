// The feature schema: for each codec family and feature, the document's keys
// in order, the shape each holds and how its rows print. The document writer
// and the document reader walk these tables; decoders never spell a key.
#pragma once
#include <array>
#include <cstdint>

#include "codec/codec_id.h"
#include "codec/glitch/features.h"
#include "codec/glitch/row_style.h"

namespace zarvo::schema {

enum class Family : uint8_t { Jpeg, Mpeg12, Mpeg4 };  // Mpeg4: ISO/IEC 14496-2 and H.263
inline constexpr int kFamilies = 3;

enum class Shape : uint8_t {
  None,          // unused key slot
  String,        // a string (info "pict_type")
  Planes,        // IntGrid: [plane][row][element]
  Rows,          // IntGrid of one plane: [row][element]
  StringPlanes,  // StringGrid as a block array {"data": [plane][row][string]}
  Vectors,       // one direction of a VectorField: [row][entry]
  IntList,       // IntList
  Strings,       // HexList: [string, ...]
  Tables64,      // QuantTables: [table of 64 or null, ...]
  HuffList,      // HuffTables: [{"class", "index", "bits"}, ...]
  Limit,         // an integer of the scan (not read on import)
};

struct Key {
  const char* name = nullptr;
  Shape shape = Shape::None;
  RowStyle row{};      // how a row (or the list itself, for IntList) prints
  RowStyle element{};  // how an element of a row that is itself a list prints
  // Integers per grid element (Planes, Rows): 64 for a block; 0 for the
  // blocks of a JPEG scan, which hold the coefficients Ss..Se the scan codes
  // (one for a DC scan of a progressive frame).
  uint8_t element_len = 1;
};

inline constexpr int kMaxKeys = 5;

struct Feature {
  bool offered = false;
  std::array<Key, kMaxKeys> keys{};
};

// Progressive JPEG frames and packets of several scans hold their scans as
// {"scans": [scan or null, ...]}.
inline constexpr const char* kScansKey = "scans";
// The members of a Huffman table entry, and how its code lengths print.
inline constexpr const char* kHuffClass = "class";
inline constexpr const char* kHuffIndex = "index";
inline constexpr const char* kHuffBits = "bits";
inline constexpr RowStyle kHuffBitsRow = kPlainList;
// The plane list of a block array.
inline constexpr const char* kDataKey = "data";

namespace detail {

inline constexpr Feature kNotOffered{};

constexpr Feature info() {
  return Feature{true, {Key{"pict_type", Shape::String}, Key{"mb_type", Shape::StringPlanes, kStringRow}}};
}
constexpr Feature vectors() {
  return Feature{true,
                 {Key{"forward", Shape::Vectors, kVectorRow, kVectorRow},
                  Key{"backward", Shape::Vectors, kVectorRow, kVectorRow}}};
}

constexpr std::array<std::array<Feature, FEAT_COUNT>, kFamilies> build() {
  std::array<std::array<Feature, FEAT_COUNT>, kFamilies> t{};
  auto& jpeg = t[static_cast<int>(Family::Jpeg)];
  // T.81: blocks in zigzag order; a row of a component's blocks per line of
  // the library's layout (q_dct) or one compact row (q_dc).
  jpeg[FEAT_Q_DCT] = Feature{
      true,
      {Key{kDataKey, Shape::Planes, kLibraryRow, kCoefRow, 0}, Key{"dc_luma_max", Shape::Limit},
       Key{"dc_chroma_max", Shape::Limit}, Key{"ac_luma_max", Shape::Limit}, Key{"ac_chroma_max", Shape::Limit}}};
  jpeg[FEAT_Q_DC] = Feature{
      true, {Key{kDataKey, Shape::Planes, kCoefRow}, Key{"luma_max", Shape::Limit}, Key{"chroma_max", Shape::Limit}}};
  jpeg[FEAT_DQT] = Feature{true, {Key{kDataKey, Shape::Tables64}}};
  jpeg[FEAT_DHT] = Feature{true, {Key{"tables", Shape::HuffList}}};

  auto& m12 = t[static_cast<int>(Family::Mpeg12)];
  m12[FEAT_INFO] = info();
  m12[FEAT_Q_DCT] = Feature{true, {Key{kDataKey, Shape::Planes, kCoefRow, kCoefRow, 64}}};
  m12[FEAT_MV] = vectors();
  m12[FEAT_QSCALE] = Feature{true, {Key{"slice", Shape::IntList, kPlainList}, Key{"mb", Shape::Rows, kQscaleRow}}};
  m12[FEAT_MB] = Feature{true, {Key{kDataKey, Shape::Strings}, Key{"sizes", Shape::IntList, kPlainList}}};

  auto& m4 = t[static_cast<int>(Family::Mpeg4)];
  m4[FEAT_INFO] = info();
  m4[FEAT_Q_DCT] = Feature{true, {Key{kDataKey, Shape::Planes, kCoefRow, kCoefRow, 64}}};
  m4[FEAT_MV] = vectors();
  m4[FEAT_QSCALE] = Feature{true, {Key{"slice", Shape::IntList, kPlainList}, Key{"mb", Shape::Rows, kQscaleRow}}};
  return t;
}

inline constexpr auto kTable = build();

}  // namespace detail

// JPEG q_dct exported together with q_dc: the q_dct scans print in q_dc's
// layout (each row one compact line holding its blocks, q_dc's limit keys).
inline constexpr Feature kJpegQdctWithQdc{true,
                                          {Key{kDataKey, Shape::Planes, kCoefRow, kCoefRow, 0},
                                           Key{"luma_max", Shape::Limit}, Key{"chroma_max", Shape::Limit}}};

// The family whose schema a codec's documents follow; false for codecs
// without glitch features.
constexpr bool family_of(CodecID id, Family* out) {
  switch (id) {
    case CodecID::MJPEG:
      *out = Family::Jpeg;
      return true;
    case CodecID::MPEG1VIDEO:
    case CodecID::MPEG2VIDEO:
      *out = Family::Mpeg12;
      return true;
    case CodecID::MPEG4:
    case CodecID::H263:
    case CodecID::H263P:
      *out = Family::Mpeg4;
      return true;
    default:
      return false;
  }
}

// The schema of a feature in a family; `offered` is false where the family
// exports no such feature.
constexpr const Feature& feature(Family f, int id) {
  if (id < 0 || id >= FEAT_COUNT) return detail::kNotOffered;
  return detail::kTable[static_cast<int>(f)][static_cast<size_t>(id)];
}

// The layout a coefficient value prints in: the feature's own, or q_dc's
// for JPEG q_dct exported together with q_dc.
constexpr const Feature& coef_layout(Family f, int id, bool with_dc) {
  return with_dc && f == Family::Jpeg && id == FEAT_Q_DCT ? kJpegQdctWithQdc : feature(f, id);
}

}  // namespace zarvo::schema
