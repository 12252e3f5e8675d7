// Fuzz target for the "h263" / "h263p" decoders. Byte 0 selects the run:
// bit 0 output flag; bit 1 export info and mv; bit 2 then apply the exported
// vectors (bit 3: with changed values); bit 4 err_detect explode; bit 5 the
// "h263p" entry; bit 6 skip_frame nonkey. The rest is the stream, cut into
// one packet per picture start code found at a byte boundary.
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

void decode(const std::vector<std::vector<uint8_t>>& pkts, const Run& r, const std::vector<Value>* mv_entries,
            std::vector<Value>* mv_out) {
  auto ctx = codec_alloc_context(find_decoder_by_name(r.name));
  if (!ctx) return;
  ctx->quil_export_mask = r.exp;
  ctx->quil_import_mask = r.imp;
  ctx->quil_apply_mask = r.imp | (r.output ? kQuilOutputFlag : 0);
  if (r.explode) ctx->err_detect = AV_EF_EXPLODE;
  if (r.skip_nonkey) ctx->skip_frame = AVDISCARD_NONKEY;
  if (codec_open(*ctx, {}) < 0) return;
  auto take = [&] {
    AVFrame fr;
    while (decoder_receive_frame(*ctx, fr) == 0) {
      // Exported values are printed as the document prints them and pass to the caller.
      if (!r.exp) continue;
      DocumentWriter w;
      for (int f : {FEAT_INFO, FEAT_MV})
        if (fr.values[f]) w.feature(*fr.values[f], schema::Family::Mpeg4, static_cast<FeatureId>(f), 5);
      if (mv_out) mv_out->push_back(fr.values[FEAT_MV]);
    }
  };
  ReplicateCheck check(r.output && !r.exp && !r.imp && !r.explode);
  for (size_t k = 0; k < pkts.size(); ++k) {
    CodedPacket pkt;
    pkt.assign(pkts[k].data(), static_cast<int>(pkts[k].size()));
    pkt.pos = static_cast<int64_t>(k);
    if (mv_entries && k < mv_entries->size()) pkt.imports[FEAT_MV] = (*mv_entries)[k].get();
    (void)decoder_send_packet(*ctx, &pkt);
    check.packet(*ctx, pkt.pos, pkts[k].data(), static_cast<int>(pkts[k].size()));
    ctx->quil_packet.reset();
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
    log_set_level(AV_LOG_QUIET);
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
  std::vector<Value> mvs;
  r.exp = (1 << FEAT_INFO) | (1 << FEAT_MV);
  decode(pkts, r, nullptr, &mvs);
  if (!(mode & 4)) return 0;
  if (mode & 8)
    for (Value& mv : mvs)
      if (auto* field = mv ? std::get_if<fv::VectorField>(mv.get()) : nullptr)
        fuzz_perturb(*field, FuzzPerturb{9, 5, 4, nullptr});
  r.exp = 0;
  r.imp = 1 << FEAT_MV;
  r.output = true;
  decode(pkts, r, &mvs, nullptr);
  return 0;
}
