// One updating progress line on standard error during a decode run: packets
// done, share of the input read, elapsed time and speed. Shown only when
// standard error is a terminal and the log level is at least info; the line
// is cleared before any log message is written and when the run ends.
#pragma once
#include <chrono>
#include <cstdint>

namespace zarvo {

class Progress {
 public:
  // `total_bytes`: the input's size, or negative when unknown (the share is
  // then left out).
  explicit Progress(int64_t total_bytes);
  ~Progress();
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  bool enabled() const { return enabled_; }
  void set_total(int64_t total_bytes) { total_ = total_bytes; }
  // Records progress; the line is redrawn at most five times a second.
  void update(uint64_t packets, int64_t bytes_read);
  // Removes the line (it comes back with the next redraw).
  void clear();

  // The line's text without control characters, for `packets` packets and
  // `bytes_read` of `total_bytes` after `seconds`.
  static void format(char* out, size_t size, uint64_t packets, int64_t bytes_read, int64_t total_bytes, double seconds);

 private:
  bool enabled_ = false;
  bool shown_ = false;
  int64_t total_ = -1;
  std::chrono::steady_clock::time_point start_;
  std::chrono::steady_clock::time_point last_;
};

}  // namespace zarvo
