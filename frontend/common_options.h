// The common options: help, information listings, log level, report file,
// allocation limit and processor flags, and the pre-scan that applies the log
// level, report and banner options before the command line is parsed.
#pragma once
#include <cstdio>
#include <optional>
#include <string>

#include "frontend/cmdline.h"

namespace zarvo {

struct CommonOptions {
  int hide_banner = 0;
  std::FILE* report = nullptr;  // the report file once started
  int report_level = 48;        // AV_LOG_DEBUG
  std::string report_name;
  unsigned cpu_flags = 0;
  bool cpu_flags_forced = false;
};

// The pre-scan of the raw argument list (argv[0] is the program name). Returns
// a status when the process must end at once (an invalid log level or report
// setting).
std::optional<int> common_prescan(CommonOptions& c, int argc, char** argv);

// The common entries, in help-listing order; they stand before the glitch
// entries in the option table.
OptionTable common_option_entries(CommonOptions& c);

// Closes the report file.
void common_finish(CommonOptions& c);

}  // namespace zarvo
