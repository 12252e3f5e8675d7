#include "frontend/apply_index.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <utility>

#include "codec/glitch/features.h"
#include "util/error.h"
#include "util/log.h"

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

bool ApplyIndex::read_entry_text(size_t stream, size_t k, const EntryRange& r) {
  const uint64_t len = r.end - r.begin;
  if (len >= static_cast<uint64_t>(INT_MAX)) {
    av_log(nullptr, AV_LOG_ERROR,
           "Frame entry %zu of stream %zu of the json file %s is too large; its packet carries no feature values\n", k,
           stream, path_.c_str());
    return false;
  }
  text_.resize(static_cast<size_t>(len));
  if (!seek_to(file_, r.begin) || std::fread(text_.data(), 1, text_.size(), file_) != text_.size()) {
    av_log(nullptr, AV_LOG_ERROR,
           "Could not read frame entry %zu of stream %zu of the json file %s; its packet carries no feature values\n",
           k, stream, path_.c_str());
    return false;
  }
  return true;
}

json_object* ApplyIndex::parse_entry(size_t stream, size_t k) {
  if (!tok_) tok_ = json_tokener_new();
  if (!tok_) return nullptr;
  json_tokener_reset(tok_);
  json_object* o = json_tokener_parse_ex(tok_, text_.data(), static_cast<int>(text_.size()));
  if (!o || !json_object_is_type(o, json_type_object)) {
    const json_tokener_error err = json_tokener_get_error(tok_);
    av_log(nullptr, AV_LOG_ERROR,
           "Frame entry %zu of stream %zu of the json file %s does not parse (%s); its packet carries no feature "
           "values\n",
           k, stream, path_.c_str(), json_tokener_error_desc(err));
    json_object_put(o);
    return nullptr;
  }
  return o;
}

namespace {

// "q_dct[\"data\"][0][3][5]": where the first refused element lies.
std::string position(FeatureId id, const ReadIssues& is) {
  std::string s = feature_name(id);
  if (!is.key.empty()) s += "[\"" + is.key + "\"]";
  for (int i = 0; i < is.depth && i < static_cast<int>(is.at.size()); ++i) s += "[" + std::to_string(is.at[i]) + "]";
  return s;
}

}  // namespace

void ApplyIndex::read_typed(size_t stream, size_t k, std::string_view text, CodedPacket& pkt) {
  const Reading& rd = reading_[stream];
  auto values = std::make_unique<EntryValues>();
  std::string error;
  if (read_frame_entry(text, rd.family, rd.typed, values.get(), &error) != 0) {
    av_log(nullptr, AV_LOG_ERROR,
           "Frame entry %zu of stream %zu of the json file %s does not parse (%s); its packet carries no feature "
           "values\n",
           k, stream, path_.c_str(), error.c_str());
    return;
  }
  for (int f = 0; f < FEAT_COUNT; ++f) {
    if (!(rd.typed >> f & 1)) continue;
    const ReadIssues& is = values->issues[static_cast<size_t>(f)];
    if (is.count)
      av_log(nullptr, AV_LOG_WARNING,
             "Frame entry %zu of stream %zu: %u %s value%s of the wrong type or shape (the first at %s); the "
             "stream's own values are kept there\n",
             k, stream, is.count, feature_name(f), is.count == 1 ? " is" : "s are",
             position(static_cast<FeatureId>(f), is).c_str());
    const fv::FeatureValue& v = values->features[static_cast<size_t>(f)];
    pkt.imports[static_cast<size_t>(f)] = std::holds_alternative<std::monostate>(v) ? nullptr : &v;
  }
  std::deque<Held>& held = whole_ ? whole_live_[stream] : live_[stream];
  held.push_back(Held{nullptr, std::move(values)});
}

void ApplyIndex::set_reading(int stream, schema::Family family, uint32_t typed_mask, bool json) {
  if (stream < 0) return;
  const auto s = static_cast<size_t>(stream);
  if (reading_.size() <= s) reading_.resize(s + 1);
  reading_[s] = Reading{true, family, typed_mask, json};
}

void ApplyIndex::fill_packet(CodedPacket& pkt) {
  pkt.clear_features();
  if (pkt.stream_index < 0) return;
  const auto s = static_cast<size_t>(pkt.stream_index);
  const Reading rd = s < reading_.size() ? reading_[s] : Reading{};
  if (whole_) {
    if (whole_live_.size() <= s) whole_live_.resize(s + 1);
    if (whole_cursors_.size() <= s) whole_cursors_.resize(s + 1, 0);
    const size_t k = whole_cursors_[s]++;
    std::deque<Held>& live = whole_live_[s];
    while (live.size() > (s < holds_.size() ? holds_[s] : 0)) live.pop_front();
    json_object* entry = whole_->fill_packet(pkt);
    if (!rd.json) pkt.features.fill(nullptr);
    if (entry && rd.typed) {
      // The entry's text as json-c prints it, read like an indexed entry.
      size_t len = 0;
      const char* text = json_object_to_json_string_length(entry, JSON_C_TO_STRING_PLAIN, &len);
      if (text) read_typed(s, k, std::string_view(text, len), pkt);
    }
    return;
  }
  if (s >= index_.streams.size()) return;
  std::deque<Held>& live = live_[s];
  while (live.size() > holds_[s]) live.pop_front();
  const size_t k = cursors_[s]++;
  const StreamIndex& st = index_.streams[s];
  if (st.kind != StreamIndex::Kind::Frames || k >= st.entries.size() || !st.entries[k].is_object) return;
  if (!read_entry_text(s, k, st.entries[k])) return;
  if (rd.typed) read_typed(s, k, std::string_view(text_.data(), text_.size()), pkt);
  if (rd.json) {
    json_object* entry = parse_entry(s, k);
    if (entry) {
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
  }
  // A large entry leaves a large buffer behind; keep at most a chunk.
  if (text_.capacity() > 4 * kChunk) std::vector<char>().swap(text_);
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

}  // namespace zarvo
