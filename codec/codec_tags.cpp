/*
 * Maps container codes to codec ids and turns a code into readable text. Video codes are searched
 * in one of two constant tables, for AVI or QuickTime, which the caller picks through its accessor
 * and passes to the lookup. That search tries the exact code first and ignores ASCII letter case
 * only when this fails, so the order of table entries decides between equal codes. WAVE format
 * tags take a separate path, where the sample width matters only for PCM and float. Nothing here
 * keeps mutable state, so calls may come in any order.
 */
#include "codec/codec_tags.h"

#include <array>
#include <cstdio>

namespace zarvo {
namespace {

using C = CodecID;
// The parameter is a reference to exactly five chars, four plus the terminating zero, so a literal
// of another length does not compile and short codes must be padded with spaces, as in "gif ". The
// first character lands in the lowest byte: T("MJPG") is 0x47504A4D.
constexpr uint32_t T(const char (&s)[5]) { return mktag(s[0], s[1], s[2], s[3]); }

// AVI bitmap-header compression codes. Where two entries share a code, the
// earlier one is the one a lookup finds.
// clang-format off
constexpr CodecTag kAviVideoTags[] = {
    // H.264
    {C::H264, T("H264")}, {C::H264, T("h264")}, {C::H264, T("X264")}, {C::H264, T("x264")},
    {C::H264, T("avc1")}, {C::H264, T("DAVC")}, {C::H264, T("SMV2")}, {C::H264, T("VSSH")},
    {C::H264, T("Q264")}, {C::H264, T("V264")}, {C::H264, T("GAVC")}, {C::H264, T("UMSV")},
    {C::H264, T("tshd")}, {C::H264, T("INMC")},
    // H.263
    {C::H263, T("H263")}, {C::H263, T("X263")}, {C::H263, T("T263")}, {C::H263, T("L263")},
    {C::H263, T("VX1K")}, {C::H263, T("ZyGo")}, {C::H263, T("M263")}, {C::H263, T("lsvm")},
    {C::H263P, T("H263")}, {C::H263I, T("I263")}, {C::H263, T("U263")}, {C::H263, T("VSM4")},
    // MPEG-4 Part 2
    {C::MPEG4, T("FMP4")}, {C::MPEG4, T("DIVX")}, {C::MPEG4, T("DX50")}, {C::MPEG4, T("XVID")},
    {C::MPEG4, T("MP4S")}, {C::MPEG4, T("M4S2")}, {C::MPEG4, 0x00000004}, {C::MPEG4, T("ZMP4")},
    {C::MPEG4, T("DIV1")}, {C::MPEG4, T("BLZ0")}, {C::MPEG4, T("mp4v")}, {C::MPEG4, T("UMP4")},
    {C::MPEG4, T("WV1F")}, {C::MPEG4, T("SEDG")}, {C::MPEG4, T("RMP4")}, {C::MPEG4, T("3IV2")},
    {C::MPEG4, T("WAWV")}, {C::MPEG4, T("FFDS")}, {C::MPEG4, T("FVFW")}, {C::MPEG4, T("DCOD")},
    {C::MPEG4, T("MVXM")}, {C::MPEG4, T("PM4V")}, {C::MPEG4, T("SMP4")}, {C::MPEG4, T("DXGM")},
    {C::MPEG4, T("VIDM")}, {C::MPEG4, T("M4T3")}, {C::MPEG4, T("GEOX")}, {C::MPEG4, T("G264")},
    {C::MPEG4, T("HDX4")}, {C::MPEG4, T("DM4V")}, {C::MPEG4, T("DMK2")}, {C::MPEG4, T("DYM4")},
    {C::MPEG4, T("DIGI")}, {C::MPEG4, T("EPHV")}, {C::MPEG4, T("EM4A")}, {C::MPEG4, T("M4CC")},
    {C::MPEG4, T("SN40")}, {C::MPEG4, T("VSPX")}, {C::MPEG4, T("ULDX")}, {C::MPEG4, T("GEOV")},
    {C::MPEG4, T("SIPP")}, {C::MPEG4, T("SM4V")}, {C::MPEG4, T("XVIX")}, {C::MPEG4, T("DreX")},
    {C::MPEG4, T("QMP4")}, {C::MPEG4, T("PLV1")}, {C::MPEG4, T("GLV4")}, {C::MPEG4, T("GMP4")},
    {C::MPEG4, T("MNM4")}, {C::MPEG4, T("GTM4")}, {C::MPEG4, 0x10000004},
    // Microsoft MPEG-4 variants
    {C::MSMPEG4V3, T("MP43")}, {C::MSMPEG4V3, T("DIV3")}, {C::MSMPEG4V3, T("MPG3")},
    {C::MSMPEG4V3, T("DIV5")}, {C::MSMPEG4V3, T("DIV6")}, {C::MSMPEG4V3, T("DIV4")},
    {C::MSMPEG4V3, T("DVX3")}, {C::MSMPEG4V3, T("AP41")}, {C::MSMPEG4V3, T("COL1")},
    {C::MSMPEG4V3, T("COL0")}, {C::MSMPEG4V2, T("MP42")}, {C::MSMPEG4V2, T("DIV2")},
    {C::MSMPEG4V1, T("MPG4")}, {C::MSMPEG4V1, T("MP41")}, {C::WMV1, T("WMV1")}, {C::WMV2, T("WMV2")},
    // DV
    {C::DVVIDEO, T("dvsd")}, {C::DVVIDEO, T("dvhd")}, {C::DVVIDEO, T("dvsl")}, {C::DVVIDEO, T("dv25")},
    {C::DVVIDEO, T("dv50")}, {C::DVVIDEO, T("cdvc")}, {C::DVVIDEO, T("CDVH")}, {C::DVVIDEO, T("CDV5")},
    {C::DVVIDEO, T("dvc ")}, {C::DVVIDEO, T("dvcs")}, {C::DVVIDEO, T("dvh1")}, {C::DVVIDEO, T("dvis")},
    {C::DVVIDEO, T("pdvc")}, {C::DVVIDEO, T("SL25")}, {C::DVVIDEO, T("SLDV")},
    // MPEG-1 video
    {C::MPEG1VIDEO, T("mpg1")}, {C::MPEG1VIDEO, T("PIM1")}, {C::MPEG1VIDEO, T("VCR2")},
    {C::MPEG1VIDEO, 0x10000001}, {C::MPEG1VIDEO, T("BW10")}, {C::MPEG1VIDEO, T("XMPG")},
    // MPEG-2 video
    {C::MPEG2VIDEO, T("mpg2")}, {C::MPEG2VIDEO, T("MPEG")}, {C::MPEG2VIDEO, T("PIM2")},
    {C::MPEG2VIDEO, 0x10000002}, {C::MPEG2VIDEO, T("DVR ")}, {C::MPEG2VIDEO, T("MMES")},
    {C::MPEG2VIDEO, T("LMP2")}, {C::MPEG2VIDEO, T("slif")}, {C::MPEG2VIDEO, T("EM2V")},
    {C::MPEG2VIDEO, T("M701")}, {C::MPEG2VIDEO, T("M702")}, {C::MPEG2VIDEO, T("M703")},
    {C::MPEG2VIDEO, T("M704")}, {C::MPEG2VIDEO, T("M705")}, {C::MPEG2VIDEO, T("mpgv")},
    // Motion JPEG and lossless JPEG
    {C::MJPEG, T("MJPG")}, {C::MJPEG, T("MSC2")}, {C::MJPEG, T("LJPG")}, {C::MJPEG, T("dmb1")},
    {C::MJPEG, T("mjpa")}, {C::MJPEG, T("JR24")}, {C::JPEGLS, T("MJLS")},
    {C::MJPEG, T("JPGL")}, {C::MJPEG, T("jpeg")}, {C::MJPEG, T("IJPG")}, {C::MJPEG, T("ACDV")},
    {C::MJPEG, T("QIVG")}, {C::MJPEG, T("SLMJ")}, {C::MJPEG, T("CJPG")}, {C::MJPEG, T("IJLV")},
    {C::MJPEG, T("MVJP")}, {C::MJPEG, T("AVI1")}, {C::MJPEG, T("AVI2")}, {C::MJPEG, T("MTSJ")},
    {C::MJPEG, T("ZJPG")}, {C::MJPEG, T("MMJP")}, {C::HUFFYUV, T("HFYU")}, {C::FFVHUFF, T("FFVH")},
    // raw and uncompressed bitmaps (BI_RGB is code 0)
    {C::RAWVIDEO, 0}, {C::RAWVIDEO, T("RGB ")}, {C::RAWVIDEO, T("I420")}, {C::RAWVIDEO, T("IYUV")},
    {C::RAWVIDEO, T("YV12")}, {C::RAWVIDEO, T("YUY2")}, {C::RAWVIDEO, T("UYVY")}, {C::RAWVIDEO, T("YVYU")},
    {C::RAWVIDEO, T("Y800")}, {C::RAWVIDEO, T("GREY")}, {C::RAWVIDEO, T("NV12")}, {C::RAWVIDEO, T("NV21")},
    {C::RAWVIDEO, T("Y41P")}, {C::RAWVIDEO, T("YUV9")}, {C::RAWVIDEO, T("YVU9")}, {C::RAWVIDEO, T("I422")},
    {C::RAWVIDEO, T("Y422")}, {C::RAWVIDEO, T("HDYC")}, {C::RAWVIDEO, T("2vuy")},
    // other common codecs
    {C::FLV1, T("FLV1")}, {C::MSRLE, 1}, {C::MSRLE, 2},
    {C::MSVIDEO1, T("MSVC")}, {C::MSVIDEO1, T("msvc")}, {C::MSVIDEO1, T("CRAM")}, {C::MSVIDEO1, T("cram")},
    {C::MSVIDEO1, T("WHAM")}, {C::MSVIDEO1, T("wham")}, {C::CINEPAK, T("cvid")}, {C::INDEO3, T("IV31")},
    {C::INDEO3, T("IV32")}, {C::VP8, T("VP80")}, {C::HEVC, T("HEVC")}, {C::HEVC, T("H265")},
    {C::HEVC, T("X265")}, {C::HEVC, T("HM10")}, {C::PNG, T("MPNG")}, {C::PNG, T("PNG1")},
    {C::PNG, T("png ")}, {C::BMP, T("bmp ")}, {C::GIF, T("gif ")},
};

// QuickTime sample description codes of video.
constexpr CodecTag kMovVideoTags[] = {
    {C::RAWVIDEO, T("raw ")}, {C::RAWVIDEO, T("yuv2")}, {C::RAWVIDEO, T("2vuy")},
    {C::MJPEG, T("jpeg")},    {C::MJPEG, T("mjpa")},    {C::MJPEGB, T("mjpb")},
    {C::MPEG4, T("mp4v")},    {C::MPEG4, T("DIVX")},    {C::MPEG4, T("XVID")},
    {C::MPEG4, T("3IV2")},    {C::H263, T("h263")},     {C::H263, T("s263")},
    {C::H264, T("avc1")},     {C::H264, T("avc3")},     {C::H264, T("ai5p")},
    {C::H264, T("ai1p")},     {C::HEVC, T("hvc1")},     {C::HEVC, T("hev1")},
    {C::MPEG1VIDEO, T("m1v ")}, {C::MPEG1VIDEO, T("m1v1")}, {C::MPEG1VIDEO, T("mpeg")},
    {C::MPEG2VIDEO, T("m2v1")}, {C::MPEG2VIDEO, T("hdv1")}, {C::MPEG2VIDEO, T("hdv2")},
    {C::MPEG2VIDEO, T("hdv3")}, {C::MPEG2VIDEO, T("hdv5")}, {C::MPEG2VIDEO, T("hdv6")},
    {C::MPEG2VIDEO, T("xdv1")}, {C::MPEG2VIDEO, T("xdv2")}, {C::MPEG2VIDEO, T("xdv3")},
    {C::MPEG2VIDEO, T("xd51")}, {C::MPEG2VIDEO, T("xd54")}, {C::MPEG2VIDEO, T("xd55")},
    {C::MPEG2VIDEO, T("xd59")}, {C::MPEG2VIDEO, T("xd5a")}, {C::MPEG2VIDEO, T("xd5b")},
    {C::MPEG2VIDEO, T("mx5n")}, {C::MPEG2VIDEO, T("mx5p")}, {C::MPEG2VIDEO, T("mx4n")},
    {C::MPEG2VIDEO, T("mx4p")}, {C::MPEG2VIDEO, T("mx3n")}, {C::MPEG2VIDEO, T("mx3p")},
    {C::DVVIDEO, T("dvc ")},  {C::DVVIDEO, T("dvcp")},  {C::DVVIDEO, T("dvpp")},
    {C::DVVIDEO, T("dv5n")},  {C::DVVIDEO, T("dv5p")},  {C::DVVIDEO, T("dvh5")},
    {C::CINEPAK, T("cvid")},  {C::PNG, T("png ")},      {C::GIF, T("gif ")},
    {C::BMP, T("WRLE")},      {C::VP8, T("vp08")},      {C::FLV1, T("FLV1")},
};

// clang-format on

constexpr uint32_t upper(uint32_t tag) {
  // Works byte by byte, so a change never carries into a neighbouring character. Bytes outside a
  // to z, such as digits, spaces and the small numbers of numeric codes, pass through unchanged:
  // "gif " becomes "GIF ", while 0x00000004 stays as it is.
  uint32_t out = 0;
  for (int i = 0; i < 4; ++i) {
    uint32_t c = (tag >> (8 * i)) & 0xff;
    if (c >= 'a' && c <= 'z') c -= 'a' - 'A';
    out |= c << (8 * i);
  }
  return out;
}

}  // namespace

// Both spans view constants with static storage, so callers can keep them for the life of the
// program and never free them.
std::span<const CodecTag> avi_video_tags() { return kAviVideoTags; }
std::span<const CodecTag> mov_video_tags() { return kMovVideoTags; }

// The exact pass runs over the whole table before case is ignored, so an exact entry wins even if
// one differing only in case stands earlier. In the AVI table "H263" appears for both H263 and
// H263P; the H263 entry comes first, so this lookup returns it. Moving entries can therefore
// change results.
CodecID codec_id_from_tag(std::span<const CodecTag> table, uint32_t tag) {
  for (const auto& e : table)
    if (e.tag == tag) return e.id;
  // Both sides are folded, because the tables hold lower-case and mixed-case codes too. The result
  // depends on the table: "mpeg" has no exact AVI entry and folds to "MPEG", giving MPEG2VIDEO,
  // while the QuickTime table lists "mpeg" itself as MPEG1VIDEO.
  const uint32_t u = upper(tag);
  for (const auto& e : table)
    if (upper(e.tag) == u) return e.id;
  // Reached for code 0 with the QuickTime table, which has no zero entry; in the AVI table 0 is a
  // valid code and gives RAWVIDEO.
  return CodecID::None;
}

CodecID wav_codec_id(unsigned format_tag, int bits_per_sample) {
  // WAVE_FORMAT_PCM: unsigned at 8 bits, signed little-endian above.
  if (format_tag == 0x0001) {
    if (bits_per_sample == 8) return C::PCM_U8;
    if (bits_per_sample == 24) return C::PCM_S24LE;
    if (bits_per_sample == 32) return C::PCM_S32LE;
    // The fallback for every other width, not just 16: a header giving 0 or 12 bits also ends
    // here, so a PCM tag never yields None. Float behaves alike below, where anything but 64 bits
    // means 32-bit samples.
    return C::PCM_S16LE;
  }
  // WAVE_FORMAT_IEEE_FLOAT
  if (format_tag == 0x0003) return bits_per_sample == 64 ? C::PCM_F64LE : C::PCM_F32LE;
  struct WaveTag {
    unsigned tag;
    CodecID id;
  };
  // For these tags `bits_per_sample` is ignored. Each tag occurs once, so order does not matter
  // here, unlike in the video tables; two tags may share a codec, as 0x00FF and 0x1610 do for AAC.
  static constexpr WaveTag kWaveTags[] = {
      {0x0002, C::ADPCM_MS}, {0x0006, C::PCM_ALAW}, {0x0007, C::PCM_MULAW}, {0x0011, C::ADPCM_IMA_WAV},
      {0x0050, C::MP2},      {0x0055, C::MP3},      {0x00FF, C::AAC},       {0x1610, C::AAC},
      {0x0160, C::WMAV1},    {0x0161, C::WMAV2},    {0x2000, C::AC3},       {0x2001, C::DTS},
      {0xF1AC, C::FLAC},
  };
  for (const auto& w : kWaveTags)
    if (w.tag == format_tag) return w.id;
  return C::None;
}

// Starts at the lowest byte, which gives the characters in their file order. The result has 4 to
// 20 characters, since each byte adds either one character or a bracketed number of at most five.
std::string fourcc_text(uint32_t tag) {
  std::string s;
  for (int i = 0; i < 4; ++i) {
    const unsigned c = (tag >> (8 * i)) & 0xff;
    // Explicit ASCII ranges keep the text independent of the locale. Punctuation other than the
    // dot and underscore is bracketed as well, so a '-' comes out as "[45]".
    const bool printable =
        (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == ' ' || c == '.' || c == '_';
    if (printable) {
      s += static_cast<char>(c);
    } else {
      // The longest text is "[255]", six bytes with its terminating zero, so the buffer cannot
      // truncate it. The numeric code 0x10000001 comes out as "[1][0][0][16]".
      char b[8];
      std::snprintf(b, sizeof b, "[%u]", c);
      s += b;
    }
  }
  return s;
}

}  // namespace zarvo
