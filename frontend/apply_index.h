// The apply document read entry by entry: the file is scanned once (validated
// and indexed, frontend/json_scan.h) and each frame entry is parsed by json-c
// only when its packet comes, then released, so memory does not grow with the
// size of the document.
//
// Lookup is that of the whole-document reader (ApplyDocument): stream entry
// s, frame entry k for the k-th packet of stream s, the members named after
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

#include "codec/glitch/json.h"
#include "codec/glitch/schema.h"
#include "codec/packet.h"
#include "frontend/document.h"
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
  // the file cannot be opened or read (the caller logs "Could not open json
  // file"); kErrInvalidData when it is not valid JSON, with json-c's
  // description of the fault in *parse_error.
  [[nodiscard]] int load(const std::string& path, std::string* parse_error);

  size_t stream_count() const;
  // Fills the packet's slots from the next frame entry of its stream and
  // advances that stream's cursor; clears the slots first. The entry's
  // objects stay alive until packet_done() for that stream (and, for a
  // stream given a hold, for that many more packets).
  void fill_packet(CodedPacket& pkt);
  // The packet last filled for stream `stream` has been decoded: its entry is
  // released unless the stream's hold keeps it.
  void packet_done(int stream);
  // Keeps the entries of the last `packets` packets of `stream` alive after
  // their packets (for decoders that read imported objects of earlier
  // packets).
  void set_hold(int stream, size_t packets);

  // How the entries of `stream` are read: the features of `typed_mask` into
  // typed values of `family`'s schema (CodedPacket::imports), and, when
  // `json` is set, every feature as json-c objects (CodedPacket::features)
  // as well. Streams never set are read as json-c objects only.
  void set_reading(int stream, schema::Family family, uint32_t typed_mask, bool json);

  // True when the document could not be indexed and was parsed whole.
  bool whole_document() const { return whole_.has_value(); }

 private:
  [[nodiscard]] int describe_error(std::string* parse_error);
  void warn_structure() const;
  bool read_entry_text(size_t stream, size_t k, const EntryRange& r);
  json_object* parse_entry(size_t stream, size_t k);
  struct Reading {
    bool set = false;
    schema::Family family = schema::Family::Mpeg12;
    uint32_t typed = 0;
    bool json = true;
  };
  // Reads the typed values of `text` for `stream`'s packet into a new held
  // entry; warns about the values the reader refused.
  void read_typed(size_t stream, size_t k, std::string_view text, CodedPacket& pkt);
  struct Held {
    JsonPtr json;
    std::unique_ptr<EntryValues> values;
  };

  std::string path_;
  std::FILE* file_ = nullptr;
  DocumentIndex index_;
  std::vector<size_t> cursors_;
  std::vector<std::deque<Held>> live_;
  std::vector<Reading> reading_;
  std::vector<size_t> holds_;
  std::vector<char> text_;
  json_tokener* tok_ = nullptr;
  std::optional<ApplyDocument> whole_;  // documents the scanner leaves to json-c
  std::vector<std::deque<Held>> whole_live_;
  std::vector<size_t> whole_cursors_;  // typed values read from the whole document's entries
};

}  // namespace zarvo
