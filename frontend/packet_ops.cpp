#include "frontend/packet_ops.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "codec/codec.h"
#include "codec/glitch/import_queue.h"
#include "codec/mpeg4/mpeg4_vop_time.h"
#include "container/format.h"
#include "container/rewriter.h"
#include "util/error.h"
#include "util/log.h"

namespace zarvo {
namespace {

// First start code 00 00 01 `code` in bytes, or bytes.size().
size_t find_start_code(std::span<const uint8_t> b, uint8_t code) {
  for (size_t i = 0; i + 3 < b.size(); ++i)
    if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1 && b[i + 3] == code) return i;
  return b.size();
}

bool intra_only(CodecID id) { return id == CodecID::MJPEG; }

// The raw reader's frame rate: the copies' step in a stream whose VOP rate
// is not fixed, until two VOP times tell a shorter one.
constexpr int kRawFrameRate = 25;

// vop_coding_type of the packet's first VOP (ISO/IEC 14496-2 6.2.5: 0 I, 1 P,
// 2 B, 3 S), or -1.
constexpr int kBVop = 2;
int vop_coding_type(const CodedPacket& pkt) {
  if (!pkt.data || pkt.size <= 0) return -1;
  const std::span<const uint8_t> b(pkt.data, static_cast<size_t>(pkt.size));
  const size_t at = find_start_code(b, 0xB6);
  return at + 4 < b.size() ? b[at + 4] >> 6 : -1;
}

}  // namespace

size_t picture_start(CodecID codec, std::span<const uint8_t> bytes) {
  switch (codec) {
    case CodecID::MPEG1VIDEO:
    case CodecID::MPEG2VIDEO:
      return find_start_code(bytes, 0x00);  // picture_start_code, ISO/IEC 13818-2 6.2.3
    case CodecID::MPEG4:
      return find_start_code(bytes, 0xB6);  // vop_start_code, ISO/IEC 14496-2 6.2.5
    default:
      return 0;
  }
}

void PacketOps::VopTiming::note(int64_t t, int fixed_increment) {
  if (fixed_increment > 0) {
    step = fixed_increment;
    return;
  }
  for (int k = 0; k < recent_n; ++k) {
    const int64_t d = t > recent[k] ? t - recent[k] : recent[k] - t;
    if (d > 0 && (smallest == 0 || d < smallest)) smallest = d;
  }
  recent[recent_n < 3 ? recent_n++ : (next_recent++ % 3)] = t;
  step = smallest > 0 ? smallest : std::max(1, resolution / kRawFrameRate);
}

int PacketOps::write_copies(Stream& st, size_t si) {
  PendingCopies& pc = st.pending;
  pc.active = false;
  VopTiming& tm = st.timing;
  std::vector<uint8_t> copy;
  for (int k = 1; k <= pc.edit.repeat; ++k) {
    const mpeg4::VopTimeFields f = tm.out.code(pc.map.coding_type, pc.time + k * tm.step, pc.map.resolution);
    ZARVO_TRY(retime(pc.tied, pc.edit.pos, pc.map, pc.rewritten, pc.bytes, pc.govs, &f, si, pc.input_name, &copy));
    const std::span<const uint8_t> c(copy);
    PacketEdit one = pc.edit;
    one.repeat = 1;
    one.picture = c.subspan(picture_start(CodecID::MPEG4, c));
    const int ret = format_edit_packet(*pc.ic, one);
    if (ret < 0) {
      log_msg(nullptr, kLogFatal, "Frame entry %zu of stream %zu: the packet could not be repeated: %s\n", pc.entry, si,
              error_text(ret).c_str());
      return ret;
    }
  }
  tm.shift += static_cast<int64_t>(pc.edit.repeat) * tm.step;
  copies_ += static_cast<size_t>(pc.edit.repeat);
  pc.bytes.clear();
  return 0;
}

int PacketOps::retime(bool tied, int64_t pos, const VopTimeMap& map, bool rewritten, std::span<const uint8_t> in,
                      std::span<const int64_t> govs, const mpeg4::VopTimeFields* vop, size_t si, const char* input_name,
                      std::vector<uint8_t>* out) {
  if (tied) {
    log_msg(nullptr, kLogFatal,
            "Stream %zu: the packet at byte %lld of '%s' shares its VOPs with a neighbour (packed B-frames): its "
            "time cannot be coded anew\n",
            si, static_cast<long long>(pos), input_name);
    return kErrPatchWelcome;
  }
  const mpeg4::RecodeFailure f = mpeg4::recode_vop_times(in, rewritten, map, govs, vop, out);
  if (f == mpeg4::RecodeFailure::None) return 0;
  log_msg(nullptr, kLogFatal, "Stream %zu: the VOP at byte %lld of '%s' cannot be given its new time: %s\n", si,
          static_cast<long long>(pos), input_name,
          f == mpeg4::RecodeFailure::NoMap ? "its header was not read to its time fields"
                                           : "its length changes, and the stuffing before its resync markers or at "
                                             "its end is not the 0 and 1s of ISO/IEC 14496-2");
  return kErrInvalidData;
}

