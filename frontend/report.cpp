// The report file: a copy of every log line up to the report level, with a
// header naming the start time and the command line.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "frontend/common_options.h"
#include "util/error.h"
#include "util/log.h"
#include "util/platform.h"

namespace zarvo {
namespace {

std::FILE* g_report = nullptr;
int g_report_level = kLogDebug;

// strchr also matches the terminating zero, so a caller must test for the end of the string first,
// as next_pair does.
bool is_key_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || std::strchr("-_./+", c);
}

// One "key=value" pair of ORVREPORT, advancing `p` past it and its ':'.
// The value may quote with '...' and escape with '\'. False when malformed.
bool next_pair(const char*& p, std::string* key, std::string* value) {
  const char* k = p;
  while (*p && is_key_char(*p)) ++p;
  if (p == k || *p != '=') return false;
  key->assign(k, p);
  ++p;
  value->clear();
  while (*p && *p != ':') {
    // Outside quotes a backslash takes the next character literally, so a\:b gives a:b instead of
    // ending the value at the colon. A backslash that ends the string is kept as itself.
    if (*p == '\\' && p[1]) {
      value->push_back(p[1]);
      p += 2;
    } else if (*p == '\'') {
      // Colons and backslashes are ordinary characters between quotes. A quote left open runs to
      // the end of the string and is accepted.
      ++p;
      while (*p && *p != '\'') value->push_back(*p++);
      if (*p) ++p;
    } else {
      value->push_back(*p++);
    }
  }
  if (*p == ':') ++p;
  return true;
}

}  // namespace

std::string expand_report_template(const std::string& templ, const std::tm& now) {
  std::string out;
  for (size_t i = 0; i < templ.size(); ++i) {
    const char c = templ[i];
    if (c != '%') {
      out += c;
      continue;
    }
    // Steps onto the key character; a lone '%' at the end of the template is dropped.
    if (++i >= templ.size()) break;
    switch (templ[i]) {
      case 'p':
        out += kProgramName;
        break;
      case 't': {
        char buf[32];
        std::snprintf(buf, sizeof buf, "%04d%02d%02d-%02d%02d%02d", now.tm_year + 1900, now.tm_mon + 1, now.tm_mday,
                      now.tm_hour, now.tm_min, now.tm_sec);
        out += buf;
        break;
      }
      case '%':
        out += '%';
        break;
      default:
        break;  // unknown keys expand to nothing
    }
  }
  return out;
}

// Returns the argument unchanged when it holds only plain characters, else wraps it in double
// quotes: a b becomes "a b", and a$b becomes "a\$b".
std::string quote_report_argument(const std::string& arg) {
  auto plain = [](unsigned char c) {
    return (c >= '+' && c <= ':') || (c >= '@' && c <= 'Z') || c == '_' || (c >= 'a' && c <= 'z');
  };
  bool needs_quotes = false;
  for (unsigned char c : arg) needs_quotes |= !plain(c);
  if (!needs_quotes) return arg;
  std::string out = "\"";
  for (unsigned char c : arg) {
    if (c == '\\' || c == '"' || c == '$' || c == '`') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < ' ' || c > '~') {
      // Works byte by byte, so a tab becomes \x09 and a two-byte UTF-8 character becomes two
      // escapes. The unsigned type keeps bytes above 127 from being sign-extended into longer hex
      // numbers.
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// An empty result means the program carries on, with or without a report; a value is returned only
// for an invalid level. Later pairs override earlier ones with the same key.
std::optional<int> start_report(const char* env, const std::vector<std::string>& argv) {
  if (g_report) return std::nullopt;  // opened once
  std::string templ = "%p-%t.log";
  int level = kLogDebug;
  for (const char* p = env; p && *p;) {
    std::string key, value;
    if (!next_pair(p, &key, &value)) {
      log_msg(nullptr, kLogError, "Failed to parse ORVREPORT environment variable: %s\n",
              error_text(kErrInvalidArgument).c_str());
      // Pairs read before the malformed one stay in force and the report is still opened. Leaving
      // the loop matters, since next_pair may have failed without advancing p.
      break;
    }
    if (key == "file") {
      templ = value;
    } else if (key == "level") {
      char* tail = nullptr;
      const long v = std::strtol(value.c_str(), &tail, 10);
      // The tail check refuses text after the number, such as 32x, and the upper bound keeps the
      // value within int for the cast below.
      if (value.empty() || *tail || v < -8 || v > 2147483647L) {
        log_msg(nullptr, kLogFatal, "Invalid report file level\n");
        return 1;
      }
      level = static_cast<int>(v);
    } else {
      log_msg(nullptr, kLogError, "Unknown key '%s' in ORVREPORT\n", key.c_str());
    }
  }

  const std::time_t t = std::time(nullptr);
  const std::tm now = platform_local_time(t);
  const std::string name = expand_report_template(templ, now);
  std::string why;
  std::FILE* f = platform_open_report_file(name, &why);
  if (!f) {
    log_msg(nullptr, kLogError, "Failed to open report \"%s\": %s\n", name.c_str(), why.c_str());
    return std::nullopt;
  }
  g_report = f;
  g_report_level = level;
  std::fprintf(f, "%s started on %04d-%02d-%02d at %02d:%02d:%02d\nReport written to \"%s\"\n", kProgramName,
               now.tm_year + 1900, now.tm_mon + 1, now.tm_mday, now.tm_hour, now.tm_min, now.tm_sec, name.c_str());
  std::fputs("Command line:\n", f);
  for (size_t i = 0; i < argv.size(); ++i) {
    std::fputs(quote_report_argument(argv[i]).c_str(), f);
    std::fputc(i + 1 < argv.size() ? ' ' : '\n', f);
  }
  if (argv.empty()) std::fputc('\n', f);
  std::fflush(f);
  // The sink captures nothing and reads the file and level from the globals, so both are set
  // before it is installed. Higher numbers are more detailed and are skipped above the chosen
  // level. Flushing after each line keeps what was logged so far in the file if the process ends
  // abruptly.
  log_set_report_sink([](int lvl, const std::string& line) {
    if (!g_report || lvl > g_report_level) return;
    std::fputs(line.c_str(), g_report);
    std::fflush(g_report);
  });
  return std::nullopt;
}

void stop_report() {
  if (!g_report) return;
  // The sink goes first, so that no log line is written to a closed file. Resetting g_report
  // afterwards makes a second call harmless and lets start_report open a new report.
  log_set_report_sink(nullptr);
  std::fclose(g_report);
  g_report = nullptr;
}

}  // namespace zarvo
