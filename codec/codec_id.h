// Codec identifiers and media types known to the codec registry.
#pragma once
#include <cstdint>

namespace zarvo {

enum class MediaType : int8_t { Unknown = -1, Video = 0, Audio = 1, Data = 2, Subtitle = 3, Attachment = 4 };

enum class CodecID : int {
  None = 0,
  // video: glitch-capable
  MJPEG,
  MPEG1VIDEO,
  MPEG2VIDEO,
  MPEG4,
  H263,
  H263P,
  // video: other decoders that AVI and raw inputs commonly name
  H263I,
  H264,
  MSMPEG4V1,
  MSMPEG4V2,
  MSMPEG4V3,
  WMV1,
  WMV2,
  FLV1,
  HUFFYUV,
  FFVHUFF,
  RAWVIDEO,
  JPEGLS,
  LJPEG,
  MJPEGB,
  DVVIDEO,
  CINEPAK,
  MSVIDEO1,
  MSRLE,
  INDEO3,
  VP8,
  HEVC,
  PNG,
  GIF,
  BMP,
  // audio
  PCM_S16LE,
  PCM_S16BE,
  PCM_U8,
  PCM_S24LE,
  PCM_S32LE,
  PCM_F32LE,
  PCM_F64LE,
  PCM_ALAW,
  PCM_MULAW,
  ADPCM_MS,
  ADPCM_IMA_WAV,
  MP1,
  MP2,
  MP3,
  AC3,
  EAC3,
  DTS,
  AAC,
  VORBIS,
  FLAC,
  WMAV1,
  WMAV2,
  OPUS,
};

struct Rational {
  int num = 0;
  int den = 1;
};

}  // namespace zarvo
