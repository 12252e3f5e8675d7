#include "frontend/json_scan.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>

#include "frontend/coef_layout.h"
#include "util/error.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#define ZARVO_SCAN_SSE2 1
#endif

namespace zarvo {
namespace {

constexpr int kMaxDepth = 32;  // json-c's default tokenizer depth: values nest at most this deep
constexpr size_t kBufferSize = 1 << 20;
// The row loop reads this far ahead of a number's start without checking
// for the end of the buffer (numbers and separators longer than this take
// the byte-by-byte path).
constexpr size_t kLookahead = 64;
// The longest coefficient block in export's layout: 64 fields of seven bytes
// and its brackets, with the bytes a last 16-byte load reads past it.
constexpr size_t kFixedRowMax = 2 + 64 * 7 + 16;

// Buffered input with the file offset of every byte. The byte after the
// buffered ones is always a zero (a sentinel that stops every run of digits
// or spaces); -1 marks the end of the file, and a zero byte in the text ends
// it as the end of the file does.
class Source {
 public:
  explicit Source(std::FILE* f) : f_(f), cap_(kBufferSize), buf_(cap_ + 1, 0) {}
  Source(std::string_view text, size_t cap)
      : text_(text),
        cap_(cap ? std::max<size_t>(cap, 8) : std::clamp<size_t>(text.size(), 4 * kLookahead, kBufferSize)),
        buf_(cap_ + 1, 0) {}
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

  // Direct access to the buffered bytes [cur(), end()); *end() is 0. False
  // at the end of the file.
  bool ensure() { return pos_ < len_ || refill(); }
  const unsigned char* cur() const { return buf_.data() + pos_; }
  const unsigned char* end() const { return buf_.data() + len_; }
  void advance(size_t n) { pos_ += n; }
  void seek_to(const unsigned char* p) { pos_ = static_cast<size_t>(p - buf_.data()); }
  // Moves the unread bytes to the front and reads more after them, so that
  // at least `want` bytes lie in the buffer unless the file ends first.
  void fill_ahead(size_t want) {
    if (len_ - pos_ >= want || eof_) return;
    const size_t keep = len_ - pos_;
    std::memmove(buf_.data(), buf_.data() + pos_, keep);
    base_ += pos_;
    pos_ = 0;
    len_ = keep;
    read_more();
  }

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
    read_more();
    return len_ > 0;
  }
  void read_more() {
    if (!eof_) {
      const size_t room = cap_ - len_;
      size_t got;
      if (f_) {
        got = std::fread(buf_.data() + len_, 1, room, f_);
        if (got < room) {
          eof_ = true;
          if (std::ferror(f_)) error_ = err_from_errno(errno ? errno : EIO);
        }
      } else {
        got = std::min(room, text_.size() - text_pos_);
        std::memcpy(buf_.data() + len_, text_.data() + text_pos_, got);
        text_pos_ += got;
        eof_ = text_pos_ == text_.size();
      }
      len_ += got;
    }
    buf_[len_] = 0;
  }

