// "image2": one image file, or a numbered (or globbed) sequence of image
// files, one packet per file holding the whole file.
#include <glob.h>
#include <strings.h>
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "container/format.h"
#include "container/rawvideo.h"
#include "util/error.h"
#include "util/memory.h"

namespace zarvo {

namespace {

struct ImageExtension {
  const char* ext;
  CodecID id;
};

// Extensions in lookup order; the first match decides the codec.
constexpr ImageExtension kImageExtensions[] = {
    {"bmp", CodecID::BMP},   {"gif", CodecID::GIF},    {"jpeg", CodecID::MJPEG},   {"jpg", CodecID::MJPEG},
    {"jps", CodecID::MJPEG}, {"mpo", CodecID::MJPEG},  {"ljpg", CodecID::LJPEG},   {"jls", CodecID::JPEGLS},
    {"png", CodecID::PNG},   {"y", CodecID::RAWVIDEO}, {"raw", CodecID::RAWVIDEO}, {"yuv", CodecID::RAWVIDEO},
};

const char* file_extension(const char* name) {
  const char* dot = std::strrchr(name, '.');
  return dot ? dot + 1 : nullptr;
}

CodecID codec_for_name(const char* name) {
  const char* ext = name ? file_extension(name) : nullptr;
  if (!ext) return CodecID::None;
  for (const ImageExtension& e : kImageExtensions)
    if (strcasecmp(e.ext, ext) == 0) return e.id;
  return CodecID::None;
}

bool extension_known(const char* name) {
  const char* ext = name ? file_extension(name) : nullptr;
  if (!ext) return false;
  for (const ImageExtension& e : kImageExtensions)
    if (strcasecmp(e.ext, ext) == 0) return true;
  return false;
}

// Substitutes `number` for the single frame-number conversion (%d or %0Nd)
// of `pattern`; "%%" stands for '%'. False when the pattern holds no
// conversion or more than one. The pattern is never handed to printf.
bool frame_filename(const std::string& pattern, int64_t number, std::string* out) {
  std::string r;
  int conversions = 0;
  for (size_t i = 0; i < pattern.size(); ++i) {
    const char c = pattern[i];
    if (c != '%') {
      r += c;
      continue;
    }
    if (i + 1 < pattern.size() && pattern[i + 1] == '%') {
      r += '%';
      ++i;
      continue;
    }
    size_t j = i + 1;
    int width = 0;
    while (j < pattern.size() && pattern[j] >= '0' && pattern[j] <= '9' && width < 100) {
      width = width * 10 + (pattern[j] - '0');
      ++j;
    }
    if (j >= pattern.size() || pattern[j] != 'd') return false;
    if (++conversions > 1) return false;
    std::string digits = std::to_string(number);
    if (static_cast<int>(digits.size()) < width) digits.insert(0, static_cast<size_t>(width) - digits.size(), '0');
    r += digits;
    i = j;
  }
  if (conversions != 1) return false;
  *out = std::move(r);
  return true;
}

bool has_frame_number(const char* name) {
  std::string tmp;
  return name && frame_filename(name, 0, &tmp);
}

// A JPEG file whatever its name: SOI followed by another marker (T.81 B.1.1.2).
bool looks_like_jpeg(const uint8_t* b, int n) {
  return n >= 4 && b[0] == 0xFF && b[1] == 0xD8 && b[2] == 0xFF && b[3] >= 0xC0 && b[3] != 0xFF;
}

// The picture size of the first frame header (ITU-T T.81 B.2.2: SOFn, any n
// but 4, 8 and 12, after marker segments that are skipped by their length).
// False when none is found in the data or its number of lines is 0 (DNL).
bool jpeg_frame_size(const uint8_t* b, int n, int* width, int* height) {
  if (n < 4 || b[0] != 0xFF || b[1] != 0xD8) return false;
  int i = 2;
  while (i + 4 <= n) {
    if (b[i] != 0xFF) return false;
    const uint8_t m = b[i + 1];
    if (m == 0xFF) {  // fill byte
      ++i;
      continue;
    }
    const int len = (b[i + 2] << 8) | b[i + 3];
    if (m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC) {
      if (i + 9 > n || len < 8) return false;
      *height = (b[i + 5] << 8) | b[i + 6];
      *width = (b[i + 7] << 8) | b[i + 8];
      return *width > 0 && *height > 0;
    }
    if (m == 0xDA || len < 2) return false;  // scan data before any frame header
    i += 2 + len;
  }
  return false;
}

bool has_glob_chars(const char* name) { return name && std::strpbrk(name, "*?{") != nullptr; }

bool file_exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

class Image2Demuxer final : public Demuxer {
 public:
  int read_header(InputContext& s) override {
    const std::string& name = s.url;
    InputStream* st = format_new_stream(s);
    st->codecpar.codec_type = MediaType::Video;
    st->codecpar.codec_id = codec_for_name(name.c_str());
    if (s.pb) {
      // A single file. One whose name says nothing (an output named "x.out")
      // is recognised as JPEG by its first markers. The picture size of a
      // JPEG comes from its frame header, as a container gives it.
      std::vector<uint8_t> head(kHeaderScan);
      const int64_t at = s.pb->tell();
      const int n = s.pb->read(head.data(), kHeaderScan);
      s.pb->seek(at, SEEK_SET);
      if (st->codecpar.codec_id == CodecID::None && looks_like_jpeg(head.data(), n))
        st->codecpar.codec_id = CodecID::MJPEG;
      int w = 0, h = 0;
      if (st->codecpar.codec_id == CodecID::MJPEG && jpeg_frame_size(head.data(), n, &w, &h)) {
        st->codecpar.width = w;
        st->codecpar.height = h;
      }
    }
    st->codecpar.framerate = Rational{25, 1};  // the "framerate" option's default
    st->time_base = Rational{1, 25};
    st->avg_frame_rate = st->r_frame_rate = Rational{25, 1};

    if (s.pb) {
      // The container layer opened the file to probe it: a single file.
      mode_ = Mode::Single;
      return 0;
    }
    if (has_frame_number(name.c_str())) {
      mode_ = Mode::Numbered;
      for (int i = kStartNumber; i < kStartNumber + kStartNumberRange; ++i) {
        std::string path;
        if (frame_filename(name, i, &path) && file_exists(path)) {
          next_ = i;
          return 0;
        }
      }
      log_msg(&s, kLogError, "Could find no file with path '%s' and index in the range %d-%d\n", name.c_str(),
              kStartNumber, kStartNumber + kStartNumberRange - 1);
      return kErrNotFound;
    }
    if (has_glob_chars(name.c_str())) {
      mode_ = Mode::Globbed;
      glob_t g{};
      const int r = ::glob(name.c_str(), GLOB_BRACE | GLOB_NOESCAPE, nullptr, &g);
      if (r == 0)
        for (size_t i = 0; i < g.gl_pathc; ++i) files_.emplace_back(g.gl_pathv[i]);
      ::globfree(&g);
      // A file whose name merely contains one of the characters.
      if (files_.empty() && file_exists(name)) files_.push_back(name);
      if (files_.empty()) {
        log_msg(&s, kLogError, "Could find no file with path '%s' and index in the range %d-%d\n", name.c_str(),
                kStartNumber, kStartNumber + kStartNumberRange - 1);
        return kErrNotFound;
      }
      return 0;
    }
    mode_ = Mode::Single;
    return 0;
  }

