/*
 * Reads the text of one frame entry in a single forward pass, without building a JSON tree. A
 * Scanner walks the text and hands each element or member to a callback, which has to consume that
 * one value; read_frame_entry picks the member by key and read_feature turns it into the feature's
 * typed value. Broken syntax or lack of memory sticks in the Scanner and fails the entry, while a
 * value of the wrong kind is only recorded through Checks in the feature's ReadIssues. Along the
 * way an optional EntrySeen collects the grid shapes the entry shows, also for features that are
 * not imported.
 */
#include "frontend/document_reader.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstring>
#include <new>
#include <vector>

#include "frontend/coef_layout.h"
#include "util/error.h"
#include "util/memory.h"

namespace zarvo {
namespace {

using schema::Key;
using schema::Shape;

// Lists and objects are read by recursion through callbacks, so this also bounds the call stack:
// the 65th level open at once fails the entry.
constexpr int kMaxDepth = 64;

// Null is kept apart from Wrong because a null means "no value here" and is usually not refused,
// while Wrong is recorded as a refused element.
enum class Num : uint8_t { Int, Null, Wrong };

// How often a long entry reports its progress.
constexpr size_t kProgressStep = 1 << 20;

// Failure is sticky: the first error is kept and the position jumps to the end of the text, where
// peek() gives '\0', so that open loops and callbacks run out by themselves. Most readers return
// false both for "not this kind of value" and for failure; a caller that goes on after false has
// to ask failed() which one it was.
class Scanner {
 public:
  // The text is not copied and needs no terminating zero, so it has to outlive the scanner and
  // each read is checked against end_.
  explicit Scanner(std::string_view t) : begin_(t.data()), p_(t.data()), end_(t.data() + t.size()) {}

  bool failed() const { return failed_; }
  bool out_of_memory() const { return nomem_; }
  size_t remaining() const { return static_cast<size_t>(end_ - p_); }
  const std::string& error() const { return error_; }
  size_t offset() const { return static_cast<size_t>(p_ - begin_); }
  void set_progress(ReadProgress f, void* opaque) {
    progress_ = f;
    opaque_ = opaque;
  }
  // A copy for looking ahead: it reports no progress.
  Scanner probe() const {
    // The copy has its own position, depth and error state, so whatever it meets while looking
    // ahead, even a syntax error, leaves this scanner as it was.
    Scanner c = *this;
    c.progress_ = nullptr;
    return c;
  }

  // Room for `extra` more elements in v, within the allocation limit.
  template <class T>
  bool room(std::vector<T>& v, size_t extra) {
    // To be called before each push_back or resize, as the vector itself knows nothing of the
    // limit. Growth at least doubles the capacity to keep appending cheap: a full vector of 16
    // that needs one more asks for max(17, 32, 16) = 32.
    if (v.capacity() - v.size() >= extra) return true;
    const size_t want = std::max({v.size() + extra, 2 * v.capacity(), size_t{16}});
    return reserve(v, want);
  }
  template <class T>
  bool reserve(std::vector<T>& v, size_t n) {
    if (n <= v.capacity()) return true;
    // The division comes first so that n * sizeof(T) cannot overflow; the limit is then tested
    // before anything is allocated. A bad_alloc from the reserve below is caught in
    // read_frame_entry.
    if (n > SIZE_MAX / sizeof(T) || memory_check_alloc(static_cast<uint64_t>(n) * sizeof(T)) < 0) return no_memory();
    v.reserve(n);
    return true;
  }
  bool no_memory() {
    // An earlier error is kept, so a syntax error is not turned into a memory error by what
    // happens after it.
    if (!failed_) {
      nomem_ = true;
      failed_ = true;
      error_ = "its values exceed the allocation limit (-max_alloc) at byte " + std::to_string(offset());
    }
    p_ = end_;
    return false;
  }
  // Grids are made rectangular from their longest row; one that would hold
  // far more cells than the text gives elements (short rows beside a long
  // one) is damaged and not built. (Counted in elements, not in bytes, so that
  // the white space of the text does not decide.)
  static bool grid_fits(int64_t cells, int64_t elements) { return cells <= 4 * elements + 4096; }

  bool fail(const char* what) {
    if (!failed_) {
      failed_ = true;
      // The offset has to be taken before p_ moves to the end, or every message would name the
      // last byte.
      error_ = std::string(what) + " at byte " + std::to_string(offset());
    }
    p_ = end_;
    return false;
  }

  // White space and comments.
  void ws() {
    // Loops because a comment may be followed by more white space and further comments; it returns
    // at the first byte that belongs to a value or at the end.
    for (;;) {
      if (p_ < end_ && *p_ == '\n') {
        // A line break and the next line's indentation, eight spaces at a time.
        ++p_;
        // The bytes are loaded with memcpy because p_ may have any alignment, and as all eight are
        // equal the comparison holds for either byte order. Fewer than eight spaces are left to
        // the plain loop after it.
        while (end_ - p_ >= 8) {
          uint64_t w;
          std::memcpy(&w, p_, 8);
          if (w != 0x2020202020202020ULL) break;
          p_ += 8;
        }
      }
      while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
      if (p_ + 1 < end_ && p_[0] == '/' && p_[1] == '*') {
        const char* e = p_ + 2;
        while (e + 1 < end_ && !(e[0] == '*' && e[1] == '/')) ++e;
        if (e + 1 >= end_) {
          fail("unterminated comment");
          return;
        }
        p_ = e + 2;
        continue;
      }
      // The line break itself is left for the next round, which then takes the indentation behind
      // it in the fast way. A line comment may also end with the text.
      if (p_ + 1 < end_ && p_[0] == '/' && p_[1] == '/') {
        while (p_ < end_ && *p_ != '\n') ++p_;
        continue;
      }
      return;
    }
  }
  // Moves past white space and comments first, so "nothing consumed" elsewhere means nothing but
  // those. The end of the text reads as '\0', which matches none of the characters the callers
  // look for.
  char peek() {
    ws();
    return p_ < end_ ? *p_ : '\0';
  }
  bool at_end() {
    ws();
    return p_ >= end_;
  }

  // Calls each(index) with the scanner at each element of a list; false
  // (nothing consumed) when the value is not a list.
  template <class F>
  bool list(F&& each) {
    if (peek() != '[') return false;
    ++p_;
    // The depth is given back on the successful ways out only; after a failure nothing more is
    // read, so it no longer matters.
    if (++depth_ > kMaxDepth) return fail("nesting too deep");
    size_t i = 0;
    if (peek() == ']') {
      ++p_;
      --depth_;
      return true;
    }
    for (;;) {
      // The callback must consume exactly one value. At this point the white space before the
      // element has been passed, which the fast readers that start directly at p_ rely on.
      each(i++);
      if (failed_) return false;
      // Measured from the last report and not per list, so nested lists share one count. Reports
      // come between elements only, at least 1048576 bytes apart.
      if (progress_ && p_ - reported_ >= static_cast<ptrdiff_t>(kProgressStep)) {
        reported_ = p_;
        progress_(opaque_, offset());
      }
      const char c = peek();
      if (c == ',') {
        ++p_;
        if (peek() == ']') {  // a trailing comma
          ++p_;
          break;
        }
        continue;
      }
      if (c == ']') {
        ++p_;
        break;
      }
      return fail("expected ',' or ']'");
    }
    --depth_;
    return true;
  }

  // Calls each(key) with the scanner at each member's value; false (nothing
  // consumed) when the value is not an object.
  template <class F>
  bool object(F&& each) {
    if (peek() != '{') return false;
    ++p_;
    if (++depth_ > kMaxDepth) return fail("nesting too deep");
    if (peek() == '}') {
      ++p_;
      --depth_;
      return true;
    }
    // One key buffer for each open object: a nested object has its own, so the view given to the
    // callback stays valid until that callback returns, but no longer. Keys given twice are both
    // passed on; what then holds is up to the callback.
    std::string key;
    for (;;) {
      if (peek() != '"' && peek() != '\'') return fail("expected a key");
      // The quote has been seen already, so false can only mean a failure here.
      if (!string(&key)) return false;
      if (peek() != ':') return fail("expected ':'");
      ++p_;
      each(std::string_view(key));
      if (failed_) return false;
      const char c = peek();
      if (c == ',') {
        ++p_;
        if (peek() == '}') {
          ++p_;
          break;
        }
        continue;
      }
      if (c == '}') {
        ++p_;
        break;
      }
      return fail("expected ',' or '}'");
    }
    --depth_;
    return true;
  }

