#include "codec/mpeg4/h263_header.h"

#include "codec/mpeg4/h263_tables.h"
#include "util/log.h"

namespace zarvo::h263 {
namespace {

constexpr uint32_t kPsc = 0x20;  // 0000 0000 0000 0000 1 00000 (22 bits)

// Finds the picture start code: 22 bits, then (if they are not PSC) one more
// byte at a time, as encoders may put stuffing or junk before it.
bool find_psc(BitReader& gb) {
  uint32_t code = gb.get_bits(22);
  while (code != kPsc) {
    if (gb.bits_left() < 8) return false;
    code = ((code << 8) | gb.get_bits(8)) & 0x3FFFFF;
  }
  return true;
}

}  // namespace

int gob_rows(int height) { return height <= 400 ? 1 : height <= 800 ? 2 : 4; }

int parse_picture_header(BitReader& gb, const void* logctx, SequenceOptions& seq, PictureHeader& h) {
  h = PictureHeader{};
  if (!find_psc(gb)) {
    log_msg(logctx, kLogError, "Bad picture start code\n");
    return kErrInvalidData;
  }
  h.tr = static_cast<int>(gb.get_bits(8));  // TR
  // PTYPE
  if (!gb.get_bits1()) {
    log_msg(logctx, kLogError, "Bad marker\n");
    return kErrInvalidData;
  }
  if (gb.get_bits1()) {
    log_msg(logctx, kLogError, "Bad H.263 id\n");
    return kErrInvalidData;
  }
  gb.skip_bits(3);  // split screen, document camera, freeze picture release
  const int format = static_cast<int>(gb.get_bits(3));
  if (format == 0 || format == 6) {
    log_msg(logctx, kLogError, "Invalid source format %d\n", format);
    return kErrInvalidData;
  }
  if (format != 7) {
    // H.263 version 1 picture: PTYPE bits 9-13.
    h.source_format = format;
    h.width = kSourceFormats[static_cast<size_t>(format)].width;
    h.height = kSourceFormats[static_cast<size_t>(format)].height;
    h.type = gb.get_bits1() ? CodingType::P : CodingType::I;
    h.umv = gb.get_bits1();
    h.sac = gb.get_bits1();
    h.ap = gb.get_bits1();
    h.pb = gb.get_bits1();
    h.pquant_pos = gb.index;
    h.pquant = static_cast<int>(gb.get_bits(5));
    h.cpm = static_cast<int>(gb.get_bits1());
    if (h.cpm) h.psbi = static_cast<int>(gb.get_bits(2));
    if (h.pb && h.type != CodingType::P) {
      log_msg(logctx, kLogError, "PB-frame bit set in an INTRA picture\n");
      return kErrInvalidData;
    }
  } else {
    // PLUSPTYPE (5.1.4)
    h.plusptype = true;
    h.ufep = static_cast<int>(gb.get_bits(3));
    if (h.ufep == 1) {
      // OPPTYPE (18 bits)
      const int f = static_cast<int>(gb.get_bits(3));
      if (f == 0 || f == 7) {
        log_msg(logctx, kLogError, "Invalid source format %d in OPPTYPE\n", f);
        return kErrInvalidData;
      }
      SequenceOptions n;
      n.valid = true;
      n.source_format = f;
      n.custom_pcf = gb.get_bits1();
      n.umv = gb.get_bits1();
      n.sac = gb.get_bits1();
      n.ap = gb.get_bits1();
      n.aic = gb.get_bits1();
      n.df = gb.get_bits1();
      n.ss = gb.get_bits1();
      n.rps = gb.get_bits1();
      n.isd = gb.get_bits1();
      n.aiv = gb.get_bits1();
      n.mq = gb.get_bits1();
      const uint32_t tail = gb.get_bits(4);  // bits 15-18: 1 0 0 0
      if (tail != 0x8) {
        log_msg(logctx, kLogError, "Bad OPPTYPE trailing bits\n");
        return kErrInvalidData;
      }
      if (f != 6) {
        n.width = kSourceFormats[static_cast<size_t>(f)].width;
        n.height = kSourceFormats[static_cast<size_t>(f)].height;
      } else {
        n.width = seq.width;  // set by CPFMT below
        n.height = seq.height;
      }
      seq = n;
    } else if (h.ufep != 0) {
      log_msg(logctx, kLogError, "Bad UFEP type (%d)\n", h.ufep);
      return kErrInvalidData;
    } else if (!seq.valid) {
      log_msg(logctx, kLogError, "Picture with UFEP 000 before any picture with OPPTYPE\n");
      return kErrInvalidData;
    }
    // MPPTYPE (9 bits)
    const int type = static_cast<int>(gb.get_bits(3));
    if (type > 5) {
      log_msg(logctx, kLogError, "Reserved picture coding type %d\n", type);
      return kErrInvalidData;
    }
    h.type = static_cast<CodingType>(type);
    h.rpr = gb.get_bits1();
    h.rru = gb.get_bits1();
    h.rounding = gb.get_bits1();
    if (gb.get_bits(3) != 1) {
      log_msg(logctx, kLogError, "Bad MPPTYPE trailing bits\n");
      return kErrInvalidData;
    }
    h.cpm = static_cast<int>(gb.get_bits1());
    if (h.cpm) h.psbi = static_cast<int>(gb.get_bits(2));
    if (h.ufep == 1) {
      if (seq.source_format == 6) {
        // CPFMT (23 bits): PAR, PWI, '1', PHI
        h.par = static_cast<int>(gb.get_bits(4));
        const int pwi = static_cast<int>(gb.get_bits(9));
        if (!gb.get_bits1()) {
          log_msg(logctx, kLogError, "Bad CPFMT marker\n");
          return kErrInvalidData;
        }
        const int phi = static_cast<int>(gb.get_bits(9));
        seq.width = (pwi + 1) * 4;
        seq.height = phi * 4;
        if (h.par == 15) gb.skip_bits(16);  // EPAR: PAR width, PAR height
      }
      if (seq.custom_pcf) gb.skip_bits(8);  // CPCFC: clock conversion code, divisor
    }
    if (seq.custom_pcf) h.tr |= static_cast<int>(gb.get_bits(2)) << 8;  // ETR
    if (h.ufep == 1) {
      if (seq.umv) seq.uui = gb.get_bits1() ? 1 : (gb.get_bits1(), 2);  // UUI: '1' or '01'
      if (seq.ss) seq.sss = static_cast<int>(gb.get_bits(2));           // SSS
    }
    h.source_format = seq.source_format;
    h.width = seq.width;
    h.height = seq.height;
    h.custom_pcf = seq.custom_pcf;
    h.umv = seq.umv;
    h.sac = seq.sac;
    h.ap = seq.ap;
    h.aic = seq.aic;
    h.df = seq.df;
    h.ss = seq.ss;
    h.rps = seq.rps;
    h.isd = seq.isd;
    h.aiv = seq.aiv;
    h.mq = seq.mq;
    h.uui = seq.uui;
    h.sss = seq.sss;
    // Fields that follow only for modes this parser does not go beyond
    // (ELNUM/RLNUM of Annex O, RPSMF/TRPI/BCI of Annex N, RPRP of Annex P)
    // are left to the caller's refusal of those modes.
    if (h.type == CodingType::B || h.type == CodingType::EI || h.type == CodingType::EP || h.rps || h.rpr) return 0;
    h.pquant_pos = gb.index;
    h.pquant = static_cast<int>(gb.get_bits(5));
  }
  if (h.width <= 0 || h.height <= 0) {
    log_msg(logctx, kLogError, "Invalid picture size %dx%d\n", h.width, h.height);
    return kErrInvalidData;
  }
  if (h.pb || h.type == CodingType::ImprovedPB) {
    h.trb = static_cast<int>(gb.get_bits(h.custom_pcf ? 5 : 3));  // TRB
    h.dbquant = static_cast<int>(gb.get_bits(2));                 // DBQUANT
  }
  // PEI / PSUPP
  int psupp = 0;
  while (gb.get_bits1()) {
    gb.skip_bits(8);
    if (++psupp > 1024 || gb.bits_left() <= 0) {
      log_msg(logctx, kLogError, "Unterminated PSUPP\n");
      return kErrInvalidData;
    }
  }
  if (h.ss) {
    // The first slice of a picture in slice structured mode has no SSC,
    // SQUANT or GFID: its SEPB1, MBA and a further emulation prevention '1'
    // follow the picture header.
    const int mb_count = ((h.width + 15) / 16) * ((h.height + 15) / 16);
    if (!gb.get_bits1()) {
      log_msg(logctx, kLogError, "Bad SEPB1 after the picture header\n");
      return kErrInvalidData;
    }
    if (h.cpm) gb.skip_bits(4);  // SSBI
    h.first_mba = static_cast<int>(gb.get_bits(mba_length(mb_count)));
    if (!gb.get_bits1()) {
      log_msg(logctx, kLogError, "Bad SEPB2 after the picture header\n");
      return kErrInvalidData;
    }
    if (h.first_mba >= mb_count) {
      log_msg(logctx, kLogError, "Slice macroblock address %d beyond %d macroblocks\n", h.first_mba, mb_count);
      return kErrInvalidData;
    }
  }
  return 0;
}

int parse_segment_header(BitReader& gb, const void* logctx, const PictureHeader& h, int mb_count, SegmentHeader& s) {
  s = SegmentHeader{};
  // GSTUF / SSTUF and the zeros of GBSC / SSC, up to the '1' bit.
  int zeros = 0;
  while (!gb.get_bits1()) {
    if (++zeros > 40 || gb.bits_left() <= 0) return kErrInvalidData;
  }
  if (zeros < 16) return kErrInvalidData;
  if (!h.ss) {
    s.gn = static_cast<int>(gb.get_bits(5));  // GN
    if (s.gn == 0 || s.gn == 31) {
      s.end_of_picture = true;  // PSC or EOS
      return 0;
    }
    if (h.cpm) gb.skip_bits(2);                 // GSBI
    s.gfid = static_cast<int>(gb.get_bits(2));  // GFID
    s.quant_pos = gb.index;
    s.quant = static_cast<int>(gb.get_bits(5));  // GQUANT
    return 0;
  }
  // Annex K slice header: SEPB1, SSBI, MBA, SEPB2, SQUANT, SWI, SEPB3, GFID.
  if (!gb.get_bits1()) {
    // SSC followed by a 0 bit: a picture start code or EOS/EOSBS, not a slice.
    s.end_of_picture = true;
    return 0;
  }
  if (h.cpm) gb.skip_bits(4);  // SSBI
  const int len = mba_length(mb_count);
  s.mba = static_cast<int>(gb.get_bits(len));
  if (len > 11 && !gb.get_bits1()) {
    log_msg(logctx, kLogError, "Bad SEPB2 in slice header\n");
    return kErrInvalidData;
  }
  s.quant_pos = gb.index;
  s.quant = static_cast<int>(gb.get_bits(5));
  if (!gb.get_bits1()) {
    log_msg(logctx, kLogError, "Bad SEPB3 in slice header\n");
    return kErrInvalidData;
  }
  s.gfid = static_cast<int>(gb.get_bits(2));
  if (s.mba >= mb_count) {
    log_msg(logctx, kLogError, "Slice macroblock address %d beyond %d macroblocks\n", s.mba, mb_count);
    return kErrInvalidData;
  }
  return 0;
}

}  // namespace zarvo::h263
