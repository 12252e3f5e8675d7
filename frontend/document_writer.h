// Prints typed feature values as document text, exactly as json-c 0.16's
// pretty print (flag value 2) lays out the same values with the compact row
// serializers of codec/glitch/serializer.cpp:
//   - an object is "{", per member "\n", 2*(d+1) spaces, the key's string,
//     ":" and the value, members joined by ","; then "\n", 2*d spaces, "}";
//     an empty object (and array) "{\n" + 2*d spaces + "}"; arrays likewise;
//   - a compact row ignores the depth: "[ " elements joined by ", " " ]";
//     integers in "% wd" fields (w > 0) or plain; null in a field of w + 2
//     (a pair: 2w + 3) or plain "null"; pairs "[x,y]" with a missing
//     component printed as 0;
//   - strings with json-c's escaping (quote, backslash, "/", \b \t \n \f \r,
//     other bytes below 0x20 as \u00xx; everything else as it is).
// Text goes to one growing buffer; integers of the common range come from
// precomputed fields, so nothing is allocated per number.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "codec/glitch/features.h"
#include "codec/glitch/schema.h"
#include "codec/glitch/values.h"

namespace zarvo {

class DocumentWriter {
 public:
  DocumentWriter();

  // Appends a feature's value printed at nesting depth `depth` (a frame
  // entry's features are at depth 5 in the document). A value whose type the
  // family's schema does not describe for the feature prints as null.
  void feature(const fv::FeatureValue& value, schema::Family family, FeatureId id, int depth);
  // Appends a frame entry {"pts", "dts", then each present feature by id}
  // printed at depth `depth` (4 in the document). Null or std::monostate
  // features are left out.
  void frame_entry(int64_t pts, int64_t dts, const std::array<const fv::FeatureValue*, FEAT_COUNT>& features,
                   schema::Family family, int depth);

  // Appends a line break, the indentation of depth `depth`, and the member
  // `key` with the string `value` (a member of an object at depth - 1).
  void string_member(const char* key, std::string_view value, int depth) {
    newline(depth);
    string(key, std::char_traits<char>::length(key));
    put(':');
    string(value.data(), value.size());
  }
  std::string_view text() const { return {buf_.get(), len_}; }
  size_t size() const { return len_; }
  void clear() { len_ = 0; }
  // With a sink, text() is handed to it (and cleared) whenever the buffer
  // fills, so that a large entry is printed through a buffer of 1 MB; the
  // caller hands over what text() holds at the end. Null: the buffer grows.
  void set_sink(std::function<void(std::string_view)> sink) { sink_ = std::move(sink); }

 private:
  // Room for n more bytes (plus slack for the 8-byte field copies).
  char* room(size_t n) {
    if (cap_ - len_ < n + 16) make_room(n + 16);
    return buf_.get() + len_;
  }
  void make_room(size_t n);
  void grow(size_t n);
  void put(std::string_view s) {
    char* p = room(s.size());
    for (size_t i = 0; i < s.size(); ++i) p[i] = s[i];
    len_ += s.size();
  }
  void put(char c) {
    *room(1) = c;
    ++len_;
  }
  void newline(int depth);
  void key(const char* name, bool first, int depth);
  void close(char bracket, bool had_members, int depth);
  void int64(int64_t v);
  void int_or_null(int32_t v);  // fv::kNone: null
  void string(const char* s, size_t n);

  // Compact rows.
  void field(int32_t v, int width);  // v == kNone: null in the field's width
  void int_row(const int32_t* v, size_t n, int width);
  void pair(const int32_t* xy, int width);

  void planes(const fv::IntGrid& g, const schema::Key& k, int depth);
  void rows(const fv::IntGrid& g, int plane, const schema::Key& k, int depth);
  void row_element(const fv::IntGrid& g, int64_t cell, const schema::Key& k, int depth, bool compact_row);
  void vectors(const fv::VectorField& v, int d, const schema::Key& k, int depth);
  void string_planes(const fv::StringGrid& g, const schema::Key& k, int depth);
  void scan(const fv::CoefScan& s, const schema::Feature& f, int depth);

  void info(const fv::InfoValue& v, const schema::Feature& f, int depth);
  void coef(const fv::CoefValue& v, const schema::Feature& f, int depth);
  void mv(const fv::VectorField& v, const schema::Feature& f, int depth);
  void qscale(const fv::QscaleValue& v, const schema::Feature& f, int depth);
  void mb(const fv::MbValue& v, const schema::Feature& f, int depth);
  void dqt(const fv::QuantTables& v, const schema::Feature& f, int depth);
  void dht(const fv::HuffTables& v, const schema::Feature& f, int depth);

  std::function<void(std::string_view)> sink_;
  std::unique_ptr<char[]> buf_;
  size_t cap_ = 0;
  size_t len_ = 0;
};

}  // namespace zarvo