  std::FILE* f_ = nullptr;
  std::string_view text_;
  size_t text_pos_ = 0;
  size_t cap_;
  std::vector<unsigned char> buf_;
  size_t pos_ = 0;
  size_t len_ = 0;
  uint64_t base_ = 0;
  bool eof_ = false;
  int error_ = 0;
};

bool is_ws(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(int c) { return static_cast<unsigned>(c - '0') < 10u; }
bool is_number_char(int c) { return is_digit(c) || c == '.' || c == '+' || c == '-' || c == 'e' || c == 'E'; }
// Bytes that may follow a number inside an array or object.
bool ends_number(int c) {
  return c <= 0 || is_ws(c) || c == ',' || c == ']' || c == '}' || c == '/' || c == 'I' || c == 'i';
}
int lower(int c) { return (c >= 'A' && c <= 'Z') ? c + 32 : c; }
bool is_hex(int c) {
  c = lower(c);
  return is_digit(c) || (c >= 'a' && c <= 'f');
}

// Reading a number, json-c refuses a sign other than a leading '-' unless
// it follows '.', 'e' or 'E', a second '.', a '.' in the exponent and a
// second exponent as soon as it meets them.
struct NumberRun {
  bool dot = false, exp = false;
  int prev = 0;
  size_t len = 0;
  bool take(int c) {
    if (c == '.') {
      if (dot || exp) return false;
      dot = true;
    } else if (c == 'e' || c == 'E') {
      if (exp) return false;
      exp = true;
    } else if (c == '+' || c == '-') {
      if (!(len == 0 && c == '-') && prev != '.' && prev != 'e' && prev != 'E') return false;
    }
    prev = c;
    ++len;
    return true;
  }
};

// Whether json-c converts the run it read: with an unfinished exponent (any
// trailing 'e', 'E', '+' and '-') dropped, the rest must be a whole integer
// or decimal number: -?(digits[.digits*] | .digits)([eE][+-]?digits)?.
bool converts(std::string_view s) {
  while (!s.empty() && (s.back() == 'e' || s.back() == 'E' || s.back() == '+' || s.back() == '-')) s.remove_suffix(1);
  size_t i = 0;
  const size_t n = s.size();
  if (i < n && s[i] == '-') ++i;
  size_t int_digits = 0, frac_digits = 0;
  while (i < n && is_digit(s[i])) ++i, ++int_digits;
  if (i < n && s[i] == '.') {
    ++i;
    while (i < n && is_digit(s[i])) ++i, ++frac_digits;
  }
  if (int_digits + frac_digits == 0) return false;
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
    size_t exp_digits = 0;
    while (i < n && is_digit(s[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return false;
  }
  return i == n;
}

// Where a value stands, for what the index records about it.
enum class Place { Plain, Root, Streams, StreamEntry, Frames };

// How white space ends when it meets a '/' that starts no comment, and the
// end of the text inside a comment.
enum class Gap {
  Before,   // before a value or a key: "/" at the end is the end of the text
  After,    // after a value inside a container: "/" at the end starts no comment
  Trailing  // after the root value: comments may stay open; other text is the caller's
};

class Scanner {
 public:
  Scanner(Source& src, DocumentIndex& idx) : src_(src), idx_(idx) {}

  bool run() {
    // A UTF-8 byte-order mark.
    if (src_.ensure()) {
      src_.fill_ahead(3);
      const unsigned char* p = src_.cur();
      if (src_.end() - p >= 3 && p[0] == 0xEF && p[1] == 0xBB && p[2] == 0xBF) src_.advance(3);
    }
    if (!skip_ws(Gap::Before)) return false;
    const int c = src_.peek();
    if (c == '{') idx_.root_is_object = true;
    const bool null_root = lower(c) == 'n' && lower(peek_second()) == 'u';
    if (!value(c == '{' ? Place::Root : Place::Plain, 1)) return false;
    if (!skip_ws(Gap::Trailing)) return false;
    if (null_root) {
      // json-c gives no document for a null root, once it has read the
      // comments after it.
      return fail(!ended_ && src_.peek() == '/' ? ScanError::Comment : ScanError::Eof);
    }
    if (!ended_ && src_.peek() > 0) return fail(ScanError::TrailingText);
    return true;
  }

  bool fail(ScanError e) {
    if (idx_.error == ScanError::None) {
      idx_.error = e;
      idx_.error_offset = src_.offset();
    }
    return false;
  }

 private:
  int peek_second() {
    src_.fill_ahead(2);
    return src_.end() - src_.cur() >= 2 ? src_.cur()[1] : -1;
  }

  // Consumes white space and comments.
  bool skip_ws(Gap gap) {
    for (;;) {
      if (src_.ensure()) {
        const unsigned char* p = src_.cur();
        if (*p == '\n') {
          // A line break and the next line's indentation, eight spaces at a time.
          ++p;
          while (src_.end() - p >= 8) {
            uint64_t w;
            std::memcpy(&w, p, 8);
            if (w != 0x2020202020202020ULL) break;
            p += 8;
          }
        }
        while (is_ws(*p)) ++p;  // the zero after the buffer stops it
        src_.seek_to(p);
        if (p == src_.end()) continue;
      }
      int c = src_.peek();
      if (c != '/') return true;
      if (gap == Gap::Trailing) {
        // A '/' that starts no comment is text after the document.
        src_.fill_ahead(2);
        const int next = src_.end() - src_.cur() >= 2 ? src_.cur()[1] : -1;
        if (next != '*' && next != '/') return true;
      }
      src_.get();
      c = src_.get();
      if (c == '*') {
        bool star = false;
        for (;;) {
          c = src_.get();
          if (c <= 0) return end_in_comment(gap);
          if (star && c == '/') break;
          star = !star && c == '*';
        }
      } else if (c == '/') {
        for (;;) {
          c = src_.get();
          if (c <= 0) return end_in_comment(gap);
          if (c == '\n') break;
        }
      } else if (c <= 0 && gap == Gap::Before) {
        return fail(ScanError::Eof);
      } else {
        return fail(ScanError::Comment);
      }
    }
  }

  // The text ended inside a comment (the zero byte that ended it, if any, is
  // consumed).
  bool end_in_comment(Gap gap) {
    ended_ = true;
    if (gap == Gap::Trailing) return true;
    idx_.ended_in_comment = true;
    return fail(ScanError::Eof);
  }

  // A value at nesting level `level` (the root's is 1); json-c counts
  // scalars as well as arrays and objects against its depth limit.
  bool value(Place place, int level) {
    const int c = src_.peek();
    if (c <= 0) return fail(ScanError::Eof);
    if (level > kMaxDepth) return fail(ScanError::Depth);
    switch (c) {
      case '{':
        return object(place, level);
      case '[':
        return array(place, level);
      case '"':
      case '\'':
        return string(nullptr);
      default:
        break;
    }
    if (c == '-' || is_digit(c)) return number(level);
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
        if (c <= 0) return fail(ScanError::Eof);
        src_.get();
      } else {
        c = src_.get();
        if (c <= 0) return fail(ScanError::Eof);
      }
      if (c == quote) return true;
      if (c != '\\') {
        if (!cut) key->push_back(static_cast<char>(c));
        continue;
      }
      const int e = src_.get();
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
            const int h = src_.get();
            if (h <= 0) return fail(ScanError::Eof);
            if (!is_hex(h)) return fail(ScanError::String);
            code = code * 16 + (is_digit(h) ? h - '0' : lower(h) - 'a' + 10);
          }
          if (code == 0) {
            cut = true;
            continue;
          }
          decoded = code < 0x80 ? static_cast<char>(code) : static_cast<char>(0x80);
          break;
        }
        default:
          return fail(e <= 0 ? ScanError::Eof : ScanError::String);
      }
      if (key && !cut) key->push_back(decoded);
    }
  }

  // json-c reads a number as a run of "0123456789.+-eE" (NumberRun says
  // where it stops reading with an error) and then converts it; inside an
  // array or object the run must end at a separator. At the top level the
  // number ends wherever the run does, and what follows is text after it.
  bool number(int level) {
    const bool top = level == 1;
    // A plain integer lying in the buffer.
    if (src_.ensure()) {
      const unsigned char* p = src_.cur();
      const unsigned char* q = p + (*p == '-' ? 1 : 0);
      const unsigned char* digits = q;
      while (is_digit(*q)) ++q;  // the zero after the buffer stops it
      if (q > digits && q < src_.end() && !is_number_char(*q)) {
        src_.seek_to(q);
        if (top || ends_number(*q)) return true;
        return fail(ScanError::Number);
      }
    }
    // The run with every run of digits kept as one digit: what conversion
    // depends on, in a few bytes however long the number is.
    char text[16];
    size_t n = 0;
    NumberRun run;
    bool stopped = false;  // a byte of the number set that the run refused
    for (;;) {
      const int c = src_.peek();
      if (!is_number_char(c)) break;
      if (!run.take(c)) {
        stopped = true;
        break;
      }
      src_.get();
      if ((!is_digit(c) || n == 0 || !is_digit(text[n - 1])) && n < sizeof text) text[n++] = static_cast<char>(c);
    }
    const std::string_view s(text, n);
    const int next = src_.peek();
    if (s == "-" && lower(next) == 'i') {
      src_.get();
      return match_word("nfinity", ScanError::Unexpected);
    }
    if (stopped) {
      if (top && converts(s)) return true;
      return fail(ScanError::Number);
    }
    if (!top && !ends_number(next)) return fail(ScanError::Number);
    if (converts(s)) return true;
    return fail(next <= 0 ? ScanError::Eof : ScanError::Number);
  }

  // The rest of a literal after its first letter, in any letter case.
  bool match_word(const char* rest, ScanError mismatch) {
    for (const char* p = rest; *p; ++p) {
      const int c = src_.peek();
      if (c <= 0) return fail(ScanError::Eof);
      if (lower(c) != *p) return fail(mismatch);
      src_.get();
    }
    return true;
  }

  bool literal() {
    const int c = lower(src_.get());
    switch (c) {
      case 't':
        return match_word("rue", ScanError::Boolean);
      case 'f':
        return match_word("alse", ScanError::Boolean);
      case 'i':
        return match_word("nfinity", ScanError::Unexpected);
      case 'n': {
        // "null" as export writes it, in one step.
        if (src_.end() - src_.cur() >= 3 && std::memcmp(src_.cur(), "ull", 3) == 0) {
          src_.advance(3);
          return true;
        }
        const int d = lower(src_.peek());
        if (d <= 0) return fail(ScanError::Eof);
        if (d == 'a') return match_word("an", ScanError::Null);
        return match_word("ull", ScanError::Null);
      }
      default:
        src_.seek_to(src_.cur() - 1);
        return fail(ScanError::Unexpected);
    }
  }

  // After a member or an element: the closing bracket `close` (taken), or a
  // separator and white space before the next one (its first byte in *c),
  // or a fault (recorded; `missing` when neither a separator nor the
  // bracket follows). A separator may also be followed by the bracket.
  enum class Next { Closed, More, Fault };
  Next next_item(char close, ScanError missing, int* c) {
    if (!skip_ws(Gap::After)) return Next::Fault;
    *c = src_.peek();
    if (*c == close) {
      src_.get();
      return Next::Closed;
    }
    if (*c != ',') {
      fail(*c <= 0 ? ScanError::Eof : missing);
      return Next::Fault;
    }
    src_.get();
    if (!skip_ws(Gap::Before)) return Next::Fault;
    *c = src_.peek();
    if (*c == close) {
      src_.get();
      return Next::Closed;
    }
    return Next::More;
  }

  bool object(Place place, int level) {
    src_.get();
    if (!skip_ws(Gap::Before)) return false;
    int c = src_.peek();
    if (c == '}') {
      src_.get();
      return true;
    }
    const bool wants_keys = place == Place::Root || place == Place::StreamEntry;
    std::string key;
    for (;;) {
      if (c != '"' && c != '\'') return fail(c <= 0 ? ScanError::Eof : ScanError::KeyName);
      key.clear();
      if (!string(wants_keys ? &key : nullptr)) return false;
      if (!skip_ws(Gap::Before)) return false;
      c = src_.peek();
      if (c != ':') return fail(c <= 0 ? ScanError::Eof : ScanError::KeySeparator);
      src_.get();
      if (!skip_ws(Gap::Before)) return false;
      bool ok;
      if (place == Place::Root && key == "streams") {
        // A later duplicate key replaces the member.
        idx_.streams.clear();
        idx_.has_streams = src_.peek() == '[';
        ok = value(idx_.has_streams ? Place::Streams : Place::Plain, level + 1);
      } else if (place == Place::StreamEntry && key == "frames") {
        StreamIndex& st = idx_.streams.back();
        st.entries.clear();
        const bool is_array = src_.peek() == '[';
        st.kind = is_array ? StreamIndex::Kind::Frames : StreamIndex::Kind::NoFrames;
        ok = value(is_array ? Place::Frames : Place::Plain, level + 1);
      } else {
        ok = value(Place::Plain, level + 1);
      }
      if (!ok) return false;
      const Next n = next_item('}', ScanError::ValueSeparator, &c);
      if (n != Next::More) return n == Next::Closed;
    }
  }

  // Plain integers separated by commas, the bulk of every coefficient and
  // vector row, read in the buffer without leaving the loop: from the
  // element at the current position up to the first element that is not a
  // plain integer (left for the caller, at the current position). True when
  // the array's closing ']' was reached and consumed.
