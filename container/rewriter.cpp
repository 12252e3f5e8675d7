// The output rewriter: one forward copy of the input with replacements
// substituted, then one patch per registered size/offset field.
#include "container/rewriter.h"

#include <algorithm>
#include <cinttypes>
#include <cstring>
#include <new>

#include <unistd.h>

#include <cerrno>

#include "container/format.h"
#include "container/tempfile.h"
#include "util/error.h"

namespace zarvo {

namespace {
const LogLabel kQuilOutputClass{"QUILOutput"};

// Gaps are copied in pieces of at most this size, so that a gap of several
// gigabytes does not need a buffer of its own size.
constexpr int64_t kGapPiece = 1 << 20;
constexpr int kTailPiece = 1024;

void copy_bytes(ByteIO& in, ByteIO& out, int64_t n) {
  std::vector<uint8_t> buf(static_cast<size_t>(std::min(n, kGapPiece)));
  while (n > 0) {
    const int want = static_cast<int>(std::min<int64_t>(n, static_cast<int64_t>(buf.size())));
    const int got = in.read(buf.data(), want);
    if (got <= 0) return;  // a short read copies what was read
    out.write(buf.data(), got);
    n -= got;
    if (got < want) return;
  }
}

// Appends n bytes to the spool file; false when it cannot be made or written.
bool spool_write(Rewriter& q, const uint8_t* src, int32_t n, int64_t* offset) {
  if (q.spool.fd < 0) {
    const int fd = create_temp_file();
    if (fd < 0) return false;
    q.spool.fd = fd;
  }
  int64_t at = q.spool.size;
  int32_t left = n;
  while (left > 0) {
    const ssize_t w = ::pwrite(q.spool.fd, src + (n - left), static_cast<size_t>(left), at);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    left -= static_cast<int32_t>(w);
    at += w;
  }
  *offset = q.spool.size;
  q.spool.size = at;
  return true;
}

// Reads n spooled bytes at `offset` into buf; returns the count read.
int64_t spool_read(const Rewriter& q, int64_t offset, uint8_t* buf, int64_t n) {
  int64_t done = 0;
  while (done < n) {
    const ssize_t r = ::pread(q.spool.fd, buf + done, static_cast<size_t>(n - done), offset + done);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    done += r;
  }
  return done;
}

// Writes the first n new bytes of r to the output.
void write_replacement(const Rewriter& q, const GlitchReplacement& r, int32_t n, ByteIO& out) {
  if (r.spool_offset < 0) {
    out.write(r.bytes.data(), n);
    return;
  }
  std::vector<uint8_t> buf(static_cast<size_t>(std::min<int64_t>(n, kGapPiece)));
  for (int64_t done = 0; done < n;) {
    const int64_t want = std::min<int64_t>(n - done, static_cast<int64_t>(buf.size()));
    const int64_t got = spool_read(q, r.spool_offset + done, buf.data(), want);
    if (got <= 0) return;
    out.write(buf.data(), static_cast<int>(got));
    done += got;
  }
}

// Shifts every fixup for a length change of `diff` bytes at output offset `p`.
// Each rule compares p with the values as they stood before this change.
// Inserted bytes go in front of a field that starts where they do.
void shift_fixups(std::vector<GlitchFixup>& fixups, int64_t p, int64_t diff, bool alignment_record, bool insertion) {
  for (GlitchFixup& f : fixups) {
    const int64_t start = f.range_start;
    const int64_t end = f.range_end;
    const bool field_moves = insertion ? p <= f.field_pos : p < f.field_pos;
    if (f.kind == FIXUP_COUNT) {
      if (field_moves) f.field_pos += diff;
      continue;
    }
    if (f.kind == FIXUP_SIZE) {
      const bool starts_before = alignment_record ? start < p : start <= p;
      if (p <= end && starts_before) f.value += diff;
    } else if (p <= start) {
      f.value += diff;
    }
    if (field_moves) f.field_pos += diff;
    if (p <= start) f.range_start += diff;
    if (p <= end) f.range_end += diff;
  }
}
}  // namespace

int output_open(Rewriter** out, InputContext* input, const std::string& name) {
  *out = nullptr;
  auto q = std::make_unique<Rewriter>();
  q->log_label = &kQuilOutputClass;
  q->input = input;
  if (input) input->rewriter = q.get();
  int ret = 0;
  if (name.rfind("pipe:", 0) == 0) {
    ret = ByteIO::open(q->output, name, kIoWrite);
  } else {
    ret = q->file.open(name);
    if (ret >= 0) {
      ret = q->file.direct() ? ByteIO::open(q->output, name, kIoWrite)
                             : ByteIO::open_write_fd(q->output, q->file.release_fd(), name);
    }
  }
  if (ret < 0) {
    q->file.discard();
    const std::string text = error_text(ret).substr(0, 99);
    log_msg(q.get(), kLogError, "Unable to open %s: %s\n", name.c_str(), text.c_str());
    if (input) input->rewriter = nullptr;
    return ret;
  }
  *out = q.release();
  return 0;
}

int output_add_replacement(Rewriter* q, int64_t pos, int32_t old_size, const uint8_t* src, int32_t new_size) {
  if (!q) return 0;
  if (new_size < 0 || (new_size > 0 && !src)) return kErrInvalidArgument;
  try {
    GlitchReplacement r;
    r.pos = pos;
    r.old_size = old_size;
    r.new_size = new_size;
    r.alignment = 0;
    r.serial = q->next_serial++;
    // Past the memory budget the bytes go to the spool file (kept in memory
    // if that cannot be written).
    const bool spooled = new_size > 0 && q->memory_bytes + new_size > q->memory_budget &&
                         spool_write(*q, src, new_size, &r.spool_offset);
    if (!spooled) {
      r.bytes.assign(src, src + new_size);
      q->memory_bytes += new_size;
    }
    q->replacements.push_back(std::move(r));
  } catch (const std::bad_alloc&) {
    return kErrNoMemory;
  }
  return 0;
}

int output_add_padding(Rewriter* q, int64_t pos, int32_t old_size, uint8_t fill, int32_t alignment) {
  if (!q) return 0;
  if (alignment < 2 || (alignment & (alignment - 1)) != 0) return kErrInvalidArgument;
  try {
    GlitchReplacement r;
    r.pos = pos;
    r.old_size = old_size;
    r.bytes.assign(static_cast<size_t>(alignment), fill);
    r.new_size = 0;
    r.alignment = alignment;
    r.record = GlitchRecord::Alignment;
    r.serial = q->next_serial++;
    q->replacements.push_back(std::move(r));
  } catch (const std::bad_alloc&) {
    return kErrNoMemory;
  }
  return 0;
}

int output_add_fixup(Rewriter* q, int32_t kind, int64_t field_pos, int64_t value, int64_t range_start, int64_t length) {
  if (!q) return 0;
  if (kind != FIXUP_OFFSET && kind != FIXUP_SIZE && kind != FIXUP_OFFSET64 && kind != FIXUP_COUNT)
    return kErrInvalidArgument;
  try {
    q->fixups.push_back(
        GlitchFixup{field_pos, value, range_start, kind == FIXUP_SIZE ? range_start + length - 1 : 0, kind});
  } catch (const std::bad_alloc&) {
    return kErrNoMemory;
  }
  return 0;
}

int output_add_deletion(Rewriter* q, int64_t pos, int64_t size) {
  if (!q) return 0;
  if (pos < 0 || size <= 0 || size > INT32_MAX) return kErrInvalidArgument;
  try {
    GlitchReplacement r;
    r.pos = pos;
    r.old_size = static_cast<int32_t>(size);
    r.new_size = 0;
    r.alignment = 0;
    r.record = GlitchRecord::Delete;
    r.serial = q->next_serial++;
    q->replacements.push_back(std::move(r));
  } catch (const std::bad_alloc&) {
    return kErrNoMemory;
  }
  return 0;
}

int64_t output_add_insertion(Rewriter* q, int64_t pos, const uint8_t* src, int32_t n, GlitchRecord where) {
  if (!q) return 0;
  if (pos < 0 || (where != GlitchRecord::InsertBefore && where != GlitchRecord::InsertAfter))
    return kErrInvalidArgument;
  if (const int ret = output_add_replacement(q, pos, 0, src, n); ret < 0) return ret;
  q->replacements.back().record = where;
  return q->replacements.back().serial;
}

int output_add_linked_field(Rewriter* q, uint32_t serial, int32_t offset, size_t from, int64_t add) {
  if (!q) return 0;
  if (from >= q->fixups.size() || offset < 0) return kErrInvalidArgument;
  try {
    q->linked.push_back(GlitchLinkedField{serial, offset, from, add});
  } catch (const std::bad_alloc&) {
    return kErrNoMemory;
  }
  return 0;
}

int64_t output_add_counter(Rewriter* q, int64_t field_pos, int64_t value) {
  if (!q) return -1;
  const auto index = static_cast<int64_t>(q->fixups.size());
  if (output_add_fixup(q, FIXUP_COUNT, field_pos, value, -1, 0) < 0) return -1;
  return index;
}

void output_adjust_counter(Rewriter* q, int64_t counter, int64_t delta) {
  if (!q || counter < 0 || static_cast<size_t>(counter) >= q->fixups.size()) return;
  GlitchFixup& f = q->fixups[static_cast<size_t>(counter)];
  if (f.kind != FIXUP_COUNT || f.value == 0) return;
  f.value = std::max<int64_t>(0, f.value + delta);
}

namespace {
GlitchReplacement* last_data_at(Rewriter* q, int64_t pos) {
  for (auto it = q->replacements.rbegin(); it != q->replacements.rend(); ++it)
    if (it->pos == pos && it->record == GlitchRecord::Data) return &*it;
  return nullptr;
}
}  // namespace

int output_set_replacement(Rewriter* q, int64_t pos, int32_t old_size, const uint8_t* src, int32_t n) {
  if (!q) return 0;
  if (n < 0 || (n > 0 && !src)) return kErrInvalidArgument;
  GlitchReplacement* r = last_data_at(q, pos);
  if (!r) return output_add_replacement(q, pos, old_size, src, n);
  try {
    if (r->spool_offset < 0) q->memory_bytes -= static_cast<int64_t>(r->bytes.size());
    r->bytes.assign(src, src + n);
    q->memory_bytes += n;
  } catch (const std::bad_alloc&) {
    return kErrNoMemory;
  }
  r->spool_offset = -1;
  r->new_size = n;
  return 0;
}

bool output_replacement_at(const Rewriter* q, int64_t pos, std::vector<uint8_t>* bytes) {
  if (!q) return false;
  for (size_t i = q->replacements.size(); i-- > 0;) {
    const GlitchReplacement& r = q->replacements[i];
    if (r.pos != pos || r.record != GlitchRecord::Data) continue;
    *bytes = output_replacement_bytes(q, i);
    return true;
  }
  return false;
}

namespace {
// Records and fields inside removed bytes go with them. A deletion [d, e)
// takes the replacements and pad records positioned after d up to e (a pad
// record at e is the removed chunk's own; one at d belongs to the chunk
// before) and the fields that start inside it.
void prune_deleted(Rewriter& q) {
  std::vector<std::pair<int64_t, int64_t>> del;
  for (const GlitchReplacement& r : q.replacements)
    if (r.record == GlitchRecord::Delete) del.emplace_back(r.pos, r.pos + r.old_size);
  if (del.empty()) return;
  std::sort(del.begin(), del.end());
  // The deletion whose start is the last one at or before p (deletions do not overlap).
  auto covering = [&](int64_t p) -> const std::pair<int64_t, int64_t>* {
    auto it = std::upper_bound(del.begin(), del.end(), std::make_pair(p, INT64_MAX));
    if (it == del.begin()) return nullptr;
    return &*std::prev(it);
  };
  std::erase_if(q.replacements, [&](const GlitchReplacement& r) {
    if (r.record != GlitchRecord::Data && r.record != GlitchRecord::Alignment) return false;
    const auto* d = covering(r.pos);
    if (!d) return false;
    if (r.record == GlitchRecord::Data) return r.pos < d->second;
    return r.pos > d->first && r.pos <= d->second;
  });
  for (GlitchFixup& f : q.fixups) {
    const auto* d = covering(f.field_pos);
    if (d && f.field_pos < d->second) f.dead = true;
  }
}
}  // namespace

int output_finalize(Rewriter* q) {
  if (!q || !q->output) return 0;
  ByteIO& out = *q->output;
  ByteIO* in = (q->input && q->input->pb) ? q->input->pb.get() : nullptr;
  // A file written in place was opened without truncation; what it held goes
  // now. (A temporary file is empty; a device has no length.)
  if (const int ret = out.truncate(); ret < 0) {
    log_msg(q, kLogError, "Unable to write %s: %s\n", out.url().c_str(), error_text(ret).c_str());
    return ret;
  }
  // By position; at one position the bytes of a replacement come before an
  // alignment record, which pads after the data ending there (an empty
  // chunk's data and its pad record share their position).
  // Inserted bytes come in front of the data at their position
  // (InsertBefore) or after the pad record there (InsertAfter), and a
  // deletion starting there after both.
  prune_deleted(*q);
  std::stable_sort(q->replacements.begin(), q->replacements.end(),
                   [](const GlitchReplacement& a, const GlitchReplacement& b) {
                     if (a.pos != b.pos) return a.pos < b.pos;
                     return static_cast<int>(a.record) < static_cast<int>(b.record);
                   });
  std::stable_sort(q->linked.begin(), q->linked.end(),
                   [](const GlitchLinkedField& a, const GlitchLinkedField& b) { return a.serial < b.serial; });
  if (in) {
    (void)in->seek(0, SEEK_SET);
  } else if (!q->replacements.empty()) {
    // An image sequence: each file is a packet and there is no single input
    // to copy around them.
    log_msg(q, kLogWarning,
            "The input is not one file; the output holds the %zu re-written packets one after another\n",
            q->replacements.size());
  }

  for (GlitchReplacement& r : q->replacements) {
    // Input bytes this record takes the place of.
    int64_t skip = std::max<int32_t>(r.old_size, 0);
    if (in) {
      const int64_t cur = in->tell();
      if (cur < r.pos) {
        copy_bytes(*in, out, r.pos - cur);
      } else if (r.pos >= 0 && r.pos < cur) {
        // Overlaps input bytes already replaced (a second record for the
        // same pad byte, say): consume only what lies beyond them, so nothing
        // after the overlap is lost, duplicated or counted twice.
        log_msg(q, kLogWarning, "Replacement at %" PRId64 " overlaps the previous one (input at %" PRId64 ")\n", r.pos,
                cur);
        skip = std::max<int64_t>(0, r.pos + skip - cur);
      }
      if (skip > 0) (void)in->skip(skip);
    }
    const int64_t p = out.tell();
    if (r.alignment > 0) r.new_size = static_cast<int32_t>((-p) & (r.alignment - 1));
    const int32_t held = r.spool_offset >= 0 ? r.new_size : static_cast<int32_t>(r.bytes.size());
    const int32_t n = std::clamp<int32_t>(r.new_size, 0, held);
    write_replacement(*q, r, n, out);
    if (r.record == GlitchRecord::InsertBefore || r.record == GlitchRecord::InsertAfter) {
      auto lo = std::lower_bound(q->linked.begin(), q->linked.end(), r.serial,
                                 [](const GlitchLinkedField& l, uint32_t s) { return l.serial < s; });
      for (; lo != q->linked.end() && lo->serial == r.serial; ++lo) lo->field_pos = p + lo->offset;
    }
    const int64_t diff = static_cast<int64_t>(n) - skip;
    if (diff == 0) continue;
    shift_fixups(q->fixups, p, diff, r.alignment > 0,
                 r.record == GlitchRecord::InsertBefore || r.record == GlitchRecord::InsertAfter);
  }

  if (in) {
    uint8_t buf[kTailPiece];
    for (;;) {
      const int got = in->read(buf, kTailPiece);
      if (got <= 0) break;
      out.write(buf, got);
    }
  }

  // Patch the fields. A field outside the written output (a broken input's
  // header pointing past its end) is left alone rather than extending the file.
  out.flush();
  const int64_t out_size = out.size();
  for (const GlitchLinkedField& l : q->linked) {
    if (l.field_pos < 0 || (out_size >= 0 && l.field_pos + 4 > out_size)) continue;
    if (out.seek(l.field_pos, SEEK_SET) < 0) continue;
    out.wl32(static_cast<uint32_t>(static_cast<uint64_t>(q->fixups[l.from].value + l.add)));
  }
  for (const GlitchFixup& f : q->fixups) {
    if (f.dead) continue;
    const int width = f.kind == FIXUP_OFFSET64 ? 8 : 4;
    if (f.field_pos < 0 || (out_size >= 0 && f.field_pos + width > out_size)) continue;
    if (out.seek(f.field_pos, SEEK_SET) < 0) continue;
    const uint64_t v = static_cast<uint64_t>(f.value);
    out.wl32(static_cast<uint32_t>(v));
    if (width == 8) out.wl32(static_cast<uint32_t>(v >> 32));
  }
  out.seek(0, SEEK_END);
  out.flush();
  if (in && in->error() < 0) {
    log_msg(q, kLogError, "Error reading '%s': %s\n", in->url().c_str(), error_text(in->error()).c_str());
    return in->error();
  }
  return 0;
}

int output_close(Rewriter* q) {
  if (!q || !q->output) return 0;
  const int ret = q->output->close();
  return ret < 0 ? ret : 0;
}

int output_commit(Rewriter* q) {
  if (!q) return 0;
  return q->file.commit();
}

std::vector<uint8_t> output_replacement_bytes(const Rewriter* q, size_t i) {
  if (!q || i >= q->replacements.size()) return {};
  const GlitchReplacement& r = q->replacements[i];
  if (r.spool_offset < 0) return r.bytes;
  std::vector<uint8_t> out(static_cast<size_t>(std::max(r.new_size, 0)));
  out.resize(static_cast<size_t>(spool_read(*q, r.spool_offset, out.data(), static_cast<int64_t>(out.size()))));
  return out;
}

GlitchSpool::~GlitchSpool() {
  if (fd >= 0) ::close(fd);
}

void output_free(Rewriter** q) {
  if (!q || !*q) return;
  delete *q;  // closes the output; a file output not committed is removed
  *q = nullptr;
}

}  // namespace zarvo
