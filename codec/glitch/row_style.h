// How a list of the document prints: json-c's own pretty print, or one of the
// compact forms that put a whole grid row (or block, or pair list) on one line.
#pragma once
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

}  // namespace zarvo
