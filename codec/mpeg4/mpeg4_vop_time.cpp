#include "codec/mpeg4/mpeg4_vop_time.h"

#include <algorithm>
#include <cstring>

#include "codec/glitch/bitreader.h"
#include "codec/glitch/bitwriter.h"
#include "codec/mpeg4/driver.h"

namespace zarvo::mpeg4 {
namespace {

constexpr int kBVop = 2;

int64_t floor_div(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

void write_ones(BitWriter& w, int64_t n) {
  while (n > 0) {
    const int k = static_cast<int>(std::min<int64_t>(n, 24));
    w.write(k, (1u << k) - 1);
    n -= k;
  }
}

// Something to do at a bit position of the input.
struct Event {
  enum Kind : uint8_t { Gov, Time, HecTime, Stuffing } kind;
  int64_t at;           // first bit (Stuffing: the byte boundary it ends at)
  int64_t from = -1;    // Stuffing: where it starts, -1: found in the byte before `at`
  int64_t seconds = 0;  // Gov: the time code to write
  int64_t read = 0;     // Gov: the one read
};

}  // namespace

int64_t VopClock::decode(int coding_type, const VopTimeFields& f, int resolution) {
  if (coding_type == kBVop) return (last_ + f.modulo) * resolution + f.increment;
  last_ = base_;
  base_ += f.modulo;
  return base_ * resolution + f.increment;
}

VopTimeFields VopClock::code(int coding_type, int64_t t, int resolution) {
  const int64_t second = floor_div(t, resolution);
  VopTimeFields f;
  f.increment = static_cast<int>(t - second * resolution);
  if (coding_type == kBVop) {
    f.modulo = std::max<int64_t>(0, second - last_);
    return f;
  }
  f.modulo = std::max<int64_t>(0, second - base_);
  last_ = base_;
  base_ += f.modulo;
  return f;
}

RecodeFailure recode_vop_times(std::span<const uint8_t> in, bool rewritten, const VopTimeMap& map,
                               std::span<const int64_t> gov_seconds, const VopTimeFields* vop,
                               std::vector<uint8_t>* out) {
  const int64_t size_bits = static_cast<int64_t>(in.size()) * 8;
  const auto pick = [rewritten](const BitAt& a) { return rewritten ? a.out : a.in; };
  std::vector<Event> events;
  for (size_t g = 0; g < map.govs.size() && g < gov_seconds.size(); ++g)
    events.push_back({Event::Gov, pick(map.govs[g].at), -1, gov_seconds[g], map.govs[g].seconds});
  if (vop && map.vop) {
    events.push_back({Event::Time, pick(map.time)});
    for (const VopTimeMap::Resync& r : map.resyncs) {
      events.push_back({Event::Stuffing, pick(r.marker)});
      if (r.hec_time.in >= 0) events.push_back({Event::HecTime, pick(r.hec_time)});
    }
    if (!map.coded) {
      // next_start_code() after vop_coded: a 0 and up to seven 1s, to the
      // first byte boundary after it.
      const int64_t from = pick(map.not_coded_end);
      events.push_back({Event::Stuffing, from < 0 ? -1 : (from / 8 + 1) * 8, from});
    } else if (pick(map.end) >= 0) {
      events.push_back({Event::Stuffing, pick(map.end)});
    }
  }
  for (const Event& e : events) {
    if (e.at < 0 || e.at > size_bits) return RecodeFailure::NoMap;
    if (e.kind == Event::Stuffing && (e.at & 7) != 0) return RecodeFailure::NoMap;
  }
  std::stable_sort(events.begin(), events.end(), [](const Event& a, const Event& b) { return a.at < b.at; });

  std::vector<uint8_t> src(in.begin(), in.end());
  src.resize(in.size() + 16, 0);  // the reader's zero padding
  BitReader r;
  if (r.init(src.data(), static_cast<int>(in.size())) < 0) return RecodeFailure::NoMap;
  int64_t extra = 64;
  for (const Event& e : events)
    if (e.kind == Event::Time || e.kind == Event::HecTime) extra += vop->modulo + 1;
  std::vector<uint8_t> buf(in.size() + static_cast<size_t>(extra / 8) + 16);
  BitWriter w;
  w.start(buf.data(), static_cast<int>(buf.size()));
  int64_t pos = 0;  // next input bit to copy
  const auto copy_to = [&](int64_t end) {
    if (end > pos) copy_bits(w, r, static_cast<uint32_t>(pos), static_cast<uint32_t>(end));
    pos = std::max(pos, end);
  };
  const auto bit = [&](int64_t p) { return (src[static_cast<size_t>(p >> 3)] >> (7 - (p & 7))) & 1; };
  for (const Event& e : events) {
    if (e.at < pos) return RecodeFailure::NoMap;  // fields that overlap: not as the decoder mapped them
    if (e.kind != Event::Stuffing) copy_to(e.at);
    switch (e.kind) {
      case Event::Gov: {
        if (e.at + 18 > size_bits) return RecodeFailure::NoMap;
        // (An unchanged time code keeps its bits, 60 seconds and more included.)
        if (e.seconds == e.read) break;
        if (e.seconds < 0 || e.seconds >= 32 * 3600) return RecodeFailure::NoMap;
        const auto h = static_cast<uint32_t>(e.seconds / 3600), m = static_cast<uint32_t>(e.seconds / 60 % 60),
                   s = static_cast<uint32_t>(e.seconds % 60);
        w.write(5, h);                                      // time_code_hours
        w.write(6, m);                                      // time_code_minutes
        w.write(1, static_cast<uint32_t>(bit(e.at + 11)));  // marker_bit, as read
        w.write(6, s);                                      // time_code_seconds
        pos = e.at + 18;
        break;
      }
      case Event::Time:
      case Event::HecTime: {
        int64_t p = e.at;
        while (p < size_bits && bit(p)) ++p;  // modulo_time_base
        const int64_t modulo = p - e.at;
        p += 1;
        const int64_t after = p + 1 + map.increment_bits;  // marker_bit, vop_time_increment
        if (after > size_bits) return RecodeFailure::NoMap;
        if (e.kind == Event::HecTime) {
          // A header extension repeats the VOP header's time; one that does
          // not (damaged) is left as it is.
          int64_t inc = 0;
          for (int64_t q = p + 1; q < after; ++q) inc = (inc << 1) | bit(q);
          if (modulo != map.modulo || inc != map.increment) break;
        }
        write_ones(w, vop->modulo);
        w.write(1, 0);
        w.write(1, static_cast<uint32_t>(bit(p)));  // marker_bit, as read
        w.write(map.increment_bits, static_cast<uint32_t>(vop->increment));
        pos = after;
        break;
      }
      case Event::Stuffing: {
        // Where the bit phase of the output still is the input's, the
        // stuffing is copied as it is.
        if (((w.bits_count() - pos) & 7) == 0) break;
        int64_t from = e.from;
        if (from < 0) {
          // 0111...: the last 0 bit of the byte before the boundary starts it.
          if (e.at < 8) return RecodeFailure::NoStuffing;
          from = e.at - 1;
          while (from >= e.at - 8 && bit(from)) --from;
          if (from < e.at - 8) return RecodeFailure::NoStuffing;
        }
        if (from < pos) return RecodeFailure::NoStuffing;
        copy_to(from);
        w.write(1, 0);
        const int n = (8 - (w.bits_count() & 7)) & 7;
        if (n) w.write(n, (1u << n) - 1);
        pos = e.at;
        break;
      }
    }
  }
  copy_to(size_bits);
  if (w.bits_count() & 7) return RecodeFailure::NoStuffing;  // the bytes after would lose their alignment
  w.flush();
  buf.resize(static_cast<size_t>(w.buf_ptr - w.buf));
  *out = std::move(buf);
  return RecodeFailure::None;
}

}  // namespace zarvo::mpeg4
