// AVI reader: descriptor, probe and the header walk up to the 'movi' list.
#include <algorithm>
#include <array>
#include <climits>
#include <cstdlib>
#include <numeric>

#include "container/avi_internal.h"
#include "container/rewriter.h"
#include "util/error.h"
#include "util/log.h"

namespace zarvo {
namespace {

// RIFF tag (bytes 0-3) and form type (bytes 8-11) of every accepted header.
constexpr struct {
  uint32_t riff;
  uint32_t form;
} kSignatures[] = {
    // clang-format off
    {mktag('R', 'I', 'F', 'F'), mktag('A', 'V', 'I', ' ')},
    {mktag('R', 'I', 'F', 'F'), mktag('A', 'V', 'I', 'X')},
    {mktag('R', 'I', 'F', 'F'), mktag('A', 'V', 'I', '\x19')},
    {mktag('O', 'N', '2', ' '), mktag('O', 'N', '2', 'f')},
    {mktag('R', 'I', 'F', 'F'), mktag('A', 'M', 'V', ' ')},
    // clang-format on
};
constexpr uint32_t kBrokenMuxerForm = mktag('A', 'V', 'I', '\x19');

bool is_signature(uint32_t riff, uint32_t form) {
  for (const auto& sig : kSignatures)
    if (sig.riff == riff && sig.form == form) return true;
  return false;
}

uint32_t le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}

int avi_probe(const ProbeData& pd) {
  if (pd.buf_size < 12) return 0;
  return is_signature(le32(pd.buf), le32(pd.buf + 8)) ? kProbeScoreMax : 0;
}

std::unique_ptr<Demuxer> avi_create() { return std::make_unique<AviDemuxer>(); }

constexpr uint32_t kTagLIST = mktag('L', 'I', 'S', 'T');
constexpr uint32_t kTagMovi = mktag('m', 'o', 'v', 'i');

// Extra header bytes (codec private data) are bounded so that a broken size
// cannot make the reader allocate much.
constexpr uint32_t kMaxExtradata = 1 << 24;

// A time base from a rate in the form scale/rate, reduced and fitted into int.
Rational make_time_base(uint32_t scale, uint32_t rate) {
  uint64_t n = scale, d = rate;
  const uint64_t g = std::gcd(n, d);
  n /= g;
  d /= g;
  while (n > INT_MAX || d > INT_MAX) {
    n = (n + 1) >> 1;
    d = (d + 1) >> 1;
  }
  if (n == 0) n = 1;
  return {static_cast<int>(n), static_cast<int>(d)};
}

// Codecs whose pictures can be stored out of presentation order: their
// presentation timestamps are left to the parser.
bool may_reorder(CodecID id) {
  switch (id) {
    case CodecID::MPEG1VIDEO:
    case CodecID::MPEG2VIDEO:
    case CodecID::MPEG4:
    case CodecID::H264:
    case CodecID::HEVC:
    case CodecID::MSMPEG4V3:
      return true;
    default:
      return false;
  }
}

}  // namespace

const InputFormat kAviFormat = {
    "avi", "AVI (Audio Video Interleaved)", kFormatGlitch, "avi", nullptr, &avi_probe, &avi_create,
};

bool avi_codec_may_reorder(CodecID id) { return may_reorder(id); }

void AviDemuxer::reg_size(InputContext& s, int64_t field_pos, int64_t value, int64_t start, int64_t length) {
  if (!s.rewriter) return;
  (void)output_add_fixup(s.rewriter, FIXUP_SIZE, field_pos, value, start, length);
}

void AviDemuxer::reg_padding(InputContext& s, int64_t pos, uint32_t size) {
  if (!s.rewriter) return;
  // Pad bytes keep chunks at even offsets; a chunk that does not start at one
  // (a broken file) has no pad byte to add or drop.
  if ((pos - static_cast<int64_t>(size)) & 1) return;
  // Nor does a chunk that the end of the file cuts short.
  if (pos + (size & 1) > file_size_) return;
  // A pad byte is zero; anything else there belongs to other data (a broken
  // size field), which must not be dropped or overwritten.
  if (size & 1) {
    uint8_t b = 1;
    if (!peek(s, pos, &b, 1) || b != 0) return;
  }
  // Two records at one position would overlap in the output; a broken file can
  // describe one end twice (an odd-sized list ending with an odd-sized chunk).
  if (!padded_.insert(pos).second) return;
  (void)output_add_padding(s.rewriter, pos, static_cast<int32_t>(size & 1), 0, 2);
}

