#include "frontend/json_scan.h"

#include <json-c/json.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "util/error.h"

namespace zarvo {
namespace {

constexpr int kMaxDepth = 32;  // json-c's default tokenizer depth
constexpr size_t kBufferSize = 1 << 20;

// Buffered input with the file offset of every byte. -1 marks the end of the
// file; a zero byte ends the text as the end of the file does.
class Source {
 public:
  explicit Source(std::FILE* f) : f_(f), buf_(kBufferSize) {}
  int peek() {
    if (pos_ == len_ && !refill()) return -1;
    return buf_[pos_];
  }
  int get() {
    if (pos_ == len_ && !refill()) return -1;
    return buf_[pos_++];
  }
  uint64_t offset() const { return base_ + pos_; }
  int error() const { return error_; }

  // Direct access to the buffered bytes [cur(), end()); false at the end of
  // the file.
  bool ensure() { return pos_ < len_ || refill(); }
  const unsigned char* cur() const { return buf_.data() + pos_; }
  const unsigned char* end() const { return buf_.data() + len_; }
  void advance(size_t n) { pos_ += n; }

  // Skips the body of a string up to an unescaped quote, backslash or zero
  // byte, without copying. Returns the byte that stopped it (not consumed),
  // or -1 at the end of the file.
  int skip_plain(int quote) {
    for (;;) {
      if (pos_ == len_ && !refill()) return -1;
      const unsigned char* p = buf_.data() + pos_;
      const unsigned char* e = buf_.data() + len_;
      while (p < e && *p != quote && *p != '\\' && *p != 0) ++p;
      pos_ = static_cast<size_t>(p - buf_.data());
      if (p < e) return *p;
    }
  }

 private:
  bool refill() {
    base_ += len_;
    pos_ = len_ = 0;
    if (eof_) return false;
    len_ = std::fread(buf_.data(), 1, buf_.size(), f_);
    if (len_ < buf_.size()) {
      eof_ = true;
      if (std::ferror(f_)) error_ = AVERROR(errno ? errno : EIO);
    }
    return len_ > 0;
  }

