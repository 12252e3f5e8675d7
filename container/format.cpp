// The container machinery: reader registry, opening an input, stream
// information, packet reading through the frame parsers, and the input dump.
#include "container/format.h"

#include <algorithm>
#include <cinttypes>
#include <cstring>
#include <iterator>
#include <new>

#include "container/format_internal.h"
#include "container/rewriter.h"
#include "util/error.h"
#include "util/memory.h"

namespace zarvo {

namespace {
const LogLabel kFormatContextClass{"AVFormatContext"};

// The readers built in, in probing order.
const InputFormat* const kInputFormats[] = {
    &kAviFormat,
    &kImage2Format,
    &kM4vFormat,
    &kMpegVideoFormat,
};

// Built-in readers first, then the ones added at run time.
std::vector<const InputFormat*>& format_registry() {
  static std::vector<const InputFormat*> formats(std::begin(kInputFormats), std::end(kInputFormats));
  return formats;
}

// Limits of the read-ahead of format_find_stream_info: enough for the first
// picture of every parsed stream, bounded for inputs that never show one.
constexpr size_t kInfoMaxPackets = 1000;
constexpr int64_t kInfoMaxBytes = 16 << 20;
// Longest run of bytes the frame parsers may hold as one unfinished frame.
constexpr int64_t kMaxPendingFrame = 64 << 20;

void init_parse_state(InputContext& s) {
  auto& parse = s.internal->parse;
  while (parse.size() < s.streams.size()) {
    StreamParseState ps;
    const InputStream& st = *s.streams[parse.size()];
    if (st.need_parsing != ParserMode::None) ps.parser = create_frame_parser(st.codecpar.codec_id);
    parse.push_back(std::move(ps));
  }
}

// Cuts the frame [start, start + len) out of the pending bytes of a stream.
void emit_frame(InputContext& s, int index, int64_t len) {
  StreamParseState& ps = s.internal->parse[static_cast<size_t>(index)];
  CodedPacket pkt;
  pkt.assign(ps.pending.data() + ps.start, static_cast<int>(len));
  pkt.stream_index = index;
  pkt.pos = ps.pending_pos;
  ps.parser->parse_packet(*s.streams[static_cast<size_t>(index)], pkt, true);
  ps.headers_seen = true;
  ps.start += static_cast<size_t>(len);
  if (ps.pending_pos >= 0) ps.pending_pos += len;
  // Compact once the consumed head outweighs what is left.
  if (ps.start > 65536 && ps.start * 2 > ps.pending.size()) {
    ps.pending.erase(ps.pending.begin(), ps.pending.begin() + static_cast<std::ptrdiff_t>(ps.start));
    ps.start = 0;
  }
  s.internal->queue.push_back(std::move(pkt));
}

// Full parsing: adds a reader packet to the stream's pending bytes and cuts
// off every frame whose end is now known. A frame that grows past the
// allocation limit (-max_alloc) is refused with kErrNoMemory, as the other
// readers refuse such packets.
int feed_full(InputContext& s, int index, const CodedPacket& raw) {
  StreamParseState& ps = s.internal->parse[static_cast<size_t>(index)];
  if (ps.start == ps.pending.size()) {
    ps.pending.clear();
    ps.start = 0;
    ps.pending_pos = raw.pos;
  }
  if (raw.size <= 0) return 0;
  const auto frame_fits = [](int64_t n) { return memory_check_alloc(static_cast<uint64_t>(n) + kInputPadding) == 0; };
  if (!frame_fits(static_cast<int64_t>(ps.pending.size() - ps.start) + raw.size)) {
    log_msg(&s, kLogError, "Frame at position %" PRId64 " is larger than the allocation limit\n", ps.pending_pos);
    return kErrNoMemory;
  }
  ps.pending.insert(ps.pending.end(), raw.data, raw.data + raw.size);
  for (;;) {
    const int64_t avail = static_cast<int64_t>(ps.pending.size() - ps.start);
    if (avail <= 0) break;
    int64_t len = ps.parser->find_frame_end(ps.pending.data() + ps.start, avail);
    if (len <= 0 || len > avail) {
      // Data without a frame end for this long is no stream of pictures:
      // hand it out as it is rather than holding it all.
      if (avail < kMaxPendingFrame) break;
      len = avail;
    }
    emit_frame(s, index, len);
    ps.parser->reset_scan();
  }
  return 0;
}

// End of input: what is left of each parsed stream forms its last packet.
void flush_full(InputContext& s) {
  for (size_t i = 0; i < s.internal->parse.size(); ++i) {
    StreamParseState& ps = s.internal->parse[i];
    if (!ps.parser || s.streams[i]->need_parsing != ParserMode::Full) continue;
    const int64_t left = static_cast<int64_t>(ps.pending.size() - ps.start);
    if (left > 0 && left <= INT32_MAX) emit_frame(s, static_cast<int>(i), left);
    ps.pending.clear();
    ps.start = 0;
    ps.parser->reset_scan();
  }
}

// One step of the reader: reads a packet and routes it through the stream's
// parser. Packets ready for the caller end up in the queue.
int read_step(InputContext& s) {
  InputContext::Internal& in = *s.internal;
  if (in.reader_done) return in.reader_result;
  CodedPacket raw;
  int ret = s.priv_data ? s.priv_data->read_packet(s, raw) : kErrEOF;
  if (ret < 0) {
    in.reader_done = true;
    in.reader_result = ret;
    flush_full(s);
    return in.queue.empty() ? ret : 0;
  }
  init_parse_state(s);
  if (raw.stream_index < 0 || static_cast<size_t>(raw.stream_index) >= s.streams.size()) return 0;
  const auto idx = static_cast<size_t>(raw.stream_index);
  InputStream& st = *s.streams[idx];
  StreamParseState& ps = in.parse[idx];
  if (!ps.parser && st.need_parsing != ParserMode::None) ps.parser = create_frame_parser(st.codecpar.codec_id);
  if (ps.parser && st.need_parsing == ParserMode::Full) {
    if (const int e = feed_full(s, raw.stream_index, raw); e < 0) {
      in.reader_done = true;
      in.reader_result = e;
      return in.queue.empty() ? e : 0;
    }
    return 0;
  }
  if (ps.parser && st.need_parsing == ParserMode::HeadersOnly) {
    ps.parser->parse_packet(st, raw, false);
    ps.headers_seen = true;
  }
  in.queue.push_back(std::move(raw));
  return 0;
}

std::string rational_text(Rational r) {
  if (r.den == 0 || r.num <= 0) return "";
  const double v = static_cast<double>(r.num) / r.den;
  char buf[32];
  if (v >= 1000 && static_cast<int64_t>(v) % 1000 == 0)
    std::snprintf(buf, sizeof buf, "%" PRId64 "k", static_cast<int64_t>(v) / 1000);
  else if (v == static_cast<int64_t>(v))
    std::snprintf(buf, sizeof buf, "%" PRId64, static_cast<int64_t>(v));
  else
    std::snprintf(buf, sizeof buf, "%.2f", v);
  return buf;
}

const char* media_type_name(MediaType t) {
  switch (t) {
    case MediaType::Video:
      return "Video";
    case MediaType::Audio:
      return "Audio";
    case MediaType::Data:
      return "Data";
    case MediaType::Subtitle:
      return "Subtitle";
    case MediaType::Attachment:
      return "Attachment";
    default:
      return "Unknown";
  }
}
}  // namespace

void add_input_format(const InputFormat* fmt) {
  if (fmt) format_registry().push_back(fmt);
}

const std::vector<const InputFormat*>& all_input_formats() { return format_registry(); }

InputContext::InputContext() : log_label(&kFormatContextClass), internal(new Internal()) {}

InputContext::~InputContext() = default;

InputStream* format_new_stream(InputContext& s) {
  auto st = std::make_unique<InputStream>();
  st->index = static_cast<int>(s.streams.size());
  s.streams.push_back(std::move(st));
  return s.streams.back().get();
}

int format_open_input(InputContext& s, const std::string& url) {
  s.url = url;
  s.open_failure = {};
  if (!s.internal) s.internal.reset(new InputContext::Internal());

  // First by name alone: a reader that opens its own files (an image
  // sequence pattern) is chosen without touching the file system.
  const InputFormat* fmt = nullptr;
  {
    uint8_t zeros[kProbePadding] = {};
    ProbeData pd{url.c_str(), zeros, 0, nullptr};
    int score = 0;
    const InputFormat* by_name = probe_input_format(pd, false, &score, &s);
    if (by_name && score > kProbeScoreMax / 4) fmt = by_name;
  }

  if (!fmt || !(fmt->flags & kFormatNoFile)) {
    const int ret = ByteIO::open(s.pb, url, kIoRead);
    if (ret < 0) return ret;
    if (!fmt) {
      InputContext::OpenFailure& why = s.open_failure;
      const int pr = probe_input_buffer(*s.pb, url, &fmt, &s, &why.foreign);
      if (pr < 0) {
        why.empty = pr == kErrEOF;
        why.no_reader = pr == kErrInvalidData && !why.foreign;
        s.pb.reset();
        return why.empty ? kErrInvalidData : pr;
      }
    }
  }

  return format_open_with_reader(s, fmt);
}

int format_open_with_reader(InputContext& s, const InputFormat* fmt) {
  if (!fmt) return kErrInvalidArgument;
  if (!s.internal) s.internal.reset(new InputContext::Internal());
  if (!s.pb && !(fmt->flags & kFormatNoFile)) {
    const int ret = ByteIO::open(s.pb, s.url, kIoRead);
    if (ret < 0) return ret;
  }
  s.iformat = fmt;
  s.internal->named_class.class_name = fmt->name;
  s.log_label = &s.internal->named_class;
  s.priv_data = fmt->create ? fmt->create() : nullptr;
  if (!s.priv_data) {
    format_close_input(s);
    return kErrBug;
  }
  const int ret = s.priv_data->read_header(s);
  if (ret < 0) {
    s.open_failure.reader = fmt->name;
    format_close_input(s);
    return ret;
  }
  init_parse_state(s);
  return 0;
}

int format_find_stream_info(InputContext& s) {
  if (!s.iformat) return kErrInvalidArgument;
  init_parse_state(s);
  auto& in = *s.internal;
  auto waiting = [&s, &in]() {
    for (size_t i = 0; i < s.streams.size(); ++i)
      if (in.parse[i].parser && !in.parse[i].headers_seen) return true;
    return false;
  };
  int64_t bytes = 0;
  size_t steps = 0;
  while (waiting() && !in.reader_done && in.queue.size() < kInfoMaxPackets && bytes < kInfoMaxBytes &&
         steps < 4 * kInfoMaxPackets) {
    if (read_step(s) < 0) break;
    ++steps;
    bytes = 0;
    for (const auto& p : in.queue) bytes += p.size;
    for (const auto& ps : in.parse) bytes += static_cast<int64_t>(ps.pending.size() - ps.start);
  }
  for (auto& st : s.streams) {
    if (st->avg_frame_rate.num <= 0 && st->codecpar.framerate.num > 0) st->avg_frame_rate = st->codecpar.framerate;
    if (st->r_frame_rate.num <= 0 && st->codecpar.framerate.num > 0) st->r_frame_rate = st->codecpar.framerate;
  }
  return 0;
}

int format_read_frame(InputContext& s, CodedPacket& pkt) {
  pkt.unref();
  if (!s.iformat || !s.internal) return kErrInvalidArgument;
  auto& in = *s.internal;
  while (in.queue.empty()) {
    const int ret = read_step(s);
    if (ret < 0 && in.queue.empty()) return ret;
  }
  pkt = std::move(in.queue.front());
  in.queue.pop_front();
  log_msg(&s, kLogTrace, "packet: stream %d, pos %" PRId64 ", size %d, pts %" PRId64 ", dts %" PRId64 ", flags %d\n",
          pkt.stream_index, pkt.pos, pkt.size, pkt.pts, pkt.dts, pkt.flags);
  return 0;
}

int format_edit_packet(InputContext& s, const PacketEdit& e) {
  if (e.stream < 0 || static_cast<size_t>(e.stream) >= s.streams.size()) return kErrInvalidArgument;
  if (s.streams[static_cast<size_t>(e.stream)]->need_parsing != ParserMode::Full)
    return s.priv_data ? s.priv_data->edit_packet(s, e) : kErrPatchWelcome;
  // The packets tile the file: what is dropped or copied is bytes of the
  // stream, with nothing around them to patch. (The headers of a dropped
  // packet are carried to the next picture by the caller, so that none
  // stands at the end of the stream with no picture after it.)
  if (!s.rewriter) return 1;
  if (e.pos < 0) return kErrPatchWelcome;
  if (e.drop) {
    const int ret = output_set_replacement(s.rewriter, e.pos, e.size, nullptr, 0);
    return ret < 0 ? ret : 0;
  }
  // One record per copy (the copies are not held in one buffer); at one
  // position they stay in the order they were added.
  if (e.picture.size() > INT32_MAX) return kErrInvalidArgument;
  for (int k = 0; k < e.repeat && !e.picture.empty(); ++k) {
    const int64_t ret = output_add_insertion(s.rewriter, e.pos + e.size, e.picture.data(),
                                             static_cast<int32_t>(e.picture.size()), GlitchRecord::InsertBefore);
    if (ret < 0) return static_cast<int>(ret);
  }
  return 1;
}

void format_dump(const InputContext& s, const std::string& url) {
  log_msg(nullptr, kLogInfo, "Input #0, %s, from '%s':\n", s.iformat ? s.iformat->name : "unknown", url.c_str());
  for (const auto& stp : s.streams) {
    const InputStream& st = *stp;
    const CodecParameters& par = st.codecpar;
    const CodecEntry* dec = find_decoder(par.codec_id);
    std::string line = "  Stream #0:" + std::to_string(st.index) + ": " + media_type_name(par.codec_type) + ": " +
                       (dec ? dec->name : "none");
    if (par.codec_tag) {
      char tag[32];
      const uint32_t t = par.codec_tag;
      char c[4];
      bool printable = true;
      for (int k = 0; k < 4; ++k) {
        c[k] = static_cast<char>((t >> (8 * k)) & 0xFF);
        if (c[k] < 0x20 || c[k] > 0x7E) printable = false;
      }
      if (printable)
        std::snprintf(tag, sizeof tag, " (%c%c%c%c / 0x%04X)", c[0], c[1], c[2], c[3], t);
      else
        std::snprintf(tag, sizeof tag, " (0x%04X)", t);
      line += tag;
    }
    if (par.codec_type == MediaType::Video) {
      if (par.width > 0 && par.height > 0) line += ", " + std::to_string(par.width) + "x" + std::to_string(par.height);
      const std::string fps = rational_text(st.avg_frame_rate.num > 0 ? st.avg_frame_rate : par.framerate);
      if (!fps.empty()) line += ", " + fps + " fps";
      const std::string tbr = rational_text(st.r_frame_rate.num > 0 ? st.r_frame_rate : par.framerate);
      if (!tbr.empty()) line += ", " + tbr + " tbr";
      const std::string tbn = rational_text(Rational{st.time_base.den, st.time_base.num});
      if (!tbn.empty()) line += ", " + tbn + " tbn";
    } else if (par.codec_type == MediaType::Audio) {
      if (par.sample_rate > 0) line += ", " + std::to_string(par.sample_rate) + " Hz";
      if (par.channels == 1)
        line += ", mono";
      else if (par.channels == 2)
        line += ", stereo";
      else if (par.channels > 0)
        line += ", " + std::to_string(par.channels) + " channels";
    }
    if (par.bit_rate > 0) line += ", " + std::to_string(par.bit_rate / 1000) + " kb/s";
    line += "\n";
    log_msg(nullptr, kLogInfo, "%s", line.c_str());
  }
}

void format_close_input(InputContext& s) {
  s.priv_data.reset();
  s.streams.clear();
  s.pb.reset();
  s.iformat = nullptr;
  s.log_label = &kFormatContextClass;
  s.internal.reset(new InputContext::Internal());
}

std::unique_ptr<FrameParser> create_frame_parser(CodecID id) {
  switch (id) {
    case CodecID::MPEG1VIDEO:
    case CodecID::MPEG2VIDEO:
      return create_mpeg12_parser();
    case CodecID::MPEG4:
      return create_mpeg4_parser();
    default:
      return nullptr;
  }
}

}  // namespace zarvo
