// Signatures of containers and streams zarvo does not read (see
// container/format_foreign.h for the list and the standards' clauses).
#include <cstring>

#include "container/format_foreign.h"

namespace zarvo {

namespace {

constexpr const char* kReencode = "-c:v mpeg4 -q:v 2 -an out.avi";
// The MPEG-1/2 video of a program or transport stream, taken out as it is
// coded: the raw MPEG video reader takes the result.
constexpr const char* kTakeVideo = "-map 0:v:0 -c:v copy -f mpeg2video out.m2v";

const ForeignInput kMp4{"MP4 files (ISO base media format)", "Convert it", kReencode};
const ForeignInput kQuickTime{"QuickTime movies", "Convert it", kReencode};
const ForeignInput kMp4OrQuickTime{"MP4 or QuickTime files", "Convert it", kReencode};
const ForeignInput kMatroska{"Matroska files", "Convert it", kReencode};
const ForeignInput kWebm{"WebM files", "Convert it", kReencode};
const ForeignInput kProgramStream{"MPEG program streams", "Convert it", kReencode};
const ForeignInput kProgramStreamVideo{"MPEG program streams", "Take its MPEG video out", kTakeVideo};
const ForeignInput kTransportStream{"MPEG transport streams", "Convert it", kReencode};
const ForeignInput kTransportStreamVideo{"MPEG transport streams", "Take its MPEG video out", kTakeVideo};
const ForeignInput kOgg{"Ogg files", "Convert it", kReencode};
const ForeignInput kFlv{"FLV files", "Convert it", kReencode};
const ForeignInput kH264{"H.264 streams", "Convert it", kReencode};
const ForeignInput kHevc{"HEVC (H.265) streams", "Convert it", kReencode};
const ForeignInput kH263{"raw H.263 streams", "Put it into an AVI", "-c:v copy -an out.avi"};

uint32_t be32(const uint8_t* p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

bool tag_is(const uint8_t* p, const char* tag) { return std::memcmp(p, tag, 4) == 0; }

bool contains(const uint8_t* buf, int size, const void* what, int len) {
  for (int i = 0; i + len <= size; ++i)
    if (std::memcmp(buf + i, what, static_cast<size_t>(len)) == 0) return true;
  return false;
}

// ISO/IEC 14496-12 4.2: a box header (32-bit size, or 1 for a 64-bit size,
// or 0 for "to the end of the file") at offset 0.
const ForeignInput* iso_bmff(const uint8_t* b, int size) {
  if (size < 8) return nullptr;
  const uint32_t box = be32(b);
  if (box != 0 && box != 1 && box < 8) return nullptr;
  if (tag_is(b + 4, "ftyp")) {
    if (box != 0 && box != 1 && box < 12) return nullptr;  // no room for major_brand
    return tag_is(b + 8, "qt  ") ? &kQuickTime : &kMp4;
  }
  for (const char* t : {"moov", "mdat", "wide", "free", "skip", "pnot"})
    if (tag_is(b + 4, t)) return &kMp4OrQuickTime;
  return nullptr;
}

// An MPEG-1/2 video sequence_header_code in the data: the video of a
// program or transport stream can be taken out without re-encoding. In
// ISO/IEC 14496-2 the same code is group_of_vop_start_code, so streams with
// visual object sequence or VOP start codes do not count.
bool holds_mpeg_video(const uint8_t* b, int size) {
  static constexpr uint8_t kSequenceHeader[4] = {0, 0, 1, 0xB3};
  static constexpr uint8_t kVisualObjectSequence[4] = {0, 0, 1, 0xB0};
  static constexpr uint8_t kVop[4] = {0, 0, 1, 0xB6};
  return contains(b, size, kSequenceHeader, 4) && !contains(b, size, kVisualObjectSequence, 4) &&
         !contains(b, size, kVop, 4);
}

// ISO/IEC 13818-1 2.4.3: transport packets of 188 bytes, each starting with
// the sync byte 0x47; at least three in a row. `lead` is 4 for M2TS.
bool transport_stream(const uint8_t* b, int size, int lead, int stride) {
  int syncs = 0;
  for (int at = lead; at < size && syncs < 8; at += stride) {
    if (b[at] != 0x47) return false;
    ++syncs;
  }
  return syncs >= 3;
}

// ITU-T H.264 / H.265 Annex B: every start code prefix 00 00 01 begins a NAL
// unit (emulation prevention keeps the prefix out of the payload), whose
// header has forbidden_zero_bit 0. Raw MPEG-1/2 and MPEG-4 streams always
// hold start codes B0..B6, which set that bit.
const ForeignInput* annex_b(const uint8_t* b, int size) {
  int first = -1;
  bool h264_sps = false, hevc_vps = false, hevc_sps = false;
  for (int i = 0; i + 4 < size; ++i) {
    if (b[i] != 0 || b[i + 1] != 0 || b[i + 2] != 1) continue;
    if (first < 0) first = i;
    const uint8_t h = b[i + 3];
    if (h & 0x80) return nullptr;
    const uint8_t h2 = b[i + 4];
    // H.265 7.3.1.2: nal_unit_type 32 (VPS) or 33 (SPS), nuh_layer_id 0,
    // nuh_temporal_id_plus1 1.
    if (h == 0x40 && h2 == 0x01) hevc_vps = true;
    if (h == 0x42 && h2 == 0x01) hevc_sps = true;
    // H.264 7.4.1: a sequence parameter set (nal_unit_type 7) has a
    // non-zero nal_ref_idc.
    if ((h & 0x1F) == 7 && (h & 0x60) != 0) h264_sps = true;
    i += 2;
  }
  // The stream starts with its first start code (leading zero bytes allowed).
  if (first < 0) return nullptr;
  for (int i = 0; i < first; ++i)
    if (b[i] != 0) return nullptr;
  if (hevc_vps && hevc_sps) return &kHevc;
  if (h264_sps) return &kH264;
  return nullptr;
}

// ITU-T H.263 5.1: picture start code (22 bits 0000 0000 0000 0000 1000 00),
// temporal reference, then PTYPE starting with the bits 1 0 and a source
// format other than the forbidden 000.
bool h263_picture(const uint8_t* b, int size) {
  if (size < 5) return false;
  if (b[0] != 0 || b[1] != 0 || (b[2] & 0xFC) != 0x80) return false;
  if ((b[3] & 0x03) != 0x02) return false;
  const unsigned source_format = (b[4] >> 2) & 0x07;
  return source_format != 0;
}

bool shell_safe(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || std::strchr("_./+,:=@%-", c);
}

}  // namespace

const ForeignInput* recognise_foreign_input(const uint8_t* b, int size) {
  if (!b || size < 4) return nullptr;
  if (const ForeignInput* f = iso_bmff(b, size)) return f;
  if (b[0] == 0x1A && b[1] == 0x45 && b[2] == 0xDF && b[3] == 0xA3)
    return contains(b, size < 64 ? size : 64, "webm", 4) ? &kWebm : &kMatroska;
  if (b[0] == 0 && b[1] == 0 && b[2] == 1 && b[3] == 0xBA)
    return holds_mpeg_video(b, size) ? &kProgramStreamVideo : &kProgramStream;
  if (transport_stream(b, size, 0, 188) || transport_stream(b, size, 4, 192))
    return holds_mpeg_video(b, size) ? &kTransportStreamVideo : &kTransportStream;
  if (tag_is(b, "OggS") && size > 4 && b[4] == 0) return &kOgg;
  if (b[0] == 'F' && b[1] == 'L' && b[2] == 'V' && b[3] == 1) return &kFlv;
  if (h263_picture(b, size)) return &kH263;
  return annex_b(b, size);
}

std::string foreign_input_hint(const ForeignInput& f, const std::string& input_name) {
  std::string name = input_name.rfind("pipe:", 0) == 0 ? "-" : input_name;
  bool safe = !name.empty();
  for (char c : name) safe = safe && shell_safe(c);
  if (!safe) {
    std::string q = "'";
    for (char c : name) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    name = q + "'";
  }
  return std::string("ffmpeg -i ") + name + " " + f.args;
}

}  // namespace zarvo
