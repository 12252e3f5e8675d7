// The decode run: the decoders opened with the run's feature masks, the
// check that the feature selection applies to some stream, the packet loop
// (the apply document's entries into packets, the per-packet step, the
// entries' packet operations, progress), draining, and the run's closing
// lines; and the per-packet step itself, which hands re-written packets to
// the rewriter and the decoders' frames to the export document.
#pragma once
#include <cstddef>

namespace zarvo {

struct DecoderContext;
struct FeatureFrame;
struct CodedPacket;
struct Rewriter;
struct RunState;
class ExportDocument;
class ShapeCheck;

// What the per-packet steps of one run counted.
struct PacketCounts {
  size_t rewritten = 0;        // packets handed to the rewriter
  size_t changed = 0;          // of those, packets whose bytes differ from the input's
  size_t exported_frames = 0;  // frames that reached the export document
};

// Decodes the whole input of a run whose files are open; sets rs.status
// (0, or -1 after a fatal message).
void decode_run(RunState& rs);

// The per-packet step: sends `pkt` (null: drain) to the decoder, hands a
// re-written packet to the rewriter as a replacement, then takes every frame
// the decoder has ready; in an export run (doc set) each becomes a frame entry
// of stream `stream_index`; in an apply run (shapes set) the picture size of
// each is handed to the document's shape check; `counts`, when given, counts
// the packets and frames. 0, or the negative error of a failed step.
[[nodiscard]] int glitch_decode(Rewriter* q, DecoderContext& ctx, FeatureFrame& frame, const CodedPacket* pkt,
                                size_t stream_index, ExportDocument* doc, ShapeCheck* shapes = nullptr,
                                PacketCounts* counts = nullptr);

}  // namespace zarvo
