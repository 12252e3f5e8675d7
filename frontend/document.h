// The glitch JSON document as an export run builds it (an apply run reads it
// through frontend/apply_index.h).
//
//   {"quil_version": "quil-0.5.002",        (left out in test mode)
//    "filename": <last component of the input name>,
//    "streams": [{"frames": [{"pts", "dts", <feature keys>...}, ...]}, ...]}
#pragma once
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "codec/frame.h"
#include "codec/glitch/schema.h"
#include "codec/packet.h"
#include "frontend/export_stream.h"

namespace zarvo {

inline constexpr const char* kDocumentVersion = "quil-0.5.002";

class DocumentWriter;

// The last component of a file name: the text after the last '/', the last
// '\\' or the first ':', whichever lies furthest into the name; the whole name
// when none occurs ("C:\\clips\\in.avi" -> "in.avi", "a:b/c.avi" -> "c.avi").
std::string document_file_name(std::string_view name);

// An export document under construction. Built whole in memory, or, after
// stream_to(), written to its file as it is built (frontend/export_stream.h):
// the same bytes, with memory that does not grow with the number of frames.
// The text is json-c's pretty print (flag value 2) of the document, with the
// compact rows of the features' grids.
class ExportDocument {
 public:
  ExportDocument(std::string_view input_name, bool test_mode);
  ~ExportDocument();
  ExportDocument(ExportDocument&&) noexcept;
  ExportDocument& operator=(ExportDocument&&) noexcept;
  // From now on writes the document to `f` while it is built: the root's
  // opening members at once, each frame entry when it is added (the entry is
  // then released), the rest in write(). Call before add_stream().
  [[nodiscard]] int stream_to(std::FILE* f);
  bool streaming() const { return stream_ != nullptr; }
  // The first error met writing the streamed document so far (0: none).
  int write_error() const;
  // Stream `index` receives no further frames (a hint that lets the next
  // stream be written directly; without it later streams are spooled).
  void close_stream(size_t index);
  // Adds the entry {"frames": []} for stream `index` (stored at that index of
  // "streams"; indices without an entry print as null).
  void add_stream(size_t index);
  // The schema the feature values of stream `index` follow (set before its
  // first frame; MPEG-1/2's when never set).
  void set_family(size_t index, schema::Family family);
  // Appends a frame entry for `frame` to stream `index`: "pts", "dts" and every
  // feature value in feature order. The frame's values are released.
  void add_frame(size_t index, FeatureFrame& frame);
  // The document in its printed form without the final newline (built whole
  // in memory only).
  std::string to_string() const;
  // Writes the printed document followed by "\n"; when streaming, writes
  // what is left of it to the file given to stream_to() (`f` is not used).
  [[nodiscard]] int write(std::FILE* f);

 private:
  std::vector<ExportStream::RootMember> root_members() const;

  std::unique_ptr<ExportStream> stream_;
  std::string version_;  // empty in test mode
  std::string filename_;
  // Built whole: per stream index, whether it has an entry and its frame
  // entries' text.
  std::vector<bool> present_;
  std::vector<std::vector<std::string>> entries_;
  std::vector<schema::Family> families_;
  std::unique_ptr<DocumentWriter> writer_;
};

}  // namespace zarvo
