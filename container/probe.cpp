// Reader choice by probing the start of the input.
#include <strings.h>
#include <algorithm>
#include <cstring>

#include "container/format.h"
#include "container/format_foreign.h"
#include "container/format_internal.h"
#include "util/error.h"

namespace zarvo {

namespace {
constexpr int kFirstWindow = 2048;
constexpr int kLargestWindow = 1 << 20;
constexpr int kWindowThreshold = 25;  // kProbeScoreMax / 4
}  // namespace

bool match_extension(const char* filename, const char* extensions) {
  if (!filename || !extensions) return false;
  const char* dot = std::strrchr(filename, '.');
  if (!dot || !dot[1]) return false;
  const char* ext = dot + 1;
  const size_t ext_len = std::strlen(ext);
  const char* p = extensions;
  while (*p) {
    const char* comma = std::strchr(p, ',');
    const size_t len = comma ? static_cast<size_t>(comma - p) : std::strlen(p);
    if (len == ext_len && strncasecmp(p, ext, len) == 0) return true;
    if (!comma) break;
    p = comma + 1;
  }
  return false;
}

const InputFormat* probe_input_format(const ProbeData& pd, bool is_opened, int* score_out, const void* log_ctx) {
  const InputFormat* best = nullptr;
  int best_score = 0;
  for (const InputFormat* fmt : all_input_formats()) {
    // Readers that open their files themselves are left out once the input
    // is open, except the image reader, which decides by file name.
    if (is_opened && (fmt->flags & kFormatNoFile) && std::strcmp(fmt->name, "image2") != 0) continue;
    int score = 0;
    const bool ext_match = pd.filename && fmt->extensions && match_extension(pd.filename, fmt->extensions);
    if (fmt->read_probe) {
      score = fmt->read_probe(pd);
      if (ext_match) score = std::max(score, 1);
    } else if (ext_match) {
      score = kProbeScoreExtension;
    }
    if (pd.mime_type && fmt->mime_type && strcasecmp(pd.mime_type, fmt->mime_type) == 0 && score < kProbeScoreMime)
      score = kProbeScoreMime;
    if (score > 0) log_msg(log_ctx, kLogTrace, "Probing %s score:%d size:%d\n", fmt->name, score, pd.buf_size);
    if (score > best_score) {
      best_score = score;
      best = fmt;
    } else if (score == best_score) {
      best = nullptr;  // a tie: nobody wins
    }
  }
  if (score_out) *score_out = best ? best_score : 0;
  return best;
}

const InputFormat* probe_input_format(const ProbeData& pd, bool is_opened, int* score) {
  return probe_input_format(pd, is_opened, score, nullptr);
}

int probe_input_buffer(ByteIO& pb, const std::string& filename, const InputFormat** fmt_out, const void* log_ctx,
                       const ForeignInput** foreign) {
  *fmt_out = nullptr;
  if (foreign) *foreign = nullptr;
  std::vector<uint8_t> buf;
  int have = 0;
  for (int window = kFirstWindow; window <= kLargestWindow; window *= 2) {
    buf.resize(static_cast<size_t>(window) + kProbePadding);
    const int got = pb.read(buf.data() + have, window - have);
    if (got < 0 && have == 0) return got;
    if (got == 0 && have == 0) return kErrEOF;  // no reader makes anything of no bytes
    const bool added = got > 0;
    if (added) have += got;
    std::fill(buf.begin() + have, buf.end(), 0);

    if (window == kFirstWindow) {
      // A container or stream zarvo does not read is refused by its
      // signature, before any reader's score (or extension) can take it.
      if (const ForeignInput* f = recognise_foreign_input(buf.data(), have)) {
        if (foreign) *foreign = f;
        break;
      }
    }
    ProbeData pd{filename.c_str(), buf.data(), have, nullptr};
    int score = 0;
    const InputFormat* fmt = probe_input_format(pd, true, &score, log_ctx);
    const int threshold = (window == kLargestWindow || !added) ? 0 : kWindowThreshold;
    if (fmt && score > threshold) {
      if (score > kWindowThreshold)
        log_msg(log_ctx, kLogDebug, "Format %s probed with size=%d and score=%d\n", fmt->name, window, score);
      else
        log_msg(log_ctx, kLogWarning, "Format %s detected only with low score of %d, misdetection possible!\n",
                fmt->name, score);
      *fmt_out = fmt;
      break;
    }
  }
  // Hand the reader its input from the first byte (a spooled pipe rewinds).
  const int64_t r = pb.seek(0, SEEK_SET);
  if (r < 0) return static_cast<int>(r);
  return *fmt_out ? 0 : kErrInvalidData;
}

}  // namespace zarvo
