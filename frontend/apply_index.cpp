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

#ifndef _WIN32
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace zarvo {
namespace {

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
  if (offset > static_cast<uint64_t>(INT64_MAX)) return false;
  return seek64(f, static_cast<int64_t>(offset), SEEK_SET) == 0;
}

}  // namespace

ApplyIndex::~ApplyIndex() {
  live_.clear();
  unmap();
  if (tok_) json_tokener_free(tok_);
  if (file_) std::fclose(file_);
}

ApplyIndex::ApplyIndex(ApplyIndex&& o) noexcept { *this = std::move(o); }

ApplyIndex& ApplyIndex::operator=(ApplyIndex&& o) noexcept {
  if (this == &o) return *this;
  std::swap(path_, o.path_);
  std::swap(file_, o.file_);
  std::swap(index_, o.index_);
  std::swap(cursors_, o.cursors_);
  std::swap(live_, o.live_);
  std::swap(reading_, o.reading_);
  std::swap(whole_live_, o.whole_live_);
  std::swap(whole_cursors_, o.whole_cursors_);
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
  std::swap(tok_, o.tok_);
  std::swap(whole_, o.whole_);
  return *this;
}

int ApplyIndex::load(const std::string& path, std::string* parse_error) {
  path_ = path;
  file_ = std::fopen(path.c_str(), "rb");
  if (!file_) return AVERROR(errno ? errno : ENOENT);
  // Entries are read back by offset, which needs a file that can seek; a
  // pipe is read whole as before, from the stream already open (opening a
  // named pipe again would wait for a writer that has gone).
  if (seek64(file_, 0, SEEK_END) != 0 || seek64(file_, 0, SEEK_SET) != 0) {
    std::clearerr(file_);
    whole_.emplace();
    const int ret = whole_->load(file_, path, parse_error);
    std::fclose(file_);
    file_ = nullptr;
    return ret;
  }
  int read_error = 0;
  index_ = scan_document(file_, &read_error);
  if (read_error < 0) return read_error;
  switch (index_.result) {
    case DocumentIndex::Result::Ok:
      break;
    case DocumentIndex::Result::Unmodeled:
      // A scalar root: json-c decides (a null root does not parse, any other
      // scalar is a document without entries).
      std::fclose(file_);
      file_ = nullptr;
      index_ = DocumentIndex{};
      whole_.emplace();
      return whole_->load(path, parse_error);
    case DocumentIndex::Result::Invalid: {
      const int ret = describe_error(parse_error);
      if (ret != 0) return ret;
      // json-c takes what the scanner refused: read the document whole.
      av_log(nullptr, AV_LOG_VERBOSE, "The json file %s is read whole\n", path.c_str());
      std::fclose(file_);
      file_ = nullptr;
      index_ = DocumentIndex{};
      whole_.emplace();
      return whole_->load(path, parse_error);
    }
  }
  index_.completed_objects.clear();
  index_.completed_objects.shrink_to_fit();
  if (!index_.root_is_object || !index_.has_streams) index_.streams.clear();
  const size_t n = index_.streams.size();
  cursors_.assign(n, 0);
  live_.clear();
  live_.resize(n);
  holds_.assign(n, 0);
  warn_structure();
  return 0;
}

