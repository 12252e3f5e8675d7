// AVI packets: one stream chunk per packet, positioned at the chunk's first
// data byte. Interleaved files are scanned in file order; non-interleaved
// files are read in index order.
#include <algorithm>
#include <array>
#include <cstring>

#include "container/avi_internal.h"
#include "util/error.h"
#include "util/log.h"
#include "util/memory.h"

namespace zarvo {
namespace {

constexpr uint32_t kTagLIST = mktag('L', 'I', 'S', 'T');
constexpr uint32_t kTagRIFF = mktag('R', 'I', 'F', 'F');
constexpr uint32_t kTagAVIX = mktag('A', 'V', 'I', 'X');
constexpr uint32_t kTagMovi = mktag('m', 'o', 'v', 'i');
constexpr uint32_t kTagRec = mktag('r', 'e', 'c', ' ');
constexpr uint32_t kTagIdx1 = mktag('i', 'd', 'x', '1');

// Without a known file size a chunk is read in pieces of this many bytes, so
// that a broken size field cannot make the reader allocate much more than
// the input holds.
constexpr int kReadPiece = 1 << 20;

// A packet's size is an int; larger chunks (broken sizes) are cut there.
constexpr uint32_t kMaxPacket = 0x7fffffff - kInputPadding;

bool is_alnum(unsigned c) { return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_tag_char(unsigned c) { return is_alnum(c) || c == ' ' || c == '_'; }

uint32_t le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}

int64_t chunk_next(int64_t pos, uint32_t size) { return pos + 8 + static_cast<int64_t>(size) + (size & 1); }

}  // namespace

int AviDemuxer::read_packet(InputContext& s, CodedPacket& pkt) {
  return non_interleaved_ ? read_non_interleaved(s, pkt) : read_interleaved(s, pkt);
}

bool AviDemuxer::lookup_key(int stream, int64_t chunk_pos) const {
  const AviStream& as = streams_[static_cast<size_t>(stream)];
  if (as.index.empty()) {
    // No index: intra-only material is all key frames; for codecs with
    // inter pictures the parser knows better.
    return !avi_codec_may_reorder(as.st->codecpar.codec_id) || as.frame_offset == as.start;
  }
  auto it = std::lower_bound(as.index.begin(), as.index.end(), chunk_pos,
                             [](const AviIndexEntry& e, int64_t p) { return e.pos < p; });
  return it != as.index.end() && it->pos == chunk_pos && it->key;
}

int AviDemuxer::read_chunk_data(InputContext& s, CodedPacket& pkt, int stream, int64_t data_pos, uint32_t size) {
  ByteIO* pb = s.pb.get();
  if (pb->tell() != data_pos && pb->seek(data_pos, SEEK_SET) < 0) return kErrEOF;
  const uint32_t want_size = std::min(size, kMaxPacket);
  int got = 0;
  if (file_size_ != INT64_MAX) {
    const int64_t n = std::min<int64_t>(want_size, file_size_ - data_pos);
    if (n <= 0) return kErrEOF;
    if (memory_check_alloc(static_cast<uint64_t>(n) + kInputPadding) < 0) {
      log_msg(&s, kLogError, "Packet of %lld bytes at offset %lld exceeds the allocation limit\n",
              static_cast<long long>(n), static_cast<long long>(data_pos));
      return kErrNoMemory;
    }
    pkt.alloc(static_cast<int>(n));
    got = pb->read(pkt.data, static_cast<int>(n));
    if (got <= 0) {
      pkt.unref();
      return kErrEOF;
    }
    pkt.size = got;
  } else {
    std::vector<uint8_t> data;
    while (static_cast<uint32_t>(got) < want_size) {
      const int want = static_cast<int>(std::min<uint32_t>(want_size - static_cast<uint32_t>(got), kReadPiece));
      data.resize(static_cast<size_t>(got) + static_cast<size_t>(want));
      const int r = pb->read(data.data() + got, want);
      if (r <= 0) break;
      got += r;
      if (r < want) break;
    }
    if (got <= 0) return kErrEOF;
    if (memory_check_alloc(static_cast<uint64_t>(got) + kInputPadding) < 0) {
      log_msg(&s, kLogError, "Packet of %d bytes at offset %lld exceeds the allocation limit\n", got,
              static_cast<long long>(data_pos));
      return kErrNoMemory;
    }
    pkt.assign(data.data(), got);
  }

  AviStream& as = streams_[static_cast<size_t>(stream)];
  // A chunk read whole has its size field and pad byte registered, whether or
  // not an index described it.
  if (static_cast<uint32_t>(got) == size) reg_chunk(s, data_pos - 8, size, !non_interleaved_);
  pkt.stream_index = stream;
  pkt.pos = data_pos;
  pkt.dts = as.frame_offset;
  const bool video = as.st->codecpar.codec_type == MediaType::Video;
  pkt.pts = video && avi_codec_may_reorder(as.st->codecpar.codec_id) ? kNoPts : pkt.dts;
  pkt.duration = as.sample_size ? size / as.sample_size : 1;
  if (lookup_key(stream, data_pos - 8)) pkt.flags |= kPacketFlagKey;
  as.frame_offset += pkt.duration;
  return 0;
}

int AviDemuxer::resync(InputContext& s, int64_t from) {
  ByteIO* pb = s.pb.get();
  const int nb = static_cast<int>(streams_.size());
  std::vector<uint8_t> buf(64 * 1024 + 12);
  int64_t base = from;
  for (;;) {
    if (pb->seek(base, SEEK_SET) < 0) return kErrEOF;
    const int got = pb->read(buf.data(), static_cast<int>(buf.size()));
    if (got < 12) return kErrEOF;
    for (int i = 0; i + 12 <= got; ++i) {
      const uint8_t* b = &buf[static_cast<size_t>(i)];
      const int64_t pos = base + i;
      const uint32_t tag = le32(b);
      const uint32_t size = le32(b + 4);
      const uint32_t type = le32(b + 8);
      const int st = tag_stream(tag);
      bool ok = false;
      if (st >= 0 && st < nb && is_alnum(b[2]) && is_alnum(b[3]) && !(b[2] == 'i' && b[3] == 'x'))
        ok = pos + 8 + static_cast<int64_t>(size) <= file_size_;
      else if (tag == kTagLIST)
        ok = type == kTagMovi || type == kTagRec;
      else if (tag == kTagRIFF)
        ok = type == kTagAVIX;
      else if (tag == kTagIdx1)
        ok = true;
      if (ok) {
        cur_pos_ = pos;
        return 0;
      }
    }
    if (got < static_cast<int>(buf.size())) return kErrEOF;
    base += got - 11;
  }
}

int AviDemuxer::read_interleaved(InputContext& s, CodedPacket& pkt) {
  ByteIO* pb = s.pb.get();
  const int nb = static_cast<int>(streams_.size());
  for (;;) {
    const int64_t pos = cur_pos_;
    if (pos + 8 > file_size_) return kErrEOF;
    if (pb->tell() != pos && pb->seek(pos, SEEK_SET) < 0) return kErrEOF;
    const uint32_t tag = pb->rl32();
    const uint32_t size = pb->rl32();
    if (pb->eof()) return kErrEOF;
    const int64_t next = chunk_next(pos, size);
    const unsigned c2 = (tag >> 16) & 0xff, c3 = tag >> 24;

    if (tag == kTagLIST || tag == kTagRIFF) {
      const uint32_t type = pb->rl32();
      if (pb->eof()) return kErrEOF;
      if (tag == kTagLIST && (type == kTagMovi || type == kTagRec)) {
        reg_chunk(s, pos, size, true, true);
        cur_pos_ = pos + 12;
        continue;
      }
      if (tag == kTagRIFF && type == kTagAVIX) {
        register_avix(s, pos + 4, size);
        cur_pos_ = pos + 12;
        continue;
      }
      if (next > file_size_) return kErrEOF;
      cur_pos_ = next;
      continue;
    }

    const int st = tag_stream(tag);
    if (st >= 0 && is_alnum(c2) && is_alnum(c3)) {
      if (c2 == 'i' && c3 == 'x') {  // "##ix" OpenDML index chunk
        cur_pos_ = next;
        continue;
      }
      if (st >= nb) {
        log_msg(&s, kLogWarning, "Skipping foreign stream %d packet\n", st);
        if (next > file_size_) return kErrEOF;
        cur_pos_ = next;
        continue;
      }
      cur_pos_ = next;
      if (c2 == 'p' && c3 == 'c') continue;  // palette change, not coded data
      AviStream& as = streams_[static_cast<size_t>(st)];
      if (size == 0) {
        // An empty chunk is a dropped frame: it takes its time but carries
        // nothing to decode.
        if (!as.sample_size) as.frame_offset += 1;
        continue;
      }
      return read_chunk_data(s, pkt, st, pos + 8, size);
    }

    // Any other well-formed chunk ('idx1', 'JUNK', 'ix##', ...) is skipped;
    // its end must lie in the file, or it ends the data.
    if (is_tag_char(tag & 0xff) && is_tag_char((tag >> 8) & 0xff) && is_tag_char(c2) && is_tag_char(c3)) {
      if (next > file_size_) return kErrEOF;
      cur_pos_ = next;
      continue;
    }
    ZARVO_TRY(resync(s, pos + 1));
  }
}

int AviDemuxer::read_non_interleaved(InputContext& s, CodedPacket& pkt) {
  for (;;) {
    // The stream whose next chunk comes first in time; file order breaks ties.
    int best = -1;
    double best_t = 0;
    int64_t best_pos = 0;
    for (size_t i = 0; i < streams_.size(); ++i) {
      const AviStream& as = streams_[i];
      if (as.next_entry >= as.index.size()) continue;
      const AviIndexEntry& e = as.index[as.next_entry];
      const InputStream* st = as.st;
      const double t = static_cast<double>(e.ts) * st->time_base.num / (st->time_base.den ? st->time_base.den : 1);
      if (best < 0 || t < best_t || (t == best_t && e.pos < best_pos)) {
        best = static_cast<int>(i);
        best_t = t;
        best_pos = e.pos;
      }
    }
    if (best < 0) return kErrEOF;
    AviStream& as = streams_[static_cast<size_t>(best)];
    const AviIndexEntry e = as.index[as.next_entry++];
    if (e.size == 0) continue;
    as.frame_offset = e.ts;
    const int r = read_chunk_data(s, pkt, best, e.pos + 8, e.size);
    if (r == kErrEOF) continue;  // an entry past the end of a cut file
    pkt.flags = e.key ? kPacketFlagKey : 0;
    return r;
  }
}

}  // namespace zarvo