  // A string value into *out (UTF-8); false when the value is not a string.
  bool string(std::string* out) {
    const char q = peek();
    if (q != '"' && q != '\'') return false;
    ++p_;
    out->clear();
    for (;;) {
      // The run up to the next quote or backslash is appended in one piece; only escapes are
      // handled byte by byte.
      const char* s = p_;
      while (p_ < end_ && *p_ != q && *p_ != '\\') ++p_;
      out->append(s, static_cast<size_t>(p_ - s));
      if (p_ >= end_) return fail("unterminated string");
      if (*p_ == q) {
        ++p_;
        return true;
      }
      if (++p_ >= end_) return fail("unterminated string");
      const char e = *p_++;
      switch (e) {
        case 'b':
          out->push_back('\b');
          break;
        case 'f':
          out->push_back('\f');
          break;
        case 'n':
          out->push_back('\n');
          break;
        case 'r':
          out->push_back('\r');
          break;
        case 't':
          out->push_back('\t');
          break;
        case 'u': {
          uint32_t cp = 0;
          if (!hex4(&cp)) return fail("bad \\u escape");
          if (cp >= 0xD800 && cp < 0xDC00 && end_ - p_ >= 6 && p_[0] == '\\' && p_[1] == 'u') {
            p_ += 2;
            uint32_t lo = 0;
            if (!hex4(&lo)) return fail("bad \\u escape");
            if (lo >= 0xDC00 && lo < 0xE000) cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
          }
          utf8(cp, out);
          break;
        }
        default:
          out->push_back(e);
          break;  // '"', '\\', '/', '\''
      }
    }
  }

  // A number where an integer belongs: Int (value held at int64's limits),
  // Null, or Wrong (any other value, skipped).
  Num integer64(int64_t* v) {
    const char c = peek();
    if (c == '-' || (c >= '0' && c <= '9')) {
      const char* s = p_;
      const bool neg = *p_ == '-';
      if (neg) ++p_;
      uint64_t u = 0;
      bool big = false;
      const char* d = p_;
      while (p_ < end_ && *p_ >= '0' && *p_ <= '9') {
        const auto digit = static_cast<uint64_t>(*p_ - '0');
        // Tests whether u * 10 + digit would pass UINT64_MAX without computing it. The remaining
        // digits are still consumed, so that an overlong number is read to its end and then held
        // at the limit.
        if (u > (UINT64_MAX - digit) / 10)
          big = true;
        else
          u = u * 10 + digit;
        ++p_;
      }
      if (p_ == d ||
          (p_ < end_ && (*p_ == '.' || *p_ == 'e' || *p_ == 'E' || std::isalpha(static_cast<unsigned char>(*p_))))) {
        // Goes back to the start so that skip() takes the token as a whole: for "1.5" the digit 1
        // has been consumed already, and stopping there would leave ".5" as a syntax error.
        p_ = s;  // a real, "-" alone, -Infinity
        skip();
        return Num::Wrong;
      }
      const uint64_t lim = neg ? static_cast<uint64_t>(INT64_MAX) + 1 : static_cast<uint64_t>(INT64_MAX);
      // The negative limit is one larger, as int64 reaches -2^63: 9223372036854775808 is held at
      // 9223372036854775807, while the same digits with a minus sign are kept. The sign is applied
      // in unsigned arithmetic because negating 2^63 as a signed value would overflow.
      if (big || u > lim) u = lim;
      *v = neg ? static_cast<int64_t>(0 - u) : static_cast<int64_t>(u);
      return Num::Int;
    }
    if (null()) return Num::Null;
    skip();
    return Num::Wrong;
  }
  // The same, held at [INT32_MIN + 1, INT32_MAX].
  Num integer(int32_t* v) {
    int64_t w = 0;
    const Num n = integer64(&w);
    // INT32_MIN itself is never produced: -3000000000 becomes -2147483647 and 3000000000 becomes
    // 2147483647. For Null and Wrong *v is left alone, so callers test the result before they use
    // it.
    if (n == Num::Int) *v = static_cast<int32_t>(std::clamp<int64_t>(w, INT32_MIN + 1, INT32_MAX));
    return n;
  }

  // A vector pair "[x, y]" of two plain integers (at most nine digits each)
  // with only spaces around them, as export writes it, read in one step;
  // false, with nothing consumed, for any other text (which the general
  // path reads).
  bool plain_pair(int32_t* xy) {
    // Works on its own pointer and stores it in p_ only on success. It does not skip leading white
    // space, so p_ has to stand on the value already.
    const char* q = p_;
    if (q >= end_ || *q != '[') return false;
    ++q;
    for (int k = 0; k < 2; ++k) {
      while (q < end_ && *q == ' ') ++q;
      const bool neg = q < end_ && *q == '-';
      if (neg) ++q;
      const char* d = q;
      // Nine digits give at most 999999999, which fits int32 without an overflow test. A tenth
      // digit stops the loop and then fails the separator test below, as a point or an exponent
      // does.
      int32_t u = 0;
      while (q < end_ && *q >= '0' && *q <= '9' && q - d < 9) u = u * 10 + (*q++ - '0');
      if (q == d) return false;
      while (q < end_ && *q == ' ') ++q;
      if (q >= end_ || *q != (k == 0 ? ',' : ']')) return false;
      ++q;
      // xy[0] may have been written when the second number is refused, so after false the caller
      // must not use xy.
      xy[k] = neg ? -u : u;
    }
    p_ = q;
    return true;
  }
  // At a block as export prints coefficient blocks: "[ " and numbers right
  // aligned in fields of five bytes, separated by ", " and closed by " ]".
  // Returns the count (at most 64) with the block consumed, or -1 with
  // nothing consumed for any other text (a wider number, other spacing, a
  // null) and where the processor lacks the instructions; plain_block then
  // reads it.
  int fixed_block(int32_t* out) {
#ifdef ZARVO_COEF_LAYOUT_SIMD
    const char* q = p_;
    if (end_ - q < 2 || q[0] != '[' || q[1] != ' ') return -1;
    const char* after = nullptr;
    const int n = coef_layout::read<true>(q + 2, end_, out, &after);
    // The position moves only when a block was read, so plain_block can start from the same
    // bracket after -1.
    if (n >= 0) p_ = after;
    return n;
#else
    (void)out;
    return -1;
#endif
  }

  // At a block of plain integers as export writes them ("[ 1, -2, 3 ]": no
  // comment, real, null or other value, at most 64 numbers of up to nine
  // digits): its numbers into out, their count, and the block consumed; -1
  // with nothing consumed for anything else (the general rules then read it).
  int plain_block(int32_t* out) {
    const char* q = p_;
    if (q >= end_ || *q != '[') return -1;
    ++q;
    while (q < end_ && *q == ' ') ++q;
    // An empty block is read here and reported as 0; read_grid then refuses it for its length.
    if (q < end_ && *q == ']') {
      p_ = q + 1;
      return 0;
    }
    int k = 0;
    for (;;) {
      // A 65th number gives the block up instead of cutting it off: the general path then counts
      // all its numbers, and the refusal can name the real length.
      if (k == 64) return -1;
      const bool neg = q < end_ && *q == '-';
      if (neg) ++q;
      const char* d = q;
      int32_t u = 0;
      while (q < end_ && static_cast<unsigned>(*q - '0') < 10 && q - d < 9) u = u * 10 + (*q++ - '0');
      if (q == d) return -1;
      while (q < end_ && *q == ' ') ++q;
      if (q >= end_) return -1;
      out[k++] = neg ? -u : u;
      if (*q == ',') {
        ++q;
        while (q < end_ && *q == ' ') ++q;
        continue;
      }
      // Also reached for a tenth digit, a point, a comment or a line break; what was put into out
      // until then is to be ignored.
      if (*q != ']') return -1;
      p_ = q + 1;
      return k;
    }
  }
  // At a list: whether its first element is a list (nothing consumed).
  bool first_is_list() const {
    const char* q = p_;
    if (q >= end_ || *q != '[') return false;
    ++q;
    while (q < end_ && (*q == ' ' || *q == '\n' || *q == '\r' || *q == '\t')) ++q;
    if (q < end_ && *q == '/') {  // a comment: the general white space rule
      // The copy is set on the slash and passes the comment by the full rules. If the comment is
      // unterminated only the copy fails, and the real reading meets the error afterwards.
      Scanner c = probe();
      c.p_ = q;
      return c.peek() == '[';
    }
    return q < end_ && *q == '[';
  }

