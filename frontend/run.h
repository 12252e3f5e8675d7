// The glitcher's entry point and its one control loop: run selection, run
// setup, the check listing, the decode run (decoders, packet loop, draining)
// and finish.
#pragma once
#include <cstddef>

#include "frontend/cmdline.h"

namespace zarvo {

struct DecoderContext;
struct FeatureFrame;
struct CodedPacket;
struct Rewriter;
class ExportDocument;
class ShapeCheck;

// Returns the process exit status: 0 on success and after an information
// option, -1 when a run fails after option parsing, 1 for command-line errors,
// a third file name and an apply document that does not parse.
int glitch_main(int argc, char** argv);

// Runs what the parsed command line asks for (everything after parsing).
int glitch_run(GlitchOptions& options);

// The per-packet step: sends `pkt` (null: drain) to the decoder, hands a
// re-written packet to the rewriter as a replacement, then takes every frame
// the decoder has ready; in an export run (doc set) each becomes a frame entry
// of stream `stream_index`; in an apply run (shapes set) the picture size of
// each is handed to the document's shape check. 0, or the negative error of
// a failed step.
[[nodiscard]] int glitch_decode(Rewriter* q, DecoderContext& ctx, FeatureFrame& frame, const CodedPacket* pkt,
                                size_t stream_index, ExportDocument* doc, ShapeCheck* shapes = nullptr);

}  // namespace zarvo