void PacketOps::warn_untaken(size_t stream, const Waiting& w) {
  if (!w.op.any()) return;
  log_msg(nullptr, kLogWarning,
          "Frame entry %zu of stream %zu was taken by no picture: its \"%s\" was not carried out\n", w.entry, stream,
          w.op.drop ? "drop" : "repeat");
}

int PacketOps::packet(Rewriter* q, InputContext& ic, const DecoderContext& ctx, const CodedPacket& pkt,
                      const PacketOp& brought_op, const char* input_name) {
  if (pkt.stream_index < 0) return 0;
  const auto si = static_cast<size_t>(pkt.stream_index);
  if (streams_.size() <= si) streams_.resize(si + 1);
  Stream& st = streams_[si];
  // The decoder's queue of entries, mirrored: this packet's entry joins it,
  // the pictures decoded now took all but the ones still held.
  const size_t brought = st.packets++;
  if (pkt.size > 0) {
    st.waiting.push_back({brought, PacketOp{}});
    st.waiting.back().op.drop = brought_op.drop;
    st.waiting.back().op.repeat = brought_op.repeat;
    if (st.waiting.size() > ImportQueue::kMax) {
      warn_untaken(si, st.waiting.front());
      st.waiting.pop_front();
    }
  }
  const auto hold = static_cast<size_t>(std::max(0, ctx.glitch_import_hold));
  PacketOp op;
  size_t entry = brought;
  while (st.waiting.size() > hold) {
    const Waiting w = st.waiting.front();
    st.waiting.pop_front();
    if (!w.op.any()) {
      if (!op.any()) entry = w.entry;  // (named in the messages below)
      continue;
    }
    if (op.any()) {
      log_msg(nullptr, kLogFatal,
              "Frame entries %zu and %zu of stream %zu both ask for an operation on one packet, which holds both "
              "their pictures\n",
              entry, w.entry, si);
      return kErrPatchWelcome;
    }
    op.drop = w.op.drop;
    op.repeat = w.op.repeat;
    entry = w.entry;
  }
  // ISO/IEC 14496-2 places a B-VOP between its two reference VOPs in time: once
  // the later one is dropped, the B-VOPs after it in decoding order cannot be
  // decoded (decoders skip them). They go too, with a warning.
  const bool raw_m4v = ctx.codec_id == CodecID::MPEG4 && ic.streams[si]->need_parsing == ParserMode::Full;
  const int vop = ctx.codec_id == CodecID::MPEG4 ? vop_coding_type(pkt) : -1;
  if (ctx.codec_id == CodecID::MPEG4) {
    if (st.orphan_b && vop == kBVop) {
      if (op.repeat > 0) {
        log_msg(nullptr, kLogFatal,
                "Frame entry %zu of stream %zu asks to repeat a B-VOP whose later reference VOP is dropped or "
                "repeated: it cannot be decoded\n",
                entry, si);
        return kErrPatchWelcome;
      }
      if (!op.drop) {
        log_msg(nullptr, kLogWarning,
                "Frame entry %zu of stream %zu: its B-VOP is predicted from the reference VOP before it, which is "
                "dropped or repeated, and cannot be decoded after that; it is dropped\n",
                entry, si);
        op.drop = true;
      }
    } else if (vop >= 0) {
      st.orphan_b = false;
    }
    // (After copies of a reference VOP, a B-VOP's two references would be
    // the last two copies, and its time lies before both.)
    if (op.any() && vop >= 0 && vop != kBVop) st.orphan_b = true;
  }
  const char* what = op.drop ? "drop" : "repeat";
  // The headers carried from dropped packets open this one when it is kept
  // and holds a picture (headers with no picture after them serve nothing).
  const bool opens = !op.drop && !st.carried.empty() && pkt.data &&
                     picture_start(ctx.codec_id, std::span<const uint8_t>(pkt.data, static_cast<size_t>(pkt.size))) <
                         static_cast<size_t>(pkt.size);

  if (op.any()) {
    if (ic.iformat && std::strcmp(ic.iformat->name, "image2") == 0) {
      log_msg(nullptr, kLogFatal,
              "Frame entry %zu of stream %zu asks to %s the picture of '%s', a single JPEG image: packet operations "
              "need a video stream (AVI, raw MPEG-1/2 or MPEG-4)\n",
              entry, si, what, input_name);
      return kErrPatchWelcome;
    }
    if (ctx.glitch_packet_tied) {
      log_msg(nullptr, kLogFatal,
              "Frame entry %zu of stream %zu asks to %s a packet that shares its pictures with the next or previous "
              "one (packed B-frames): it cannot be %s on its own\n",
              entry, si, what, op.drop ? "dropped" : "repeated");
      return kErrPatchWelcome;
    }
    if (op.drop && st.kept == 0 && !intra_only(ctx.codec_id)) {
      log_msg(nullptr, kLogFatal,
              "Frame entry %zu of stream %zu asks to drop the stream's first picture, from which the pictures after "
              "it are predicted: the output would not play\n",
              entry, si);
      return kErrPatchWelcome;
    }
    if (op.repeat > 0 && raw_m4v && vop == kBVop) {
      log_msg(nullptr, kLogFatal,
              "Frame entry %zu of stream %zu asks to repeat a B-VOP of a raw MPEG-4 stream, where each VOP carries "
              "its own time: its copies would have to show between its two reference VOPs, whose times are coded "
              "already. Repeat it in an AVI file (made with: ffmpeg -i %s -c:v copy out.avi)\n",
              entry, si, input_name);
      return kErrPatchWelcome;
    }
  }
  // The packet as the output holds it so far: re-written, or as read.
  std::vector<uint8_t> bytes;
  bool rewritten = false;
  bool have_bytes = false;
  const auto load = [&]() {
    if (have_bytes) return;
    have_bytes = true;
    rewritten = output_replacement_at(q, pkt.pos, &bytes);
    if (!rewritten && pkt.data) bytes.assign(pkt.data, pkt.data + pkt.size);
  };
  // A raw MPEG-4 stream: the times its VOPs and group_of_vop headers code in
  // the output (ISO/IEC 14496-2 6.3.4, 6.3.5).
  std::vector<int64_t> govs;
  mpeg4::VopTimeFields vop_out;
  int64_t vop_time = -1;            // the VOP's time in the output
  std::vector<uint8_t> as_decoded;  // the bytes the decoder's map describes (copies are made from them)
  if (raw_m4v) {
    const VopTimeMap& m = ctx.glitch_vop_times;
    VopTiming& tm = st.timing;
    bool changed = false;
    // The input's times (the B-VOPs dropped after a repeated VOP tell the
    // copies' step), then the copies waiting, then this packet's times in
    // the output.
    for (const VopTimeMap::Gov& g : m.govs) tm.in.gov(g.seconds);
    int64_t t = -1;
    if (m.vop && m.resolution > 0) {
      tm.resolution = m.resolution;
      t = tm.in.decode(m.coding_type, {m.modulo, m.increment}, m.resolution);
      tm.note(t, m.fixed_increment);
    }
    if (st.pending.active && !(op.drop && vop == kBVop)) ZARVO_TRY(write_copies(st, si));
    for (const VopTimeMap::Gov& g : m.govs) {
      // The time code counts the seconds of the VOPs after it, which show
      // `shift` ticks later in the output.
      const int64_t seconds = g.seconds + (tm.resolution > 0 ? tm.shift / tm.resolution : 0);
      if (seconds >= 24 * 3600) {
        log_msg(nullptr, kLogFatal,
                "Stream %zu: the copies take the time code of the group of VOP at byte %lld of '%s' past 24 hours\n",
                si, static_cast<long long>(pkt.pos), input_name);
        return kErrPatchWelcome;
      }
      tm.out.gov(seconds);
      govs.push_back(seconds);
      changed = changed || seconds != g.seconds;
    }
    if (t >= 0) {
      const mpeg4::VopTimeFields in{m.modulo, m.increment};
      if (!op.drop) {
        vop_time = t + tm.shift;
        vop_out = tm.out.code(m.coding_type, vop_time, m.resolution);
        changed = changed || !(vop_out == in);
      }
    }
    if (changed || (op.repeat > 0 && !op.drop)) {
      load();
      as_decoded = bytes;
    }
    if (changed) {
      // (A dropped packet keeps its group_of_vop headers: they open the next picture.)
      const int ret = retime(ctx.glitch_packet_tied, pkt.pos, ctx.glitch_vop_times, rewritten, as_decoded, govs,
                             op.drop || vop_time < 0 ? nullptr : &vop_out, si, input_name, &bytes);
      if (ret < 0) return ret;
      if (!op.drop &&
          output_set_replacement(q, pkt.pos, pkt.size, bytes.data(), static_cast<int32_t>(bytes.size())) < 0) {
        log_msg(nullptr, kLogFatal, "Stream %zu: the packet at byte %lld could not be given its new time\n", si,
                static_cast<long long>(pkt.pos));
        return kErrNoMemory;
      }
    }
  }

  if (op.any()) {
    load();
    // (What the copies follow is the packet as written, carried headers first.)
    std::vector<uint8_t> written = bytes;
    if (opens) written.insert(written.begin(), st.carried.begin(), st.carried.end());
    const size_t cut = picture_start(ctx.codec_id, written);
    const std::span<const uint8_t> all(written);
    PacketEdit e;
    e.stream = pkt.stream_index;
    e.pos = pkt.pos;
    e.size = pkt.size;
    e.drop = op.drop;
    e.repeat = op.drop ? 0 : op.repeat;
    e.headers = all.first(cut);
    e.picture = all.subspan(cut);
    const auto failed = [&](int ret) {
      if (ret == kErrPatchWelcome)
        log_msg(nullptr, kLogFatal,
                "Frame entry %zu of stream %zu asks to %s its packet, which is not one whole chunk of '%s'\n", entry,
                si, what, input_name);
      else
        log_msg(nullptr, kLogFatal, "Frame entry %zu of stream %zu: the packet could not be %s: %s\n", entry, si,
                op.drop ? "dropped" : "repeated", error_text(ret).c_str());
      return ret;
    };
    if (e.picture.empty()) {
      log_msg(nullptr, kLogWarning, "Frame entry %zu of stream %zu: its packet holds no picture; nothing to %s\n",
              entry, si, what);
    } else if (raw_m4v && e.repeat > 0) {
      // Each copy shows one frame step after the one before it, and the VOPs
      // after the copies as many steps later than in the input.
      // The copies are written once the B-VOPs after the repeated VOP
      // (dropped with it) have told the frame step, before the next VOP
      // that stays.
      if (vop_time < 0) {
        log_msg(nullptr, kLogFatal,
                "Frame entry %zu of stream %zu asks to repeat a VOP whose time could not be read: its copies could "
                "not be given times of their own\n",
                entry, si);
        return kErrPatchWelcome;
      }
      PendingCopies& pc = st.pending;
      pc.active = true;
      pc.ic = &ic;
      pc.edit = e;
      pc.edit.headers = pc.edit.picture = {};
      pc.map = ctx.glitch_vop_times;
      pc.tied = ctx.glitch_packet_tied;
      pc.rewritten = rewritten;
      pc.bytes = std::move(as_decoded);
      pc.govs = govs;
      pc.time = vop_time;
      pc.entry = entry;
      pc.input_name = input_name;
    } else {
      const int ret = format_edit_packet(ic, e);
      if (ret < 0) return failed(ret);
      if (op.drop) {
        ++st.dropped;
        ++dropped_;
        if (ret == 0) st.carried.insert(st.carried.end(), e.headers.begin(), e.headers.end());
        return 0;
      }
      copies_ += static_cast<size_t>(e.repeat);
    }
  }
  ++st.kept;
  if (opens) {
    // The headers of the dropped packets before this one open it now.
    const int64_t ret = output_add_insertion(q, pkt.pos, st.carried.data(), static_cast<int32_t>(st.carried.size()),
                                             GlitchRecord::InsertBefore);
    if (ret < 0) {
      log_msg(nullptr, kLogFatal, "Stream %zu: the headers of a dropped packet could not be kept: %s\n", si,
              error_text(static_cast<int>(ret)).c_str());
      return static_cast<int>(ret);
    }
    st.carried.clear();
  }
  return 0;
}

int PacketOps::finish() {
  for (size_t i = 0; i < streams_.size(); ++i) {
    if (streams_[i].pending.active) ZARVO_TRY(write_copies(streams_[i], i));
    for (const Waiting& w : streams_[i].waiting) warn_untaken(i, w);
    streams_[i].waiting.clear();
    if (streams_[i].dropped > 0 && streams_[i].kept == 0) {
      log_msg(nullptr, kLogFatal, "Every picture of stream %zu would be dropped: the output would hold none\n", i);
      return kErrPatchWelcome;
    }
  }
  if (any())
    log_msg(nullptr, kLogInfo, "%zu packet%s dropped, %zu cop%s of repeated packets written\n", dropped_,
            dropped_ == 1 ? "" : "s", copies_, copies_ == 1 ? "y" : "ies");
  return 0;
}

}  // namespace zarvo
