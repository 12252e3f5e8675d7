// The `mjpeg` decoder: JPEG / Motion JPEG (ITU-T T.81 | ISO/IEC 10918-1
// interchange format with Huffman coding; lossless T.81 Annex H, JPEG-LS
// ITU-T T.87, arithmetic-coded and differential frames are copied through).
//
// It parses one packet holding one picture (or the two fields of an
// interlaced picture) and, with the output flag, re-writes it while it
// parses: every marker it handles is written again with the segment bytes
// its handler read; entropy-coded data is re-written bit for bit and then
// byte-stuffed again (T.81 F.1.2.3). Bytes it does not parse (before SOI,
// fill bytes and junk between segments, after EOI, the rest of a packet
// whose data is damaged) are carried over in place, so a packet is always
// re-written whole. Pixels are never reconstructed.
//
// Features: q_dct and q_dc on sequential scans and progressive DC scans,
// dqt on DQT segments, dht on DHT segments; "info" is never recorded.
#pragma once
#include <cstdint>
#include <memory>
#include <vector>

#include "codec/codec.h"
#include "codec/glitch/bitreader.h"
#include "codec/glitch/transplicate.h"
#include "codec/glitch/values.h"
#include "codec/jpeg/huffman.h"

namespace zarvo::jpeg {

struct Component {
  int id = 0;
  int h = 1, v = 1;  // sampling factors
  int tq = 0;        // quantisation table
};

// One component of the scan being decoded.
struct ScanComponent {
  int index = 0;  // into the frame's components
  int td = 0, ta = 0;
  int h = 1, v = 1;  // blocks per MCU (1 x 1 in a non-interleaved scan)
  int dc_pred = 0;
};

// The kinds of scan whose blocks carry q_dct / q_dc values; the MCU loops
// are specialised for each (mcu.cpp).
enum class ScanMode : uint8_t {
  kSequential,  // DC and AC of every block (T.81 F.2.2)
  kDcFirst,     // first DC scan of a progressive frame (T.81 G.1.2.1)
  kDcRefine,    // DC successive approximation refinement (T.81 G.1.2.1)
};

class MjpegDecoder final : public Decoder {
 public:
  MjpegDecoder();
  [[nodiscard]] int init(DecoderContext& ctx) override;
  [[nodiscard]] int decode(DecoderContext& ctx, const CodedPacket& pkt) override;

 private:
  // ---- marker layer: the marker loop, damaged segments and the end of a
  // picture (decoder.cpp); the segment handlers and scan stuffing
  // (markers.cpp) ----
  [[nodiscard]] int decode_packet(const CodedPacket& pkt);
  [[nodiscard]] int handle_sof(BitReader& gb, int marker);
  void handle_app(BitReader& gb, int marker);
  void handle_com(BitReader& gb);
  [[nodiscard]] int handle_dri(BitReader& gb);
  void handle_lse(BitReader& gb);
  void stuff_scan(int from_byte);
  // Appends input bytes to the re-written packet as they are.
  void copy_verbatim(const uint8_t* from, const uint8_t* to);
  // Reads (and so copies) the segment of a marker that has no handler.
  void copy_segment(BitReader& gb, const uint8_t* p, const uint8_t* end);
  // The frame header of a process whose scans are carried over unread
  // (arithmetic coding, differential frames): warns once per stream.
  void warn_carried(int marker);
  // EOI, or the end of the data (emulated); `rest` is where the bytes after
  // the picture start (carried over as they are).
  [[nodiscard]] int end_of_picture(bool emulated, bool* done, const uint8_t* rest);
  // Outputs the frame of this packet; the input bytes from `rest` to the end
  // of the packet are appended to the re-written packet first.
  void output_picture(const uint8_t* rest);
  // A segment that cannot be parsed: the re-write goes back to before its
  // marker at `mark` and the rest of the packet is carried over as it is.
  // Returns the packet size, or `err` when it must end the packet.
  [[nodiscard]] int carry_damaged(const uint8_t* mark, int marker, int err);

