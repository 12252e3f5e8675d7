/*
 * Splits a packet carrying two pictures across two calls. select() picks what to decode, hold()
 * then stores the unread tail, and hand_over() keeps the packet pending until the next call
 * supplies the tail's re-written bytes. The held bytes and the pending packet are separate state:
 * the first feeds the decoder, the second rebuilds the output. drain() settles both once no call
 * follows.
 */
#include "codec/mpeg4/mpeg4_packed.h"

#include <algorithm>

#include "util/log.h"

namespace zarvo::mpeg4 {

PictureData PackedBFrames::select(DecoderContext& ctx, const CodedPacket& pkt) {
  if (enabled && held_size_ > 0) {
    for (int i = 0; i + 3 < pkt.size; ++i) {
      if (pkt.data[i] == 0 && pkt.data[i + 1] == 0 && pkt.data[i + 2] == 1) {
        if (pkt.data[i + 3] == 0xB0) {
          log_msg(&ctx, kLogWarning, "Discarding excessive bitstream in packed xvid\n");
          if (pending_.active) complete_pending(ctx, held_.data(), static_cast<size_t>(held_size_));
          held_size_ = 0;
        }
        // Only the first start code decides; a 0xB0 further into the packet does not drop the held
        // data.
        break;
      }
    }
  }
  PictureData d{pkt.data, pkt.size, false};
  if (held_size_ > 0 && (enabled || pkt.size <= 19)) {
    // The returned pointer refers to reading_, so it stays valid until a later select() takes
    // another held picture. Swapping also lets the two buffers trade their allocations.
    reading_.swap(held_);
    reading_.resize(static_cast<size_t>(held_size_));
    reading_.resize(static_cast<size_t>(held_size_) + kInputPadding, 0);
    d = PictureData{reading_.data(), held_size_, true};
  }
  held_size_ = 0;
  held_.clear();
  return d;
}

int PackedBFrames::hold(const BitReader& gb, const CodedPacket& pkt, bool earlier, const void* log) {
  if (!enabled) return -1;
  const uint8_t* data = pkt.data;
  const int size = pkt.size;
  // Rounds up to a whole byte: 803 bits read gives (803 + 7) >> 3 = 101, so a 300-byte packet
  // leaves a tail of 199. A held-back picture used none of this packet, hence 0.
  const int p = earlier ? 0 : std::min(size, (gb.bits_count() + 7) >> 3);
  if (size - p < 8) return -1;
  // A following P or S VOP stays where it is; an I or B VOP is held back.
  for (int i = p; i + 4 < size; ++i) {
    if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1 && data[i + 3] == 0xB6) {
      if (data[i + 4] & 0x40) return -1;
      break;
    }
  }
  if (!warned_) {
    warned_ = true;
    log_msg(log, kLogInfo,
            "Video uses a non-standard and wasteful way to store B-frames ('packed B-frames'). Consider using the "
            "mpeg4_unpack_bframes bitstream filter without encoding but stream copy to fix it.\n");
  }
  held_.assign(data + p, data + size);
  held_.resize(static_cast<size_t>(size - p) + kInputPadding, 0);
  held_size_ = size - p;
  // The rest of the packet is re-written with the next call.
  return earlier ? 0 : std::min(size, (gb.bits_count() + 7) >> 3);
}

void PackedBFrames::complete_pending(DecoderContext& ctx, const uint8_t* tail, size_t tail_size) {
  PendingPacket& pp = pending_;
  if (pp.active && pp.usable) {
    DecoderContext::EarlierPacket e;
    e.pos = pp.pos;
    e.old_size = static_cast<int>(pp.input.size());
    e.bytes = std::move(pp.written);
    e.bytes.insert(e.bytes.end(), tail, tail + tail_size);
    // Compared only after the tail is appended, since input is the whole packet, held part
    // included.
    e.changed = e.bytes != pp.input;
    ctx.glitch_earlier.push_back(std::move(e));
  }
  pp = PendingPacket{};
}

void PackedBFrames::hand_over(DecoderContext& ctx, const CodedPacket& pkt, const uint8_t* out, size_t out_size,
                              bool written, bool earlier, int hold_from) {
  if (earlier) {
    // The held-back VOP belongs to the packet it came from; this packet was
    // not decoded and keeps its bytes, unless it is held back in turn.
    complete_pending(ctx, out, out_size);
    ctx.glitch_packet.reset();
    ctx.glitch_packet_size = 0;
    if (hold_from == 0) {
      PendingPacket& pp = pending_;
      // The whole packet is held, so nothing precedes the tail: written stays empty and the packet
      // counts as usable.
      pp.active = pp.usable = true;
      pp.pos = pkt.pos;
      pp.input.assign(pkt.data, pkt.data + pkt.size);
    }
    return;
  }
  PendingPacket& pp = pending_;
  pp.active = true;
  // Without a complete first part, complete_pending() later drops the entry and reports nothing
  // for this packet.
  pp.usable = written;
  pp.pos = pkt.pos;
  pp.input.assign(pkt.data, pkt.data + pkt.size);
  if (written) pp.written.assign(out, out + out_size);
  ctx.glitch_packet.reset();
  ctx.glitch_packet_size = 0;
}

void PackedBFrames::drain(DecoderContext& ctx) {
  if (pending_.active) complete_pending(ctx, held_.data(), static_cast<size_t>(held_size_));
  held_size_ = 0;
}

}  // namespace zarvo::mpeg4
