/*
 * Turns command-line arguments into settings by way of a table whose entries point at the fields
 * to fill. parse_command_line() walks the arguments and sends options to parse_one_option(), which
 * finds the table entry, settles its argument and stores it or calls its handler; other arguments
 * go to the file callback. A ParseOutcome with `exit` set stops the walk at once, whether after an
 * error or after an option that ends the run.
 */
#include "frontend/cmdline.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "util/error.h"
#include "util/log.h"

namespace zarvo {

// `o` is changed after all checks have passed, so a refused argument leaves it as it was. Calls
// for different features add up; a repeated feature takes the later stream.
int select_feature(GlitchOptions& o, const char* arg) {
  // The argument is kept in a 256-byte buffer: at most 255 characters count.
  char buf[256];
  std::strncpy(buf, arg ? arg : "", sizeof buf - 1);
  // strncpy() writes no terminator when the argument fills the buffer.
  buf[sizeof buf - 1] = '\0';

  // -1 stands for no stream given; it cannot be typed, since negative numbers are refused below.
  int stream = -1;
  if (char* colon = std::strchr(buf, ':')) {
    *colon = '\0';
    const char* digits = colon + 1;
    // A base-10 number must follow; characters after its digits are ignored.
    char* end = nullptr;
    errno = 0;
    const long long v = std::strtoll(digits, &end, 10);
    // "name:2abc" selects stream 2, while "name:", "name:abc" and "name:-1" fail.
    if (end == digits || v < 0) return kErrInvalidArgument;
    if (errno == ERANGE || v > 2147483647LL) return kErrInvalidArgument;
    stream = static_cast<int>(v);
  }
  const FeatureId f = feature_from_name(buf);
  if (f == FEAT_COUNT) return kErrInvalidArgument;
  o.features[f].selected = true;
  o.features[f].stream = stream;
  o.selection_given = true;
  return 0;
}

// Overwrites earlier choices, so it must not run after selections that should be kept.
void apply_default_selection(GlitchOptions& o) {
  for (int f = 0; f < FEAT_COUNT; ++f) o.features[f] = FeatureChoice{feature_is_default(f), -1};
}

// The entries hold pointers and a reference into `o`, which must stay in place for as long as the
// table is used.
OptionTable glitch_option_entries(GlitchOptions& o) {
  OptionTable t;
  t.push_back({"a", OPT_HAS_ARG | OPT_STRING, &o.apply_path, "apply data", "json file"});
  t.push_back({"e", OPT_HAS_ARG | OPT_STRING, &o.export_path, "export data", "json file"});
  t.push_back({"f", OPT_HAS_ARG,
               OptionHandler([&o](const std::string&, const char* arg) { return select_feature(o, arg); }),
               "select feature (optionally specify stream with feat:#)", "feature"});
  t.push_back({"t", OPT_BOOL, &o.test_flag, "test mode (bitexact output)", nullptr});
  t.push_back({"y", OPT_BOOL, &o.overwrite_flag, "overwrite output files", nullptr});
  return t;
}

ParseOutcome store_file_name(GlitchOptions& o, const char* name) {
  if (!o.input_name) {
    o.input_name = name;
  } else if (!o.output_name) {
    o.output_name = name;
  } else {
    log_msg(nullptr, kLogFatal, "Too many filenames (at most one input and one output)\n");
    return {true, 1};
  }
  return {};
}

// The result points into the table and is valid while the table is unchanged.
const OptionDef* find_option(const OptionTable& table, const std::string& name) {
  for (const auto& e : table)
    if (name == e.name) return &e;
  return nullptr;
}

bool parse_number_option(const std::string& opt, const char* text, bool integer, double min, double max, double* out) {
  char* tail = nullptr;
  const double d = std::strtod(text, &tail);
  // The whole text must be a number: both "" and "12abc" are refused.
  if (tail == text || *tail) {
    log_msg(nullptr, kLogFatal, "Expected number for %s but found: %s\n", opt.c_str(), text);
    return false;
  }
  // Written as a negated range test so that NaN, for which both comparisons are false, is refused.
  if (!(d >= min && d <= max)) {
    log_msg(nullptr, kLogFatal, "The value for %s was %s which is not within %f - %f\n", opt.c_str(), text, min, max);
    return false;
  }
  // Tests the value, not the spelling: "1e3" passes as 1000, "2.5" does not.
  if (integer && std::trunc(d) != d) {
    log_msg(nullptr, kLogFatal, "Expected int64 for %s but found %s\n", opt.c_str(), text);
    return false;
  }
  *out = d;
  return true;
}

namespace {

// Handles one option. `next` is the element after it (or null); `consumed`
// tells the caller whether that element was the option's argument.
ParseOutcome parse_one_option(const char* element, const char* next, const OptionTable& table, bool* consumed) {
  *consumed = false;
  const std::string opt = element + 1;  // without the leading '-'
  // The lookup ignores a suffix after a colon, while handlers and messages get the full text:
  // "-f:1" looks up "f" and passes on "f:1".
  const std::string name = opt.substr(0, opt.find(':'));

  const OptionDef* po = find_option(table, name);
  const char* arg = nullptr;
  bool negated = false;
  // The plain name is tried first, so an option whose own name starts with "no" wins. "-noy" finds
  // nothing as "noy", then matches "y" and stores "0".
  if (!po && name.size() > 2 && name.compare(0, 2, "no") == 0) {
    po = find_option(table, name.substr(2));
    negated = po && (po->flags & OPT_BOOL);
  }
  if (!po) {
    log_msg(nullptr, kLogError, "Unrecognized option '%s'\n", opt.c_str());
    return {true, 1};
  }

  if (po->flags & OPT_BOOL) {
    arg = negated ? "0" : "1";
  } else if (po->flags & OPT_HAS_ARG) {
    // The next element is taken whatever it looks like: "-a -y" makes "-y" the argument of -a.
    if (!next) {
      log_msg(nullptr, kLogError, "Missing argument for option '%s'\n", opt.c_str());
      return {true, 1};
    }
    arg = next;
    *consumed = true;
  } else {
    arg = next;  // an exit entry such as -h sees the next element as its topic
  }

  if (auto* str = std::get_if<std::optional<std::string>*>(&po->target)) {
    **str = std::string(arg ? arg : "");
  } else if (auto* num = std::get_if<int*>(&po->target)) {
    double d = 0;
    // The limits are those of a 32-bit int, which keeps the cast below in range.
    if (!parse_number_option(opt, arg ? arg : "", true, -2147483648.0, 2147483647.0, &d)) return {true, 1};
    **num = static_cast<int>(d);
  } else if (auto* fn = std::get_if<OptionHandler>(&po->target)) {
    const int ret = (*fn)(opt, arg);
    // Checked before the general failure, so that a handler that has logged its own message gets
    // no second one.
    if (ret == kOptionFailedReported) return {true, 1};
    if (ret < 0) {
      log_msg(nullptr, kLogError, "Failed to set value '%s' for option '%s': %s\n", arg ? arg : "", opt.c_str(),
              error_text(ret).c_str());
      return {true, 1};
    }
  }
  // Comes after the target has been set or the handler has run, so an exit option still does its
  // work.
  if (po->flags & OPT_EXIT) return {true, 0};
  return {};
}

}  // namespace

// The walk starts at element 0, so `args` must not include the program name, which would be taken
// as a file.
ParseOutcome parse_command_line(std::span<char* const> args, const OptionTable& table,
                                const std::function<ParseOutcome(const char*)>& on_file) {
  bool options_ended = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const char* a = args[i];
    if (!a) break;
    // A lone "-" counts as a file name, as does anything after "--".
    if (!options_ended && a[0] == '-' && a[1] != '\0') {
      if (std::strcmp(a, "--") == 0) {
        options_ended = true;
        continue;
      }
      bool consumed = false;
      const char* next = i + 1 < args.size() ? args[i + 1] : nullptr;
      const ParseOutcome r = parse_one_option(a, next, table, &consumed);
      if (r.exit) return r;
      // Steps over the argument just used: for "-e out.json in.mpg" the next element handled is
      // "in.mpg".
      if (consumed) ++i;
      continue;
    }
    const ParseOutcome r = on_file(a);
    if (r.exit) return r;
  }
  return {};
}

}  // namespace zarvo