  // The word `w` (true, false) as a whole value: consumed, true.
  bool literal(std::string_view w) {
    // w must not be empty, as its first character is looked at.
    if (peek() != w[0] || static_cast<size_t>(end_ - p_) < w.size() || std::memcmp(p_, w.data(), w.size()) != 0)
      return false;
    const char* after = p_ + w.size();
    // "trueish" is not "true": it is left in place for the caller to pass over as some other
    // value.
    if (after < end_ && std::isalnum(static_cast<unsigned char>(*after))) return false;
    p_ = after;
    return true;
  }

  [[gnu::always_inline]] bool null() {
    // The byte behind the word is not looked at; a letter there makes the enclosing list or object
    // fail for want of a comma.
    if (peek() == 'n' && end_ - p_ >= 4 && std::memcmp(p_, "null", 4) == 0) {
      p_ += 4;
      return true;
    }
    return false;
  }

  // Any value.
  void skip() {
    const char c = peek();
    if (c == '[') {
      list([&](size_t) { skip(); });
    } else if (c == '{') {
      object([&](std::string_view) { skip(); });
    } else if (c == '"' || c == '\'') {
      // The string has to be decoded like any other, since an escaped quote does not end it.
      std::string s;
      string(&s);
    } else {
      // Numbers and words are taken loosely as one run of letters, digits, signs and points, so
      // NaN or 1e+5 pass without being checked. An empty run is an error; without it a caller's
      // loop would make no progress.
      const char* s = p_;
      while (p_ < end_ && (std::isalnum(static_cast<unsigned char>(*p_)) || *p_ == '-' || *p_ == '+' || *p_ == '.'))
        ++p_;
      if (p_ == s) fail("unexpected character");
    }
  }

 private:
  // Consumes digits even when it fails, which is fine for its callers because they fail the whole
  // text then.
  bool hex4(uint32_t* out) {
    if (end_ - p_ < 4) return false;
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      const char h = *p_++;
      v <<= 4;
      if (h >= '0' && h <= '9')
        v |= static_cast<uint32_t>(h - '0');
      else if (h >= 'a' && h <= 'f')
        v |= static_cast<uint32_t>(h - 'a' + 10);
      else if (h >= 'A' && h <= 'F')
        v |= static_cast<uint32_t>(h - 'A' + 10);
      else
        return false;
    }
    *out = v;
    return true;
  }
  static void utf8(uint32_t cp, std::string* out) {
    if (cp < 0x80) {
      out->push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      // The shift binds tighter than the or. For U+00E9 the two bytes are 0xC0 | 3 = 0xC3 and 0x80
      // | 0x29 = 0xA9.
      out->push_back(static_cast<char>(0xC0 | cp >> 6));
      out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out->push_back(static_cast<char>(0xE0 | cp >> 12));
      out->push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3F)));
      out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out->push_back(static_cast<char>(0xF0 | cp >> 18));
      out->push_back(static_cast<char>(0x80 | (cp >> 12 & 0x3F)));
      out->push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3F)));
      out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }

  const char* begin_;
  const char* p_;
  const char* end_;
  // Where progress was last reported. Initialised from begin_, which therefore has to be declared
  // before it.
  const char* reported_ = begin_;
  ReadProgress progress_ = nullptr;
  void* opaque_ = nullptr;
  int depth_ = 0;
  bool failed_ = false;
  bool nomem_ = false;
  std::string error_;
};

// What the indices of a refused element's position count.
constexpr const char* kGridLabels[] = {"plane", "row", "column", "coefficient"};
// A null label keeps its index out of the message: there is one plane only, and its 0 would tell
// the user nothing.
constexpr const char* kMbGridLabels[] = {nullptr, "macroblock row", "column"};
// The first index is the direction, which refusal_position already names through the key.
constexpr const char* kVectorLabels[] = {nullptr, "row", "column", "vector"};
constexpr const char* kSliceLabels[] = {"slice"};
constexpr const char* kSizeLabels[] = {"size"};
constexpr const char* kHexLabels[] = {"macroblock"};
constexpr const char* kTableLabels[] = {"table", "coefficient"};
constexpr const char* kHuffLabels[] = {"table", "code length", "symbol"};
constexpr const char* kScanLabels[] = {"scan"};

// Records a refused element of a feature.
struct Checks {
  ReadIssues* out;
  std::string_view key;
  // One of the label arrays above, with at least as many entries as the deepest position refused
  // under it has indices. The pointer is also compared by address in refusal_reason, so the array
  // itself must be given and not a copy.
  const char* const* labels = nullptr;
  // The index within a "scans" list, or -1 outside one.
  int32_t scan = -1;
  void at(std::string_view k, const char* const* l) {
    key = k;
    labels = l;
  }
  void refuse(Refusal why, std::initializer_list<int64_t> at, int64_t detail = 0) {
    // Only the first refusal of a feature is described; later ones just raise the count. A feature
    // with a thousand bad elements thus costs no more than one with a single bad element.
    if (out->count++ != 0) return;
    out->key = std::string(key);
    out->labels = labels;
    out->scan = scan;
    out->why = why;
    out->detail = detail;
    out->depth = 0;
    // An index beyond int32 is held at its maximum, as it serves the message only.
    for (const int64_t i : at) out->at[out->depth++] = static_cast<int32_t>(std::min<int64_t>(i, INT32_MAX));
  }
  // What stands where a list belongs and is not one: a null gives no value,
  // anything else is refused; either way it is passed over.
  void not_a_list(Scanner& s, std::initializer_list<int64_t> at) {
    if (!s.null()) refuse(Refusal::NotList, at);
    s.skip();
  }
};

