// Anonymous temporary files for spooling pipes.
#pragma once

namespace zarvo {

// Creates a temporary file (in $TMPDIR, else /tmp), opened for reading and
// writing, and unlinks it at once, so it disappears on every exit path.
// Returns the descriptor, or a negative error.
[[nodiscard]] int create_temp_file();

}  // namespace zarvo
