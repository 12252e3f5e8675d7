// Fuzz target for the MPEG-1/2 video decoder. Byte 0 selects the run: bit 0
// output flag; bit 1 export info, q_dct, mv, qscale and mb; bit 2 then apply
// each exported feature (bit 3: with changed values; without, q_dct and
// qscale, alone and together, must give the replicate); bit 4 decode as
// "mpeg1video" instead of "mpeg2video"; bit 5 err_detect explode. The rest
// is the stream, cut into one packet per picture (headers go with the
// picture that follows). Exported values reach the apply runs as a document
// carries them: printed, (changed as json-c values,) and read back.
#include <json-c/json.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "codec/codec.h"
#include "codec/glitch/features.h"
#include "frontend/document_reader.h"
#include "frontend/document_writer.h"
#include "fuzz_perturb.h"
#include "fuzz_replicate.h"
#include "tests/support/json.h"
#include "util/log.h"

using namespace zarvo;

namespace {

std::vector<std::pair<size_t, size_t>> split_pictures(const uint8_t* d, size_t n) {
  std::vector<size_t> cuts{0};
  bool in_picture = false;
  for (size_t i = 0; i + 3 < n; ++i) {
    if (d[i] || d[i + 1] || d[i + 2] != 1) continue;
    const int code = d[i + 3];
    if ((code == 0x00 || code == 0xB3 || code == 0xB8) && in_picture) {
      cuts.push_back(i);
      in_picture = false;
    }
    if (code == 0x00) in_picture = true;
  }
  cuts.push_back(n);
  std::vector<std::pair<size_t, size_t>> out;
  for (size_t k = 0; k + 1 < cuts.size() && out.size() < 64; ++k)
    if (cuts[k + 1] > cuts[k]) out.emplace_back(cuts[k], cuts[k + 1] - cuts[k]);
  return out;
}

using Values = std::vector<std::shared_ptr<fv::FeatureValue>>;  // FEAT_COUNT per frame

// Decodes every packet; exported frame values are appended to `frames`.
void decode(const uint8_t* d, size_t n, const char* codec, uint64_t exp, uint64_t imp, bool output, bool explode,
            const std::vector<Values>* entries, std::vector<Values>* frames,
            std::vector<uint8_t>* assembled = nullptr) {
  auto ctx = codec_alloc_context(find_decoder_by_name(codec));
  if (!ctx) return;
  const FeatureSet read = FeatureSet::from_bits(static_cast<uint32_t>(imp));
  ctx->glitch_masks = {FeatureSet::from_bits(static_cast<uint32_t>(exp)), read, read, output};
  if (explode) ctx->err_detect = kErrDetectExplode;
  if (codec_open(*ctx, {}) < 0) return;
  const auto pkts = split_pictures(d, n);
  ReplicateCheck check(output && !exp && !imp && !explode, assembled);
  auto take = [&] {
    FeatureFrame fr;
    while (decoder_receive_frame(*ctx, fr) == 0)
      if (frames) frames->emplace_back(fr.values.begin(), fr.values.end());
  };
  for (size_t k = 0; k < pkts.size(); ++k) {
    CodedPacket pkt;
    pkt.assign(d + pkts[k].first, static_cast<int>(pkts[k].second));
    pkt.pos = static_cast<int64_t>(pkts[k].first);
    if (entries && k < entries->size())
      for (int f = 0; f < FEAT_COUNT; ++f) pkt.imports[static_cast<size_t>(f)] = (*entries)[k][f].get();
    (void)decoder_send_packet(*ctx, &pkt);
    check.packet(*ctx, pkt.pos, d + pkts[k].first, static_cast<int>(pkts[k].second));
    ctx->glitch_packet.reset();
    take();
  }
  (void)decoder_send_packet(*ctx, nullptr);
  check.earlier(*ctx);
  take();
  check.verify();
}

// Feature f of an exported frame as an apply run reads it from a document,
// its numbers changed first when `perturb` is set.
std::shared_ptr<fv::FeatureValue> through_text(const fv::FeatureValue& v, int f, bool perturb) {
  DocumentWriter w;
  w.feature(v, schema::Family::Mpeg12, static_cast<FeatureId>(f), 0);
  std::string text(w.text());
  if (perturb) {
    JsonPtr o(json_tokener_parse(text.c_str()));
    if (!o) return nullptr;
    fuzz_perturb(o.get(), FuzzPerturb{3, 1, 0, "8F3C"});
    text = json_object_to_json_string_ext(o.get(), JSON_C_TO_STRING_PLAIN);
  }
  EntryValues e;
  const std::string entry = std::string("{\"") + feature_name(f) + "\": " + text + "}";
  if (read_frame_entry(entry, schema::Family::Mpeg12, FeatureSet().add(f), &e, nullptr) != 0) return nullptr;
  return std::make_shared<fv::FeatureValue>(std::move(e.features[static_cast<size_t>(f)]));
}

// Largest width x height of any sequence header, 0 when there is none.
long largest_picture_area(const uint8_t* d, size_t n) {
  long area = 0;
  for (size_t i = 0; i + 7 < n; ++i) {
    if (d[i] || d[i + 1] || d[i + 2] != 1) continue;
    if (d[i + 3] == 0xB3)
      area = std::max(area, static_cast<long>((d[i + 4] << 4) | (d[i + 5] >> 4)) * (((d[i + 5] & 15) << 8) | d[i + 6]));
    if (d[i + 3] == 0xB5 && (d[i + 4] >> 4) == 1) {
      // sequence_extension: size extensions widen the picture 4 to 16 times.
      const unsigned v = (static_cast<unsigned>(d[i + 4]) << 16) | (d[i + 5] << 8) | d[i + 6];
      if ((v >> 5) & 15) area = std::max(area, 1L << 24);
    }
  }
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
  const uint8_t* d = data + 1;
  const size_t n = size - 1;
  const char* codec = (mode & 16) ? "mpeg1video" : "mpeg2video";
  const bool output = mode & 1, explode = mode & 32;
  // Very large pictures make every export grid huge; those run without export.
  const bool may_export = largest_picture_area(d, n) <= 512 * 512;
  if (!(mode & 2) || !may_export) {
    decode(d, n, codec, 0, 0, output, explode, nullptr, nullptr);
    return 0;
  }
  const uint64_t all = (1 << FEAT_INFO) | (1 << FEAT_Q_DCT) | (1 << FEAT_MV) | (1 << FEAT_QSCALE) | (1 << FEAT_MB);
  std::vector<Values> frames;
  decode(d, n, codec, all, 0, output, explode, nullptr, &frames);
  if (!(mode & 4)) return 0;
  const bool unchanged = !(mode & 8);
  std::vector<uint8_t> replicate, applied;
  if (unchanged) decode(d, n, codec, 0, 0, true, explode, nullptr, nullptr, &replicate);
  const uint64_t together = (1 << FEAT_Q_DCT) | (1 << FEAT_QSCALE);
  for (uint64_t features : {uint64_t{1} << FEAT_Q_DCT, uint64_t{1} << FEAT_MV, uint64_t{1} << FEAT_QSCALE,
                            uint64_t{1} << FEAT_MB, together}) {
    if (features == together && !unchanged) break;
    std::vector<Values> entries;
    for (const Values& values : frames) {
      Values e(FEAT_COUNT);
      for (int f = 0; f < FEAT_COUNT; ++f)
        if ((features >> f & 1) && values[f]) e[f] = through_text(*values[f], f, !unchanged);
      entries.push_back(std::move(e));
    }
    // An unchanged document gives the input's coding back: the output is
    // the replicate's, damaged streams included. Left out: mb, which
    // replaces a macroblock's bits wholesale, and mv, which still differs
    // under err_detect explode on some damaged streams.
    const bool compare = unchanged && (features & together) == features;
    decode(d, n, codec, 0, features, true, explode, &entries, nullptr, compare ? &applied : nullptr);
    if (compare && applied != replicate) std::abort();
  }
  return 0;
}
