// Windows implementation of the platform layer (not built elsewhere).
// <windows.h> must come before <shellapi.h>.
#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <share.h>
#include <shellapi.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "util/platform.h"

namespace zarvo {
namespace {

// Passing -1 makes the API count the terminating NUL, so "abc" yields n = 4 and the final resize
// trims the string to 3. A failed conversion gives n = 0 and ends as an empty string.
std::wstring widen(const std::string& s) {
  const int n = MultiByteToWideChar(CP_UTF8, 0, s.c_str(), -1, nullptr, 0);
  std::wstring w(n > 0 ? n : 1, L'\0');
  if (n > 0) MultiByteToWideChar(CP_UTF8, 0, s.c_str(), -1, w.data(), n);
  w.resize(w.empty() ? 0 : w.size() - 1);
  return w;
}

std::string narrow(const wchar_t* w) {
  const int n = WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
  std::string s(n > 0 ? n : 1, '\0');
  if (n > 0) WideCharToMultiByte(CP_UTF8, 0, w, -1, s.data(), n, nullptr, nullptr);
  s.resize(s.empty() ? 0 : s.size() - 1);
  return s;
}

}  // namespace

bool platform_file_identity(const std::string& path, FileIdentity* out) {
  // Access 0 asks for metadata only, and backup semantics are needed to open directories. Links
  // are followed, so the identity is the target's.
  HANDLE h = CreateFileW(widen(path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  BY_HANDLE_FILE_INFORMATION info{};
  const BOOL ok = GetFileInformationByHandle(h, &info);
  CloseHandle(h);
  if (!ok) return false;
  out->device = info.dwVolumeSerialNumber;
  // Widen before shifting: a 32-bit shift of a DWORD is undefined. High 1 and low 2 give
  // 0x100000002.
  out->inode = (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  return true;
}

// Equal strings match without touching the disk, even if nothing exists there. False can also mean
// that one path could not be opened.
bool platform_same_file(const std::string& a, const std::string& b) {
  if (a == b) return true;
  FileIdentity ia, ib;
  return platform_file_identity(a, &ia) && platform_file_identity(b, &ib) && ia == ib;
}

std::FILE* platform_temp_file() {
  wchar_t dir[MAX_PATH + 1], name[MAX_PATH + 1];
  if (!GetTempPathW(MAX_PATH, dir) || !GetTempFileNameW(dir, L"zrv", 0, name)) return nullptr;
  return _wfopen(name, L"w+bD");  // 'D': deleted when closed
}

void platform_remove_file(const std::string& path) {
  if (!path.empty()) _wunlink(widen(path).c_str());
}

// Returns a bit mask of the descriptors found closed: 0 and 2 give 1 | 4 = 5. A bit is set even if
// opening NUL then fails.
unsigned platform_reserve_std_streams() {
  unsigned closed = 0;
  for (int fd = 0; fd <= 2; ++fd) {
    if (_get_osfhandle(fd) != -1) continue;
    closed |= 1u << fd;
    const int got = _open("NUL", fd == 0 ? _O_RDONLY : _O_WRONLY);
    if (got >= 0 && got != fd) {
      _dup2(got, fd);
      _close(got);
    }
  }
  return closed;
}

// The CRT owns this handle, so it is not closed here. Consoles, pipes and NUL are not disk files
// and return false.
bool platform_std_identity(int fd, FileIdentity* out) {
  const HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
  if (h == INVALID_HANDLE_VALUE || GetFileType(h) != FILE_TYPE_DISK) return false;
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h, &info)) return false;
  out->device = info.dwVolumeSerialNumber;
  out->inode = (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  return true;
}

std::FILE* platform_open_report_file(const std::string& path, std::string* why) {
  const std::wstring w = widen(path);
  const DWORD attr = GetFileAttributesW(w.c_str());
  // INVALID_FILE_ATTRIBUTES has all bits set, so without the first test a file that does not exist
  // yet would look like a link.
  if (attr != INVALID_FILE_ATTRIBUTES && (attr & FILE_ATTRIBUTE_REPARSE_POINT)) {
    *why = "is a symbolic link";
    errno = EINVAL;
    return nullptr;
  }
  std::FILE* f = _wfopen(w.c_str(), L"w");
  if (!f) *why = platform_error_text(errno);
  return f;
}

bool platform_is_terminal(std::FILE* stream) { return stream && _isatty(_fileno(stream)); }

std::tm platform_local_time(std::time_t t) {
  std::tm tm{};
  localtime_s(&tm, &t);
  return tm;
}

std::string platform_error_text(int errnum) {
  char buf[256] = {0};
  strerror_s(buf, sizeof buf, errnum);
  return buf;
}

void platform_set_binary(std::FILE* stream) { _setmode(_fileno(stream), _O_BINARY); }

void platform_utf8_arguments(int, char**, std::vector<std::string>* storage, std::vector<char*>* out_argv) {
  int n = 0;
  wchar_t** wargv = CommandLineToArgvW(GetCommandLineW(), &n);
  storage->clear();
  for (int i = 0; wargv && i < n; ++i) storage->push_back(narrow(wargv[i]));
  if (wargv) LocalFree(wargv);
  out_argv->clear();
  // Take pointers only once storage is full, since growth can move the strings. They dangle if the
  // caller later changes storage.
  for (auto& s : *storage) out_argv->push_back(s.data());
  // The closing null mirrors argv[argc], so the vector holds one entry more than the argument
  // count.
  out_argv->push_back(nullptr);
}

}  // namespace zarvo
