// AVI indexes: the 'idx1' chunk after the 'movi' list, OpenDML super and
// standard indexes ('indx', 'ix##'), the later RIFF chunks of OpenDML files
// ("AVIX"), and the choice between interleaved and index-order reading.
#include <algorithm>
#include <array>
#include <cstring>

#include "container/avi_internal.h"
#include "container/rewriter.h"
#include "util/error.h"
#include "util/log.h"

namespace zarvo {
namespace {

constexpr uint32_t kTagLIST = mktag('L', 'I', 'S', 'T');
constexpr uint32_t kTagRIFF = mktag('R', 'I', 'F', 'F');
constexpr uint32_t kTagAVIX = mktag('A', 'V', 'I', 'X');
constexpr uint32_t kTagMovi = mktag('m', 'o', 'v', 'i');
constexpr uint32_t kTagRec = mktag('r', 'e', 'c', ' ');
constexpr uint32_t kTagIdx1 = mktag('i', 'd', 'x', '1');
constexpr uint32_t kTagINFO = mktag('I', 'N', 'F', 'O');

// OpenDML index types (AVIMETAINDEX bIndexType / bIndexSubType).
constexpr unsigned AVI_INDEX_OF_INDEXES = 0x00;
constexpr unsigned AVI_INDEX_OF_CHUNKS = 0x01;
constexpr unsigned AVI_INDEX_2FIELD = 0x01;
constexpr int kMaxOdmlDepth = 1000;

// Entries are read in blocks of this many bytes.
constexpr int kIndexBlock = 16 * 1024;

// Streams whose interleaving drifts further apart than this are read in
// index order.
constexpr double kMaxInterleaveSkew = 5.0;

uint32_t le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}
uint64_t le64(const uint8_t* p) { return le32(p) | (static_cast<uint64_t>(le32(p + 4)) << 32); }

double seconds(const InputStream* st, int64_t ts) {
  return static_cast<double>(ts) * st->time_base.num / (st->time_base.den ? st->time_base.den : 1);
}

}  // namespace

