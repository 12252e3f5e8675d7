// Streaming output of the glitch JSON document: the document is written while
// it is built, so that memory does not grow with the length of the video.
//
// The bytes written are exactly those of json-c's pretty print (flag value 2)
// of the whole document followed by "\n":
//
//   begin()           "{", the root's members before "streams", "\"streams\":["
//   add_frame_text()  one frame entry, printed at its depth (4) by the
//                     document writer
//   finish()     the stream entries not yet closed and the closing brackets
//
// Frame entries of several streams arrive interleaved in time but belong to
// their own stream entries. The first stream entry that is still open is
// written straight to the file; the entries of every later stream go to an
// anonymous temporary file of their own (removed on every exit path) and are
// copied into the document when the streams before it are complete.
#pragma once
#include <cstddef>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace zarvo {

// The document's fixed text around the frame entries (json-c indents each
// level by two spaces; frame entries lie at depth 4).
namespace document_text {
inline constexpr std::string_view kStreamOpen = "\n    {\n      \"frames\":[";
inline constexpr std::string_view kStreamClose = "\n      ]\n    }";
inline constexpr std::string_view kNullStream = "\n    null";
inline constexpr std::string_view kEntryLead = "\n        ";
inline constexpr std::string_view kRootClose = "\n  ]\n}\n";
}  // namespace document_text

class ExportStream {
 public:
  // Writes to `out`, which stays owned by the caller and must stay open until
  // finish() has returned.
  explicit ExportStream(std::FILE* out);
  ~ExportStream();
  ExportStream(const ExportStream&) = delete;
  ExportStream& operator=(const ExportStream&) = delete;

  // A string member of the root object.
  struct RootMember {
    const char* key;
    std::string value;
  };
  // Writes the opening of the root object: the string members before
  // "streams", then the opening of the "streams" array.
  [[nodiscard]] int begin(const std::vector<RootMember>& members);
  // That opening's text.
  static std::string opening(const std::vector<RootMember>& members);
  // Declares the stream entry {"frames": [...]} at index `index` of "streams".
  // Indices without an entry print as null, as json-c prints the gaps of an
  // array.
  void add_stream(size_t index);
  // Declares that stream `index` receives no further frame entries; streams
  // closed at the front of the array are written out at once, so that the
  // next open stream can be written directly.
  void close_stream(size_t index);
  // Appends the frame entry `text` (printed at its depth, 4, without the
  // line break and indentation that lead it) to the end of the "frames"
  // array of stream `index`. An entry for an undeclared or closed stream is
  // dropped.
  void add_frame_text(size_t index, std::string_view text);
  // More text of the entry the last add_frame_text() of stream `index` began
  // (an entry printed in pieces).
  void append_frame_text(size_t index, std::string_view text);
  // Whether an entry for stream `index` would be written (declared, not closed).
  bool accepts(size_t index) const {
    return !finished_ && index < streams_.size() && streams_[index].present && !streams_[index].closed;
  }
  // Writes every stream entry not yet written and the closing brackets,
  // followed by "\n". 0, or the first write error met since begin().
  [[nodiscard]] int finish();

  // The first write error met so far (0: none).
  int error() const { return error_; }

 private:
  struct Stream {
    bool present = false;
    bool closed = false;
    size_t entries = 0;
    std::FILE* spool = nullptr;  // entries of a stream that is not written directly
    size_t spooled = 0;          // bytes written to `spool`
    std::string memory;          // used instead when no temporary file could be made
  };

  void put(std::string_view s);
  void put_to(Stream& st, std::string_view s);
  void open_element(size_t index);
  void close_element(size_t index);
  void copy_spool(Stream& st);
  void advance();
  std::FILE* out_;
  int error_ = 0;
  bool finished_ = false;
  std::vector<Stream> streams_;
  size_t written_ = 0;  // stream entries fully written to out_
  long direct_ = -1;    // stream entry being written straight to out_
  bool spool_warned_ = false;
};

}  // namespace zarvo