  std::FILE* f_;
  std::vector<unsigned char> buf_;
  size_t pos_ = 0;
  size_t len_ = 0;
  uint64_t base_ = 0;
  bool eof_ = false;
  int error_ = 0;
};

bool is_ws(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_number_char(int c) {
  return (c >= '0' && c <= '9') || c == '.' || c == '+' || c == '-' || c == 'e' || c == 'E';
}
int lower(int c) { return (c >= 'A' && c <= 'Z') ? c + 32 : c; }
int hex_value(int c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = lower(c);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Where a value stands, for what the index records about it.
enum class Place { Plain, Root, Streams, StreamEntry, Frames };

class Scanner {
 public:
  Scanner(std::FILE* f, DocumentIndex& idx) : src_(f), idx_(idx) {}
  ~Scanner() {
    if (tok_) json_tokener_free(tok_);
  }

  DocumentIndex::Result run() {
    if (!skip_ws(false)) return DocumentIndex::Result::Invalid;
    const int c = src_.peek();
    if (c == '{') {
      idx_.root_is_object = true;
      if (!object(Place::Root, 0)) return DocumentIndex::Result::Invalid;
    } else if (c == '[') {
      if (!array(Place::Plain, 0)) return DocumentIndex::Result::Invalid;
    } else if (c <= 0) {
      return DocumentIndex::Result::Invalid;
    } else {
      return DocumentIndex::Result::Unmodeled;
    }
    // After the root value json-c still reads white space and comments.
    if (!skip_ws(true)) return DocumentIndex::Result::Invalid;
    return DocumentIndex::Result::Ok;
  }

  int read_error() const { return src_.error(); }

 private:
  // Consumes white space and comments. After the root value (`trailing`) an
  // unterminated comment is accepted.
  bool skip_ws(bool trailing) {
    for (;;) {
      if (src_.ensure()) {
        const unsigned char* p = src_.cur();
        const unsigned char* e = src_.end();
        while (p < e && is_ws(*p)) ++p;
        src_.advance(static_cast<size_t>(p - src_.cur()));
        if (p == e) continue;
      }
      int c = src_.peek();
      if (is_ws(c)) {
        src_.get();
        continue;
      }
      if (c != '/') return true;
      src_.get();
      c = src_.get();
      if (c == '*') {
        bool star = false;
        for (;;) {
          c = src_.get();
          if (c <= 0) return trailing;
          if (star && c == '/') break;
          star = !star && c == '*';
        }
      } else if (c == '/') {
        for (;;) {
          c = src_.get();
          if (c <= 0) return trailing;
          if (c == '\n') break;
        }
      } else {
        return false;
      }
    }
  }

  // `depth` is the nesting level of the enclosing container (root: 0);
  // json-c counts every value, scalars too, against its depth limit.
  bool value(Place place, int depth) {
    if (depth + 1 > kMaxDepth) return false;
    const int c = src_.peek();
    switch (c) {
      case '{':
        return object(place, depth);
      case '[':
        return array(place, depth);
      case '"':
      case '\'':
        return string(nullptr);
      default:
        break;
    }
    if (c == '-' || (c >= '0' && c <= '9')) return number();
    return literal();
  }

  // A string; when `key` is set, its text with \u escapes below 0x80 decoded
  // (others become a byte that matches no name) and cut at a zero character,
  // as json-c keeps object keys.
  bool string(std::string* key) {
    const int quote = src_.get();
    bool cut = false;
    for (;;) {
      int c;
      if (!key) {
        c = src_.skip_plain(quote);
        if (c <= 0) return false;
        src_.get();
      } else {
        c = src_.get();
        if (c <= 0) return false;
      }
      if (c == quote) return true;
      if (c != '\\') {
        if (!cut) key->push_back(static_cast<char>(c));
        continue;
      }
      int e = src_.get();
      char decoded = 0;
      switch (e) {
        case '"':
        case '\\':
        case '/':
          decoded = static_cast<char>(e);
          break;
        case 'b':
          decoded = '\b';
          break;
        case 'f':
          decoded = '\f';
          break;
        case 'n':
          decoded = '\n';
          break;
        case 'r':
          decoded = '\r';
          break;
        case 't':
          decoded = '\t';
          break;
        case 'u': {
          int code = 0;
          for (int i = 0; i < 4; ++i) {
            const int h = hex_value(src_.get());
            if (h < 0) return false;
            code = code * 16 + h;
          }
          if (code == 0) {
            cut = true;
            continue;
          }
          decoded = code < 0x80 ? static_cast<char>(code) : static_cast<char>(0x80);
          break;
        }
        default:
          return false;
      }
      if (key && !cut) key->push_back(decoded);
    }
  }

  // json-c reads a number as the run of characters from "0123456789.+-eE"
  // and checks the run itself; plain integers are checked here, any other
  // run is handed to json-c.
  bool number() {
    // Plain integers lying in the buffer.
    if (src_.ensure()) {
      const unsigned char* p = src_.cur();
      const unsigned char* e = src_.end();
      const unsigned char* q = p + (*p == '-' ? 1 : 0);
      const unsigned char* digits = q;
      while (q < e && *q >= '0' && *q <= '9') ++q;
      if (q > digits && q < e && !is_number_char(*q)) {
        src_.advance(static_cast<size_t>(q - p));
        return true;
      }
    }
    char text[72];
    size_t n = 0;
    bool long_run = false;
    std::string more;
    while (is_number_char(src_.peek())) {
      const char ch = static_cast<char>(src_.get());
      if (n < sizeof text) {
        text[n++] = ch;
      } else {
        if (!long_run) more.assign(text, n);
        long_run = true;
        more.push_back(ch);
      }
    }
    if (n == 1 && text[0] == '-' && lower(src_.peek()) == 'i') return match_word("infinity");
    std::string_view run = long_run ? std::string_view(more) : std::string_view(text, n);
    size_t i = run[0] == '-' ? 1 : 0;
    bool plain = i < run.size();
    for (; i < run.size() && plain; ++i) plain = run[i] >= '0' && run[i] <= '9';
    if (plain) return true;
    return json_c_accepts_number(run);
  }

  bool json_c_accepts_number(std::string_view run) {
    if (!tok_) tok_ = json_tokener_new();
    if (!tok_) return false;
    std::string text = "[";
    text.append(run);
    text += "]";
    json_tokener_reset(tok_);
    json_object* o = json_tokener_parse_ex(tok_, text.c_str(), static_cast<int>(text.size() + 1));
    const bool ok = o != nullptr;
    json_object_put(o);
    return ok;
  }

  bool match_word(const char* word) {
    for (const char* p = word; *p; ++p)
      if (lower(src_.get()) != *p) return false;
    return true;
  }

  bool literal() {
    switch (lower(src_.peek())) {
      case 't':
        return match_word("true");
      case 'f':
        return match_word("false");
      case 'i':
        return match_word("infinity");
      case 'n': {
        src_.get();
        const int c = lower(src_.peek());
        if (c == 'u') return match_word("ull");
        if (c == 'a') return match_word("an");
        return false;
      }
      default:
        return false;
    }
  }

  bool object(Place place, int depth) {
    src_.get();
    if (++depth > kMaxDepth) return false;
    if (!skip_ws(false)) return false;
    int c = src_.peek();
    if (c == '}') {
      src_.get();
      return true;
    }
    const bool wants_keys = place == Place::Root || place == Place::StreamEntry;
    std::string key;
    for (;;) {
      if (c != '"' && c != '\'') return false;
      key.clear();
      if (!string(wants_keys ? &key : nullptr)) return false;
      if (!skip_ws(false) || src_.get() != ':' || !skip_ws(false)) return false;
      bool ok;
      if (place == Place::Root && key == "streams") {
        // A later duplicate key replaces the member.
        idx_.streams.clear();
        idx_.has_streams = src_.peek() == '[';
        ok = idx_.has_streams ? array(Place::Streams, depth) : value(Place::Plain, depth);
      } else if (place == Place::StreamEntry && key == "frames") {
        StreamIndex& st = idx_.streams.back();
        st.entries.clear();
        const bool is_array = src_.peek() == '[';
        st.kind = is_array ? StreamIndex::Kind::Frames : StreamIndex::Kind::NoFrames;
        ok = is_array ? array(Place::Frames, depth) : value(Place::Plain, depth);
      } else {
        ok = value(Place::Plain, depth);
      }
      if (!ok || !skip_ws(false)) return false;
      c = src_.get();
      if (c == '}') return true;
      if (c != ',' || !skip_ws(false)) return false;
      c = src_.peek();
      if (c == '}') {
        src_.get();
        return true;
      }
    }
  }

  bool array(Place place, int depth) {
    src_.get();
    if (++depth > kMaxDepth) return false;
    if (!skip_ws(false)) return false;
    int c = src_.peek();
    if (c == ']') {
      src_.get();
      return true;
    }
    for (;;) {
      bool ok;
      if (place == Place::Streams) {
        idx_.streams.emplace_back();
        StreamIndex& st = idx_.streams.back();
        if (c == '{') {
          st.kind = StreamIndex::Kind::NoFrames;
          ok = object(Place::StreamEntry, depth);
        } else {
          st.kind = StreamIndex::Kind::NotObject;
          ok = value(Place::Plain, depth);
        }
      } else if (place == Place::Frames) {
        EntryRange r;
        r.begin = src_.offset();
        r.is_object = c == '{';
        ok = value(Place::Plain, depth);
        r.end = src_.offset();
        if (ok) {
          idx_.streams.back().entries.push_back(r);
          if (r.is_object) idx_.completed_objects.push_back(r);
        }
      } else {
        ok = value(Place::Plain, depth);
      }
      if (!ok || !skip_ws(false)) return false;
      c = src_.get();
      if (c == ']') return true;
      if (c != ',' || !skip_ws(false)) return false;
      c = src_.peek();
      if (c == ']') {
        src_.get();
        return true;
      }
    }
  }

  Source src_;
  DocumentIndex& idx_;
  json_tokener* tok_ = nullptr;
};

}  // namespace

DocumentIndex scan_document(std::FILE* f, int* read_error) {
  DocumentIndex idx;
  Scanner sc(f, idx);
  idx.result = sc.run();
  if (read_error) *read_error = sc.read_error();
  if (sc.read_error() < 0) idx.result = DocumentIndex::Result::Invalid;
  return idx;
}

}  // namespace zarvo
