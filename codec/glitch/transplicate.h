// Transplication: re-writing a packet's bitstream while it is decoded.
//
// A decoder keeps one Transplicate in its private state. For each packet with
// the output flag set it calls transplicate_start, attaches
// transplicate_writer() to its BitReader, decodes (hooks use GlitchHook), and
// calls transplicate_finish, which hands the re-written packet to the codec
// context (ctx.glitch_packet / ctx.glitch_packet_size).
#pragma once
#include <cstdint>

#include "codec/codec.h"
#include "codec/glitch/bitwriter.h"

namespace zarvo {

struct Transplicate {
  const LogLabel* log_label = nullptr;
  uint8_t* packet = nullptr;    // output buffer (the codec context's reusable packet buffer)
  int packet_size = 0;          // its usable size in bytes
  BitWriter* writer = nullptr;  // present exactly while a packet is being re-written
  BitWriter save;               // the save slot
  BitWriter writer_storage;
  uint32_t overflow = 0;    // words dropped for lack of room in this packet
  int64_t packet_pos = -1;  // position of the packet being re-written, for messages
};

// Output buffer size for a packet of `packet_size` input bytes: the larger of
// 1 MiB and 4 x the packet plus 64 KiB, so a re-write that grows the coded
// data still fits; at most BitWriter::kMaxBytes (the writer's bit counts are
// 32-bit).
int64_t transplicate_buffer_size(int64_t packet_size);

// Starts re-writing (no-op returning 0 while a writer exists). `size` bytes
// are taken from the codec context's packet buffer.
[[nodiscard]] int transplicate_start(DecoderContext& ctx, Transplicate& t, int64_t size);
// Convenience: start for `pkt`, sized with transplicate_buffer_size.
[[nodiscard]] int transplicate_start_for(DecoderContext& ctx, Transplicate& t, const CodedPacket& pkt);
inline BitWriter* transplicate_writer(Transplicate& t) { return t.writer; }
// Copies the writer's state into the save slot and returns the slot.
BitWriter* transplicate_save(Transplicate& t);
// Replaces the writer's state with `state`.
void transplicate_restore(Transplicate& t, const BitWriter& state);
// Flushes and hands the re-written packet to ctx. If words were dropped for
// lack of room the packet gets no replacement (it keeps its input bytes) and
// an error naming the packet is logged; returns kErrNoMemory then, else 0.
int transplicate_finish(DecoderContext& ctx, Transplicate& t);
// Abandons a re-write in progress (no hand-over): the packet keeps its input bytes.
void transplicate_release(Transplicate& t);

// The hook pattern for one syntax element E of a feature in the apply mask:
//
//   GlitchHook hook(tp);              // 1. save the writer state before E
//   int v = read_element(gb);         // 2. read E (its bits are copied)
//   if (importing) v = imported;      // 3. take the new value
//   hook.rewrite([&](BitWriter& w) {  // 4. encode v over the copied bits
//     write_element(w, v);
//   });
//   if (exporting) record(v);         // 5. record the value
//
// With no writer (export, check) the hook does nothing.
class GlitchHook {
 public:
  explicit GlitchHook(Transplicate* t) : t_(t && t->writer ? t : nullptr) {
    if (t_) saved_ = *t_->writer;
  }
  explicit GlitchHook(Transplicate& t) : GlitchHook(&t) {}
  bool active() const { return t_ != nullptr; }
  // Writes the element's new encoding from the saved position and makes that
  // the writer's state; everything the reader copied since the save is replaced.
  template <class Emit>
  void rewrite(Emit&& emit) {
    if (!t_) return;
    BitWriter w = saved_;
    emit(w);
    *t_->writer = w;
  }
  // The state saved before the element (for hooks spanning several writes).
  BitWriter& saved() { return saved_; }

 private:
  Transplicate* t_;
  BitWriter saved_;
};

}  // namespace zarvo
