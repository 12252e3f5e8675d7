// The "mpeg4" decoder entry: the frame driver over the MPEG-4 Part 2 picture layer.
#include "codec/mpeg4/driver.h"
#include "codec/mpeg4/mpeg4_layer.h"

namespace zarvo {

std::unique_ptr<Decoder> make_mpeg4_decoder() {
  return std::make_unique<mpeg4::FrameDriver>(std::make_unique<mpeg4::Mpeg4Layer>());
}

}  // namespace zarvo
