// Fuzz target: reader choice. Scores the input with every reader's probe
// function, then opens it through the full windowed probing and reads its
// packets with whichever reader wins.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "container/format.h"
#include "container/format_foreign.h"
#include "fuzz_input_file.h"
#include "util/log.h"

// The same bytes are probed under several file names, so readers that weigh the name as well as
// the content take different paths. After that the input goes through a file on disk, opened by
// path.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zarvo;
  log_set_level(kLogQuiet);
  std::vector<uint8_t> buf(data, data + size);
  // Zero bytes follow the input so that a probe may read a little past it; pd still carries the
  // real size, without the padding.
  buf.insert(buf.end(), kProbePadding, 0);
  static const char* const kNames[] = {"x.m4v", "x.m1v", "x.jpg", "x.avi", "x%d.jpg", "x"};
  for (const char* name : kNames) {
    ProbeData pd{name, buf.data(), static_cast<int>(size), nullptr};
    for (const InputFormat* f : all_input_formats()) {
      if (!f->read_probe) continue;
      const int score = f->read_probe(pd);
      // A score outside 0 to kProbeScoreMax ends the run as a crash.
      if (score < 0 || score > kProbeScoreMax) __builtin_trap();
    }
    int score = 0;
    (void)probe_input_format(pd, true, &score);
  }
  if (const ForeignInput* f = recognise_foreign_input(buf.data(), static_cast<int>(size)))
    (void)foreign_input_hint(*f, std::string(reinterpret_cast<const char*>(data), std::min<size_t>(size, 64)));
  FuzzInputFile file(data, size);
  if (!file.ok()) return 0;
  InputContext s;
  if (format_open_input(s, file.path()) < 0) return 0;
  if (format_find_stream_info(s) < 0) return 0;
  CodedPacket pkt;
  // The packet cap bounds the time spent on one input.
  for (int n = 0; n < 100000 && format_read_frame(s, pkt) >= 0; ++n) {
  }
  format_close_input(s);
  return 0;
}
