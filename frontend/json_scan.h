// A one-pass scanner over a glitch JSON document that validates the text and
// finds the byte ranges of every stream's frame entries without building the
// document.
//
// It accepts the syntax that json-c's tokenizer accepts with its default
// flags (depth 32, not strict), as the apply run has always parsed the
// document: '"' and '\'' strings with the escapes \" \\ \/ \b \f \n \r \t
// \uXXXX, raw control characters in strings, "/* */" and "//" comments
// wherever white space may stand (a "*" before the closing "*\/" does not
// close the comment), trailing commas in arrays and objects, the literals
// true, false, null, NaN, Infinity and -Infinity in any letter case, and
// json-c's number forms. A zero byte ends the text. A faulty text is
// described with the words json-c's tokenizer uses for the same fault.
//
// Beyond json-c: a UTF-8 byte-order mark before the root value is skipped;
// after the root value only white space and comments (an unterminated one
// included) may stand, anything else is an error naming its byte offset; and
// a text that ends inside a comment before the root value is complete is
// refused as ending early (json-c returns the last complete inner value
// there, as if it were the whole document).
#pragma once
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace zarvo {

// One element of a "frames" array: its text is bytes [begin, end) of the file.
struct EntryRange {
  uint64_t begin = 0;
  uint64_t end = 0;
  bool is_object = false;
};

// What a stream entry of the document offers.
struct StreamIndex {
  enum class Kind : uint8_t { Frames, NotObject, NoFrames };
  Kind kind = Kind::NoFrames;
  std::vector<EntryRange> entries;  // Kind::Frames only
};

// The faults of a text, in json-c's terms (json_tokener_error_desc() gives
// the same words), and the two this scanner adds.
enum class ScanError : uint8_t {
  None,
  Depth,           // "nesting too deep"
  Eof,             // "unexpected end of data"
  Unexpected,      // "unexpected character"
  Null,            // "null expected"
  Boolean,         // "boolean expected"
  Number,          // "number expected"
  ArraySeparator,  // "array value separator ',' expected"
  KeyName,         // "quoted object property name expected"
  KeySeparator,    // "object property name separator ':' expected"
  ValueSeparator,  // "object value separator ',' expected"
  String,          // "invalid string sequence"
  Comment,         // "expected comment"
  TrailingText,    // text after the root value (byte offset in error_offset)
  Read,            // the file could not be read
};

// The description of `e` (json-c's text for json-c's faults).
std::string scan_error_text(ScanError e, uint64_t offset);

struct DocumentIndex {
  enum class Result : uint8_t {
    Ok,       // valid: the root is an object, an array or a scalar other than null
    Invalid,  // not valid JSON, a null root, or text after the root value
  };
  Result result = Result::Invalid;
  ScanError error = ScanError::None;
  uint64_t error_offset = 0;      // where the scan stopped (for TrailingText: the text's first byte)
  bool ended_in_comment = false;  // Eof met inside a comment
  bool root_is_object = false;
  bool has_streams = false;  // root has a "streams" member whose last value is an array
  std::vector<StreamIndex> streams;
  // Bytes scanned (to the end of the root value and what follows it).
  uint64_t scanned = 0;

  std::string error_text() const { return scan_error_text(error, error_offset); }
};

// Scans `f` from its current position (which must be 0) to the end of the
// root value and the white space and comments after it. Read errors give
// Result::Invalid with ScanError::Read and *read_error set.
DocumentIndex scan_document(std::FILE* f, int* read_error);

// The same over text in memory (the end of `text` ends it as a zero byte
// does). `buffer_size` (0: the size of the file reader's buffer, at most the
// text's size) sets how much is scanned at a time, for tests of the
// buffer's edges.
DocumentIndex scan_document(std::string_view text, size_t buffer_size = 0);

}  // namespace zarvo
