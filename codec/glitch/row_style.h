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

// One number of a row: printf("% *lld", w, v) for w > 0, printf("%lld", v)
// otherwise, into `out` (room for max(w, 20) + 1 bytes); returns the length.
// Row widths are single digits.
inline size_t format_field(char* out, int64_t v, int w) {
  char digits[20];
  int nd = 0;
  uint64_t u = v < 0 ? 0u - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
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

}  // namespace zarvo
