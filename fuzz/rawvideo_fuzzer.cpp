// Fuzz target: the raw video readers ("m4v", "mpegvideo") with their frame
// parsers. The first byte chooses the reader; the rest is the stream. Checks
// that the packets tile the input exactly.
#include <cstddef>
#include <cstdint>

#include "container/format.h"
#include "container/format_internal.h"
#include "container/rawvideo.h"
#include "fuzz_input_file.h"
#include "util/log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zarvo;
  log_set_level(kLogQuiet);
  if (size < 1) return 0;
  const InputFormat* fmt = (data[0] & 1) ? &kMpegVideoFormat : &kM4vFormat;
  FuzzInputFile file(data + 1, size - 1);
  if (!file.ok()) return 0;
  InputContext s;
  s.url = file.path();
  if (format_open_with_reader(s, fmt) < 0) return 0;
  if (format_find_stream_info(s) < 0) return 0;
  CodedPacket pkt;
  int64_t next = 0;
  while (format_read_frame(s, pkt) >= 0) {
    if (pkt.pos != next || pkt.size <= 0) __builtin_trap();
    next += pkt.size;
  }
  if (next != static_cast<int64_t>(size - 1)) __builtin_trap();
  format_close_input(s);
  return 0;
}