// json-c's description of the fault: the text goes through json-c's
// tokenizer again, with every frame entry object the scan had completed
// replaced by "{}" (the tokenizer is in the same state after either), so that
// only the structure around the fault is built. kErrInvalidData with the
// description; 0 when json-c takes the text.
int ApplyIndex::describe_error(std::string* parse_error) {
  if (!seek_to(file_, 0)) return AVERROR(errno ? errno : EIO);
  json_tokener* tok = json_tokener_new();
  if (!tok) return kErrNoMemory;
  std::vector<char> buf(kChunk);
  const std::vector<EntryRange>& skip = index_.completed_objects;
  size_t next = 0;
  uint64_t offset = 0;
  json_object* root = nullptr;
  json_tokener_error err = json_tokener_continue;
  auto feed = [&](const char* p, size_t n) {
    while (n > 0 && err == json_tokener_continue && !root) {
      const int part = static_cast<int>(std::min<size_t>(n, INT_MAX));
      root = json_tokener_parse_ex(tok, p, part);
      err = json_tokener_get_error(tok);
      p += part;
      n -= static_cast<size_t>(part);
    }
  };
  bool done = false;
  int ret = 0;
  while (!done && err == json_tokener_continue && !root) {
    const size_t got = std::fread(buf.data(), 1, buf.size(), file_);
    if (got < buf.size()) {
      if (std::ferror(file_)) ret = AVERROR(EIO);
      done = true;
    }
    size_t i = 0;
    while (i < got && err == json_tokener_continue && !root) {
      const uint64_t at = offset + i;
      if (next < skip.size() && at >= skip[next].begin) {
        if (at == skip[next].begin) feed("{}", 2);
        const uint64_t stop = std::min<uint64_t>(skip[next].end, offset + got);
        i = static_cast<size_t>(stop - offset);
        if (stop == skip[next].end) ++next;
        continue;
      }
      size_t upto = got;
      if (next < skip.size() && skip[next].begin < offset + got) upto = static_cast<size_t>(skip[next].begin - offset);
      feed(buf.data() + i, upto - i);
      i = upto;
    }
    offset += got;
  }
  if (ret == 0 && err == json_tokener_continue && !root) {
    // The zero byte that ends the text.
    root = json_tokener_parse_ex(tok, "", 1);
    err = json_tokener_get_error(tok);
  }
  json_tokener_free(tok);
  if (ret < 0) {
    json_object_put(root);
    return ret;
  }
  if (root) {
    json_object_put(root);
    return 0;
  }
  if (parse_error)
    *parse_error = json_tokener_error_desc(err == json_tokener_success ? json_tokener_error_parse_eof : err);
  return kErrInvalidData;
}

void ApplyIndex::warn_structure() const {
  if (!index_.root_is_object) {
    av_log(nullptr, AV_LOG_WARNING,
           "The json file %s does not hold an object at its top level; no feature values are applied\n", path_.c_str());
    return;
  }
  if (!index_.has_streams) {
    av_log(nullptr, AV_LOG_WARNING, "The json file %s has no \"streams\" array; no feature values are applied\n",
           path_.c_str());
    return;
  }
  for (size_t i = 0; i < index_.streams.size(); ++i)
    if (index_.streams[i].kind != StreamIndex::Kind::Frames)
      av_log(nullptr, AV_LOG_WARNING,
             "Stream entry %zu of the json file %s has no \"frames\" array; its packets carry no feature values\n", i,
             path_.c_str());
}

size_t ApplyIndex::stream_count() const { return whole_ ? whole_->stream_count() : index_.streams.size(); }

void ApplyIndex::unmap() {
#ifndef _WIN32
  if (map_) munmap(map_, map_len_);
#endif
  map_ = nullptr;
  map_len_ = map_skip_ = map_released_ = 0;
  mapped_ = false;
}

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
  if (!a->mapped_) return;
  static const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  const size_t upto = (a->map_skip_ + offset) / page * page;
  if (upto <= a->map_released_) return;
  (void)madvise(a->map_ + a->map_released_, upto - a->map_released_, MADV_DONTNEED);
  a->map_released_ = upto;
#else
  (void)self;
  (void)offset;
#endif
}

