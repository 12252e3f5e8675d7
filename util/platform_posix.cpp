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

unsigned platform_reserve_std_streams() {
  unsigned closed = 0;
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    closed |= 1u << fd;
    // The lowest free descriptor is `fd` itself: the ones below it are open.
    const int got = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (got >= 0 && got != fd) {
      ::dup2(got, fd);
      ::close(got);
    }
  }
  return closed;
}

bool platform_std_identity(int fd, FileIdentity* out) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  out->device = static_cast<uint64_t>(st.st_dev);
  out->inode = static_cast<uint64_t>(st.st_ino);
  return true;
}

std::FILE* platform_open_report_file(const std::string& path, std::string* why) {
  // O_NONBLOCK: opening a FIFO for writing would otherwise wait for a reader.
  constexpr int kFlags = O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  int fd = ::open(path.c_str(), kFlags | O_CREAT | O_EXCL, 0644);
  if (fd < 0 && errno == EEXIST) fd = ::open(path.c_str(), kFlags);
  if (fd < 0) {
    const int e = errno;
    struct stat lst {};
    const bool have = ::lstat(path.c_str(), &lst) == 0;
    if (have && S_ISLNK(lst.st_mode))
      *why = "is a symbolic link";
    else if (have && !S_ISREG(lst.st_mode))
      *why = "not a regular file";  // a FIFO without a reader (ENXIO), a socket
    else
      *why = platform_error_text(e);
    errno = e;
    return nullptr;
  }
  struct stat st {};
  // Only a plain file of its own: not a device or FIFO, and not a second
  // name (hard link) of some other file.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink > 1) {
    *why = !S_ISREG(st.st_mode) ? "not a regular file" : "has more than one name (hard link)";
    ::close(fd);
    errno = EINVAL;
    return nullptr;
  }
  const int fl = ::fcntl(fd, F_GETFL);
  if (::ftruncate(fd, 0) != 0 || fl < 0 || ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) != 0) {
    const int e = errno;
    *why = platform_error_text(e);
    ::close(fd);
    errno = e;
    return nullptr;
  }
  return fdopen_or_close(fd, "w");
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
