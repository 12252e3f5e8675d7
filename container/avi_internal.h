// AVI reader internals, shared by the header, index and packet files.
//
// The reader registers with the linked output rewriter every container field
// that a change of packet length would make wrong: the sizes of the RIFF
// chunks and of the lists and chunks around the packet data, the offsets and
// sizes of index entries (idx1, OpenDML 'ix##' and the 64-bit offsets of the
// 'indx' super indexes), and an alignment record after every chunk whose pad
// byte may have to appear or disappear. With no rewriter linked nothing is
// registered.
#pragma once
#include <cstdint>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "codec/codec_tags.h"
#include "container/format.h"

namespace zarvo {

// One index entry: a stream chunk in the file.
struct AviIndexEntry {
  int64_t pos;    // offset of the chunk header ("##xx" tag)
  uint32_t size;  // data bytes
  bool key;
  int64_t ts;  // timestamp in the stream's time base (start of the chunk)
};

struct AviStream {
  InputStream* st = nullptr;
  uint32_t handler = 0;      // strh fccHandler
  uint32_t scale = 0;        // strh dwScale
  uint32_t rate = 0;         // strh dwRate
  uint32_t start = 0;        // strh dwStart
  uint32_t sample_size = 0;  // strh dwSampleSize: bytes per sample, 0 = one chunk per sample
  int block_align = 0;       // WAVEFORMATEX nBlockAlign
  bool has_strf = false;
  std::vector<AviIndexEntry> index;
  size_t next_entry = 0;        // non-interleaved reading: next entry to return
  int64_t frame_offset = 0;     // interleaved reading: timestamp of the next chunk
  int64_t length_counter = -1;  // rewriter counter of strh dwLength, -1: none
};

// Where the index entries of one stream chunk lie, for packet operations.
struct AviChunkRefs {
  int64_t idx1_entry = -1;  // file offset of its 'idx1' entry
  size_t idx1_offset = 0;   // the rewriter fixup of that entry's offset field
  int64_t ix_entry = -1;    // file offset of its OpenDML standard index entry
  size_t ix_offset = 0;     // the rewriter fixup of that entry's offset field
  int ix_group = -1;        // its standard index (AviDemuxer::ix_groups_)
};

// The count fields of one OpenDML standard index: its nEntriesInUse and the
// dwDuration of the super index entry that points at it (rewriter counters).
struct AviIxGroup {
  int64_t entries = -1;
  int64_t duration = -1;
};

class AviDemuxer : public Demuxer {
 public:
  [[nodiscard]] int read_header(InputContext& s) override;
  [[nodiscard]] int read_packet(InputContext& s, CodedPacket& pkt) override;
  // Drop: the chunk, its index entries and one picture of the frame counts
  // go. Repeat: copies of the chunk follow it, each with its own entries in
  // 'idx1' and the OpenDML standard index, and the counts grow (avi_edit.cpp).
  [[nodiscard]] int edit_packet(InputContext& s, const PacketEdit& e) override;

 private:
  // Header (avi.cpp).
  [[nodiscard]] int walk_header(InputContext& s);
  [[nodiscard]] int read_strh(InputContext& s, uint32_t size);
  [[nodiscard]] int read_strf(InputContext& s, int64_t chunk_pos, uint32_t size);
  void finish_streams(InputContext& s);

  // Indexes (avi_index.cpp).
  [[nodiscard]] int read_odml_index(InputContext& s, int stream, int64_t data_pos, uint32_t size, int depth);
  // With `use_entries` false the entries are registered with the rewriter
  // only (a file whose OpenDML index is read keeps an 'idx1' for old readers).
  void load_idx1(InputContext& s, bool use_entries);
  [[nodiscard]] int read_idx1(InputContext& s, int64_t data_pos, uint32_t size, bool use_entries);
  // The idx1 offset base `guess`, or another one under which the entry (tag,
  // stored offset, size) names its chunk when `guess` does not.
  int64_t verified_idx1_base(InputContext& s, uint32_t tag, uint32_t off, uint32_t len, int64_t guess);
  void register_later_riffs(InputContext& s);
  void register_avix(InputContext& s, int64_t size_pos, uint32_t size);
  void choose_reading_mode(InputContext& s);
  void compute_index_timestamps();

