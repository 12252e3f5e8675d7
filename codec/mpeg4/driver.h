// Frame driver shared by the MPEG-4 Part 2 (ISO/IEC 14496-2) and H.263
// (ITU-T H.263, H.263+) decoders.
//
// The folder's files by prefix: driver* the frame driver (this file);
// mpeg4_* the MPEG-4 picture layer (mpeg4_layer.h) and its tables; h263_* the
// H.263 picture layer (h263_layer.cpp) and its tables; shared_* what both
// layers use: the VLC tables and scans both standards define
// (shared_tables.h), the motion vector code and prediction
// (shared_motion.h) and the mv feature's vector cursor.
//
// The driver owns everything above the picture layer: transplication
// (start, attach, retry state, finish or release), the skip rules, creating
// the picture's info and mv values, the slice loop with resynchronisation,
// and the output order of pictures. A bitstream family plugs in by
// implementing PictureLayer: the picture header, one slice (GOB, video
// packet) of macroblocks, and the header found at a resynchronisation point;
// what only one family has (MPEG-4 stuffing and packed B-frames) sits behind
// the layer's hooks for it.
//
// Export order: the feature values of the k-th decoded picture are handed
// out with the k-th frame that leaves the decoder, whatever picture that
// frame shows; on import the k-th decoded picture takes the k-th entry the
// packets brought (entries of packets whose picture was not decoded move on
// to the next picture). So an exported document lines up with the packets an
// apply run hands its entries to, with B-frame reordering and with packets
// that produce no picture (not-coded VOPs, skipped pictures).
//
// What reaches the output: a picture that is not decoded (not coded, skipped
// by the skip rules, a damaged header) hands over no re-written packet, so
// the packet keeps its input bytes. A resynchronisation search rewinds the
// writer together with the reader, so no bit is written twice; when no further
// slice is found the rest of the data is carried over unchanged, its own
// stuffing included. The data after a picture's last macroblock (stuffing,
// user data, an end code, junk, a picture the slices missed) is carried as
// it is. So damaged, truncated and padded pictures lose nothing.
//
// A picture may be read from data an earlier packet brought (MPEG-4 packed
// B-frames, mpeg4_packed.h): its re-written bits then go back into that
// packet, which the layer hands over (DecoderContext::glitch_earlier).
#pragma once
#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "codec/codec.h"
#include "codec/glitch/bitreader.h"
#include "codec/glitch/features.h"
#include "codec/glitch/import_queue.h"
#include "codec/glitch/transplicate.h"
#include "codec/glitch/values.h"
#include "codec/mpeg4/shared_vector_cursor.h"

