// Coefficient blocks as export prints them: "[ ", then integers right
// aligned in fields of five bytes, separated by ", " and closed by " ]" (at
// most 64). The document scanner judges such a block and the entry reader
// reads it several fields per load; the bytes are classified by comparisons
// and no load waits on the result of the one before it. Text in any other
// form is left to the general paths of both.
#pragma once
#include <cstdint>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define ZARVO_COEF_LAYOUT_SIMD 1

namespace zarvo::coef_layout {

inline constexpr int kMaxFields = 64;
inline constexpr uint16_t kMore = ',' | ' ' << 8, kClose = ' ' | ']' << 8;

// Each field holds spaces, at most one '-', then digits to its end: every
// byte of `fields` is one of those, the bytes of `lasts` (each field's last)
// are digits, and each byte of `follow` that comes after a digit or a '-' is
// a digit. (Bit i of a mask stands for byte i.)
inline bool fields_valid(uint32_t digit, uint32_t space, uint32_t minus, uint32_t fields, uint32_t lasts,
                         uint32_t follow) {
  return ((digit | space | minus) & fields) == fields && (digit & lasts) == lasts &&
         !(((digit | minus) << 1) & ~digit & follow);
}

// Fields k.. of a block, the first at q, two per 16-byte load. kValues:
// their numbers are stored from out[k] on (the digits of each field gathered
// behind three zeros and combined by multiply-adds). Returns the count of
// fields with *after past the block, or -1 for text not in the layout.
template <bool kValues>
__attribute__((target("ssse3,sse4.1"))) int read_pairs(const char* q, const char* end, int32_t* out, const char** after,
                                                       int k) {
  const __m128i zero_char = _mm_set1_epi8('0'), nine = _mm_set1_epi8(9);
  const __m128i space_char = _mm_set1_epi8(' '), minus_char = _mm_set1_epi8('-');
  constexpr uint32_t kFieldA = 0x1F, kFieldB = 0x1F << 7;
  constexpr uint32_t kLastA = 1u << 4, kLastB = 1u << 11;
  while (k < kMaxFields) {
    if (end - q < 16) return -1;
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q));
    uint16_t sep_a, sep_b;
    std::memcpy(&sep_a, q + 5, 2);
    std::memcpy(&sep_b, q + 12, 2);
    if (sep_a != kMore && sep_a != kClose) return -1;
    const bool two = sep_a == kMore && k + 1 < kMaxFields;
    if (two && sep_b != kMore && sep_b != kClose) return -1;
    const uint32_t fields = two ? kFieldA | kFieldB : kFieldA;
    const __m128i d = _mm_sub_epi8(v, zero_char);
    const __m128i is_digit = _mm_cmpeq_epi8(_mm_min_epu8(d, nine), d);
    const auto digit = static_cast<uint32_t>(_mm_movemask_epi8(is_digit));
    const auto space = static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, space_char)));
    const auto minus = static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, minus_char)));
    if (!fields_valid(digit, space, minus, fields, two ? kLastA | kLastB : kLastA, fields)) return -1;
    if constexpr (kValues) {
      const __m128i gather = _mm_setr_epi8(-1, -1, -1, 0, 1, 2, 3, 4, -1, -1, -1, 7, 8, 9, 10, 11);
      const __m128i digits = _mm_shuffle_epi8(_mm_and_si128(d, is_digit), gather);
      const __m128i quads =
          _mm_madd_epi16(_mm_maddubs_epi16(digits, _mm_set1_epi16(10 | 1 << 8)), _mm_set1_epi32(100 | 1 << 16));
      const __m128i both = _mm_madd_epi16(_mm_packus_epi32(quads, quads), _mm_set1_epi32(10000 | 1 << 16));
      const int32_t a = _mm_cvtsi128_si32(both), b = _mm_extract_epi32(both, 1);
      out[k] = (minus & kFieldA) ? -a : a;
      if (two) out[k + 1] = (minus & kFieldB) ? -b : b;
    }
    if (!two) {
      *after = q + 7;
      return k + 1;
    }
    k += 2;
    if (sep_b == kClose) {
      *after = q + 14;
      return k;
    }
    q += 14;
  }
  return -1;
}

