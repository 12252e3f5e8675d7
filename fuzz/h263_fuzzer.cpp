// Fuzz target for the "h263" / "h263p" decoders. Byte 0 selects the run:
// bit 0 output flag; bit 1 export info and mv (bit 7: info, q_dct and
// qscale); bit 2 then apply the exported vectors (or coefficients and
// quantisers; bit 3: with changed values); bit 4 err_detect explode; bit 5
// the "h263p" entry; bit 6 skip_frame nonkey. The rest is the stream, cut
// into one packet per picture start code found at a byte boundary.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <variant>
#include <vector>

#include "codec/codec.h"
#include "codec/glitch/features.h"
#include "codec/glitch/schema.h"
#include "codec/glitch/values.h"
#include "frontend/document_writer.h"
#include "fuzz_perturb_vectors.h"
#include "fuzz_replicate.h"
#include "util/log.h"

using namespace zarvo;

namespace {

std::vector<std::vector<uint8_t>> split_pictures(const uint8_t* d, size_t n) {
  std::vector<std::vector<uint8_t>> out;
  size_t start = 0;
  for (size_t i = 1; i + 2 < n && out.size() < 63; ++i) {
    if (d[i] || d[i + 1] || (d[i + 2] & 0xFC) != 0x80) continue;
    out.emplace_back(d + start, d + i);
    start = i;
  }
  out.emplace_back(d + start, d + n);
  return out;
}

struct Run {
  const char* name;
  uint64_t exp = 0, imp = 0;
  bool output = false, explode = false, skip_nonkey = false;
};

using Value = std::shared_ptr<fv::FeatureValue>;
// Per packet, the values an apply run hands it (indexed by feature).
using Entry = std::array<Value, FEAT_COUNT>;

// Changes exported levels and quantisers so that the apply run meets values
// beyond every range, blocks emptied, blocks the input does not code and
// levels the document does not give.
void perturb_coefficients(fv::FeatureValue& v) {
  if (auto* c = std::get_if<fv::CoefValue>(&v)) {
    if (c->scan.size() != 1 || !c->scan[0]) return;
    fv::IntGrid& g = c->scan[0]->data;
    for (int64_t i = 0; i < g.cells(); ++i) {
      const bool coded = g.at(i) != nullptr;
      if (!coded && i % 7 != 3) continue;
      int32_t* e = g.put(i);
      if (!e) continue;
      for (int k = 0; k < g.element_len(); ++k) {
        if (!coded)
          e[k] = k == 9 ? 3 : 0;
        else if (i % 5 == 1)
          e[k] = k == 0 ? e[k] : 0;  // emptied
        else if ((i + k) % 11 == 4)
          e[k] = fv::kNone;  // not given
        else
          e[k] = -e[k] * 37 + (k & 3);  // beyond the escapes
      }
    }
  } else if (auto* q = std::get_if<fv::QscaleValue>(&v)) {
    int n = 0;
    for (int32_t& x : q->slice.v) x = (n++ % 3) ? x + 2 : 40 - x;
    for (int64_t i = 0; i < q->mb.cells(); ++i)
      if (q->mb.at(i)) *q->mb.put(i) = static_cast<int32_t>((i * 13) % 35) - 1;
  }
}

void decode(const std::vector<std::vector<uint8_t>>& pkts, const Run& r, const std::vector<Entry>* entries,
            std::vector<Entry>* out) {
  auto ctx = codec_alloc_context(find_decoder_by_name(r.name));
  if (!ctx) return;
  const FeatureSet read = FeatureSet::from_bits(static_cast<uint32_t>(r.imp));
  ctx->glitch_masks = {FeatureSet::from_bits(static_cast<uint32_t>(r.exp)), read, read, r.output};
  if (r.explode) ctx->err_detect = kErrDetectExplode;
  if (r.skip_nonkey) ctx->skip_frame = kDiscardNonkey;
  if (codec_open(*ctx, {}) < 0) return;
  auto take = [&] {
    FeatureFrame fr;
    while (decoder_receive_frame(*ctx, fr) == 0) {
      // Exported values are printed as the document prints them and pass to the caller.
      if (!r.exp) continue;
      DocumentWriter w;
      Entry e{};
      for (int f : {FEAT_INFO, FEAT_Q_DCT, FEAT_MV, FEAT_QSCALE}) {
        if (fr.values[f]) w.feature(*fr.values[f], schema::Family::Mpeg4, static_cast<FeatureId>(f), 5);
        e[static_cast<size_t>(f)] = fr.values[f];
      }
      if (out) out->push_back(std::move(e));
    }
  };
  ReplicateCheck check(r.output && !r.exp && !r.imp && !r.explode);
  for (size_t k = 0; k < pkts.size(); ++k) {
    CodedPacket pkt;
    pkt.assign(pkts[k].data(), static_cast<int>(pkts[k].size()));
    pkt.pos = static_cast<int64_t>(k);
    if (entries && k < entries->size())
      for (int f : {FEAT_Q_DCT, FEAT_MV, FEAT_QSCALE})
        if (r.imp & (1u << f)) pkt.imports[f] = (*entries)[k][static_cast<size_t>(f)].get();
    (void)decoder_send_packet(*ctx, &pkt);
    check.packet(*ctx, pkt.pos, pkts[k].data(), static_cast<int>(pkts[k].size()));
    ctx->glitch_packet.reset();
    take();
  }
  (void)decoder_send_packet(*ctx, nullptr);
  check.earlier(*ctx);
  take();
  check.verify();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    log_set_level(kLogQuiet);
    return true;
  }();
  (void)quiet;
  if (size < 1 || size > (1 << 20)) return 0;
  const int mode = data[0];
  const auto pkts = split_pictures(data + 1, size - 1);
  Run r;
  r.name = (mode & 32) ? "h263p" : "h263";
  r.output = mode & 1;
  r.explode = mode & 16;
  r.skip_nonkey = mode & 64;
  if (!(mode & 2)) {
    decode(pkts, r, nullptr, nullptr);
    return 0;
  }
  const bool coefs = mode & 128;
  std::vector<Entry> entries;
  r.exp = coefs ? (1 << FEAT_INFO) | (1 << FEAT_Q_DCT) | (1 << FEAT_QSCALE) : (1 << FEAT_INFO) | (1 << FEAT_MV);
  decode(pkts, r, nullptr, &entries);
  if (!(mode & 4)) return 0;
  if (mode & 8) {
    for (Entry& e : entries) {
      if (auto* field = e[FEAT_MV] ? std::get_if<fv::VectorField>(e[FEAT_MV].get()) : nullptr)
        fuzz_perturb(*field, FuzzPerturb{9, 5, 4, nullptr});
      for (int f : {FEAT_Q_DCT, FEAT_QSCALE})
        if (e[static_cast<size_t>(f)]) perturb_coefficients(*e[static_cast<size_t>(f)]);
    }
  }
  r.exp = 0;
  r.imp = coefs ? (1 << FEAT_Q_DCT) | (1 << FEAT_QSCALE) : 1 << FEAT_MV;
  r.output = true;
  decode(pkts, r, &entries, nullptr);
  return 0;
}
