/*
 * Feeds decoder packets with feature values from a JSON document without holding the whole
 * document in memory. load() indexes the byte range of the frame entries, and fill_packet() then
 * takes the next range of the packet's stream, maps or reads its text, parses it and points the
 * packet at the parsed values. Those values are owned by a queue per stream, which fill_packet()
 * and packet_done() trim to the stream's hold. The cursors advance one step per packet, so packets
 * of a stream must be passed in document order. The counters gathered on the way end in ignored()
 * and apply_summary().
 */
#include "frontend/apply_index.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <utility>

#include "codec/glitch/features.h"
#include "util/error.h"
#include "util/log.h"
#include "util/memory.h"
#include "util/platform.h"

#ifndef _WIN32
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace zarvo {
namespace {

// 1 MiB (1048576 bytes): the size of a spooling read, the length above which an entry is mapped,
// and the unit for limiting the kept text buffer.
constexpr size_t kChunk = 1 << 20;

// 64-bit seeks on every platform.
int seek64(std::FILE* f, int64_t offset, int whence) {
#ifdef _WIN32
  return _fseeki64(f, offset, whence);
#else
  return fseeko(f, static_cast<off_t>(offset), whence);
#endif
}

bool seek_to(std::FILE* f, uint64_t offset) {
  // A larger offset would turn negative in the cast to int64_t.
  if (offset > static_cast<uint64_t>(INT64_MAX)) return false;
  return seek64(f, static_cast<int64_t>(offset), SEEK_SET) == 0;
}

}  // namespace

ApplyIndex::~ApplyIndex() {
  // Packets filled from this object hold plain pointers into live_, so they must not be read after
  // this.
  live_.clear();
  unmap();
  if (file_) std::fclose(file_);
}

ApplyIndex::ApplyIndex(ApplyIndex&& o) noexcept { *this = std::move(o); }

// Swapping hands the old file, mapping and entries to `o`, whose destructor releases them. The
// parsed entries stay at their heap addresses, so pointers already given to packets remain valid.
// A new data member must be added to this list or it is lost in a move.
ApplyIndex& ApplyIndex::operator=(ApplyIndex&& o) noexcept {
  if (this == &o) return *this;
  std::swap(path_, o.path_);
  std::swap(file_, o.file_);
  std::swap(index_, o.index_);
  std::swap(cursors_, o.cursors_);
  std::swap(live_, o.live_);
  std::swap(reading_, o.reading_);
  std::swap(holds_, o.holds_);
  std::swap(text_, o.text_);
  std::swap(map_, o.map_);
  std::swap(map_len_, o.map_len_);
  std::swap(map_skip_, o.map_skip_);
  std::swap(map_released_, o.map_released_);
  std::swap(entry_len_, o.entry_len_);
  std::swap(mapped_, o.mapped_);
  std::swap(not_objects_, o.not_objects_);
  std::swap(refused_, o.refused_);
  std::swap(spooled_, o.spooled_);
  return *this;
}

// Copies what is left of `in` to an anonymous temporary file (bounded by the
// disk, not by memory) and leaves that file at its start.
static int spool_to_temp_file(std::FILE* in, std::FILE** out) {
  std::FILE* t = platform_temp_file();
  // Stdio can fail without setting errno; EIO then stands in, so that a failure is not returned as
  // 0.
  if (!t) return err_from_errno(errno ? errno : EIO);
  std::vector<char> buf(kChunk);
  int ret = 0;
  for (;;) {
    const size_t got = std::fread(buf.data(), 1, buf.size(), in);
    if (got > 0 && std::fwrite(buf.data(), 1, got, t) != got) {
      ret = err_from_errno(errno ? errno : EIO);
      break;
    }
    // A short read means the end of the input or an error, and ferror() tells which. An input of
    // 2.5 MiB takes three reads, the last one half full.
    if (got < buf.size()) {
      if (std::ferror(in)) ret = err_from_errno(errno ? errno : EIO);
      break;
    }
  }
  // Bytes still buffered may first fail to reach the disk here, so the flush counts as part of the
  // copy.
  if (ret == 0 && (std::fflush(t) != 0 || seek64(t, 0, SEEK_SET) != 0)) ret = err_from_errno(errno ? errno : EIO);
  if (ret < 0) {
    std::fclose(t);
    return ret;
  }
  *out = t;
  return 0;
}

// Must succeed before packets are filled. The per-stream vectors are sized here from the index,
// and holds are reset to 0, so set_hold() has to come afterwards; set_reading() may come before or
// after.
int ApplyIndex::load(const std::string& path, std::string* parse_error) {
  path_ = path;
  file_ = std::fopen(path.c_str(), "rb");
  if (!file_) return err_from_errno(errno ? errno : ENOENT);
  // Entries are read back by offset, which needs a file that can seek: a
  // pipe is spooled to a temporary file from the stream already open
  // (opening a named pipe again would wait for a writer that has gone).
  if (seek64(file_, 0, SEEK_END) != 0 || seek64(file_, 0, SEEK_SET) != 0) {
    // An error mark left by the failed seeks would make spool_to_temp_file() take the normal end
    // of the pipe for a read failure.
    std::clearerr(file_);
    std::FILE* spooled = nullptr;
    const int ret = spool_to_temp_file(file_, &spooled);
    std::fclose(file_);
    // On failure this stores null, which the destructor accepts.
    file_ = spooled;
    if (ret < 0) return ret;
    spooled_ = true;
  }
  int read_error = 0;
  index_ = scan_document(file_, &read_error);
  // A failed read is reported apart from a malformed document: parse_error is filled for the
  // latter alone.
  if (read_error < 0) return read_error;
  if (index_.result != DocumentIndex::Result::Ok) {
    if (parse_error) *parse_error = index_.error_text();
    return kErrInvalidData;
  }
  // With no streams left, each lookup in fill_packet() ends early and packets get empty slots. The
  // two flags stay as scanned, for warn_structure().
  if (!index_.root_is_object || !index_.has_streams) index_.streams.clear();
  const size_t n = index_.streams.size();
  cursors_.assign(n, 0);
  live_.clear();
  live_.resize(n);
  holds_.assign(n, 0);
  warn_structure();
  return 0;
}

void ApplyIndex::warn_structure() const {
  if (!index_.root_is_object) {
    log_msg(nullptr, kLogWarning,
            "The json file %s does not hold an object at its top level; no feature values are applied\n",
            path_.c_str());
    return;
  }
  if (!index_.has_streams) {
    log_msg(nullptr, kLogWarning, "The json file %s has no \"streams\" array; no feature values are applied\n",
            path_.c_str());
    return;
  }
  for (size_t i = 0; i < index_.streams.size(); ++i)
    if (index_.streams[i].kind != StreamIndex::Kind::Frames)
      log_msg(nullptr, kLogWarning,
              "Stream entry %zu of the json file %s has no \"frames\" array; its packets carry no feature values\n", i,
              path_.c_str());
}

size_t ApplyIndex::stream_count() const { return index_.streams.size(); }

// Can be called with nothing mapped. It leaves text_ alone, so entry_text() falls back to that
// buffer afterwards.
void ApplyIndex::unmap() {
#ifndef _WIN32
  if (map_) munmap(map_, map_len_);
#endif
  map_ = nullptr;
  map_len_ = map_skip_ = map_released_ = 0;
  mapped_ = false;
}

// The view is valid until the next unmap() or change of text_.
std::string_view ApplyIndex::entry_text() const {
  if (mapped_) return std::string_view(map_ + map_skip_, entry_len_);
  return std::string_view(text_.data(), text_.size());
}

// The reader has passed `offset` of the mapped entry: its pages before that
// are dropped (they are clean pages of the file; one read again would come
// back from the file).
void ApplyIndex::release_read(void* self, size_t offset) {
#ifndef _WIN32
  auto* a = static_cast<ApplyIndex*>(self);
  // An entry held in text_ has no pages to drop.
  if (!a->mapped_) return;
  static const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  // `offset` counts from the entry, the pages from the start of the mapping. With 4096-byte pages,
  // map_skip_ 100 and offset 9000, 9100 rounds down to 8192; the page still being read stays.
  const size_t upto = (a->map_skip_ + offset) / page * page;
  if (upto <= a->map_released_) return;
  (void)madvise(a->map_ + a->map_released_, upto - a->map_released_, MADV_DONTNEED);
  a->map_released_ = upto;
#else
  (void)self;
  (void)offset;
#endif
}

bool ApplyIndex::read_entry_text(size_t stream, size_t k, const EntryRange& r) {
  // A mapping can be left over from an entry that failed to parse, since fill_packet() returns
  // before its own unmap() then.
  unmap();
  const uint64_t len = r.end - r.begin;
#ifndef _WIN32
  // Entries beyond a chunk are mapped rather than copied.
  if (len > kChunk && len <= SIZE_MAX / 2) {
    static const uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
    // mmap() needs a page-aligned file offset, so the mapping starts at or before the entry. With
    // 4096-byte pages, an entry from 10000 to 2010000 gives base 8192, span 2001808 and map_skip_
    // 1808.
    const uint64_t base = r.begin / page * page;
    const uint64_t span = r.end - base;
    if (span <= static_cast<uint64_t>(SIZE_MAX) && base <= static_cast<uint64_t>(INT64_MAX)) {
      void* m =
          mmap(nullptr, static_cast<size_t>(span), PROT_READ, MAP_PRIVATE, fileno(file_), static_cast<off_t>(base));
      // A failed mapping is no error: the entry is then read into text_ below.
      if (m != MAP_FAILED) {
        map_ = static_cast<char*>(m);
        map_len_ = static_cast<size_t>(span);
        map_skip_ = static_cast<size_t>(r.begin - base);
        entry_len_ = static_cast<size_t>(len);
        mapped_ = true;
        (void)madvise(map_, map_len_, MADV_SEQUENTIAL);
        return true;
      }
    }
  }
#endif
  // (Entries up to a chunk are read into the buffer whatever the limit, as
  // the index pass reads its chunks.)
  if (len > SIZE_MAX || (len > kChunk && memory_check_alloc(len) < 0)) {
    log_msg(nullptr, kLogError,
            "Frame entry %zu of stream %zu of the json file %s is too large (%llu bytes) for the allocation limit\n", k,
            stream, path_.c_str(), static_cast<unsigned long long>(len));
    return false;
  }
  try {
    text_.resize(static_cast<size_t>(len));
  } catch (const std::bad_alloc&) {
    log_msg(nullptr, kLogError, "Frame entry %zu of stream %zu of the json file %s does not fit in memory\n", k, stream,
            path_.c_str());
    return false;
  }
  // A short read fails too, for instance when the file has shrunk since it was indexed.
  if (!seek_to(file_, r.begin) || std::fread(text_.data(), 1, text_.size(), file_) != text_.size()) {
    log_msg(nullptr, kLogError, "Could not read frame entry %zu of stream %zu of the json file %s\n", k, stream,
            path_.c_str());
    return false;
  }
  return true;
}

int ApplyIndex::read_typed(size_t stream, size_t k, std::string_view text, CodedPacket& pkt, EntrySeen* seen,
                           PacketOp* op) {
  const Reading& rd = reading_[stream];
  // Allocated on the heap because the packet gets pointers into it, which must survive the move
  // into live_.
  std::unique_ptr<EntryValues> values;
  try {
    values = std::make_unique<EntryValues>();
  } catch (const std::bad_alloc&) {
    return kErrNoMemory;
  }
  std::string error;
  const int ret =
      read_frame_entry(text, rd.family, rd.typed, values.get(), &error, seen, &ApplyIndex::release_read, this);
  if (ret != 0) {
    // The reader may have filled part of it before failing; the caller must not act on half an
    // entry.
    if (seen) *seen = EntrySeen{};
    if (!rd.typed.any()) return 0;  // only looked at for its shape
    if (ret == kErrNoMemory)
      log_msg(nullptr, kLogError, "Frame entry %zu of stream %zu of the json file %s cannot be read: %s\n", k, stream,
              path_.c_str(), error.c_str());
    else
      log_msg(nullptr, kLogError, "Frame entry %zu of stream %zu of the json file %s does not parse (%s)\n", k, stream,
              path_.c_str(), error.c_str());
    return ret == kErrNoMemory ? ret : kErrInvalidData;
  }
  // Tested even when the caller passed no `op`, so a bad operation fails the run either way.
  if (!values->op.error.empty()) {
    // rfind() at position 0 is a prefix test: an error starting with "has" continues the sentence
    // by itself, others need the lead-in.
    log_msg(nullptr, kLogError, "Frame entry %zu of stream %zu of the json file %s %s%s\n", k, stream, path_.c_str(),
            values->op.error.rfind("has", 0) == 0 ? "" : "cannot be applied: ", values->op.error.c_str());
    return kErrInvalidData;
  }
  if (op) *op = values->op;
  for (int f = 0; f < FEAT_COUNT; ++f) {
    if (!rd.typed.has(f)) continue;
    const ReadIssues& is = values->issues[static_cast<size_t>(f)];
    if (is.count) {
      refused_ += is.count;
      log_msg(nullptr, kLogWarning,
              "Frame entry %zu of stream %zu: %u %s value%s at %s (%s); the stream's own %s there\n", k, stream,
              is.count, feature_name(f), is.count == 1 ? " was refused" : "s were refused, the first",
              refusal_position(is).c_str(), refusal_reason(is).c_str(),
              is.count == 1 ? "value is kept" : "values are kept");
    }
    const fv::FeatureValue& v = values->features[static_cast<size_t>(f)];
    // A null slot means nothing to import for that feature.
    pkt.imports[static_cast<size_t>(f)] = std::holds_alternative<std::monostate>(v) ? nullptr : &v;
  }
  // No slot was set in this case, so the values can be freed on return.
  if (!rd.typed.any()) return 0;
  live_[stream].push_back(std::move(values));
  return 0;
}

void ApplyIndex::set_reading(int stream, schema::Family family, FeatureSet typed) {
  if (stream < 0) return;
  const auto s = static_cast<size_t>(stream);
  if (reading_.size() <= s) reading_.resize(s + 1);
  reading_[s] = Reading{true, family, typed};
}

int ApplyIndex::fill_packet(CodedPacket& pkt, EntrySeen* seen, PacketOp* op) {
  pkt.clear_features();
  if (seen) *seen = EntrySeen{};
  if (op) *op = PacketOp{};
  if (pkt.stream_index < 0) return 0;
  const auto s = static_cast<size_t>(pkt.stream_index);
  // Done before the stream is checked, because read_typed() indexes reading_ directly.
  if (reading_.size() <= s) reading_.resize(s + 1);
  const Reading rd = reading_[s];
  if (s >= index_.streams.size()) return 0;
  auto& live = live_[s];
  while (live.size() > holds_[s]) live.pop_front();
  // Advanced before the entry is looked at, so that missing and non-object entries also use up
  // their packet and entry k stays with packet k.
  const size_t k = cursors_[s]++;
  const StreamIndex& st = index_.streams[s];
  if (st.kind != StreamIndex::Kind::Frames || k >= st.entries.size()) return 0;
  if (!st.entries[k].is_object) {
    ++not_objects_;
    return 0;
  }
  // (An entry is read for its packet operation even when none of its
  // features is.)
  if (!rd.typed.any() && !seen && !op) return 0;
  if (!read_entry_text(s, k, st.entries[k])) return kErrInvalidData;
  if (const int ret = read_typed(s, k, entry_text(), pkt, seen, op); ret < 0) return ret;
  unmap();
  // A large entry leaves a large buffer behind; keep at most a chunk.
  if (text_.capacity() > 4 * kChunk) std::vector<char>().swap(text_);
  return 0;
}

ApplyIndex::Ignored ApplyIndex::ignored() const {
  Ignored r;
  r.not_objects = not_objects_;
  r.refused = refused_;
  for (size_t i = 0; i < index_.streams.size(); ++i) {
    const StreamIndex& st = index_.streams[i];
    if (st.kind != StreamIndex::Kind::Frames) continue;
    const size_t taken = i < cursors_.size() ? cursors_[i] : 0;
    // The cursor also counts packets beyond the last entry, so the comparison prevents an unsigned
    // wrap: 10 entries with cursor 7 add 3, with cursor 12 nothing. A non-object entry no packet
    // reached counts here and not in not_objects.
    if (st.entries.size() > taken) r.untaken += st.entries.size() - taken;
  }
  return r;
}

// With a hold of 2, fill_packet() keeps two older entries and adds the new one; this call drops
// the oldest of the three.
void ApplyIndex::packet_done(int stream) {
  if (stream < 0) return;
  const auto s = static_cast<size_t>(stream);
  if (s >= live_.size()) return;
  while (live_[s].size() > holds_[s]) live_[s].pop_front();
}

void ApplyIndex::set_hold(int stream, size_t packets) {
  if (stream < 0) return;
  if (static_cast<size_t>(stream) >= holds_.size()) return;
  holds_[static_cast<size_t>(stream)] = packets;
}

namespace {

std::string count_of(uint64_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

}  // namespace

// For clamped 1, refused 0, untaken 2 and not_objects 1 the line reads "1 value was changed ..., 0
// values were refused ..., 3 frame entries were ignored (2 that no packet took, 1 not an object)".
std::string apply_summary(uint64_t clamped, const ApplyIndex::Ignored& ig) {
  const size_t entries = ig.untaken + ig.not_objects;
  std::string s = count_of(clamped, "value was", "values were") + " changed to fit the bitstream, " +
                  count_of(ig.refused, "value was", "values were") + " refused (the stream's own kept), " +
                  count_of(entries, "frame entry was", "frame entries were") + " ignored";
  if (entries)
    s += " (" + std::to_string(ig.untaken) + " that no packet took, " + std::to_string(ig.not_objects) +
         (ig.not_objects == 1 ? " not an object)" : " not objects)");
  return s + "\n";
}

}  // namespace zarvo