  // Packets (avi_read.cpp).
  [[nodiscard]] int read_interleaved(InputContext& s, CodedPacket& pkt);
  [[nodiscard]] int read_non_interleaved(InputContext& s, CodedPacket& pkt);
  [[nodiscard]] int read_chunk_data(InputContext& s, CodedPacket& pkt, int stream, int64_t data_pos, uint32_t size);
  bool lookup_key(int stream, int64_t chunk_pos) const;

 public:
  // Registration helpers, deduplicated by position so that a chunk described
  // twice (two indexes, an index and the scan) is registered once.
  void reg_size(InputContext& s, int64_t field_pos, int64_t value, int64_t start, int64_t length);
  void reg_padding(InputContext& s, int64_t pos, uint32_t size);
  // Size field and alignment record of a chunk whose header is at
  // `chunk_pos`, once per chunk; `header_read`: the caller has just read that
  // header and its size field holds `size`.
  // `packet_list`: a 'movi' or 'rec ' list, see kListTail.
  void reg_chunk(InputContext& s, int64_t chunk_pos, uint32_t size, bool header_read = false, bool packet_list = false);
  // Reads n bytes at pos and returns to the current position.
  bool peek(InputContext& s, int64_t pos, uint8_t* buf, int n);
  // Whether [pos, pos + len) lies inside the input.
  bool inside(int64_t pos, int64_t len) const { return pos >= 0 && len >= 0 && pos + len <= file_size_; }

  std::vector<AviStream> streams_;
  // Packet operations: index entries by chunk header offset, the standard
  // indexes' counts, and the counters of avih dwTotalFrames and dmlh
  // dwTotalFrames (both count the pictures of the first video stream; avih
  // those of the first RIFF chunk only).
  std::unordered_map<int64_t, AviChunkRefs> refs_;
  std::vector<AviIxGroup> ix_groups_;
  int64_t avih_frames_ = -1;
  int64_t dmlh_frames_ = -1;
  int64_t super_duration_ = -1;    // the counter of the super index entry being followed
  int64_t largest_riff_ = 0;       // size of the file's largest RIFF chunk
  int64_t added_ = 0;              // bytes packet operations added so far
  int64_t file_size_ = INT64_MAX;  // INT64_MAX when unknown
  bool seekable_ = false;
  int64_t riff_end_ = 0;
  int64_t movi_pos_ = -1;  // offset of the 'movi' list type
  int64_t movi_end_ = 0;
  uint32_t avih_flags_ = 0;
  bool odml_loaded_ = false;
  bool non_interleaved_ = false;
  int64_t cur_pos_ = 0;  // interleaved reading: next chunk header to look at

 private:
  int resync(InputContext& s, int64_t from);
  std::unordered_set<int64_t> padded_;  // positions of alignment records
  std::unordered_set<int64_t> chunks_;  // chunk headers whose size field is registered
  std::unordered_set<int64_t> riffs_;   // AVIX RIFF size fields registered
  // OpenDML super index traversal: the chain being read, the 'ix##' chunks
  // already read, the super index fields registered.
  std::vector<int64_t> odml_stack_;
  std::unordered_set<int64_t> odml_done_;
  std::unordered_set<int64_t> odml_fields_;
  bool odml_refused_ = false;
};

// Size ranges of the lists and RIFF chunks that hold packets extend one byte
// past their last byte. The alignment record after the last chunk of a list
// sits at the list's end; when that chunk's size turns odd, the pad byte
// written there belongs inside the list (and inside the RIFF chunk), and an
// alignment record only counts for a range whose end it does not pass. No
// packet data starts at a list's end (a chunk header always comes first), so
// the extra byte changes nothing else.
inline constexpr int64_t kListTail = 1;

// Codecs whose pictures may be stored out of presentation order.
bool avi_codec_may_reorder(CodecID id);

// Four-character code helpers.
inline bool is_digit(unsigned c) { return c >= '0' && c <= '9'; }
// Stream number of a stream chunk tag ("01wb" -> 1), or -1.
inline int tag_stream(uint32_t tag) {
  const unsigned a = tag & 0xff, b = (tag >> 8) & 0xff;
  if (!is_digit(a) || !is_digit(b)) return -1;
  return static_cast<int>((a - '0') * 10 + (b - '0'));
}

}  // namespace zarvo