// A grid read as it stands in the text: planes of rows of cells, each cell
// null or an element of `elem` integers (0: blocks of 1..64 integers, all of
// the length of the first); rectangular planes are made of the longest row.
// `seen0` (when given) receives what plane 0 shows of the picture.
void read_grid(Scanner& s, int nplanes_max, bool with_planes, int elem, Checks& ck, fv::IntGrid* g, GridSeen* seen0) {
  const bool blocks = elem != 1;
  if (seen0) *seen0 = GridSeen{};
  // The cells that hold an element, as plane << 62 | row << 31 | column;
  // cell i's element is element i of vals (a refused element leaves none).
  std::vector<uint64_t> cells;
  // Two bits for the plane and 31 each for row and column, so at most four planes fit. Plane 1,
  // row 2, column 3 is 1 << 62 | 2 << 31 | 3, taken apart again by the loop at the end of
  // read_grid.
  auto cell_at = [](int p, int32_t r, int32_t c) {
    return static_cast<uint64_t>(p) << 62 | static_cast<uint64_t>(r) << 31 | static_cast<uint64_t>(c);
  };
  std::vector<int32_t> vals;
  std::array<fv::PlaneShape, 4> shape{};
  int nplanes = 0;
  int64_t elements = 0;
  if (blocks) {
    // Room for the blocks of the rest of the text as export writes them
    // (about 7 bytes a number): the values then grow without being copied
    // to a larger array, which would hold them twice for a moment. What is
    // not used is never touched.
    const uint64_t limit = memory_max_alloc() / sizeof(int32_t);
    // Dividing by 6 and not by 7 leaves some slack: 7000 bytes of text hold about 1000 numbers and
    // get room for 1166. The limit caps the request, so that a long text alone does not exceed it.
    if (!s.reserve(vals, static_cast<size_t>(std::min<uint64_t>(s.remaining() / 6, limit)))) return;
  }
  auto read_rows = [&](int p) {
    GridSeen* seen = p == 0 ? seen0 : nullptr;
    if (seen) *seen = GridSeen{};
    const bool ok = s.list([&](size_t r) {
      size_t n = 0;
      const bool row_ok = s.list([&](size_t c) {
        ++n;
        ++elements;
        if (p < 4)
          shape[static_cast<size_t>(p)].cols =
              std::max<int32_t>(shape[static_cast<size_t>(p)].cols, static_cast<int32_t>(c + 1));
        const auto rr = static_cast<int32_t>(r), cc = static_cast<int32_t>(c);
        if (!blocks) {
          int32_t v = 0;
          const Num num = s.integer(&v);
          if (num == Num::Int) {
            if (!s.room(cells, 1) || !s.room(vals, 1)) return;
            // Both vectors get an entry or neither does, as cells[i] has to belong to element i of
            // vals. The room for both is therefore secured before the first push.
            cells.push_back(cell_at(p, rr, cc));
            vals.push_back(v);
          } else if (num == Num::Wrong) {
            ck.refuse(Refusal::NotInteger, {p, rr, cc});
          }
          return;
        }
        // A null cell still counts for the shape but gets no entry in cells, so it stays unbound
        // in the grid.
        if (s.null()) return;
        const auto first = static_cast<int32_t>(vals.size());
        int32_t plain[64];
        // Three readers from the strictest to the most general: fixed columns, then plain
        // integers, then any list. The first two leave the text untouched when they give up, so
        // the next one starts at the same bracket.
        int n = s.fixed_block(plain);
        if (n < 0) n = s.plain_block(plain);
        if (n >= 0) {
          if (n == 0 || (elem != 0 && n != elem)) {
            ck.refuse(Refusal::Length, {p, rr, cc}, n);
            return;
          }
          // The first block accepted sets the length for all that follow, in the later planes too:
          // after one of 64 numbers, one of 16 is refused.
          if (elem == 0) elem = n;
          if (!s.room(vals, static_cast<size_t>(n)) || !s.room(cells, 1)) return;
          vals.insert(vals.end(), plain, plain + n);
          cells.push_back(cell_at(p, rr, cc));
          return;
        }
        size_t k = 0;
        const bool block = s.list([&](size_t) {
          int32_t v = 0;
          const Num num = s.integer(&v);
          if (num == Num::Wrong) ck.refuse(Refusal::NotInteger, {p, rr, cc, static_cast<int64_t>(k)});
          // Values go straight into vals, at most 64 of them, while k counts on so that the
          // refusal can give the true length. A null or wrong number holds its place as kNone.
          if (k < 64 && s.room(vals, 1)) vals.push_back(num == Num::Int ? v : fv::kNone);
          ++k;
        });
        if (s.failed()) return;
        if (!block) {
          s.skip();
          ck.refuse(Refusal::NotList, {p, rr, cc});
        } else if (k == 0 || k > 64 || (elem != 0 && k != static_cast<size_t>(elem))) {
          // Takes back the numbers of the refused block; otherwise the elements after it would be
          // shifted against cells.
          vals.resize(static_cast<size_t>(first));
          ck.refuse(Refusal::Length, {p, rr, cc}, static_cast<int64_t>(k));
        } else {
          if (elem == 0) elem = static_cast<int>(k);
          if (!s.room(cells, 1)) return;
          cells.push_back(cell_at(p, rr, cc));
        }
      });
      if (!row_ok && !s.failed() && !s.null()) {
        ck.refuse(Refusal::NotList, {p, static_cast<int64_t>(r)});
        s.skip();
      }
      if (seen) {
        seen->rows = static_cast<int64_t>(r + 1);
        // The columns are those of the first row that is a list, not of the longest row as in
        // shape: EntrySeen tells what the text shows, the grid what has to be stored.
        if (row_ok && seen->cols < 0) seen->cols = static_cast<int64_t>(n);
      }
      if (p < 4) shape[static_cast<size_t>(p)].rows = static_cast<int32_t>(r + 1);
    });
    if (seen) seen->list = ok;
    if (!ok && !s.failed()) {
      ck.not_a_list(s, {p});
    }
  };
  if (with_planes) {
    const bool ok = s.list([&](size_t p) {
      if (static_cast<int>(p) >= nplanes_max) {
        // Planes past the limit are passed over and must not reach read_rows, which could not pack
        // their number into a cell.
        ck.refuse(Refusal::Extra, {static_cast<int64_t>(p)});
        s.skip();
        return;
      }
      read_rows(static_cast<int>(p));
      nplanes = static_cast<int>(p) + 1;
    });
    if (!ok && !s.failed()) {
      if (seen0) *seen0 = GridSeen{};
      ck.not_a_list(s, {});
    }
  } else {
    read_rows(0);
    nplanes = 1;
  }
  if (s.failed()) return;
  // No block gave a length, but the grid still needs one.
  if (elem == 0) elem = 64;  // no block in the grid
  int64_t total = 0;
  for (const fv::PlaneShape& ps : shape) total += static_cast<int64_t>(ps.rows) * ps.cols;
  // One row of 1000 elements above 999 rows of one would make 1000 * 1000 = 1000000 cells from
  // 1999 elements; the bound is 4 * 1999 + 4096 = 12092, so it is refused before anything of that
  // size is allocated.
  if (!s.grid_fits(total, elements)) {
    ck.refuse(Refusal::TooLarge, {});
    g->reset(0, elem, nullptr);
    return;
  }
  if (memory_check_alloc(static_cast<uint64_t>(total) * sizeof(int32_t)) < 0) {
    s.no_memory();
    return;
  }
  g->reset(nplanes, elem, shape.data());
  // The values read become the grid's store as they are, without a copy.
  g->adopt(std::move(vals));
  constexpr uint64_t kMask31 = (uint64_t{1} << 31) - 1;
  // Binds each cell read to its element by number. Cells without an entry, whether null, refused
  // or missing from a short row, are not touched.
  for (size_t i = 0; i < cells.size(); ++i) {
    const uint64_t c = cells[i];
    g->bind(g->cell(static_cast<int>(c >> 62), static_cast<int>(c >> 31 & kMask31), static_cast<int>(c & kMask31)),
            static_cast<int32_t>(i));
  }
}

void read_pair(Scanner& s, Checks& ck, int d, int r, int c, int pair, int32_t* xy) {
  // The usual case. Only when it fails is the pair read by the general rules, which accept
  // comments, line breaks and nulls and can say what is wrong.
  if (s.plain_pair(xy)) return;
  size_t k = 0;
  bool bad = false;
  const bool ok = s.list([&](size_t) {
    int32_t v = 0;
    const Num n = s.integer(&v);
    if (n == Num::Wrong) bad = true;
    if (k < 2) xy[k] = n == Num::Int ? v : fv::kNone;
    ++k;
  });
  if (!ok) s.skip();
  // A damaged pair becomes two kNone as a whole, so that no half of it is used. A null inside a
  // pair of two is not an error: only that component is kNone.
  if (!ok || bad || k != 2) {
    xy[0] = xy[1] = fv::kNone;
    const Refusal why = !ok ? Refusal::NotList : bad ? Refusal::NotInteger : Refusal::Length;
    // A negative `pair` means that the cell is the pair itself, so the position has no fourth
    // index.
    if (pair < 0)
      ck.refuse(why, {d, r, c}, static_cast<int64_t>(k));
    else
      ck.refuse(why, {d, r, c, pair}, static_cast<int64_t>(k));
  }
}

