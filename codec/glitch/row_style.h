// How a list of the document prints: json-c's own pretty print, or one of the
// compact forms that put a whole grid row (or block, or pair list) on one line.
#pragma once
#include <cstddef>
#include <cstdint>

namespace zarvo {

enum class RowForm : uint8_t {
  Library,    // json-c's own printing
  IntList,    // "[ " integers/nulls padded to width ", " ... " ]"
  Pair,       // "[ " [x,y] pairs padded to width ... " ]"
  StringRow,  // "[ " elements' own serialization ... " ]"
};

struct RowStyle {
  RowForm form = RowForm::Library;
  int width = 0;  // field width (single digit); <= 0 means no padding
};

inline constexpr RowStyle kLibraryRow{RowForm::Library, 0};
inline constexpr RowStyle kCoefRow{RowForm::IntList, 5};    // coefficient blocks, DC rows
inline constexpr RowStyle kQscaleRow{RowForm::IntList, 4};  // quantiser-code rows
inline constexpr RowStyle kPlainList{RowForm::IntList, -1};
inline constexpr RowStyle kVectorRow{RowForm::Pair, 3};
inline constexpr RowStyle kStringRow{RowForm::StringRow, 0};

// One number of a row: printf("% *d", w, v) for w > 0, printf("%d", v)
// otherwise, into `out` (room for max(w, 20) + 1 bytes); returns the length.
// Row widths are single digits. U is the unsigned type of S: row numbers
// are 32-bit and divide in 32 bits.
template <typename S, typename U>
inline size_t format_number(char* out, S v, int w) {
  char digits[20];
  int nd = 0;
  U u = v < 0 ? U{0} - static_cast<U>(v) : static_cast<U>(v);
  do {
    digits[nd++] = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u);
  size_t len = 0;
  const char sign = v < 0 ? '-' : (w > 0 ? ' ' : '\0');
  const int body = nd + (sign ? 1 : 0);
  for (int i = body; i < w; ++i) out[len++] = ' ';
  if (sign) out[len++] = sign;
  while (nd) out[len++] = digits[--nd];
  return len;
}
inline size_t format_field(char* out, int32_t v, int w) { return format_number<int32_t, uint32_t>(out, v, w); }
inline size_t format_field(char* out, int64_t v, int w) { return format_number<int64_t, uint64_t>(out, v, w); }

}  // namespace zarvo
