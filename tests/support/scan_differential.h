// json-c's tokenizer as the oracle of the document scanner
// (frontend/json_scan.h), for its unit test and fuzz target: for every text
// both must agree on whether it parses and, when not, on json-c's
// description of the fault, apart from the scanner's deliberate departures
// (a byte-order mark is skipped; text after the root value is refused, with
// its offset; a text ending in a comment inside the root value has ended
// early). For a text that parses, the index must describe json-c's tree: the
// stream entries, their kinds and frame entries, each entry's bytes reading
// back to the tree's value.
#pragma once
#include <json-c/json.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "frontend/json_scan.h"

namespace zarvo::testing_support {

namespace scan_differential_detail {

using zarvo::DocumentIndex;
using zarvo::ScanError;
using zarvo::StreamIndex;

struct Mismatch {
  std::string what;
};
[[noreturn]] inline void mismatch(const std::string& what, std::string_view) { throw Mismatch{what}; }

struct Parsed {
  json_object* root = nullptr;
  std::string error;  // json-c's description; empty when it gave a value
  size_t end = 0;
  ~Parsed() { json_object_put(root); }
};

// json-c's reading of `text` with the zero byte after it, as an apply
// document was read before the scanner.
inline void json_c_parse(std::string_view text, Parsed* p) {
  const std::string bytes(text);
  json_tokener* tok = json_tokener_new();
  p->root = json_tokener_parse_ex(tok, bytes.c_str(), static_cast<int>(bytes.size() + 1));
  const json_tokener_error err = json_tokener_get_error(tok);
  p->end = json_tokener_get_parse_end(tok);
  json_tokener_free(tok);
  if (!p->root) p->error = json_tokener_error_desc(err == json_tokener_success ? json_tokener_error_parse_eof : err);
}

inline std::string printed(json_object* o) { return json_object_to_json_string_ext(o, JSON_C_TO_STRING_PLAIN); }

inline void check_index(std::string_view text, const DocumentIndex& idx, json_object* root) {
  if (idx.root_is_object != json_object_is_type(root, json_type_object)) mismatch("root kind differs", text);
  json_object* streams = nullptr;
  const bool has_streams = idx.root_is_object && json_object_object_get_ex(root, "streams", &streams) &&
                           json_object_is_type(streams, json_type_array);
  if (idx.root_is_object && idx.has_streams != has_streams) mismatch("\"streams\" found differently", text);
  if (!has_streams) return;
  if (idx.streams.size() != json_object_array_length(streams)) mismatch("stream counts differ", text);
  for (size_t i = 0; i < idx.streams.size(); ++i) {
    const StreamIndex& st = idx.streams[i];
    json_object* entry = json_object_array_get_idx(streams, i);
    json_object* frames = nullptr;
    const bool is_object = json_object_is_type(entry, json_type_object);
    const bool has_frames = is_object && json_object_object_get_ex(entry, "frames", &frames) &&
                            json_object_is_type(frames, json_type_array);
    if ((st.kind == StreamIndex::Kind::NotObject) == is_object) mismatch("stream entry kind differs", text);
    if ((st.kind == StreamIndex::Kind::Frames) != has_frames) mismatch("\"frames\" found differently", text);
    if (!has_frames) continue;
    if (st.entries.size() != json_object_array_length(frames)) mismatch("frame entry counts differ", text);
    for (size_t k = 0; k < st.entries.size(); ++k) {
      const zarvo::EntryRange& r = st.entries[k];
      json_object* want = json_object_array_get_idx(frames, k);
      if (r.is_object != json_object_is_type(want, json_type_object)) mismatch("entry kind differs", text);
      if (r.end < r.begin || r.end > text.size()) mismatch("entry range outside the text", text);
      // The entry's bytes as a document of their own (a top-level scalar
      // would take any bytes after it: wrapped in a list).
      Parsed got;
      const std::string wrapped = "[" + std::string(text.substr(r.begin, r.end - r.begin)) + "]";
      json_c_parse(wrapped, &got);
      if (!got.root || json_object_array_length(got.root) != 1) mismatch("entry bytes do not parse alone", text);
      if (printed(json_object_array_get_idx(got.root, 0)) != printed(want)) mismatch("entry bytes differ", text);
    }
  }
}

inline void compare(std::string_view text, size_t buffer_size) {
  const DocumentIndex idx = zarvo::scan_document(text, buffer_size);
  // json-c refuses a byte-order mark: it is given the text after it.
  std::string_view body = text;
  size_t skipped = 0;
  if (body.substr(0, 3) == "\xEF\xBB\xBF") {
    body.remove_prefix(3);
    skipped = 3;
  }
  Parsed want;
  json_c_parse(body, &want);

  if (idx.result == DocumentIndex::Result::Ok) {
    if (!want.root) mismatch("the scanner takes what json-c refuses", text);
    if (skipped == 0) check_index(text, idx, want.root);
    return;
  }
  switch (idx.error) {
    case ScanError::TrailingText: {
      // json-c takes the text before it, and the byte there is neither
      // white space nor the start of a comment.
      if (idx.error_offset < skipped || idx.error_offset >= text.size()) mismatch("offset outside the text", text);
      Parsed before;
      json_c_parse(text.substr(skipped, idx.error_offset - skipped), &before);
      if (!before.root) mismatch("json-c refuses the text before the trailing text", text);
      const char c = text[idx.error_offset];
      const char next = idx.error_offset + 1 < text.size() ? text[idx.error_offset + 1] : 0;
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == 0 || (c == '/' && (next == '*' || next == '/')))
        mismatch("trailing text starts with white space or a comment", text);
      return;
    }
    case ScanError::Eof:
      // json-c returns the value before a comment that the text ends in.
      if (idx.ended_in_comment && want.root) return;
      break;
    default:
      break;
  }
  if (want.root) mismatch("the scanner refuses what json-c takes", text);
  if (idx.error_text() != want.error)
    mismatch("descriptions differ: \"" + idx.error_text() + "\" at byte " + std::to_string(idx.error_offset) +
                 ", json-c: \"" + want.error + "\"",
             text);
  return;
}

}  // namespace scan_differential_detail

// Empty when the scanner (reading `buffer_size` bytes at a time; 0: its
// default) agrees with json-c on `text`, else what differs.
inline std::string scan_differs_from_json_c(std::string_view text, size_t buffer_size = 0) {
  try {
    scan_differential_detail::compare(text, buffer_size);
  } catch (const scan_differential_detail::Mismatch& m) {
    return m.what;
  }
  return {};
}

}  // namespace zarvo::testing_support
