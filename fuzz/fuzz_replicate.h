// Replicate invariant for the decoder fuzz targets: with only the output
// flag set, the re-written packets (a packet without one keeps its input
// bytes; packets completed later arrive through DecoderContext::glitch_earlier)
// put together give the input back byte for byte. A mismatch aborts, so the
// fuzzer reports it like a crash. Given `assembled`, any run's output is put
// together there (an apply's, to be compared with the replicate's).
#pragma once
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <vector>

#include "codec/codec.h"

namespace zarvo {

class ReplicateCheck {
 public:
  explicit ReplicateCheck(bool on, std::vector<uint8_t>* assembled = nullptr)
      : on_(on || assembled), verify_(on), assembled_(assembled) {}
  // After the decode call of the packet at `pos` (unique per packet).
  void packet(DecoderContext& ctx, int64_t pos, const uint8_t* data, int size) {
    if (!on_) return;
    index_[pos] = in_.size();
    in_.emplace_back(data, data + size);
    if (ctx.glitch_packet)
      out_.emplace_back(
          std::vector<uint8_t>(ctx.glitch_packet.get(), ctx.glitch_packet.get() + ctx.glitch_packet_size));
    else
      out_.emplace_back(std::nullopt);
    earlier(ctx);
  }
  // After any decode call (draining included).
  void earlier(DecoderContext& ctx) {
    if (on_) {
      for (const DecoderContext::EarlierPacket& e : ctx.glitch_earlier) {
        const auto it = index_.find(e.pos);
        if (it == index_.end() || out_[it->second] || e.old_size != static_cast<int>(in_[it->second].size()))
          std::abort();  // not a packet of this run, handed over twice, or the wrong size
        out_[it->second] = e.bytes;
      }
    }
    ctx.glitch_earlier.clear();
  }
  void verify() const {
    if (!on_) return;
    std::vector<uint8_t> a, b;
    for (size_t i = 0; i < in_.size(); ++i) {
      a.insert(a.end(), in_[i].begin(), in_[i].end());
      const std::vector<uint8_t>& o = out_[i] ? *out_[i] : in_[i];
      b.insert(b.end(), o.begin(), o.end());
    }
    if (verify_ && a != b) std::abort();
    if (assembled_) *assembled_ = std::move(b);
  }

 private:
  bool on_, verify_;
  std::vector<uint8_t>* assembled_;
  std::map<int64_t, size_t> index_;
  std::vector<std::vector<uint8_t>> in_;
  std::vector<std::optional<std::vector<uint8_t>>> out_;
};

}  // namespace zarvo
