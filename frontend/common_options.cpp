/*
 * Builds the option entries common to a run, parses their values, and applies some of them ahead
 * of the command line proper. common_prescan walks the raw arguments against a throwaway copy of
 * the whole table, setting the log level, then starting the report, then logging the banner, so
 * each step works under the settings of the one before. The same options are met again when the
 * parser walks the table, so their handlers must bear a second call. Setters that log their own
 * fatal message return false, which the table entries turn into kOptionFailedReported; listings
 * print to standard output and end the run through OPT_EXIT.
 */
#include "frontend/common_options.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "util/error.h"
#include "util/log.h"
#include "util/memory.h"

namespace zarvo {
namespace {

struct LevelName {
  const char* name;
  int level;
};

// Serves twice: names are matched exactly against it, and an invalid level prints it in this order
// as the list of choices.
constexpr LevelName kLevels[] = {
    {"quiet", kLogQuiet},     {"panic", kLogPanic},     {"fatal", kLogFatal},
    {"error", kLogError},     {"warning", kLogWarning}, {"info", kLogInfo},
    {"verbose", kLogVerbose}, {"debug", kLogDebug},     {"trace", kLogTrace},
};

// `bits` is a cumulative mask, so one name sets or clears several bits: "sse2" is 0x1B and
// contains the 0x0B of "sse". Names of different processor families reuse values, as "mmx" and
// "armv5te" both do with 0x1, so a mask cannot be turned back into names.
struct CpuFlag {
  const char* name;
  unsigned bits;
};

// Processor feature names; a flag implies the ones it builds on.
constexpr CpuFlag kCpuFlags[] = {
    {"mmx", 0x0001},     {"mmxext", 0x0003},   {"sse", 0x000B},    {"sse2", 0x001B},      {"sse2slow", 0x005B},
    {"sse3", 0x009B},    {"sse3slow", 0x00DB}, {"ssse3", 0x019B},  {"atom", 0x039B},      {"sse4.1", 0x059B},
    {"sse4.2", 0x0D9B},  {"avx", 0x1D9B},      {"xop", 0x3D9B},    {"fma3", 0x5D9B},      {"fma4", 0x9D9B},
    {"avx2", 0x11D9B},   {"avx512", 0x31D9B},  {"3dnow", 0x40001}, {"3dnowext", 0xC0003}, {"cmov", 0x100000},
    {"aesni", 0x200000}, {"bmi1", 0x400000},   {"bmi2", 0xC00000}, {"armv5te", 0x1},      {"armv6", 0x2},
    {"armv6t2", 0x4},    {"vfp", 0x8},         {"vfpv3", 0x10},    {"neon", 0x20},        {"setend", 0x10000},
    {"armv8", 0x40},
};

// True when `element` ("-name", "-name:spec" or "-noname") names the entry
// `name` of the table, looked up as the parser does.
const OptionDef* lookup_like_parser(const OptionTable& table, const char* element) {
  // Dropping one dash leaves "--help" as "-help", which is why the table has an entry of that
  // name.
  const std::string opt = element + 1;
  const std::string base = opt.substr(0, opt.find(':'));
  const OptionDef* po = find_option(table, base);
  // The "no" form is tried after the exact name fails, so an entry whose own name starts with "no"
  // would win. The size test keeps a bare "-no" from becoming a search for an empty name.
  if (!po && base.size() > 2 && base.compare(0, 2, "no") == 0) po = find_option(table, base.substr(2));
  return po;
}

// Index of the element naming option `name`, or 0. Steps over the argument
// of table options that take one and over one element after unknown options.
int locate_option(const OptionTable& table, int argc, char** argv, const char* name) {
  // Starting at 1 skips the program name and frees 0 to mean "not found". The first match is
  // returned, so a later repetition of the option is left to the parser.
  for (int i = 1; i < argc; ++i) {
    const char* cur = argv[i];
    if (!cur || cur[0] != '-') continue;
    const OptionDef* po = lookup_like_parser(table, cur);
    const std::string base = std::string(cur + 1).substr(0, std::string(cur + 1).find(':'));
    // An option missing from the table can still be found by its bare name; a known one is
    // compared by its entry's name, so "-name:spec" matches too.
    if ((!po && base == name) || (po && std::strcmp(po->name, name) == 0)) return i;
    // Without this step an argument that looks like an option would be taken for one: in "-e
    // -report", "-report" is the value of -e.
    if (!po || (po->flags & OPT_HAS_ARG)) ++i;
  }
  return 0;
}

// Each line carries its own line break, so callers can pass it on unchanged, whether to the log or
// to a stdio stream.
std::vector<std::string> banner_lines() {
  std::vector<std::string> lines;
  lines.push_back(std::string(kProgramName) + " version " + kProgramVersion + " Copyright (c) the zarvo developers\n");
  lines.push_back("  a bitstream glitcher: exports coded syntax elements to JSON and writes edits back\n");
#if defined(__clang__)
  lines.push_back(std::string("  built with clang ") + __clang_version__ + "\n");
#elif defined(__GNUC__)
  lines.push_back(std::string("  built with gcc ") + __VERSION__ + "\n");
#else
  lines.push_back("  built with an unknown compiler\n");
#endif
  return lines;
}

// Apart from the two fixed entries, the list is derived from macros set while this file is
// compiled, so it describes this build rather than a stored configuration.
std::vector<std::string> configure_options() {
  std::vector<std::string> opts = {"--std=c++20", "--enable-json-c"};
#if defined(__OPTIMIZE__)
  opts.push_back("--enable-optimizations");
#else
  opts.push_back("--disable-optimizations");
#endif
#if defined(__SANITIZE_ADDRESS__)
  opts.push_back("--enable-sanitizers");
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
  // The feature test sits in a nested #if because a preprocessor without __has_feature could not
  // parse the call, even after a defined() check on the same line.
  opts.push_back("--enable-sanitizers");
#endif
#endif
#if defined(_WIN32)
  opts.push_back("--target-os=windows");
#else
  opts.push_back("--target-os=posix");
#endif
  return opts;
}

// Wraps a printing action as an exit entry's handler (the topic is ignored).
OptionHandler printer(void (*fn)(std::FILE*)) {
  // Captures a plain function pointer, so lambdas passed to printer must capture nothing. The
  // flush pushes the listing out before the handler returns.
  return [fn](const std::string&, const char*) {
    fn(stdout);
    std::fflush(stdout);
    return 0;
  };
}

}  // namespace

bool set_log_level_argument(const char* arg) {
  std::string a = arg ? arg : "";
  const size_t rep = a.find("repeat");
  // The flag is rewritten on each call, before the level is checked: an argument without "repeat"
  // turns collapsing back on, and a rejected level does not undo the change.
  int flags = log_get_flags();
  if (rep != std::string::npos)
    flags &= ~kLogSkipRepeated;
  else
    flags |= kLogSkipRepeated;
  log_set_flags(flags);
  // "repeat+debug" loses six characters and then the '+', leaving "debug" for the level search
  // below.
  if (rep == 0) {
    a.erase(0, 6);
    if (!a.empty() && a[0] == '+') a.erase(0, 1);
    if (a.empty()) return true;  // "repeat" alone: the level is unchanged
  }
  for (const auto& l : kLevels) {
    if (a == l.name) {
      log_set_level(l.level);
      return true;
    }
  }
  char* tail = nullptr;
  // strtol reports overflow through errno but does not clear it on success, so a stale value would
  // reject a good number. The explicit bounds matter where long has 64 bits, since the cast to int
  // would otherwise cut the value. The lower bound is written as a subtraction because 2147483648
  // does not fit a 32-bit long.
  errno = 0;
  const long level = std::strtol(a.c_str(), &tail, 10);
  if (*tail || errno == ERANGE || level < -2147483647L - 1 || level > 2147483647L) {
    log_msg(nullptr, kLogFatal, "Invalid loglevel \"%s\". Possible levels are numbers or:\n", a.c_str());
    for (const auto& l : kLevels) log_msg(nullptr, kLogFatal, "\"%s\"\n", l.name);
    return false;
  }
  log_set_level(static_cast<int>(level));
  return true;
}

bool set_max_alloc_argument(const char* arg) {
  const char* p = arg ? arg : "";
  bool ok = *p != '\0';
  uint64_t v = 0;
  for (const char* q = p; ok && *q; ++q) {
    // Checked before multiplying, so v cannot wrap: the largest value let through is
    // 1844674407370955160, and ten times that plus 9 still fits 64 bits. Signs, spaces and
    // suffixes are refused because every character must be a digit.
    if (*q < '0' || *q > '9' || v > (UINT64_MAX - 9) / 10)
      ok = false;
    else
      v = v * 10 + static_cast<uint64_t>(*q - '0');
  }
  if (!ok) {
    log_msg(nullptr, kLogFatal, "Invalid max_alloc \"%s\".\n", p);
    return false;
  }
  memory_set_max_alloc(v);
  return true;
}

int parse_cpu_flags(const char* arg, unsigned* flags) {
  const std::string s = arg ? arg : "";
  // A leading digit selects the numeric form for the whole argument. Base 0 accepts decimal, 0x
  // hexadecimal and leading-zero octal; trailing characters are an error.
  if (!s.empty() && s[0] >= '0' && s[0] <= '9') {
    char* tail = nullptr;
    const unsigned long v = std::strtoul(s.c_str(), &tail, 0);
    if (*tail) {
      log_msg(nullptr, kLogError, "Invalid cpu flags \"%s\"\n", s.c_str());
      return kErrInvalidArgument;
    }
    *flags = static_cast<unsigned>(v);
    return 0;
  }
  // Terms apply from left to right, so order matters: "sse2-sse" gives 0x1B and then clears 0x0B,
  // leaving 0x10. An empty argument gives 0. *flags is written after the last term, so it keeps
  // its old value on failure.
  unsigned v = 0;
  size_t i = 0;
  while (i < s.size()) {
    char sign = '+';
    // The sign is optional for the first term; later terms begin at one because the scan below
    // stops there. A sign with no name after it yields an empty name, which matches no entry and
    // fails, so the loop cannot stall.
    if (s[i] == '+' || s[i] == '-') sign = s[i++];
    size_t j = i;
    while (j < s.size() && s[j] != '+' && s[j] != '-') ++j;
    const std::string name = s.substr(i, j - i);
    const CpuFlag* found = nullptr;
    for (const auto& f : kCpuFlags)
      if (name == f.name) found = &f;
    if (!found) {
      log_msg(nullptr, kLogError, "Unknown cpu flag '%s' in \"%s\"\n", name.c_str(), s.c_str());
      return kErrInvalidArgument;
    }
    if (sign == '+')
      v |= found->bits;
    else
      v &= ~found->bits;
    i = j;
  }
  *flags = v;
  return 0;
}

std::optional<int> common_prescan(CommonOptions& c, int argc, char** argv) {
  // Must come before start_report, which is given this copy of the command line.
  c.argv.assign(argv, argv + argc);
  const OptionTable table = common_option_entries(c);
  // The glitch entries matter for stepping over their arguments.
  GlitchOptions scratch;
  // locate_option reads names and flags but calls no target, so building the glitch entries over
  // `scratch` leaves the real options untouched.
  OptionTable full = table;
  for (auto& e : glitch_option_entries(scratch)) full.push_back(std::move(e));

  // "loglevel" and "v" are separate entries, hence two searches; "v" counts here if "loglevel" is
  // absent. An option standing last, without its argument, is passed over and left to the parser.
  int idx = locate_option(full, argc, argv, "loglevel");
  if (!idx) idx = locate_option(full, argc, argv, "v");
  if (idx && idx + 1 < argc && !set_log_level_argument(argv[idx + 1])) return 1;

  const char* env = std::getenv("ORVREPORT");
  idx = locate_option(full, argc, argv, "report");
  // Either the environment variable or the option starts the report. A returned value is the exit
  // status, handed straight to the caller.
  if (env || idx) {
    if (const auto end = start_report(env, c.argv)) return end;
  }
  if (locate_option(full, argc, argv, "hide_banner")) c.hide_banner = 1;

  // Left out for "version" because that option prints the same lines itself through
  // print_banner_lines.
  if (!c.hide_banner && !locate_option(full, argc, argv, "version")) {
    for (const std::string& line : banner_lines()) log_msg(nullptr, kLogInfo, "%s", line.c_str());
    std::string conf = "  configuration:";
    for (const auto& o : configure_options()) conf += " " + o;
    log_msg(nullptr, kLogInfo, "%s\n", conf.c_str());
  }
  return std::nullopt;
}

void print_banner_lines(std::FILE* out) {
  for (const std::string& line : banner_lines()) std::fputs(line.c_str(), out);
  std::fputs("  configuration:", out);
  for (const auto& o : configure_options()) std::fprintf(out, " %s", o.c_str());
  std::fputc('\n', out);
}

void print_build_configuration(std::FILE* out) {
  std::fprintf(out, "\n%sconfiguration:\n", "  ");
  for (const auto& o : configure_options()) std::fprintf(out, "    %s\n", o.c_str());
}

// Handlers and the hide_banner target keep references into `c`, so `c` must stay in place and
// outlive the returned table.
OptionTable common_option_entries(CommonOptions& c) {
  // c.table is read when the option is handled, not when the entry is built, because the full
  // table does not exist yet at this point. While it is null, help prints nothing.
  const OptionHandler help = [&c](const std::string&, const char* topic) {
    if (c.table) print_help(*c.table, topic);
    return 0;
  };
  // The closures store the bare pointers, so title and reason must outlive the table; string
  // literals do.
  auto empty = [](const char* title, const char* why) {
    return OptionHandler([title, why](const std::string&, const char*) {
      print_empty_listing(stdout, title, why);
      return 0;
    });
  };
  auto device_listing = [](const char* what) {
    return OptionHandler([what](const std::string&, const char* device) {
      std::printf("Auto-detected %s for %s:\n  (none: zarvo has no capture or output devices)\n", what,
                  device ? device : "");
      std::fflush(stdout);
      return 0;
    });
  };

  OptionTable t;
  t.push_back({"L", OPT_EXIT, printer(&print_license), "show license", nullptr});
  t.push_back({"h", OPT_EXIT, help, "show help", "topic"});
  t.push_back({"?", OPT_EXIT, help, "show help", "topic"});
  t.push_back({"help", OPT_EXIT, help, "show help", "topic"});
  t.push_back({"-help", OPT_EXIT, help, "show help", "topic"});
  t.push_back({"version", OPT_EXIT, printer(&print_banner_lines), "show version", nullptr});
  t.push_back({"buildconf", OPT_EXIT, printer(&print_build_configuration), "show build configuration", nullptr});
  t.push_back({"formats", OPT_EXIT, printer([](std::FILE* f) { print_formats(f, true, true); }),
               "show available formats", nullptr});
  t.push_back({"muxers", OPT_EXIT, printer([](std::FILE* f) { print_formats(f, false, true); }),
               "show available muxers", nullptr});
  t.push_back({"demuxers", OPT_EXIT, printer([](std::FILE* f) { print_formats(f, true, false); }),
               "show available demuxers", nullptr});
  t.push_back({"devices", OPT_EXIT, empty("Devices", "zarvo reads and writes files and pipes only"),
               "show available devices", nullptr});
  t.push_back({"codecs", OPT_EXIT, printer([](std::FILE* f) { print_codecs(f, false, false); }),
               "show available codecs", nullptr});
  t.push_back({"decoders", OPT_EXIT, printer([](std::FILE* f) { print_codecs(f, true, false); }),
               "show available decoders", nullptr});
  t.push_back({"encoders", OPT_EXIT, printer([](std::FILE* f) { print_codecs(f, false, true); }),
               "show available encoders", nullptr});
  t.push_back({"bsfs", OPT_EXIT, empty("Bitstream filters", "packets are re-written by their decoders"),
               "show available bit stream filters", nullptr});
  t.push_back({"protocols", OPT_EXIT, printer(&print_protocols), "show available protocols", nullptr});
  t.push_back({"filters", OPT_EXIT, empty("Filters", "decoded pictures are never reconstructed"),
               "show available filters", nullptr});
  t.push_back({"pix_fmts", OPT_EXIT, empty("Pixel formats", "decoded pictures are never reconstructed"),
               "show available pixel formats", nullptr});
  t.push_back({"layouts", OPT_EXIT, empty("Channel layouts", "audio is never decoded"), "show standard channel layouts",
               nullptr});
  t.push_back({"sample_fmts", OPT_EXIT, empty("Sample formats", "audio is never decoded"),
               "show available audio sample formats", nullptr});
  t.push_back({"colors", OPT_EXIT, empty("Color names", "decoded pictures are never reconstructed"),
               "show available color names", nullptr});
  t.push_back({"loglevel", OPT_HAS_ARG, OptionHandler([](const std::string&, const char* arg) {
                 return set_log_level_argument(arg) ? 0 : kOptionFailedReported;
               }),
               "set logging level", "loglevel"});
  t.push_back({"v", OPT_HAS_ARG, OptionHandler([](const std::string&, const char* arg) {
                 return set_log_level_argument(arg) ? 0 : kOptionFailedReported;
               }),
               "set logging level", "loglevel"});
  t.push_back({"report", 0, OptionHandler([&c](const std::string&, const char*) {
                 // Started by the pre-scan; a second start does nothing.
                 return start_report(nullptr, c.argv) ? kOptionFailedReported : 0;
               }),
               "generate a report", nullptr});
  t.push_back({"max_alloc", OPT_HAS_ARG, OptionHandler([](const std::string&, const char* arg) {
                 return set_max_alloc_argument(arg) ? 0 : kOptionFailedReported;
               }),
               "set maximum size of a single allocated block", "bytes"});
  // Checked and accepted; no code path of zarvo depends on the flags.
  t.push_back({"cpuflags", OPT_HAS_ARG | OPT_EXPERT, OptionHandler([](const std::string&, const char* arg) {
                 // The mask is discarded; parsing serves to reject bad input. The negative error
                 // is returned as it is, so the parser reports it, unlike the handlers above that
                 // return kOptionFailedReported.
                 unsigned flags = 0;
                 const int ret = parse_cpu_flags(arg, &flags);
                 return ret < 0 ? ret : 0;
               }),
               "force specific cpu flags", "flags"});
  // Has a plain integer target instead of a handler: the parser stores 1, or 0 for the "no" form.
  t.push_back({"hide_banner", OPT_BOOL | OPT_EXPERT, &c.hide_banner, "do not show program banner", "hide_banner"});
  t.push_back(
      {"sources", OPT_EXIT | OPT_HAS_ARG, device_listing("sources"), "list sources of the input device", "device"});
  t.push_back({"sinks", OPT_EXIT | OPT_HAS_ARG, device_listing("sinks"), "list sinks of the output device", "device"});
  return t;
}

void common_finish(CommonOptions&) { stop_report(); }

}  // namespace zarvo
