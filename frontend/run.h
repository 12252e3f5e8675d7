// The glitcher's entry point and one run from parsed options to exit status:
// the run's choice (export, apply, replicate, check), its setup (file
// safety checks, the export target or the apply document, the rewriter, the
// input and its decoders), the check listing, and finish, which moves the
// run's outputs into place or removes them. The decode run itself is in
// packet_loop.h.
#pragma once

#include "frontend/cmdline.h"

namespace zarvo {

// Returns the process exit status: 0 on success and after an information
// option, -1 when a run fails after option parsing, 1 for command-line errors,
// a third file name and an apply document that does not parse.
int glitch_main(int argc, char** argv);

// Runs what the parsed command line asks for (everything after parsing).
// `closed_std_streams`: bit n for each descriptor n of 0-2 the process was
// started without (see platform_reserve_std_streams).
int glitch_run(GlitchOptions& options, unsigned closed_std_streams = 0);

}  // namespace zarvo
