// ByteIO: buffered byte input or output over a file or a pipe.
//
// "pipe:" opens standard input (read) or standard output (write); any other
// name is a file path. Reading standard input spools every byte read into a
// temporary file, so the input can be rewound for the output rewriter's final
// copy. Writing standard output goes to a temporary file that is copied to
// standard output when the context is closed, so fixups can seek back.
#pragma once
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "util/log.h"

namespace zarvo {

inline constexpr int kIoRead = 1;
inline constexpr int kIoWrite = 2;
// `whence` value of seek() that returns the size instead of seeking.
inline constexpr int kSeekSize = 0x10000;

class ByteIO {
 public:
  // Opens `url` for reading or writing. Writing creates a missing file and
  // leaves an existing one as it is until truncate() empties it, so a run
  // that fails before it writes anything destroys nothing.
  // Negative error (already logged by nobody: the caller words the message).
  [[nodiscard]] static int open(std::unique_ptr<ByteIO>& out, const std::string& url, int flags);
  // Opens the descriptor `fd` (a regular file, taken over and closed by this
  // context) for writing; `url` names it in messages.
  [[nodiscard]] static int open_write_fd(std::unique_ptr<ByteIO>& out, int fd, const std::string& url);
  // Writing: flushes what is buffered, copies a spooled output to its
  // destination (standard output, a FIFO or device) and closes the
  // descriptors. 0, or the first error met by any write, flush or close since
  // the context was opened. Reading: closes. The destructor closes a context
  // that was not closed, ignoring errors.
  [[nodiscard]] int close();
  ~ByteIO();
  ByteIO(const ByteIO&) = delete;
  ByteIO& operator=(const ByteIO&) = delete;

  // Reads up to n bytes, as many as are available until end of input; returns
  // the count (0 at end of input) or a negative error.
  int read(uint8_t* buf, int n);
  // Reads what is buffered or one underlying read's worth, at most n bytes.
  int read_partial(uint8_t* buf, int n);
  // Seeks (SEEK_SET, SEEK_CUR, SEEK_END, or kSeekSize); returns the new
  // offset or a negative error.
  int64_t seek(int64_t offset, int whence);
  int64_t skip(int64_t n) { return seek(n, SEEK_CUR); }
  int64_t tell() const;
  // Total size in bytes, or a negative error when unknown.
  int64_t size();
  bool eof() const { return eof_reached_; }
  bool seekable() const { return seekable_; }
  int error() const { return error_; }

  // Little/big-endian readers; return 0 past the end (and set eof()).
  unsigned r8();
  unsigned rl16();
  uint32_t rl32();
  uint64_t rl64();
  unsigned rb16();
  unsigned rb24();
  uint32_t rb32();

  void write(const uint8_t* buf, int n);
  void w8(unsigned b);
  void wl32(uint32_t v);
  void flush();
  // Writing: empties the file and starts over at offset 0. Returns 0 or a
  // negative error.
  [[nodiscard]] int truncate();

  const std::string& url() const { return url_; }

  // Implementation details, public for the platform layer.
  struct Impl;

 private:
  ByteIO() = default;
  std::unique_ptr<Impl> impl_;
  std::string url_;
  bool write_flag_ = false;
  bool seekable_ = false;
  bool eof_reached_ = false;
  int error_ = 0;
  friend struct Impl;
};

}  // namespace zarvo
