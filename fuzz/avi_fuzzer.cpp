// Fuzz target: the AVI reader with the output rewriter linked. Reads every
// packet of the input, then checks that replicating it (no replacement)
// reproduces the input byte for byte; a second pass changes the length of
// every video packet, which exercises the registered fixups and alignment
// records on arbitrary structure; a third drops and repeats video packets
// (packet operations: deletions, insertions, linked index fields, counts).
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "container/format.h"
#include "container/format_internal.h"
#include "container/rewriter.h"
#include "fuzz_input_file.h"
#include "util/log.h"

namespace {

using namespace zarvo;

const InputFormat* avi_format() {
  for (const InputFormat* f : all_input_formats())
    if (std::string(f->name) == "avi") return f;
  return nullptr;
}

enum class Pass { Replicate, Glitch, Operations };

// Reads the input through the AVI reader into a rewriter on `out`; Glitch
// replaces every video packet by one of another length, Operations drops one
// video packet in three and repeats the next one twice.
bool run(const std::string& in, const std::string& out, Pass pass) {
  const bool glitch = pass == Pass::Glitch;
  InputContext s;
  s.url = in;
  Rewriter* q = nullptr;
  if (output_open(&q, &s, out) < 0) return false;
  const bool opened = format_open_with_reader(s, avi_format()) >= 0;
  if (opened) {
    CodedPacket pkt;
    std::vector<uint8_t> bytes;
    int k = 0;
    while (format_read_frame(s, pkt) >= 0) {
      if (pkt.pos < 0 || pkt.size < 0) __builtin_trap();
      if (glitch && s.streams[pkt.stream_index]->codecpar.codec_type == MediaType::Video) {
        const int n = pkt.size + (k++ % 3) - 1;
        bytes.assign(static_cast<size_t>(n > 0 ? n : 0), 0x5A);
        (void)output_add_replacement(q, pkt.pos, pkt.size, bytes.data(), static_cast<int32_t>(bytes.size()));
      }
      if (pass == Pass::Operations && s.streams[pkt.stream_index]->codecpar.codec_type == MediaType::Video) {
        const int m = k++ % 3;
        if (m != 2) {
          PacketEdit e;
          e.stream = pkt.stream_index;
          e.pos = pkt.pos;
          e.size = pkt.size;
          e.drop = m == 0;
          e.repeat = m == 1 ? 2 : 0;
          const size_t cut = pkt.size > 4 ? 3 : 0;
          e.headers = std::span<const uint8_t>(pkt.data, cut);
          e.picture = std::span<const uint8_t>(pkt.data + cut, static_cast<size_t>(pkt.size) - cut);
          (void)format_edit_packet(s, e);
        }
      }
      pkt.unref();
    }
    (void)output_finalize(q);
    (void)output_close(q);
  }
  output_free(&q);
  format_close_input(s);
  return opened;
}

std::vector<uint8_t> slurp(int fd) {
  std::vector<uint8_t> b;
  uint8_t buf[4096];
  ssize_t n;
  off_t off = 0;
  while ((n = ::pread(fd, buf, sizeof buf, off)) > 0) {
    b.insert(b.end(), buf, buf + n);
    off += n;
  }
  return b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  log_set_level(kLogQuiet);
  if (!avi_format()) return 0;
  FuzzInputFile file(data, size);
  if (!file.ok()) return 0;
  const int out_fd = ::memfd_create("zarvo-fuzz-out", MFD_CLOEXEC);
  if (out_fd < 0) return 0;
  const std::string out = "/proc/self/fd/" + std::to_string(out_fd);
  if (run(file.path(), out, Pass::Replicate)) {
    const std::vector<uint8_t> copy = slurp(out_fd);
    if (copy.size() != size || (size && std::memcmp(copy.data(), data, size) != 0)) __builtin_trap();
    (void)run(file.path(), "/dev/null", Pass::Glitch);
    (void)run(file.path(), "/dev/null", Pass::Operations);
  }
  ::close(out_fd);
  return 0;
}
