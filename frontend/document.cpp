/*
 * Gathers exported frames into one JSON document, in either of two modes. By default each frame's
 * text is kept in memory per stream index, and write() joins it all at the end; after stream_to(),
 * entries go to an ExportStream as they are made and write() merely finishes it. Call stream_to()
 * before adding streams, since anything already held in memory is not carried over. A stream must
 * be added, and its family set, before its frames arrive.
 */
#include "frontend/document.h"

#include <cerrno>

#include "codec/glitch/features.h"
#include "frontend/document_writer.h"
#include "frontend/export_stream.h"
#include "util/error.h"

namespace zarvo {

// Cuts after whichever separator reaches furthest: the last slash, the last backslash or the first
// colon. "C:\clips\a.m2v" has them at 8 and 1, so the name starts at 9 and "a.m2v" remains. A name
// ending in a separator gives an empty string.
std::string document_file_name(std::string_view name) {
  size_t start = 0;
  const size_t slash = name.rfind('/');
  const size_t backslash = name.rfind('\\');
  const size_t colon = name.find(':');
  for (size_t p : {slash, backslash, colon})
    if (p != std::string_view::npos && p + 1 > start) start = p + 1;
  return std::string(name.substr(start));
}

ExportDocument::ExportDocument(std::string_view input_name, bool test_mode)
    : version_(test_mode ? "" : kDocumentVersion), filename_(document_file_name(input_name)) {}

// Defaulted here because unique_ptr needs the complete types of the stream and the writer to
// destroy them.
ExportDocument::~ExportDocument() = default;
ExportDocument::ExportDocument(ExportDocument&&) noexcept = default;
ExportDocument& ExportDocument::operator=(ExportDocument&&) noexcept = default;

// Both modes take their root members from here, so their openings agree. Test mode leaves version_
// empty, which drops the version key.
std::vector<ExportStream::RootMember> ExportDocument::root_members() const {
  std::vector<ExportStream::RootMember> members;
  if (!version_.empty()) members.push_back({"quil_version", version_});
  members.push_back({"filename", filename_});
  return members;
}

int ExportDocument::stream_to(std::FILE* f) {
  stream_ = std::make_unique<ExportStream>(f);
  return stream_->begin(root_members());
}

int ExportDocument::write_error() const { return stream_ ? stream_->error() : 0; }

void ExportDocument::close_stream(size_t index) {
  if (stream_) stream_->close_stream(index);
}

void ExportDocument::add_stream(size_t index) {
  if (stream_) {
    stream_->add_stream(index);
    return;
  }
  // present_ and entries_ grow together, as to_string indexes both by the same number. Adding
  // stream 2 first makes three slots, and 0 and 1 print as null unless added later.
  if (present_.size() <= index) {
    present_.resize(index + 1, false);
    entries_.resize(index + 1);
  }
  present_[index] = true;
}

void ExportDocument::set_family(size_t index, schema::Family family) {
  if (families_.size() <= index) families_.resize(index + 1, schema::Family::Mpeg12);
  families_[index] = family;
}

void ExportDocument::add_frame(size_t index, FeatureFrame& frame) {
  const bool wanted = stream_ ? stream_->accepts(index) : index < present_.size() && present_[index];
  if (wanted) {
    const schema::Family family = index < families_.size() ? families_[index] : schema::Family::Mpeg12;
    if (!writer_) writer_ = std::make_unique<DocumentWriter>();
    std::array<const fv::FeatureValue*, FEAT_COUNT> values{};
    // Borrowed pointers: the frame still owns the values until the reset at the end.
    for (int f = 0; f < FEAT_COUNT; ++f) values[static_cast<size_t>(f)] = frame.values[static_cast<size_t>(f)].get();
    writer_->clear();
    if (stream_) {
      // Printed in pieces of the writer's buffer: an entry of a large
      // picture is never held whole.
      bool begun = false;
      // The first piece opens the entry and later ones extend it.
      auto out = [&](std::string_view text) {
        if (begun) {
          stream_->append_frame_text(index, text);
        } else {
          stream_->add_frame_text(index, text);
          begun = true;
        }
      };
      writer_->set_sink(out);
      writer_->frame_entry(frame.pts, frame.pkt_dts, values, family, 4);
      // Hands over what the writer still holds after its last piece. The sink is then detached,
      // because `out` refers to locals that die with this block.
      out(writer_->text());
      writer_->set_sink(nullptr);
      writer_->clear();
    } else {
      writer_->frame_entry(frame.pts, frame.pkt_dts, values, family, 4);
      entries_[index].emplace_back(writer_->text());
    }
  }
  // Values are released even for a frame that was not wanted, so the caller gets the frame back
  // emptied either way.
  for (auto& v : frame.values) v.reset();
}

std::string ExportDocument::to_string() const {
  // The layout ExportStream writes, built in memory.
  using namespace document_text;
  std::string text = ExportStream::opening(root_members());
  for (size_t i = 0; i < present_.size(); ++i) {
    if (i) text += ",";
    if (!present_[i]) {
      text += kNullStream;
      continue;
    }
    text += kStreamOpen;
    for (size_t k = 0; k < entries_[i].size(); ++k) {
      if (k) text += ",";
      text += kEntryLead;
      text += entries_[i][k];
    }
    text += kStreamClose;
  }
  // write() adds the line break itself.
  text += kRootClose.substr(0, kRootClose.size() - 1);  // without the final line break
  return text;
}

int ExportDocument::write(std::FILE* f) {
  // In stream mode `f` is ignored; the output is the file given to stream_to().
  if (stream_) return stream_->finish();
  const std::string text = to_string();
  if (std::fwrite(text.data(), 1, text.size(), f) != text.size() || std::fputc('\n', f) == EOF)
    return err_from_errno(errno ? errno : EIO);
  return 0;
}

}  // namespace zarvo
