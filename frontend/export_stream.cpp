#include "frontend/export_stream.h"

#include <cerrno>
#include <cstring>

#include "frontend/document_writer.h"
#include "util/error.h"
#include "util/log.h"
#include "util/platform.h"

namespace zarvo {
namespace {

using namespace document_text;

}  // namespace

ExportStream::ExportStream(std::FILE* out) : out_(out) {}

ExportStream::~ExportStream() {
  for (Stream& st : streams_)
    if (st.spool) std::fclose(st.spool);
}

void ExportStream::put(std::string_view s) {
  if (error_ || s.empty()) return;
  if (std::fwrite(s.data(), 1, s.size(), out_) != s.size()) error_ = err_from_errno(errno ? errno : EIO);
}

void ExportStream::put_to(Stream& st, std::string_view s) {
  if (s.empty()) return;
  if (st.spool) {
    if (std::fwrite(s.data(), 1, s.size(), st.spool) == s.size()) {
      st.spooled += s.size();
      return;
    }
    // The spool failed (disk full): what it holds so far is kept, the rest of
    // the stream's entries go to memory. The stream may have taken part of
    // `s` and may have dropped buffered bytes that never reached the file, so
    // its position says nothing: exactly the bytes written before `s` are
    // read back, and if fewer come back, entries are lost and the export
    // fails instead of writing a damaged document.
    log_msg(nullptr, kLogWarning, "Could not write a temporary file; keeping frame entries in memory\n");
    std::string held(st.spooled, '\0');
    (void)std::fflush(st.spool);
    std::clearerr(st.spool);
    const bool read_back =
        std::fseek(st.spool, 0, SEEK_SET) == 0 && std::fread(held.data(), 1, held.size(), st.spool) == held.size();
    if (!read_back && !error_) error_ = err_from_errno(EIO);
    std::fclose(st.spool);
    st.spool = nullptr;
    st.spooled = 0;
    held.reserve(held.size() + s.size());
    st.memory = std::move(held);
  }
  st.memory.append(s);
}

std::string ExportStream::opening(const std::vector<RootMember>& members) {
  std::string text = "{";
  DocumentWriter w;
  for (const RootMember& m : members) {
    w.clear();
    w.string_member(m.key, m.value, 1);
    text.append(w.text());
    text += ",";
  }
  text += "\n  \"streams\":[";
  return text;
}

int ExportStream::begin(const std::vector<RootMember>& members) {
  put(opening(members));
  return error_;
}

void ExportStream::add_stream(size_t index) {
  if (streams_.size() <= index) streams_.resize(index + 1);
  streams_[index].present = true;
}

void ExportStream::open_element(size_t index) {
  if (index > 0) put(",");
  put(streams_[index].present ? kStreamOpen : kNullStream);
}

void ExportStream::close_element(size_t index) {
  if (streams_[index].present) put(kStreamClose);
}

void ExportStream::copy_spool(Stream& st) {
  if (st.spool) {
    std::fflush(st.spool);
    if (std::ferror(st.spool) && !error_) error_ = err_from_errno(EIO);
    std::rewind(st.spool);
    std::vector<char> buf(1 << 16);
    for (;;) {
      const size_t n = std::fread(buf.data(), 1, buf.size(), st.spool);
      if (n) put(std::string_view(buf.data(), n));
      if (n < buf.size()) break;
    }
    if (std::ferror(st.spool) && !error_) error_ = err_from_errno(EIO);
    std::fclose(st.spool);
    st.spool = nullptr;
    st.spooled = 0;
  }
  put(st.memory);
  std::string().swap(st.memory);
}

void ExportStream::close_stream(size_t index) {
  if (index >= streams_.size()) streams_.resize(index + 1);
  streams_[index].closed = true;
  advance();
}

// Writes out every closed stream entry at the front of the array.
void ExportStream::advance() {
  if (finished_) return;
  while (direct_ < 0 && written_ < streams_.size() && streams_[written_].closed) {
    open_element(written_);
    copy_spool(streams_[written_]);
    close_element(written_);
    ++written_;
  }
}

void ExportStream::append_frame_text(size_t index, std::string_view text) {
  if (!accepts(index)) return;
  if (direct_ == static_cast<long>(index))
    put(text);
  else
    put_to(streams_[index], text);
}

void ExportStream::add_frame_text(size_t index, std::string_view text) {
  if (!accepts(index)) return;
  Stream& st = streams_[index];
  if (direct_ < 0 && index == written_) {
    // Every stream entry before this one is complete: this one goes straight
    // to the file, after what it had spooled while it could not.
    open_element(index);
    copy_spool(st);
    direct_ = static_cast<long>(index);
  }
  const std::string_view sep = st.entries ? std::string_view(",") : std::string_view();
  if (direct_ == static_cast<long>(index)) {
    put(sep);
    put(kEntryLead);
    put(text);
  } else {
    if (!st.spool && st.memory.empty() && !st.entries) {
      st.spool = platform_temp_file();
      if (!st.spool && !spool_warned_) {
        spool_warned_ = true;
        log_msg(nullptr, kLogWarning, "Could not create a temporary file; keeping frame entries in memory\n");
      }
    }
    put_to(st, sep);
    put_to(st, kEntryLead);
    put_to(st, text);
  }
  ++st.entries;
}

int ExportStream::finish() {
  if (finished_) return error_;
  if (direct_ >= 0) {
    close_element(static_cast<size_t>(direct_));
    written_ = static_cast<size_t>(direct_) + 1;
    direct_ = -1;
  }
  for (; written_ < streams_.size(); ++written_) {
    open_element(written_);
    copy_spool(streams_[written_]);
    close_element(written_);
  }
  put(kRootClose);
  finished_ = true;
  if (!error_ && std::fflush(out_) != 0) error_ = err_from_errno(errno ? errno : EIO);
  return error_;
}

}  // namespace zarvo