int AviDemuxer::read_odml_index(InputContext& s, int stream, int64_t data_pos, uint32_t size, int depth) {
  ByteIO* pb = s.pb.get();
  if (depth > kMaxOdmlDepth) {
    log_msg(&s, kLogError, "Too deeply nested ODML indexes\n");
    odml_refused_ = true;
    return kErrInvalidData;
  }
  if (size < 24 || pb->seek(data_pos, SEEK_SET) < 0) return kErrInvalidData;
  // AVISUPERINDEX / AVISTDINDEX header: wLongsPerEntry, bIndexSubType,
  // bIndexType, nEntriesInUse, dwChunkId, then qwBaseOffset and dwReserved
  // (standard index) or dwReserved[3] (super index).
  std::array<uint8_t, 24> h{};
  if (pb->read(h.data(), 24) != 24) return kErrInvalidData;
  const unsigned longs = h[0] | (h[1] << 8);
  const unsigned sub_type = h[2];
  const unsigned type = h[3];
  uint32_t entries = le32(&h[4]);
  const int64_t entries_pos = data_pos + 24;

  if (type == AVI_INDEX_OF_INDEXES) {
    if (longs != 4) return kErrInvalidData;
    entries = std::min<uint32_t>(entries, (size - 24) / 16);
    for (uint32_t i = 0; i < entries; ++i) {
      const int64_t m = entries_pos + 16 * static_cast<int64_t>(i);
      std::array<uint8_t, 16> e{};
      if (pb->seek(m, SEEK_SET) < 0 || pb->read(e.data(), 16) != 16) return kErrInvalidData;
      const uint64_t off = le64(&e[0]);
      if (off >= static_cast<uint64_t>(file_size_) || !inside(static_cast<int64_t>(off), 8)) continue;
      const auto ix_pos = static_cast<int64_t>(off);
      // The 64-bit offset of the 'ix##' chunk moves with every length change
      // before it; its dwSize (the chunk with or without its header) and
      // dwDuration (pictures of a video stream) follow the entries that
      // packet operations remove or add.
      super_duration_ = -1;
      if (s.rewriter && odml_fields_.insert(m).second) {
        (void)output_add_fixup(s.rewriter, FIXUP_OFFSET64, m, ix_pos, ix_pos, 0);
        std::array<uint8_t, 8> ixh{};
        if (peek(s, ix_pos, ixh.data(), 8)) {
          const uint32_t ix_size = le32(&ixh[4]);
          const uint32_t stored = le32(&e[8]);
          if (stored == ix_size + 8)
            reg_size(s, m + 8, stored, ix_pos, static_cast<int64_t>(stored) + kListTail);
          else if (stored == ix_size)
            reg_size(s, m + 8, stored, ix_pos + 8, static_cast<int64_t>(stored) + kListTail);
        }
        if (streams_[static_cast<size_t>(stream)].st->codecpar.codec_type == MediaType::Video)
          super_duration_ = output_add_counter(s.rewriter, m + 12, le32(&e[12]));
      }
      // An index that contains itself nests without end.
      if (std::find(odml_stack_.begin(), odml_stack_.end(), ix_pos) != odml_stack_.end()) {
        log_msg(&s, kLogError, "Too deeply nested ODML indexes\n");
        odml_refused_ = true;
        return kErrInvalidData;
      }
      if (!odml_done_.insert(ix_pos).second) continue;  // shared by two entries: read once
      if (pb->seek(ix_pos + 4, SEEK_SET) < 0) return kErrInvalidData;
      const uint32_t ix_size = pb->rl32();
      odml_stack_.push_back(ix_pos);
      const int r = read_odml_index(s, stream, ix_pos + 8, ix_size, depth + 1);
      odml_stack_.pop_back();
      if (r < 0 && odml_refused_) return r;
    }
    return 0;
  }

  if (type != AVI_INDEX_OF_CHUNKS) return kErrInvalidData;
  const unsigned want = sub_type == AVI_INDEX_2FIELD ? 3 : 2;
  if (longs != want) return kErrInvalidData;
  const uint32_t entry_size = 4 * longs;
  entries = std::min<uint32_t>(entries, (size - 24) / entry_size);

  // qwBaseOffset: the entries' offsets are relative to it.
  int64_t base = static_cast<int64_t>(le64(&h[12]) & 0x7fffffffffffffffULL);
  if (base >= file_size_) {
    log_msg(&s, kLogError, "ODML index invalid\n");
    const uint64_t raw = le64(&h[12]);
    const uint32_t lo = static_cast<uint32_t>(raw), hi = static_cast<uint32_t>(raw >> 32);
    if (hi == lo && lo < file_size_ && file_size_ <= (int64_t{1} << 32))
      base = lo;
    else
      return kErrInvalidData;
  }

  // The entries' offsets count from qwBaseOffset, which moves with every
  // length change before it (in a later RIFF chunk, "AVIX", that is every
  // packet of the chunks before). So the base is patched as a 64-bit offset
  // and each entry's offset as the distance from the base to its chunk:
  // patching the entry alone would take it below the base when the packets
  // before the base shrink.
  const bool base_moves =
      s.rewriter && static_cast<uint64_t>(base) == le64(&h[12]) && odml_fields_.insert(data_pos + 12).second;
  if (base_moves) (void)output_add_fixup(s.rewriter, FIXUP_OFFSET64, data_pos + 12, base, base, 0);
  // An 'ix##' chunk reached through a super index: its size and
  // nEntriesInUse follow the entries that packet operations remove or add.
  int group = -1;
  if (s.rewriter && depth > 0) {
    reg_chunk(s, data_pos - 8, size, true, true);
    ix_groups_.push_back({output_add_counter(s.rewriter, data_pos + 4, le32(&h[4])), super_duration_});
    group = static_cast<int>(ix_groups_.size()) - 1;
  }
  super_duration_ = -1;

  AviStream& as = streams_[static_cast<size_t>(stream)];
  std::vector<uint8_t> block;
  uint32_t i = 0;
  while (i < entries) {
    const uint32_t n = std::min<uint32_t>(entries - i, kIndexBlock / entry_size);
    const int64_t block_pos = entries_pos + static_cast<int64_t>(i) * entry_size;
    block.resize(static_cast<size_t>(n) * entry_size);
    if (pb->seek(block_pos, SEEK_SET) < 0) return kErrInvalidData;
    const int got = pb->read(block.data(), static_cast<int>(block.size()));
    const uint32_t whole = got > 0 ? static_cast<uint32_t>(got) / entry_size : 0;
    for (uint32_t j = 0; j < whole; ++j) {
      const uint8_t* e = &block[static_cast<size_t>(j) * entry_size];
      const int64_t m = block_pos + static_cast<int64_t>(j) * entry_size;
      const uint32_t o = le32(e);
      const uint32_t z = le32(e + 4);
      const uint32_t k = z & 0x7fffffff;
      const int64_t data = base + o;
      const int64_t hdr = data - 8;
      if (!inside(hdr, 8 + static_cast<int64_t>(k))) continue;
      if (s.rewriter) {
        // The distance from the base to the chunk header counts the length
        // changes from the base up to and including a pad byte before the
        // header, like a size over that span.
        AviChunkRefs& ref = refs_[hdr];
        ref.ix_entry = m;
        ref.ix_offset = s.rewriter->fixups.size();
        ref.ix_group = group;
        if (base_moves && o >= 8)
          (void)output_add_fixup(s.rewriter, FIXUP_SIZE, m, o, base, static_cast<int64_t>(o) - 7);
        else
          (void)output_add_fixup(s.rewriter, FIXUP_OFFSET, m, o, hdr, 0);
        (void)output_add_fixup(s.rewriter, FIXUP_SIZE, m + 4, z, data, k);
      }
      reg_chunk(s, hdr, k);
      as.index.push_back({hdr, k, !(z & 0x80000000u), 0});
      odml_loaded_ = true;
    }
    if (whole < n) break;
    i += n;
  }
  return 0;
}