  // The packet's imported value of feature f, when it is of type T.
  template <class T>
  const T* imported(int f) const {
    const fv::FeatureValue* v = in_[static_cast<size_t>(f)];
    return v ? std::get_if<T>(v) : nullptr;
  }

  // ---- tables (DHT and the default tables in huffman.cpp, DQT in quant.cpp) ----
  [[nodiscard]] int parse_dht(BitReader& gb);
  [[nodiscard]] int parse_dqt(BitReader& gb);
  void set_default_tables();

  // ---- scans: header, work buffer and restarts (scan.cpp) ----
  // Parses the scan header and the entropy-coded data that starts at
  // `data` (the bytes after the marker); sets *next to the input byte where
  // the scan ends (its terminating marker).
  [[nodiscard]] int decode_sos(BitReader& hdr, const uint8_t* data, const uint8_t* end, const uint8_t** next);
  [[nodiscard]] int decode_scan(BitReader& gb, int ss, int se, int ah, int al);
  bool restart_marker(BitReader& gb);
  // True when bit position `index` lies past the start of a restart marker
  // that the decoder did not stop at.
  bool read_through_restart(uint32_t index) const {
    return rst_cursor_ < rst_in_.size() && index > 8 * rst_in_[rst_cursor_];
  }
  [[nodiscard]] int restart_error(int y, int x);
  void finish_recoded_scan(BitReader& gb, size_t o, int ret);

  // ---- MCU loops (mcu.cpp) ----
  template <ScanMode kMode>
  [[nodiscard]] int decode_mcus(BitReader& gb, int ah, int al);
  template <ScanMode kMode>
  [[nodiscard]] int decode_plain(BitReader& gb);
  template <ScanMode kMode, class Bits>
  [[nodiscard]] int block_plain(Bits& br, const ScanComponent& sc, int y, int x);
  [[nodiscard]] int block_error(int y, int x, int td, int ac_pos);

  // ---- q_dct / q_dc hooks and the scan's values (coef_hooks.cpp) ----
  void open_scan_objects(bool progressive_ac);
  template <ScanMode kMode>
  [[nodiscard]] int block_hooked(BitReader& gb, int k, int y, int x, int b);
  void block_refine(BitReader& gb, int k, int y, int x, int b);
  // Export: the element at (row, col) of plane k of the scan's value
  // (created as zeros), nullptr outside the grid.
  int32_t* put_elem(int k, int row, int col);
  // Import: the element at (row, col) of plane k of the imported scan and
  // its length; nullptr where the document gives none.
  const int32_t* imported_elem(int k, int row, int col, int* len) const;
  // An imported value `v` for one read as `keep`: kNone keeps it; what the
  // format cannot code is clamped with a warning.
  int32_t take_value(int32_t v, int32_t keep, bool dc, bool via_dct, int k, int row, int col, int pos) {
    if (v == fv::kNone) return keep;
    if (v >= -1023 && v <= 1023) [[likely]]
      return v;  // within every precision's range
    return clamp_value(v, dc, via_dct, k, row, col, pos);
  }
  int32_t clamp_value(int32_t v, bool dc, bool via_dct, int k, int row, int col, int pos);

  // ---- re-encoding (recode.cpp) ----
  void write_dc(BitWriter& w, int32_t d, int td);
  void write_block(BitWriter& w, const int16_t* vals, int last, const ScanComponent& sc);
  [[nodiscard]] int recode_scan(BitReader& gb, size_t nbytes, const uint8_t* sos, int sos_len, int ss, int se, int ah,
                                int al, uint8_t* rebuilt);
  void restate_tables(const uint8_t* next, const uint8_t* end, uint8_t rebuilt);
  // Drops the values recorded for a packet that failed (decoder.cpp).
  void release_exports();

