// The glitcher's entry point: parses the command line, chooses the run and
// drives the packet loop.
#pragma once

namespace zarvo {

// Returns the process exit status.
int glitch_main(int argc, char** argv);

}  // namespace zarvo
