// POSIX implementation of the platform layer.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "util/platform.h"

namespace zarvo {
namespace {

// fdopen() that closes the descriptor when it fails (errno kept).
std::FILE* fdopen_or_close(int fd, const char* mode) {
  std::FILE* f = ::fdopen(fd, mode);
  if (!f) {
    const int e = errno;
    ::close(fd);
    errno = e;
  }
  return f;
}

}  // namespace

bool platform_file_identity(const std::string& path, FileIdentity* out) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  out->device = static_cast<uint64_t>(st.st_dev);
  out->inode = static_cast<uint64_t>(st.st_ino);
  return true;
}

bool platform_same_file(const std::string& a, const std::string& b) {
  if (a == b) return true;
  FileIdentity ia, ib;
  return platform_file_identity(a, &ia) && platform_file_identity(b, &ib) && ia == ib;
}

std::FILE* platform_temp_file() {
  const char* dir = std::getenv("TMPDIR");
  std::string templ = (dir && *dir) ? dir : "/tmp";
  templ += "/zarvo-XXXXXX";
  std::vector<char> name(templ.begin(), templ.end());
  name.push_back('\0');
  const int fd = ::mkstemp(name.data());  // creates with mode 0600
  if (fd < 0) return nullptr;
  ::unlink(name.data());
  return fdopen_or_close(fd, "w+b");
}

void platform_remove_file(const std::string& path) {
  if (!path.empty()) ::unlink(path.c_str());
}

std::FILE* platform_open_report_file(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0 && errno == EEXIST) fd = ::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return nullptr;
  struct stat st {};
  // Only a plain file of its own: not a device or FIFO, and not a second
  // name (hard link) of some other file.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink > 1) {
    ::close(fd);
    errno = EINVAL;
    return nullptr;
  }
  if (::ftruncate(fd, 0) != 0) {
    const int e = errno;
    ::close(fd);
    errno = e;
    return nullptr;
  }
  return fdopen_or_close(fd, "w");
}

std::FILE* platform_open_for_writing(const std::string& path, bool* created) {
  *created = false;
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd >= 0)
    *created = true;
  else if (errno == EEXIST)
    fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  return fdopen_or_close(fd, "w");
}

int platform_truncate(std::FILE* f) {
  if (std::fflush(f) != 0) return errno;
  struct stat st {};
  // Only regular files have a length to cut (a FIFO or device is written as it is).
  if (::fstat(::fileno(f), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  if (::ftruncate(::fileno(f), 0) != 0) return errno;
  std::rewind(f);
  return 0;
}

bool platform_is_terminal(std::FILE* stream) { return stream && ::isatty(::fileno(stream)) == 1; }

std::tm platform_local_time(std::time_t t) {
  std::tm tm{};
  ::localtime_r(&t, &tm);
  return tm;
}

std::string platform_error_text(int errnum) {
  char buf[256] = {0};
#if defined(__GLIBC__) && defined(_GNU_SOURCE)
  return ::strerror_r(errnum, buf, sizeof buf);  // GNU variant returns the text
#else
  if (::strerror_r(errnum, buf, sizeof buf) != 0) return "Error number " + std::to_string(errnum) + " occurred";
  return buf;
#endif
}

void platform_set_binary(std::FILE*) {}

void platform_utf8_arguments(int argc, char** argv, std::vector<std::string>* storage, std::vector<char*>* out_argv) {
  storage->assign(argv, argv + argc);
  out_argv->clear();
  for (auto& s : *storage) out_argv->push_back(s.data());
  out_argv->push_back(nullptr);
}

}  // namespace zarvo
