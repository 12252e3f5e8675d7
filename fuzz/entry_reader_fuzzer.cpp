// Fuzz target: the frame-entry reader on any text, for every codec family.
// Whatever it reads prints (typed writer) to a text that reads back to the
// same values: reading that text again and printing it gives the same bytes,
// without refusals. A difference aborts.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "frontend/document_reader.h"
#include "frontend/document_writer.h"

namespace {

[[noreturn]] void mismatch(const char* what) {
  std::fprintf(stderr, "entry_reader_fuzzer: %s\n", what);
  std::abort();
}

std::string printed(const zarvo::EntryValues& e, zarvo::schema::Family family) {
  std::array<const zarvo::fv::FeatureValue*, zarvo::FEAT_COUNT> slots{};
  for (size_t i = 0; i < slots.size(); ++i)
    if (!std::holds_alternative<std::monostate>(e.features[i])) slots[i] = &e.features[i];
  zarvo::DocumentWriter w;
  w.frame_entry(e.pts, e.dts, slots, family, 4);
  return std::string(w.text());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1 << 16)) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (int f = 0; f < zarvo::schema::kFamilies; ++f) {
    const auto family = static_cast<zarvo::schema::Family>(f);
    zarvo::EntryValues e;
    std::string err;
    if (zarvo::read_frame_entry(text, family, zarvo::FeatureSet::all(), &e, &err) != 0) {
      if (err.empty()) mismatch("an error without a description");
      continue;
    }
    const std::string once = printed(e, family);
    zarvo::EntryValues again;
    if (zarvo::read_frame_entry(once, family, zarvo::FeatureSet::all(), &again, &err) != 0)
      mismatch("printed entry does not read");
    for (const auto& i : again.issues)
      if (i.count) mismatch("printed entry has refused elements");
    if (printed(again, family) != once) mismatch("printed entry reads to other values");
  }
  return 0;
}
