// The apply document read entry by entry: the file is scanned once (validated
// and indexed, frontend/json_scan.h; a pipe is first spooled to a temporary
// file) and each frame entry is read only when its packet comes, then
// released, so memory does not grow with the size of the document.
//
// Lookup: stream entry s, frame entry k for the k-th packet of stream s, the
// members named after
// features; missing streams, missing entries, entries that are not objects
// and null members give empty slots. Documents whose root is not an object
// and stream entries without a "frames" array are warned about and treated as
// having no entries.
#pragma once
#include <cstdint>
#include <cstdio>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "codec/glitch/schema.h"
#include "codec/packet.h"
#include "frontend/document_reader.h"
#include "frontend/json_scan.h"

namespace zarvo {

class ApplyIndex {
 public:
  ApplyIndex() = default;
  ~ApplyIndex();
  ApplyIndex(ApplyIndex&& o) noexcept;
  ApplyIndex& operator=(ApplyIndex&& o) noexcept;

  // Opens, validates and indexes `path`. 0 on success; a negative error when
  // the file cannot be opened, read or spooled (the caller logs "Could not
  // open json file"); kErrInvalidData when it is not valid JSON (json-c's
  // description of the fault in *parse_error), has a null root or text after
  // the root value (the description names its byte offset).
  [[nodiscard]] int load(const std::string& path, std::string* parse_error);

  size_t stream_count() const;
  // Fills the packet's slots from the next frame entry of its stream and
  // advances that stream's cursor; clears the slots first. The entry's
  // objects stay alive until packet_done() for that stream (and, for a
  // stream given a hold, for that many more packets). With `seen`, what the
  // entry shows of its stream goes there (nothing when there is no entry).
  // 0, or a negative error (logged) when the entry could not be read (the
  // run cannot do what the document asks).
  // With `op`, the entry's packet operation ("drop", "repeat") goes there; a
  // value that is neither fails (logged, naming the entry).
  [[nodiscard]] int fill_packet(CodedPacket& pkt, EntrySeen* seen = nullptr, PacketOp* op = nullptr);
  // The packet last filled for stream `stream` has been decoded: its entry is
  // released unless the stream's hold keeps it.
  void packet_done(int stream);
  // Keeps the entries of the last `packets` packets of `stream` alive after
  // their packets (for decoders that read imported objects of earlier
  // packets).
  void set_hold(int stream, size_t packets);

  // How the entries of `stream` are read: the features of `typed` into
  // typed values of `family`'s schema (CodedPacket::imports). The packets of
  // streams never set carry no values (their entries are still counted and,
  // with a shape check, looked at).
  void set_reading(int stream, schema::Family family, FeatureSet typed);

  // True when the document came through a pipe and was spooled to a
  // temporary file to be indexed.
  bool spooled() const { return spooled_; }

  // What the run did not take from the document, for the apply summary.
  struct Ignored {
    size_t untaken = 0;      // frame entries no packet took (more entries than packets, streams not decoded)
    size_t not_objects = 0;  // frame entries that are not objects
    uint64_t refused = 0;    // values of the wrong type or shape (the stream's kept)
  };
  Ignored ignored() const;

 private:
  void warn_structure() const;
  bool read_entry_text(size_t stream, size_t k, const EntryRange& r);
  struct Reading {
    bool set = false;
    schema::Family family = schema::Family::Mpeg12;
    FeatureSet typed;
  };
  // Reads the typed values of `text` for `stream`'s packet into a new held
  // entry (and what the entry shows into *seen); warns about the values the
  // reader refused. 0 or a negative error (logged).
  [[nodiscard]] int read_typed(size_t stream, size_t k, std::string_view text, CodedPacket& pkt, EntrySeen* seen,
                               PacketOp* op);
  // The text of the entry last read (mapped or in text_).
  std::string_view entry_text() const;
  void unmap();

  std::string path_;
  std::FILE* file_ = nullptr;
  DocumentIndex index_;
  std::vector<size_t> cursors_;
  std::vector<std::deque<std::unique_ptr<EntryValues>>> live_;
  std::vector<Reading> reading_;
  std::vector<size_t> holds_;
  std::vector<char> text_;
  // The entry's bytes mapped from the file (POSIX): read once, the pages
  // behind the reader are dropped, so that an entry of any size is not held
  // in memory.
  char* map_ = nullptr;
  size_t map_len_ = 0;
  size_t map_skip_ = 0;      // bytes of the mapping before the entry (page alignment)
  size_t map_released_ = 0;  // bytes of the mapping dropped from memory
  size_t entry_len_ = 0;
  bool mapped_ = false;
  size_t not_objects_ = 0;
  uint64_t refused_ = 0;
  static void release_read(void* self, size_t offset);
  bool spooled_ = false;
};

// The apply summary's second line (after the packets changed): the values
// the decoders clamped to fit the syntax (`clamped`), the values refused and
// the frame entries ignored.
std::string apply_summary(uint64_t clamped, const ApplyIndex::Ignored& ignored);

}  // namespace zarvo