void read_vectors(Scanner& s, int d, Checks& ck, fv::VectorField* v, GridSeen* seen) {
  // Entries are gathered first: the field's size is known at the end.
  std::vector<int32_t> comps;
  struct E {
    // `first` counts pairs and not integers: with six integers already in comps, the next entry
    // starts at pair 3.
    int32_t r, c, first;
    uint8_t pairs;
    bool list;
  };
  std::vector<E> es;
  int32_t rows = 0, cols = 0;
  int64_t elements = 0;
  if (seen) *seen = GridSeen{};
  const bool ok = s.list([&](size_t r) {
    rows = static_cast<int32_t>(r + 1);
    size_t n = 0;
    const bool row_ok = s.list([&](size_t c) {
      ++n;
      ++elements;
      cols = std::max(cols, static_cast<int32_t>(c + 1));
      const auto rr = static_cast<int32_t>(r), cc = static_cast<int32_t>(c);
      if (s.null()) return;
      if (s.peek() != '[') {
        s.skip();
        ck.refuse(Refusal::NotList, {d, rr, cc});
        return;
      }
      int32_t xy[2];
      if (s.plain_pair(xy)) {  // a pair as export writes it
        if (!s.room(comps, 2) || !s.room(es, 1)) return;
        es.push_back(E{rr, cc, static_cast<int32_t>(comps.size() / 2), 1, false});
        comps.push_back(xy[0]);
        comps.push_back(xy[1]);
        return;
      }
      // A pair, or a list of pairs when its first element is a list.
      const bool is_list = s.first_is_list();
      E e{rr, cc, static_cast<int32_t>(comps.size() / 2), 0, is_list};
      if (!is_list) {
        if (!s.room(comps, 2)) return;
        comps.resize(comps.size() + 2);
        read_pair(s, ck, d, rr, cc, -1, comps.data() + comps.size() - 2);
        e.pairs = 1;
      } else {
        s.list([&](size_t i) {
          // The count is held in eight bits; one more would wrap it to 0.
          if (e.pairs == 255) {  // more pairs than any macroblock has
            s.skip();
            ck.refuse(Refusal::Extra, {d, rr, cc, static_cast<int64_t>(i)});
            return;
          }
          if (!s.room(comps, 2)) return;
          // The room is made first and read_pair writes into it. The pointer is taken after the
          // resize, which may have moved the data.
          comps.resize(comps.size() + 2);
          read_pair(s, ck, d, rr, cc, static_cast<int>(i), comps.data() + comps.size() - 2);
          ++e.pairs;
        });
      }
      if (e.pairs > 0 && s.room(es, 1)) es.push_back(e);
    });
    if (!row_ok && !s.failed() && !s.null()) {
      ck.refuse(Refusal::NotList, {d, static_cast<int64_t>(r)});
      s.skip();
    }
    if (seen) {
      seen->rows = static_cast<int64_t>(r + 1);
      if (row_ok && seen->cols < 0) seen->cols = static_cast<int64_t>(n);
    }
  });
  if (seen) seen->list = ok;
  if (s.failed()) return;
  if (!ok) {
    ck.not_a_list(s, {d});
    return;
  }
  // Both directions share one size, so the field takes the larger of what it has and what this
  // direction brings.
  const int32_t want_rows = std::max(v->mb_rows, rows), want_cols = std::max(v->mb_cols, cols);
  // The cells the field already has are added to the allowance, as the other direction's text paid
  // for them; a short second direction is then not refused because of a large first one.
  if (!s.grid_fits(static_cast<int64_t>(want_rows) * want_cols,
                   elements + static_cast<int64_t>(v->mb_rows) * v->mb_cols)) {
    ck.refuse(Refusal::TooLarge, {d});
    return;
  }
  // Twice the cells, because an entry array is kept for each direction.
  if (memory_check_alloc(static_cast<uint64_t>(want_rows) * static_cast<uint64_t>(want_cols) * 2 *
                         sizeof(fv::VectorField::Entry)) < 0) {
    s.no_memory();
    return;
  }
  if (v->mb_rows < rows || v->mb_cols < cols) {
    // Grow the field (the other direction keeps its entries).
    fv::VectorField grown;
    grown.reset(want_rows, want_cols);
    // Entries are copied one by one because the row length changes: going from 2 to 4 columns, row
    // 1, column 0 moves from index 2 to index 4. The numbers in comp do not depend on the size and
    // are taken over whole.
    for (int dd = 0; dd < 2; ++dd) {
      const auto du = static_cast<size_t>(dd);
      grown.comp[du] = v->comp[du];
      grown.present[du] = v->present[du];
      for (int r = 0; r < v->mb_rows; ++r)
        for (int c = 0; c < v->mb_cols; ++c)
          grown.entry[du][static_cast<size_t>(r) * static_cast<size_t>(grown.mb_cols) + static_cast<size_t>(c)] =
              v->entry[du][static_cast<size_t>(r) * static_cast<size_t>(v->mb_cols) + static_cast<size_t>(c)];
    }
    *v = std::move(grown);
  }
  const auto du = static_cast<size_t>(d);
  // A key given twice: the last one holds.
  std::fill(v->entry[du].begin(), v->entry[du].end(), fv::VectorField::Entry{});
  v->comp[du] = std::move(comps);
  v->present[du] = true;
  for (const E& e : es) {
    fv::VectorField::Entry& x =
        v->entry[du][static_cast<size_t>(e.r) * static_cast<size_t>(v->mb_cols) + static_cast<size_t>(e.c)];
    x.first = e.first;
    x.pairs = e.pairs;
    x.list = e.list;
  }
}

// A list of integers; `prefix` is the position of the list itself.
void read_int_list(Scanner& s, Checks& ck, bool sizes, fv::IntList* out, std::initializer_list<int64_t> prefix = {}) {
  out->v.clear();
  const bool ok = s.list([&](size_t i) {
    int32_t v = 0;
    const Num n = s.integer(&v);
    // A size is a count of bits: 0 .. 2^31 - 1 (held at INT32_MAX above).
    const bool range = sizes && n == Num::Int && (v < 0 || v == INT32_MAX);
    if (n == Num::Wrong || range) {
      // An initializer list cannot be given a length at run time, hence the position is collected
      // here and passed on in one of three forms. For a Huffman symbol it is table, code length,
      // symbol.
      int64_t at[4] = {};
      size_t d = 0;
      for (const int64_t x : prefix)
        if (d < 3) at[d++] = x;
      at[d++] = static_cast<int64_t>(i);
      const Refusal why = range ? Refusal::Range : Refusal::NotInteger;
      if (d == 1)
        ck.refuse(why, {at[0]});
      else if (d == 2)
        ck.refuse(why, {at[0], at[1]});
      else
        ck.refuse(why, {at[0], at[1], at[2]});
    }
    // A refused or null element still takes its place as kNone, so that the elements after it keep
    // their index.
    if (s.room(out->v, 1)) out->v.push_back(n == Num::Int && !range ? v : fv::kNone);
  });
  if (!ok && !s.failed()) {
    ck.not_a_list(s, prefix);
  }
}

// Schema slots without a name are passed over. The pointer returned leads into the schema's own
// table, and callers compare it by address to learn which key it is.
const Key* find_key(const schema::Feature& f, std::string_view name) {
  for (const Key& k : f.keys)
    if (k.name && name == k.name) return &k;
  return nullptr;
}

bool is_limit_name(std::string_view name) {
  return name == "luma_max" || name == "dc_luma_max" || name == "ac_luma_max";
}

