/*
 * Draws one terminal line that overwrites itself, and takes it away before log text would land on
 * it. update() draws the line and records the object in g_shown; the log's write hook follows that
 * pointer to clear(), which erases the line and resets the pointer, so a later update() can draw
 * again. A disabled object installs no hook and draws nothing.
 */
#include "frontend/progress.h"

#include <cstdio>

#include "util/log.h"
#include "util/platform.h"

namespace zarvo {
namespace {

Progress* g_shown = nullptr;  // the progress whose line is on the terminal

void clear_before_log() {
  if (g_shown) g_shown->clear();
}

}  // namespace

Progress::Progress(int64_t total_bytes) : total_(total_bytes) {
  // Only when log lines go to standard error itself (not to standard output
  // during help, nor to a stream set for tests).
  enabled_ = log_get_level() >= kLogInfo && log_get_stream() == nullptr && platform_is_terminal(stderr);
  start_ = last_ = std::chrono::steady_clock::now();
  if (enabled_) log_set_write_hook(clear_before_log);
}

Progress::~Progress() {
  clear();
  if (enabled_) log_set_write_hook(nullptr);
}

void Progress::format(char* out, size_t size, uint64_t packets, int64_t bytes_read, int64_t total_bytes,
                      double seconds) {
  const auto secs = static_cast<long long>(seconds);
  char share[32] = "";
  // An unknown or zero size leaves the share out, which also keeps the division away from a zero
  // divisor.
  if (total_bytes > 0 && bytes_read >= 0) {
    double pct = 100.0 * static_cast<double>(bytes_read) / static_cast<double>(total_bytes);
    if (pct > 100.0) pct = 100.0;
    std::snprintf(share, sizeof share, ", %.1f%% read", pct);
  }
  const double speed = seconds > 0 ? static_cast<double>(packets) / seconds : 0.0;
  const double mbps = seconds > 0 && bytes_read > 0 ? static_cast<double>(bytes_read) / seconds / 1e6 : 0.0;
  std::snprintf(out, size, "%llu packets%s, %lld:%02lld elapsed, %.1f packets/s, %.1f MB/s",
                static_cast<unsigned long long>(packets), share, secs / 60, secs % 60, speed, mbps);
}

void Progress::update(uint64_t packets, int64_t bytes_read) {
  if (!enabled_) return;
  const auto now = std::chrono::steady_clock::now();
  if (shown_ && now - last_ < std::chrono::milliseconds(200)) return;
  // With no line up, packet 1 still draws at once; later packets wait until 200 ms have passed
  // since construction or the last draw, so frequent log messages don't make the line flicker.
  if (!shown_ && now - last_ < std::chrono::milliseconds(200) && packets > 1) return;
  last_ = now;
  char line[160];
  format(line, sizeof line, packets, bytes_read, total_, std::chrono::duration<double>(now - start_).count());
  std::fprintf(stderr, "\r%s\033[K", line);
  std::fflush(stderr);
  shown_ = true;
  g_shown = this;
}

void Progress::clear() {
  if (!shown_) return;
  std::fputs("\r\033[K", stderr);
  std::fflush(stderr);
  shown_ = false;
  if (g_shown == this) g_shown = nullptr;
}

}  // namespace zarvo
