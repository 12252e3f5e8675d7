// The common options: help, information listings, log level, report file,
// allocation limit and processor flags, and the pre-scan that applies the log
// level, report and banner options before the command line is parsed.
#pragma once
#include <cstdio>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "frontend/cmdline.h"

namespace zarvo {

inline constexpr const char* kProgramName = "zarvo";
inline constexpr const char* kProgramVersion = "quil-0.5.002";

struct CommonOptions {
  int hide_banner = 0;
  // The whole option table, for the help listing (set once it is built).
  const OptionTable* table = nullptr;
  // The command line as given (program name first), for the report.
  std::vector<std::string> argv;
};

// The pre-scan of the raw argument list (argv[0] is the program name): log
// level, report, banner flag; then the banner. Returns a status when the
// process must end at once (an invalid log level or report setting).
std::optional<int> common_prescan(CommonOptions& c, int argc, char** argv);

// The common entries, in help-listing order; they stand before the glitch
// entries in the option table.
OptionTable common_option_entries(CommonOptions& c);

// Closes the report file, if one was started.
void common_finish(CommonOptions& c);

// Sets the log level from a -loglevel / -v argument: a leading "repeat" (and
// '+') turns collapsing of repeated lines off (otherwise it is on), then a
// level name or a decimal number. False (after logging why) when the level
// is invalid.
bool set_log_level_argument(const char* arg);

// Parses -max_alloc (a decimal number in full) and sets the allocation limit.
bool set_max_alloc_argument(const char* arg);

// Parses -cpuflags: "+name", "-name" or "name" terms (or a number). 0 with
// *flags set, or kErrInvalidArgument after naming the unknown flag.
[[nodiscard]] int parse_cpu_flags(const char* arg, unsigned* flags);

// The report file.
//   Template keys: %p program name, %t local time (YYYYMMDD-HHMMSS), %% '%'.
std::string expand_report_template(const std::string& templ, const std::tm& now);
// Writes one command-line element as the report quotes it.
std::string quote_report_argument(const std::string& arg);
// Starts the report (once): `env` is ORVREPORT's value or null. Returns a
// status when the process must end at once (an invalid level).
std::optional<int> start_report(const char* env, const std::vector<std::string>& argv);
void stop_report();

// Help and the information listings (standard output).
void print_help(const OptionTable& table, const char* topic);
void print_banner_lines(std::FILE* out);
void print_build_configuration(std::FILE* out);
void print_license(std::FILE* out);
void print_formats(std::FILE* out, bool demuxers, bool muxers);
void print_codecs(std::FILE* out, bool decoders_only, bool encoders_only);
void print_protocols(std::FILE* out);
// Listings of things zarvo has none of (filters, pixel formats, ...).
void print_empty_listing(std::FILE* out, const char* title, const char* why);

}  // namespace zarvo