#ifdef ZARVO_SCAN_SSE2
  // The bytes of lo, hi equal to `c`, one bit each.
  static uint32_t bytes_equal(__m128i lo, __m128i hi, char c) {
    const __m128i v = _mm_set1_epi8(c);
    return static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(lo, v))) |
           static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(hi, v))) << 16;
  }
  static uint32_t digits(__m128i lo, __m128i hi) {
    const __m128i zero = _mm_set1_epi8('0'), nine = _mm_set1_epi8(9);
    const __m128i a = _mm_sub_epi8(lo, zero), b = _mm_sub_epi8(hi, zero);
    return static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_min_epu8(a, nine), a))) |
           static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_min_epu8(b, nine), b))) << 16;
  }

  // Thirty-two bytes from an element start `p` classified at once (bit i of
  // a mask: byte i): when they hold only digits, '-', ' ' and ',' up to a
  // first other byte, and the numbers in them are -?digits with exactly one
  // comma between each two, the elements before the last number that starts
  // in them are read (that many bytes returned), or, when the other byte is
  // the array's ']', the array is (minus the bytes up to and including it
  // returned). 0 when the bytes take the byte-by-byte path (a fault, another
  // number form or separator, or no element ending in them).
  static int integer_block(const unsigned char* p) {
    const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16));
    const uint32_t digit = digits(lo, hi);
    const uint32_t minus = bytes_equal(lo, hi, '-');
    const uint32_t comma = bytes_equal(lo, hi, ',');
    const uint32_t other = ~(digit | minus | comma | bytes_equal(lo, hi, ' '));
    const int lim = other ? __builtin_ctz(other) : 32;
    const uint32_t in = lim == 32 ? ~0u : (1u << lim) - 1;
    const uint32_t num = (digit | minus) & in;
    const uint32_t start = num & ~(num << 1);  // first byte of each number
    // A '-' starts a number and is followed by a digit (one at the last
    // byte is judged with the bytes after it).
    if ((minus & in) & ~start) return 0;
    if (((minus & in) << 1) & ~digit & in) return 0;
    // Numbers and commas alternate, a number first: the k-th mark in byte
    // order is a number when k is odd.
    const uint32_t marks = start | (comma & in);
    uint32_t odd = marks;
    odd ^= odd << 1;
    odd ^= odd << 2;
    odd ^= odd << 4;
    odd ^= odd << 8;
    odd ^= odd << 16;
    if ((start & ~odd) | (comma & in & odd)) return 0;
    if (lim < 32 && p[lim] == ']') {
      if (lim > 0 && ((minus >> (lim - 1)) & 1)) return 0;  // "-]"
      return -(lim + 1);
    }
    const uint32_t later = start & ~1u;
    if (!later) return 0;
    return 31 - __builtin_clz(later);
  }
