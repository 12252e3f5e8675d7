/*
 * Formats messages and hands each to the optional sink and then to the log stream. log_msg
 * forwards to log_vmsg, which builds the prefix and text; emit then filters by level and collapses
 * repeats. Level, flags, sink, stream and hook are process-wide and read at each call, so a change
 * applies from the next message.
 */
#include "util/log.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace zarvo {
namespace {

int g_level = kLogInfo;
int g_flags = 0;
LogSink g_sink;
std::FILE* g_stream = nullptr;
LogWriteHook g_write_hook = nullptr;

// Collapsing state: the last line written and how often it repeated since.
std::string g_prev;
int g_prev_level = 0;
int g_repeat = 0;

std::FILE* stream() { return g_stream ? g_stream : stderr; }

void emit(int level, const std::string& line) {
  // The sink comes before both checks, so it also receives repeated lines.
  if (g_sink) g_sink(level, line);
  if (level > g_level) return;
  // Text without a final newline is never collapsed.
  if ((g_flags & kLogSkipRepeated) && !line.empty() && line == g_prev && line.back() == '\n') {
    ++g_repeat;
    return;
  }
  if (g_write_hook) g_write_hook();
  // Three identical lines print once, then "repeated 2 times" just before the next different line.
  if (g_repeat > 0) {
    std::fprintf(stream(), "    Last message repeated %d times\n", g_repeat);
    g_repeat = 0;
  }
  std::fputs(line.c_str(), stream());
  g_prev = line;
  g_prev_level = level;
}

}  // namespace

void log_vmsg(const void* ctx, int level, const char* fmt, va_list ap) {
  if (level > g_level && !g_sink) return;
  std::string line;
  if (ctx) {
    const LogLabel* cls = *static_cast<const LogLabel* const*>(ctx);
    if (cls && cls->class_name) {
      char prefix[128];
      std::snprintf(prefix, sizeof prefix, "[%s @ %p] ", cls->class_name, ctx);
      line = prefix;
    }
  }
  char buf[1024];
  va_list copy;
  // Formatting uses up a va_list; the copy keeps `ap` usable for the second pass.
  va_copy(copy, ap);
  const int n = std::vsnprintf(buf, sizeof buf, fmt, copy);
  va_end(copy);
  // The count excludes the terminator, so 1023 characters fit and 1024 need the larger buffer.
  if (n >= static_cast<int>(sizeof buf)) {
    std::string big(static_cast<size_t>(n) + 1, '\0');
    std::vsnprintf(big.data(), big.size(), fmt, ap);
    big.resize(static_cast<size_t>(n));
    line += big;
  } else if (n > 0) {
    line += buf;
  }
  emit(level, line);
}

void log_msg(const void* ctx, int level, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  log_vmsg(ctx, level, fmt, ap);
  va_end(ap);
}

int log_get_level() { return g_level; }
void log_set_level(int level) { g_level = level; }
void log_set_flags(int flags) { g_flags = flags; }
int log_get_flags() { return g_flags; }
void log_set_report_sink(LogSink sink) { g_sink = std::move(sink); }
void log_set_stream(std::FILE* s) { g_stream = s; }
std::FILE* log_get_stream() { return g_stream; }
void log_set_write_hook(LogWriteHook hook) { g_write_hook = hook; }

void assert_failed(const char* expr, const char* file, int line) {
  log_msg(nullptr, kLogPanic, "Assertion %s failed at %s:%d\n", expr, file, line);
  std::abort();
}

}  // namespace zarvo
