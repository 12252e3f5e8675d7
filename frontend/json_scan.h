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
// json-c's number forms. A zero byte ends the text. After the root value
// only white space and comments are examined.
#pragma once
#include <cstdint>
#include <cstdio>
#include <string>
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

struct DocumentIndex {
  enum class Result : uint8_t {
    Ok,         // valid; root is an object or an array
    Invalid,    // not valid JSON (json-c gives the description)
    Unmodeled,  // root is a scalar: left to json-c
  };
  Result result = Result::Invalid;
  bool root_is_object = false;
  bool has_streams = false;  // root has a "streams" member whose last value is an array
  std::vector<StreamIndex> streams;
  // Objects among the frame entries met before the scan stopped, in file
  // order (also those of members that a later duplicate key replaced).
  std::vector<EntryRange> completed_objects;
};

// Scans `f` from its current position (which must be 0) to the end of the
// root value and the white space and comments after it. Read errors give
// Result::Invalid with *read_error set.
DocumentIndex scan_document(std::FILE* f, int* read_error);

}  // namespace zarvo
