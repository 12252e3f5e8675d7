// File safety of a run: the names of the standard streams, and the checks
// made before anything is opened, so that a run neither reads or writes a
// standard stream the process was started without, nor writes its output or
// export over the input, the apply document or each other, under any name
// or standard-stream redirection.
#pragma once
#include <string>

#include "frontend/cmdline.h"

namespace zarvo {

// The byte I/O name of a file name: "-" names standard input or standard
// output ("pipe:").
std::string io_name(const std::string& name);

// Refuses file names that would make the run destroy its own input: an
// output or export that is the input or the apply document under any name or
// standard stream (`- v.avi < v.avi`, `v.avi - 1<> v.avi`), and an export and
// output that are one file (both "-" included). False after a fatal message.
[[nodiscard]] bool check_distinct_files(const GlitchOptions& o);

// A run that reads or writes "-" on a standard stream the process was started
// without fails before anything is written, instead of reading nothing or
// writing into the null device that holds its place. `closed_std_streams`
// has bit n set for each descriptor n of 0-2 that was closed at start-up.
// False after a fatal message.
[[nodiscard]] bool check_standard_streams(const GlitchOptions& o, unsigned closed_std_streams);

}  // namespace zarvo
