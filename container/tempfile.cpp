#include "container/tempfile.h"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace zarvo {

int create_temp_file() {
  const char* dir = std::getenv("TMPDIR");
  std::string path = (dir && *dir) ? dir : "/tmp";
  path += "/zarvo-spool-XXXXXX";
  std::vector<char> name(path.begin(), path.end());
  name.push_back('\0');
  const int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return err_from_errno(errno);
  ::unlink(name.data());
  return fd;
}

namespace {

// Temporary names the signal handlers remove. A slot's path is written while
// the slot is unused and only then marked used, so the handler never sees a
// half-written name.
constexpr int kSlots = 8;
constexpr size_t kSlotPath = 4096;
char g_slot_path[kSlots][kSlotPath];
volatile sig_atomic_t g_slot_used[kSlots];

// The signals whose handler removes the registered temporary files.
constexpr int kCleanupSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGXFSZ, SIGABRT};

int register_temp(std::string_view path) {
  if (path.size() >= kSlotPath) return -1;
  for (int i = 0; i < kSlots; ++i) {
    if (g_slot_used[i]) continue;
    std::memcpy(g_slot_path[i], path.data(), path.size());
    g_slot_path[i][path.size()] = '\0';
    g_slot_used[i] = 1;
    return i;
  }
  return -1;
}

void unregister_temp(int slot) {
  if (slot >= 0 && slot < kSlots) g_slot_used[slot] = 0;
}

// Only async-signal-safe calls: unlink() and raise(). The handler was
// installed with SA_RESETHAND, so the raised signal takes its default action
// once the handler returns.
extern "C" void cleanup_and_reraise(int sig) {
  const int saved = errno;
  for (int i = 0; i < kSlots; ++i)
    if (g_slot_used[i]) ::unlink(g_slot_path[i]);
  errno = saved;
  ::raise(sig);
}

std::string directory_of(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string base_of(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

mode_t current_umask() {
  const mode_t m = ::umask(0);
  ::umask(m);
  return m;
}

}  // namespace

int PendingFile::open(const std::string& target) {
  discard();
  direct_ = false;
  target_ = target;
  struct stat lst {};
  bool unnamed = false;
  if (::lstat(target.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode)) {
    // Replace the file the link names, not the link.
    char resolved[PATH_MAX];
    if (::realpath(target.c_str(), resolved))
      target_ = resolved;
    else
      unnamed = true;  // dangling, or a descriptor link to a file without a name
  }
  struct stat st {};
  const bool exists = ::stat(target_.c_str(), &st) == 0;
  if (unnamed && !exists) {
    // A dangling link: a plain create would make the file it names.
    char link[PATH_MAX];
    const ssize_t n = ::readlink(target.c_str(), link, sizeof link - 1);
    if (n <= 0) return err_from_errno(ENOENT);
    link[n] = '\0';
    target_ = link[0] == '/' ? std::string(link) : directory_of(target) + "/" + link;
    if (::lstat(target_.c_str(), &lst) == 0) return err_from_errno(ELOOP);  // a chain of links
  }
  if (exists && unnamed && !S_ISDIR(st.st_mode)) {
    // /proc/self/fd/N of a deleted or anonymous file: nothing to rename over,
    // so it is written in place as a plain open would.
    direct_ = true;
    return 0;
  }
  if (exists && S_ISDIR(st.st_mode)) return err_from_errno(EISDIR);
  if (exists && !S_ISREG(st.st_mode)) {
    direct_ = true;
    return 0;
  }
  // A rename would replace a file the user may not write; refuse it as
  // opening it for writing would.
  if (exists && ::access(target_.c_str(), W_OK) != 0) return err_from_errno(errno);

  // A hidden name beside the target, short enough for any file system.
  std::string base = base_of(target_);
  if (base.size() > 200) base.resize(200);
  std::string templ = directory_of(target_) + "/." + base + ".zarvo-XXXXXX";
  std::vector<char> name(templ.begin(), templ.end());
  name.push_back('\0');
  // The cleanup signals wait while the file exists but is not registered
  // yet: one arriving in between would leave it behind.
  sigset_t cleanup_signals, before;
  sigemptyset(&cleanup_signals);
  for (const int sig : kCleanupSignals) sigaddset(&cleanup_signals, sig);
  (void)::pthread_sigmask(SIG_BLOCK, &cleanup_signals, &before);
  const int fd = ::mkostemp(name.data(), O_CLOEXEC);
  const int create_errno = errno;
  if (fd >= 0) slot_ = register_temp(std::string_view(name.data()));
  (void)::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  if (fd < 0) return err_from_errno(create_errno);
  temp_.assign(name.data());
  fd_ = fd;
  if (exists) {
    // Keep the target's owner (where permitted) and mode; chown first, since
    // it may clear set-id bits.
    if (st.st_uid != ::geteuid() || st.st_gid != ::getegid()) (void)::fchown(fd, st.st_uid, st.st_gid);
    (void)::fchmod(fd, st.st_mode & 07777);
  } else {
    (void)::fchmod(fd, 0666 & ~current_umask());
  }
  return 0;
}

std::FILE* PendingFile::open_stream() {
  if (fd_ < 0) return nullptr;
  std::FILE* f = ::fdopen(fd_, "wb");
  if (f) fd_ = -1;
  return f;
}

int PendingFile::commit() {
  if (temp_.empty()) return 0;
  if (fd_ >= 0) {
    const int r = ::close(fd_);
    fd_ = -1;
    if (r != 0 && errno != EINTR) {
      const int e = errno;
      discard();
      return err_from_errno(e);
    }
  }
  if (::rename(temp_.c_str(), target_.c_str()) != 0) {
    const int e = errno;
    discard();
    return err_from_errno(e);
  }
  unregister_temp(slot_);
  slot_ = -1;
  temp_.clear();
  return 0;
}

void PendingFile::discard() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  if (temp_.empty()) return;
  // Unregistered after the unlink: a signal in between unlinks a name that
  // is already gone, which is harmless.
  ::unlink(temp_.c_str());
  unregister_temp(slot_);
  slot_ = -1;
  temp_.clear();
}

void install_cleanup_handlers() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  // SIGABRT: a failed internal assertion must not leave temporary files.
  for (const int sig : kCleanupSignals) {
    struct sigaction old {};
    if (::sigaction(sig, nullptr, &old) != 0 || old.sa_handler == SIG_IGN) continue;
    struct sigaction sa {};
    sa.sa_handler = cleanup_and_reraise;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESETHAND;
    (void)::sigaction(sig, &sa, nullptr);
  }
}

}  // namespace zarvo
