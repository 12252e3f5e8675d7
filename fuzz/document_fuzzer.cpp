// Fuzz target: the apply document reader and its per-packet lookup.
#include <cstddef>
#include <cstdint>
#include <string>

#include "codec/packet.h"
#include "frontend/document.h"
#include "util/log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zarvo::log_set_level(zarvo::AV_LOG_QUIET);
  std::string text(reinterpret_cast<const char*>(data), size);
  zarvo::ApplyDocument doc;
  std::string err;
  if (doc.parse(text.c_str(), text.size() + 1, "fuzz.json", &err) < 0) return 0;
  zarvo::CodedPacket pkt;
  // Walk a few packets of the first streams, as an apply run would.
  for (int i = 0; i < 64; ++i) {
    pkt.stream_index = i % 3;
    doc.fill_packet(pkt);
  }
  return 0;
}