bool AviDemuxer::peek(InputContext& s, int64_t pos, uint8_t* buf, int n) {
  ByteIO* pb = s.pb.get();
  const int64_t back = pb->tell();
  const bool ok = pb->seek(pos, SEEK_SET) >= 0 && pb->read(buf, n) == n;
  (void)pb->seek(back, SEEK_SET);
  return ok;
}

void AviDemuxer::reg_chunk(InputContext& s, int64_t chunk_pos, uint32_t size, bool header_read, bool packet_list) {
  if (!s.rewriter) return;
  if (!inside(chunk_pos, 8 + static_cast<int64_t>(size))) return;
  if (chunks_.count(chunk_pos)) return;
  // An index entry is registered only where the chunk it names is: the field
  // is written back with the value registered, so a differing field (a broken
  // index or chunk) would be changed even where no packet changed.
  if (!header_read) {
    std::array<uint8_t, 8> h{};
    if (!peek(s, chunk_pos, h.data(), 8) || le32(&h[4]) != size) return;
  }
  chunks_.insert(chunk_pos);
  reg_size(s, chunk_pos + 4, size, chunk_pos + 8, size + (packet_list ? kListTail : 0));
  reg_padding(s, chunk_pos + 8 + size, size);
}

int AviDemuxer::read_header(InputContext& s) {
  ByteIO* pb = s.pb.get();
  if (!pb) return kErrInvalidArgument;
  seekable_ = pb->seekable();
  const int64_t fs = pb->size();
  file_size_ = fs > 0 ? fs : INT64_MAX;

  const uint32_t riff = pb->rl32();
  const int64_t p = pb->tell();
  const int32_t riff_size = static_cast<int32_t>(pb->rl32());
  reg_size(s, p, riff_size, p + 4, static_cast<int64_t>(riff_size) + kListTail);
  const uint32_t form = pb->rl32();
  if (pb->eof() || !is_signature(riff, form)) return kErrInvalidData;
  if (form == kBrokenMuxerForm) log_msg(&s, kLogInfo, "This file has been generated by a totally broken muxer.\n");
  riff_end_ = p + 4 + riff_size;
  largest_riff_ = static_cast<uint32_t>(riff_size);

  ZARVO_TRY(walk_header(s));
  finish_streams(s);

  if (seekable_) {
    register_later_riffs(s);
    if (!odml_loaded_)
      load_idx1(s, true);
    else if (s.rewriter)
      load_idx1(s, false);
    compute_index_timestamps();
  }
  choose_reading_mode(s);

  cur_pos_ = movi_pos_ + 4;
  if (pb->seek(cur_pos_, SEEK_SET) < 0 && !non_interleaved_) return kErrIO;
  return 0;
}

