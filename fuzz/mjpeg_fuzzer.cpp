// Fuzz target for the mjpeg decoder. Byte 0 selects the run: bit 0 output
// flag, bit 1 export q_dct (else q_dc), bit 2 also apply the exported
// values, changed when bit 3 is set (numbers v become -2v + 1, some become
// numbers without a value; the Huffman tables too when bit 4 is set);
// byte 1, when not 0, gives the container's picture height / 8 (so that a
// packet may be taken as two interlaced fields). The rest is one packet, sent
// twice so that tables carry over from one packet to the next. A replicate
// (output flag, nothing imported) must reproduce the packet byte for byte.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <variant>
#include <vector>

#include "codec/codec.h"
#include "codec/glitch/features.h"
#include "codec/glitch/schema.h"
#include "codec/glitch/values.h"
#include "frontend/document_writer.h"
#include "util/log.h"

using namespace zarvo;

namespace {

using Value = std::shared_ptr<fv::FeatureValue>;

// Changes an exported value so that an apply run meets values the bitstream
// never had: every number v becomes -2v + 1; every seventh coefficient of a
// scan becomes a number without a value (one the reader refused), and every
// fifth Huffman table is one the document does not give (null).
struct Perturb {
  void operator()(fv::CoefValue& v) const {
    for (auto& sc : v.scan) {
      if (!sc) continue;
      fv::IntGrid& g = sc->data;
      size_t n = 0;
      for (int64_t i = 0; i < g.cells(); ++i) {
        if (!g.at(i)) continue;
        int32_t* e = g.put(i);
        for (int k = 0; k < g.element_len(); ++k, ++n)
          e[k] = n % 7 == 6 ? fv::kNone : e[k] == fv::kNone ? e[k] : -2 * e[k] + 1;
      }
    }
  }
  void operator()(fv::QuantTables& v) const {
    for (auto& t : v.table)
      if (t)
        for (int32_t& x : *t)
          if (x != fv::kNone) x = -2 * x + 1;  // entries hold 0..65535
  }
  void operator()(fv::HuffTables& v) const {
    for (size_t t = 0; t < v.tables.size(); ++t) {
      v.tables[t].kept = t % 5 == 4;
      for (auto& l : v.tables[t].bits)
        for (int32_t& x : l) x = -2 * x + 1;
    }
  }
  template <class T>
  void operator()(T&) const {}
};

void decode_twice(const uint8_t* data, size_t size, uint64_t exp, uint64_t imp, bool output, int height,
                  const ImportedValues* imports, Value* exported) {
  auto ctx = codec_alloc_context(find_decoder_by_name("mjpeg"));
  if (!ctx) return;
  const FeatureSet read = FeatureSet::from_bits(static_cast<uint32_t>(imp));
  ctx->glitch_masks = {FeatureSet::from_bits(static_cast<uint32_t>(exp)), read, read, output};
  ctx->height = height;
  ctx->width = 0;
  if (codec_open(*ctx, {}) < 0) return;
  for (int k = 0; k < 2; ++k) {
    CodedPacket pkt;
    pkt.assign(data, static_cast<int>(size));
    pkt.pos = 0;
    if (imports) pkt.imports = *imports;
    (void)decoder_send_packet(*ctx, &pkt);
    // Without imported values the re-written packet is the packet, whatever
    // its bytes: every byte the decoder does not parse is carried over.
    if (output && !imp && ctx->glitch_packet &&
        (static_cast<size_t>(ctx->glitch_packet_size) != size ||
         (size && std::memcmp(ctx->glitch_packet.get(), data, size) != 0)))
      __builtin_trap();
    ctx->glitch_packet.reset();
    FeatureFrame fr;
    while (decoder_receive_frame(*ctx, fr) == 0) {
      // Exported values are printed as the document prints them.
      DocumentWriter w;
      for (int f = 0; f < FEAT_COUNT; ++f) {
        if (!(exp >> f & 1) || !fr.values[f]) continue;
        w.feature(*fr.values[f], schema::Family::Jpeg, static_cast<FeatureId>(f), 5);
        if (exported && k == 0 && !exported[f]) exported[f] = fr.values[f];
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    log_set_level(kLogQuiet);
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
  Value exported[FEAT_COUNT];
  decode_twice(pkt, n, exp, 0, mode & 1, height, nullptr, exported);
  if (!(mode & 4)) return 0;
  ImportedValues imports{};
  uint64_t imp = 0;
  for (int f = 0; f < FEAT_COUNT; ++f) {
    if (f == FEAT_INFO || !exported[f]) continue;
    // Perturbed Huffman tables are mostly invalid and fail the packet at its
    // first DHT segment; they are perturbed only with bit 4, so that changed
    // coefficients also meet the scans (and the table rebuild).
    if ((mode & 8) && (f != FEAT_DHT || (mode & 16))) std::visit(Perturb{}, *exported[f]);
    imports[static_cast<size_t>(f)] = exported[f].get();
    imp |= 1u << f;
  }
  decode_twice(pkt, n, 0, imp, true, height, &imports, nullptr);
  return 0;
}
