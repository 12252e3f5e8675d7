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

// Why an element was refused.
enum class Refusal : uint8_t {
  NotInteger,  // a string, real, boolean, object or list where an integer belongs
  NotList,     // a value other than a list where a list belongs
  NotObject,   // a value other than an object where an object belongs
  NotString,   // a value other than a string where a string belongs
  NotHex,      // a string with a character other than a hex digit
  Length,      // a list of the wrong length (`detail`: its length)
  Range,       // an integer outside the element's range
  Extra,       // an element beyond the last the feature has (a fifth plane)
  TooLarge,    // a grid far larger than its text (rows of very different lengths)
};

struct ReadIssues {
  uint32_t count = 0;           // elements refused
  std::array<int32_t, 4> at{};  // position of the first (outermost index first)
  uint8_t depth = 0;            // how many of `at` are meaningful
  std::string key;              // the member it lies in
  int32_t scan = -1;            // the scan of a {"scans": [...]} holder it lies in
  Refusal why = Refusal::NotInteger;
  int64_t detail = 0;
  // What each index of `at` counts ("plane", "row", ...; nullptr: not named).
  const char* const* labels = nullptr;
};

// What a frame entry shows of the stream it was made for (for the check of
// frontend/document_shape.h), gathered while the entry is read, for every
// feature key, read or not.
struct GridSeen {
  bool list = false;  // the value is a list (of rows)
  int64_t rows = 0;   // its elements
  int64_t cols = -1;  // elements of the first of them that is a list; -1: none is
};
struct EntrySeen {
  uint32_t features = 0;        // feature keys with a value other than null (bit per FeatureId)
  int64_t mb_type_length = -1;  // bytes of the first string in info's mb_type grid
  bool q_dct_limits = false;    // q_dct has "luma_max", "dc_luma_max", "ac_luma_max" or "scans"
  bool q_dct_data = false;      // q_dct has "data"
  bool mv_object = false;       // mv is an object
  // info: plane 0 of "mb_type" "data"; mv: "forward", "backward"; q_dct and
  // q_dc: plane 0 of "data".
  GridSeen info, forward, backward, q_dct, q_dc;
};

// The packet operation of a frame entry: "drop" (true or false) and "repeat"
// (an integer from 0 to kMaxRepeat). `error` describes a value that is
// neither, or both keys given; the entry then cannot be applied.
inline constexpr int kMaxRepeat = 1000;
struct PacketOp {
  bool drop = false;
  int32_t repeat = 0;
  std::string error;
  bool drop_seen = false, repeat_seen = false;
  bool any() const { return drop || repeat > 0; }
};

struct EntryValues {
  bool has_pts = false, has_dts = false;
  int64_t pts = 0, dts = 0;
  PacketOp op;
  std::array<fv::FeatureValue, FEAT_COUNT> features;  // std::monostate: absent or not read
  std::array<ReadIssues, FEAT_COUNT> issues;
};

// Where the first refused element of `is` lies, in the terms of the picture
// ("scan 1, plane 0, row 3, column 5, coefficient 12", "forward vectors, row
// 2, column 7, vector 1", "slice 4"), and why it was refused ("not an
// integer", "a block of 63 numbers").
std::string refusal_position(const ReadIssues& is);
std::string refusal_reason(const ReadIssues& is);

// Parses the frame entry `text` (one JSON object, white space around it
// allowed), reading the features of `imports` that
// the family's schema describes; others are skipped. With `seen`, what the
// entry shows of its stream goes there too. Every array the values hold is
// bounded by the allocation limit (-max_alloc). 0; -1 with a description and
// the byte offset of a syntax error in *error; kErrNoMemory (the values do not
// fit the limit or memory) with a description in *error.
[[nodiscard]] int read_frame_entry(std::string_view text, schema::Family family, FeatureSet imports, EntryValues* out,
                                   std::string* error, EntrySeen* seen = nullptr);

// Called as the reading of a long entry moves on: everything before byte
// `offset` of the text is read and will not be looked at again.
using ReadProgress = void (*)(void* opaque, size_t offset);
[[nodiscard]] int read_frame_entry(std::string_view text, schema::Family family, FeatureSet imports, EntryValues* out,
                                   std::string* error, EntrySeen* seen, ReadProgress progress, void* opaque);

}  // namespace zarvo
