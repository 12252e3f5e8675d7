// The container machinery: input formats (readers), probing, streams and
// packet reading.
#pragma once
#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "codec/codec.h"
#include "container/avio.h"
#include "util/error.h"

namespace zarvo {

struct Rewriter;
struct InputContext;
struct ForeignInput;

// InputFormat flag: the reader's inputs can be glitched.
inline constexpr int kFormatGlitch = 0x08000000;
inline constexpr int kFormatNoFile = 0x0001;  // the reader opens its files itself
inline constexpr int kFormatGenericIndex = 0x0100;
inline constexpr int kFormatTsDiscont = 0x0200;

inline constexpr int kProbeScoreMax = 100;
inline constexpr int kProbeScoreExtension = 50;
inline constexpr int kProbeScoreMime = 75;
inline constexpr int kProbePadding = 32;

struct ProbeData {
  const char* filename;
  const uint8_t* buf;  // followed by kProbePadding zero bytes
  int buf_size;
  const char* mime_type;
};

// How the codec layer's parser treats a stream's packets.
enum class ParserMode : uint8_t {
  None,         // packets are used as the reader returns them
  Full,         // the parser splits and joins the data into one packet per frame
  HeadersOnly,  // the parser reads headers (timestamps, picture types) only
};

struct InputStream {
  int index = 0;
  CodecParameters codecpar;
  Rational time_base{1, 25};
  Rational avg_frame_rate{0, 1};
  Rational r_frame_rate{0, 1};
  ParserMode need_parsing = ParserMode::None;
};

// A packet operation of an apply document, for the container of the input:
// the packet's bytes left out of the output, or written again after it.
struct PacketEdit {
  int stream = 0;
  int64_t pos = -1;   // the packet's file position
  int32_t size = 0;   // its size in the input
  bool drop = false;  // leave the packet out
  int repeat = 0;     // or write this many copies right after it
  // The packet as it is written (re-written or as read): the stream headers
  // at its start (sequence, group of pictures, video object layer), which
  // stay when the picture is dropped, then the picture, which each copy holds.
  std::span<const uint8_t> headers;
  std::span<const uint8_t> picture;
};

// A reader instance, created per opened input by its InputFormat.
class Demuxer {
 public:
  virtual ~Demuxer() = default;
  // Reads the file header and creates the streams.
  [[nodiscard]] virtual int read_header(InputContext& s) = 0;
  // Reads the next packet; negative (kErrEOF at the end) when there is none.
  [[nodiscard]] virtual int read_packet(InputContext& s, CodedPacket& pkt) = 0;
  // Registers with the linked rewriter what a packet operation changes in
  // the container (its chunk, index entries and frame counts). 1: done, the
  // packet's headers stay in the output; 0: done, its headers went with it
  // (the caller carries them to the stream's next packet); kErrPatchWelcome:
  // the container has no room for the operation.
  [[nodiscard]] virtual int edit_packet(InputContext& s, const PacketEdit& e) {
    (void)s;
    (void)e;
    return kErrPatchWelcome;
  }
};

// Static description of a reader.
struct InputFormat {
  const char* name;
  const char* long_name;
  int flags;
  const char* extensions;               // comma-separated, or null
  const char* mime_type;                // or null
  int (*read_probe)(const ProbeData&);  // or null
  std::unique_ptr<Demuxer> (*create)();
};

// The readers zarvo is built with, each defined in its own file and listed,
// in probing order, in container/format.cpp: adding a reader is its file, a
// line here and a line there.
extern const InputFormat kAviFormat;
extern const InputFormat kImage2Format;
extern const InputFormat kM4vFormat;
extern const InputFormat kMpegVideoFormat;

// Every reader: the built-in ones in probing order, then those added.
const std::vector<const InputFormat*>& all_input_formats();
// For readers outside the built-in list (tests): adds one after the others.
// Called explicitly before the input is opened; it must outlive the program.
void add_input_format(const InputFormat* fmt);

struct InputContext {
  const LogLabel* log_label;
  const InputFormat* iformat = nullptr;
  std::unique_ptr<Demuxer> priv_data;
  std::unique_ptr<ByteIO> pb;
  std::vector<std::unique_ptr<InputStream>> streams;
  std::string url;
  // The output rewriter linked before the input is opened; readers register
  // fixups and padding records with it (none in export and check runs).
  Rewriter* rewriter = nullptr;

  // Why format_open_input refused the input, for the caller's message.
  struct OpenFailure {
    const ForeignInput* foreign = nullptr;  // a container or stream recognised by its signature
    bool no_reader = false;                 // probing took no reader for the data
    bool empty = false;                     // the input holds no bytes
    const char* reader = nullptr;           // the reader whose header reading failed
  } open_failure;

  // Internal state of the machinery (parsers, packets read ahead).
  struct Internal;
  std::unique_ptr<Internal> internal;

  InputContext();
  ~InputContext();
};

// Creates a new stream in the context.
InputStream* format_new_stream(InputContext& s);

// Opens `url` ("pipe:" = standard input): probes the readers and runs the
// winner's header reading. The context must be allocated (with its rewriter
// link) beforehand. A file that is a foreign container or stream
// (container/format_foreign.h) is refused with kErrInvalidData whatever its
// name; s.open_failure says why an input was refused.
[[nodiscard]] int format_open_input(InputContext& s, const std::string& url);
// Reads stream information; packets read ahead are kept and returned later.
[[nodiscard]] int format_find_stream_info(InputContext& s);
// Next packet in file order with its file position; negative at end or error.
[[nodiscard]] int format_read_frame(InputContext& s, CodedPacket& pkt);
// A packet operation (see PacketEdit and Demuxer::edit_packet): in streams
// divided by a frame parser (raw MPEG-1/2 and MPEG-4 video) a dropped
// packet's bytes go (0: the caller carries its headers) and the copies follow
// it; a container reader registers its own changes.
[[nodiscard]] int format_edit_packet(InputContext& s, const PacketEdit& e);
// Logs the description of the input (format, streams) at info level.
void format_dump(const InputContext& s, const std::string& url);
// Closes the input and releases the reader.
void format_close_input(InputContext& s);

// Probing over a buffer (exposed for tests): the winning format and its score.
const InputFormat* probe_input_format(const ProbeData& pd, bool is_opened, int* score);

}  // namespace zarvo
