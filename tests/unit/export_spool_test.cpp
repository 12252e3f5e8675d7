// The frame entries of a later stream are spooled to a temporary file; when
// that file cannot take more (disk full, here a file size limit), the export
// either completes with exactly the bytes of the whole document or fails: it
// never reports success over a document that lost or repeated entries.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "frontend/export_stream.h"
#include "log_capture.h"
#include "tests/support/json.h"
#include "util/error.h"
#include "util/log.h"

namespace zarvo {
namespace {

using testing_support::LogCapture;

// Lowers the soft file size limit for its lifetime (writes beyond it fail
// with EFBIG instead of raising SIGXFSZ).
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    getrlimit(RLIMIT_FSIZE, &saved_);
    old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit r = saved_;
    r.rlim_cur = bytes;
    ok_ = setrlimit(RLIMIT_FSIZE, &r) == 0;
  }
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &saved_);
    std::signal(SIGXFSZ, old_handler_);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;
  bool ok() const { return ok_; }

 private:
  rlimit saved_{};
  void (*old_handler_)(int) = nullptr;
  bool ok_ = false;
};

std::string entry_string(int stream, int n) { return std::string(500 + n % 7, static_cast<char>('a' + stream)); }

json_object* entry(int stream, int n) {
  json_object* o = json_object_new_object();
  json_object_object_add(o, "pts", json_object_new_int(n));
  json_object_object_add(o, "text", json_object_new_string(entry_string(stream, n).c_str()));
  return o;
}

// The same entry as the document writer prints it at its depth (4).
std::string entry_text(int stream, int n) {
  return "{\n          \"pts\":" + std::to_string(n) + ",\n          \"text\":\"" + entry_string(stream, n) +
         "\"\n        }";
}

TEST(ExportSpool, FullTemporaryFileNeverGivesADamagedDocument) {
  constexpr int kEntries = 400;  // about 200 KB spooled for stream 1
  JsonPtr whole(json_object_new_object());
  json_object* streams = json_object_new_array();
  json_object_object_add(whole.get(), "streams", streams);
  for (int s = 0; s < 2; ++s) {
    json_object* st = json_object_new_object();
    json_object* frames = json_object_new_array();
    json_object_object_add(st, "frames", frames);
    json_object_array_add(streams, st);
    for (int n = 0; n < (s ? kEntries : 3); ++n) json_object_array_add(frames, entry(s, n));
  }
  const std::string expected = std::string(json_object_to_json_string_ext(whole.get(), JSON_C_TO_STRING_PRETTY)) + "\n";

  char* text = nullptr;
  size_t len = 0;
  std::FILE* out = open_memstream(&text, &len);  // in memory: not bound by the limit
  ASSERT_NE(out, nullptr);
  int ret = 0;
  LogCapture log;
  {
    FileSizeLimit limit(64 * 1024 + 1000);
    ASSERT_TRUE(limit.ok());
    ExportStream es(out);
    ASSERT_EQ(es.begin({}), 0);
    es.add_stream(0);
    es.add_stream(1);
    es.add_frame_text(0, entry_text(0, 0));  // stream 0 is written directly, stream 1 spooled
    for (int n = 0; n < kEntries; ++n) es.add_frame_text(1, entry_text(1, n));
    for (int n = 1; n < 3; ++n) es.add_frame_text(0, entry_text(0, n));
    es.close_stream(0);
    es.close_stream(1);
    ret = es.finish();
  }
  std::fclose(out);
  const std::string got(text, len);
  std::free(text);
  // The limit was met: the spool gave up and the rest went to memory.
  EXPECT_TRUE(log.has(kLogWarning, "Could not write a temporary file; keeping frame entries in memory\n")) << log.all();
  // Entries the stream dropped from its buffer cannot be read back: then the
  // export fails; a success must be the whole document.
  if (ret == 0)
    EXPECT_TRUE(got == expected) << "damaged document: " << got.size() << " bytes, whole document " << expected.size();
  else
    EXPECT_EQ(ret, err_from_errno(EIO));
}

}  // namespace
}  // namespace zarvo
