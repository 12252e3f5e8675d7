// The typed document writer: MB/s of document text for the heavy features
// (q_dct blocks of a 720p 4:2:0 picture in the JPEG and MPEG-1/2 layouts,
// the vectors of a 720p picture), and json-c's print of the same tree for
// comparison.
#include <benchmark/benchmark.h>
#include <json-c/json.h>

#include <random>

#include "codec/glitch/values.h"
#include "frontend/document_writer.h"
#include "tests/support/json.h"
#include "tests/support/json_adapter.h"

namespace zarvo {
namespace {

// Blocks of quantised coefficients as pictures hold them: mostly zeros, a
// few small levels toward the start of the zigzag order.
fv::FeatureValue qdct_720p(bool jpeg) {
  std::mt19937 g(7);
  fv::PlaneShape s[3] = {{90, 160, 2, 2}, {45, 80, 1, 1}, {45, 80, 1, 1}};
  if (!jpeg)
    for (auto& p : s) p.rowmul = p.colmul = 1;  // the cell count is what matters here
  fv::CoefValue c;
  auto scan = std::make_unique<fv::CoefScan>();
  scan->data.reset(3, 64, s);
  for (int64_t i = 0; i < scan->data.cells(); ++i) {
    int32_t* b = scan->data.put(i);
    for (int k = 0; k < 64; ++k) {
      const int spread = k < 6 ? 60 : (k < 20 ? 6 : 1);
      b[k] = std::uniform_int_distribution<int>(0, 7)(g) < (k < 20 ? 6 : 1)
                 ? std::uniform_int_distribution<int>(-spread, spread)(g)
                 : 0;
    }
    b[0] = std::uniform_int_distribution<int>(-1024, 1023)(g);
  }
  c.scan.push_back(std::move(scan));
  return c;
}

fv::FeatureValue mv_720p() {
  std::mt19937 g(9);
  fv::VectorField v;
  v.reset(45, 80);
  for (int d = 0; d < 2; ++d)
    for (int r = 0; r < 45; ++r)
      for (int c = 0; c < 80; ++c) {
        v.open(d, r, c, 1);
        for (int k = 0; k < 2; ++k) *v.component(d, r, c, 0, k) = std::uniform_int_distribution<int>(-64, 64)(g);
      }
  v.written = {1, 1};
  v.prune();
  return v;
}

void run_typed(benchmark::State& state, const fv::FeatureValue& v, schema::Family fam, FeatureId id) {
  DocumentWriter w;
  size_t bytes = 0;
  for (auto _ : state) {
    w.clear();
    w.feature(v, fam, id, 5);
    bytes += w.size();
    benchmark::DoNotOptimize(w.text().data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

void run_library(benchmark::State& state, const fv::FeatureValue& v, schema::Family fam, FeatureId id) {
  JsonPtr tree(to_json(v, fam, id));
  size_t bytes = 0;
  for (auto _ : state) {
    size_t len = 0;
    const char* text = json_object_to_json_string_length(tree.get(), JSON_C_TO_STRING_PRETTY, &len);
    benchmark::DoNotOptimize(text);
    bytes += len;
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

void BM_TypedJpegQdct(benchmark::State& state) {
  static const fv::FeatureValue v = qdct_720p(true);
  run_typed(state, v, schema::Family::Jpeg, FEAT_Q_DCT);
}
void BM_TypedMpeg12Qdct(benchmark::State& state) {
  static const fv::FeatureValue v = qdct_720p(false);
  run_typed(state, v, schema::Family::Mpeg12, FEAT_Q_DCT);
}
void BM_TypedMv(benchmark::State& state) {
  static const fv::FeatureValue v = mv_720p();
  run_typed(state, v, schema::Family::Mpeg12, FEAT_MV);
}
void BM_LibraryJpegQdct(benchmark::State& state) {
  static const fv::FeatureValue v = qdct_720p(true);
  run_library(state, v, schema::Family::Jpeg, FEAT_Q_DCT);
}
void BM_LibraryMv(benchmark::State& state) {
  static const fv::FeatureValue v = mv_720p();
  run_library(state, v, schema::Family::Mpeg12, FEAT_MV);
}
BENCHMARK(BM_TypedJpegQdct)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TypedMpeg12Qdct)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TypedMv)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LibraryJpegQdct)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LibraryMv)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace zarvo