namespace zarvo::mpeg4 {

// Macroblock type flags (one set per macroblock); each contributes one
// letter to the macroblock's 10-character info string (info_string()).
inline constexpr uint32_t MB_TYPE_INTRA = 0x1;        // 0: "I"
inline constexpr uint32_t MB_TYPE_16x16 = 0x8;        // 3: "F"
inline constexpr uint32_t MB_TYPE_16x8 = 0x10;        // 3: "H"
inline constexpr uint32_t MB_TYPE_8x8 = 0x40;         // 3: "4"
inline constexpr uint32_t MB_TYPE_INTERLACED = 0x80;  // 8: "i"
inline constexpr uint32_t MB_TYPE_DIRECT2 = 0x100;    // 0: "D"
inline constexpr uint32_t MB_TYPE_ACPRED = 0x200;     // 7: "a"
inline constexpr uint32_t MB_TYPE_GMC = 0x400;        // 4: "G"
inline constexpr uint32_t MB_TYPE_SKIP = 0x800;       // 9: "S"
inline constexpr uint32_t MB_TYPE_P0L0 = 0x1000;
inline constexpr uint32_t MB_TYPE_P1L0 = 0x2000;
inline constexpr uint32_t MB_TYPE_P0L1 = 0x4000;
inline constexpr uint32_t MB_TYPE_P1L1 = 0x8000;
inline constexpr uint32_t MB_TYPE_L0 = MB_TYPE_P0L0 | MB_TYPE_P1L0;  // 5: "f"
inline constexpr uint32_t MB_TYPE_L1 = MB_TYPE_P0L1 | MB_TYPE_P1L1;  // 6: "b"
inline constexpr uint32_t MB_TYPE_L0L1 = MB_TYPE_L0 | MB_TYPE_L1;
inline constexpr uint32_t MB_TYPE_QUANT = 0x10000;  // 2: "q"
inline constexpr uint32_t MB_TYPE_CBP = 0x20000;    // 1: "c"

// Writes the 10-character string of a flag set (plus a terminating zero).
void info_string(uint32_t mb_type, char out[11]);

// Writes the reader's data bits [start, end) to `w` (bits past the data
// are the buffer's zero padding), as a reader with `w` attached would have
// copied them.
void copy_bits(BitWriter& w, const BitReader& data, uint32_t start, uint32_t end);

// Results of PictureLayer::decode_picture_header besides 0 and errors.
inline constexpr int kFrameSkipped = 1;  // the picture is not decoded (e.g. vop_coded = 0)
inline constexpr int kHeaderRetry = 2;   // set-up changed (MPEG-4 workarounds): parse again

struct GlobalMotion;  // shared_motion.h

// Per-stream state shared by the frame driver, the picture layers and the
// motion-vector code (shared_motion.h).
struct StreamState {
  DecoderContext* avctx = nullptr;  // also the log context of messages

  BitReader gb;              // over the current picture data, writer attached while re-writing
  BitReader last_resync_gb;  // where the current slice / GOB / video packet began
  BitWriter last_resync_pb;  // the writer state taken with last_resync_gb
  Transplicate tp;
  // While a slice is parsed with the writer detached (MPEG-4): the reader
  // position up to which its bits are in the writer.
  uint32_t copied_to = 0;

  // Masks, copied from the context at init.
  bool export_info = false, export_mv = false, import_mv = false, apply_mv = false;
  bool export_qdct = false, import_qdct = false, apply_qdct = false;
  bool export_qscale = false, import_qscale = false, apply_qscale = false;
  bool rewrite = false;    // re-write every packet
  bool apply_any = false;  // an apply bit or the rewrite flag (regenerated stuffing)

  // Picture header results.
  PictureType pict_type = PictureType::None;
  int width = 0, height = 0;
  int mb_width = 0, mb_height = 0, mb_num = 0;
  int f_code = 1, b_code = 1;
  // Vector re-coding (MPEG-4): the codes the picture is written with (the
  // header's unless imported vectors need larger ones), the smallest codes
  // that hold the imported vectors seen so far per direction, the writer
  // state just before vop_fcode_forward, and the components clamped beyond
  // the largest code (H.263: beyond the range of its vector mode).
  int out_f_code = 1, out_b_code = 1;
  int mv_need[2] = {1, 1};
  BitWriter fcode_pb;
  bool fcode_pb_valid = false;
  int mv_clamped = 0;
  int mv_unused = 0;  // imported B-VOP vectors of a direction their macroblock does not code
  bool quarter_sample = false;
  bool low_delay = true;  // no reordering delay
  int qscale = 0;

  // Macroblock position and the first macroblock of the current slice.
  int mb_x = 0, mb_y = 0;
  int resync_mb_x = 0, resync_mb_y = 0;

  // The S-VOP's global motion while its macroblocks are decoded (shared_motion.h),
  // or null: the vectors of GMC macroblocks are worked out from it when a
  // neighbour's prediction first reads them.
  const GlobalMotion* gmc = nullptr;

  // Current picture: one flag set per macroblock (mb_width * mb_height).
  std::vector<uint32_t> mb_type;
  // Motion vectors of the current picture for prediction: 4 per macroblock
  // (8x8 luminance blocks in raster order), [x, y] each, index
  // 4 * mb_xy + block. Intra and not-decoded macroblocks hold zeros.
  std::vector<int16_t> motion_val;