#endif

#ifdef ZARVO_COEF_LAYOUT_SIMD
  // A block as export prints coefficient blocks (frontend/coef_layout.h),
  // from its '[' at p: the bytes up to and including its ']' when the text
  // is such a block (a valid array of integers), 0 otherwise (nothing
  // judged).
  static size_t fixed_row(const unsigned char* p, const unsigned char* end) {
    // "[ ", a field's last byte a digit and ", " or " ]" after it: what a
    // short list such as a vector pair is not.
    if (end - p < 9 || p[0] != '[' || p[1] != ' ' || !is_digit(p[6]) || p[8] != ' ' || (p[7] != ',' && p[7] != ' '))
      return 0;
    const char* after = nullptr;
    const char* const q = reinterpret_cast<const char*>(p + 2);
    if (coef_layout::read<false>(q, reinterpret_cast<const char*>(end), nullptr, &after) < 0) return 0;
    return static_cast<size_t>(after - reinterpret_cast<const char*>(p));
  }
#endif

  bool integer_run() {
    for (;;) {
      src_.fill_ahead(4 * kLookahead);
      const unsigned char* p = src_.cur();
      if (src_.end() - p <= static_cast<ptrdiff_t>(kLookahead)) return false;  // near the end: byte by byte
      const unsigned char* const stop = src_.end() - kLookahead;
      // p: the start of an element not yet read.
      while (p < stop) {
#ifdef ZARVO_SCAN_SSE2
        const int step = integer_block(p);
        if (step < 0) {
          src_.seek_to(p - step);
          return true;
        }
        if (step > 0) {
          p += step;
          continue;
        }
#endif
        const unsigned char* q = p + (*p == '-');
        const unsigned char* const digits = q;
        while (is_digit(*q)) ++q;
        if (q == digits || q - p > 32) break;
        while (is_ws(*q)) ++q;
        if (*q == ']') {
          src_.seek_to(q + 1);
          return true;
        }
        if (*q != ',') break;  // another number form, a comment, or a fault
        ++q;
        while (is_ws(*q)) ++q;
        if (q >= src_.end() || q - p > 48) break;  // read it again with the buffer filled
        if (*q == ']') {
          src_.seek_to(q + 1);
          return true;
        }
        p = q;
        if (*p != '-' && !is_digit(*p)) {
          src_.seek_to(p);
          return false;
        }
      }
      src_.seek_to(p);
      if (p < stop) return false;
    }
  }

  bool array(Place place, int level) {
    const bool rows = place == Place::Plain && level < kMaxDepth;
#ifdef ZARVO_COEF_LAYOUT_SIMD
    if (rows) {
      src_.fill_ahead(kFixedRowMax);
      if (const size_t n = fixed_row(src_.cur(), src_.end())) {
        src_.advance(n);
        return true;
      }
    }
#endif
    src_.get();
    if (!skip_ws(Gap::Before)) return false;
    int c = src_.peek();
    if (c == ']') {
      src_.get();
      return true;
    }
    for (;;) {
      if (rows && (c == '-' || is_digit(c))) {
        if (integer_run()) return true;
        // It may have stopped after a comma, before a comment (and the
        // array's end after it).
        if (!skip_ws(Gap::Before)) return false;
        c = src_.peek();
        if (c == ']') {
          src_.get();
          return true;
        }
      }
      bool ok;
      if (place == Place::Streams) {
        idx_.streams.emplace_back();
        StreamIndex& st = idx_.streams.back();
        if (c == '{') {
          st.kind = StreamIndex::Kind::NoFrames;
          ok = value(Place::StreamEntry, level + 1);
        } else {
          st.kind = StreamIndex::Kind::NotObject;
          ok = value(Place::Plain, level + 1);
        }
      } else if (place == Place::Frames) {
        EntryRange r;
        r.begin = src_.offset();
        r.is_object = c == '{';
        ok = value(Place::Plain, level + 1);
        r.end = src_.offset();
        if (ok) idx_.streams.back().entries.push_back(r);
      } else {
        ok = value(Place::Plain, level + 1);
      }
      if (!ok) return false;
      const Next n = next_item(']', ScanError::ArraySeparator, &c);
      if (n != Next::More) return n == Next::Closed;
    }
  }

  Source& src_;
  DocumentIndex& idx_;
  bool ended_ = false;
};

