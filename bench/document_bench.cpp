// The front end's per-packet document work: the apply lookup (the document
// indexed, then one entry read per packet into typed values) and the export
// printing of a document.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <string>

#include "codec/glitch/features.h"
#include "frontend/apply_index.h"
#include "frontend/document.h"
#include "util/platform.h"

namespace zarvo {
namespace {

// The text is assembled by hand so the size depends only on `frames`: one stream, one entry per
// frame, with pts equal to the entry's index. The comma goes before every entry but the first, so
// no trailing comma can make the JSON invalid.
std::string apply_text(int frames) {
  std::string s = R"({"streams":[{"frames":[)";
  for (int i = 0; i < frames; ++i) {
    if (i) s += ',';
    s += R"({"pts":)" + std::to_string(i) + R"(,"dts":0,"info":{"w":1},"qscale":{"slice":[3,4]}})";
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
    // The index is built anew inside the timed loop, so the result includes loading and parsing
    // the file, not just the entry reads.
    ApplyIndex doc;
    std::string err;
    if (doc.load(path, &err) < 0) state.SkipWithError("parse");
    doc.set_reading(0, schema::Family::Mpeg12, {FEAT_QSCALE});
    CodedPacket pkt;
    for (int64_t i = 0; i < state.range(0); ++i) {
      if (doc.fill_packet(pkt) < 0) state.SkipWithError("entry");
      benchmark::DoNotOptimize(pkt.imports[FEAT_QSCALE]);
      doc.packet_done(0);
    }
  }
  platform_remove_file(path);
  // One item is one packet: with Arg(1000), each iteration counts 1000 items, and the load cost is
  // spread over them.
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ApplyLookup)->Arg(1000);

void BM_ExportPrint(benchmark::State& state) {
  ExportDocument doc("in.avi", true);
  doc.add_stream(0);
  for (int64_t i = 0; i < state.range(0); ++i) {
    FeatureFrame f;
    f.pts = i;
    f.pkt_dts = i;
    fv::QscaleValue q;
    // 64 values from -32 to 31, so both signs and one- and two-digit numbers get printed.
    for (int k = 0; k < 64; ++k) q.slice.v.push_back(k - 32);
    f.values[FEAT_QSCALE] = std::make_shared<fv::FeatureValue>(std::move(q));
    doc.add_frame(0, f);
  }
  // The document is filled once before this loop; only the printing is timed.
  for (auto _ : state) benchmark::DoNotOptimize(doc.to_string());
}
BENCHMARK(BM_ExportPrint)->Arg(1000);

}  // namespace
}  // namespace zarvo
