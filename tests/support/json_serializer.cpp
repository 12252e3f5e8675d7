// Compact serializers: one grid row per line, numbers in fixed-width fields.
//
// A list's width travels in json-c's serializer user data. A list whose width
// is 0 carries no user data at all; any other width is a pointer into
// kStyles, so an element of a row can tell whether it "prints itself" (it has
// user data of its own) and, when the user data is one of ours, be printed
// straight into the parent's buffer (same text as json-c would produce for it,
// since these serializers ignore the indentation level and the flags).
#include <json-c/json.h>
#include <json-c/printbuf.h>

#include <algorithm>
#include <cstring>

#include "tests/support/json_grid.h"

namespace zarvo {
namespace {

constexpr int kMinWidth = -9;
constexpr int kMaxWidth = 9;
constexpr int kWidths = kMaxWidth - kMinWidth + 1;

struct StyleTable {
  RowStyle styles[3][kWidths];
  constexpr StyleTable() : styles{} {
    for (int f = 0; f < 3; ++f)
      for (int w = 0; w < kWidths; ++w) styles[f][w] = RowStyle{static_cast<RowForm>(f + 1), w + kMinWidth};
  }
};
constexpr StyleTable kStyles;

const RowStyle* our_style(const void* userdata) {
  const auto* p = static_cast<const RowStyle*>(userdata);
  const RowStyle* first = &kStyles.styles[0][0];
  if (p < first || p >= first + 3 * kWidths) return nullptr;
  return p;
}

// Collects a row's text in a local buffer and hands it to the printbuf in
// large pieces.
class Out {
 public:
  explicit Out(printbuf* pb) : pb_(pb) {}
  ~Out() { flush(); }
  void put(const char* s, size_t n) {
    if (n > sizeof(buf_) - len_) {
      flush();
      if (n > sizeof(buf_)) {
        printbuf_memappend(pb_, s, static_cast<int>(n));
        return;
      }
    }
    std::memcpy(buf_ + len_, s, n);
    len_ += n;
  }
  void put(const char* s) { put(s, std::strlen(s)); }
  void flush() {
    if (len_) printbuf_memappend(pb_, buf_, static_cast<int>(len_));
    len_ = 0;
  }
  printbuf* pb() {
    flush();
    return pb_;
  }

 private:
  printbuf* pb_;
  char buf_[512];
  size_t len_ = 0;
};

void put_int(Out& out, int w, int32_t v) {
  char buf[24];
  out.put(buf, format_field(buf, v, w));
}

// "null", left-aligned in a field of `field` characters when field > 0.
void put_null(Out& out, int field) {
  static const char kPad[] = "null                    ";
  out.put(kPad, static_cast<size_t>(std::clamp(field, 4, 20)));
}

void print_row(Out& out, json_object* list, const RowStyle& style);

// An element that carries user data of its own prints itself.
bool prints_itself(json_object* e) { return json_object_get_userdata(e) != nullptr; }

void put_self(Out& out, json_object* e) {
  if (const RowStyle* s = our_style(json_object_get_userdata(e)); s && json_object_is_type(e, json_type_array)) {
    print_row(out, e, *s);
    return;
  }
  out.put(json_object_to_json_string_ext(e, JSON_C_TO_STRING_PRETTY));
}

void print_row(Out& out, json_object* list, const RowStyle& style) {
  const size_t n = json_object_array_length(list);
  const int w = style.width;
  out.put("[ ", 2);
  for (size_t i = 0; i < n; ++i) {
    if (i) out.put(", ", 2);
    json_object* e = json_object_array_get_idx(list, i);
    switch (style.form) {
      case RowForm::IntList:
        if (!e)
          put_null(out, w > 0 ? w + 2 : 0);
        else if (prints_itself(e))
          put_self(out, e);
        else
          put_int(out, w, json_object_get_int(e));
        break;
      case RowForm::Pair:
        if (!e) {
          put_null(out, w > 0 ? 2 * w + 3 : 0);
        } else if (prints_itself(e)) {
          put_self(out, e);
        } else {
          // Exactly two components; a missing one (or a non-list) reads as 0.
          const bool is_list = json_object_is_type(e, json_type_array);
          json_object* x = is_list ? json_object_array_get_idx(e, 0) : nullptr;
          json_object* y = is_list ? json_object_array_get_idx(e, 1) : nullptr;
          out.put("[", 1);
          put_int(out, w, json_object_get_int(x));
          out.put(",", 1);
          put_int(out, w, json_object_get_int(y));
          out.put("]", 1);
        }
        break;
      case RowForm::StringRow:
      case RowForm::Library:
        if (!e)
          out.put("null", 4);
        else
          put_self(out, e);
        break;
    }
  }
  out.put(" ]", 2);
}

RowStyle style_of(json_object* jso, RowForm form) {
  const RowStyle* s = our_style(json_object_get_userdata(jso));
  return RowStyle{form, s ? s->width : 0};
}

int serialize_int_list(json_object* jso, printbuf* pb, int, int) {
  Out out(pb);
  print_row(out, jso, style_of(jso, RowForm::IntList));
  return 0;
}
int serialize_pair(json_object* jso, printbuf* pb, int, int) {
  Out out(pb);
  print_row(out, jso, style_of(jso, RowForm::Pair));
  return 0;
}
int serialize_string_row(json_object* jso, printbuf* pb, int, int) {
  Out out(pb);
  print_row(out, jso, style_of(jso, RowForm::StringRow));
  return 0;
}

}  // namespace

void json_set_row_style(json_object* list, RowStyle style) {
  if (!list) return;
  json_object_to_json_string_fn* fn = nullptr;
  switch (style.form) {
    case RowForm::Library:
      json_object_set_serializer(list, nullptr, nullptr, nullptr);
      return;
    case RowForm::IntList:
      fn = serialize_int_list;
      break;
    case RowForm::Pair:
      fn = serialize_pair;
      break;
    case RowForm::StringRow:
      fn = serialize_string_row;
      break;
  }
  // Widths are single digits; wider requests are held at the limits.
  const int w = std::clamp(style.width, kMinWidth, kMaxWidth);
  void* ud = nullptr;
  if (w != 0) ud = const_cast<RowStyle*>(&kStyles.styles[static_cast<int>(style.form) - 1][w - kMinWidth]);
  json_object_set_serializer(list, fn, ud, nullptr);
}

}  // namespace zarvo
