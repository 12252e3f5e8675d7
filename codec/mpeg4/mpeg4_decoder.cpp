// The "mpeg4" decoder entry: the frame driver over the MPEG-4 Part 2 picture layer.
#include "codec/mpeg4/frame_driver.h"
#include "codec/mpeg4/mpeg4_layer.h"

namespace zarvo::mpeg4 {
namespace {

const DecoderRegistrar kReg("mpeg4", []() -> std::unique_ptr<Decoder> {
  return std::make_unique<FrameDriver>(CodecKind::MPEG4, std::make_unique<Mpeg4Layer>());
});

}  // namespace
}  // namespace zarvo::mpeg4
