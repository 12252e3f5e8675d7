// Packet operations of an apply document: a frame entry's "drop" leaves its
// packet out of the output, its "repeat" writes the packet again right after
// itself (frontend/document_reader.h reads the keys). The container side is
// container/format.h's format_edit_packet; what is refused because the
// output could not play is decided here.
//
// Rules, per stream:
// - The first picture of an inter-coded stream cannot be dropped (every
//   later picture is predicted from it); a stream cannot lose every picture.
// - A packet whose bytes belong together with a neighbour's (MPEG-4 packed
//   B-frames: a chunk with a held-back VOP, and the placeholder after it)
//   cannot be dropped or repeated on its own.
// - The stream headers at the start of a dropped packet (sequence header and
//   group of pictures of ISO/IEC 11172-2 / 13818-2, the visual object
//   sequence, video object layer and group of VOP of ISO/IEC 14496-2) stay:
//   they open the stream's next packet that holds a picture (none is left at
//   the end of a stream). Copies of a repeated packet hold its picture only.
// - MPEG-4: the B-VOPs that follow a dropped reference VOP (up to the next
//   reference) are dropped with it, with a warning: a B-VOP lies between its
//   references in time, and decoders skip one that has lost the later one.
// - Raw MPEG-4: every VOP codes its own time (ISO/IEC 14496-2 6.3.5), and
//   those times are all the stream has. The copies of a VOP show one frame
//   step after each other and every VOP after them as many steps later: their
//   modulo_time_base, vop_time_increment and group_of_vop time codes are
//   coded anew (mpeg4::recode_vop_times), also after a drop where a dropped
//   VOP's modulo_time_base counted a second. The step is the VOL's
//   fixed_vop_time_increment, else the smallest difference between the VOP
//   times seen up to the next VOP that stays (so the B-VOPs dropped after a
//   repeated reference VOP count); the copies wait for that VOP. A B-VOP
//   cannot be repeated there: its copies would have to show between its two
//   reference VOPs, whose times are coded already.
// - A JPEG image (one picture, no container) refuses every operation.
#pragma once
#include <cstddef>
#include <cstdint>
#include <deque>
#include <span>
#include <vector>

#include "codec/mpeg4/mpeg4_vop_time.h"
#include "container/format.h"
#include "frontend/document_reader.h"

namespace zarvo {

struct Rewriter;
struct InputContext;
struct DecoderContext;
struct CodedPacket;
enum class CodecID : int;

// Where the stream headers at the start of a packet of `codec` end: the
// offset of its first picture start code (the packet's size when it holds no
// picture; 0 for codecs without such headers).
size_t picture_start(CodecID codec, std::span<const uint8_t> bytes);

class PacketOps {
 public:
  // After `pkt` was decoded and its re-written bytes handed to the rewriter:
  // carries out the operation of the frame entry its picture took, and gives
  // the packet any headers carried from a dropped one before it. `op` is the
  // operation of the entry the packet brought. Entries go to pictures as
  // their feature values do (codec/glitch/import_queue.h): a picture the
  // decoder skips takes none, and the entries after it then wait for later
  // pictures, which DecoderContext::glitch_import_hold tells. 0, or a negative
  // error (logged: the run fails and leaves no output).
  [[nodiscard]] int packet(Rewriter* q, InputContext& ic, const DecoderContext& ctx, const CodedPacket& pkt,
                           const PacketOp& op, const char* input_name);
  // The end of the input: 0, or a negative error (logged) when a stream lost
  // every picture. Logs what was done.
  [[nodiscard]] int finish();
  bool any() const { return dropped_ + copies_ > 0; }

 private:
  struct Waiting {
    size_t entry;
    PacketOp op;
  };
  // A raw MPEG-4 stream's VOP times, in the input and in the output.
  struct VopTiming {
    mpeg4::VopClock in, out;
    int resolution = 0;  // vop_time_increment_resolution
    int64_t shift = 0;   // ticks the VOPs from here on show later in the output
    // One frame step: fixed_vop_time_increment, else the smallest positive
    // difference between the times of the VOPs seen so far (of the last
    // three, each with the new one).
    int64_t step = 1;
    int64_t smallest = 0;
    int64_t recent[3] = {};
    int recent_n = 0;
    int next_recent = 0;
    void note(int64_t t, int fixed_increment);
  };
  // Copies of a raw MPEG-4 VOP, written before the next VOP that stays.
  struct PendingCopies {
    bool active = false;
    InputContext* ic = nullptr;
    PacketEdit edit;  // where they go, and how many
    VopTimeMap map;   // of the repeated packet, whose bytes the decoder wrote
    bool tied = false;
    bool rewritten = false;
    std::vector<uint8_t> bytes;
    std::vector<int64_t> govs;
    int64_t time = 0;  // the VOP's time in the output
    size_t entry = 0;
    const char* input_name = nullptr;
  };
  struct Stream {
    size_t packets = 0;           // packets seen (the entry number of the next)
    std::deque<Waiting> waiting;  // entries brought and not yet taken by a picture
    size_t kept = 0;              // packets written
    size_t dropped = 0;
    std::vector<uint8_t> carried;  // headers of dropped packets, for the next kept one
    bool orphan_b = false;         // MPEG-4: a reference VOP was dropped, no reference kept since
    VopTiming timing;
    PendingCopies pending;
  };
  void warn_untaken(size_t stream, const Waiting& w);
  // Codes the packet's time fields anew (mpeg4::recode_vop_times); 0 or a
  // negative error (logged).
  [[nodiscard]] static int retime(bool tied, int64_t pos, const VopTimeMap& map, bool rewritten,
                                  std::span<const uint8_t> in, std::span<const int64_t> govs,
                                  const mpeg4::VopTimeFields* vop, size_t si, const char* input_name,
                                  std::vector<uint8_t>* out);
  // Writes the copies st.pending waits with (0 or a negative error, logged).
  [[nodiscard]] int write_copies(Stream& st, size_t si);
  std::vector<Stream> streams_;
  size_t dropped_ = 0;
  size_t copies_ = 0;
};

}  // namespace zarvo
