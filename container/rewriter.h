// QUILOutput: the output rewriter. Produces the output file as the input with
// byte ranges replaced (re-written packets, pad bytes) and registered size and
// offset fields of the container patched for the length changes.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "container/avio.h"

namespace zarvo {

struct AVFormatContext;

enum FixupKind : int32_t {
  FIXUP_OFFSET = 0,    // 32-bit field pointing at range start
  FIXUP_SIZE = 1,      // 32-bit field counting bytes range start..range end
  FIXUP_OFFSET64 = 2,  // 64-bit little-endian offset field (OpenDML), offset rules
};

struct QuilReplacement {
  int64_t pos;
  int32_t old_size;
  std::vector<uint8_t> bytes;
  int32_t new_size;
  int32_t alignment;  // 0: ordinary replacement; power of two: alignment record
};

struct QuilFixup {
  int64_t field_pos;
  int64_t value;
  int64_t range_start;
  int64_t range_end;
  int32_t kind;
};

struct QUILOutput {
  const AVClass* av_class;
  AVFormatContext* input = nullptr;
  std::unique_ptr<AVIOContext> output;
  std::vector<QuilReplacement> replacements;
  std::vector<QuilFixup> fixups;
};

[[nodiscard]] int output_open(QUILOutput** out, AVFormatContext* input, const std::string& name);
int output_add_replacement(QUILOutput* q, int64_t pos, int32_t old_size, const uint8_t* src, int32_t new_size);
int output_add_padding(QUILOutput* q, int64_t pos, int32_t old_size, uint8_t fill, int32_t alignment);
int output_add_fixup(QUILOutput* q, int32_t kind, int64_t field_pos, int64_t value, int64_t range_start,
                     int64_t length);
int output_finalize(QUILOutput* q);
void output_free(QUILOutput** q);

}  // namespace zarvo
