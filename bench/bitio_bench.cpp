// Cost of copy-through: the same reads of a stream of mixed 1..16-bit fields
// and VLC codes, without a writer and with one attached.
//
//   build-bench/bench/bitio_bench --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
//
// The copy-through ratio is BM_Read/writer:1 over BM_Read/writer:0 (reads
// inlined into one loop, the reader's state in registers: the strictest
// case); BM_DecoderShaped gives the same ratio with the reader in a context
// record, as decoders hold it.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "codec/glitch/bitreader.h"
#include "codec/glitch/bitwriter.h"

namespace zarvo {
namespace {

// One read of the stream: a fixed-length field of n bits (1..16) or, for
// n == 0, a VLC code.
struct Op {
  uint8_t n;
};

struct Stream {
  VLC vlc;
  std::vector<VLCCode> codes;
  std::vector<Op> ops;
  std::vector<uint8_t> data;  // followed by zero padding
  int size = 0;
  std::vector<uint8_t> out;

  Stream() {
    std::mt19937 rng(1);
    // A prefix code in the shape of a coefficient table: short codes are
    // common, the longest are 16 bits (two levels with 9 index bits).
    std::vector<std::string> leaves = {"0", "1"};
    while (leaves.size() < 100) {
      const size_t i = rng() % leaves.size();
      if (leaves[i].size() >= 16) continue;
      const std::string l = leaves[i];
      leaves[i] = l + "0";
      leaves.push_back(l + "1");
    }
    for (size_t i = 0; i < leaves.size(); ++i)
      codes.push_back(VLCCode{static_cast<uint32_t>(std::stoul(leaves[i], nullptr, 2)),
                              static_cast<uint8_t>(leaves[i].size()), static_cast<int16_t>(i)});
    if (vlc_init(vlc, 9, codes) < 0) std::abort();

    // Codes drawn with probability 2^-len (as a decoder meets them), mixed
    // with fields of 1..16 bits, 1-bit flags most often.
    std::vector<uint8_t> buf(1 << 21, 0);
    BitWriter w;
    w.start(buf.data(), static_cast<int>(buf.size()));
    while (pb_be_put_bits_count(w) < (1 << 20) * 8) {
      const uint32_t r = rng();
      if (r % 3 == 0) {
        // Walk the code tree with fair coin flips: a leaf of length L comes
        // up with probability 2^-L.
        for (;;) {
          const VLCCode& c = codes[rng() % codes.size()];
          if (c.len <= 4 || rng() % (1u << (c.len - 4)) == 0) {
            w.write(c.len, c.code);
            break;
          }
        }
        ops.push_back(Op{0});
      } else {
        const int n = (r >> 8) % 4 == 0 ? 1 : 1 + static_cast<int>((r >> 12) % 16);
        w.write(n, (r >> 16) & ((1u << n) - 1));
        ops.push_back(Op{static_cast<uint8_t>(n)});
      }
    }
    w.flush();
    size = pb_be_put_bits_count(w) / 8;
    data.assign(buf.begin(), buf.begin() + size);
    data.resize(size + 64, 0);
    out.resize(size + 65536);
  }
};

const Stream& stream() {
  static const Stream s;
  return s;
}

uint32_t read_all(BitReader& gb, const Stream& s) {
  uint32_t sum = 0;
  for (const Op op : s.ops) {
    if (op.n == 0)
      sum += static_cast<uint32_t>(gb.get_vlc(s.vlc, 2));
    else if (op.n == 1)
      sum += gb.get_bits1();
    else
      sum += gb.get_bits(op.n);
  }
  return sum;
}

void BM_Read(benchmark::State& state) {
  const Stream& s = stream();
  const bool attach = state.range(0) != 0;
  std::vector<uint8_t> out(s.out.size());
  BitWriter w;
  for (auto _ : state) {
    BitReader gb;
    if (gb.init(s.data.data(), s.size) < 0) std::abort();
    if (attach) {
      w.start(out.data(), static_cast<int>(out.size()));
      gb.pb = &w;
    }
    benchmark::DoNotOptimize(read_all(gb, s));
    if (attach) {
      w.flush();
      benchmark::DoNotOptimize(out.data());
    }
  }
  // Guard: the copy reproduces the stream.
  if (attach && !std::equal(s.data.begin(), s.data.begin() + s.size, out.begin())) state.SkipWithError("copy differs");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * s.size);
  state.counters["reads"] =
      benchmark::Counter(static_cast<double>(s.ops.size()) * state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Read)->ArgName("writer")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// The same reads shaped like a decoder: the reader lives in a context record
// and each group of eight reads is one out-of-line call (a macroblock or
// block routine), so the reader's index goes through memory as it does in a
// decoder.
struct DecoderContext {
  BitReader gb;
  const VLC* vlc;
  uint32_t sum = 0;
};

[[gnu::noinline]] void decode_unit(DecoderContext& c, const Op* ops, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    const Op op = ops[i];
    if (op.n == 0)
      c.sum += static_cast<uint32_t>(c.gb.get_vlc(*c.vlc, 2));
    else if (op.n == 1)
      c.sum += c.gb.get_bits1();
    else
      c.sum += c.gb.get_bits(op.n);
  }
}

void BM_DecoderShaped(benchmark::State& state) {
  const Stream& s = stream();
  const bool attach = state.range(0) != 0;
  std::vector<uint8_t> out(s.out.size());
  BitWriter w;
  DecoderContext c;
  c.vlc = &s.vlc;
  for (auto _ : state) {
    if (c.gb.init(s.data.data(), s.size) < 0) std::abort();
    if (attach) {
      w.start(out.data(), static_cast<int>(out.size()));
      c.gb.pb = &w;
    }
    for (size_t i = 0; i < s.ops.size(); i += 8)
      decode_unit(c, s.ops.data() + i, std::min<size_t>(8, s.ops.size() - i));
    benchmark::DoNotOptimize(c.sum);
    if (attach) {
      w.flush();
      benchmark::DoNotOptimize(out.data());
    }
  }
  if (attach && !std::equal(s.data.begin(), s.data.begin() + s.size, out.begin())) state.SkipWithError("copy differs");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * s.size);
  state.counters["reads"] =
      benchmark::Counter(static_cast<double>(s.ops.size()) * state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_DecoderShaped)->ArgName("writer")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zarvo
