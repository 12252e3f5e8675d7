// Test harness: packets through one decoder instance as the front end hands
// them over (masks set before opening, imports in the packets, re-written
// bytes taken after every call, earlier packets placed where they began,
// frames received after every call and after draining).
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "codec/codec.h"

namespace zarvo::testing_support {

using Bytes = std::vector<uint8_t>;

struct DecoderSetup {
  const char* codec = nullptr;
  FeatureMasks masks{};
  int width = 0, height = 0;  // set in the context before opening (0: from the stream)
  int skip_frame = kDiscardDefault;
  int64_t first_pos = 0;  // packet k is at file position first_pos + k
  bool drain = true;      // end with a decode call without a packet
  // The values each packet imports (packet k: imports[k]; none past the end).
  std::vector<ImportedValues> imports{};
};

struct DecodeResult {
  int opened = 0;                               // codec_open's result; nothing ran when negative
  std::vector<int> returns;                     // per packet, the send step's result
  std::vector<std::optional<Bytes>> rewritten;  // per packet; none: the packet keeps its input bytes
  std::vector<FeatureFrame> frames;             // in output order
  int drained = 0;                              // result of the draining call
  uint64_t clamped = 0;                         // the context's count of clamped imported values
  Bytes output;                                 // the packets as the output file has them
};

// Runs `packets` (pts = dts = k) through a fresh decoder. A re-written
// earlier packet (ctx.glitch_earlier) goes to the packet at its position,
// and each must replace a packet not re-written yet, of its old size.
DecodeResult decode(const DecoderSetup& setup, const std::vector<Bytes>& packets);

// The imports of feature f for each packet: values[k] for packet k.
std::vector<ImportedValues> imports_of(int f, const std::vector<const fv::FeatureValue*>& values);

// The bytes of every packet, one after the other.
Bytes concat(const std::vector<Bytes>& packets);

}  // namespace zarvo::testing_support
