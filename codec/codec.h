// The codec layer: codec descriptors, decoder contexts, and the send/receive
// steps through which the front end drives a decoder.
//
// Every packet is decoded inside the send step, on the calling thread; frames
// a decoder outputs are queued in its context and taken by the receive step.
#pragma once
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "codec/codec_id.h"
#include "codec/frame.h"
#include "codec/glitch/features.h"
#include "codec/packet.h"
#include "codec/vop_time_map.h"
#include "util/log.h"

namespace zarvo {

// Capability bit of a CodecEntry: the decoder takes part in glitching.
inline constexpr uint32_t kCodecCapGlitch = 0x40000;

// `debug` flags of a decoder context: extra debug messages.
inline constexpr int kDebugPictInfo = 1;
inline constexpr int kDebugStartcode = 0x100;

// `err_detect` flags: how strictly damaged input is refused.
inline constexpr int kErrDetectBitstream = 1 << 1;
inline constexpr int kErrDetectExplode = 1 << 3;
inline constexpr int kErrDetectCompliant = 1 << 17;
inline constexpr int kErrDetectAggressive = 1 << 18;

// `skip_frame` levels: each skips the pictures of the levels below it too.
enum Discard : int {
  kDiscardDefault = 0,
  kDiscardNonref = 8,   // B pictures
  kDiscardNonkey = 32,  // all but I pictures
  kDiscardAll = 48,
};

// Codec parameters of a stream, copied into a decoder context when it is made.
struct CodecParameters {
  MediaType codec_type = MediaType::Unknown;
  CodecID codec_id = CodecID::None;
  uint32_t codec_tag = 0;
  std::vector<uint8_t> extradata;  // without padding; the context adds it
  int width = 0;
  int height = 0;
  int bits_per_coded_sample = 0;
  int64_t bit_rate = 0;
  int sample_rate = 0;
  int channels = 0;
  int block_align = 0;
  Rational framerate;
};

struct DecoderContext;

// A decoder implementation. One instance per decoder context.
class Decoder {
 public:
  virtual ~Decoder() = default;
  // Called once when the context is opened; negative error on failure.
  [[nodiscard]] virtual int init(DecoderContext& ctx) = 0;
  // Decodes one packet (size may be 0 for an empty packet). Frames are handed
  // out with `output_frame`. With the output flag set the decoder leaves the
  // re-written packet in ctx.glitch_packet / ctx.glitch_packet_size.
  [[nodiscard]] virtual int decode(DecoderContext& ctx, const CodedPacket& pkt) = 0;
  // End of input: output the pictures still held back for reordering.
  [[nodiscard]] virtual int drain(DecoderContext& ctx) { return 0; }
};

using DecoderFactory = std::unique_ptr<Decoder> (*)();

// Static description of a codec implementation.
struct CodecEntry {
  const char* name;
  const char* long_name;
  MediaType type;
  CodecID id;
  uint32_t capabilities;     // kCodecCapGlitch for glitch-capable decoders
  FeatureSet glitch_features;  // the features the decoder implements (the support listing)
};

// Looks up the first decoder entry with the id, or null.
const CodecEntry* find_decoder(CodecID id);
const CodecEntry* find_decoder_by_name(const std::string& name);
// Every decoder entry in registry order.
const std::vector<const CodecEntry*>& all_decoders();

// The decoder built in for an entry name (the list in codec/registry.cpp),
// or null: the entry's streams are listed but not decoded.
DecoderFactory find_decoder_factory(const std::string& name);

// The decoders zarvo is built with, one per decoder folder. Each is listed
// under the entry names it serves in codec/registry.cpp; adding a decoder is
// its folder, a line here and a line there.
std::unique_ptr<Decoder> make_mjpeg_decoder();
std::unique_ptr<Decoder> make_mpeg12_decoder();  // mpeg1video, mpeg2video, mpegvideo
std::unique_ptr<Decoder> make_mpeg4_decoder();
std::unique_ptr<Decoder> make_h263_decoder();
std::unique_ptr<Decoder> make_h263p_decoder();

// For decoders outside the built-in lists (tests): adds an entry after the
// built-in ones, and a decoder for an entry name. Called explicitly before
// the lookups that should find them; the entry must outlive the program, and
// lookups by id or name find built-in entries first.
void add_codec_entry(const CodecEntry* entry);
void add_decoder(const char* name, DecoderFactory factory);

struct DecoderContext {
  const LogLabel* log_label;
  CodecID codec_id = CodecID::None;
  const CodecEntry* codec = nullptr;
  uint32_t codec_tag = 0;

