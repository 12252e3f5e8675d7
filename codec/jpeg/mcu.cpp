// The MCU loops of a scan that codes q_dct / q_dc values (T.81 A.2, F.2.2,
// G.1.2.1), one specialisation per ScanMode: the plain loop that keeps the
// bit position in a register when nothing is recorded, re-coded or copied,
// and the loop that copies bits to the writer and calls the hooks per block
// (coef_hooks.cpp), taking back an MCU that cannot be decoded.
#include "codec/jpeg/decoder.h"
#include "codec/jpeg/entropy.h"
#include "util/error.h"

namespace zarvo::jpeg {

int MjpegDecoder::block_error(int y, int x, int td, int ac_pos) {
  DecoderContext& ctx = *ctx_;
  if (ac_pos < 0) {
    log_msg(&ctx, kLogWarning, "mjpeg_decode_dc: bad vlc: %d:%d (%p)\n", 0, td,
            static_cast<const void*>(&huff_[0][td]));
    log_msg(&ctx, kLogError, "error dc\n");
  } else {
    log_msg(&ctx, kLogError, "error count: %d\n", ac_pos);
  }
  log_msg(&ctx, kLogError, "error y=%d x=%d\n", y, x);
  return kErrInvalidData;
}

// A block when no coefficient feature is active: its codes and magnitude
// bits are read (and so copied), their values are not needed.
template <ScanMode kMode, class Bits>
inline int MjpegDecoder::block_plain(Bits& br, const ScanComponent& sc, int y, int x) {
  const HuffTable& dc = huff_[0][sc.td];
  const uint32_t peek = br.peek16();
  const uint16_t e = dc.lut[peek >> (16 - kLutBits)];
  int cat = e & 0xFF, len = e >> 8;
  if (!e) cat = dc.slow_lookup(peek, &len);
  if (cat < 0 || cat > 16) return block_error(y, x, sc.td, -1);
  br.skip(len + cat);
  if constexpr (kMode == ScanMode::kSequential) {
    int pos = 0;
    if (skip_ac(br, huff_[1][sc.ta], &pos) < 0) return block_error(y, x, sc.td, pos);
  }
  return 0;
}

// The MCUs of a scan that re-codes and records nothing and has no writer
// attached: the bit position stays in a register (sequential and first DC
// scans).
template <ScanMode kMode>
int MjpegDecoder::decode_plain(BitReader& gb) {
  RawBits br{gb.index, static_cast<uint32_t>(gb.size_in_bits_plus8), gb.buffer};
  const uint32_t size = static_cast<uint32_t>(gb.size_in_bits);
  for (int y = 0; y < mb_height_; ++y) {
    for (int x = 0; x < mb_width_; ++x) {
      if (restart_interval_ && !restart_count_) restart_count_ = restart_interval_;
      if (br.idx > size) {
        gb.index = br.idx;
        log_msg(ctx_, kLogError, "overread %d\n", -gb.bits_left());
        return kErrInvalidData;
      }
      const uint32_t mcu_start = br.idx;
      for (int k = 0; k < nb_scan_; ++k) {
        const ScanComponent& sc = scomp_[k];
        const int nblocks = sc.h * sc.v;
        for (int b = 0; b < nblocks; ++b) {
          const int ret = block_plain<kMode>(br, sc, y, x);
          if (ret < 0) {
            gb.index = br.idx;
            return ret;
          }
        }
      }
      if (read_through_restart(br.idx)) {
        gb.index = mcu_start;
        return restart_error(y, x);
      }
      if (restart_interval_ && --restart_count_ == 0) {
        gb.index = br.idx;
        restart_marker(gb);
        br.idx = gb.index;
      }
    }
  }
  gb.index = br.idx;
  return 0;
}

// The MCUs of a scan (T.81 A.2), one loop per ScanMode. Blocks of a component come in raster order inside the MCU.
template <ScanMode kMode>
int MjpegDecoder::decode_mcus(BitReader& gb, int ah, int al) {
  const bool hooks = exp_dct_ || exp_dc_ || imp_dct_ || imp_dc_;
  if constexpr (kMode != ScanMode::kDcRefine) {
    if (!hooks && !gb.pb) return decode_plain<kMode>(gb);
  }
  CopyBits copy{gb};
  for (int y = 0; y < mb_height_; ++y) {
    for (int x = 0; x < mb_width_; ++x) {
      if (restart_interval_ && !restart_count_) restart_count_ = restart_interval_;
      // An MCU that cannot be decoded is taken back whole: the re-write ends
      // where it starts, and its bits are carried over unread.
      const uint32_t mcu_start = gb.index;
      BitWriter mcu_out;
      if (gb.pb) mcu_out = *gb.pb;
      auto take_back = [&](int err) {
        gb.index = mcu_start;
        if (gb.pb) *gb.pb = mcu_out;
        return err;
      };
      for (int k = 0; k < nb_scan_; ++k) {
        const ScanComponent& sc = scomp_[k];
        const int nblocks = sc.h * sc.v;
        for (int b = 0; b < nblocks; ++b) {
          int ret = 0;
          if constexpr (kMode == ScanMode::kDcRefine) {
            if (hooks)
              block_refine(gb, k, y, x, b);
            else
              gb.skip_bits(1);
          } else if (!hooks) {
            ret = block_plain<kMode>(copy, sc, y, x);
          } else {
            ret = block_hooked<kMode>(gb, k, y, x, b);
          }
          if (ret < 0) return take_back(ret);
        }
      }
      if (gb.bits_left() < 0) {
        // The data ended inside the MCU: what it read past the end is the
        // reader's zero padding.
        log_msg(ctx_, kLogError, "overread %d\n", -gb.bits_left());
        return take_back(kErrInvalidData);
      }
      if (read_through_restart(gb.index)) return take_back(restart_error(y, x));
      if (restart_interval_ && --restart_count_ == 0) restart_marker(gb);
    }
  }
  return 0;
}

template int MjpegDecoder::decode_mcus<ScanMode::kSequential>(BitReader&, int, int);
template int MjpegDecoder::decode_mcus<ScanMode::kDcFirst>(BitReader&, int, int);
template int MjpegDecoder::decode_mcus<ScanMode::kDcRefine>(BitReader&, int, int);

}  // namespace zarvo::jpeg