int AviDemuxer::walk_header(InputContext& s) {
  ByteIO* pb = s.pb.get();
  for (;;) {
    const uint32_t tag = pb->rl32();
    const int64_t p = pb->tell();
    const uint32_t size = pb->rl32();
    if (pb->eof()) break;
    const int64_t next = p + 4 + static_cast<int64_t>(size) + (size & 1);
    // Every chunk header met here counts bytes that may move.
    const uint32_t list_type = tag == kTagLIST ? pb->rl32() : 0;
    const bool movi = list_type == kTagMovi;
    reg_size(s, p, size, p + 4, size + (movi ? kListTail : 0));
    reg_padding(s, p + 4 + static_cast<int64_t>(size), size);

    if (tag == kTagLIST) {
      if (pb->eof()) break;
      if (movi) {
        movi_pos_ = p + 4;
        chunks_.insert(p - 4);  // registered above; the packet scan must not add it again
        movi_end_ = size ? p + 4 + static_cast<int64_t>(size) + (size & 1) : file_size_;
        return 0;
      }
      // 'hdrl', 'strl', 'odml', 'INFO', 'ncdt' and other lists: walk their content.
      continue;
    }

    int ret = 0;
    switch (tag) {
      case mktag('a', 'v', 'i', 'h'):
        if (size >= 16) {
          pb->skip(12);
          avih_flags_ = pb->rl32();
          // MainAVIHeader dwTotalFrames follows dwFlags.
          if (size >= 20 && s.rewriter) avih_frames_ = output_add_counter(s.rewriter, p + 20, pb->rl32());
        }
        break;
      case mktag('s', 't', 'r', 'h'):
        ret = read_strh(s, size);
        break;
      case mktag('s', 't', 'r', 'f'):
        ret = read_strf(s, p - 4, size);
        break;
      case mktag('i', 'n', 'd', 'x'):
        if (seekable_ && !streams_.empty()) {
          const int r = read_odml_index(s, static_cast<int>(streams_.size()) - 1, p + 4, size, 0);
          if (r < 0) log_msg(&s, kLogDebug, "OpenDML index of stream %zu not used\n", streams_.size() - 1);
          if (pb->seek(next, SEEK_SET) < 0) {
            log_msg(&s, kLogError, "Failed to restore position after reading index\n");
            return kErrIO;
          }
          continue;
        }
        break;
      case mktag('d', 'm', 'l', 'h'):
        // ODMLExtendedAVIHeader dwTotalFrames.
        if (size >= 4 && s.rewriter) dmlh_frames_ = output_add_counter(s.rewriter, p + 4, pb->rl32());
        break;
      case mktag('s', 't', 'r', 'd'):
      case mktag('s', 't', 'r', 'n'):
      case mktag('v', 'p', 'r', 'p'):
      case mktag('I', 'D', 'I', 'T'):
      case mktag('J', 'U', 'N', 'K'):
      case mktag('J', 'U', 'N', 'Q'):
        break;
      default:
        if (size > 1000000) {
          const std::string t = fourcc_text(tag);
          log_msg(&s, kLogError,
                  "Something went wrong during header parsing, tag %s has size %u, I will ignore it and try to "
                  "continue anyway.\n",
                  t.c_str(), size);
          movi_pos_ = p;
          movi_end_ = file_size_;
          return 0;
        }
        break;
    }
    ZARVO_TRY(ret);
    if (pb->seek(next, SEEK_SET) < 0) break;
    if (next >= file_size_) break;
  }
  log_msg(&s, kLogError, "No 'movi' list found in %s\n", s.url.c_str());
  return kErrInvalidData;
}

namespace {

// Reads the first bytes of a chunk's data into a zero-filled buffer, so that
// short chunks read as zeros instead of bytes of the next chunk.
template <size_t N>
std::array<uint8_t, N> read_fixed(ByteIO* pb, uint32_t size) {
  std::array<uint8_t, N> b{};
  const int n = static_cast<int>(std::min<uint32_t>(size, N));
  if (n > 0) (void)pb->read(b.data(), n);
  return b;
}

uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

}  // namespace

int AviDemuxer::read_strh(InputContext& s, uint32_t size) {
  ByteIO* pb = s.pb.get();
  if (streams_.size() >= 100) return 0;  // stream chunk tags carry two digits
  // AVISTREAMHEADER: fccType, fccHandler, dwFlags, wPriority, wLanguage,
  // dwInitialFrames, dwScale, dwRate, dwStart, dwLength,
  // dwSuggestedBufferSize, dwQuality, dwSampleSize, rcFrame.
  const int64_t data_pos = pb->tell();
  const auto h = read_fixed<48>(pb, size);
  const uint32_t type = le32(&h[0]);
  AviStream as;
  as.handler = le32(&h[4]);
  as.scale = le32(&h[20]);
  as.rate = le32(&h[24]);
  as.start = le32(&h[28]);
  const uint32_t length = le32(&h[32]);
  as.sample_size = le32(&h[44]);

  as.st = format_new_stream(s);
  if (!as.st) return kErrNoMemory;
  CodecParameters& par = as.st->codecpar;
  switch (type) {
    case mktag('v', 'i', 'd', 's'):
      par.codec_type = MediaType::Video;
      as.sample_size = 0;  // one chunk is one picture
      break;
    case mktag('a', 'u', 'd', 's'):
      par.codec_type = MediaType::Audio;
      break;
    case mktag('t', 'x', 't', 's'):
      par.codec_type = MediaType::Subtitle;
      break;
    case mktag('i', 'a', 'v', 's'):  // DV type-1: interleaved audio and video in one stream
      par.codec_type = MediaType::Video;
      par.codec_id = CodecID::DVVIDEO;
      as.sample_size = 0;
      break;
    default:
      par.codec_type = MediaType::Data;
      break;
  }
  if (as.scale && as.rate) as.st->time_base = make_time_base(as.scale, as.rate);
  if (par.codec_type == MediaType::Video && as.scale && as.rate) {
    as.st->avg_frame_rate = {as.st->time_base.den, as.st->time_base.num};
    as.st->r_frame_rate = as.st->avg_frame_rate;
  }
  as.frame_offset = as.start;
  if (s.rewriter && size >= 36 && par.codec_type == MediaType::Video)
    as.length_counter = output_add_counter(s.rewriter, data_pos + 32, length);
  streams_.push_back(std::move(as));
  return 0;
}

