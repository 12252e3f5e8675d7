/*
 * Moves, fills, empties and copies coded packets while keeping data pointed at the buffer the
 * packet itself owns. Copying goes through assign() and alloc(), so a copy gets its own padded
 * bytes but shares the borrowed imported values.
 */
#include "codec/packet.h"

#include <cstring>

namespace zarvo {

CodedPacket& CodedPacket::operator=(CodedPacket&& o) noexcept {
  if (this == &o) return *this;
  buf = std::move(o.buf);
  // A vector move hands over the same storage, so the old pointer stays valid.
  data = buf.empty() ? nullptr : o.data;
  size = o.size;
  stream_index = o.stream_index;
  pts = o.pts;
  dts = o.dts;
  flags = o.flags;
  pos = o.pos;
  imports = o.imports;
  duration = o.duration;
  o.buf.clear();
  o.unref();
  return *this;
}

void CodedPacket::alloc(int n) {
  if (n < 0) n = 0;
  // Even n = 0 leaves 64 zero bytes and a non-null data.
  buf.assign(static_cast<size_t>(n) + kInputPadding, 0);
  data = buf.data();
  size = n;
}

void CodedPacket::assign(const uint8_t* p, int n) {
  // p must not point into this packet's own buffer, which is zeroed here before the copy.
  alloc(n);
  if (n > 0) std::memcpy(data, p, static_cast<size_t>(n));
}

void CodedPacket::unref() {
  buf.clear();
  buf.shrink_to_fit();
  data = nullptr;
  size = 0;
  stream_index = 0;
  pts = dts = kNoPts;
  flags = 0;
  pos = -1;
  imports.fill(nullptr);
  duration = 0;
}

void packet_copy_props(CodedPacket& dst, const CodedPacket& src) {
  dst.stream_index = src.stream_index;
  dst.pts = src.pts;
  dst.dts = src.dts;
  dst.flags = src.flags;
  dst.pos = src.pos;
  dst.imports = src.imports;
  dst.duration = src.duration;
}

void packet_ref(CodedPacket& dst, const CodedPacket& src) {
  dst.assign(src.data, src.size);
  packet_copy_props(dst, src);
}

}  // namespace zarvo
