// Temporary files: anonymous ones for spooling pipes, and named ones beside a
// target that take the target's place only when the run has succeeded.
#pragma once
#include <cstdio>
#include <string>

namespace zarvo {

// Creates a temporary file (in $TMPDIR, else /tmp), opened for reading and
// writing, and unlinks it at once, so it disappears on every exit path.
// Returns the descriptor, or a negative error.
[[nodiscard]] int create_temp_file();

// A file written under a temporary name in the target's directory and renamed
// over the target by commit(), so that the target is either untouched or
// complete. Until then the temporary name is registered with the signal
// handlers of install_cleanup_handlers(), and the destructor (or discard())
// removes it.
//
// Targets that are not regular files (devices such as /dev/null or /dev/full,
// FIFOs), and descriptor links to files without a name, cannot be replaced by
// a rename: open() reports them as direct(), and the caller writes to the
// target itself.
class PendingFile {
 public:
  PendingFile() = default;
  ~PendingFile() { discard(); }
  PendingFile(const PendingFile&) = delete;
  PendingFile& operator=(const PendingFile&) = delete;

  // Creates the temporary file for `target`. A symbolic link is followed: the
  // file it names is replaced, the link stays. A new file gets the mode a
  // plain create would give it (0666 less the umask); an existing file's
  // mode (and, where permitted, owner and group) is carried over, and one the
  // user may not write is refused (EACCES) as a plain open would. Returns 0
  // (fd() is then the open temporary file, or -1 when direct()), or a
  // negative error.
  [[nodiscard]] int open(const std::string& target);

  // The open temporary file; the caller closes it (or hands it on) before
  // commit(). -1 when direct() or not open.
  int fd() const { return fd_; }
  // Takes the descriptor over: the caller closes it from now on.
  int release_fd() {
    const int f = fd_;
    fd_ = -1;
    return f;
  }
  // The temporary file as a stdio stream ("wb"), which takes the descriptor
  // over; the caller fcloses it before commit(). Null on failure.
  std::FILE* open_stream();
  bool direct() const { return direct_; }
  bool pending() const { return !temp_.empty(); }

  // Renames the temporary file over the target. 0, or a negative error (the
  // temporary file is then removed and the target is as it was).
  [[nodiscard]] int commit();
  // Removes the temporary file (closing it if still held); the target stays
  // as it was. Does nothing when nothing is pending.
  void discard();

 private:
  std::string target_;  // what commit() renames onto (a link's target resolved)
  std::string temp_;    // the temporary name while pending
  int fd_ = -1;
  int slot_ = -1;  // cleanup registry slot
  bool direct_ = false;
};

// Installs handlers for SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGXFSZ and SIGABRT
// that remove every pending temporary file and then end the process by the
// same signal. A signal the process was started with ignored stays ignored. Safe to
// call more than once.
void install_cleanup_handlers();

}  // namespace zarvo
