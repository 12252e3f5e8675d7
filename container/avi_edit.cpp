// Packet operations on an AVI file: a stream chunk dropped or written again
// after itself, with the index entries ('idx1', OpenDML 'ix##') and the frame
// counts (avih and dmlh dwTotalFrames, strh dwLength) that describe it.
#include <algorithm>
#include <array>
#include <new>
#include <vector>

#include "container/avi_internal.h"
#include "container/rewriter.h"
#include "util/error.h"
#include "util/log.h"

namespace zarvo {
namespace {

uint32_t le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}

void put32(std::vector<uint8_t>& v, uint32_t x) {
  for (int i = 0; i < 4; ++i) v.push_back(static_cast<uint8_t>(x >> (8 * i)));
}

}  // namespace

int AviDemuxer::edit_packet(InputContext& s, const PacketEdit& e) {
  Rewriter* q = s.rewriter;
  if (!q) return 0;
  if (e.stream < 0 || static_cast<size_t>(e.stream) >= streams_.size() || e.pos < 8 || e.size < 0)
    return kErrPatchWelcome;
  const int64_t hdr = e.pos - 8;
  std::array<uint8_t, 8> h{};
  // Only a packet that is one whole chunk can go or be repeated.
  if (!peek(s, hdr, h.data(), 8) || le32(&h[4]) != static_cast<uint32_t>(e.size) || tag_stream(le32(&h[0])) != e.stream)
    return kErrPatchWelcome;
  const AviStream& as = streams_[static_cast<size_t>(e.stream)];
  // The input's pad byte goes with the chunk when it is there.
  const bool padded = (e.size & 1) && padded_.count(e.pos + e.size);
  const int64_t end = e.pos + e.size + (padded ? 1 : 0);
  const auto found = refs_.find(hdr);
  const AviChunkRefs* ref = found != refs_.end() ? &found->second : nullptr;
  const AviIxGroup* group = ref && ref->ix_group >= 0 && static_cast<size_t>(ref->ix_group) < ix_groups_.size()
                                ? &ix_groups_[ref->ix_group]
                                : nullptr;
  // The first video stream's pictures are what the main header counts.
  bool first_video = false;
  for (const AviStream& o : streams_)
    if (o.st->codecpar.codec_type == MediaType::Video) {
      first_video = &o == &as;
      break;
    }
  // An empty chunk takes a frame's time without a picture; files whose time
  // base is finer than their frame rate have them after every picture. The
  // empty chunks of the stream right after the chunk in the stream's index
  // belong to the picture's time: they go with it, and every copy has as
  // many, so that a copy lasts what the picture lasts.
  std::vector<int64_t> spacers;
  {
    auto it = std::lower_bound(as.index.begin(), as.index.end(), hdr,
                               [](const AviIndexEntry& x, int64_t p) { return x.pos < p; });
    if (it != as.index.end() && it->pos == hdr)
      for (++it; it != as.index.end() && it->size == 0 && spacers.size() < 1000; ++it) {
        std::array<uint8_t, 8> sh{};
        if (!peek(s, it->pos, sh.data(), 8) || le32(&sh[0]) != le32(&h[0]) || le32(&sh[4]) != 0) break;
        spacers.push_back(it->pos);
      }
  }
  const int per_copy = 1 + static_cast<int>(spacers.size());
  // The frame counts change by the chunks the operation removes or adds.
  auto count = [&](int64_t delta) {
    output_adjust_counter(q, as.length_counter, delta);
    if (first_video) {
      output_adjust_counter(q, dmlh_frames_, delta);
      if (hdr < riff_end_) output_adjust_counter(q, avih_frames_, delta);
    }
    if (group) {
      output_adjust_counter(q, group->entries, delta);
      output_adjust_counter(q, group->duration, delta);
    }
  };
  auto remove = [&](int64_t at, int64_t len, const AviChunkRefs* r) -> int {
    ZARVO_TRY(output_add_deletion(q, at, len));
    if (r && r->idx1_entry >= 0) ZARVO_TRY(output_add_deletion(q, r->idx1_entry, 16));
    if (r && r->ix_entry >= 0) ZARVO_TRY(output_add_deletion(q, r->ix_entry, 8));
    return 0;
  };

  if (e.drop) {
    ZARVO_TRY(remove(hdr, end - hdr, ref));
    for (const int64_t sp : spacers) {
      const auto r = refs_.find(sp);
      ZARVO_TRY(remove(sp, 8, r != refs_.end() ? &r->second : nullptr));
    }
    count(-per_copy);
    return 0;
  }
  if (e.repeat <= 0) return 1;

  // The copies follow the last of the empty chunks (the anchor; the chunk
  // itself when there are none), and their index entries follow the
  // anchor's. Each copy: the chunk header with the picture's size, the
  // picture, its pad byte, the empty chunks.
  const int64_t anchor = spacers.empty() ? hdr : spacers.back();
  // The flags of the chunk's own entries, for its copies'.
  uint32_t key_flags = 0, ix_key_bit = 0;
  if (ref && ref->idx1_entry >= 0) {
    std::array<uint8_t, 16> own{};
    if (!peek(s, ref->idx1_entry, own.data(), 16)) return kErrIO;
    key_flags = le32(&own[4]);
  }
  if (ref && ref->ix_entry >= 0) {
    std::array<uint8_t, 8> own{};
    if (!peek(s, ref->ix_entry, own.data(), 8)) return kErrIO;
    ix_key_bit = le32(&own[4]) & 0x80000000u;
  }
  if (anchor != hdr) {
    const auto a = refs_.find(anchor);
    ref = a != refs_.end() ? &a->second : nullptr;
  }
  const auto pic = static_cast<uint32_t>(e.picture.size());
  const int64_t written = static_cast<int64_t>(e.headers.size() + e.picture.size());
  // From the anchor's header to the first copy in the output.
  const int64_t first_at = anchor == hdr ? 8 + written + (written & 1) : 8;
  const int64_t insert_at = anchor == hdr ? end : anchor + 8;
  const int64_t pic_len = 8 + static_cast<int64_t>(pic) + (pic & 1);
  const int64_t copy_len = pic_len + 8 * static_cast<int64_t>(spacers.size());
  // Sizes and offsets of a RIFF chunk are 32-bit: the copies must leave
  // every RIFF chunk of the file below 4 GiB.
  const int64_t index_len = (ref && ref->idx1_entry >= 0 ? 16 : 0) + (ref && ref->ix_entry >= 0 ? 8 : 0);
  const int64_t growth = (copy_len + index_len * per_copy) * e.repeat;
  if (largest_riff_ + added_ + growth > int64_t{0xFFFFFFFF}) {
    log_msg(&s, kLogError, "%d copies of a %lld-byte chunk would take a RIFF chunk past 4 GiB\n", e.repeat,
            static_cast<long long>(copy_len));
    return kErrInvalidArgument;
  }
  added_ += growth;
  // One record per copy: no buffer of all copies at once.
  std::vector<uint8_t> bytes;
  try {
    bytes.reserve(static_cast<size_t>(copy_len));
    bytes.insert(bytes.end(), h.begin(), h.begin() + 4);
    put32(bytes, pic);
    bytes.insert(bytes.end(), e.picture.begin(), e.picture.end());
    if (pic & 1) bytes.push_back(0);
    for (size_t j = 0; j < spacers.size(); ++j) {
      bytes.insert(bytes.end(), h.begin(), h.begin() + 4);
      put32(bytes, 0);
    }
  } catch (const std::bad_alloc&) {
    return kErrNoMemory;
  }
  for (int k = 0; k < e.repeat; ++k) {
    const int64_t chunk =
        output_add_insertion(q, insert_at, bytes.data(), static_cast<int32_t>(bytes.size()), GlitchRecord::InsertAfter);
    if (chunk < 0) return static_cast<int>(chunk);
  }

  // Index entries of the copies, right after the anchor's: the chunk's tag
  // and flags (none for an empty chunk), the copy's size, and the offset of
  // the anchor's entry as it ends up plus the distance to the copy.
  auto entries = [&](int64_t at, int width, size_t offset_fixup) -> int {
    std::vector<uint8_t> v;
    try {
      v.reserve(static_cast<size_t>(width * per_copy * e.repeat));
      for (int k = 0; k < e.repeat; ++k) {
        for (int j = 0; j < per_copy; ++j) {
          const uint32_t n = j == 0 ? pic : 0;
          if (width == 16) {
            put32(v, le32(&h[0]));
            put32(v, j == 0 ? key_flags : 0);
            put32(v, 0);
            put32(v, n);
          } else {
            put32(v, 0);
            put32(v, n | (j == 0 ? ix_key_bit : 0x80000000u));
          }
        }
      }
    } catch (const std::bad_alloc&) {
      return kErrNoMemory;
    }
    const int64_t serial =
        output_add_insertion(q, at + width, v.data(), static_cast<int32_t>(v.size()), GlitchRecord::InsertAfter);
    if (serial < 0) return static_cast<int>(serial);
    for (int k = 0; k < e.repeat; ++k)
      for (int j = 0; j < per_copy; ++j) {
        const int64_t distance = first_at + copy_len * k + (j == 0 ? 0 : pic_len + 8 * (j - 1));
        ZARVO_TRY(output_add_linked_field(q, static_cast<uint32_t>(serial),
                                          width * (per_copy * k + j) + (width == 16 ? 8 : 0), offset_fixup, distance));
      }
    return 0;
  };
  if (ref && ref->idx1_entry >= 0) ZARVO_TRY(entries(ref->idx1_entry, 16, ref->idx1_offset));
  if (ref && ref->ix_entry >= 0) ZARVO_TRY(entries(ref->ix_entry, 8, ref->ix_offset));
  count(static_cast<int64_t>(e.repeat) * per_copy);
  return 1;
}

}  // namespace zarvo
