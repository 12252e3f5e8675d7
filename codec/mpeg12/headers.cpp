// Sequence, extension, group-of-pictures and picture headers
// (ISO/IEC 11172-2 2.4.2, ISO/IEC 13818-2 6.2.2 and 6.2.3).
#include <cstring>

#include "codec/glitch/features.h"
#include "codec/mpeg12/context.h"
#include "util/error.h"

namespace zarvo::mpeg12 {
namespace {

// Default intra quantiser matrix, ISO/IEC 13818-2 6.3.11 (zigzag order of
// transmission is not needed here: the matrices only serve reconstruction).
constexpr uint8_t kDefaultIntraMatrix[64] = {
    8,  16, 19, 22, 26, 27, 29, 34, 16, 16, 22, 24, 27, 29, 34, 37, 19, 22, 26, 27, 29, 34,
    34, 38, 22, 22, 26, 27, 29, 34, 37, 40, 22, 26, 27, 29, 32, 35, 40, 48, 26, 27, 29, 32,
    35, 40, 48, 58, 26, 27, 29, 34, 38, 46, 56, 69, 27, 29, 35, 38, 46, 56, 69, 83,
};

// Either flag turns zero sizes, a zero aspect ratio and zero f_codes into refusals; otherwise
// parsing goes on past them.
bool strict(const Mpeg12Context& s) { return s.avctx->err_detect & (kErrDetectBitstream | kErrDetectCompliant); }

// 64 eight-bit values; 0 is damage, the intra DC entry must be 8.
int load_matrix(Mpeg12Context& s, BitReader& gb, uint8_t* m0, uint8_t* m1, bool intra) {
  // Values are stored as they are read, so a zero at entry i leaves i new values behind.
  // decode_sequence_header therefore loads into local arrays.
  for (int i = 0; i < 64; ++i) {
    int v = static_cast<int>(gb.get_bits(8));
    if (v == 0) {
      log_msg(s.avctx, kLogError, "matrix damaged\n");
      return kErrInvalidData;
    }
    if (intra && i == 0 && v != 8) {
      log_msg(s.avctx, kLogDebug, "intra matrix specifies invalid DC quantizer %d, ignoring\n", v);
      v = 8;
    }
    m0[i] = static_cast<uint8_t>(v);
    if (m1) m1[i] = static_cast<uint8_t>(v);
  }
  return 0;
}

// Builds on the preceding sequence header: sizes, bit rate and buffer size arrive as upper bits
// for values stored there.
void sequence_extension(Mpeg12Context& s, BitReader& gb) {
  s.profile_level_escape = static_cast<int>(gb.get_bits1());  // escape bit of profile_and_level_indication
  s.profile = static_cast<int>(gb.get_bits(3));
  s.level = static_cast<int>(gb.get_bits(4));
  s.progressive_sequence = static_cast<int>(gb.get_bits1());
  s.chroma_format = static_cast<int>(gb.get_bits(2));
  // Format 0 must not be stored: postinit shifts by chroma_format - 1, which would be negative.
  if (!s.chroma_format) {
    log_msg(s.avctx, kLogWarning, "Chroma format invalid\n");
    s.chroma_format = 1;
  }
  const int hext = static_cast<int>(gb.get_bits(2));
  const int vext = static_cast<int>(gb.get_bits(2));
  // The mask keeps the header's 12 bits, so a repeated extension replaces the upper bits instead
  // of mixing with them. Low bits 904 with hext 1 give 4096 + 904 = 5000.
  s.width = (s.width & 0xFFF) | (hext << 12);
  s.height = (s.height & 0xFFF) | (vext << 12);
  const int64_t br_ext = gb.get_bits(12);
  // The 12 bits sit above the header's 18, in units of 400 bit/s: br_ext 1 adds 262144 * 400 =
  // 104857600. Starting from header_bit_rate keeps a repeated extension from adding twice, and the
  // 64-bit type holds the largest sum.
  s.bit_rate = s.header_bit_rate + br_ext * (1 << 18) * 400;
  gb.check_marker(s.avctx, "after bit rate extension");
  // The header part is at most 1023 * 16384, just below 1 << 24, so the two parts cannot overlap.
  s.vbv_buffer_size = s.header_vbv_buffer_size + (static_cast<int64_t>(gb.get_bits(8)) << 24);
  s.low_delay = static_cast<int>(gb.get_bits1());
  gb.skip_bits(2 + 5);  // frame_rate_extension_n, frame_rate_extension_d
  // Set only here and cleared by each accepted sequence header: a sequence without this extension
  // is decoded by the ISO/IEC 11172-2 rules.
  s.mpeg2 = true;
  if (s.avctx->debug & kDebugPictInfo)
    log_msg(s.avctx, kLogDebug, "profile: %d, level: %d ps: %d cf:%d vbv buffer: %d, bitrate:%lld\n", s.profile,
            s.level, s.progressive_sequence, s.chroma_format, static_cast<int>(s.vbv_buffer_size),
            static_cast<long long>(s.bit_rate));
}

// The fields are read for the debug log alone; the decoded size stays that of the sequence header
// and its extension.
void sequence_display_extension(Mpeg12Context& s, BitReader& gb) {
  gb.skip_bits(3);                       // video_format
  if (gb.get_bits1()) gb.skip_bits(24);  // colour_primaries, transfer_characteristics, matrix_coefficients
  const int w = static_cast<int>(gb.get_bits(14));
  gb.skip_bits(1);
  const int h = static_cast<int>(gb.get_bits(14));
  if (s.avctx->debug & kDebugPictInfo) log_msg(s.avctx, kLogDebug, "sde w:%d, h:%d\n", w, h);
}

void quant_matrix_extension(Mpeg12Context& s, BitReader& gb) {
  // A luma matrix also replaces the chroma one, so the separate chroma matrices have to be loaded
  // after both luma matrices to take precedence.
  if (gb.get_bits1()) (void)load_matrix(s, gb, s.intra_matrix, s.chroma_intra_matrix, true);
  if (gb.get_bits1()) (void)load_matrix(s, gb, s.inter_matrix, s.chroma_inter_matrix, false);
  if (gb.get_bits1()) (void)load_matrix(s, gb, s.chroma_intra_matrix, nullptr, true);
  if (gb.get_bits1()) (void)load_matrix(s, gb, s.chroma_inter_matrix, nullptr, false);
}

void picture_display_extension(Mpeg12Context& s, BitReader& gb) {
  // The number of offsets depends on flags from the picture coding extension, which must have been
  // parsed first. It is at most 3, the size of off.
  int n;
  if (s.progressive_sequence)
    n = s.repeat_first_field ? (s.top_field_first ? 3 : 2) : 1;
  else
    n = s.picture_structure == PICT_FRAME ? (s.repeat_first_field ? 3 : 2) : 1;
  int off[3][2] = {};
  for (int i = 0; i < n; ++i) {
    off[i][0] = gb.get_sbits(16);
    gb.skip_bits(1);
    off[i][1] = gb.get_sbits(16);
    gb.skip_bits(1);
  }
  if (s.avctx->debug & kDebugPictInfo)
    log_msg(s.avctx, kLogDebug, "pde (%d,%d) (%d,%d) (%d,%d)\n", off[0][0], off[0][1], off[1][0], off[1][1], off[2][0],
            off[2][1]);
}

// Non-linear quantiser scales (q_scale_type 1) need nothing here: qscale
// carries quantiser_scale_code, a 5-bit code in both mappings.
void picture_coding_extension(Mpeg12Context& s, BitReader& gb) {
  // These flags come from the picture header and apply to ISO/IEC 11172-2 vectors, so the
  // extension cancels them.
  s.full_pel[0] = s.full_pel[1] = 0;
  int f[2][2];
  for (auto& d : f)
    for (int& c : d) c = static_cast<int>(gb.get_bits(4));
  // The type is 0 here when decode_picture_header refused it. An f_code of 15 marks an unused
  // direction: any other backward code suggests B, otherwise any other forward code suggests P,
  // and four 15s give I.
  if (!s.picture_coding_type && s.seq_valid) {
    log_msg(s.avctx, kLogError, "Missing picture start code, guessing missing values\n");
    if (f[1][0] != 15 || f[1][1] != 15)
      s.picture_coding_type = B_TYPE;
    else if (f[0][0] != 15 || f[0][1] != 15)
      s.picture_coding_type = P_TYPE;
    else
      s.picture_coding_type = I_TYPE;
  }
  // Zero becomes 1 because decode_component shifts by f_code - 1. f_out starts equal to the
  // input's codes; plan_vector_codes may raise it at the first slice.
  for (int d = 0; d < 2; ++d)
    for (int c = 0; c < 2; ++c) s.f_out[d][c] = s.f_code[d][c] = f[d][c] ? f[d][c] : 1;
  // Where this unit's payload starts in the packet writer, or -1 without one; plan_vector_codes
  // patches larger f_codes into the copied bytes from here.
  s.extension_out_bit = s.unit_out_bit;
  s.intra_dc_precision = static_cast<int>(gb.get_bits(2));
  s.picture_structure = static_cast<int>(gb.get_bits(2));
  s.top_field_first = static_cast<int>(gb.get_bits1());
  s.frame_pred_frame_dct = static_cast<int>(gb.get_bits1());
  s.concealment_motion_vectors = static_cast<int>(gb.get_bits1());
  s.q_scale_type = static_cast<int>(gb.get_bits1());
  s.intra_vlc_format = static_cast<int>(gb.get_bits1());
  s.alternate_scan = static_cast<int>(gb.get_bits1());
  s.repeat_first_field = static_cast<int>(gb.get_bits1());
  s.chroma_420_type = static_cast<int>(gb.get_bits1());
  s.progressive_frame = static_cast<int>(gb.get_bits1());
}

}  // namespace

// Everything is parsed into locals and committed only after the last check, so a refused header
// leaves the state of the previous sequence untouched.
int decode_sequence_header(Mpeg12Context& s, BitReader& gb, bool in_extradata) {
  const int w = static_cast<int>(gb.get_bits(12));
  const int h = static_cast<int>(gb.get_bits(12));
  // A zero here can still become a valid size: a width of 4096 is coded as twelve zero bits plus
  // hext 1. If it stays zero, walk() stops at the next picture.
  if (w == 0 || h == 0) {
    log_msg(s.avctx, kLogWarning, "Invalid horizontal or vertical size value.\n");
    if (strict(s)) return kErrInvalidData;
  }
  const int aspect = static_cast<int>(gb.get_bits(4));
  if (aspect == 0) {
    log_msg(s.avctx, kLogError, "aspect ratio has forbidden 0 value\n");
    if (strict(s)) return kErrInvalidData;
  }
  int fr = static_cast<int>(gb.get_bits(4));
  if (fr == 0 || fr > 13) {
    log_msg(s.avctx, kLogWarning, "frame_rate_index %d is invalid\n", fr);
    fr = 1;
  }
  const int64_t bit_rate = static_cast<int64_t>(gb.get_bits(18)) * 400;
  if (!gb.check_marker(s.avctx, "in sequence header")) return kErrInvalidData;
  const int vbv = static_cast<int>(gb.get_bits(10)) * 16384;
  const int constrained = static_cast<int>(gb.get_bits1());  // constrained_parameters_flag
  uint8_t intra[64], inter[64];
  if (gb.get_bits1()) {
    ZARVO_TRY(load_matrix(s, gb, intra, nullptr, true));
  } else {
    std::memcpy(intra, kDefaultIntraMatrix, 64);
  }
  if (gb.get_bits1()) {
    ZARVO_TRY(load_matrix(s, gb, inter, nullptr, false));
  } else {
    std::memset(inter, 16, 64);
  }
  // The fields add up to 64 bits plus whole matrices, so the reader is byte-aligned here. Zero
  // stuffing or the next start code prefix 00 00 01 then supplies at least 23 zero bits.
  if (gb.show_bits(23) != 0) {
    log_msg(s.avctx, kLogError, "sequence header damaged\n");
    return kErrInvalidData;
  }
  s.width = w;
  s.height = h;
  s.aspect_ratio_info = aspect;
  s.constrained_parameters = constrained;
  s.frame_rate_index = fr;
  // The header_ copies are the base to which sequence_extension adds its upper bits.
  s.bit_rate = s.header_bit_rate = bit_rate;
  s.vbv_buffer_size = s.header_vbv_buffer_size = vbv;
  std::memcpy(s.intra_matrix, intra, 64);
  std::memcpy(s.chroma_intra_matrix, intra, 64);
  std::memcpy(s.inter_matrix, inter, 64);
  std::memcpy(s.chroma_inter_matrix, inter, 64);
  // Defaults for a stream without extensions: progressive 4:2:0 frame pictures. The sequence and
  // picture coding extensions overwrite them when present.
  s.progressive_sequence = 1;
  s.progressive_frame = 1;
  s.picture_structure = PICT_FRAME;
  s.first_field = 0;
  s.frame_pred_frame_dct = 1;
  s.chroma_format = 1;
  s.mpeg2 = false;
  s.seq_valid = true;
  if (s.avctx->debug & kDebugPictInfo)
    log_msg(s.avctx, kLogDebug, "vbv buffer: %d, bitrate:%lld, aspect_ratio_info: %d \n", vbv,
            static_cast<long long>(bit_rate), aspect);
  // sync lets slice() decode P pictures while no reference exists. Headers in extradata do not
  // mark an entry point in the stream, so they leave it alone.
  if (!in_extradata) s.sync = true;
  return 0;
}

// last_code is 0 before the packet's first accepted picture, 0x100 after a picture header and
// 0x101 once slices follow. Sequence parameters thus cannot change after a picture has begun, nor
// coding parameters after its slices have.
void decode_extension(Mpeg12Context& s, BitReader& gb, int last_code) {
  const int id = static_cast<int>(gb.get_bits(4));
  switch (id) {
    case 1:
      if (last_code == 0)
        sequence_extension(s, gb);
      else
        log_msg(s.avctx, kLogError, "ignoring seq ext after %X\n", static_cast<unsigned>(last_code));
      break;
    case 2:
      sequence_display_extension(s, gb);
      break;
    case 3:
      quant_matrix_extension(s, gb);
      break;
    case 7:
      picture_display_extension(s, gb);
      break;
    case 8:
      if (last_code == 0x100) {
        picture_coding_extension(s, gb);
      } else {
        log_msg(s.avctx, kLogError, "ignoring pic cod ext after %X\n", static_cast<unsigned>(last_code));
      }
      break;
    default:
      break;
  }
}

void decode_gop(Mpeg12Context& s, BitReader& gb) {
  // From the top: drop-frame flag, 5 bits of hours, 6 of minutes, a marker at bit 12, 6 of seconds
  // and 6 of pictures.
  const unsigned tc = gb.get_bits(25);
  // With closed_gop set, slice() accepts B pictures even with fewer than two references.
  s.closed_gop = gb.get_bits1();
  s.broken_link = gb.get_bits1();
  s.sync = true;
  if (s.avctx->debug & kDebugPictInfo) {
    char text[32];
    std::snprintf(text, sizeof text, "%02u:%02u:%02u%c%02u", (tc >> 19) & 31, (tc >> 13) & 63, (tc >> 6) & 63,
                  (tc >> 24) ? ';' : ':', tc & 63);
    log_msg(s.avctx, kLogDebug, "GOP (%s) closed_gop=%d broken_link=%d\n", text, s.closed_gop ? 1 : 0,
            s.broken_link ? 1 : 0);
  }
}

// Runs before each accepted picture header, since the sizes derived here depend on both the
// sequence header and its extension.
int postinit(Mpeg12Context& s) {
  if (s.width <= 0 || s.height <= 0) return kErrInvalidData;
  s.mb_width = (s.width + 15) / 16;
  // Interlaced sequences need whole macroblock rows in each field, hence rounding to 32 lines:
  // height 720 gives 45 rows when progressive, but 2 * 23 = 46 otherwise.
  s.mb_height = (s.mpeg2 && !s.progressive_sequence) ? 2 * ((s.height + 31) / 32) : (s.height + 15) / 16;
  // Four luma blocks plus 2, 4 or 8 chroma blocks for chroma_format 1, 2 or 3.
  s.block_count = s.mpeg2 ? 4 + (2 << (s.chroma_format - 1)) : 6;
  return 0;
}

int decode_picture_header(Mpeg12Context& s, BitReader& gb) {
  s.temporal_reference = static_cast<int>(gb.get_bits(10));
  int type = static_cast<int>(gb.get_bits(3));
  const int vbv_delay = static_cast<int>(gb.get_bits(16));
  bool refused = type < I_TYPE || type > B_TYPE;
  // The fields above take 29 bits, so after the full_pel flag the forward f_code starts at bit 30,
  // and the backward one at bit 34. plan_vector_codes patches at these offsets; change them
  // together.
  if (type == P_TYPE || type == B_TYPE) {
    s.full_pel[0] = static_cast<int>(gb.get_bits1());
    const int f = static_cast<int>(gb.get_bits(3));
    if (f == 0 && strict(s)) refused = true;
    s.f_code[0][0] = s.f_code[0][1] = f ? f : 1;
  }
  if (type == B_TYPE) {
    s.full_pel[1] = static_cast<int>(gb.get_bits1());
    const int f = static_cast<int>(gb.get_bits(3));
    if (f == 0 && strict(s)) refused = true;
    s.f_code[1][0] = s.f_code[1][1] = f ? f : 1;
  }
  if (s.avctx->debug & kDebugPictInfo)
    log_msg(s.avctx, kLogDebug, "vbv_delay %d, ref %d type:%d\n", vbv_delay, s.temporal_reference, type);
  // A refused picture is reported through type 0, not the return value: slice() rejects its slices
  // unless the picture coding extension guesses a type.
  s.picture_coding_type = refused ? 0 : type;
  for (int d = 0; d < 2; ++d)
    for (int c = 0; c < 2; ++c) s.f_out[d][c] = s.f_code[d][c];
  s.header_out_bit = s.unit_out_bit;
  // Forgets the previous picture's position, so that without a new extension no bits of an older
  // unit are patched.
  s.extension_out_bit = -1;
  if (!s.mpeg2) {
    // ISO/IEC 11172-2 pictures: frame pictures with frame prediction and zigzag scan.
    s.picture_structure = PICT_FRAME;
    s.frame_pred_frame_dct = 1;
    s.progressive_frame = 1;
    s.concealment_motion_vectors = s.q_scale_type = s.intra_vlc_format = s.alternate_scan = 0;
    s.intra_dc_precision = 0;
  }
  // Opening the frame waits for the first slice, when any picture coding extension has been parsed
  // and the picture structure is known.
  s.first_slice_pending = true;
  return 0;
}

}  // namespace zarvo::mpeg12
