/*
 * Opens the export target and later completes and closes it, handing standard output, direct
 * targets and temporary files to the caller as the same kind of stream.
 */
#include "frontend/export_file.h"

#include <cerrno>

#include "container/tempfile.h"
#include "frontend/document.h"
#include "util/error.h"
#include "util/platform.h"

namespace zarvo {

std::FILE* open_export(PendingFile& pending, const std::string& path) {
  if (path == "-") {
    platform_set_binary(stdout);
    return stdout;
  }
  errno = 0;
  if (const int ret = pending.open(path); ret < 0) {
    errno = -ret;
    return nullptr;
  }
  if (pending.direct()) return std::fopen(path.c_str(), "wb");
  return pending.open_stream();
}

int close_export(std::FILE* file, ExportDocument* doc) {
  int ret = 0;
  // Nothing was streamed when the input could not be opened.
  if (doc && doc->streaming()) ret = doc->write(file);
  if (file == stdout) {
    // An earlier write error takes precedence over this one; EIO stands in when errno is 0, so the
    // failure still has a code.
    if (std::fflush(stdout) != 0 && ret == 0) ret = err_from_errno(errno ? errno : EIO);
  } else if (std::fclose(file) != 0 && ret == 0) {
    ret = err_from_errno(errno ? errno : EIO);
  }
  return ret;
}

}  // namespace zarvo
