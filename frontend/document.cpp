#include "frontend/document.h"

#include <cerrno>

#include "codec/glitch/features.h"
#include "frontend/document_writer.h"
#include "frontend/export_stream.h"
#include "frontend/json_adapter.h"
#include "util/error.h"

namespace zarvo {

std::string document_file_name(std::string_view name) {
  size_t start = 0;
  const size_t slash = name.rfind('/');
  const size_t backslash = name.rfind('\\');
  const size_t colon = name.find(':');
  for (size_t p : {slash, backslash, colon})
    if (p != std::string_view::npos && p + 1 > start) start = p + 1;
  return std::string(name.substr(start));
}

ExportDocument::ExportDocument(std::string_view input_name, bool test_mode) : root_(json_object_new_object()) {
  if (!test_mode) json_object_object_add(root_.get(), "quil_version", json_object_new_string(kQuilVersion));
  const std::string base = document_file_name(input_name);
  json_object_object_add(root_.get(), "filename",
                         json_object_new_string_len(base.data(), static_cast<int>(base.size())));
  streams_ = json_object_new_array();
  json_object_object_add(root_.get(), "streams", streams_);
}

ExportDocument::~ExportDocument() = default;
ExportDocument::ExportDocument(ExportDocument&&) noexcept = default;
ExportDocument& ExportDocument::operator=(ExportDocument&&) noexcept = default;

int ExportDocument::stream_to(std::FILE* f) {
  stream_ = std::make_unique<ExportStream>(f);
  std::vector<ExportStream::RootMember> members;
  json_object_object_foreach(root_.get(), key, value) {
    if (json_object_is_type(value, json_type_string))
      members.push_back({key, std::string(json_object_get_string(value), json_object_get_string_len(value))});
  }
  return stream_->begin(members);
}

int ExportDocument::write_error() const { return stream_ ? stream_->error() : 0; }

void ExportDocument::close_stream(size_t index) {
  if (stream_) stream_->close_stream(index);
}

json_object* ExportDocument::add_stream(size_t index) {
  if (stream_) {
    stream_->add_stream(index);
    return nullptr;
  }
  json_object* entry = json_object_new_object();
  json_object* frames = json_object_new_array();
  json_object_object_add(entry, "frames", frames);
  json_object_array_put_idx(streams_, index, entry);
  if (frames_.size() <= index) frames_.resize(index + 1, nullptr);
  frames_[index] = frames;
  return frames;
}

void ExportDocument::set_family(size_t index, schema::Family family) {
  if (families_.size() <= index) families_.resize(index + 1, schema::Family::Mpeg12);
  families_[index] = family;
}

void ExportDocument::add_frame(size_t index, AVFrame& frame) {
  if ((stream_ && !stream_->accepts(index)) || (!stream_ && (index >= frames_.size() || !frames_[index]))) {
    // No entry for the stream: the decoder's objects are still released.
    for (auto& slot : frame.features) {
      json_object_put(slot);
      slot = nullptr;
    }
    for (auto& v : frame.values) v.reset();
    return;
  }
  const schema::Family family = index < families_.size() ? families_[index] : schema::Family::Mpeg12;
  bool json_slots = false;
  for (json_object* slot : frame.features) json_slots = json_slots || slot;
  if (stream_ && !json_slots) {
    // Typed values only: printed straight into the document's text.
    if (!writer_) writer_ = std::make_unique<DocumentWriter>();
    std::array<const fv::FeatureValue*, FEAT_COUNT> values{};
    for (int f = 0; f < FEAT_COUNT; ++f) values[static_cast<size_t>(f)] = frame.values[static_cast<size_t>(f)].get();
    writer_->clear();
    writer_->frame_entry(frame.pts, frame.pkt_dts, values, family, 4);
    stream_->add_frame_text(index, writer_->text());
    for (auto& v : frame.values) v.reset();
    return;
  }
  json_object* entry = json_object_new_object();
  json_object_object_add(entry, "pts", json_object_new_int64(frame.pts));
  json_object_object_add(entry, "dts", json_object_new_int64(frame.pkt_dts));
  for (int f = 0; f < FEAT_COUNT; ++f) {
    json_object* value = frame.features[f];
    if (!value && frame.values[static_cast<size_t>(f)])
      value = to_json(*frame.values[static_cast<size_t>(f)], family, static_cast<FeatureId>(f));
    if (value) json_object_object_add(entry, feature_name(f), value);
    frame.features[f] = nullptr;
    frame.values[static_cast<size_t>(f)].reset();
  }
  if (stream_)
    stream_->add_frame(index, entry);
  else
    json_object_array_add(frames_[index], entry);
}

std::string ExportDocument::to_string() const {
  return json_object_to_json_string_ext(root_.get(), JSON_C_TO_STRING_PRETTY);
}

int ExportDocument::write(std::FILE* f) {
  if (stream_) return stream_->finish();
  const std::string text = to_string();
  if (std::fwrite(text.data(), 1, text.size(), f) != text.size() || std::fputc('\n', f) == EOF)
    return AVERROR(errno ? errno : EIO);
  return 0;
}

}  // namespace zarvo
