// The glitch JSON document: built by an export run, read by an apply run.
//
//   {"quil_version": "quil-0.5.002",        (left out in test mode)
//    "filename": <last component of the input name>,
//    "streams": [{"frames": [{"pts", "dts", <feature keys>...}, ...]}, ...]}
#pragma once
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "codec/frame.h"
#include "codec/glitch/json.h"
#include "codec/packet.h"

namespace zarvo {

inline constexpr const char* kQuilVersion = "quil-0.5.002";

// The last component of a file name: the text after the last '/', the last
// '\\' or the first ':', whichever lies furthest into the name; the whole name
// when none occurs ("C:\\clips\\in.avi" -> "in.avi", "a:b/c.avi" -> "c.avi").
std::string document_file_name(std::string_view name);

// An export document under construction.
class ExportDocument {
 public:
  ExportDocument(std::string_view input_name, bool test_mode);
  // Adds the entry {"frames": []} for stream `index` (stored at that index of
  // "streams") and returns its frames array.
  json_object* add_stream(size_t index);
  // Appends a frame entry for `frame` to stream `index`: "pts", "dts" and every
  // set feature slot in feature order. The objects move into the document and
  // the frame's slots are cleared.
  void add_frame(size_t index, AVFrame& frame);
  json_object* root() const { return root_.get(); }
  // The document in its printed form (json-c pretty printing) without the
  // final newline.
  std::string to_string() const;
  // Writes the printed document followed by "\n".
  [[nodiscard]] int write(std::FILE* f) const;

 private:
  JsonPtr root_;
  json_object* streams_ = nullptr;    // owned by root_
  std::vector<json_object*> frames_;  // per stream; owned by root_
};

// A parsed apply document and the per-stream frame cursors.
class ApplyDocument {
 public:
  // Reads and parses `path`. Returns 0; kErrNotFound-like negative codes when
  // the file cannot be opened (the caller logs "Could not open json file");
  // kErrInvalidData when the text does not parse, with the tokenizer's
  // description in *parse_error.
  [[nodiscard]] int load(const std::string& path, std::string* parse_error);
  // Takes the document from parsed text (the bytes must include the final
  // zero byte that terminates them).
  [[nodiscard]] int parse(const char* text, size_t length_with_zero, const std::string& path, std::string* parse_error);

  size_t stream_count() const { return frames_.size(); }
  // Fills the packet's feature slots from the next frame entry of its stream
  // and advances that stream's cursor. Leaves every slot empty when the stream
  // or the entry does not exist. The slots are cleared first.
  void fill_packet(CodedPacket& pkt);

 private:
  void take_streams(const std::string& path);

  JsonPtr root_;
  std::vector<json_object*> frames_;  // per stream entry; null when it has none
  std::vector<size_t> cursors_;
};

}  // namespace zarvo
