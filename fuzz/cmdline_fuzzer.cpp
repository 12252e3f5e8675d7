// Fuzz target: the option parser with the glitch options, on argument lists
// made of the input's NUL-separated pieces.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "frontend/cmdline.h"
#include "util/log.h"

// Splits the bytes into arguments, then parses them against a fresh option table; the parse result
// is ignored, so only a crash or sanitizer report counts.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zarvo::log_set_level(zarvo::kLogQuiet);
  std::vector<std::string> pieces(1);
  // The 32nd NUL adds an empty 33rd piece and ends the loop; empty input still gives one empty
  // argument.
  for (size_t i = 0; i < size && pieces.size() <= 32; ++i) {
    if (data[i] == 0)
      pieces.emplace_back();
    else
      pieces.back() += static_cast<char>(data[i]);
  }
  std::vector<char*> argv;
  // These pointers borrow from pieces, which must not grow or change from here on.
  for (auto& p : pieces) argv.push_back(p.data());
  zarvo::GlitchOptions o;
  zarvo::OptionTable table = zarvo::glitch_option_entries(o);
  table.push_back({"h", zarvo::OPT_EXIT, zarvo::OptionHandler([](const std::string&, const char*) { return 0; }),
                   "show help", "topic"});
  (void)zarvo::parse_command_line(argv, table, [&o](const char* n) { return zarvo::store_file_name(o, n); });
  return 0;
}
