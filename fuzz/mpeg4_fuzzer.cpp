// Fuzz target for the MPEG-4 Part 2 decoder on the frame driver. Byte 0
// selects the run: bit 0 output flag; bit 1 export info and mv; bit 2 then
// apply the exported vectors (bit 3: with changed values); bit 4 err_detect
// explode; bit 5 start with the packed-bitstream signature in user data; bit 6
// export q_dct and qscale, apply them unchanged (the output must be the
// replicate's), then with changed values (bit 7: with holes and levels beyond
// every code). The rest is the stream, cut into one
// packet per VOP (header units go with the VOP that follows).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <variant>
#include <vector>

#include "codec/codec.h"
#include "codec/glitch/features.h"
#include "codec/glitch/schema.h"
#include "codec/glitch/values.h"
#include "codec/mpeg4/mpeg4_vop_time.h"
#include "frontend/document_writer.h"
#include "fuzz_perturb_vectors.h"
#include "fuzz_replicate.h"
#include "util/log.h"

using namespace zarvo;

namespace {

// The time fields of the packet as the decoder mapped them: coded again with
// the same values they give the bytes back exactly; with other values the
// recoding must only succeed or fail cleanly.
void recode_times(const DecoderContext& ctx, const uint8_t* data, int size) {
  const VopTimeMap& m = ctx.glitch_vop_times;
  if (ctx.glitch_packet_tied || (!m.vop && m.govs.empty())) return;
  const bool rewritten = ctx.glitch_packet != nullptr;
  const std::span<const uint8_t> in =
      rewritten ? std::span<const uint8_t>(ctx.glitch_packet.get(), static_cast<size_t>(ctx.glitch_packet_size))
                : std::span<const uint8_t>(data, static_cast<size_t>(size));
  std::vector<int64_t> govs;
  for (const VopTimeMap::Gov& g : m.govs) govs.push_back(g.seconds);
  const mpeg4::VopTimeFields same{m.modulo, m.increment};
  std::vector<uint8_t> out;
  if (mpeg4::recode_vop_times(in, rewritten, m, govs, m.vop ? &same : nullptr, &out) == mpeg4::RecodeFailure::None &&
      !std::equal(out.begin(), out.end(), in.begin(), in.end()))
    std::abort();
  for (int64_t& g : govs) g = (g + 1) % 86400;
  const mpeg4::VopTimeFields other{m.modulo + 1 + (m.increment & 7),
                                   m.resolution > 1 ? (m.increment + 1) % m.resolution : 0};
  (void)mpeg4::recode_vop_times(in, rewritten, m, govs, m.vop ? &other : nullptr, &out);
}

std::vector<std::vector<uint8_t>> split_vops(const uint8_t* d, size_t n, bool packed) {
  std::vector<std::vector<uint8_t>> out;
  size_t start = 0;
  bool has_vop = false;
  for (size_t i = 0; i + 3 < n && out.size() < 64; ++i) {
    if (d[i] || d[i + 1] || d[i + 2] != 1) continue;
    if (has_vop) {
      out.emplace_back(d + start, d + i);
      start = i;
    }
    has_vop = d[i + 3] == 0xB6;
  }
  if (out.size() < 64) out.emplace_back(d + start, d + n);
  if (packed && !out.empty()) {
    static const uint8_t kSig[] = {0, 0, 1, 0xB2, 'D', 'i', 'v', 'X', '5', '0', '3', 'b', '1', '3', '9', '3', 'p'};
    out.front().insert(out.front().begin(), kSig, kSig + sizeof kSig);
  }
  return out;
}

// Decodes every packet; returns the largest picture area met (from the
// video object layer headers).
using Value = std::shared_ptr<fv::FeatureValue>;

// Decodes every packet; exported values are printed as the document prints
// them, and the vector fields go to mv_out.
// q_dct and qscale values per frame, exported and applied.
struct CoefValues {
  std::vector<Value> qdct, qscale;
};

// Levels and quantisers an apply meets: every level -v * 3 + 1 (wild: * 700,
// beyond the escape), every quantiser + 3 (wild: 40, beyond 31), and with
// wild every fifth block null and every seventh level refused.
void perturb(CoefValues& c, bool wild) {
  for (Value& v : c.qdct) {
    auto* cv = v ? std::get_if<fv::CoefValue>(v.get()) : nullptr;
    if (!cv || cv->scan.empty() || !cv->scan[0]) continue;
    fv::IntGrid& g = cv->scan[0]->data;
    for (int64_t i = 0; i < g.cells(); ++i) {
      if (!g.at(i)) continue;
      int32_t* e = g.put(i);
      for (int k = 0; k < 64; ++k) {
        e[k] = -e[k] * (wild ? 700 : 3) + 1;
        if (wild && (i * 64 + k) % 7 == 3) e[k] = fv::kNone;
      }
    }
  }
  for (Value& v : c.qscale) {
    auto* q = v ? std::get_if<fv::QscaleValue>(v.get()) : nullptr;
    if (!q) continue;
    for (int32_t& x : q->slice.v) x = wild ? 40 : x + 3;
    for (int64_t i = 0; i < q->mb.cells(); ++i)
      if (q->mb.at(i)) *q->mb.put(i) = wild ? -2 : *q->mb.at(i) + 3;
  }
}

long decode(const std::vector<std::vector<uint8_t>>& pkts, uint64_t exp, uint64_t imp, bool output, bool explode,
            const std::vector<Value>* mv_entries, std::vector<Value>* mv_out, const CoefValues* coef_in = nullptr,
            CoefValues* coef_out = nullptr, std::vector<uint8_t>* assembled = nullptr) {
  auto ctx = codec_alloc_context(find_decoder_by_name("mpeg4"));
  if (!ctx) return 0;
  const FeatureSet read = FeatureSet::from_bits(static_cast<uint32_t>(imp));
  ctx->glitch_masks = {FeatureSet::from_bits(static_cast<uint32_t>(exp)), read, read, output};
  if (explode) ctx->err_detect = kErrDetectExplode;
  if (codec_open(*ctx, {}) < 0) return 0;
  long area = 0;
  auto take = [&] {
    FeatureFrame fr;
    while (decoder_receive_frame(*ctx, fr) == 0) {
      if (!exp) continue;
      DocumentWriter w;
      for (int f : {FEAT_INFO, FEAT_MV, FEAT_Q_DCT, FEAT_QSCALE})
        if (fr.values[f]) w.feature(*fr.values[f], schema::Family::Mpeg4, static_cast<FeatureId>(f), 5);
      if (mv_out) mv_out->push_back(fr.values[FEAT_MV]);
      if (coef_out) {
        coef_out->qdct.push_back(fr.values[FEAT_Q_DCT]);
        coef_out->qscale.push_back(fr.values[FEAT_QSCALE]);
      }
    }
  };
  ReplicateCheck check(output && !exp && !imp && !explode, assembled);
  for (size_t k = 0; k < pkts.size(); ++k) {
    CodedPacket pkt;
    pkt.assign(pkts[k].data(), static_cast<int>(pkts[k].size()));
    pkt.pos = static_cast<int64_t>(k);
    if (mv_entries && k < mv_entries->size()) pkt.imports[FEAT_MV] = (*mv_entries)[k].get();
    if (coef_in && k < coef_in->qdct.size()) {
      pkt.imports[FEAT_Q_DCT] = coef_in->qdct[k].get();
      pkt.imports[FEAT_QSCALE] = coef_in->qscale[k].get();
    }
    (void)decoder_send_packet(*ctx, &pkt);
    if (output) recode_times(*ctx, pkts[k].data(), static_cast<int>(pkts[k].size()));
    check.packet(*ctx, pkt.pos, pkts[k].data(), static_cast<int>(pkts[k].size()));
    ctx->glitch_packet.reset();
    area = std::max(area, static_cast<long>(ctx->width) * ctx->height);
    take();
  }
  (void)decoder_send_packet(*ctx, nullptr);
  check.earlier(*ctx);
  take();
  check.verify();
  return area;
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
  const auto pkts = split_vops(data + 1, size - 1, mode & 32);
  const bool output = mode & 1, explode = mode & 16;
  const long area = decode(pkts, 0, 0, output, explode, nullptr, nullptr);
  // Very large pictures make every export grid huge; those run without export.
  if (!(mode & 2) || area > 512 * 512) return 0;
  if (mode & 64) {
    CoefValues coef;
    decode(pkts, (1 << FEAT_Q_DCT) | (1 << FEAT_QSCALE), 0, output, explode, nullptr, nullptr, nullptr, &coef);
    // The unchanged values give the input's coding back: the output is the
    // replicate's, damaged streams included.
    std::vector<uint8_t> replicate, applied;
    decode(pkts, 0, 0, true, explode, nullptr, nullptr, nullptr, nullptr, &replicate);
    decode(pkts, 0, (1 << FEAT_Q_DCT) | (1 << FEAT_QSCALE), true, explode, nullptr, nullptr, &coef, nullptr, &applied);
    if (applied != replicate) std::abort();
    perturb(coef, mode & 128);
    decode(pkts, 0, (1 << FEAT_Q_DCT) | (1 << FEAT_QSCALE), true, explode, nullptr, nullptr, &coef, nullptr);
    return 0;
  }
  std::vector<Value> mvs;
  decode(pkts, (1 << FEAT_INFO) | (1 << FEAT_MV), 0, output, explode, nullptr, &mvs);
  if (!(mode & 4)) return 0;
  if (mode & 8)
    for (Value& mv : mvs)
      if (auto* field = mv ? std::get_if<fv::VectorField>(mv.get()) : nullptr)
        fuzz_perturb(*field, FuzzPerturb{7, 3, 5, nullptr});
  decode(pkts, 0, 1 << FEAT_MV, true, explode, &mvs, nullptr);
  return 0;
}