int AviDemuxer::read_strf(InputContext& s, int64_t chunk_pos, uint32_t size) {
  ByteIO* pb = s.pb.get();
  if (streams_.empty() || streams_.back().has_strf) return 0;
  AviStream& as = streams_.back();
  as.has_strf = true;
  CodecParameters& par = as.st->codecpar;
  // Codec private data after the fixed header, bounded by the file.
  auto read_extradata = [&](uint32_t n) {
    n = std::min(n, kMaxExtradata);
    if (!n || !inside(pb->tell(), n)) return;
    par.extradata.resize(n);
    const int got = pb->read(par.extradata.data(), static_cast<int>(n));
    par.extradata.resize(got > 0 ? static_cast<size_t>(got) : 0);
  };

  if (par.codec_type == MediaType::Video) {
    // BITMAPINFOHEADER: biSize, biWidth, biHeight, biPlanes, biBitCount,
    // biCompression, biSizeImage, biXPelsPerMeter, biYPelsPerMeter,
    // biClrUsed, biClrImportant.
    const auto b = read_fixed<40>(pb, size);
    par.width = static_cast<int>(le32(&b[4]) & 0x7fffffff);
    const int32_t h = static_cast<int32_t>(le32(&b[8]));
    par.height = h == INT32_MIN ? 0 : std::abs(h);  // negative: top-down bitmap
    par.bits_per_coded_sample = le16(&b[14]);
    const uint32_t tag = le32(&b[16]);
    const std::string text = fourcc_text(tag);
    log_msg(&s, kLogTrace, "pos:%llX %s: tag=%s size=0x%x\n", static_cast<unsigned long long>(chunk_pos), "video",
            text.c_str(), size);
    par.codec_tag = tag;
    if (par.codec_id == CodecID::None) {
      par.codec_id = codec_id_from_tag(avi_video_tags(), tag);
      if (par.codec_id == CodecID::None) {
        par.codec_id = codec_id_from_tag(mov_video_tags(), tag);
        if (par.codec_id != CodecID::None) log_msg(&s, kLogWarning, "mov tag found in avi (fourcc %s)\n", text.c_str());
      }
    }
    if (par.codec_id == CodecID::MPEG4 && as.handler == mktag('X', 'V', 'I', 'D')) par.codec_tag = as.handler;
    if (size > 40) read_extradata(size - 40);
    as.st->need_parsing = ParserMode::HeadersOnly;
  } else if (par.codec_type == MediaType::Audio) {
    // WAVEFORMATEX: wFormatTag, nChannels, nSamplesPerSec, nAvgBytesPerSec,
    // nBlockAlign, wBitsPerSample, cbSize.
    const auto w = read_fixed<18>(pb, size);
    if (size < 14) return 0;
    unsigned format = le16(&w[0]);
    par.channels = le16(&w[2]);
    par.sample_rate = static_cast<int>(le32(&w[4]) & 0x7fffffff);
    par.bit_rate = static_cast<int64_t>(le32(&w[8])) * 8;
    par.block_align = le16(&w[12]);
    par.bits_per_coded_sample = size >= 16 ? le16(&w[14]) : 8;
    if (size >= 18) {
      uint32_t extra = std::min<uint32_t>(le16(&w[16]), size - 18);
      // WAVE_FORMAT_EXTENSIBLE: wValidBitsPerSample, dwChannelMask and the
      // SubFormat GUID, whose first word is the format tag.
      if (format == 0xFFFE && extra >= 22) {
        const auto x = read_fixed<22>(pb, 22);
        format = le16(&x[6]);
        extra -= 22;
      }
      read_extradata(extra);
    }
    par.codec_tag = format;
    par.codec_id = wav_codec_id(format, par.bits_per_coded_sample);
    as.block_align = par.block_align;
    if (!(as.scale && as.rate) && par.sample_rate > 0) as.st->time_base = {1, par.sample_rate};
  }
  return 0;
}

void AviDemuxer::finish_streams(InputContext& s) {
  for (auto& as : streams_) {
    InputStream* st = as.st;
    if (st->codecpar.codec_type == MediaType::Video) {
      if (as.scale && as.rate) st->codecpar.framerate = st->avg_frame_rate;
    }
  }
}

}  // namespace zarvo
