// The frame driver's slice loop: slice after slice, the resynchronisation
// search between them, and the data after the last one carried as it is.
#include "codec/mpeg4/driver.h"

#include <algorithm>
#include <cstring>

#include "util/error.h"
#include "util/log.h"

namespace zarvo::mpeg4 {

void copy_bits(BitWriter& w, const BitReader& data, uint32_t start, uint32_t end) {
  BitReader r = data;
  r.pb = nullptr;
  r.size_in_bits_plus8 = INT32_MAX;  // the range was consumed already; no clamping here
  r.index = start;
  if (end - start >= 96 && w.buf_ptr) {
    // Complete the writer's word, then copy whole bytes when the two bit
    // phases agree (always so while nothing was re-written before).
    if (w.bit_left < 32) {
      const int k = w.bit_left;
      w.write(k, r.show_bits_long(k));
      r.index += static_cast<uint32_t>(k);
    }
    if ((r.index & 7) == 0) {
      const uint32_t bytes = (end - r.index) >> 3;
      if (w.buf_end - w.buf_ptr >= static_cast<ptrdiff_t>(bytes) + 4) {
        std::memcpy(w.buf_ptr, r.buffer + (r.index >> 3), bytes);
        w.buf_ptr += bytes;
        r.index += 8 * bytes;
      }
    }
  }
  while (end - r.index >= 24) {
    w.write(24, r.show_bits(24));
    r.index += 24;
  }
  const int n = static_cast<int>(end - r.index);
  if (n > 0) w.write(n, r.show_bits(n));
}

void FrameDriver::copy_rest() {
  BitReader& gb = s_.gb;
  BitWriter* const w = s_.tp.writer;
  if (!w || gb.bits_left() <= 0) return;
  uint32_t from = static_cast<uint32_t>(gb.bits_count());
  const uint32_t end = static_cast<uint32_t>(gb.size_in_bits);
  if (from & 7) {
    // The bits up to the byte boundary (H.263 zero stuffing, ITU-T H.263
    // 5.1.x / 5.2.x): as read while the re-written bits kept the reader's bit
    // phase, else zero bits up to the writer's own boundary, so that the
    // bytes after them (start codes among them) stay byte-aligned.
    const uint32_t next = (from + 7) & ~7u;
    if (((static_cast<uint32_t>(w->bits_count()) - from) & 7) == 0)
      copy_bits(*w, gb, from, next);
    else if (w->bits_count() & 7)
      w->write((-w->bits_count()) & 7, 0);
    from = next;
  }
  if (from < end) copy_bits(*w, gb, from, end);
  gb.index = end;
}

int FrameDriver::resynchronise() {
  StreamState& s = s_;
  BitReader& gb = s.gb;
  BitWriter* w = s.tp.writer;
  layer_->pass_resync_stuffing(s);
  const int last_pos = s.last_resync_gb.bits_count();
  auto try_header = [&]() -> int {
    const BitReader rsave = gb;
    BitWriter wsave;
    if (w) wsave = *w;
    const int pos = gb.bits_count();
    if (pos > last_pos && layer_->decode_resync_header(s) >= 0) {
      s.last_resync_gb = rsave;
      if (w) s.last_resync_pb = wsave;
      return pos;
    }
    // Rewind the writer with the reader, so no bit is written twice.
    gb = rsave;
    if (w) *w = wsave;
    return -1;
  };
  if (gb.bits_left() >= 16 && gb.show_bits(16) == 0) {
    const int pos = try_header();
    if (pos >= 0) return pos;
  }
  // Search from where the current slice began; the writer goes back there too.
  gb = s.last_resync_gb;
  if (w) *w = s.last_resync_pb;
  gb.align();
  while (gb.bits_left() > 27) {
    if (gb.show_bits(16) == 0) {
      const int pos = try_header();
      if (pos >= 0) return pos;
    }
    gb.skip_bits(8);
  }
  return -1;
}

int FrameDriver::decode_slices() {
  StreamState& s = s_;
  s.mb_x = s.mb_y = 0;
  s.resync_mb_x = s.resync_mb_y = 0;
  s.last_resync_gb = s.gb;
  if (s.tp.writer) s.last_resync_pb = *s.tp.writer;
  int result = 0;
  s.raw_tail = false;
  for (;;) {
    const int ret = layer_->decode_slice(s);
    if (ret < 0) result = kErrInvalidData;
    if (s.mb_y >= s.mb_height) {
      if (s.gb.bits_count() > s.gb.size_in_bits) {
        // The last slice read past the end of the data (a damaged or cut
        // picture): the writer got the padding's zero bits as well. That
        // slice's data is carried over as it is instead.
        s.gb = s.last_resync_gb;
        if (s.tp.writer) *s.tp.writer = s.last_resync_pb;
        while (s.gb.bits_left() > 0) s.gb.skip_bits(std::min(s.gb.bits_left(), 24));
        s.raw_tail = true;
        result = kErrInvalidData;
      }
      break;
    }
    if (resynchronise() < 0) {
      // No further slice found: the search left the reader (and the writer)
      // where the damaged part began, or just before the end. The rest of
      // the data is carried over as it is, its own stuffing included.
      while (s.gb.bits_left() > 0) s.gb.skip_bits(std::min(s.gb.bits_left(), 24));
      s.raw_tail = true;
      break;
    }
    layer_->reset_prediction(s);
  }
  return result;
}

}  // namespace zarvo::mpeg4
