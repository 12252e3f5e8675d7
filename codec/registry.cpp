// The codec registry: every codec zarvo knows by name, and the decoders built
// in. Glitch-capable codecs carry kCodecCapGlitch and their supported-feature
// mask; the rest are listed so that check runs and skip messages name them
// properly.
#include <map>
#include <string>

#include "codec/codec.h"

namespace zarvo {
namespace {

// Capability column of the table below: Q marks a glitch-capable codec, 0 one that is only listed,
// with an empty feature set.
constexpr uint32_t Q = kCodecCapGlitch;
using M = MediaType;
using C = CodecID;
// Differs from the MPEG-4 and H.263 set below by FEAT_MB alone.
constexpr FeatureSet kMpeg12Features{FEAT_INFO, FEAT_Q_DCT, FEAT_MV, FEAT_QSCALE, FEAT_MB};
constexpr FeatureSet kMpeg4Features{FEAT_INFO, FEAT_Q_DCT, FEAT_MV, FEAT_QSCALE};

// Row order matters, because lookups return the first match. MPEG2VIDEO stands in two rows: a
// lookup by id gives "mpeg2video", while "mpegvideo" has to be asked for by name.
const CodecEntry kEntries[] = {
    {"mjpeg", "MJPEG (Motion JPEG)", M::Video, C::MJPEG, Q, {FEAT_INFO, FEAT_Q_DCT, FEAT_Q_DC, FEAT_DQT, FEAT_DHT}},
    {"mpeg1video", "MPEG-1 video", M::Video, C::MPEG1VIDEO, Q, kMpeg12Features},
    {"mpeg2video", "MPEG-2 video", M::Video, C::MPEG2VIDEO, Q, kMpeg12Features},
    {"mpegvideo", "MPEG-1 video", M::Video, C::MPEG2VIDEO, Q, kMpeg12Features},
    {"mpeg4", "MPEG-4 part 2", M::Video, C::MPEG4, Q, kMpeg4Features},
    {"h263", "H.263 / H.263-1996, H.263+ / H.263-1998 / H.263 version 2", M::Video, C::H263, Q, kMpeg4Features},
    {"h263p", "H.263 / H.263-1996, H.263+ / H.263-1998 / H.263 version 2", M::Video, C::H263P, Q, kMpeg4Features},
    {"h263i", "Intel H.263", M::Video, C::H263I, 0, {}},
    {"h264", "H.264 / AVC / MPEG-4 AVC / MPEG-4 part 10", M::Video, C::H264, 0, {}},
    {"msmpeg4v1", "MPEG-4 part 2 Microsoft variant version 1", M::Video, C::MSMPEG4V1, 0, {}},
    {"msmpeg4v2", "MPEG-4 part 2 Microsoft variant version 2", M::Video, C::MSMPEG4V2, 0, {}},
    {"msmpeg4", "MPEG-4 part 2 Microsoft variant version 3", M::Video, C::MSMPEG4V3, 0, {}},
    {"wmv1", "Windows Media Video 7", M::Video, C::WMV1, 0, {}},
    {"wmv2", "Windows Media Video 8", M::Video, C::WMV2, 0, {}},
    {"flv", "FLV / Sorenson Spark / Sorenson H.263 (Flash Video)", M::Video, C::FLV1, 0, {}},
    {"huffyuv", "Huffyuv / HuffYUV", M::Video, C::HUFFYUV, 0, {}},
    {"ffvhuff", "Huffyuv variant (ffvhuff)", M::Video, C::FFVHUFF, 0, {}},
    {"rawvideo", "raw video", M::Video, C::RAWVIDEO, 0, {}},
    {"jpegls", "JPEG-LS", M::Video, C::JPEGLS, 0, {}},
    {"ljpeg", "Lossless JPEG", M::Video, C::LJPEG, 0, {}},
    {"mjpegb", "Apple MJPEG-B", M::Video, C::MJPEGB, 0, {}},
    {"dvvideo", "DV (Digital Video)", M::Video, C::DVVIDEO, 0, {}},
    {"cinepak", "Cinepak", M::Video, C::CINEPAK, 0, {}},
    {"msvideo1", "Microsoft Video 1", M::Video, C::MSVIDEO1, 0, {}},
    {"msrle", "Microsoft RLE", M::Video, C::MSRLE, 0, {}},
    {"indeo3", "Intel Indeo 3", M::Video, C::INDEO3, 0, {}},
    {"vp8", "On2 VP8", M::Video, C::VP8, 0, {}},
    {"hevc", "HEVC (High Efficiency Video Coding)", M::Video, C::HEVC, 0, {}},
    {"png", "PNG (Portable Network Graphics) image", M::Video, C::PNG, 0, {}},
    {"gif", "GIF (Graphics Interchange Format)", M::Video, C::GIF, 0, {}},
    {"bmp", "BMP (Windows and OS/2 bitmap)", M::Video, C::BMP, 0, {}},
    {"pcm_s16le", "PCM signed 16-bit little-endian", M::Audio, C::PCM_S16LE, 0, {}},
    {"pcm_s16be", "PCM signed 16-bit big-endian", M::Audio, C::PCM_S16BE, 0, {}},
    {"pcm_u8", "PCM unsigned 8-bit", M::Audio, C::PCM_U8, 0, {}},
    {"pcm_s24le", "PCM signed 24-bit little-endian", M::Audio, C::PCM_S24LE, 0, {}},
    {"pcm_s32le", "PCM signed 32-bit little-endian", M::Audio, C::PCM_S32LE, 0, {}},
    {"pcm_f32le", "PCM 32-bit floating point little-endian", M::Audio, C::PCM_F32LE, 0, {}},
    {"pcm_f64le", "PCM 64-bit floating point little-endian", M::Audio, C::PCM_F64LE, 0, {}},
    {"pcm_alaw", "PCM A-law / G.711 A-law", M::Audio, C::PCM_ALAW, 0, {}},
    {"pcm_mulaw", "PCM mu-law / G.711 mu-law", M::Audio, C::PCM_MULAW, 0, {}},
    {"adpcm_ms", "ADPCM Microsoft", M::Audio, C::ADPCM_MS, 0, {}},
    {"adpcm_ima_wav", "ADPCM IMA WAV", M::Audio, C::ADPCM_IMA_WAV, 0, {}},
    {"mp1", "MP1 (MPEG audio layer 1)", M::Audio, C::MP1, 0, {}},
    {"mp2", "MP2 (MPEG audio layer 2)", M::Audio, C::MP2, 0, {}},
    {"mp3", "MP3 (MPEG audio layer 3)", M::Audio, C::MP3, 0, {}},
    {"ac3", "ATSC A/52A (AC-3)", M::Audio, C::AC3, 0, {}},
    {"eac3", "ATSC A/52B (AC-3, E-AC-3)", M::Audio, C::EAC3, 0, {}},
    {"dca", "DCA (DTS Coherent Acoustics)", M::Audio, C::DTS, 0, {}},
    {"aac", "AAC (Advanced Audio Coding)", M::Audio, C::AAC, 0, {}},
    {"vorbis", "Vorbis", M::Audio, C::VORBIS, 0, {}},
    {"flac", "FLAC (Free Lossless Audio Codec)", M::Audio, C::FLAC, 0, {}},
    {"wmav1", "Windows Media Audio 1", M::Audio, C::WMAV1, 0, {}},
    {"wmav2", "Windows Media Audio 2", M::Audio, C::WMAV2, 0, {}},
    {"opus", "Opus", M::Audio, C::OPUS, 0, {}},
};

// The decoders built in, by the entry name they serve.
struct BuiltInDecoder {
  // Has to equal the name of a registry entry exactly, since the two tables are joined by string
  // comparison alone.
  const char* name;
  DecoderFactory make;
};
// Each row marked Q above has its factory here. A new Q row without one yields a null factory
// until add_decoder() supplies it.
const BuiltInDecoder kDecoders[] = {
    {"mjpeg", &make_mjpeg_decoder},      {"mpeg1video", &make_mpeg12_decoder}, {"mpeg2video", &make_mpeg12_decoder},
    {"mpegvideo", &make_mpeg12_decoder}, {"mpeg4", &make_mpeg4_decoder},       {"h263", &make_h263_decoder},
    {"h263p", &make_h263p_decoder},
};

// Built-in entries first, then the ones added at run time.
std::vector<const CodecEntry*>& registry() {
  // Built on the first call, so entries can be added even while other files' static objects are
  // still being initialised. Initialisation is thread-safe, but later additions take no lock.
  static std::vector<const CodecEntry*> list = [] {
    std::vector<const CodecEntry*> v;
    // The list stores addresses, which stay valid because kEntries lives as long as the program.
    for (const auto& e : kEntries) v.push_back(&e);
    return v;
  }();
  return list;
}

// Decoders added at run time (add_decoder).
std::map<std::string, DecoderFactory>& added_decoders() {
  // Keyed by std::string, so the map keeps its own copy of each name.
  static std::map<std::string, DecoderFactory> f;
  return f;
}

}  // namespace

// Null is ignored. The pointer is stored without a copy, so the entry must outlive every use of
// the registry. Duplicates are not checked: an entry that repeats a built-in name or id is listed,
// but lookups still return the earlier one.
void add_codec_entry(const CodecEntry* entry) {
  if (entry) registry().push_back(entry);
}

// This is the live list, not a snapshot: later additions show up in it, and adding an entry while
// iterating can invalidate the iterators.
const std::vector<const CodecEntry*>& all_decoders() { return registry(); }

// Linear search in registry order; null when no entry has the id.
const CodecEntry* find_decoder(CodecID id) {
  for (const CodecEntry* e : registry())
    if (e->id == id) return e;
  return nullptr;
}

// The match is exact and case-sensitive. A hit does not mean a decoder exists: "h264" has an entry
// here, yet find_decoder_factory("h264") returns null unless one was added.
const CodecEntry* find_decoder_by_name(const std::string& name) {
  for (const CodecEntry* e : registry())
    if (name == e->name) return e;
  return nullptr;
}

// Adding a name again replaces its earlier factory. No registry entry is created, so a new codec
// also needs add_codec_entry(). The name must not be null, as it is converted to std::string.
void add_decoder(const char* name, DecoderFactory factory) { added_decoders()[name] = factory; }

// Built-in factories are searched first, so one added as "mjpeg" is stored but never returned from
// here.
DecoderFactory find_decoder_factory(const std::string& name) {
  for (const BuiltInDecoder& d : kDecoders)
    if (name == d.name) return d.make;
  auto it = added_decoders().find(name);
  // Null means no decoder under that name; callers must test for it before calling the result.
  return it == added_decoders().end() ? nullptr : it->second;
}

}  // namespace zarvo
