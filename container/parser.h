// Frame parsers of the container machinery: divide a raw elementary stream
// into one packet per coded picture, and read picture headers (size, frame
// rate, picture type, display order) to describe the stream and give its
// packets timestamps. A parser never changes a byte of the data.
#pragma once
#include <cstdint>
#include <memory>

#include "codec/codec_id.h"
#include "codec/packet.h"

namespace zarvo {

struct InputStream;

// Picture coding types as the bitstreams number them (ISO/IEC 13818-2
// picture_coding_type; ISO/IEC 14496-2 vop_coding_type + 1).
enum ParsedPictureType : int { kPictNone = 0, kPictI = 1, kPictP = 2, kPictB = 3, kPictS = 4 };

class FrameParser {
 public:
  virtual ~FrameParser() = default;

  // Frame division. `buf` holds the bytes of the unfinished frame from its
  // first byte; successive calls for the same frame see a growing prefix of
  // the same bytes. Returns the frame's length once its end is known (it is
  // always > 0 and <= size), else -1. After a frame was cut off, reset_scan()
  // starts the next one.
  [[nodiscard]] virtual int64_t find_frame_end(const uint8_t* buf, int64_t size) = 0;
  virtual void reset_scan() = 0;

  // Reads the headers in one packet (a whole frame in full parsing, a
  // container packet in headers-only parsing): updates the stream's codec
  // parameters and sets the packet's timestamps and key flag as described
  // for each mode in the implementation.
  virtual void parse_packet(InputStream& st, CodedPacket& pkt, bool full_parsing) = 0;
};

// The parser for a codec, or null when the codec has none.
std::unique_ptr<FrameParser> create_frame_parser(CodecID id);

// Implementations (parser_mpeg12.cpp, parser_mpeg4.cpp).
std::unique_ptr<FrameParser> create_mpeg12_parser();
std::unique_ptr<FrameParser> create_mpeg4_parser();

}  // namespace zarvo
