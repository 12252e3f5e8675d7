// Construction of multi-level VLC lookup tables from code lists.
#include <algorithm>

#include "codec/glitch/bitreader.h"

namespace zarvo {
namespace {

struct PendingCode {
  uint32_t code;  // remaining bits, right-aligned
  int len;        // remaining length
  int16_t sym;
};

// Appends a table of 2^nb entries for `codes` and returns its start index, or
// a negative error.
int build_level(VLC& vlc, int nb, const std::vector<PendingCode>& codes) {
  const size_t start = vlc.table.size();
  const uint32_t size = 1u << nb;
  vlc.table.resize(start + size, VLCElem{-1, 0});
  for (const PendingCode& c : codes) {
    if (c.len > nb) continue;
    const uint32_t first = c.code << (nb - c.len);
    const uint32_t count = 1u << (nb - c.len);
    for (uint32_t j = 0; j < count; ++j) {
      VLCElem& e = vlc.table[start + first + j];
      if (e.len != 0) return kErrInvalidData;  // two codes share a prefix
      e = VLCElem{c.sym, static_cast<int16_t>(c.len)};
    }
  }
  // Longer codes: one subtable per first-level prefix.
  std::vector<PendingCode> rest;
  for (const PendingCode& c : codes)
    if (c.len > nb) rest.push_back(c);
  std::sort(rest.begin(), rest.end(), [nb](const PendingCode& a, const PendingCode& b) {
    return (a.code >> (a.len - nb)) < (b.code >> (b.len - nb));
  });
  for (size_t i = 0; i < rest.size();) {
    const uint32_t prefix = rest[i].code >> (rest[i].len - nb);
    std::vector<PendingCode> group;
    int maxlen = 0;
    size_t j = i;
    for (; j < rest.size() && (rest[j].code >> (rest[j].len - nb)) == prefix; ++j) {
      const int len = rest[j].len - nb;
      group.push_back(PendingCode{rest[j].code & ((1u << len) - 1), len, rest[j].sym});
      maxlen = std::max(maxlen, len);
    }
    i = j;
    if (vlc.table[start + prefix].len != 0) return kErrInvalidData;
    const int sub_bits = std::min(maxlen, nb);
    const int sub_start = build_level(vlc, sub_bits, group);
    if (sub_start < 0) return sub_start;
    if (sub_start > INT16_MAX) return kErrInvalidData;
    vlc.table[start + prefix] = VLCElem{static_cast<int16_t>(sub_start), static_cast<int16_t>(-sub_bits)};
  }
  return static_cast<int>(start);
}

// A rejected list leaves a table that decodes every code as invalid.
int fail(VLC& vlc, int err) {
  vlc.bits = 1;
  vlc.table.assign(2, VLCElem{-1, 0});
  return err;
}

}  // namespace

int vlc_init(VLC& vlc, int nb_bits, std::span<const VLCCode> codes) {
  vlc.bits = nb_bits;
  vlc.table.clear();
  // Every lookup index must be readable by one show_bits().
  if (nb_bits < 1 || nb_bits > kMaxVlcBits) return fail(vlc, kErrInvalidArgument);
  std::vector<PendingCode> list;
  list.reserve(codes.size());
  for (const VLCCode& c : codes) {
    if (c.len == 0) continue;
    // A code must be at most 32 bits long and fit its length.
    if (c.len > 32 || (static_cast<uint64_t>(c.code) >> c.len) != 0) return fail(vlc, kErrInvalidData);
    list.push_back(PendingCode{c.code, c.len, c.sym});
  }
  const int ret = build_level(vlc, nb_bits, list);
  return ret < 0 ? fail(vlc, ret) : 0;
}

}  // namespace zarvo
