// Codec code tables of the container layer: the four-character compression
// codes of AVI bitmap headers (BITMAPINFOHEADER biCompression), the QuickTime
// sample description codes, and the WAVE format tags (WAVEFORMATEX
// wFormatTag).
#pragma once
#include <cstdint>
#include <span>
#include <string>

#include "codec/codec_id.h"

namespace zarvo {

// A four-character code as a little-endian 32-bit number: the first character
// is the lowest byte, as the code is stored in the file.
constexpr uint32_t mktag(char a, char b, char c, char d) {
  return static_cast<uint32_t>(static_cast<uint8_t>(a)) | (static_cast<uint32_t>(static_cast<uint8_t>(b)) << 8) |
         (static_cast<uint32_t>(static_cast<uint8_t>(c)) << 16) |
         (static_cast<uint32_t>(static_cast<uint8_t>(d)) << 24);
}

struct CodecTag {
  CodecID id;
  uint32_t tag;
};

// The AVI video code table and the QuickTime video code table, in lookup
// order (the first matching entry wins).
std::span<const CodecTag> avi_video_tags();
std::span<const CodecTag> mov_video_tags();

// First entry of `table` whose code equals `tag`; failing that, the first
// whose code equals `tag` when the letters a to z of both are upper-cased.
// CodecID::None when neither pass finds one.
CodecID codec_id_from_tag(std::span<const CodecTag> table, uint32_t tag);

// Codec of a WAVE format tag; PCM (0x0001) and IEEE float (0x0003) select the
// sample format by `bits_per_sample`. CodecID::None for unknown tags.
CodecID wav_codec_id(unsigned format_tag, int bits_per_sample);

// Printable form of a code for messages: printable characters as they are,
// others as "[%d]" ("MJPG", "[1][0][0][0]").
std::string fourcc_text(uint32_t tag);

}  // namespace zarvo
