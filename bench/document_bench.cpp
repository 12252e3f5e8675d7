// The front end's per-packet document work: the apply lookup (the document
// indexed, then one entry read per packet) and the export printing of a
// document.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "codec/glitch/features.h"
#include "frontend/apply_index.h"
#include "frontend/document.h"
#include "util/platform.h"

namespace zarvo {
namespace {

std::string apply_text(int frames) {
  std::string s = R"({"streams":[{"frames":[)";
  for (int i = 0; i < frames; ++i) {
    if (i) s += ',';
    s += R"({"pts":)" + std::to_string(i) + R"(,"dts":0,"info":{"w":1},"mv":[[1,2]],"qscale":[3]})";
  }
  return s + "]}]}";
}

void BM_ApplyLookup(benchmark::State& state) {
  const std::string text = apply_text(static_cast<int>(state.range(0)));
  const std::string path = "/tmp/zarvo-document-bench.json";
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f || std::fwrite(text.data(), 1, text.size(), f) != text.size()) state.SkipWithError("write");
  if (f) std::fclose(f);
  for (auto _ : state) {
    ApplyIndex doc;
    std::string err;
    if (doc.load(path, &err) < 0) state.SkipWithError("parse");
    CodedPacket pkt;
    for (int64_t i = 0; i < state.range(0); ++i) {
      doc.fill_packet(pkt);
      benchmark::DoNotOptimize(pkt.features[FEAT_MV]);
      doc.packet_done(0);
    }
  }
  platform_remove_file(path);
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ApplyLookup)->Arg(1000);

void BM_ExportPrint(benchmark::State& state) {
  ExportDocument doc("in.avi", true);
  doc.add_stream(0);
  for (int64_t i = 0; i < state.range(0); ++i) {
    AVFrame f;
    f.pts = i;
    f.pkt_dts = i;
    json_object* row = json_object_new_array();
    for (int k = 0; k < 64; ++k) json_object_array_add(row, json_object_new_int(k - 32));
    f.features[FEAT_Q_DC] = row;
    doc.add_frame(0, f);
  }
  for (auto _ : state) benchmark::DoNotOptimize(doc.to_string());
}
BENCHMARK(BM_ExportPrint)->Arg(1000);

}  // namespace
}  // namespace zarvo
