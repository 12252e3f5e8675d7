// CodedPacket: one packet of coded data with the feature values the document
// gives it.
#pragma once
#include <array>
#include <cstdint>
#include <vector>

#include "codec/glitch/features.h"
#include "codec/glitch/values.h"

namespace zarvo {

inline constexpr int64_t kNoPts = INT64_MIN;
// Every packet buffer is followed by this many zero bytes, so bit readers may
// load whole words past the last data byte.
inline constexpr int kInputPadding = 64;
inline constexpr int kPacketFlagKey = 0x1;

// Typed feature values read from the apply document, by FeatureId: borrowed
// from the document reader, which keeps them alive until the packet (and the
// stream's hold) is done. Null: the entry gives no value of that feature.
using ImportedValues = std::array<const fv::FeatureValue*, FEAT_COUNT>;

struct CodedPacket {
  std::vector<uint8_t> buf;  // owns data: size bytes + zeroed padding
  uint8_t* data = nullptr;
  int size = 0;
  int stream_index = 0;
  int64_t pts = kNoPts;
  int64_t dts = kNoPts;
  int flags = 0;
  int64_t pos = -1;          // file offset of the first byte, -1 unknown
  ImportedValues imports{};  // values of the features the decoder reads, from the document
  int64_t duration = 0;

  CodedPacket() = default;
  CodedPacket(const CodedPacket&) = delete;
  CodedPacket& operator=(const CodedPacket&) = delete;
  CodedPacket(CodedPacket&& o) noexcept { *this = std::move(o); }
  CodedPacket& operator=(CodedPacket&& o) noexcept;

  // Allocates `n` data bytes (contents zeroed) plus padding.
  void alloc(int n);
  // Copies `n` bytes into a fresh buffer with padding.
  void assign(const uint8_t* p, int n);
  // Releases the data and resets every field; the imported values are
  // cleared, the values they refer to are not released.
  void unref();
  void clear_features() { imports.fill(nullptr); }
};

// Copies the properties (timestamps, flags, position, stream, imported values) only.
void packet_copy_props(CodedPacket& dst, const CodedPacket& src);
// Makes dst an independent copy of src (data and properties).
void packet_ref(CodedPacket& dst, const CodedPacket& src);

}  // namespace zarvo