  int read_packet(InputContext& s, CodedPacket& pkt) override {
    std::unique_ptr<ByteIO> own;
    ByteIO* io = nullptr;
    std::string path;
    switch (mode_) {
      case Mode::Single:
        if (index_ > 0) return kErrEOF;
        path = s.url;
        if (s.pb) {
          io = s.pb.get();
          (void)io->seek(0, SEEK_SET);
        }
        break;
      case Mode::Numbered:
        if (!frame_filename(s.url, next_, &path)) return kErrEOF;
        if (index_ > 0 && !file_exists(path)) return kErrEOF;
        ++next_;
        break;
      case Mode::Globbed:
        if (static_cast<size_t>(index_) >= files_.size()) return kErrEOF;
        path = files_[static_cast<size_t>(index_)];
        break;
    }
    if (!io) {
      if (ByteIO::open(own, path, kIoRead) < 0) {
        log_msg(&s, kLogError, "Could not open file : %s\n", path.c_str());
        return kErrIO;
      }
      io = own.get();
    }
    const int ret = read_whole(*io, pkt);
    if (ret < 0) {
      if (ret == kErrInvalidData) log_msg(&s, kLogError, "Image file %s is too large\n", path.c_str());
      return ret;
    }
    pkt.stream_index = 0;
    pkt.flags |= kPacketFlagKey;
    pkt.pts = pkt.dts = index_;
    pkt.pos = -1;
    pkt.duration = 1;
    ++index_;
    return 0;
  }

