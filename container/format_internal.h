// Internal state of an opened input: packets read ahead while reading stream
// information, and the frame parsers of the streams.
#pragma once
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "codec/packet.h"
#include "container/format.h"
#include "container/parser.h"

namespace zarvo {

struct StreamParseState {
  std::unique_ptr<FrameParser> parser;
  std::vector<uint8_t> pending;  // bytes of the unfinished frame: pending[start..]
  size_t start = 0;
  int64_t pending_pos = -1;   // file offset of pending[start]
  bool headers_seen = false;  // a packet of the stream went through the parser
};

struct InputContext::Internal {
  // Packets already divided (by find_stream_info's read-ahead, or several
  // frames completed by one read), returned before anything new is read.
  std::deque<CodedPacket> queue;
  std::vector<StreamParseState> parse;
  bool reader_done = false;                 // the reader returned its last packet
  int reader_result = 0;                    // what the reader ended with (kErrEOF or an error)
  LogLabel named_class{"AVFormatContext"};  // labels messages with the reader's name
};

// True when the extension of `filename` (after the last '.') is one of the
// comma-separated `extensions`, compared without regard to case.
bool match_extension(const char* filename, const char* extensions);

// Scores every reader on `pd`; the winner or null (no reader or a tie).
const InputFormat* probe_input_format(const ProbeData& pd, bool is_opened, int* score, const void* log_ctx);

// Probes an opened input with growing windows; on success the input is
// rewound to its first byte. kErrEOF for an input without a single byte;
// kErrInvalidData when no reader is taken; when
// the first window shows a foreign container or stream no reader is scored
// and *foreign names it (foreign may be null).
[[nodiscard]] int probe_input_buffer(ByteIO& pb, const std::string& filename, const InputFormat** fmt,
                                     const void* log_ctx, const ForeignInput** foreign = nullptr);

// Opens s.url with the given reader, without probing (the byte I/O context is
// opened unless the reader opens its own files or s.pb is already set), and
// runs its header reading.
[[nodiscard]] int format_open_with_reader(InputContext& s, const InputFormat* fmt);

}  // namespace zarvo
