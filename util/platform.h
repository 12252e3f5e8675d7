// The platform layer: calls whose implementation differs between POSIX
// systems and Windows (util/platform_posix.cpp, util/platform_win32.cpp):
// file identity, temporary files, standard streams, the report file,
// terminals, local time, error texts and the process command line. Some files still call POSIX directly: the byte
// reader (container/avio.cpp: open, pread, fstat), the image reader (container/image2.cpp: glob, stat), the rewriter
// (container/rewriter.cpp), the outputs written beside their targets (container/tempfile.cpp: rename, unlink, signal
// handlers) and the apply index (frontend/apply_index.cpp: mmap); container/probe.cpp and container/image2.cpp use
// <strings.h>.
#pragma once
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

namespace zarvo {

// Identity of an existing file: two names refer to the same file exactly when
// their identities compare equal.
struct FileIdentity {
  uint64_t device = 0;
  uint64_t inode = 0;
  bool operator==(const FileIdentity&) const = default;
};

// Identity of the file `path` names (following symbolic links); false when it
// does not exist or cannot be examined.
bool platform_file_identity(const std::string& path, FileIdentity* out);

// True when `a` and `b` name the same existing file: the same text, or the
// same device and inode through different paths (links, "./x" and "x").
bool platform_same_file(const std::string& a, const std::string& b);

// Creates a new, empty temporary file readable and writable by the owner only,
// opened for reading and writing in binary mode. The file has no name left
// once it is open (it is removed at once, or deleted on close), so it
// disappears on every exit path. Null on failure (errno set).
std::FILE* platform_temp_file();

// Removes a file; silently does nothing when it is already gone.
void platform_remove_file(const std::string& path);

// Identity of the open standard stream `fd` (0 or 1) when it is a regular
// file (a redirection such as `< v.avi` or `1<> v.avi`); false for pipes,
// terminals and devices, which cannot be the same file as a named input.
bool platform_std_identity(int fd, FileIdentity* out);

// Opens the report file `path` for writing: created exclusively with
// permissions 0644 when it does not exist; an existing regular file is
// truncated. The open never blocks (a FIFO at that name is refused, with or
// without a reader), a symbolic link at that name is never followed, and a
// name that is a second hard link or not a regular file is refused, so a
// report cannot be redirected onto another file or hang the run. Null on
// failure, with the reason in *why.
std::FILE* platform_open_report_file(const std::string& path, std::string* why);

// Makes sure descriptors 0, 1 and 2 are open: each one the process was
// started without is opened on the null device, so no file the run opens
// later (an output, a document, a spool) takes a standard stream's number and
// receives log lines or another stream's data. Bit n of the result is set when
// descriptor n was closed.
unsigned platform_reserve_std_streams();

// True when the stream is connected to a terminal.
bool platform_is_terminal(std::FILE* stream);

// Local broken-down time of `t`.
std::tm platform_local_time(std::time_t t);

// Text of a system error number (thread-safe strerror).
std::string platform_error_text(int errnum);

// Switches a standard stream to binary mode (no line-ending translation).
void platform_set_binary(std::FILE* stream);

// On Windows, rebuilds the argument list from the wide-character command line
// as UTF-8 (the narrow argv is in the ANSI code page and loses characters).
// Elsewhere the arguments are copied as given. `storage` owns the texts that
// `argv` points into and must outlive it.
void platform_utf8_arguments(int argc, char** argv, std::vector<std::string>* storage, std::vector<char*>* out_argv);

}  // namespace zarvo
