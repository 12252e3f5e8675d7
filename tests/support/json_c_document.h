// json-c as the oracle of the apply document's reader, for tests and fuzz
// targets: the whole text parsed by json-c's tokenizer with its default
// flags, as apply documents were read before the indexing reader, with the
// same lookup (stream entry s, frame entry k for the k-th packet of stream s,
// the members named after features) and the same warnings.
#pragma once
#include <json-c/json.h>

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "codec/glitch/features.h"
#include "codec/packet.h"
#include "frontend/document_reader.h"
#include "frontend/document_writer.h"
#include "tests/support/json.h"
#include "util/error.h"
#include "util/log.h"

namespace zarvo::testing_support {

class JsonCDocument {
 public:
  // 0, or kErrInvalidData with json-c's description in *error (a null root,
  // which json-c reports as success without a value, is "unexpected end of
  // data"). The zero byte after the text is part of what json-c is given.
  // *parse_end: where json-c stopped.
  int parse(std::string_view text, const std::string& path, std::string* error, size_t* parse_end = nullptr) {
    const std::string bytes(text);
    json_tokener* tok = json_tokener_new();
    json_object* root = json_tokener_parse_ex(tok, bytes.c_str(), static_cast<int>(bytes.size() + 1));
    const json_tokener_error err = json_tokener_get_error(tok);
    if (parse_end) *parse_end = json_tokener_get_parse_end(tok);
    json_tokener_free(tok);
    if (!root) {
      if (error) *error = json_tokener_error_desc(err == json_tokener_success ? json_tokener_error_parse_eof : err);
      return kErrInvalidData;
    }
    root_.reset(root);
    take_streams(path);
    return 0;
  }

  json_object* root() const { return root_.get(); }
  size_t stream_count() const { return frames_.size(); }

  // Takes the next frame entry of the packet's stream: its members named
  // after features in slots() (null where absent or null), and the typed
  // values the entry reader reads from json-c's print of the entry, for
  // `family` and the features of `typed`, in the packet's imports (held
  // until the next call) and *seen.
  json_object* fill_packet(CodedPacket& pkt, schema::Family family = schema::Family::Mpeg12, FeatureSet typed = {},
                           EntrySeen* seen = nullptr) {
    pkt.clear_features();
    slots_.fill(nullptr);
    values_ = EntryValues{};
    if (seen) *seen = EntrySeen{};
    if (pkt.stream_index < 0) return nullptr;
    const auto s = static_cast<size_t>(pkt.stream_index);
    if (s >= frames_.size()) return nullptr;
    const size_t k = cursors_[s]++;
    json_object* frames = frames_[s];
    if (!frames || k >= json_object_array_length(frames)) return nullptr;
    json_object* entry = json_object_array_get_idx(frames, k);
    if (!json_object_is_type(entry, json_type_object)) return nullptr;
    for (int f = 0; f < FEAT_COUNT; ++f) {
      json_object* value = nullptr;
      if (json_object_object_get_ex(entry, feature_name(f), &value)) slots_[static_cast<size_t>(f)] = value;
    }
    std::string error;
    if (read_frame_entry(json_object_to_json_string_ext(entry, JSON_C_TO_STRING_PLAIN), family, typed, &values_, &error,
                         seen) == 0) {
      for (int f = 0; f < FEAT_COUNT; ++f) {
        const fv::FeatureValue& v = values_.features[static_cast<size_t>(f)];
        if (typed.has(f) && !std::holds_alternative<std::monostate>(v)) pkt.imports[static_cast<size_t>(f)] = &v;
      }
    }
    return entry;
  }
  const std::array<json_object*, FEAT_COUNT>& slots() const { return slots_; }

 private:
  void take_streams(const std::string& path) {
    frames_.clear();
    if (!json_object_is_type(root_.get(), json_type_object)) {
      log_msg(nullptr, kLogWarning,
              "The json file %s does not hold an object at its top level; no feature values are applied\n",
              path.c_str());
      return;
    }
    json_object* streams = nullptr;
    if (!json_object_object_get_ex(root_.get(), "streams", &streams) ||
        !json_object_is_type(streams, json_type_array)) {
      log_msg(nullptr, kLogWarning, "The json file %s has no \"streams\" array; no feature values are applied\n",
              path.c_str());
      return;
    }
    const size_t n = json_object_array_length(streams);
    for (size_t i = 0; i < n; ++i) {
      json_object* entry = json_object_array_get_idx(streams, i);
      json_object* frames = nullptr;
      if (!json_object_is_type(entry, json_type_object) || !json_object_object_get_ex(entry, "frames", &frames) ||
          !json_object_is_type(frames, json_type_array)) {
        log_msg(nullptr, kLogWarning,
                "Stream entry %zu of the json file %s has no \"frames\" array; its packets carry no feature values\n",
                i, path.c_str());
        frames = nullptr;
      }
      frames_.push_back(frames);
    }
    cursors_.assign(frames_.size(), 0);
  }

  JsonPtr root_;
  std::array<json_object*, FEAT_COUNT> slots_{};
  EntryValues values_;
  std::vector<json_object*> frames_;
  std::vector<size_t> cursors_;
};

}  // namespace zarvo::testing_support

namespace zarvo::testing_support {

// The packet's imported values as the document writer prints them, one
// field per feature ("-" where there is none).
inline std::string printed_imports(const CodedPacket& pkt, schema::Family family) {
  std::string s;
  DocumentWriter w;
  for (int f = 0; f < FEAT_COUNT; ++f) {
    const fv::FeatureValue* v = pkt.imports[static_cast<size_t>(f)];
    if (!v) {
      s += "|-";
      continue;
    }
    w.clear();
    w.feature(*v, family, static_cast<FeatureId>(f), 0);
    s += "|";
    s.append(w.text());
  }
  return s;
}

}  // namespace zarvo::testing_support