// The base guessed from the first stream chunk of 'movi' assumes that the
// first entry used describes that chunk. It does not when the index leads
// with entries that are skipped (a stream the header does not declare, a
// palette change) while their chunks are in 'movi': every entry would then
// name the chunk before its own, and the offset and size fields registered
// for them would be patched from the wrong chunks. The guess is kept when
// the entry's chunk is where it puts it; otherwise the two bases an idx1 can
// have (offsets from the 'movi' list type, or from the file start) are tried.
int64_t AviDemuxer::verified_idx1_base(InputContext& s, uint32_t tag, uint32_t off, uint32_t len, int64_t guess) {
  auto names_chunk = [&](int64_t delta) {
    std::array<uint8_t, 8> h{};
    const int64_t u = static_cast<int64_t>(off) + delta;
    return inside(u, 8) && peek(s, u, h.data(), 8) && le32(&h[0]) == tag && le32(&h[4]) == len;
  };
  if (names_chunk(guess)) return guess;
  for (const int64_t delta : {movi_pos_, int64_t{0}})
    if (delta != guess && names_chunk(delta)) return delta;
  return guess;
}

void AviDemuxer::load_idx1(InputContext& s, bool use_entries) {
  ByteIO* pb = s.pb.get();
  int64_t pos = movi_end_;
  bool have_index = false;
  while (pos + 8 <= file_size_) {
    if (pb->seek(pos, SEEK_SET) < 0) break;
    const uint32_t tag = pb->rl32();
    const uint32_t size = pb->rl32();
    if (pb->eof()) break;
    if (tag == kTagIdx1 && !have_index) {
      if (read_idx1(s, pos + 8, size, use_entries) >= 0) have_index = true;
    } else if (tag == kTagLIST && pb->rl32() == kTagINFO) {
      // metadata; nothing the glitcher needs
    } else if (have_index) {
      break;
    }
    pos += 8 + static_cast<int64_t>(size) + (size & 1);
  }
}