// The members of one scan; `scans` (when given) receives the list of a
// {"scans": [...]} holder instead. `seen` (for the holder's own members)
// receives what they show of the picture.
bool read_scan(Scanner& s, const schema::Feature& f, Checks& ck, fv::CoefScan* out, fv::CoefValue* scans, FeatureId id,
               EntrySeen* seen) {
  // A scan without a data key thus ends with an empty grid of no planes.
  out->data.reset(0, 1, nullptr);
  return s.object([&](std::string_view name) {
    if (seen && id == FEAT_Q_DCT) {
      // The first character is tested before the scanner is copied, so a copy is made only for a
      // value that starts like null. For limits one value that is not null is enough; for data the
      // last occurrence decides.
      const bool value = s.peek() != 'n' || !s.probe().null();
      if (is_limit_name(name) || name == schema::kScansKey) seen->q_dct_limits = seen->q_dct_limits || value;
      if (name == schema::kDataKey) seen->q_dct_data = value;
    }
    if (scans && name == schema::kScansKey) {
      scans->scans = true;
      scans->scan.clear();
      const bool ok = s.list([&](size_t i) {
        // A null scan is stored as an empty pointer, which keeps the scans after it at their
        // index.
        if (s.null()) {
          scans->scan.emplace_back();
          return;
        }
        auto sc = std::make_unique<fv::CoefScan>();
        // Writes to the same issues as ck but carries the scan's index, so a refusal inside names
        // the scan as well.
        Checks inner{ck.out, {}, nullptr, static_cast<int32_t>(i)};
        // No holder is passed on, so a "scans" key within a scan does not open a further level.
        if (!read_scan(s, f, inner, sc.get(), nullptr, id, nullptr) && !s.failed()) {
          s.skip();
          ck.at(schema::kScansKey, kScanLabels);
          ck.refuse(Refusal::NotObject, {static_cast<int64_t>(i)});
          sc.reset();
        }
        scans->scan.push_back(std::move(sc));
      });
      if (!ok && !s.failed()) {
        s.skip();
        ck.at(schema::kScansKey, kScanLabels);
        ck.refuse(Refusal::NotList, {});
      }
      return;
    }
    const Key* k = find_key(f, name);
    if (k && k->shape == Shape::Planes) {
      ck.at(k->name, kGridLabels);
      GridSeen* g = !seen ? nullptr : id == FEAT_Q_DCT ? &seen->q_dct : &seen->q_dc;
      read_grid(s, 4, true, k->element_len, ck, &out->data, g);
      return;
    }
    if (k && k->shape == Shape::Limit) {
      // The limit's slot is its rank among the schema's Limit keys, whatever other keys stand
      // between them: the second Limit key goes to limit[1].
      size_t li = 0;
      for (const Key& x : f.keys) {
        if (&x == k) break;
        if (x.shape == Shape::Limit) ++li;
      }
      int32_t v = 0;
      // Any other value leaves the limit unset and is not recorded as refused.
      if (s.integer(&v) == Num::Int && li < out->limit.size()) out->limit[li] = v;
      return;
    }
    s.skip();
  });
}

// ---- what an entry shows of its stream, for the features not read -----------

// A grid as json-c would hold it: a list of rows; with `strings`, the length
// of the first string in a row that is a list.
void skim_grid(Scanner& s, GridSeen* g, int64_t* strings = nullptr) {
  *g = GridSeen{};
  // Has to agree with what read_grid reports in its GridSeen: each row counts, list or not, and
  // the first row that is a list gives the columns.
  g->list = s.list([&](size_t r) {
    g->rows = static_cast<int64_t>(r + 1);
    size_t n = 0;
    const bool row = s.list([&](size_t) {
      ++n;
      // A negative length means none found yet, so only the first string is measured, in its
      // decoded form; later ones are skipped.
      if (strings && *strings < 0 && (s.peek() == '"' || s.peek() == '\'')) {
        std::string str;
        if (s.string(&str)) *strings = static_cast<int64_t>(str.size());
        return;
      }
      s.skip();
    });
    if (!row) s.skip();
    if (row && g->cols < 0) g->cols = static_cast<int64_t>(n);
  });
  if (!g->list) s.skip();
}

// Element 0 of a list of planes.
template <class F>
void first_plane(Scanner& s, F&& plane0) {
  // plane0 has to consume the first element, as any list callback. Planes after it are only
  // checked for syntax.
  if (!s.list([&](size_t p) {
        if (p == 0)
          plane0();
        else
          s.skip();
      }))
    s.skip();
}

void skim_feature(Scanner& s, FeatureId id, EntrySeen* seen) {
  switch (id) {
    case FEAT_INFO:
      // The result is cleared again at each level below, because a key given twice replaces its
      // earlier value: a second "mb_type" without data must not leave the shape of the first.
      seen->info = GridSeen{};
      seen->mb_type_length = -1;
      if (!s.object([&](std::string_view name) {
            if (name != "mb_type") return s.skip();
            seen->info = GridSeen{};
            seen->mb_type_length = -1;
            if (!s.object([&](std::string_view dk) {
                  if (dk != schema::kDataKey) return s.skip();
                  seen->info = GridSeen{};
                  seen->mb_type_length = -1;
                  first_plane(s, [&] { skim_grid(s, &seen->info, &seen->mb_type_length); });
                }))
              s.skip();
          }))
        s.skip();
      return;
    case FEAT_Q_DCT:
    case FEAT_Q_DC: {
      GridSeen* g = id == FEAT_Q_DCT ? &seen->q_dct : &seen->q_dc;
      *g = GridSeen{};
      if (id == FEAT_Q_DCT) seen->q_dct_limits = seen->q_dct_data = false;
      if (!s.object([&](std::string_view name) {
            const bool value = s.peek() != 'n' || !s.probe().null();
            if (id == FEAT_Q_DCT) {
              if (is_limit_name(name) || name == schema::kScansKey) seen->q_dct_limits = seen->q_dct_limits || value;
              if (name == schema::kDataKey) seen->q_dct_data = value;
            }
            if (name != schema::kDataKey) return s.skip();
            *g = GridSeen{};
            first_plane(s, [&] { skim_grid(s, g); });
          }))
        s.skip();
      return;
    }
    case FEAT_MV:
      seen->forward = seen->backward = GridSeen{};
      // Whether the value is an object at all is kept separately, since an object without vectors
      // shows the same empty grids.
      seen->mv_object = s.object([&](std::string_view name) {
        if (name == "forward") return skim_grid(s, &seen->forward);
        if (name == "backward") return skim_grid(s, &seen->backward);
        s.skip();
      });
      if (!seen->mv_object) s.skip();
      return;
    default:
      s.skip();
      return;
  }
}

