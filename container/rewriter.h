// Rewriter: the output rewriter. Produces the output file as the input with
// byte ranges replaced (re-written packets, pad bytes) and registered size and
// offset fields of the container patched for the length changes.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "container/avio.h"
#include "container/tempfile.h"

namespace zarvo {

struct InputContext;

enum FixupKind : int32_t {
  FIXUP_OFFSET = 0,    // 32-bit field pointing at range start
  FIXUP_SIZE = 1,      // 32-bit field counting bytes range start..range end
  FIXUP_OFFSET64 = 2,  // 64-bit little-endian offset field (OpenDML), offset rules
  FIXUP_COUNT = 3,     // 32-bit count of pictures or entries: changed only by output_adjust_counter()
};

// How a record at a position is ordered against the others there.
enum class GlitchRecord : int8_t {
  InsertBefore = 0,  // new bytes in front of the data starting at the position
  Data = 1,          // an ordinary replacement (a re-written packet)
  Alignment = 2,     // a pad byte after the data ending at the position
  InsertAfter = 3,   // new bytes after the chunk (and its pad byte) ending at the position
  Delete = 4,        // input bytes removed from the position on
};

struct GlitchReplacement {
  int64_t pos;
  int32_t old_size;
  std::vector<uint8_t> bytes;  // empty when the bytes were spooled
  int32_t new_size;
  int32_t alignment;          // 0: ordinary replacement; power of two: alignment record
  int64_t spool_offset = -1;  // where the bytes lie in the spool file, -1: in `bytes`
  GlitchRecord record = GlitchRecord::Data;
  uint32_t serial = 0;  // order of addition (names an insertion for its fields)
};

// Re-written packets are kept in memory up to this many bytes in all; later
// ones go to an anonymous temporary file, so the rewriter's memory does not
// grow with the length of the input.
inline constexpr int64_t kQuilMemoryBudget = 16 << 20;

// An anonymous temporary file holding spooled replacement bytes.
struct GlitchSpool {
  int fd = -1;
  int64_t size = 0;
  GlitchSpool() = default;
  GlitchSpool(const GlitchSpool&) = delete;
  GlitchSpool& operator=(const GlitchSpool&) = delete;
  ~GlitchSpool();
};

struct GlitchFixup {
  int64_t field_pos;
  int64_t value;
  int64_t range_start;
  int64_t range_end;
  int32_t kind;
  bool dead = false;  // its field lies in removed bytes: not written
};

// A 32-bit field inside inserted bytes (an index entry of a repeated chunk):
// written at `offset` of insertion `serial` with the final value of fixup
// `from` plus `add`.
struct GlitchLinkedField {
  uint32_t serial;
  int32_t offset;
  size_t from;
  int64_t add;
  int64_t field_pos = -1;  // output offset, known once the insertion is written
};

struct Rewriter {
  const LogLabel* log_label;
  InputContext* input = nullptr;
  std::unique_ptr<ByteIO> output;
  std::vector<GlitchReplacement> replacements;
  std::vector<GlitchFixup> fixups;
  std::vector<GlitchLinkedField> linked;
  uint32_t next_serial = 0;
  int64_t memory_bytes = 0;  // replacement bytes held in memory
  int64_t memory_budget = kQuilMemoryBudget;
  GlitchSpool spool;
  // A file output is written under a temporary name beside it and takes its
  // place in output_commit(); until then the named file is as it was.
  PendingFile file;
};

// The new bytes of replacement i (reading them back from the spool when needed).
std::vector<uint8_t> output_replacement_bytes(const Rewriter* q, size_t i);

// Opens the output: "pipe:" is standard output; a regular file (or a new
// name) is written to a temporary file beside it; a device or FIFO is
// written as it is. Nothing at `name` changes before output_commit().
[[nodiscard]] int output_open(Rewriter** out, InputContext* input, const std::string& name);
int output_add_replacement(Rewriter* q, int64_t pos, int32_t old_size, const uint8_t* src, int32_t new_size);
int output_add_padding(Rewriter* q, int64_t pos, int32_t old_size, uint8_t fill, int32_t alignment);
int output_add_fixup(Rewriter* q, int32_t kind, int64_t field_pos, int64_t value, int64_t range_start, int64_t length);
// Packet operations (frame entries that drop or repeat their packet).
// Removes `size` input bytes from `pos` on: the records and the fields that lie
// in them are dropped, and every size and offset around follows.
int output_add_deletion(Rewriter* q, int64_t pos, int64_t size);
// Inserts `n` new bytes at input position `pos`, ordered there as `where`
// (InsertBefore or InsertAfter). Returns the insertion's serial (for
// output_add_linked_field), or a negative error.
int64_t output_add_insertion(Rewriter* q, int64_t pos, const uint8_t* src, int32_t n, GlitchRecord where);
// A field at `offset` of insertion `serial` that takes the final value of
// fixup `from` plus `add`.
int output_add_linked_field(Rewriter* q, uint32_t serial, int32_t offset, size_t from, int64_t add);
// Registers a count field (frames of a stream, entries of an index). Returns
// its fixup index, or -1 (no rewriter, or no memory).
int64_t output_add_counter(Rewriter* q, int64_t field_pos, int64_t value);
// Changes a count field by `delta`. A count the file left at 0 (unknown) stays
// 0; a count never goes below 0.
void output_adjust_counter(Rewriter* q, int64_t counter, int64_t delta);
// The new bytes of the last ordinary replacement at `pos` become `src`
// (added as one replacing `old_size` bytes when there is none). 0 or a
// negative error.
int output_set_replacement(Rewriter* q, int64_t pos, int32_t old_size, const uint8_t* src, int32_t n);
// The new bytes of the last ordinary replacement at `pos`; false when there is none.
bool output_replacement_at(const Rewriter* q, int64_t pos, std::vector<uint8_t>* bytes);

// Writes the whole output. 0, or the error of reading the input for the copy
// (logged here; the output then is not a faithful copy). Write errors are
// kept by the output and reported by output_close().
int output_finalize(Rewriter* q);
// Flushes and closes the output (a spooled standard output is copied out
// now). 0, or the first error met by any write, flush or close of it.
[[nodiscard]] int output_close(Rewriter* q);
// Moves a closed file output into place. 0, or the error of the rename.
[[nodiscard]] int output_commit(Rewriter* q);
// Frees the rewriter. A file output that was not committed is removed, so
// the named file stays as it was.
void output_free(Rewriter** q);

}  // namespace zarvo
