// Per-stream state of the MPEG-1/2 video decoder: sequence and picture
// parameters (ISO/IEC 11172-2 2.4.3, ISO/IEC 13818-2 6.2/6.3), the slice
// decoding state (predictors, skip run, quantiser), and the feature values
// of the picture being decoded.
//
// The decoder parses only: predictors, vector stores and the syntax state
// are kept; no picture is reconstructed.
#pragma once
#include <cstdint>
#include <vector>

#include "codec/codec.h"
#include "codec/glitch/bitreader.h"
#include "codec/glitch/transplicate.h"
#include "codec/glitch/values.h"

namespace zarvo::mpeg12 {

inline constexpr int PICT_TOP_FIELD = 1;
inline constexpr int PICT_BOTTOM_FIELD = 2;
inline constexpr int PICT_FRAME = 3;

inline constexpr int I_TYPE = 1;
inline constexpr int P_TYPE = 2;
inline constexpr int B_TYPE = 3;

// Motion types (frame_motion_type / field_motion_type, ISO/IEC 13818-2 6.3.17.1).
enum MotionType : int { MT_NONE = 0, MT_FIELD = 1, MT_FRAME = 2, MT_16X8 = 2, MT_DMV = 3 };

// The feature values of the frame being decoded and their running counters.
// Exported values are owned by out.values (they leave with the frame); the
// pointers below are cursors into them. Imported values are borrowed from
// the entry the picture took: the front end keeps it alive while the packet
// that decodes the picture is being decoded.
struct FrameObjects {
  bool open = false;
  FeatureFrame out;  // the output frame; out.values hold the exported values
  fv::InfoValue* info = nullptr;
  fv::VectorField* mv = nullptr;
  fv::QscaleValue* qscale = nullptr;
  fv::IntGrid* qdct = nullptr;
  fv::MbValue* mb = nullptr;
  const fv::VectorField* in_mv = nullptr;
  const fv::IntGrid* in_qdct = nullptr;  // the entry's q_dct "data", in the text's shape
  const fv::QscaleValue* in_qscale = nullptr;
  const fv::MbValue* in_mb = nullptr;
  int qs_slice_index = 0;  // slice entries recorded / consumed
  int qs_mb_count = 0;     // macroblock codes recorded
  int mb_index = 0;        // running macroblock index k
  // Per macroblock of the frame: decoded already. Damaged slice positions
  // can decode a macroblock twice; the document holds its first decoding.
  // Empty while no q_dct, qscale or mv value is exported or imported.
  std::vector<uint8_t> decoded;
};

struct Tables;

struct Mpeg12Context {
  const LogLabel* log_label = nullptr;  // log label (the codec context's)
  const Tables* tables = nullptr;       // Annex B lookup and writer tables
  DecoderContext* avctx = nullptr;

  // --- sequence -----------------------------------------------------------------
  bool mpeg2 = false;
  bool seq_valid = false;  // a sequence header was taken
  int width = 0, height = 0;
  int mb_width = 0, mb_height = 0;
  int progressive_sequence = 1;
  int chroma_format = 1;  // 1 4:2:0, 2 4:2:2, 3 4:4:4
  int low_delay = 0;
  int profile = 0, level = 0;
  int profile_level_escape = 0;    // escape bit of profile_and_level_indication
  int constrained_parameters = 0;  // constrained_parameters_flag (ISO/IEC 11172-2)
  int aspect_ratio_info = 0, frame_rate_index = 1;
  int64_t bit_rate = 0;         // bits/s, sequence header value plus extension
  int64_t vbv_buffer_size = 0;  // bits, likewise
  int64_t header_bit_rate = 0;  // the sequence header's parts alone
  int64_t header_vbv_buffer_size = 0;
  uint8_t intra_matrix[64] = {}, inter_matrix[64] = {};
  uint8_t chroma_intra_matrix[64] = {}, chroma_inter_matrix[64] = {};

  // --- group of pictures and synchronisation --------------------------------------
  bool closed_gop = false;
  bool broken_link = false;
  bool sync = false;
  int ref_count = 0;      // reference pictures decoded (capped at 2)
  int frame_number = -1;  // frames started so far, minus one (for messages)

  // --- picture ----------------------------------------------------------------------
  int picture_coding_type = 0;  // 0: none (missing or refused header)
  int temporal_reference = 0;
  int full_pel[2] = {0, 0};
  int f_code[2][2] = {{1, 1}, {1, 1}};  // as coded in the input
  // The f_codes the re-written picture carries: f_code, or larger when the
  // imported vectors need a wider range (plan_vector_codes).
  int f_out[2][2] = {{1, 1}, {1, 1}};
  // Bit positions in the packet writer where the picture header and the
  // picture coding extension (after their start codes) were copied, -1 when
  // not written; their f_code fields are re-written there.
  int unit_out_bit = -1;  // set by the start-code walk before each unit is parsed
  int header_out_bit = -1;
  int extension_out_bit = -1;
  // Imported vector components clamped to the range in the current frame.
  int mv_clamped = 0;
  int mv_unused = 0;  // imported vectors of a direction their macroblock does not code
  // Imported entries whose form (one pair, or a list of as many pairs as the
  // macroblock's motion type codes) is not the macroblock's: kept whole.
  int mv_misshapen = 0;
  bool mv_clamp_kept_fcode = false;  // the range was kept for whole imported macroblocks
  int intra_dc_precision = 0;
  int picture_structure = PICT_FRAME;
  int first_field = 0;
  int top_field_first = 0, frame_pred_frame_dct = 1, concealment_motion_vectors = 0;
  int q_scale_type = 0, intra_vlc_format = 0, alternate_scan = 0, repeat_first_field = 0;
  int chroma_420_type = 0, progressive_frame = 1;
  bool first_slice_pending = false;  // the next slice is the first after a picture header

