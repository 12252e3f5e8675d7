// FeatureFrame: one decoded picture as the glitcher sees it: timestamps, picture
// type and the feature values. Pixels are never reconstructed.
#pragma once
#include <array>
#include <cstdint>
#include <memory>

#include "codec/packet.h"

namespace zarvo {

enum class PictureType : uint8_t { None = 0, I, P, B, S, SI, SP, BI };

// One-letter name of a picture type ("I", "P", "B", "S", ...; "?" for none).
char picture_type_char(PictureType t);

struct FeatureFrame {
  int64_t pts = kNoPts;
  int64_t pkt_dts = kNoPts;  // dts of the packet that produced the frame
  int64_t pkt_pos = -1;
  int width = 0;
  int height = 0;
  PictureType pict_type = PictureType::None;
  bool key_frame = false;
  // The feature values the decoder recorded for this picture, by FeatureId;
  // the document writer prints them when the frame is taken.
  std::array<std::shared_ptr<fv::FeatureValue>, FEAT_COUNT> values{};

  // Resets every field, releasing the frame's share of its values.
  void unref() { *this = FeatureFrame{}; }
};

// Copies the properties (timestamps, type; the values are shared).
inline void frame_copy_props(FeatureFrame& dst, const FeatureFrame& src) { dst = src; }
// Moves src into dst and resets src.
inline void frame_move_ref(FeatureFrame& dst, FeatureFrame& src) {
  dst = src;
  src.unref();
}

}  // namespace zarvo
