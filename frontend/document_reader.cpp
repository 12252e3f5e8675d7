#include "frontend/document_reader.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstring>
#include <vector>

namespace zarvo {
namespace {

using schema::Key;
using schema::Shape;

constexpr int kMaxDepth = 64;

enum class Num : uint8_t { Int, Null, Wrong };

class Scanner {
 public:
  explicit Scanner(std::string_view t) : begin_(t.data()), p_(t.data()), end_(t.data() + t.size()) {}

  bool failed() const { return failed_; }
  const std::string& error() const { return error_; }
  size_t offset() const { return static_cast<size_t>(p_ - begin_); }
  // Grids are made rectangular from their longest row; one that would hold
  // far more cells than the text has bytes (short rows beside a long one) is
  // damaged and not built.
  bool grid_fits(int64_t rows, int64_t cols) const {
    return rows * cols <= 4 * static_cast<int64_t>(end_ - begin_) + 4096;
  }

  bool fail(const char* what) {
    if (!failed_) {
      failed_ = true;
      error_ = std::string(what) + " at byte " + std::to_string(offset());
    }
    p_ = end_;
    return false;
  }

  // White space and comments.
  void ws() {
    for (;;) {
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
      if (p_ + 1 < end_ && p_[0] == '/' && p_[1] == '/') {
        while (p_ < end_ && *p_ != '\n') ++p_;
        continue;
      }
      return;
    }
  }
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
    if (++depth_ > kMaxDepth) return fail("nesting too deep");
    size_t i = 0;
    if (peek() == ']') {
      ++p_;
      --depth_;
      return true;
    }
    for (;;) {
      each(i++);
      if (failed_) return false;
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
    std::string key;
    for (;;) {
      if (peek() != '"' && peek() != '\'') return fail("expected a key");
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
        case 'b': out->push_back('\b'); break;
        case 'f': out->push_back('\f'); break;
        case 'n': out->push_back('\n'); break;
        case 'r': out->push_back('\r'); break;
        case 't': out->push_back('\t'); break;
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
        default: out->push_back(e); break;  // '"', '\\', '/', '\''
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
        if (u > (UINT64_MAX - digit) / 10)
          big = true;
        else
          u = u * 10 + digit;
        ++p_;
      }
      if (p_ == d || (p_ < end_ && (*p_ == '.' || *p_ == 'e' || *p_ == 'E' || std::isalpha(static_cast<unsigned char>(*p_))))) {
        p_ = s;  // a real, "-" alone, -Infinity
        skip();
        return Num::Wrong;
      }
      const uint64_t lim = neg ? static_cast<uint64_t>(INT64_MAX) + 1 : static_cast<uint64_t>(INT64_MAX);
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
    if (n == Num::Int) *v = static_cast<int32_t>(std::clamp<int64_t>(w, INT32_MIN + 1, INT32_MAX));
    return n;
  }

  bool null() {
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
      std::string s;
      string(&s);
    } else {
      const char* s = p_;
      while (p_ < end_ && (std::isalnum(static_cast<unsigned char>(*p_)) || *p_ == '-' || *p_ == '+' || *p_ == '.'))
        ++p_;
      if (p_ == s) fail("unexpected character");
    }
  }

