// Error codes of the whole program: negative integers returned up the call
// chain; 0 (or a count) is success.
#pragma once
#include <cerrno>
#include <string>

namespace zarvo {

// POSIX errno values, negated.
constexpr int err_from_errno(int e) { return -e; }
constexpr int error_tag(char a, char b, char c, char d) {
  // Through unsigned char: a tag byte above 0x7f must not sign-extend.
  return -static_cast<int>(static_cast<unsigned>(static_cast<unsigned char>(a)) |
                           (static_cast<unsigned>(static_cast<unsigned char>(b)) << 8) |
                           (static_cast<unsigned>(static_cast<unsigned char>(c)) << 16) |
                           (static_cast<unsigned>(static_cast<unsigned char>(d)) << 24));
}

inline constexpr int kErrInvalidArgument = -22;                        // EINVAL
inline constexpr int kErrNoMemory = -12;                               // ENOMEM
inline constexpr int kErrTryAgain = -11;                               // EAGAIN
inline constexpr int kErrNotFound = -2;                                // ENOENT
inline constexpr int kErrIO = -5;                                      // EIO
inline constexpr int kErrEOF = error_tag('E', 'O', 'F', ' ');          // -541478725
inline constexpr int kErrInvalidData = error_tag('I', 'N', 'D', 'A');  // -1094995529
inline constexpr int kErrPatchWelcome = error_tag('P', 'A', 'W', 'E');
inline constexpr int kErrDecoderNotFound = error_tag(static_cast<char>(0xF8), 'D', 'E', 'C');
inline constexpr int kErrBug = error_tag('B', 'U', 'G', '!');

static_assert(kErrEOF == -541478725);
static_assert(kErrInvalidData == -1094995529);
static_assert(kErrDecoderNotFound < 0);

// Text for an error code ("Invalid argument", "End of file", ...).
std::string error_text(int code);

// Propagates a negative result to the caller.
#define ZARVO_TRY(expr)                            \
  do {                                             \
    const int zarvo_try_ret_ = (expr);             \
    if (zarvo_try_ret_ < 0) return zarvo_try_ret_; \
  } while (0)

}  // namespace zarvo
