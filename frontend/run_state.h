// Everything one glitch run holds, shared by its steps: setup and finish
// (run.cpp) and the decode run (packet_loop.cpp). finish() releases it in
// reverse order.
#pragma once
#include <cstdio>
#include <memory>
#include <optional>
#include <vector>

#include "codec/codec.h"
#include "container/format.h"
#include "container/rewriter.h"
#include "container/tempfile.h"
#include "frontend/apply_index.h"
#include "frontend/cmdline.h"
#include "frontend/document.h"
#include "frontend/packet_loop.h"

namespace zarvo {

struct RunState {
  GlitchOptions& opt;
  int status = 0;
  // Descriptors 0-2 the process was started without (bit n for descriptor n);
  // they are held open on the null device for the whole run.
  unsigned closed_std_streams = 0;

  std::unique_ptr<InputContext> ic;
  bool input_opened = false;
  Rewriter* rewriter = nullptr;
  std::vector<const CodecEntry*> decoders;
  std::vector<std::unique_ptr<DecoderContext>> contexts;

  std::optional<ExportDocument> export_doc;
  std::optional<ApplyIndex> apply_doc;
  std::FILE* export_file = nullptr;  // the temporary file, the device, or stdout
  PendingFile export_pending;        // a file export until it is moved into place
  bool packets_started = false;      // the packet loop has read a packet
  bool export_empty = false;         // the export found nothing to write: not kept
  PacketCounts counts;               // what the per-packet steps counted

  explicit RunState(GlitchOptions& o) : opt(o) {}
};

}  // namespace zarvo
