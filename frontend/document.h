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
#include "codec/glitch/json.h"
#include "codec/glitch/schema.h"
#include "codec/packet.h"

namespace zarvo {

inline constexpr const char* kQuilVersion = "quil-0.5.002";

class ExportStream;
class DocumentWriter;

// The last component of a file name: the text after the last '/', the last
// '\\' or the first ':', whichever lies furthest into the name; the whole name
// when none occurs ("C:\\clips\\in.avi" -> "in.avi", "a:b/c.avi" -> "c.avi").
std::string document_file_name(std::string_view name);

// An export document under construction. Built whole in memory, or, after
// stream_to(), written to its file as it is built (frontend/export_stream.h):
// the same bytes, with memory that does not grow with the number of frames.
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
  // "streams") and returns its frames array (null when streaming).
  json_object* add_stream(size_t index);
  // The schema the typed feature values of stream `index` follow (set
  // before its first frame; MPEG-1/2's when never set).
  void set_family(size_t index, schema::Family family);
  // Appends a frame entry for `frame` to stream `index`: "pts", "dts" and every
  // set feature slot or typed value in feature order. The objects move into
  // the document and the frame's slots and values are cleared.
  void add_frame(size_t index, AVFrame& frame);
  json_object* root() const { return root_.get(); }
  // The document in its printed form (json-c pretty printing) without the
  // final newline.
  std::string to_string() const;
  // Writes the printed document followed by "\n"; when streaming, writes
  // what is left of it to the file given to stream_to() (`f` is not used).
  [[nodiscard]] int write(std::FILE* f);

 private:
  std::unique_ptr<ExportStream> stream_;
  JsonPtr root_;
  json_object* streams_ = nullptr;    // owned by root_
  std::vector<json_object*> frames_;  // per stream; owned by root_
  std::vector<schema::Family> families_;
  std::unique_ptr<DocumentWriter> writer_;
};

}  // namespace zarvo