// The same, four fields per step (two in each 128-bit lane) while all four
// are followed by ", "; the block's last fields then go two at a time.
template <bool kValues>
__attribute__((target("avx2"))) int read_quads(const char* q, const char* end, int32_t* out, const char** after) {
  const __m256i zero_char = _mm256_set1_epi8('0'), nine = _mm256_set1_epi8(9);
  const __m256i space_char = _mm256_set1_epi8(' '), minus_char = _mm256_set1_epi8('-');
  const __m256i seps =
      _mm256_broadcastsi128_si256(_mm_setr_epi8(0, 0, 0, 0, 0, ',', ' ', 0, 0, 0, 0, 0, ',', ' ', 0, 0));
  constexpr uint32_t kSeps = 0x3060u | 0x3060u << 16;    // bytes 5, 6, 12, 13 of each lane
  constexpr uint32_t kFields = 0x0F9Fu | 0x0F9Fu << 16;  // bytes 0..4 and 7..11 of each lane
  constexpr uint32_t kLasts = 0x0810u | 0x0810u << 16;   // bytes 4 and 11 of each lane
  // Bytes judged by the one before them: the mask's bit 16 (lane 1's first
  // byte) follows lane 0's last byte, which is not the byte before it.
  constexpr uint32_t kFollow = kFields & ~(1u << 16);
  int k = 0;
  while (k + 4 < kMaxFields && end - q >= 32) {
    const __m256i v =
        _mm256_loadu2_m128i(reinterpret_cast<const __m128i*>(q + 14), reinterpret_cast<const __m128i*>(q));
    const auto sep = static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(v, seps)));
    if ((sep & kSeps) != kSeps) break;
    const __m256i d = _mm256_sub_epi8(v, zero_char);
    const __m256i is_digit = _mm256_cmpeq_epi8(_mm256_min_epu8(d, nine), d);
    const auto digit = static_cast<uint32_t>(_mm256_movemask_epi8(is_digit));
    const auto space = static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(v, space_char)));
    const auto minus = static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(v, minus_char)));
    if (!fields_valid(digit, space, minus, kFields, kLasts, kFollow)) return -1;
    if constexpr (kValues) {
      const __m256i gather =
          _mm256_broadcastsi128_si256(_mm_setr_epi8(-1, -1, -1, 0, 1, 2, 3, 4, -1, -1, -1, 7, 8, 9, 10, 11));
      const __m256i digits = _mm256_shuffle_epi8(_mm256_and_si256(d, is_digit), gather);
      const __m256i quads = _mm256_madd_epi16(_mm256_maddubs_epi16(digits, _mm256_set1_epi16(10 | 1 << 8)),
                                              _mm256_set1_epi32(100 | 1 << 16));
      const __m256i all = _mm256_madd_epi16(_mm256_packus_epi32(quads, quads), _mm256_set1_epi32(10000 | 1 << 16));
      const __m128i four =
          _mm256_castsi256_si128(_mm256_permutevar8x32_epi32(all, _mm256_setr_epi32(0, 1, 4, 5, 0, 1, 4, 5)));
      const __m128i sign = _mm_setr_epi32((minus & 0x1F) ? -1 : 1, (minus & 0xF80) ? -1 : 1,
                                          (minus & 0x1F0000) ? -1 : 1, (minus & 0xF800000) ? -1 : 1);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + k), _mm_sign_epi32(four, sign));
    }
    q += 28;
    k += 4;
  }
  return read_pairs<kValues>(q, end, out, after, k);
}

// The block whose first field is at q: its count of fields (its numbers in
// out when kValues) with *after past its ']', or -1 for text not in the
// layout and where the processor lacks the instructions.
template <bool kValues>
int read(const char* q, const char* end, int32_t* out, const char** after) {
  static const bool sse = __builtin_cpu_supports("ssse3") && __builtin_cpu_supports("sse4.1");
  static const bool avx2 = sse && __builtin_cpu_supports("avx2");
  if (avx2) return read_quads<kValues>(q, end, out, after);
  if (sse) return read_pairs<kValues>(q, end, out, after, 0);
  return -1;
}

}  // namespace zarvo::coef_layout
#endif
