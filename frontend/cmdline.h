// The command line: the option table, its parser and the glitch options.
//
// One table of option entries describes the whole command line; it is searched
// by exact name. The common entries (help, information listings, log level,
// report) stand before the five glitch options; both lists are built over the
// state they write into, so a table can be made per run and per test.
#pragma once
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "codec/glitch/features.h"

namespace zarvo {

// Option entry flags.
inline constexpr uint32_t OPT_HAS_ARG = 0x1;  // the next element is the option's argument
inline constexpr uint32_t OPT_BOOL = 0x2;     // integer target set to 1 (0 with the "no" prefix)
inline constexpr uint32_t OPT_EXPERT = 0x4;   // left out of the help listing
inline constexpr uint32_t OPT_STRING = 0x8;   // the target holds a private copy of the argument
inline constexpr uint32_t OPT_EXIT = 0x800;   // the program ends with status 0 once handled

// A handler target: called with the option name (as given, without '-') and
// the argument (null for an exit entry without one). Negative error on failure
// (the parser reports it), or kOptionFailedReported when the handler has
// logged its own fatal message: either way the process ends with status 1.
inline constexpr int kOptionFailedReported = 0x7fffffff;
using OptionHandler = std::function<int(const std::string& opt, const char* arg)>;

using OptionTarget = std::variant<std::monostate, int*, std::optional<std::string>*, OptionHandler>;

struct OptionDef {
  const char* name;  // without the leading '-'
  uint32_t flags;
  OptionTarget target;
  const char* help;
  const char* argname;  // or null
};

using OptionTable = std::vector<OptionDef>;

// Per feature: selected, and the stream it applies to (-1 = every stream).
struct FeatureChoice {
  bool selected = false;
  int stream = -1;
};
using FeatureSelection = std::array<FeatureChoice, FEAT_COUNT>;

// What the command line says about the run.
struct GlitchOptions {
  std::optional<std::string> input_name;
  std::optional<std::string> output_name;
  std::optional<std::string> export_path;  // -e
  std::optional<std::string> apply_path;   // -a
  int test_flag = 0;                       // -t: no version key in the exported document
  int overwrite_flag = 0;                  // -y: accepted; the output is always created anew
  FeatureSelection features{};
  bool selection_given = false;  // set by the first accepted -f
};

// The -f handler: "name" or "name:stream". 0, or kErrInvalidArgument for an
// unknown name, a colon without digits or a negative stream.
[[nodiscard]] int select_feature(GlitchOptions& o, const char* arg);

// Selects every default feature for every stream.
void apply_default_selection(GlitchOptions& o);

// The five glitch entries a, e, f, t, y writing into `o`.
OptionTable glitch_option_entries(GlitchOptions& o);

// Result of parsing: continue with the run, or end the process now.
struct ParseOutcome {
  bool exit = false;
  int status = 0;
};

// Stores a file name: the first call the input, the second the output, a third
// ends the process with status 1 ("Too many filenames ...").
ParseOutcome store_file_name(GlitchOptions& o, const char* name);

// Walks args (without the program name): options are looked up in `table`,
// "--" alone ends option handling, every other element goes to `on_file`.
ParseOutcome parse_command_line(std::span<char* const> args, const OptionTable& table,
                                const std::function<ParseOutcome(const char*)>& on_file);

// Finds an entry by exact name, or null.
const OptionDef* find_option(const OptionTable& table, const std::string& name);

// Reads `text` as a number for option `opt` that must be an integer (or any
// number when `integer` is false) within [min, max]. Logs the fatal message
// and returns false when it is not.
bool parse_number_option(const std::string& opt, const char* text, bool integer, double min, double max, double* out);

}  // namespace zarvo