  // The re-written packet handed over after a decode call (none when empty);
  // allocated by the decoder, freed by the front end.
  std::unique_ptr<uint8_t[]> glitch_packet;
  int glitch_packet_size = 0;
  // Re-written bytes of earlier packets, completed by this decode call (or
  // by draining): a packet whose last part the decoder could only re-write
  // with the next call (MPEG-4 packed B-frames). Each replaces `old_size`
  // input bytes at `pos`; the front end takes them after the call.
  struct EarlierPacket {
    int64_t pos = -1;
    int old_size = 0;
    std::vector<uint8_t> bytes;
    bool changed = false;  // the bytes differ from the packet's input bytes
  };
  std::vector<EarlierPacket> glitch_earlier;
  // Set by a decode call when the packet's bytes belong together with a
  // neighbouring packet's (a packed B-frame chunk, or the placeholder chunk
  // decoded in place of the VOP held back from it): the packet cannot be
  // dropped or repeated on its own.
  bool glitch_packet_tied = false;
  // MPEG-4: where the time fields of the packet's headers and VOP lie, so
  // that packet operations can code them anew (codec/mpeg4/mpeg4_vop_time.h).
  // Set by every decode call.
  VopTimeMap glitch_vop_times;

  std::unique_ptr<Decoder> priv_data;

  // What this decoder exports, imports and applies, and whether it re-writes
  // every packet: set before opening, constant afterwards.
  FeatureMasks glitch_masks;
  // The features this decoder reads from the document (CodedPacket::imports);
  // set by the decoder's init(). The front end reads only these from each entry.
  FeatureSet glitch_typed;
  // Imported values the decoder could not code as given and changed to the
  // nearest it could (each also named in a warning); the apply summary adds
  // them up.
  uint64_t glitch_values_clamped = 0;
  // Kept up to date by a decoder that matches imported entries with later
  // pictures (codec/glitch/import_queue.h): after a decode call, how many of
  // the stream's most recent entries (the current packet's included) it still
  // holds for pictures to come. The front end keeps those alive.
  int glitch_import_hold = 0;

  std::vector<uint8_t> extradata;  // extradata_size bytes followed by zero padding
  int extradata_size = 0;

  int width = 0;
  int height = 0;

  // Set directly by the caller before opening.
  int debug = 0;
  int err_detect = 0;
  int skip_frame = kDiscardDefault;
  // Options of codec_open: decoding always runs on the calling thread.
  int thread_count = 1;
  std::string thread_type = "slice+frame";

  // The context's reusable packet buffer (transplication output), zero-padded.
  // Only the padding is cleared: a writer stores every byte it hands over.
  std::unique_ptr<uint8_t[]> packet_pool;
  size_t packet_pool_size = 0;

  // Frames output by the decoder, waiting for the receive step.
  std::deque<FeatureFrame> frame_queue;
  bool draining = false;
  bool opened = false;

  DecoderContext();
  ~DecoderContext();
  DecoderContext(const DecoderContext&) = delete;
  DecoderContext& operator=(const DecoderContext&) = delete;

  // The masks' tests.
  bool rewrites() const { return glitch_masks.rewrite; }
  bool exports(int f) const { return glitch_masks.exports.has(f); }
  bool imports(int f) const { return glitch_masks.imports.has(f); }
  bool applies(int f) const { return glitch_masks.applies.has(f); }
};

// Creates a context for the entry (codec fields set, nothing opened).
std::unique_ptr<DecoderContext> codec_alloc_context(const CodecEntry* codec);
// Copies a stream's parameters into the context.
void codec_parameters_to_context(DecoderContext& ctx, const CodecParameters& par);
// Opens the decoder with an option dictionary (thread_type, threads). Fails
// (negative) when the entry has no implementation.
[[nodiscard]] int codec_open(DecoderContext& ctx, const std::map<std::string, std::string>& options);

// Hands a decoder its next packet; null means end of input (drain). The
// decoder's decode callback has run when this returns.
[[nodiscard]] int decoder_send_packet(DecoderContext& ctx, const CodedPacket* pkt);
// Takes the next frame: 0, kErrTryAgain when the decoder needs more input, or
// kErrEOF after draining returned the last frame.
[[nodiscard]] int decoder_receive_frame(DecoderContext& ctx, FeatureFrame& frame);

// Called by decoders: queue a finished picture for the receive step.
void output_frame(DecoderContext& ctx, FeatureFrame&& frame);

// Returns a pointer to at least `size` bytes of the context's reusable packet
// buffer, followed by zeroed padding. Fails with "Invalid minimum required
// packet size" or "Failed to allocate packet of size".
[[nodiscard]] int codec_get_packet_buffer(DecoderContext& ctx, int64_t size, uint8_t** out);

}  // namespace zarvo
