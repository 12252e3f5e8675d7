// Slice and macroblock layers (ISO/IEC 13818-2 6.2.4 to 6.2.5, 7.6.6;
// ISO/IEC 11172-2 2.4.2.6 to 2.4.2.7) with the qscale, mb and info hooks.
#include <algorithm>
#include <cstring>

#include "codec/glitch/features.h"
#include "codec/mpeg12/context.h"
#include "codec/mpeg12/vlc_tables.h"
#include "util/error.h"

namespace zarvo::mpeg12 {
namespace {

// ISO/IEC 13818-2 Table 7-6, quantiser_scale for q_scale_type 1.
constexpr uint8_t kNonLinearQscale[32] = {0,  1,  2,  3,  4,  5,  6,  7,  8,  10, 12, 14, 16, 18, 20,  22,
                                          24, 28, 32, 36, 40, 44, 48, 52, 56, 64, 72, 80, 88, 96, 104, 112};

// quantiser_scale_code at slice or macroblock level, with the qscale hooks.
void read_quantiser(Mpeg12Context& s, bool slice_level) {
  // The five bits are read in all cases, so the reader moves past the input's code even when an
  // imported one replaces it. The chosen code then goes to the writer, the export and s.qscale.
  BitReader& gb = s.gb;
  const bool apply = s.applies(FEAT_QSCALE) && s.tp && s.tp->writer;
  BitWriter saved;
  // A copy of the writer from before the read. The chosen code is appended to this copy, which
  // then replaces the writer, so five bits stand there whatever the read itself wrote.
  if (apply) saved = *s.tp->writer;
  int code = static_cast<int>(gb.get_bits(5));
  FrameObjects& fo = s.frame;
  if (s.imports(FEAT_QSCALE) && fo.in_qscale) {
    // A null, missing or refused entry keeps the code of the bitstream.
    int32_t in = fv::kNone;
    if (slice_level) {
      const std::vector<int32_t>& v = fo.in_qscale->slice.v;
      // Slice values are taken in the order slice headers are read in the frame, not by row. A
      // slice past the end of the list keeps its own code.
      if (fo.qs_slice_index < static_cast<int>(v.size())) in = v[static_cast<size_t>(fo.qs_slice_index)];
    } else if (fo.in_qscale->has_mb) {
      const fv::IntGrid& g = fo.in_qscale->mb;
      if (const int32_t* e = g.at(g.cell(0, s.mb_y, s.mb_x))) in = *e;
    }
    if (in != fv::kNone) {
      // Zero is let through at slice level: both scale mappings turn it into 0, which decode_slice
      // rejects. At macroblock level 0 falls to the next branch and becomes 1.
      if (slice_level && in == 0) {
        code = 0;  // fails the slice ("qscale == 0")
      } else if (in < 1 || in > 31) {
        // For example 40 becomes 31 and -3 becomes 1; both are counted and logged.
        code = std::clamp(in, 1, 31);
        ++s.avctx->glitch_values_clamped;
        if (slice_level)
          log_msg(s.avctx, kLogWarning, "qscale: frame %d slice %d: code %d clamped to %d\n", s.frame_number,
                  fo.qs_slice_index, in, code);
        else
          log_msg(s.avctx, kLogWarning, "qscale: frame %d macroblock %d %d: code %d clamped to %d\n", s.frame_number,
                  s.mb_x, s.mb_y, in, code);
      } else {
        code = in;
      }
    }
  }
  // Counts slice headers whether or not a value was imported, so a kept code does not shift the
  // entries of later slices.
  if (slice_level) ++fo.qs_slice_index;
  if (apply) {
    saved.write(5, static_cast<uint32_t>(code & 31));
    *s.tp->writer = saved;
  }
  // The export holds the code that was used, after import and clamping, not the scale derived from
  // it. The pointer is null while decode_slice handles a repeated macroblock.
  if (fo.qscale) {
    if (slice_level) {
      fo.qscale->slice.v.push_back(code);
    } else if (int32_t* e = fo.qscale->mb.put(fo.qscale->mb.cell(0, s.mb_y, s.mb_x))) {
      *e = code;
      // close_picture sets has_mb from this count, and an import without has_mb ignores the
      // macroblock grid.
      ++fo.qs_mb_count;
    }
  }
  // Code 10 gives 12 through the table and 20 on the linear scale.
  s.qscale = s.q_scale_type ? kNonLinearQscale[code & 31] : code * 2;
}

// The middle of the DC range at the current precision: 128 for intra_dc_precision 0, 512 for 2.
inline void reset_dc(Mpeg12Context& s) { s.dc_pred[0] = s.dc_pred[1] = s.dc_pred[2] = 1 << (7 + s.intra_dc_precision); }

int fail_mb(Mpeg12Context& s, const char* what) {
  log_msg(s.avctx, kLogError, "%s at %d %d\n", what, s.mb_x, s.mb_y);
  return kErrInvalidData;
}

// One macroblock at (mb_x, mb_y), or one pending skip.
int decode_mb(Mpeg12Context& s) {
  BitReader& gb = s.gb;
  const Tables& T = *s.tables;
  const bool field = s.field_picture();
  // A skipped macroblock reads no bits. An increment of 3 leaves a run of 2: two calls end here
  // and bring the run to 0, and the third decodes the coded macroblock.
  if (s.mb_skip_run > 0) {
    --s.mb_skip_run;
    for (int n = 0; n < s.block_count; ++n) s.last_index[n] = -1;
    // In a P picture a skip zeroes the motion predictors. In a B picture it keeps them for later
    // macroblocks, and is an error straight after an intra macroblock.
    if (s.picture_coding_type == P_TYPE) {
      s.pmv[0][0][0] = s.pmv[0][0][1] = s.pmv[1][0][0] = s.pmv[1][0][1] = 0;
    } else if (s.prev_mb_intra) {
      log_msg(s.avctx, kLogError, "skip with previntra\n");
      return kErrInvalidData;
    }
    reset_dc(s);
    return 0;
  }
  // Marks a coded macroblock: -1 is what makes decode_slice read the next address increment. A run
  // that has counted down to 0 does not, since its coded macroblock is still to come.
  s.mb_skip_run = -1;
  int type;
  switch (s.picture_coding_type) {
    case I_TYPE:
      type = gb.get_vlc(T.mb_type_i, 1);
      if (type < 0) return fail_mb(s, "Invalid mb type in I-frame");
      break;
    case P_TYPE:
      type = gb.get_vlc(T.mb_type_p, 1);
      if (type < 0) return fail_mb(s, "Invalid mb type in P-frame");
      break;
    default:
      type = gb.get_vlc(T.mb_type_b, 1);
      if (type < 0) return fail_mb(s, "Invalid mb type in B-frame");
      break;
  }
  s.mb_type = type;
  // Skipped macroblocks return before this, so their cells keep what the reset in open_picture
  // left.
  if (s.frame.info) s.frame.info->mb_type.set(s.mb_y, s.mb_x, mb_type_string(type), kMbTypeLength);

  if (type & MB_INTRA) {
    // The bit is present just in frame pictures without frame_pred_frame_dct. In other pictures
    // dct_type stays at the 0 that decode_slice sets.
    if (!field && !s.frame_pred_frame_dct) s.dct_type = static_cast<int>(gb.get_bits1());
    if (type & MB_QUANT) read_quantiser(s, false);
    if (s.concealment_motion_vectors) {
      if (field) gb.skip_bits1();  // motion_vertical_field_select
      decode_concealment_vector(s);
    } else {
      std::memset(s.pmv, 0, sizeof s.pmv);
    }
    // Levels are kept for the hooks when wanted. Without them and without a writer the blocks can
    // be skimmed; with a writer they go through the block decoder. The mask passed to skim_blocks
    // has a bit for each block, 63 for six.
    if (s.keep_levels) {
      for (int n = 0; n < s.block_count; ++n) ZARVO_TRY(decode_block_with_hooks(s, n, true));
    } else if (!gb.pb) {
      ZARVO_TRY(skim_blocks(s, (1 << s.block_count) - 1, true));
    } else {
      for (int n = 0; n < s.block_count; ++n) ZARVO_TRY(decode_intra_block(s, n));
    }
    s.prev_mb_intra = true;
    return 0;
  }
  s.prev_mb_intra = false;
  reset_dc(s);
  // No vectors are coded here, so the predictors restart from zero and no motion_type is read.
  if (type & MB_NOMC) {
    if (!field && !s.frame_pred_frame_dct) s.dct_type = static_cast<int>(gb.get_bits1());
    if (type & MB_QUANT) read_quantiser(s, false);
    s.pmv[0][0][0] = s.pmv[0][0][1] = s.pmv[1][0][0] = s.pmv[1][0][1] = 0;
  } else {
    // Frame prediction is implied when the picture is a frame with frame_pred_frame_dct; otherwise
    // two bits choose the type, and 0 is rejected.
    int motion_type = MT_FRAME;
    if (field || !s.frame_pred_frame_dct) {
      motion_type = static_cast<int>(gb.get_bits(2));
      if (motion_type == 0) return fail_mb(s, "00 motion_type");
      if (!field && (type & MB_PATTERN)) s.dct_type = static_cast<int>(gb.get_bits1());
    }
    if (type & MB_QUANT) read_quantiser(s, false);
    ZARVO_TRY(decode_motion_vectors(s, motion_type));
  }
  if (type & MB_PATTERN) {
    // The table gives the first six bits and the larger chroma formats append theirs below. A
    // pattern of 32 becomes 128 in 4:2:2, which is still block 0 because the top bit moves from 5
    // to 7.
    int cbp = gb.get_vlc(T.cbp, 2);
    if (cbp >= 0 && s.mpeg2 && s.chroma_format == 2) cbp = (cbp << 2) | static_cast<int>(gb.get_bits(2));
    if (cbp >= 0 && s.mpeg2 && s.chroma_format == 3) cbp = (cbp << 6) | static_cast<int>(gb.get_bits(6));
    // Tested after the extra chroma bits are added, so a pattern with only those set is accepted.
    // A failed table lookup is negative and ends here too.
    if (cbp <= 0) {
      log_msg(s.avctx, kLogError, "invalid cbp %d at %d %d\n", cbp, s.mb_x, s.mb_y);
      return kErrInvalidData;
    }
    if (!s.keep_levels && !gb.pb) return skim_blocks(s, cbp, false);
    const int top = s.block_count - 1;
    for (int n = 0; n < s.block_count; ++n) {
      if (cbp & (1 << (top - n))) {
        if (s.keep_levels)
          ZARVO_TRY(decode_block_with_hooks(s, n, false));
        else
          ZARVO_TRY(decode_non_intra_block(s, n));
      } else
        s.last_index[n] = -1;
    }
  } else {
    // No coefficients: -1 marks every block as empty, as for a skip or a cleared pattern bit.
    for (int n = 0; n < s.block_count; ++n) s.last_index[n] = -1;
  }
  return 0;
}

// Appends `nbits` bits from a byte-aligned source to a writer.
void copy_bits(BitWriter& w, const uint8_t* p, int nbits) {
  int nbytes = nbits >> 3;
  int i = 0;
  if ((w.bits_count() & 7) == 0 && nbytes > 64) {
    // Byte-aligned writer: store its pending bytes, then copy whole bytes.
    w.flush();
    // Without room for the whole run, i stays 0 and the loops below write all the bytes.
    if (w.buf_end - w.buf_ptr >= nbytes) {
      std::memcpy(w.buf_ptr, p, static_cast<size_t>(nbytes));
      w.skip_bytes(nbytes);
      i = nbytes;
    }
  }
  for (; i + 4 <= nbytes; i += 4) w.write32(read_be32(p + i));
  for (; i < nbytes; ++i) w.write(8, p[i]);
  // The last bits are the high ones of the next byte. For 21 bits, two bytes are copied and then
  // p[2] >> 3 is written as five bits.
  const int rem = nbits & 7;
  if (rem) w.write(rem, static_cast<uint32_t>(p[nbytes] >> (8 - rem)));
}

inline void pad_to_byte(BitWriter& w) {
  // Bits missing to the next byte boundary: 3 after 21 bits, 0 after 16.
  const int n = (-w.bits_count()) & 7;
  if (n) w.write(n, 0);
}

char hex_digit(int v) { return static_cast<char>(v < 10 ? '0' + v : 'A' + v - 10); }
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// mb feature state for one macroblock.
struct MbHook {
  BitWriter capture;
  // The writer in use before the capture, possibly null; mb_hook_after puts it back.
  BitWriter* slice_writer = nullptr;
  // The slice's reader as it stood at the start of the macroblock, kept while gb reads the
  // replacement.
  BitReader slice_reader;
  bool replacing = false;
};

void mb_hook_before(Mpeg12Context& s, MbHook& h) {
  BitReader& gb = s.gb;
  // While exporting, what the reader passes to its writer lands in mb_capture. The writer is then
  // non-null, so decode_mb does not take the skim path.
  if (s.frame.mb) {
    h.slice_writer = gb.pb;
    h.capture = BitWriter{};
    h.capture.start(s.mb_capture.data(), static_cast<int>(s.mb_capture.size()));
    gb.pb = &h.capture;
    return;
  }
  const fv::MbValue* in = s.frame.in_mb;
  if (!s.imports(FEAT_MB) || !in) return;
  // Bits given without a usable size cannot take the place of the input's:
  // the macroblock keeps them (as it does where "data" holds no string, or
  // an empty one).
  const auto k = static_cast<size_t>(s.frame.mb_index);
  // The ends are running offsets into one text. With ends 10, 10, 24, macroblock 1 is empty and
  // keeps its input bits, and macroblock 2 has the 14 digits from offset 10.
  if (k >= in->data.end.size()) return;
  const uint32_t from = k ? in->data.end[k - 1] : 0;
  const size_t len = in->data.end[k] - from;
  if (len == 0) return;
  if (k >= in->sizes.v.size() || in->sizes.v[k] == fv::kNone) {
    ++s.mb_unsized;
    return;
  }
  const char* hex = in->data.text.data() + from;
  // Four zero bytes follow the data inside the size given to the reader; kInputPadding lies beyond
  // it.
  s.mb_replace.assign(len / 2 + 4 + kInputPadding, 0);
  // Two digits make a byte. A character that is not a hex digit counts as 0, and an odd last digit
  // is dropped.
  for (size_t i = 0; i + 1 < len; i += 2) {
    const int hi = hex_value(hex[i]), lo = hex_value(hex[i + 1]);
    s.mb_replace[i / 2] = static_cast<uint8_t>(((hi < 0 ? 0 : hi) << 4) | (lo < 0 ? 0 : lo));
  }
  // Must be copied before gb is initialised on the replacement, or the position in the slice is
  // lost.
  h.slice_reader = gb;
  h.replacing = true;
  (void)gb.init(s.mb_replace.data(), static_cast<int>(len / 2 + 4));
  if (s.applies(FEAT_MB)) gb.pb = h.slice_reader.pb;
}

void mb_hook_after(Mpeg12Context& s, MbHook& h) {
  BitReader& gb = s.gb;
  FrameObjects& fo = s.frame;
  if (fo.mb) {
    // Taken before the flush, so it is the exact number of bits: 21 bits export as six digits with
    // a size of 21.
    const int n = h.capture.bits_count();
    h.capture.flush();
    gb.pb = h.slice_writer;
    // With an output file the macroblock's bits also go to the packet.
    if (h.slice_writer) copy_bits(*h.slice_writer, s.mb_capture.data(), n);
    const int nbytes = (n + 7) >> 3;
    fv::MbValue& mb = *fo.mb;
    const size_t at = mb.data.text.size();
    mb.data.text.resize(at + 2 * static_cast<size_t>(nbytes));
    char* text = mb.data.text.data() + at;
    for (int i = 0; i < nbytes; ++i) {
      text[2 * i] = hex_digit(s.mb_capture[static_cast<size_t>(i)] >> 4);
      text[2 * i + 1] = hex_digit(s.mb_capture[static_cast<size_t>(i)] & 15);
    }
    // Skipped macroblocks also get an entry, with a size of 0 and a repeated end, so indices count
    // every macroblock handled.
    mb.data.end.push_back(static_cast<uint32_t>(mb.data.text.size()));
    mb.sizes.v.push_back(n);
    ++fo.mb_index;
    return;
  }
  if (!s.imports(FEAT_MB)) return;
  if (h.replacing) {
    // The size says how many bits to pass over in the input, not how long the replacement is. It
    // is limited to what the slice has left.
    int n = fo.in_mb->sizes.v[static_cast<size_t>(fo.mb_index)];
    gb = h.slice_reader;
    n = std::clamp(n, 0, std::max(0, gb.bits_left()));
    if (s.applies(FEAT_MB)) {
      // The writer is detached during the skip; otherwise the input's bits would follow the
      // replacement into the output.
      BitWriter* pb = gb.pb;
      gb.pb = nullptr;
      gb.skip_bits(n);
      gb.pb = pb;
    } else {
      gb.skip_bits(n);
    }
  }
  // Advances also where the input's bits were kept, so later entries stay matched to their
  // macroblocks.
  ++fo.mb_index;
}

}  // namespace

void report_unsized_macroblocks(Mpeg12Context& s) {
  if (s.mb_unsized)
    log_msg(s.avctx, kLogWarning,
            "mb: %d macroblocks of frame %d are given bits without a size (\"sizes\") and keep their input bits\n",
            s.mb_unsized, s.frame_number);
  // Cleared after the report, so the next frame counts from zero.
  s.mb_unsized = 0;
}

// Decodes one slice starting in row mb_y and returns the whole bytes it used, or a negative error.
// After the header and the first increment, the loop alternates decode_mb with reading the next
// increment until an end condition holds. Needs a frame set up by open_picture.
int decode_slice(Mpeg12Context& s, int mb_y, const uint8_t* data, const uint8_t* end) {
  BitReader& gb = s.gb;
  const int size = static_cast<int>(end - data);
  (void)gb.init(data, size);
  BitWriter* const pw = s.tp ? s.tp->writer : nullptr;
  // In writer mode bits reach the output as they are read; otherwise the slice is copied in one go
  // at the end.
  if (s.writer_mode && pw) gb.pb = pw;
  s.mb_y = mb_y;
  const bool field = s.field_picture();

  if (s.mpeg2 && s.mb_height > 175) gb.skip_bits(3);  // slice_vertical_position_extension
  reset_dc(s);
  std::memset(s.pmv, 0, sizeof s.pmv);
  s.dct_type = 0;
  s.prev_mb_intra = false;
  read_quantiser(s, true);
  if (s.qscale == 0) {
    log_msg(s.avctx, kLogError, "qscale == 0\n");
    return kErrInvalidData;
  }
  if (gb.skip_1stop_8data_bits() < 0) return kErrInvalidData;  // intra_slice_flag / extra_bit_slice

  s.mb_x = 0;
  // An increment of 1 means column 0. An escape followed by 5 gives 33 + 4, column 37.
  while (gb.bits_left() > 0) {
    const int code = gb.get_vlc(s.tables->mb_incr, 2);
    if (code < 0) {
      log_msg(s.avctx, kLogError, "first mb_incr damaged\n");
      return kErrInvalidData;
    }
    if (code == kMbEscape) {
      s.mb_x += 33;
    } else if (code != kMbStuffing) {
      s.mb_x += code - 1;
      break;
    }
  }
  if (s.mb_x >= s.mb_width) {
    log_msg(s.avctx, kLogError, "initial skip overflow\n");
    return kErrInvalidData;
  }
  // The columns passed over by the first increment are not a skip run: decode_mb is not called for
  // them.
  s.mb_skip_run = 0;
  // Sized once for the slice from the bits it has left, before the hook takes the buffer's
  // address.
  if (s.exports(FEAT_MB)) s.mb_capture.resize(static_cast<size_t>(std::max(gb.bits_left(), 0) / 8 + 64));
  const int coded_rows = (s.height + 15) / 16;
  const bool mb_feature = s.exports(FEAT_MB) || s.imports(FEAT_MB);

  for (;;) {
    int ret;
    // A macroblock the frame has decoded before (a damaged slice position)
    // neither exports nor imports q_dct, qscale or mv: it is written as read.
    FrameObjects& fo = s.frame;
    struct Kept {
      fv::VectorField* mv;
      fv::QscaleValue* qscale;
      fv::IntGrid* qdct;
      const fv::VectorField* in_mv;
      const fv::QscaleValue* in_qscale;
      const fv::IntGrid* in_qdct;
    } kept{};
    bool again = false;
    // The grid is allocated by open_picture when mv, qscale or q_dct is in play, and stays empty
    // otherwise.
    if (!fo.decoded.empty()) [[unlikely]] {
      const size_t xy = static_cast<size_t>(s.mb_y) * static_cast<size_t>(s.mb_width) + static_cast<size_t>(s.mb_x);
      if (xy < fo.decoded.size()) {
        again = fo.decoded[xy] != 0;
        // Marked before decoding, so a macroblock that fails still counts as decoded.
        fo.decoded[xy] = 1;
      }
      if (again) {
        kept = {fo.mv, fo.qscale, fo.qdct, fo.in_mv, fo.in_qscale, fo.in_qdct};
        // The hooks test these pointers, so null ones turn the three features off for this
        // macroblock. The mb and info exports stay on.
        fo.mv = nullptr, fo.qscale = nullptr, fo.qdct = nullptr;
        fo.in_mv = nullptr, fo.in_qscale = nullptr, fo.in_qdct = nullptr;
      }
    }
    if (mb_feature) [[unlikely]] {
      MbHook hook;
      mb_hook_before(s, hook);
      ret = decode_mb(s);
      // Runs even when decode_mb failed, because the reader or writer it swapped must be put back
      // before the return.
      mb_hook_after(s, hook);
    } else {
      ret = decode_mb(s);
    }
    // Restored ahead of the error return; otherwise the rest of the frame would lose its features.
    if (again) [[unlikely]] {
      fo.mv = kept.mv, fo.qscale = kept.qscale, fo.qdct = kept.qdct;
      fo.in_mv = kept.in_mv, fo.in_qscale = kept.in_qscale, fo.in_qdct = kept.in_qdct;
    }
    if (ret < 0) return ret;

    if (++s.mb_x >= s.mb_width) {
      s.mb_x = 0;
      // A field picture covers every other row of the frame's grid.
      s.mb_y += field ? 2 : 1;
      if (s.mb_y >= s.mb_height) {
        const int left = gb.bits_left();
        // For this one combination of settings nonzero trailing bits are accepted. Reading past
        // the end still fails.
        const bool tolerated = s.avctx->codec_tag == 0 && s.chroma_format == 2 && s.profile == 0 && s.level == 5 &&
                               s.intra_dc_precision == 2 && s.q_scale_type == 1 && s.alternate_scan == 0 &&
                               s.progressive_frame == 0 && s.picture_coding_type == I_TYPE;
        const unsigned next = left > 0 ? gb.show_bits(std::min(left, 23)) : 0;
        if (left < 0 || (!tolerated && next != 0) ||
            ((s.avctx->err_detect & (kErrDetectBitstream | kErrDetectAggressive)) && left > 8)) {
          log_msg(s.avctx, kLogError, "end mismatch left=%d %0X at %d %d\n", left, next, s.mb_x, s.mb_y);
          return kErrInvalidData;
        }
        break;
      }
      // Rows beyond the picture's height, 45 rows for 720 lines, may be absent. The slice then
      // ends if at most 25 bits remain and all are zero.
      if (!s.progressive_sequence && s.mb_y >= coded_rows && s.mb_skip_run <= 0) {
        const int left = gb.bits_left();
        if (left >= 0 && left <= 25 && (left == 0 || gb.show_bits(left) == 0)) break;
      }
    }
    if (s.mb_skip_run == -1) {
      s.mb_skip_run = 0;
      bool end_of_slice = false;
      for (;;) {
        // Eight zero bits mean the slice is over, provided that 23 zeros follow from here and no
        // escape has been counted.
        if (gb.show_bits(8) == 0) {
          if (s.mb_skip_run != 0 || gb.show_bits(23) != 0) {
            log_msg(s.avctx, kLogError, "slice mismatch\n");
            return kErrInvalidData;
          }
          end_of_slice = true;
          break;
        }
        const int code = gb.get_vlc(s.tables->mb_incr, 2);
        if (code < 0) {
          log_msg(s.avctx, kLogError, "mb incr damaged\n");
          return kErrInvalidData;
        }
        if (code == kMbEscape) {
          // An escape followed by 3 gives a run of 33 + 2 = 35 skipped macroblocks.
          s.mb_skip_run += 33;
        } else if (code != kMbStuffing) {
          s.mb_skip_run += code - 1;
          break;
        }
      }
      if (end_of_slice) break;
      if (s.mb_skip_run > 0 && s.picture_coding_type == I_TYPE) {
        log_msg(s.avctx, kLogError, "skipped MB in I-frame at %d %d\n", s.mb_x, s.mb_y);
        return kErrInvalidData;
      }
    }
  }

  // End of slice: the bits consumed, rounded up to whole bytes.
  const int bits = gb.bits_count();
  if (bits > size * 8) {
    log_msg(s.avctx, kLogError, "overread %d\n", bits - size * 8);
    return kErrInvalidData;
  }
  // In writer mode only the padding is missing. Both ways the slice ends on a byte boundary, in
  // step with the rounded-up count returned.
  if (pw) {
    if (s.writer_mode)
      pad_to_byte(*pw);
    else
      copy_bits(*pw, data, bits), pad_to_byte(*pw);
  }
  gb.pb = nullptr;
  return (bits + 7) >> 3;
}

}  // namespace zarvo::mpeg12
