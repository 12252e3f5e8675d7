// Leveled logger to standard error.
//
// A log context is any object whose first member is a `const LogLabel*`; lines
// logged with one start with "[<class name> @ <address>] ". Identical
// consecutive lines are collapsed ("    Last message repeated %d times").
#pragma once
#include <cstdarg>
#include <cstdio>
#include <functional>
#include <string>

namespace zarvo {

enum LogLevel : int {
  kLogQuiet = -8,
  kLogPanic = 0,
  kLogFatal = 8,
  kLogError = 16,
  kLogWarning = 24,
  kLogInfo = 32,
  kLogVerbose = 40,
  kLogDebug = 48,
  kLogTrace = 56,
};

// The class record of a log context: its name labels the context's messages.
struct LogLabel {
  const char* class_name;
};

// Logs a printf-style message. `ctx` is null or points at an object whose
// first member is a `const LogLabel*`.
void log_msg(const void* ctx, int level, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
void log_vmsg(const void* ctx, int level, const char* fmt, va_list ap) __attribute__((format(printf, 3, 0)));

int log_get_level();
void log_set_level(int level);

// Flag of the logger: collapse identical consecutive lines.
inline constexpr int kLogSkipRepeated = 1;
void log_set_flags(int flags);
int log_get_flags();

// A second sink for every formatted line (the report file). Called with the
// line's level and the full text, before level filtering for standard error;
// the sink applies its own level.
using LogSink = std::function<void(int level, const std::string& line)>;
void log_set_report_sink(LogSink sink);

// Where standard-error output goes; help output redirects it to standard
// output while it prints.
void log_set_stream(std::FILE* stream);
// The stream set with log_set_stream (null: standard error).
std::FILE* log_get_stream();

// Called before each line is written to the log stream (a progress line on
// the terminal clears itself there); null removes it.
using LogWriteHook = void (*)();
void log_set_write_hook(LogWriteHook hook);

// Ends the program after logging "Assertion %s failed at %s:%d" at panic level.
[[noreturn]] void assert_failed(const char* expr, const char* file, int line);

}  // namespace zarvo

// Checks an internal invariant (never input data).
#define ZARVO_ASSERT(cond)                                          \
  do {                                                              \
    if (!(cond)) ::zarvo::assert_failed(#cond, __FILE__, __LINE__); \
  } while (0)
