// Fuzz helper: the input bytes as an anonymous in-memory file with a path,
// so the container machinery can open it like any file.
#pragma once
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

class FuzzInputFile {
 public:
  FuzzInputFile(const uint8_t* data, size_t size) : fd_(::memfd_create("zarvo-fuzz", MFD_CLOEXEC)) {
    size_t off = 0;
    while (fd_ >= 0 && off < size) {
      const ssize_t w = ::write(fd_, data + off, size - off);
      if (w <= 0) break;
      off += static_cast<size_t>(w);
    }
  }
  ~FuzzInputFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  FuzzInputFile(const FuzzInputFile&) = delete;
  FuzzInputFile& operator=(const FuzzInputFile&) = delete;
  bool ok() const { return fd_ >= 0; }
  std::string path() const { return "/proc/self/fd/" + std::to_string(fd_); }

 private:
  int fd_;
};