  // ---- state ----
  DecoderContext* ctx_ = nullptr;
  Transplicate tp_;
  FeatureFrame picture_;
  ImportedValues in_{};                // the packet's imported values (borrowed)
  int64_t frame_no_ = -1;              // index of the packet being decoded, for messages
  const uint8_t* pkt_data_ = nullptr;  // the packet being decoded
  const uint8_t* pkt_end_ = nullptr;
  int mark_out_ = 0;        // re-written bytes before the current marker
  bool jpeg_seen_ = false;  // an SOI, or a segment that parsed, in this packet

  // Frame header.
  bool got_picture_ = false;
  int bits_ = 8;
  int width_ = 0, height_ = 0;
  int nb_components_ = 0;
  Component comp_[4];
  int hmax_ = 1, vmax_ = 1;
  bool progressive_ = false, lossless_ = false, ls_ = false;
  int carried_ = 0;              // frame header marker of a process whose scans are not parsed, or 0
  bool carried_warned_ = false;  // the warning for such frames was given (once per stream)
  bool interlaced_ = false, bottom_field_ = false;
  int interlace_polarity_ = 0;
  int field_ = 0;  // fields completed in this packet (interlaced)

  int restart_interval_ = 0, restart_count_ = 0;
  int scan_counter_ = 0;  // SOS markers since the last EOI
  int packet_scans_ = 0;  // SOS markers in this packet

  // Scan being decoded.
  int nb_scan_ = 0;
  ScanComponent scomp_[4];
  int mb_width_ = 0, mb_height_ = 0;
  fv::CoefScan* scan_out_ = nullptr;       // export: the scan's value, in picture_.values
  const fv::CoefScan* scan_in_ = nullptr;  // import: the document's scan (borrowed from in_)
  bool exp_dct_ = false, exp_dc_ = false;
  bool imp_dct_ = false, imp_dc_ = false;
  bool app_dct_ = false, app_dc_ = false;
  bool seq_plain_used_ = false;  // import: a plain object served the first scan
  int seq_plain_index_ = -1;     // export: SOS index of the plain object in the slot
  int16_t block_[64] = {};
  // Imported values beyond the format's range in this scan; only the first
  // kClampNamed are logged one by one.
  static constexpr int kClampNamed = 8;
  int clamped_ = 0;
  // Re-coding with rebuilt tables (recode.cpp): pass 0 writes as it reads,
  // pass 1 counts the symbols to be written, pass 2 writes with the rebuilt
  // tables. Table bits are 1 << (4 * class + identifier).
  int pass_ = 0;
  uint8_t missing_ = 0;             // tables that lack a code for a value written
  uint8_t recode_comps_ = 0;        // scan components whose every block is written
  const HuffTable* wr_[2][4] = {};  // tables the scan is written with
  std::unique_ptr<TableRebuild> rebuild_;
  int rebuild_notes_ = 0;

  // Scan work buffer (unstuffed entropy-coded data) and the positions of the
  // restart markers it keeps, with the fill bytes that came before each;
  // output positions of restart markers copied.
  struct RstOut {
    uint32_t pos;   // byte of the marker's 0xFF in the re-written packet
    uint32_t fill;  // fill bytes 0xFF to put before it
  };
  std::unique_ptr<uint8_t[]> work_;
  size_t work_size_ = 0;
  static constexpr size_t kKeptWorkBytes = 4 << 20;  // kept between packets up to this size
  std::vector<uint32_t> rst_in_;
  std::vector<uint32_t> rst_fill_;
  size_t rst_cursor_ = 0;
  std::vector<RstOut> rst_out_;
  int scan_data_start_ = 0;   // writer byte count where entropy-coded data starts
  bool direct_copy_ = false;  // scan bits copied after decoding (nothing re-coded)

  // Tables.
  HuffTable huff_[2][4];
  uint16_t quant_[4][64] = {};
  int qscale_[4] = {};
  int dht_cursor_ = 0;                                              // import: next element of the dht "tables" list
  int64_t dht_frame_[2][4] = {{-1, -1, -1, -1}, {-1, -1, -1, -1}};  // packet that last defined each table
  std::vector<uint8_t> dht_out_;
};

}  // namespace zarvo::jpeg
