// BitWriter: most-significant-bit-first bit writer over a caller's buffer.
//
// The state is plain data (six words in a fixed order plus a shared overflow
// counter): copying it saves the writer, copying it back restores it, and two
// copies over the same buffer may exist at once. Whole 32-bit words are stored
// big-endian; single bytes are only touched by flush().
#pragma once
#include <cstdint>

#include "util/log.h"

namespace zarvo {

struct BitWriter {
  uint32_t bit_buf = 0;        // pending bits, right-aligned
  int32_t bit_left = 32;       // free positions in bit_buf, 1..32
  uint8_t* buf = nullptr;      // first byte of the output buffer
  uint8_t* buf_ptr = nullptr;  // where the next word is stored
  uint8_t* buf_end = nullptr;  // one past the last usable byte
  int32_t size_in_bits = 0;
  // Counts words dropped because the buffer was full. Shared by every copy
  // of the state (the transplication context owns the counter), so a
  // restore never hides an overflow. May be null.
  uint32_t* overflow = nullptr;

  // Largest buffer whose size in bits fits the 32-bit counters.
  static constexpr int kMaxBytes = 0x7fffffff / 8 - 32;

  // Starts over `buffer` of `size` bytes; a negative size gives an empty
  // writer. Sizes above kMaxBytes use only the first kMaxBytes bytes (the bit
  // counts are 32-bit).
  void start(uint8_t* buffer, int size) {
    if (size < 0 || !buffer) {
      size = 0;
      buffer = nullptr;
    }
    if (size > kMaxBytes) size = kMaxBytes;
    buf = buf_ptr = buffer;
    buf_end = buffer ? buffer + size : nullptr;
    size_in_bits = 8 * size;
    bit_buf = 0;
    bit_left = 32;
  }

  // Appends the n (0..31) low bits of value; value must be below 2^n.
  inline void write(int n, uint32_t value) {
    if (n < bit_left) {
      bit_buf = (bit_buf << n) | value;
      bit_left -= n;
      return;
    }
    // n >= bit_left here, so bit_left < 32: the word is complete.
    const uint32_t word = (bit_buf << bit_left) | (value >> (n - bit_left));
    store_word(word);
    bit_left = bit_left - n + 32;
    bit_buf = value;
  }

  // Masks value to n bits, then writes it.
  inline void write_signed(int n, int32_t value) {
    write(n, static_cast<uint32_t>(value) & (n >= 32 ? 0xFFFFFFFFu : ((1u << n) - 1)));
  }

  inline void write32(uint32_t value) {
    if (buf_end - buf_ptr < 4) {
      dropped();
      bit_buf = value;
      return;
    }
    const uint32_t word = bit_left == 32 ? value : ((bit_buf << bit_left) | (value >> (32 - bit_left)));
    put_be32(word);
    bit_buf = value;
  }

  void write64(int n, uint64_t value) {
    if (n < 32) {
      write(n, static_cast<uint32_t>(value));
    } else if (n == 32) {
      write32(static_cast<uint32_t>(value));
    } else if (n < 64) {
      write(n - 32, static_cast<uint32_t>(value >> 32));
      write32(static_cast<uint32_t>(value));
    } else {
      write32(static_cast<uint32_t>(value >> 32));
      write32(static_cast<uint32_t>(value));
    }
  }

  // Completes the partial byte with zero bits and stores all pending bytes.
  void flush() {
    if (bit_left < 32) bit_buf <<= bit_left;
    while (bit_left < 32) {
      if (buf_ptr < buf_end) {
        *buf_ptr++ = static_cast<uint8_t>(bit_buf >> 24);
      } else {
        dropped();
      }
      bit_buf <<= 8;
      bit_left += 8;
    }
    bit_buf = 0;
    bit_left = 32;
  }

  int32_t bits_count() const { return static_cast<int32_t>(8 * (buf_ptr - buf) + 32 - bit_left); }
  int32_t bits_left() const { return static_cast<int32_t>(8 * (buf_end - buf_ptr) - 32 + bit_left); }

  // For a flushed writer: moves the byte position forward by n.
  void skip_bytes(int n) {
    ZARVO_ASSERT(n <= buf_end - buf_ptr);
    buf_ptr += n;
  }
  void skip_bits(int n) {
    bit_left -= n;
    buf_ptr -= 4 * (bit_left >> 5);
    bit_left &= 31;
  }
  void set_buffer_size(int size) {
    ZARVO_ASSERT(size <= kMaxBytes);
    buf_end = buf + size;
    size_in_bits = 8 * size;
  }
  // Moves the writer to a new buffer (the caller copies the bytes).
  void rebase(uint8_t* buffer, int buffer_size) {
    ZARVO_ASSERT(8 * buffer_size > size_in_bits);
    buf_end = buffer + buffer_size;
    buf_ptr = buffer + (buf_ptr - buf);
    buf = buffer;
    size_in_bits = 8 * buffer_size;
  }

 private:
  inline void put_be32(uint32_t w) {
    buf_ptr[0] = static_cast<uint8_t>(w >> 24);
    buf_ptr[1] = static_cast<uint8_t>(w >> 16);
    buf_ptr[2] = static_cast<uint8_t>(w >> 8);
    buf_ptr[3] = static_cast<uint8_t>(w);
    buf_ptr += 4;
  }
  inline void store_word(uint32_t w) {
    if (buf_end - buf_ptr >= 4) [[likely]] {
      put_be32(w);
    } else {
      dropped();
    }
  }
  void dropped() {
    if (overflow) ++*overflow;
    log_msg(nullptr, kLogError, "Internal error, put_bits buffer too small\n");
  }
};

inline int32_t pb_be_put_bits_count(const BitWriter& w) { return w.bits_count(); }
inline int32_t pb_be_put_bits_left(const BitWriter& w) { return w.bits_left(); }
inline uint8_t* pb_be_put_bits_ptr(const BitWriter& w) { return w.buf_ptr; }

}  // namespace zarvo
