// Entries of an apply document that wait for their picture. A decoder that
// skips a picture (the leading B pictures of an open GOP, a not-coded VOP)
// yields no frame, so an export has no entry for it; in an apply run the
// packets' entries then lag behind the pictures, and each decoded picture
// takes the oldest entry not yet taken. The queue keeps
// DecoderContext::glitch_import_hold at the number of entries it holds, so the
// front end keeps exactly those alive.
//
// An entry is what a packet brings: its typed values (CodedPacket::imports),
// borrowed from the front end's reader.
#pragma once
#include <cstddef>
#include <deque>

#include "codec/codec.h"
#include "codec/packet.h"

namespace zarvo {

class ImportQueue {
 public:
  // Entries wait for at most this many packets.
  static constexpr size_t kMax = 64;

  struct Entry {
    ImportedValues values{};
  };

  void init(DecoderContext& ctx, bool importing) {
    ctx_ = &ctx;
    on_ = importing;
    publish();
  }
  bool on() const { return on_; }
  // The entry a packet brings.
  void push(const CodedPacket& pkt) {
    if (!on_) return;
    queue_.push_back(Entry{pkt.imports});
    if (queue_.size() > kMax) queue_.pop_front();
    publish();
  }
  // The oldest entry not yet taken, or the packet's own when none waits.
  Entry take(const CodedPacket& fallback) {
    if (queue_.empty()) return Entry{fallback.imports};
    const Entry e = queue_.front();
    queue_.pop_front();
    publish();
    return e;
  }

 private:
  void publish() {
    if (ctx_) ctx_->glitch_import_hold = static_cast<int>(queue_.size());
  }

  DecoderContext* ctx_ = nullptr;
  bool on_ = false;
  std::deque<Entry> queue_;
};

}  // namespace zarvo
