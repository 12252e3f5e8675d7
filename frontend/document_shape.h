// Was an apply document made for the stream it is applied to?
//
// The document records neither the codec nor the picture size; its feature
// values show both. The codec family: the macroblock type strings of info
// (7 characters for ISO/IEC 11172-2 / 13818-2, 10 for ISO/IEC 14496-2 and
// ITU-T H.263), and the JPEG-only values (q_dc, dqt, dht, and q_dct with its
// limit keys "dc_luma_max" and the like). The picture size: the grid of info's macroblock
// types, of the motion vectors, or of plane 0 of q_dct / q_dc (8x8 blocks;
// two per macroblock in MPEG video). A document whose entries hold features
// the stream's decoder does not offer was made for another codec as well.
//
// The stream's side: the codec of its decoder, and the picture size of the
// first picture its decoder returns (or the container's size, known before).
// One warning per stream names both shapes; values are still applied by
// position, and what an entry does not cover keeps the stream's values.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "codec/codec_id.h"
#include "frontend/document_reader.h"

namespace zarvo {

// MpegVideo: one of Mpeg12 and Mpeg4, the values do not say which.
enum class CodecFamily : uint8_t { Unknown, Jpeg, MpegVideo, Mpeg12, Mpeg4 };

// What the feature values of frame entries say about the stream they were
// exported from.
struct EntryShape {
  CodecFamily family = CodecFamily::Unknown;
  // The picture's grid: macroblocks for MPEG video, 8x8 blocks of the first
  // component for JPEG (family Jpeg). 0 when no value shows it.
  int cols = 0;
  int rows = 0;
  bool blocks = false;    // cols/rows count JPEG blocks rather than macroblocks
  uint32_t features = 0;  // the features the entries hold (bit per FeatureId)

  // Adds what a frame entry shows (as the document reader saw it); what is
  // known already stays.
  void merge(const EntrySeen& seen);
};

// The stream's side and the comparison, for every stream of an apply run.
class ShapeCheck {
 public:
  // Declares stream `index` (in order): its codec, its decoder's long name
  // and supported-feature mask, and its picture size when the container
  // gives one (0 otherwise). Streams without an open decoder are not checked.
  void add_stream(bool checked, CodecID codec, const char* decoder, uint32_t offered, int width, int height);
  // What the document's entry for the next packet of `stream` shows.
  void entry(size_t stream, const EntrySeen& seen);
  // Whether the check of `stream` still looks at its entries.
  bool wants(size_t stream) const {
    return stream < streams_.size() && streams_[stream].checked && !streams_[stream].done;
  }
  // A picture of `stream` came out of its decoder.
  void picture(size_t stream, int width, int height);

  // The warning for stream `index` when the shapes differ, else "" (exposed
  // for tests).
  static std::string mismatch(size_t index, CodecFamily family, const char* decoder, uint32_t offered, int width,
                              int height, const EntryShape& doc);

 private:
  struct Stream {
    bool checked = false;
    bool done = false;
    CodecFamily family = CodecFamily::Unknown;
    const char* decoder = nullptr;
    uint32_t offered = 0;
    int width = 0;
    int height = 0;
    EntryShape doc;
    size_t entries = 0;  // entries looked at
  };
  void decide(size_t index);

  std::vector<Stream> streams_;
};

CodecFamily codec_family(CodecID id);

}  // namespace zarvo