void read_feature(Scanner& s, schema::Family family, FeatureId id, fv::FeatureValue* out, ReadIssues* issues,
                  EntrySeen* seen) {
  const schema::Feature& f = schema::feature(family, id);
  Checks ck{issues, {}};
  bool is_object = false;
  switch (id) {
    case FEAT_INFO: {
      if (seen) {
        // Here the shape comes from a second pass over the same text, as the reading below builds
        // strings and has no GridSeen of its own. The pass works on a copy, so the real reading
        // starts from the same place and reports errors itself.
        Scanner look = s.probe();
        skim_feature(look, id, seen);
      }
      fv::InfoValue v;
      is_object = s.object([&](std::string_view name) {
        const Key* k = find_key(f, name);
        if (k && k->shape == Shape::String) {
          if (!s.string(&v.pict_type)) s.skip();
        } else if (k && k->shape == Shape::StringPlanes) {
          // {"data": [[row of strings]]}: one plane. Type strings are
          // short (7 or 10 bytes); a longer one is refused.
          constexpr size_t kMaxWidth = 15;
          ck.at(k->name, kGridLabels);
          // Strings are gathered first because rows, columns and width are known only at the end.
          std::vector<std::pair<std::pair<int, int>, std::string>> cells;
          int rows = 0, cols = 0;
          int64_t elements = 0;
          size_t width = 0;
          // Handles what s.list() left unread: null is accepted silently, anything else is refused
          // at the given position and skipped. The list has been read before this is called, as it
          // is the argument.
          auto unless = [&](bool ok, std::initializer_list<int64_t> at) {
            if (ok || s.failed()) return;
            if (!s.null()) {
              ck.refuse(Refusal::NotList, at);
              s.skip();
            }
          };
          const bool obj = s.object([&](std::string_view dk) {
            if (dk != schema::kDataKey) return s.skip();
            unless(s.list([&](size_t p) {
              if (p != 0) return s.skip();
              unless(s.list([&](size_t r) {
                rows = static_cast<int>(r + 1);
                unless(s.list([&](size_t c) {
                  cols = std::max(cols, static_cast<int>(c + 1));
                  ++elements;
                  std::string str;
                  if (s.null()) return;
                  const bool is_string = s.string(&str);
                  if (!is_string || str.size() > kMaxWidth) {
                    if (!is_string) s.skip();
                    ck.refuse(is_string ? Refusal::Length : Refusal::NotString,
                              {0, static_cast<int64_t>(r), static_cast<int64_t>(c)}, static_cast<int64_t>(str.size()));
                    return;
                  }
                  width = std::max(width, str.size());
                  // Only accepted strings count for the width, which therefore stays at 15 or
                  // less.
                  cells.emplace_back(std::pair<int, int>(static_cast<int>(r), static_cast<int>(c)), std::move(str));
                }),
                       {0, static_cast<int64_t>(r)});
              }),
                     {0});
            }),
                   {});
          });
          if (!obj && !s.failed() && !s.null()) {
            ck.refuse(Refusal::NotObject, {});
            s.skip();
          }
          // Emptying cells along with the size matters, as the loop below would otherwise set
          // cells outside the grid.
          if (!s.grid_fits(static_cast<int64_t>(rows) * cols, elements)) {
            ck.refuse(Refusal::TooLarge, {});
            rows = cols = 0;
            cells.clear();
          }
          v.mb_type.reset(rows, cols, static_cast<int>(width));
          for (const auto& [rc, str] : cells) v.mb_type.set(rc.first, rc.second, str.data(), str.size());
        } else {
          s.skip();
        }
      });
      *out = std::move(v);
      break;
    }
    case FEAT_Q_DCT:
    case FEAT_Q_DC: {
      fv::CoefValue v;
      // One scan, or {"scans": [scan or null]}.
      auto sc = std::make_unique<fv::CoefScan>();
      if (seen) {
        (id == FEAT_Q_DCT ? seen->q_dct : seen->q_dc) = GridSeen{};
        if (id == FEAT_Q_DCT) seen->q_dct_limits = seen->q_dct_data = false;
      }
      is_object = read_scan(s, f, ck, sc.get(), &v, id, seen);
      // When the holder form was found, v already has its scans and the single scan is dropped;
      // otherwise it becomes the only element.
      if (!v.scans) v.scan.push_back(std::move(sc));
      *out = std::move(v);
      break;
    }
    case FEAT_MV: {
      fv::VectorField v;
      // Starts at no rows and columns and grows with each direction that read_vectors takes in.
      v.reset(0, 0);
      v.present = {false, false};
      if (seen) seen->forward = seen->backward = GridSeen{};
      is_object = s.object([&](std::string_view name) {
        const Key* k = find_key(f, name);
        GridSeen* g = !seen                ? nullptr
                      : name == "forward"  ? &seen->forward
                      : name == "backward" ? &seen->backward
                                           : nullptr;
        if (!k || k->shape != Shape::Vectors) {
          // A direction the family's schema does not have is not imported, but its shape is still
          // noted.
          if (g) return skim_grid(s, g);
          return s.skip();
        }
        ck.at(k->name, kVectorLabels);
        // The direction is the key's place in the schema: the first key is 0, another one is 1.
        read_vectors(s, k == &f.keys[0] ? 0 : 1, ck, &v, g);
      });
      if (seen) seen->mv_object = is_object;
      *out = std::move(v);
      break;
    }
    case FEAT_QSCALE: {
      fv::QscaleValue v;
      is_object = s.object([&](std::string_view name) {
        const Key* k = find_key(f, name);
        if (!k) return s.skip();
        if (k->shape == Shape::IntList) {
          ck.at(k->name, kSliceLabels);
          read_int_list(s, ck, false, &v.slice);
        } else if (k->shape == Shape::Rows) {
          ck.at(k->name, kMbGridLabels);
          v.has_mb = true;
          read_grid(s, 1, false, 1, ck, &v.mb, nullptr);
        } else {
          s.skip();
        }
      });
      *out = std::move(v);
      break;
    }
    case FEAT_MB: {
      fv::MbValue v;
      is_object = s.object([&](std::string_view name) {
        const Key* k = find_key(f, name);
        if (!k) return s.skip();
        if (k->shape == Shape::IntList) {
          ck.at(k->name, kSizeLabels);
          read_int_list(s, ck, true, &v.sizes);
        } else if (k->shape == Shape::Strings) {
          ck.at(k->name, kHexLabels);
          std::string str;
          const bool ok = s.list([&](size_t i) {
            // Upper- or lower-case hex digits; anything else keeps the
            // macroblock's bits (an empty string).
            if (!s.string(&str)) {
              s.skip();
              str.clear();
              ck.refuse(Refusal::NotString, {static_cast<int64_t>(i)});
            } else if (!std::all_of(str.begin(), str.end(),
                                    [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); })) {
              str.clear();
              // The string is emptied but still added below, so that entry i goes on standing for
              // macroblock i.
              ck.refuse(Refusal::NotHex, {static_cast<int64_t>(i)});
            }
            // The strings are joined into one text, whose total must stay within 32 bits and the
            // allocation limit; both are tested before the text grows.
            if (v.data.text.size() + str.size() > UINT32_MAX ||
                memory_check_alloc(static_cast<uint64_t>(v.data.text.size() + str.size())) < 0) {
              s.no_memory();
              return;
            }
            if (s.room(v.data.end, 1)) v.data.add(str.data(), str.size());
          });
          if (!ok && !s.failed()) {
            ck.not_a_list(s, {});
          }
        } else {
          s.skip();
        }
      });
      *out = std::move(v);
      break;
    }
    case FEAT_DQT: {
      fv::QuantTables v;
      is_object = s.object([&](std::string_view name) {
        const Key* k = find_key(f, name);
        if (!k || k->shape != Shape::Tables64) return s.skip();
        ck.at(k->name, kTableLabels);
        const bool ok = s.list([&](size_t t) {
          if (t >= v.table.size()) {
            // A null past the last table asks for nothing and is not refused.
            if (!s.null()) ck.refuse(Refusal::Extra, {static_cast<int64_t>(t)});
            s.skip();
            return;
          }
          if (s.null()) {
            // The count covers null and refused tables too: [null, table] gives 2, with table 0
            // left as it was initialised.
            v.count = static_cast<uint8_t>(t + 1);
            return;
          }
          std::array<int32_t, 64> tab;
          tab.fill(fv::kNone);
          size_t n = 0;
          const bool list = s.list([&](size_t i) {
            int32_t x = 0;
            const Num r = s.integer(&x);
            if (r == Num::Wrong) ck.refuse(Refusal::NotInteger, {static_cast<int64_t>(t), static_cast<int64_t>(i)});
            if (i < 64) tab[i] = r == Num::Int ? x : fv::kNone;
            ++n;
          });
          if (!list) s.skip();
          if (!list) {
            ck.refuse(Refusal::NotList, {static_cast<int64_t>(t)});
          } else if (n != 64) {
            ck.refuse(Refusal::Length, {static_cast<int64_t>(t)}, static_cast<int64_t>(n));
          } else {
            // A table is stored only when it has exactly 64 entries, although single ones of them
            // may be kNone.
            v.table[t] = tab;
          }
          v.count = static_cast<uint8_t>(t + 1);
        });
        if (!ok && !s.failed()) {
          ck.not_a_list(s, {});
        }
      });
      *out = std::move(v);
      break;
    }
    case FEAT_DHT: {
      fv::HuffTables v;
      is_object = s.object([&](std::string_view name) {
        const Key* k = find_key(f, name);
        if (!k || k->shape != Shape::HuffList) return s.skip();
        ck.at(k->name, kHuffLabels);
        const bool ok = s.list([&](size_t t) {
          fv::HuffTable h;
          h.cls = h.index = fv::kNone;
          const auto ti = static_cast<int64_t>(t);
          // A table is an object with "bits" as 16 lists (of symbols); null
          // or anything else keeps the segment's table.
          size_t nbits = 0;
          bool bits_ok = false;
          if (s.null()) {
            h.kept = true;
            if (s.room(v.tables, 1)) v.tables.push_back(std::move(h));
            return;
          }
          const bool obj = s.object([&](std::string_view m) {
            int32_t x = 0;
            if (m == schema::kHuffClass || m == schema::kHuffIndex) {
              const Num r = s.integer(&x);
              if (r == Num::Wrong) ck.refuse(Refusal::NotInteger, {ti});
              (m == schema::kHuffClass ? h.cls : h.index) = r == Num::Int ? x : fv::kNone;
            } else if (m == schema::kHuffBits) {
              // Starts afresh in case the table gives its bits twice.
              nbits = 0;
              bool rows_ok = true;
              bits_ok = s.list([&](size_t l) {
                fv::IntList row;
                // Looked at before the row is read, since read_int_list records a wrong row but
                // does not return whether it was a list.
                rows_ok = rows_ok && s.peek() == '[';
                read_int_list(s, ck, false, &row, {ti, static_cast<int64_t>(l)});
                if (l < 16) h.bits[l] = std::move(row.v);
                // Counts rows beyond the 16 stored ones, so that a table with too many is refused
                // with its real number.
                nbits = l + 1;
              });
              if (!bits_ok && !s.failed()) s.skip();
              bits_ok = bits_ok && rows_ok;
            } else {
              s.skip();
            }
          });
          if (!obj) s.skip();
          if (!obj || !bits_ok || nbits != 16) {
            if (!s.failed()) {
              if (!obj)
                ck.refuse(Refusal::NotObject, {ti});
              else if (!bits_ok)
                ck.refuse(Refusal::NotList, {ti});
              else
                ck.refuse(Refusal::Length, {ti}, static_cast<int64_t>(nbits));
            }
            // One structural fault drops the whole table, class and index included, and marks it
            // as kept. It still takes its place in the list, so later tables keep their number.
            h = fv::HuffTable{};
            h.kept = true;
          }
          if (s.room(v.tables, 1)) v.tables.push_back(std::move(h));
        });
        if (!ok && !s.failed()) {
          ck.not_a_list(s, {});
        }
      });
      *out = std::move(v);
      break;
    }
    default:
      s.skip();
      return;
  }
  if (!is_object && !s.failed()) {
    // Not an object (null, a number, ...): nothing to import.
    if (!s.null()) {
      // Clears key and labels, so the message speaks of the feature's value as a whole.
      ck.at({}, nullptr);
      ck.refuse(Refusal::NotObject, {});
      s.skip();
    }
    *out = std::monostate{};
  }
}