 private:
  bool hex4(uint32_t* out) {
    if (end_ - p_ < 4) return false;
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      const char h = *p_++;
      v <<= 4;
      if (h >= '0' && h <= '9') v |= static_cast<uint32_t>(h - '0');
      else if (h >= 'a' && h <= 'f') v |= static_cast<uint32_t>(h - 'a' + 10);
      else if (h >= 'A' && h <= 'F') v |= static_cast<uint32_t>(h - 'A' + 10);
      else return false;
    }
    *out = v;
    return true;
  }
  static void utf8(uint32_t cp, std::string* out) {
    if (cp < 0x80) {
      out->push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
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
  int depth_ = 0;
  bool failed_ = false;
  std::string error_;
};

// Records a refused element of a feature.
struct Checks {
  ReadIssues* out;
  std::string_view key;
  void refuse(std::initializer_list<int64_t> at) {
    if (out->count++ != 0) return;
    out->key = std::string(key);
    out->depth = 0;
    for (const int64_t i : at) out->at[out->depth++] = static_cast<int32_t>(std::min<int64_t>(i, INT32_MAX));
  }
};

// A grid read as it stands in the text: planes of rows of cells, each cell
// null or an element of `elem` integers (0: blocks of 1..64 integers, all of
// the length of the first); rectangular planes are made of the longest row.
void read_grid(Scanner& s, int nplanes_max, bool with_planes, int elem, Checks& ck, fv::IntGrid* g) {
  const bool blocks = elem != 1;
  struct Cell {
    int32_t plane, row, col, first;  // first: index into vals
  };
  std::vector<Cell> cells;
  std::vector<int32_t> vals;
  std::array<fv::PlaneShape, 4> shape{};
  int nplanes = 0;
  auto read_rows = [&](int p) {
    const bool ok = s.list([&](size_t r) {
      const bool row_ok = s.list([&](size_t c) {
        if (p < 4) shape[static_cast<size_t>(p)].cols = std::max<int32_t>(shape[static_cast<size_t>(p)].cols,
                                                                          static_cast<int32_t>(c + 1));
        const auto rr = static_cast<int32_t>(r), cc = static_cast<int32_t>(c);
        if (!blocks) {
          int32_t v = 0;
          const Num n = s.integer(&v);
          if (n == Num::Int) {
            cells.push_back({p, rr, cc, static_cast<int32_t>(vals.size())});
            vals.push_back(v);
          } else if (n == Num::Wrong) {
            ck.refuse({p, rr, cc});
          }
          return;
        }
        if (s.null()) return;
        const auto first = static_cast<int32_t>(vals.size());
        size_t k = 0;
        const bool block = s.list([&](size_t) {
          int32_t v = 0;
          const Num n = s.integer(&v);
          if (n == Num::Wrong) ck.refuse({p, rr, cc, static_cast<int64_t>(k)});
          vals.push_back(n == Num::Int ? v : fv::kNone);
          ++k;
        });
        if (!block) {
          s.skip();
          ck.refuse({p, rr, cc});
        } else if (k == 0 || k > 64) {
          vals.resize(static_cast<size_t>(first));
          ck.refuse({p, rr, cc});
        } else if (elem == 0) {
          elem = static_cast<int>(k);
          cells.push_back({p, rr, cc, first});
        } else if (k != static_cast<size_t>(elem)) {
          vals.resize(static_cast<size_t>(first));
          ck.refuse({p, rr, cc});
        } else {
          cells.push_back({p, rr, cc, first});
        }
      });
      if (!row_ok && !s.failed() && !s.null()) {
        ck.refuse({p, static_cast<int64_t>(r)});
        s.skip();
      }
      if (p < 4) shape[static_cast<size_t>(p)].rows = static_cast<int32_t>(r + 1);
    });
    if (!ok && !s.failed()) {
      ck.refuse({p});
      s.skip();
    }
  };
  if (with_planes) {
    const bool ok = s.list([&](size_t p) {
      if (static_cast<int>(p) >= nplanes_max) {
        ck.refuse({static_cast<int64_t>(p)});
        s.skip();
        return;
      }
      read_rows(static_cast<int>(p));
      nplanes = static_cast<int>(p) + 1;
    });
    if (!ok && !s.failed()) {
      ck.refuse({});
      s.skip();
    }
  } else {
    read_rows(0);
    nplanes = 1;
  }
  if (elem == 0) elem = 64;  // no block in the grid
  int64_t total = 0;
  for (const fv::PlaneShape& ps : shape) total += static_cast<int64_t>(ps.rows) * ps.cols;
  if (!s.grid_fits(total, 1)) {
    ck.refuse({});
    g->reset(0, elem, nullptr);
    return;
  }
  g->reset(nplanes, elem, shape.data());
  for (const Cell& c : cells) {
    int32_t* e = g->put(g->cell(c.plane, c.row, c.col));
    if (e) std::memcpy(e, vals.data() + c.first, sizeof(int32_t) * static_cast<size_t>(elem));
  }
}

void read_pair(Scanner& s, Checks& ck, int d, int r, int c, int32_t* xy) {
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
  if (!ok || bad || k != 2) {
    xy[0] = xy[1] = fv::kNone;
    ck.refuse({d, r, c});
  }
}

void read_vectors(Scanner& s, int d, Checks& ck, fv::VectorField* v) {
  // Entries are gathered first: the field's size is known at the end.
  std::vector<int32_t> comps;
  struct E {
    int32_t r, c, first;
    uint8_t pairs;
    bool list;
  };
  std::vector<E> es;
  int32_t rows = 0, cols = 0;
  const bool ok = s.list([&](size_t r) {
    rows = static_cast<int32_t>(r + 1);
    const bool row_ok = s.list([&](size_t c) {
      cols = std::max(cols, static_cast<int32_t>(c + 1));
      const auto rr = static_cast<int32_t>(r), cc = static_cast<int32_t>(c);
      if (s.null()) return;
      if (s.peek() != '[') {
        s.skip();
        ck.refuse({d, rr, cc});
        return;
      }
      // A pair, or a list of pairs when its first element is a list.
      Scanner probe = s;
      bool is_list = false;
      probe.list([&](size_t i) {
        if (i == 0) is_list = probe.peek() == '[';
        probe.skip();
      });
      E e{rr, cc, static_cast<int32_t>(comps.size() / 2), 0, is_list};
      if (!is_list) {
        comps.resize(comps.size() + 2);
        read_pair(s, ck, d, rr, cc, comps.data() + comps.size() - 2);
        e.pairs = 1;
      } else {
        s.list([&](size_t) {
          if (e.pairs == 255) {  // more pairs than any macroblock has
            s.skip();
            ck.refuse({d, rr, cc});
            return;
          }
          comps.resize(comps.size() + 2);
          read_pair(s, ck, d, rr, cc, comps.data() + comps.size() - 2);
          ++e.pairs;
        });
      }
      if (e.pairs > 0) es.push_back(e);
    });
    if (!row_ok && !s.failed() && !s.null()) {
      ck.refuse({d, static_cast<int64_t>(r)});
      s.skip();
    }
  });
  if (!ok && !s.failed()) {
    ck.refuse({d});
    s.skip();
    return;
  }
  if (!s.grid_fits(std::max(v->mb_rows, rows), std::max(v->mb_cols, cols))) {
    ck.refuse({d});
    return;
  }
  if (v->mb_rows < rows || v->mb_cols < cols) {
    // Grow the field (the other direction keeps its entries).
    fv::VectorField grown;
    grown.reset(std::max(v->mb_rows, rows), std::max(v->mb_cols, cols));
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

void read_int_list(Scanner& s, Checks& ck, bool sizes, fv::IntList* out) {
  out->v.clear();
  const bool ok = s.list([&](size_t i) {
    int32_t v = 0;
    const Num n = s.integer(&v);
    // A size is a count of bits: 0 .. 2^31 - 1 (held at INT32_MAX above).
    const bool bad = n == Num::Wrong || (sizes && n == Num::Int && (v < 0 || v == INT32_MAX));
    if (bad) ck.refuse({static_cast<int64_t>(i)});
    out->v.push_back(n == Num::Int && !bad ? v : fv::kNone);
  });
  if (!ok && !s.failed()) {
    ck.refuse({});
    s.skip();
  }
}

const Key* find_key(const schema::Feature& f, std::string_view name) {
  for (const Key& k : f.keys)
    if (k.name && name == k.name) return &k;
  return nullptr;
}

// The members of one scan; `scans` (when given) receives the list of a
// {"scans": [...]} holder instead.
bool read_scan(Scanner& s, const schema::Feature& f, Checks& ck, fv::CoefScan* out, fv::CoefValue* scans);

bool read_scan(Scanner& s, const schema::Feature& f, Checks& ck, fv::CoefScan* out, fv::CoefValue* scans) {
  out->data.reset(0, 1, nullptr);
  return s.object([&](std::string_view name) {
    if (scans && name == schema::kScansKey) {
      scans->scans = true;
      scans->scan.clear();
      const bool ok = s.list([&](size_t i) {
        if (s.null()) {
          scans->scan.emplace_back();
          return;
        }
        auto sc = std::make_unique<fv::CoefScan>();
        if (!read_scan(s, f, ck, sc.get(), nullptr) && !s.failed()) {
          s.skip();
          ck.refuse({static_cast<int64_t>(i)});
          sc.reset();
        }
        scans->scan.push_back(std::move(sc));
      });
      if (!ok && !s.failed()) {
        s.skip();
        ck.refuse({});
      }
      return;
    }
    const Key* k = find_key(f, name);
    if (k && k->shape == Shape::Planes) {
      ck.key = k->name;
      read_grid(s, 4, true, k->element_len, ck, &out->data);
      return;
    }
    if (k && k->shape == Shape::Limit) {
      size_t li = 0;
      for (const Key& x : f.keys) {
        if (&x == k) break;
        if (x.shape == Shape::Limit) ++li;
      }
      int32_t v = 0;
      if (s.integer(&v) == Num::Int && li < out->limit.size()) out->limit[li] = v;
      return;
    }
    s.skip();
  });
}

void read_feature(Scanner& s, schema::Family family, FeatureId id, fv::FeatureValue* out, ReadIssues* issues) {
  const schema::Feature& f = schema::feature(family, id);
  Checks ck{issues, {}};
  bool is_object = false;
  switch (id) {
    case FEAT_INFO: {
      fv::InfoValue v;
      is_object = s.object([&](std::string_view name) {
        const Key* k = find_key(f, name);
        if (k && k->shape == Shape::String) {
          if (!s.string(&v.pict_type)) s.skip();
        } else if (k && k->shape == Shape::StringPlanes) {
          // {"data": [[row of strings]]}: one plane. Type strings are
          // short (7 or 10 bytes); a longer one is refused.
          constexpr size_t kMaxWidth = 15;
          ck.key = k->name;
          std::vector<std::pair<std::pair<int, int>, std::string>> cells;
          int rows = 0, cols = 0;
          size_t width = 0;
          auto unless = [&](bool ok, std::initializer_list<int64_t> at) {
            if (ok || s.failed()) return;
            if (!s.null()) {
              ck.refuse(at);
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
                  std::string str;
                  if (s.null()) return;
                  if (!s.string(&str) || str.size() > kMaxWidth) {
                    if (str.empty()) s.skip();
                    ck.refuse({0, static_cast<int64_t>(r), static_cast<int64_t>(c)});
                    return;
                  }
                  width = std::max(width, str.size());
                  cells.push_back({{static_cast<int>(r), static_cast<int>(c)}, std::move(str)});
                }), {0, static_cast<int64_t>(r)});
              }), {0});
            }), {});
          });
          if (!obj && !s.failed() && !s.null()) {
            ck.refuse({});
            s.skip();
          }
          if (!s.grid_fits(static_cast<int64_t>(rows) * cols, 1)) {
            ck.refuse({});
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
      is_object = read_scan(s, f, ck, sc.get(), &v);
      if (!v.scans) v.scan.push_back(std::move(sc));
      *out = std::move(v);
      break;
    }
    case FEAT_MV: {
      fv::VectorField v;
      v.reset(0, 0);
      v.present = {false, false};
      is_object = s.object([&](std::string_view name) {
        const Key* k = find_key(f, name);
        if (!k || k->shape != Shape::Vectors) return s.skip();
        ck.key = k->name;
        read_vectors(s, k == &f.keys[0] ? 0 : 1, ck, &v);
      });
      *out = std::move(v);
      break;
    }
    case FEAT_QSCALE: {
      fv::QscaleValue v;
      is_object = s.object([&](std::string_view name) {
        const Key* k = find_key(f, name);
        if (!k) return s.skip();
        ck.key = k->name;
        if (k->shape == Shape::IntList) {
          read_int_list(s, ck, false, &v.slice);
        } else if (k->shape == Shape::Rows) {
          v.has_mb = true;
          read_grid(s, 1, false, 1, ck, &v.mb);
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
        ck.key = k->name;
        if (k->shape == Shape::IntList) {
          read_int_list(s, ck, true, &v.sizes);
        } else if (k->shape == Shape::Strings) {
          std::string str;
          const bool ok = s.list([&](size_t i) {
            // Upper- or lower-case hex digits; anything else keeps the
            // macroblock's bits (an empty string).
            if (!s.string(&str)) {
              s.skip();
              str.clear();
              ck.refuse({static_cast<int64_t>(i)});
            } else if (!std::all_of(str.begin(), str.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); })) {
              str.clear();
              ck.refuse({static_cast<int64_t>(i)});
            }
            v.data.add(str.data(), str.size());
          });
          if (!ok && !s.failed()) s.skip();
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
        ck.key = k->name;
        const bool ok = s.list([&](size_t t) {
          if (t >= v.table.size() || s.null()) {
            if (t < v.table.size()) v.count = static_cast<uint8_t>(t + 1);
            else s.skip();
            return;
          }
          std::array<int32_t, 64> tab;
          tab.fill(fv::kNone);
          size_t n = 0;
          const bool list = s.list([&](size_t i) {
            int32_t x = 0;
            const Num r = s.integer(&x);
            if (r == Num::Wrong) ck.refuse({static_cast<int64_t>(t), static_cast<int64_t>(i)});
            if (i < 64) tab[i] = r == Num::Int ? x : fv::kNone;
            ++n;
          });
          if (!list) s.skip();
          if (!list || n != 64) {
            ck.refuse({static_cast<int64_t>(t)});
          } else {
            v.table[t] = tab;
          }
          v.count = static_cast<uint8_t>(t + 1);
        });
        if (!ok && !s.failed()) s.skip();
      });
      *out = std::move(v);
      break;
    }
    case FEAT_DHT: {
      fv::HuffTables v;
      is_object = s.object([&](std::string_view name) {
        const Key* k = find_key(f, name);
        if (!k || k->shape != Shape::HuffList) return s.skip();
        ck.key = k->name;
        const bool ok = s.list([&](size_t t) {
          fv::HuffTable h;
          h.cls = h.index = fv::kNone;
          // A table is an object with "bits" as 16 lists (of symbols); null
          // or anything else keeps the segment's table.
          size_t nbits = 0;
          bool bits_ok = false;
          if (s.null()) {
            h.kept = true;
            v.tables.push_back(std::move(h));
            return;
          }
          const bool obj = s.object([&](std::string_view m) {
            int32_t x = 0;
            if (m == schema::kHuffClass || m == schema::kHuffIndex) {
              const Num r = s.integer(&x);
              if (r == Num::Wrong) ck.refuse({static_cast<int64_t>(t)});
              (m == schema::kHuffClass ? h.cls : h.index) = r == Num::Int ? x : fv::kNone;
            } else if (m == schema::kHuffBits) {
              nbits = 0;
              bool rows_ok = true;
              bits_ok = s.list([&](size_t l) {
                fv::IntList row;
                rows_ok = rows_ok && s.peek() == '[';
                read_int_list(s, ck, false, &row);
                if (l < 16) h.bits[l] = std::move(row.v);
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
            if (!s.failed()) ck.refuse({static_cast<int64_t>(t)});
            h = fv::HuffTable{};
            h.kept = true;
          }
          v.tables.push_back(std::move(h));
        });
        if (!ok && !s.failed()) s.skip();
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
      ck.refuse({});
      s.skip();
    }
    *out = std::monostate{};
  }
}

bool read_int64(Scanner& s, int64_t* out) { return s.integer64(out) == Num::Int; }

}  // namespace

int read_frame_entry(std::string_view text, schema::Family family, uint32_t import_mask, EntryValues* out,
                     std::string* error) {
  *out = EntryValues{};
  Scanner s(text);
  const bool obj = s.object([&](std::string_view name) {
    if (name == "pts") {
      out->has_pts = read_int64(s, &out->pts);
      return;
    }
    if (name == "dts") {
      out->has_dts = read_int64(s, &out->dts);
      return;
    }
    const FeatureId id = feature_from_name(name);
    if (id == FEAT_COUNT || !(import_mask >> id & 1) || !schema::feature(family, id).offered) return s.skip();
    read_feature(s, family, id, &out->features[id], &out->issues[id]);
  });
  if (!s.failed() && !obj) s.fail("a frame entry is not an object");
  if (!s.failed() && !s.at_end()) s.fail("text after the frame entry");
  if (s.failed()) {
    if (error) *error = s.error();
    return -1;
  }
  return 0;
}

}  // namespace zarvo