  // Feature values of the picture being decoded: the exported "mb_type"
  // grid (owned by the picture's values in the driver), or null; the vector
  // field exported or imported (borrowed from the packet's entry).
  fv::StringGrid* info_mb_type = nullptr;
  VectorCursor mv;
  bool mv_shape_warned = false;  // import found no value somewhere (once per frame)
  // q_dct: the picture's block grid, exported (owned by the picture's values)
  // or imported (the entry's "data", in the text's shape), or null. Plane 0
  // is Y (2x2 blocks per macroblock), planes 1 and 2 Cb and Cr (one each).
  fv::IntGrid* qdct = nullptr;
  const fv::IntGrid* in_qdct = nullptr;
  // qscale: exported or imported. "slice" holds the picture's quantiser, then
  // that of every video packet / GOB header that codes one; "mb" the
  // quantiser of every macroblock that changes it. qs_slice counts the
  // "slice" entries recorded or consumed, qs_mb the "mb" entries recorded;
  // the layers reset both when a picture's slices start.
  fv::QscaleValue* qs = nullptr;
  const fv::QscaleValue* in_qs = nullptr;
  int qs_slice = 0;
  int qs_mb = 0;

  // Pictures held: reference pictures decoded (0, 1, 2 or more; skip rules), frames decoded.
  int ref_count = 0;
  bool last_p_damaged = false;
  int64_t picture_number = 0;

  // The picture's data after the last slice found was carried as it is
  // (no further slice header was found, or the last slice ran past the end).
  bool raw_tail = false;

  int mb_xy() const { return mb_y * mb_width + mb_x; }
  // Sets width/height and derives the macroblock counts; sizes the tables.
  void set_picture_size(int w, int h);
};

// The data a picture is read from: the packet's own, or (earlier) data an
// earlier packet brought and a layer held back.
struct PictureData {
  const uint8_t* data;
  int size;
  bool earlier;
};

// One bitstream family's picture layer, driven by FrameDriver::decode.
class PictureLayer {
 public:
  virtual ~PictureLayer() = default;
  // Once, when the decoder is opened (extradata is in s.avctx).
  [[nodiscard]] virtual int init(StreamState& s) { return 0; }
  // Whether the layer's hooks record and read feature f (FEAT_Q_DCT,
  // FEAT_QSCALE): the driver makes or binds the picture's values only then.
  virtual bool records(int f) const { return false; }
  // Parses the picture header through s.gb (its bits are copied). Sets
  // s.pict_type, the picture size (s.set_picture_size), f_code/b_code and the
  // vector modes. Returns 0, kFrameSkipped, kHeaderRetry or an error.
  [[nodiscard]] virtual int decode_picture_header(StreamState& s) = 0;
  // Called once the picture is started (after the skip rules): prepare the
  // macroblock layer (tables, prediction state).
  virtual void start_picture(StreamState& s) {}
  // Decodes macroblocks from (s.mb_x, s.mb_y) to the end of the slice, GOB
  // or video packet; on return s.mb_x / s.mb_y is the macroblock after the
  // last one decoded. Returns 0 or a negative error (slice damaged).
  [[nodiscard]] virtual int decode_slice(StreamState& s) = 0;
  // At a resynchronisation point (the next 16 bits are zero): parses the
  // video packet or GOB header, sets s.mb_x / s.mb_y (and the resync
  // position). Returns 0 or a negative error.
  [[nodiscard]] virtual int decode_resync_header(StreamState& s) = 0;
  // Resets DC, AC and vector prediction after a resynchronisation point.
  virtual void reset_prediction(StreamState& s) {}
  // After the slices: true when the imported vectors need the picture to be
  // coded again with other header fields, which the layer has then written
  // (the writer stands at the end of the picture header again); the driver
  // decodes the slices once more from the end of the header.
  [[nodiscard]] virtual bool recode_picture(StreamState& s) { return false; }
  // After the last slice: the picture becomes the reference when it is one.
  virtual void end_picture(StreamState& s) {}