// A number past int64 is held at the limit and counts as read; null or any other value is consumed
// and gives false.
bool read_int64(Scanner& s, int64_t* out) { return s.integer64(out) == Num::Int; }

}  // namespace

std::string refusal_position(const ReadIssues& is) {
  std::string s;
  auto part = [&s](const std::string& t) {
    if (!s.empty()) s += ", ";
    s += t;
  };
  // For scan 1 with plane 0, row 2, column 3 the result is "scan 1, plane 0, row 2, column 3"; for
  // a forward vector at {0, 2, 3} it is "forward vectors, row 2, column 3", the direction's index
  // having no label.
  if (is.scan >= 0) part("scan " + std::to_string(is.scan));
  if (is.key == "forward" || is.key == "backward") part(is.key + " vectors");
  for (int i = 0; i < is.depth; ++i) {
    const char* label = is.labels ? is.labels[i] : nullptr;
    if (label) part(std::string(label) + " " + std::to_string(is.at[static_cast<size_t>(i)]));
  }
  if (s.empty()) s = is.key.empty() ? "the feature's value" : "\"" + is.key + "\"";
  return s;
}

std::string refusal_reason(const ReadIssues& is) {
  switch (is.why) {
    case Refusal::NotInteger:
      return "not an integer";
    case Refusal::NotList:
      return "not a list";
    case Refusal::NotObject:
      return "not an object";
    case Refusal::NotString:
      return "not a string";
    case Refusal::NotHex:
      return "not a string of hex digits";
    case Refusal::Range:
      return "not a size from 0 to 2147483647";
    case Refusal::Extra:
      return "one more than the stream can have";
    case Refusal::TooLarge:
      return "far larger than its text";
    case Refusal::Length:
      break;
  }
  // Only the length refusals are left here. What `detail` counts depends on where it was met, so
  // key and labels choose the words.
  const std::string n = std::to_string(is.detail);
  if (is.key == "forward" || is.key == "backward") return "a pair of " + n + " numbers";
  if (is.key == "mb_type") return "a type string of " + n + " bytes";
  if (is.labels == kTableLabels) return "a table of " + n + " numbers, not 64";
  if (is.labels == kHuffLabels) return "a table of " + n + " code lengths, not 16";
  return "a block of " + n + " numbers";
}

namespace {

// "drop": true or false; "repeat": an integer from 0 to kMaxRepeat. Both in
// one entry, or any other value, is an error of the entry.
void read_packet_op(Scanner& s, std::string_view name, PacketOp* op) {
  static constexpr std::string_view kBoth = R"(has both "drop" and "repeat")";
  const bool drop = name == "drop";
  bool* seen = drop ? &op->drop_seen : &op->repeat_seen;
  const bool again = *seen;
  *seen = true;
  // Raised by whichever of the two keys comes second. An error already set is kept, so the message
  // names the first thing wrong.
  if (op->drop_seen && op->repeat_seen && !again && op->error.empty()) op->error = kBoth;
  if (drop) {
    // Only the bare words count; "true" in quotes is passed over below and becomes an error.
    if (s.literal("true")) {
      op->drop = true;
      return;
    }
    if (s.literal("false")) {
      op->drop = false;
      return;
    }
    s.skip();
    if (op->error.empty()) op->error = "\"drop\" is neither true nor false";
    return;
  }
  int64_t n = 0;
  const Num kind = s.integer64(&n);
  // Read with 64 bits so that 4294967297 is seen as out of range and not cut to 1. integer64 has
  // consumed the value in each case, so nothing needs skipping here.
  if (kind == Num::Int && n >= 0 && n <= kMaxRepeat) {
    op->repeat = static_cast<int32_t>(n);
    return;
  }
  if (op->error.empty())
    op->error = kind == Num::Int ? "\"repeat\" is " + std::to_string(n) + ", outside 0 to " + std::to_string(kMaxRepeat)
                                 : std::string("\"repeat\" is not an integer from 0 to ") + std::to_string(kMaxRepeat);
}

}  // namespace

int read_frame_entry(std::string_view text, schema::Family family, FeatureSet imports, EntryValues* out,
                     std::string* error, EntrySeen* seen) {
  return read_frame_entry(text, family, imports, out, error, seen, nullptr, nullptr);
}

int read_frame_entry(std::string_view text, schema::Family family, FeatureSet imports, EntryValues* out,
                     std::string* error, EntrySeen* seen, ReadProgress progress, void* opaque) {
  *out = EntryValues{};
  if (seen) *seen = EntrySeen{};
  Scanner s(text);
  s.set_progress(progress, opaque);
  // The limit checks do not cover each small string or vector, so an allocation that fails in them
  // is caught here.
  try {
    const bool obj = s.object([&](std::string_view name) {
      if (name == "pts") {
        out->has_pts = read_int64(s, &out->pts);
        return;
      }
      if (name == "dts") {
        out->has_dts = read_int64(s, &out->dts);
        return;
      }
      if (name == "drop" || name == "repeat") return read_packet_op(s, name, &out->op);
      const FeatureId id = feature_from_name(name);
      if (id == FEAT_COUNT) return s.skip();
      if (seen) {
        // json-c's slots: a key whose value is null leaves its slot empty.
        const bool value = s.peek() != 'n' || !s.probe().null();
        // One bit for each feature id. The last occurrence of a key decides, so a later null
        // clears the bit again.
        seen->features = value ? seen->features | 1u << id : seen->features & ~(1u << id);
      }
      // Such a feature leaves its value and issues empty; it is looked at only when the caller
      // wants to know what the entry shows.
      if (!imports.has(id) || !schema::feature(family, id).offered) {
        if (seen) return skim_feature(s, id, seen);
        return s.skip();
      }
      // A feature given twice starts with no refusals, so the count belongs to the value that
      // holds in the end.
      out->issues[id] = ReadIssues{};
      read_feature(s, family, id, &out->features[id], &out->issues[id], seen);
    });
    // Without a failure, false means that the text begins with something else than an object.
    if (!s.failed() && !obj) s.fail("a frame entry is not an object");
    if (!s.failed() && !s.at_end()) s.fail("text after the frame entry");
  } catch (const std::bad_alloc&) {
    *out = EntryValues{};
    if (error) *error = "out of memory";
    return kErrNoMemory;
  }
  if (s.failed()) {
    if (error) *error = s.error();
    // Values read before the error are dropped, so that the caller never gets half an entry.
    // Running out of the allocation limit is told apart from damaged text by the return value.
    const bool nomem = s.out_of_memory();
    *out = EntryValues{};
    return nomem ? kErrNoMemory : -1;
  }
  // Also returned when elements were refused or "drop" and "repeat" are in error: those are found
  // in out->issues and out->op.error.
  return 0;
}

}  // namespace zarvo