 private:
  enum class Mode { Single, Numbered, Globbed };
  static constexpr int kHeaderScan = 1 << 16;  // bytes looked at for the frame header
  static constexpr int kStartNumber = 0;
  static constexpr int kStartNumberRange = 5;
  static constexpr int64_t kMaxImageSize = INT_MAX - kInputPadding;

  // Reads the whole file into the packet: in one piece of the file's size
  // when that is known, else until the end of input.
  static int read_whole(ByteIO& io, CodedPacket& pkt) {
    const int64_t size = io.size();
    if (size > kMaxImageSize) return kErrInvalidData;
    if (size >= 0 && memory_check_alloc(static_cast<uint64_t>(size) + kInputPadding) < 0) {
      log_msg(nullptr, kLogError, "Image file '%s' of %lld bytes exceeds the allocation limit\n", io.url().c_str(),
              static_cast<long long>(size));
      return kErrNoMemory;
    }
    if (size >= 0) {
      pkt.alloc(static_cast<int>(size));
      const int got = io.read(pkt.data, static_cast<int>(size));
      if (got < 0) return got;
      pkt.size = got;
      return 0;
    }
    std::vector<uint8_t> data;
    uint8_t buf[65536];
    for (;;) {
      const int got = io.read(buf, sizeof buf);
      if (got < 0) return got;
      if (got == 0) break;
      if (static_cast<int64_t>(data.size()) + got > kMaxImageSize) return kErrInvalidData;
      if (memory_check_alloc(data.size() + static_cast<size_t>(got) + kInputPadding) < 0) {
        log_msg(nullptr, kLogError, "Image file '%s' exceeds the allocation limit\n", io.url().c_str());
        return kErrNoMemory;
      }
      data.insert(data.end(), buf, buf + got);
    }
    pkt.assign(data.data(), static_cast<int>(data.size()));
    return 0;
  }

  Mode mode_ = Mode::Single;
  int64_t next_ = 0;
  int64_t index_ = 0;
  std::vector<std::string> files_;
};

std::unique_ptr<Demuxer> create_image2() { return std::make_unique<Image2Demuxer>(); }
}  // namespace

int image2_probe(const ProbeData& pd) {
  // Without an image extension only JPEG data is recognised, and with a score
  // just above the first window's threshold so any reader that knows the
  // data better wins.
  if (pd.filename && !extension_known(pd.filename) && !has_frame_number(pd.filename) &&
      looks_like_jpeg(pd.buf, pd.buf_size))
    return kProbeScoreExtension / 2 + 1;
  if (!pd.filename || !extension_known(pd.filename)) return 0;
  if (has_frame_number(pd.filename)) return kProbeScoreMax;
  if (has_glob_chars(pd.filename)) return kProbeScoreExtension + 2;
  if (pd.buf_size == 0) return 0;
  const char* ext = file_extension(pd.filename);
  if (strcasecmp(ext, "raw") == 0 || strcasecmp(ext, "gif") == 0) return 5;
  return kProbeScoreExtension;
}

const InputFormat kImage2Format{"image2",      "image2 sequence", kFormatNoFile | kFormatGlitch, nullptr, nullptr,
                                &image2_probe, &create_image2};

}  // namespace zarvo