bool ApplyIndex::read_entry_text(size_t stream, size_t k, const EntryRange& r, bool for_json) {
  unmap();
  const uint64_t len = r.end - r.begin;
  // json-c takes a length of type int.
  if (for_json && len >= static_cast<uint64_t>(INT_MAX)) {
    av_log(nullptr, AV_LOG_ERROR,
           "Frame entry %zu of stream %zu of the json file %s is too large (%llu bytes) for its decoder to read\n", k,
           stream, path_.c_str(), static_cast<unsigned long long>(len));
    return false;
  }
#ifndef _WIN32
  // Entries beyond a chunk are mapped rather than copied.
  if (len > kChunk && len <= SIZE_MAX / 2) {
    static const uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
    const uint64_t base = r.begin / page * page;
    const uint64_t span = r.end - base;
    if (span <= static_cast<uint64_t>(SIZE_MAX) && base <= static_cast<uint64_t>(INT64_MAX)) {
      void* m = mmap(nullptr, static_cast<size_t>(span), PROT_READ, MAP_PRIVATE, fileno(file_), static_cast<off_t>(base));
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
    av_log(nullptr, AV_LOG_ERROR,
           "Frame entry %zu of stream %zu of the json file %s is too large (%llu bytes) for the allocation limit\n", k,
           stream, path_.c_str(), static_cast<unsigned long long>(len));
    return false;
  }
  try {
    text_.resize(static_cast<size_t>(len));
  } catch (const std::bad_alloc&) {
    av_log(nullptr, AV_LOG_ERROR, "Frame entry %zu of stream %zu of the json file %s does not fit in memory\n", k,
           stream, path_.c_str());
    return false;
  }
  if (!seek_to(file_, r.begin) || std::fread(text_.data(), 1, text_.size(), file_) != text_.size()) {
    av_log(nullptr, AV_LOG_ERROR, "Could not read frame entry %zu of stream %zu of the json file %s\n", k, stream,
           path_.c_str());
    return false;
  }
  return true;
}

int ApplyIndex::parse_entry(size_t stream, size_t k, json_object** entry) {
  *entry = nullptr;
  if (!tok_) tok_ = json_tokener_new();
  if (!tok_) return kErrNoMemory;
  json_tokener_reset(tok_);
  const std::string_view text = entry_text();
  json_object* o = json_tokener_parse_ex(tok_, text.data(), static_cast<int>(text.size()));
  if (!o || !json_object_is_type(o, json_type_object)) {
    const json_tokener_error err = json_tokener_get_error(tok_);
    json_object_put(o);
    // The index pass has seen the entry parse: a failure without an error
    // of the text is one of memory.
    if (err == json_tokener_success || err == json_tokener_continue) {
      av_log(nullptr, AV_LOG_ERROR,
             "Frame entry %zu of stream %zu of the json file %s does not fit in memory (%zu bytes of text)\n", k,
             stream, path_.c_str(), text.size());
      return kErrNoMemory;
    }
    av_log(nullptr, AV_LOG_ERROR, "Frame entry %zu of stream %zu of the json file %s does not parse (%s)\n", k,
           stream, path_.c_str(), json_tokener_error_desc(err));
    return kErrInvalidData;
  }
  *entry = o;
  return 0;
}

int ApplyIndex::read_typed(size_t stream, size_t k, std::string_view text, CodedPacket& pkt, EntrySeen* seen) {
  const Reading& rd = reading_[stream];
  std::unique_ptr<EntryValues> values;
  try {
    values = std::make_unique<EntryValues>();
  } catch (const std::bad_alloc&) {
    return kErrNoMemory;
  }
  std::string error;
  const int ret = read_frame_entry(text, rd.family, rd.typed, values.get(), &error, seen, &ApplyIndex::release_read,
                                   this);
  if (ret != 0) {
    if (seen) *seen = EntrySeen{};
    if (!rd.typed) return 0;  // only looked at for its shape: json-c reads it
    if (ret == kErrNoMemory)
      av_log(nullptr, AV_LOG_ERROR, "Frame entry %zu of stream %zu of the json file %s cannot be read: %s\n", k,
             stream, path_.c_str(), error.c_str());
    else
      av_log(nullptr, AV_LOG_ERROR, "Frame entry %zu of stream %zu of the json file %s does not parse (%s)\n", k,
             stream, path_.c_str(), error.c_str());
    return ret == kErrNoMemory ? ret : kErrInvalidData;
  }
  for (int f = 0; f < FEAT_COUNT; ++f) {
    if (!(rd.typed >> f & 1)) continue;
    const ReadIssues& is = values->issues[static_cast<size_t>(f)];
    if (is.count) {
      refused_ += is.count;
      av_log(nullptr, AV_LOG_WARNING, "Frame entry %zu of stream %zu: %u %s value%s at %s (%s); the stream's own %s there\n",
             k, stream, is.count, feature_name(f), is.count == 1 ? " was refused" : "s were refused, the first",
             refusal_position(is).c_str(), refusal_reason(is).c_str(), is.count == 1 ? "value is kept" : "values are kept");
    }
    const fv::FeatureValue& v = values->features[static_cast<size_t>(f)];
    pkt.imports[static_cast<size_t>(f)] = std::holds_alternative<std::monostate>(v) ? nullptr : &v;
  }
  if (!rd.typed) return 0;
  std::deque<Held>& held = whole_ ? whole_live_[stream] : live_[stream];
  held.push_back(Held{nullptr, std::move(values)});
  return 0;
}

void ApplyIndex::set_reading(int stream, schema::Family family, uint32_t typed_mask, bool json) {
  if (stream < 0) return;
  const auto s = static_cast<size_t>(stream);
  if (reading_.size() <= s) reading_.resize(s + 1);
  reading_[s] = Reading{true, family, typed_mask, json};
}

int ApplyIndex::fill_packet(CodedPacket& pkt, EntrySeen* seen) {
  pkt.clear_features();
  if (seen) *seen = EntrySeen{};
  if (pkt.stream_index < 0) return 0;
  const auto s = static_cast<size_t>(pkt.stream_index);
  if (reading_.size() <= s) reading_.resize(s + 1);
  const Reading rd = reading_[s];
  if (whole_) {
    if (whole_live_.size() <= s) whole_live_.resize(s + 1);
    if (whole_cursors_.size() <= s) whole_cursors_.resize(s + 1, 0);
    const size_t k = whole_cursors_[s]++;
    std::deque<Held>& live = whole_live_[s];
    while (live.size() > (s < holds_.size() ? holds_[s] : 0)) live.pop_front();
    json_object* entry = whole_->fill_packet(pkt);
    if (!entry && k < whole_->entry_count(s)) ++not_objects_;
    if (!rd.json) pkt.features.fill(nullptr);
    if (entry && (rd.typed || seen)) {
      // The entry's text as json-c prints it, read like an indexed entry.
      size_t len = 0;
      const char* text = json_object_to_json_string_length(entry, JSON_C_TO_STRING_PLAIN, &len);
      if (!text) return kErrNoMemory;
      return read_typed(s, k, std::string_view(text, len), pkt, seen);
    }
    return 0;
  }
  if (s >= index_.streams.size()) return 0;
  std::deque<Held>& live = live_[s];
  while (live.size() > holds_[s]) live.pop_front();
  const size_t k = cursors_[s]++;
  const StreamIndex& st = index_.streams[s];
  if (st.kind != StreamIndex::Kind::Frames || k >= st.entries.size()) return 0;
  if (!st.entries[k].is_object) {
    ++not_objects_;
    return 0;
  }
  if (!rd.typed && !rd.json && !seen) return 0;
  if (!read_entry_text(s, k, st.entries[k], rd.json)) return kErrInvalidData;
  if (rd.typed || seen) {
    if (const int ret = read_typed(s, k, entry_text(), pkt, seen); ret < 0) return ret;
  }
  if (rd.json) {
    json_object* entry = nullptr;
    if (const int ret = parse_entry(s, k, &entry); ret < 0) return ret;
    for (int f = 0; f < FEAT_COUNT; ++f) {
      json_object* value = nullptr;
      // A JSON null comes back as a null value: the slot stays empty.
      if (json_object_object_get_ex(entry, feature_name(f), &value)) pkt.features[f] = value;
    }
    if (rd.typed && !live.empty() && live.back().values && !live.back().json)
      live.back().json.reset(entry);
    else
      live.push_back(Held{JsonPtr(entry), nullptr});
  }
  unmap();
  // A large entry leaves a large buffer behind; keep at most a chunk.
  if (text_.capacity() > 4 * kChunk) std::vector<char>().swap(text_);
  return 0;
}

ApplyIndex::Ignored ApplyIndex::ignored() const {
  Ignored r;
  r.not_objects = not_objects_;
  r.refused = refused_;
  if (whole_) {
    for (size_t i = 0; i < whole_->stream_count(); ++i) {
      const size_t taken = i < whole_cursors_.size() ? whole_cursors_[i] : 0;
      const size_t n = whole_->entry_count(i);
      if (n > taken) r.untaken += n - taken;
    }
    return r;
  }
  for (size_t i = 0; i < index_.streams.size(); ++i) {
    const StreamIndex& st = index_.streams[i];
    if (st.kind != StreamIndex::Kind::Frames) continue;
    const size_t taken = i < cursors_.size() ? cursors_[i] : 0;
    if (st.entries.size() > taken) r.untaken += st.entries.size() - taken;
  }
  return r;
}

void ApplyIndex::packet_done(int stream) {
  if (stream < 0) return;
  const auto s = static_cast<size_t>(stream);
  std::vector<std::deque<Held>>& lives = whole_ ? whole_live_ : live_;
  if (s >= lives.size()) return;
  const size_t hold = s < holds_.size() ? holds_[s] : 0;
  while (lives[s].size() > hold) lives[s].pop_front();
}

void ApplyIndex::set_hold(int stream, size_t packets) {
  if (stream < 0) return;
  if (whole_ && holds_.size() <= static_cast<size_t>(stream)) holds_.resize(static_cast<size_t>(stream) + 1, 0);
  if (static_cast<size_t>(stream) >= holds_.size()) return;
  holds_[static_cast<size_t>(stream)] = packets;
}

namespace {

std::string count_of(uint64_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

}  // namespace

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
