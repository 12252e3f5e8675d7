// MPEG-4 "packed B-frames": a packet that holds a P-VOP and the B-VOP shown
// before it (a DivX user data signature ending in 'p' marks the stream), with
// a placeholder packet after it. The B-VOP is held back and decoded with the
// next call, as a decoder shows it; its re-written bits go back into the
// packet it came from, which is handed over then
// (DecoderContext::glitch_earlier); the placeholder keeps its bytes.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#include "codec/codec.h"
#include "codec/glitch/bitreader.h"
#include "codec/mpeg4/driver.h"

namespace zarvo::mpeg4 {

class PackedBFrames {
 public:
  // Set by a DivX user data signature whose final character is 'p'.
  bool enabled = false;

  // The data a packet's picture is read from: a VOP held back from the
  // previous packet (a packet that starts a visual object sequence drops it,
  // which its packet then keeps as it is), or the packet's own.
  PictureData select(DecoderContext& ctx, const CodedPacket& pkt);
  // After the picture's slices, with the reader where they ended: holds the
  // rest of the packet back when an I- or B-VOP follows there (a P- or S-VOP
  // stays where it is). Returns where the held part begins in the packet
  // (0 when the picture was itself held back), or -1.
  int hold(const BitReader& gb, const CodedPacket& pkt, bool earlier, const void* log);
  // Hands over the re-written bytes `out` of a call that read a held-back
  // VOP or held one back: completes the earlier packet, or keeps this one
  // for the next call. Clears ctx's re-written packet.
  void hand_over(DecoderContext& ctx, const CodedPacket& pkt, const uint8_t* out, size_t out_size, bool written,
                 bool earlier, int hold_from);
  // At the end of the stream: a VOP still held back is not decoded; its
  // packet keeps it as it is.
  void drain(DecoderContext& ctx);

 private:
  // Completes the pending packet with `tail` (the held-back part as re-written
  // or as read) and hands it to ctx.
  void complete_pending(DecoderContext& ctx, const uint8_t* tail, size_t tail_size);

  std::vector<uint8_t> held_;  // followed by padding when non-empty
  int held_size_ = 0;
  std::vector<uint8_t> reading_;  // the held-back VOP being decoded (hold() may refill held_)
  bool warned_ = false;
  // The packet whose held-back VOP is re-written with the next call.
  struct PendingPacket {
    bool active = false;
    bool usable = false;  // its first part was re-written completely
    int64_t pos = -1;
    std::vector<uint8_t> input;    // its input bytes
    std::vector<uint8_t> written;  // the re-written bytes before the held-back part
  };
  PendingPacket pending_;
};

}  // namespace zarvo::mpeg4
