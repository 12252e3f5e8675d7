#include "codec/glitch/transplicate.h"

#include <algorithm>
#include <cstring>

#include "util/error.h"

namespace zarvo {
namespace {
const LogLabel kTransplicateClass{"QUILTransplicate"};
// Re-written packets of at least this size are handed over without a copy.
constexpr int kHandOverBytes = 1 << 20;
}  // namespace

int64_t transplicate_buffer_size(int64_t packet_size) {
  const int64_t want = std::max<int64_t>(1048576, 4 * std::clamp<int64_t>(packet_size, 0, INT32_MAX) + 65536);
  // The writer counts bits in 32 bits; a re-write that needs more than this
  // overflows and is reported by transplicate_finish.
  return std::min<int64_t>(want, BitWriter::kMaxBytes);
}

int transplicate_start(DecoderContext& ctx, Transplicate& t, int64_t size) {
  if (t.writer) return 0;
  t.log_label = &kTransplicateClass;
  uint8_t* buf = nullptr;
  const int ret = codec_get_packet_buffer(ctx, size, &buf);
  if (ret < 0) return ret;
  t.packet = buf;
  t.packet_size = static_cast<int>(std::min<int64_t>(size, BitWriter::kMaxBytes));
  t.overflow = 0;
  t.writer_storage = BitWriter{};
  t.writer_storage.start(buf, t.packet_size);
  t.writer_storage.overflow = &t.overflow;
  t.writer = &t.writer_storage;
  return 0;
}

int transplicate_start_for(DecoderContext& ctx, Transplicate& t, const CodedPacket& pkt) {
  if (t.writer) return 0;  // the running re-write goes on unchanged
  const int ret = transplicate_start(ctx, t, transplicate_buffer_size(pkt.size));
  if (ret >= 0) t.packet_pos = pkt.pos;
  return ret;
}

BitWriter* transplicate_save(Transplicate& t) {
  if (t.writer) t.save = *t.writer;
  return &t.save;
}

void transplicate_restore(Transplicate& t, const BitWriter& state) {
  if (t.writer) *t.writer = state;
}

int transplicate_finish(DecoderContext& ctx, Transplicate& t) {
  if (!t.writer) return 0;
  const int64_t n = t.writer->bits_count();
  t.writer->flush();
  const bool overflowed = t.overflow != 0;
  t.writer = nullptr;
  if (overflowed) {
    log_msg(&t, kLogError,
            "Re-written packet at position %lld does not fit its %d-byte buffer; keeping its input bytes\n",
            static_cast<long long>(t.packet_pos), t.packet_size);
    return kErrNoMemory;
  }
  const int size = static_cast<int>((n + 7) / 8);
  // A large re-write is handed over in the buffer it was written to (its
  // pages beyond the packet were never touched), not copied: the picture is
  // then held once, not twice. Small ones are copied and the buffer is kept
  // for the next packet.
  if (t.packet == ctx.packet_pool.get() && size >= kHandOverBytes) {
    ctx.glitch_packet = std::move(ctx.packet_pool);
    ctx.packet_pool_size = 0;
    ctx.glitch_packet_size = size;
    t.packet = nullptr;
    return 0;
  }
  std::unique_ptr<uint8_t[]> out(new (std::nothrow) uint8_t[size > 0 ? size : 1]);
  if (!out) {
    log_msg(&t, kLogError, "Out of memory handing over the re-written packet at position %lld\n",
            static_cast<long long>(t.packet_pos));
    return kErrNoMemory;
  }
  if (size > 0) std::memcpy(out.get(), t.packet, static_cast<size_t>(size));
  ctx.glitch_packet = std::move(out);
  ctx.glitch_packet_size = size;
  return 0;
}

void transplicate_release(Transplicate& t) { t.writer = nullptr; }

}  // namespace zarvo
