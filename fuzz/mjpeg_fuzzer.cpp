// Fuzz target for the mjpeg decoder. Byte 0 selects the run: bit 0 output
// flag, bit 1 export q_dct (else q_dc), bit 2 also apply the exported
// document, changed (values negated, quantisers doubled) when bit 3 is set
// (the Huffman tables too when bit 4 is set);
// byte 1, when not 0, gives the container's picture height / 8 (so that a
// packet may be taken as two interlaced fields). The rest is one packet, sent
// twice so that tables carry over from one packet to the next. A replicate
// (output flag, nothing imported) must reproduce the packet byte for byte.
#include <json-c/json.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "codec/codec.h"
#include "codec/glitch/features.h"
#include "codec/glitch/json.h"
#include "fuzz_perturb.h"
#include "util/log.h"

using namespace zarvo;

namespace {



void decode_twice(const uint8_t* data, size_t size, uint64_t exp, uint64_t imp, bool output, int height,
                  json_object* const* slots, std::vector<JsonPtr>* exported) {
  auto ctx = codec_alloc_context(find_decoder_by_name("mjpeg"));
  if (!ctx) return;
  ctx->quil_export_mask = exp;
  ctx->quil_import_mask = imp;
  ctx->quil_apply_mask = imp | (output ? kQuilOutputFlag : 0);
  ctx->height = height;
  ctx->width = 0;
  if (codec_open(*ctx, {}) < 0) return;
  for (int k = 0; k < 2; ++k) {
    CodedPacket pkt;
    pkt.assign(data, static_cast<int>(size));
    pkt.pos = 0;
    if (slots)
      for (int f = 0; f < FEAT_COUNT; ++f) pkt.features[f] = slots[f];
    (void)decoder_send_packet(*ctx, &pkt);
    // Without imported values the re-written packet is the packet, whatever
    // its bytes: every byte the decoder does not parse is carried over.
    if (output && !imp && ctx->quil_packet &&
        (static_cast<size_t>(ctx->quil_packet_size) != size ||
         (size && std::memcmp(ctx->quil_packet.get(), data, size) != 0)))
      __builtin_trap();
    ctx->quil_packet.reset();
    AVFrame fr;
    while (decoder_receive_frame(*ctx, fr) == 0) {
      for (int f = 0; f < FEAT_COUNT; ++f) {
        if (!(exp >> f & 1) || !fr.features[f]) continue;
        if (exported && k == 0) exported[f].emplace_back(fr.features[f]);
        else json_object_put(fr.features[f]);
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    log_set_level(AV_LOG_QUIET);
    return true;
  }();
  (void)quiet;
  if (size < 2 || size > (1 << 20)) return 0;
  const int mode = data[0];
  const int height = data[1] * 8;
  const uint8_t* pkt = data + 2;
  const size_t n = size - 2;
  const uint64_t coef = (mode & 2) ? (1u << FEAT_Q_DCT) : (1u << FEAT_Q_DC);
  const uint64_t exp = coef | (1u << FEAT_DQT) | (1u << FEAT_DHT) | (1u << FEAT_INFO);
  std::vector<JsonPtr> exported[FEAT_COUNT];
  decode_twice(pkt, n, exp, 0, mode & 1, height, nullptr, exported);
  if (!(mode & 4)) return 0;
  json_object* slots[FEAT_COUNT] = {};
  uint64_t imp = 0;
  for (int f = 0; f < FEAT_COUNT; ++f) {
    if (f == FEAT_INFO || exported[f].empty()) continue;
    slots[f] = exported[f][0].get();
    // Perturbed Huffman tables are mostly invalid and fail the packet at its
    // first DHT segment; they are perturbed only with bit 4, so that changed
    // coefficients also meet the scans (and the table rebuild).
    if ((mode & 8) && (f != FEAT_DHT || (mode & 16))) fuzz_perturb(slots[f], FuzzPerturb{2, 1, 0, nullptr});
    imp |= 1u << f;
  }
  decode_twice(pkt, n, 0, imp, true, height, slots, nullptr);
  return 0;
}