int AviDemuxer::read_idx1(InputContext& s, int64_t data_pos, uint32_t size, bool use_entries) {
  ByteIO* pb = s.pb.get();
  const int nb = static_cast<int>(streams_.size());
  int64_t count = size / 16;
  count = std::min<int64_t>(count, (file_size_ - data_pos) / 16);
  if (count <= 0) return kErrInvalidData;
  // The chunk's size follows the entries that packet operations remove or
  // add (at its end too, hence the tail byte).
  if (s.rewriter && size % 16 == 0 && inside(data_pos, size) && chunks_.insert(data_pos - 8).second)
    reg_size(s, data_pos - 4, size, data_pos, static_cast<int64_t>(size) + kListTail);

  // F: the header of the first stream chunk of the 'movi' list, found by
  // walking it from its list type ('rec ' lists are entered).
  int64_t first = 0;
  for (int64_t p = movi_pos_ + 4, steps = 0; p + 8 <= file_size_ && steps < 10000; ++steps) {
    if (pb->seek(p, SEEK_SET) < 0) break;
    const uint32_t tag = pb->rl32();
    const uint32_t sz = pb->rl32();
    if (pb->eof()) break;
    const int n = tag_stream(tag);
    if (n >= 0 && n < nb) {
      first = p;
      break;
    }
    if (tag == kTagLIST) {
      p += 12;
      continue;
    }
    p += 8 + static_cast<int64_t>(sz) + (sz & 1);
  }

  // Offsets are relative to the 'movi' list type or absolute; which one is
  // decided at the first entry used.
  int64_t delta = 0;
  if (nb == 1 && streams_[0].st->codecpar.codec_tag == mktag('M', 'M', 'E', 'S')) {
    delta = movi_pos_;
    first = 0;
  }
  bool decided = false;
  // 'rec ' lists grouping chunks: registered once the offset base is known.
  std::vector<std::pair<int64_t, std::array<uint32_t, 2>>> recs;

  std::vector<uint8_t> block;
  int64_t i = 0;
  while (i < count) {
    const int64_t n = std::min<int64_t>(count - i, kIndexBlock / 16);
    const int64_t block_pos = data_pos + 16 * i;
    block.resize(static_cast<size_t>(n) * 16);
    if (pb->seek(block_pos, SEEK_SET) < 0) break;
    const int got = pb->read(block.data(), static_cast<int>(block.size()));
    const int64_t whole = got > 0 ? got / 16 : 0;
    for (int64_t j = 0; j < whole; ++j) {
      const uint8_t* e = &block[static_cast<size_t>(j) * 16];
      const uint32_t tag = le32(e);
      const uint32_t flags = le32(e + 4);
      const uint32_t o = le32(e + 8);
      const uint32_t len = le32(e + 12);
      const int st = tag_stream(tag);
      if (tag == mktag('r', 'e', 'c', ' ')) recs.push_back({block_pos + 16 * j, {o, len}});
      if (st < 0 || st >= nb) continue;
      if (e[2] == 'p' && e[3] == 'c') continue;  // palette change
      if (!decided) {
        decided = true;
        if (first != 0 && (o != movi_pos_ + 4 || static_cast<int64_t>(o) + 500 > first)) delta = first - o;
        delta = verified_idx1_base(s, tag, o, len, delta);
      }
      const int64_t m = block_pos + 16 * j;
      const int64_t u = static_cast<int64_t>(o) + delta;
      if (!inside(u, 8 + static_cast<int64_t>(len))) continue;
      if (s.rewriter) {
        AviChunkRefs& ref = refs_[u];
        ref.idx1_entry = m;
        ref.idx1_offset = s.rewriter->fixups.size();
        (void)output_add_fixup(s.rewriter, FIXUP_OFFSET, m + 8, o, u, 0);
        (void)output_add_fixup(s.rewriter, FIXUP_SIZE, m + 12, len, u + 8, len);
      }
      reg_chunk(s, u, len);
      if (use_entries) streams_[static_cast<size_t>(st)].index.push_back({u, len, (flags & 0x10) != 0, 0});
    }
    if (whole < n) break;
    i += n;
  }
  for (const auto& [m, e] : recs) {
    const int64_t u = static_cast<int64_t>(e[0]) + delta;
    const uint32_t len = e[1];
    if (!inside(u, 8 + static_cast<int64_t>(len))) continue;
    std::array<uint8_t, 12> h{};
    if (!peek(s, u, h.data(), 12) || le32(&h[0]) != kTagLIST || le32(&h[4]) != len || le32(&h[8]) != kTagRec) continue;
    if (s.rewriter) {
      (void)output_add_fixup(s.rewriter, FIXUP_OFFSET, m + 8, e[0], u, 0);
      (void)output_add_fixup(s.rewriter, FIXUP_SIZE, m + 12, len, u + 8, len + kListTail);
    }
    reg_chunk(s, u, len, true, true);
  }
  return 0;
}