  // Before the driver looks for the header of the next slice (the reader
  // stands after the last macroblock): reads what comes between (MPEG-4
  // stuffing).
  virtual void pass_resync_stuffing(StreamState& s) {}
  // The data the packet's picture is read from (the packet's own unless the
  // layer holds data back).
  virtual PictureData picture_data(DecoderContext& ctx, const CodedPacket& pkt) {
    return PictureData{pkt.data, pkt.size, false};
  }
  // After the picture (the reader where its slices ended): where the rest of
  // the packet, held back for the next call, begins (0: the picture's data
  // came from an earlier packet), or -1 when nothing is held back.
  virtual int hold_rest(StreamState& s, const CodedPacket& pkt, bool earlier) { return -1; }
  // After a call that read earlier data or held data back: hands over the
  // re-written bytes `out` (or the data as read when not `written`) for the
  // packet they belong to, and clears ctx's re-written packet.
  virtual void hand_over_held(DecoderContext& ctx, const CodedPacket& pkt, const uint8_t* out, size_t out_size,
                              bool written, bool earlier, int hold_from) {}
  // At the end of the stream, before the last picture is output.
  virtual void drain(DecoderContext& ctx) {}
};

// The Decoder of the "mpeg4", "h263" and "h263p" entries: the frame driver
// over one picture layer.
class FrameDriver : public Decoder {
 public:
  explicit FrameDriver(std::unique_ptr<PictureLayer> layer);
  ~FrameDriver() override;
  [[nodiscard]] int init(DecoderContext& ctx) override;
  [[nodiscard]] int decode(DecoderContext& ctx, const CodedPacket& pkt) override;
  [[nodiscard]] int drain(DecoderContext& ctx) override;

 private:
  // Decodes the picture in `in` (the packet's data or data held back from an
  // earlier one). *hold_from: where the part held back for the next call
  // begins in the packet (0: all of it), or -1.
  [[nodiscard]] int decode_picture(DecoderContext& ctx, const CodedPacket& pkt, const PictureData& in, int* hold_from);
  [[nodiscard]] int decode_slices();
  [[nodiscard]] int resynchronise();
  // The rest of the data the reader runs over, as it is, from the next byte
  // boundary (the writer's zero-padded to its own when the two differ).
  void copy_rest();
  // After a decode call: hands the re-written bytes to the context, for the
  // packet, or (through the layer) for the earlier packet whose data was read.
  void hand_over(DecoderContext& ctx, const CodedPacket& pkt, const PictureData& in, int hold_from);
  void output(DecoderContext& ctx, FeatureFrame&& pic, int64_t dts);
  // A picture that is decoded: its feature values, exported (made here and
  // queued for the frame that takes them) or imported (the oldest packet
  // entry not yet matched), set in the stream state for the layer's hooks.
  void start_values(DecoderContext& ctx, const CodedPacket& pkt);
  // After the picture: outputs it, or the previous reference picture, in
  // display order.
  void output_picture(DecoderContext& ctx, const CodedPacket& pkt);

  StreamState s_;
  std::unique_ptr<PictureLayer> layer_;
  bool has_delayed_ = false;
  FeatureFrame delayed_;  // the previous reference picture (not yet output)
  // Exported feature values per decoded picture, in decode order (the k-th
  // goes out with the k-th frame that leaves the decoder).
  using PictureValues = std::array<std::shared_ptr<fv::FeatureValue>, FEAT_COUNT>;
  std::deque<PictureValues> pending_;
  // Import: the entries of packets not yet matched with a decoded picture. A
  // packet whose picture is not decoded (not coded, skipped) left no frame
  // entry at export, so its entry belongs to the next decoded picture.
  ImportQueue imports_;
};

}  // namespace zarvo::mpeg4