  // --- slice state ---------------------------------------------------------------------
  int mb_x = 0, mb_y = 0;
  int mb_skip_run = 0;
  int qscale = 0;  // the decoder's quantiser scale (twice the code)
  int dc_pred[3] = {};
  int pmv[2][2][2] = {};  // [vector][direction][component]
  int dct_type = 0;
  int mb_type = 0;  // flags of the macroblock being decoded
  bool prev_mb_intra = false;
  int block_count = 6;
  int16_t levels[12][64] = {};  // per block, in scan order
  int last_index[12] = {};      // per block: last scan index, -1 not coded

  // --- glitch state ----------------------------------------------------------------------
  bool want[8][3] = {};      // [feature][0 export, 1 import, 2 apply]
  bool writer_mode = false;  // features applied: the packet writer rides on the slice reader
  bool keep_levels = false;  // q_dct selected: block levels are stored
  Transplicate* tp = nullptr;
  BitReader gb;  // the slice reader
  FrameObjects frame;
  std::vector<uint8_t> mb_capture;  // capture buffer for mb export
  std::vector<uint8_t> mb_replace;  // decoded replacement bits for mb import
  int mb_unsized = 0;               // imported macroblocks of the frame without a usable size (kept)

  bool exports(int f) const { return want[f][0]; }
  bool imports(int f) const { return want[f][1]; }
  bool applies(int f) const { return want[f][2]; }
  bool field_picture() const { return picture_structure != PICT_FRAME; }
};

// ---- pictures (picture.cpp) ----------------------------------------------------------
// Opens the frame of the picture whose first slice is next: its timestamps
// from `pkt`, its type, and the values of the features it exports, or
// imports from the entry `in`; counts the picture as a reference when
// `new_picture` (a frame picture or a first field; not a second field whose
// first left with an earlier packet). The previous frame must be closed.
void open_picture(Mpeg12Context& s, const CodedPacket& pkt, const ImportedValues& in, bool new_picture);
// Hands the open frame and its values to the codec context, after the
// frame's warnings; nothing when no frame is open.
void close_picture(Mpeg12Context& s, DecoderContext& ctx);

// ---- headers (headers.cpp) -----------------------------------------------------------
// Each parser reads the unit after its start code through `gb` (no writer).
[[nodiscard]] int decode_sequence_header(Mpeg12Context& s, BitReader& gb, bool in_extradata);
void decode_extension(Mpeg12Context& s, BitReader& gb, int last_code);
void decode_gop(Mpeg12Context& s, BitReader& gb);
[[nodiscard]] int decode_picture_header(Mpeg12Context& s, BitReader& gb);
// Computes mb_width/mb_height from the sequence; negative on invalid sizes.
[[nodiscard]] int postinit(Mpeg12Context& s);

// ---- slices (slice.cpp) ------------------------------------------------------------------
// Decodes one slice whose data starts at `data` (after the start code) and
// runs to `end`. On success returns the number of bytes the slice consumed
// (its bit count rounded up); negative on failure.
[[nodiscard]] int decode_slice(Mpeg12Context& s, int mb_y, const uint8_t* data, const uint8_t* end);
// Warns once for the frame when imported macroblocks kept their input bits
// for want of a size.
void report_unsized_macroblocks(Mpeg12Context& s);

// ---- motion vectors (motion.cpp) -------------------------------------------------------------
// Reads the vectors of a non-intra macroblock for the motion type; negative on failure.
[[nodiscard]] int decode_motion_vectors(Mpeg12Context& s, int motion_type);
// Concealment vector of an intra macroblock.
void decode_concealment_vector(Mpeg12Context& s);
// At the first slice of a picture whose vectors are imported and re-written:
// sets f_out to the smallest f_codes (per direction and component, never
// below the input's) that hold every imported vector of the picture, and
// re-writes the f_code fields of the picture header (ISO/IEC 11172-2) or of
// the picture coding extension (ISO/IEC 13818-2) already in the writer.
// f_out stays f_code when the picture also imports whole macroblocks, whose
// bits assume the input's codes; imported components beyond f_out's range
// are then clamped to it and counted.
void plan_vector_codes(Mpeg12Context& s);
// Warns once for the frame when imported components were clamped.
void report_vector_clamps(Mpeg12Context& s);
// Writes a motion vector difference with f_code f (Table B.10, sign, residual).
void write_motion_delta(BitWriter& w, int delta, int f_code);

// ---- blocks (blocks.cpp) ------------------------------------------------------------------------
[[nodiscard]] int decode_intra_block(Mpeg12Context& s, int n);
[[nodiscard]] int decode_non_intra_block(Mpeg12Context& s, int n);
// Reads the blocks of a macroblock whose bit is set in `pattern` (block 0 the
// most significant of block_count bits) for their length only: no writer on
// the reader and no levels kept.
[[nodiscard]] int skim_blocks(Mpeg12Context& s, int pattern, bool intra);
// Reads block n (intra or not) with the q_dct hooks around it.
[[nodiscard]] int decode_block_with_hooks(Mpeg12Context& s, int n, bool intra);
// Writes block n from levels[n] (scan order) up to last index `last`.
void write_block(Mpeg12Context& s, BitWriter& w, const int16_t* levels, int last, int n, bool intra);

}  // namespace zarvo::mpeg12
