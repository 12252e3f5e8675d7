// The export document's file, from opening to closing: standard output for
// "-", a device or FIFO written as it is, any other name written to a
// temporary file beside it (a PendingFile) that the run moves into place
// when it ends well, so that an existing file stays as it was until then.
// The document is streamed into the file while it is built and completed
// when the run ends.
#pragma once
#include <cstdio>
#include <string>

namespace zarvo {

class ExportDocument;
class PendingFile;

// Opens the export target for `path` ("-": standard output); `pending`
// receives the temporary file of a name that is not a device. Null on
// failure, with errno set.
std::FILE* open_export(PendingFile& pending, const std::string& path);

// Completes `doc` in `file` when it was streamed there (nothing was when the
// input could not be opened), then closes `file`; standard output is flushed
// and stays open. 0, or the first error.
[[nodiscard]] int close_export(std::FILE* file, ExportDocument* doc);

}  // namespace zarvo