DocumentIndex scan(Source& src) {
  DocumentIndex idx;
  Scanner sc(src, idx);
  const bool ok = sc.run();
  if (src.error() < 0) {
    idx.error = ScanError::Read;
    idx.result = DocumentIndex::Result::Invalid;
  } else {
    idx.result = ok ? DocumentIndex::Result::Ok : DocumentIndex::Result::Invalid;
  }
  if (idx.result != DocumentIndex::Result::Ok) idx.streams.clear();
  idx.scanned = src.offset();
  return idx;
}

}  // namespace

std::string scan_error_text(ScanError e, uint64_t offset) {
  switch (e) {
    case ScanError::None:
      return "success";
    case ScanError::Depth:
      return "nesting too deep";
    case ScanError::Eof:
      return "unexpected end of data";
    case ScanError::Unexpected:
      return "unexpected character";
    case ScanError::Null:
      return "null expected";
    case ScanError::Boolean:
      return "boolean expected";
    case ScanError::Number:
      return "number expected";
    case ScanError::ArraySeparator:
      return "array value separator ',' expected";
    case ScanError::KeyName:
      return "quoted object property name expected";
    case ScanError::KeySeparator:
      return "object property name separator ':' expected";
    case ScanError::ValueSeparator:
      return "object value separator ',' expected";
    case ScanError::String:
      return "invalid string sequence";
    case ScanError::Comment:
      return "expected comment";
    case ScanError::TrailingText:
      return "text after the document at byte offset " + std::to_string(offset);
    case ScanError::Read:
      return "read error";
  }
  return "unknown error";
}

DocumentIndex scan_document(std::FILE* f, int* read_error) {
  Source src(f);
  DocumentIndex idx = scan(src);
  if (read_error) *read_error = src.error();
  return idx;
}

DocumentIndex scan_document(std::string_view text, size_t buffer_size) {
  Source src(text, buffer_size);
  return scan(src);
}

}  // namespace zarvo
