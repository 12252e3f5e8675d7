// Reads one frame entry of an apply document straight into typed feature
// values, following the family's schema, with no object per number. The
// checks on values live here: an element of the wrong type or shape (a
// string, real, boolean, object or list where an integer belongs; a block of
// other than 64 numbers; a pair of other than two; an "mb" size outside
// 0..2^31-1) becomes "no value" (fv::kNone, or a null element), so the
// decoder keeps the bitstream's own value; each feature counts them and keeps
// the position of the first.
//
// Grammar: JSON with json-c's default leniencies for comments (/* */ and //);
// integers beyond int32 are held at its limits.
#pragma once
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "codec/glitch/features.h"
#include "codec/glitch/schema.h"
#include "codec/glitch/values.h"

namespace zarvo {

struct ReadIssues {
  uint32_t count = 0;           // elements refused
  std::array<int32_t, 4> at{};  // position of the first (outermost index first)
  uint8_t depth = 0;            // how many of `at` are meaningful
  std::string key;              // the member it lies in
};

struct EntryValues {
  bool has_pts = false, has_dts = false;
  int64_t pts = 0, dts = 0;
  std::array<fv::FeatureValue, FEAT_COUNT> features;  // std::monostate: absent or not read
  std::array<ReadIssues, FEAT_COUNT> issues;
};

// Parses the frame entry `text` (one JSON object, white space around it
// allowed), reading the features of `import_mask` (bit i: feature i) that
// the family's schema describes; others are skipped. 0, or -1 with a
// description and the byte offset of a syntax error in *error.
[[nodiscard]] int read_frame_entry(std::string_view text, schema::Family family, uint32_t import_mask,
                                   EntryValues* out, std::string* error);

}  // namespace zarvo
