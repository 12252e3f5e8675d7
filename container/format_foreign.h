// Containers and streams that zarvo recognises by their signature but does
// not read, so that a refused input can be named and a way to convert it
// offered instead of a bare "cannot open".
#pragma once
#include <cstdint>
#include <string>

namespace zarvo {

struct ForeignInput {
  const char* what;    // plural noun phrase: "MP4 files (ISO base media format)"
  const char* action;  // what the hint does: "Convert it"
  const char* args;    // ffmpeg arguments after the input name, output name included
};

// Recognises a foreign container or stream from the first `size` bytes of
// an input (followed by at least 32 readable bytes, as in a probe window).
// Null when the data is none of them. Checked before the readers are scored,
// so that no reader (the raw MPEG-4 reader with its extension bonus, the raw
// MPEG video reader on a transport stream) can take such a file:
//   ISO/IEC 14496-12 / QuickTime: a box of type ftyp, moov, mdat, wide, free,
//     skip or pnot at offset 0
//   Matroska / WebM: EBML header 1A 45 DF A3 (DocType "webm" for WebM)
//   ISO/IEC 13818-1 program stream: pack_start_code 00 00 01 BA at offset 0
//   ISO/IEC 13818-1 transport stream: sync byte 0x47 every 188 bytes (every
//     192 bytes after a 4-byte time code in M2TS)
//   Ogg: capture pattern "OggS"; FLV: "FLV" and version 1
//   ITU-T H.264 / H.265 Annex B byte streams: start codes whose NAL unit
//     headers all have forbidden_zero_bit 0, with a sequence parameter set
//     (H.265: video and sequence parameter sets)
//   ITU-T H.263 5.1.1: a picture start code at offset 0
const ForeignInput* recognise_foreign_input(const uint8_t* buf, int size);

// The one-line conversion command for `input_name` ("-" for standard input):
// "ffmpeg -i NAME ARGS", the name quoted for a POSIX shell when it needs it.
std::string foreign_input_hint(const ForeignInput& f, const std::string& input_name);

}  // namespace zarvo