void AviDemuxer::register_avix(InputContext& s, int64_t size_pos, uint32_t size) {
  if (!s.rewriter || !inside(size_pos - 4, 8 + static_cast<int64_t>(size))) return;
  if (!riffs_.insert(size_pos).second) return;
  largest_riff_ = std::max<int64_t>(largest_riff_, size);
  reg_size(s, size_pos, size, size_pos + 4, size + kListTail);
  reg_padding(s, size_pos + 4 + static_cast<int64_t>(size), size);
}

void AviDemuxer::register_later_riffs(InputContext& s) {
  if (!s.rewriter) return;
  ByteIO* pb = s.pb.get();
  int64_t pos = riff_end_ + (riff_end_ & 1);
  while (pos > 0 && pos + 12 <= file_size_) {
    if (pb->seek(pos, SEEK_SET) < 0) break;
    const uint32_t tag = pb->rl32();
    const uint32_t size = pb->rl32();
    const uint32_t form = pb->rl32();
    if (pb->eof() || tag != kTagRIFF || form != kTagAVIX) break;
    register_avix(s, pos + 4, size);
    // The 'movi' lists inside (and nothing else there depends on packet sizes).
    const int64_t end = std::min<int64_t>(pos + 8 + static_cast<int64_t>(size), file_size_);
    for (int64_t p = pos + 12; p + 12 <= end;) {
      if (pb->seek(p, SEEK_SET) < 0) break;
      const uint32_t t = pb->rl32();
      const uint32_t sz = pb->rl32();
      if (pb->eof()) break;
      if (t == kTagLIST) {
        const uint32_t type = pb->rl32();
        if (type == kTagMovi || type == kTagRec) reg_chunk(s, p, sz, true, true);
      }
      p += 8 + static_cast<int64_t>(sz) + (sz & 1);
    }
    pos += 8 + static_cast<int64_t>(size) + (size & 1);
  }
}

void AviDemuxer::compute_index_timestamps() {
  for (auto& as : streams_) {
    std::stable_sort(as.index.begin(), as.index.end(),
                     [](const AviIndexEntry& a, const AviIndexEntry& b) { return a.pos < b.pos; });
    int64_t t = as.start;
    for (auto& e : as.index) {
      e.ts = t;
      t += as.sample_size ? e.size / as.sample_size : 1;
    }
  }
}

void AviDemuxer::choose_reading_mode(InputContext& s) {
  size_t total = 0;
  int with_entries = 0;
  for (const auto& as : streams_) {
    total += as.index.size();
    with_entries += !as.index.empty();
  }
  if (total == 0) {
    if (avih_flags_ & 0x20)  // AVIF_MUSTUSEINDEX
      log_msg(&s, kLogWarning, "Non-interleaved AVI without index, switching to interleaved\n");
    return;
  }
  if (with_entries < 2) return;

  // Walk the entries in file order, tracking the time each stream has reached;
  // a stream whose chunk lies behind another stream's by more than the skew
  // limit makes scanning order a poor reading order.
  struct Ref {
    int64_t pos;
    size_t stream;
    double t;
  };
  std::vector<Ref> all;
  all.reserve(total);
  for (size_t i = 0; i < streams_.size(); ++i)
    for (const auto& e : streams_[i].index) all.push_back({e.pos, i, seconds(streams_[i].st, e.ts)});
  std::stable_sort(all.begin(), all.end(), [](const Ref& a, const Ref& b) { return a.pos < b.pos; });
  std::vector<double> reached(streams_.size(), -1e300);
  double skew = 0;
  for (const auto& r : all) {
    for (size_t k = 0; k < streams_.size(); ++k)
      if (k != r.stream && reached[k] > -1e299) skew = std::max(skew, reached[k] - r.t);
    reached[r.stream] = std::max(reached[r.stream], r.t);
  }
  if (skew <= kMaxInterleaveSkew) return;

  // Streams stored one after another are plainly non-interleaved.
  bool disjoint = false;
  for (size_t a = 0; a < streams_.size(); ++a)
    for (size_t b = 0; b < streams_.size(); ++b)
      if (a != b && !streams_[a].index.empty() && !streams_[b].index.empty() &&
          streams_[a].index.back().pos < streams_[b].index.front().pos)
        disjoint = true;
  if (disjoint)
    log_msg(&s, kLogInfo, "non-interleaved AVI\n");
  else
    log_msg(&s, kLogInfo, "Switching to NI mode, due to poor interleaving\n");
  non_interleaved_ = true;
}

}  // namespace zarvo
