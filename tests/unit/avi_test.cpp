// AVI reader: packet division and positions, the fixups and alignment records
// it registers (checked by rewriting packets to other lengths and validating
// the whole RIFF structure and every index of the output), probing, code
// tables and behaviour on broken files.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "codec/codec_tags.h"
#include "container/format.h"
#include "container/rewriter.h"
#include "container_test_util.h"
#include "log_capture.h"
#include "util/error.h"

namespace zarvo {
namespace {

using Bytes = std::vector<uint8_t>;
using testing_support::LogCapture;

std::string fixture(const std::string& name) { return std::string(ZARVO_FIXTURES) + "/avi/" + name; }
// A directory of this process's own, removed at exit: test runs of other
// checkouts and ctest's parallel jobs must not share file names.
std::string temp_path(const std::string& name) {
  // The directory is created on the first call and shared by later calls in the process, so the
  // same name gives the same path again. expect_sane relies on this: its many "cut" and "noise"
  // inputs reuse one pair of files, and write_file truncates what the previous round left.
  static const testing_support::TempDir dir;
  return dir.file("zarvo_avi_" + name);
}

// A path that cannot be opened gives an empty vector rather than an error. Tests notice it later,
// when a tag is not found or the contents differ.
Bytes read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}
// Truncation matters because temp names are reused: a shorter input must not keep the tail of a
// longer one written before it.
void write_file(const std::string& path, const Bytes& b) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}
// Little-endian read that returns 0 when the four bytes do not all lie inside the buffer, so the
// checkers below can read fields of short chunks without bounds tests of their own. Bytes 10 01 00
// 00 (hex) give 0x110. The cast on the top byte keeps a value of 0x80 or more from being shifted
// into the sign bit of an int.
uint32_t rd32(const Bytes& b, size_t p) {
  return p + 4 <= b.size() ? b[p] | (b[p + 1] << 8) | (b[p + 2] << 16) | (static_cast<uint32_t>(b[p + 3]) << 24) : 0;
}
// Low half first. Each half falls back to 0 on its own when it crosses the end of the buffer.
uint64_t rd64(const Bytes& b, size_t p) { return rd32(b, p) | (static_cast<uint64_t>(rd32(b, p + 4)) << 32); }
// Overwrites four bytes in place, lowest first, with no bounds check: unlike rd32 it needs p + 4
// to be within the buffer, so builders append the space before they patch it.
void wr32(Bytes& b, size_t p, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[p + i] = static_cast<uint8_t>(v >> (8 * i));
}
// Plain byte scan without regard to chunk boundaries: it returns the first match at or after
// `from`, in a header or in payload alike, or npos. Writing the bound as i + 4 <= size keeps
// buffers shorter than four bytes from wrapping around. `tag` must have at least four readable
// bytes.
size_t find_tag(const Bytes& b, const char* tag, size_t from = 0) {
  for (size_t i = from; i + 4 <= b.size(); ++i)
    if (std::memcmp(&b[i], tag, 4) == 0) return i;
  return std::string::npos;
}

// Owned copy of a packet, which outlives the coded packet it came from. `pos` is the file offset
// of the payload, not of the chunk header, and the rewriter is given the same value to say what to
// replace. The defaulted comparison covers all five fields, so two reads are equal only if
// positions, flags and timestamps match too.
struct Pkt {
  int stream;
  int64_t pos;
  Bytes data;
  int flags;
  int64_t dts;
  bool operator==(const Pkt&) const = default;
};

// A negative `open_ret` means the packet and stream vectors stay empty. `end_ret` is the code that
// ended the read loop, kErrEOF for a normal end. Parameters and time bases are copied right after
// opening, so they stay valid once the input context is closed.
struct ReadResult {
  int open_ret = 0;
  int end_ret = 0;
  std::vector<Pkt> pkts;
  std::vector<CodecParameters> pars;
  std::vector<Rational> time_bases;
  size_t fixups = 0;
  size_t records = 0;  // replacements and alignment records
};

// New bytes for a packet, or nothing to leave it alone.
using Edit = std::function<std::optional<Bytes>(const Pkt&, const ReadResult&)>;

// Opens `in` (with a rewriter on `out` when `out` is not empty), reads every
// packet, hands each to `edit`, and finalises the rewriter.
ReadResult read_avi(const std::string& in, const std::string& out = "", const Edit& edit = {}) {
  ReadResult r;
  InputContext s;
  Rewriter* q = nullptr;
  // The rewriter is tied to the context before the input is opened, so it is already in place
  // while the header is parsed. Opening it later would leave it out of that stage.
  if (!out.empty() && output_open(&q, &s, out) < 0) {
    r.open_ret = kErrIO;
    return r;
  }
  r.open_ret = format_open_input(s, in);
  if (r.open_ret >= 0) {
    for (const auto& st : s.streams) {
      r.pars.push_back(st->codecpar);
      r.time_bases.push_back(st->time_base);
    }
    CodedPacket pkt;
    int n = 0;
    // The read comes before the count test, so a reader that never reaches an end stops after
    // 100000 packets with a non-negative `end_ret`. Tests that expect kErrEOF then fail instead of
    // hanging.
    while ((r.end_ret = format_read_frame(s, pkt)) >= 0 && n++ < 100000) {
      // The bytes are copied here because unref() below gives up the packet's hold on its data.
      Pkt p{pkt.stream_index, pkt.pos, Bytes(pkt.data, pkt.data + pkt.size), pkt.flags, pkt.dts};
      if (edit && q) {
        // The replacement is keyed by the payload offset and the old length, with the new bytes
        // free to be longer or shorter. `r` holds only the packets before this one, since the
        // current one is pushed after the call. An empty optional leaves the packet alone, while
        // an engaged but empty vector asks for zero bytes.
        if (auto nb = edit(p, r))
          (void)output_add_replacement(q, p.pos, static_cast<int32_t>(p.data.size()), nb->data(),
                                       static_cast<int32_t>(nb->size()));
      }
      r.pkts.push_back(std::move(p));
      pkt.unref();
    }
  }
  // The counts are taken before the rewriter is finalised and freed. After a failed open the
  // output is neither finalised, closed nor committed, but the rewriter is still freed.
  if (q) {
    r.fixups = q->fixups.size();
    r.records = q->replacements.size();
    if (r.open_ret >= 0) {
      (void)output_finalize(q);
      // EXPECT is used rather than ASSERT because the fatal form works only in functions that
      // return void, and because the cleanup below must run even when closing or committing fails.
      EXPECT_EQ(output_close(q), 0);
      EXPECT_EQ(output_commit(q), 0);
    }
    output_free(&q);
  }
  // Reached after a failed open as well, and after the rewriter tied to this context has been
  // freed.
  format_close_input(s);
  return r;
}

// ---------------------------------------------------------------------------
// Strict RIFF structure check.

struct Chunk {
  // Tags are kept as rd32 returns them, with the first character in the low byte, which is how
  // mktag values compare. `size` is the stored value: it counts neither the 8-byte header nor the
  // pad byte after an odd payload.
  uint32_t tag;
  int64_t pos;  // header
  uint32_t size;
};

// Result of one walk, with offsets valid only for the bytes that were walked. A rewritten file
// needs a Layout of its own. After a failed walk it holds just the chunks seen up to the fault.
struct Layout {
  std::vector<Chunk> stream_chunks;  // '##xx' chunks inside 'movi' lists, file order
  std::vector<int64_t> movi;         // offsets of the 'movi' list types
  std::vector<Chunk> idx1;
  std::vector<std::pair<int, Chunk>> indx;  // stream number, 'indx' chunk
  // Lets check_indexes resolve an index offset by exact match: an offset that lands inside a
  // chunk, or one byte off, finds nothing. The outer RIFF headers are not entered here.
  std::map<int64_t, Chunk> by_pos;          // every chunk by header offset
};

class RiffWalker {
 public:
  // Keeps a reference, so the buffer must outlive the walker. The stream counter is not reset
  // between walks, so use a new walker for each one.
  explicit RiffWalker(const Bytes& f) : f_(f) {}

  ::testing::AssertionResult walk(Layout& out) {
    int64_t pos = 0;
    const auto n = static_cast<int64_t>(f_.size());
    while (pos < n) {
      // Twelve bytes cover the tag, the size and the form type. The form type itself is not
      // compared, so a later "AVIX" chunk passes just like the first "AVI " one.
      if (pos + 12 > n || rd32(f_, pos) != mktag('R', 'I', 'F', 'F'))
        return ::testing::AssertionFailure() << "no RIFF chunk at " << pos;
      const uint32_t size = rd32(f_, pos + 4);
      // The size counts from behind the size field and includes the form type. A RIFF at 0 with
      // size 100 ends at 108 and its children start at 12. The sum is 64-bit, so a size of
      // 0xFFFFFFFF cannot wrap to a small offset.
      const int64_t end = pos + 8 + size;
      if (end > n) return ::testing::AssertionFailure() << "RIFF at " << pos << " size " << size << " past EOF " << n;
      if (auto r = list(pos + 12, end, false, out); !r) return r;
      pos = end + (size & 1);
    }
    // Catches a last RIFF of odd size whose pad byte is absent: `pos` then stands one past the end
    // of the file.
    if (pos != n) return ::testing::AssertionFailure() << "RIFF chunks end at " << pos << ", file at " << n;
    return ::testing::AssertionSuccess();
  }

 private:
  ::testing::AssertionResult list(int64_t pos, int64_t end, bool in_movi, Layout& out) {
    // Walks sibling chunks and calls itself for nested lists. The children must fill the list
    // exactly: fewer than 8 bytes left over is an error, and an empty list passes.
    while (pos < end) {
      if (pos + 8 > end) return ::testing::AssertionFailure() << "chunk header at " << pos << " crosses list end";
      const uint32_t tag = rd32(f_, pos);
      const uint32_t size = rd32(f_, pos + 4);
      const int64_t data_end = pos + 8 + size;
      // An odd payload is followed by one pad byte that its size leaves out. A chunk at 100 with
      // size 5 has its data end at 113 and the next header at 114. The limit below is tested
      // against this padded end, so the pad byte must lie inside the parent list too.
      const int64_t next = data_end + (size & 1);
      if (next > end)
        return ::testing::AssertionFailure() << "chunk " << fourcc_text(tag) << " at " << pos << " size " << size
                                             << " ends at " << next << " past its list end " << end;
      // Reading f_[data_end] is in range here because the padded end was just checked against the
      // list end, which itself lies within the file. A rewriter that flips parity but leaves an
      // old data byte in the pad position is caught at this point.
      if ((size & 1) && f_[data_end] != 0)
        return ::testing::AssertionFailure() << "pad byte after chunk at " << pos << " is not zero";
      const Chunk c{tag, pos, size};
      out.by_pos[pos] = c;
      if (tag == mktag('L', 'I', 'S', 'T')) {
        const uint32_t type = rd32(f_, pos + 8);
        // Counted before the walk goes into the list, so an 'indx' met inside the first 'strl'
        // gets stream number 1 - 1 = 0.
        if (type == mktag('s', 't', 'r', 'l')) ++strl_;
        if (type == mktag('m', 'o', 'v', 'i')) out.movi.push_back(pos + 8);
        // The flag is inherited, so chunks within 'rec ' lists below 'movi' still count as stream
        // chunks.
        const bool movi = in_movi || type == mktag('m', 'o', 'v', 'i');
        if (auto r = list(pos + 12, data_end, movi, out); !r) return r;
      } else if (tag == mktag('i', 'd', 'x', '1')) {
        out.idx1.push_back(c);
      } else if (tag == mktag('i', 'n', 'd', 'x')) {
        out.indx.push_back({strl_ - 1, c});
      } else if (in_movi && (tag & 0xff) >= '0' && (tag & 0xff) <= '9') {
        // '00dc' and '01wb' arrive here. An 'ix00' index chunk in the same list starts with a
        // letter and is left out, so the vector has packet chunks only and can be compared with
        // the packets one for one.
        out.stream_chunks.push_back(c);
      }
      pos = next;
    }
    return ::testing::AssertionSuccess();
  }

  const Bytes& f_;
  int strl_ = 0;
};

// Every 'idx1' entry and every OpenDML index entry must point at a chunk of
// the right tag and size; returns the chunk offsets they cover.
::testing::AssertionResult check_indexes(const Bytes& f, const Layout& l, std::set<int64_t>& idx1_cover,
                                         std::set<int64_t>& odml_cover) {
  for (const Chunk& ix : l.idx1) {
    // The offset base is inferred from the first entry, whose offset field is 8 bytes of chunk
    // header plus 8 bytes of entry past ix.pos. If it equals the header position of the first
    // stream chunk, offsets are absolute. Otherwise they count from the 'movi' type. With 'movi'
    // at 2000 and its first chunk at 2004, an absolute index starts with 2004 and a relative one
    // with 4. The relative case needs at least one 'movi' list.
    const int64_t first = l.stream_chunks.empty() ? 0 : l.stream_chunks.front().pos;
    const int64_t base = ix.size >= 16 && rd32(f, ix.pos + 16) == first ? 0 : l.movi.front();
    // Entries are 16 bytes: tag, flags, offset, size. A trailing part shorter than that is not
    // examined.
    for (uint32_t i = 0; i + 16 <= ix.size; i += 16) {
      const int64_t e = ix.pos + 8 + i;
      const int64_t at = base + rd32(f, e + 8);
      auto it = l.by_pos.find(at);
      // A 'rec ' entry names the list header.
      const uint32_t want = rd32(f, e) == mktag('r', 'e', 'c', ' ') ? mktag('L', 'I', 'S', 'T') : rd32(f, e);
      // Tag and size must both agree with the chunk at that exact offset. This is what shows that
      // a replacement of another length reached both the index size field and the offsets of the
      // chunks behind it.
      if (it == l.by_pos.end() || it->second.tag != want || it->second.size != rd32(f, e + 12))
        return ::testing::AssertionFailure() << "idx1 entry " << i / 16 << " points at " << at << " (no chunk "
                                             << fourcc_text(rd32(f, e)) << " of size " << rd32(f, e + 12) << ")";
      // A set, so two entries for the same chunk count once. Callers that compare the set's size
      // with a number of chunks thereby demand distinct targets.
      idx1_cover.insert(at);
    }
  }
  for (const auto& [stream, sup] : l.indx) {
    // Start of the super index data, behind the chunk header. Its 24-byte head is followed by
    // 16-byte entries that begin with a 64-bit file offset, so entry 1 is read at d + 40.
    const int64_t d = sup.pos + 8;
    if (f[d + 3] != 0) return ::testing::AssertionFailure() << "indx of stream " << stream << " is no super index";
    const uint32_t entries = rd32(f, d + 4);
    for (uint32_t i = 0; i < entries; ++i) {
      const int64_t e = d + 24 + 16 * i;
      const auto ix_pos = static_cast<int64_t>(rd64(f, e));
      auto it = l.by_pos.find(ix_pos);
      char want[5];
      // Stream 0 must lead to 'ix00' and stream 1 to 'ix01', so an entry that points at another
      // stream's index is an error even when a valid chunk sits there.
      std::snprintf(want, sizeof want, "ix%02d", stream);
      if (it == l.by_pos.end() || it->second.tag != mktag(want[0], want[1], want[2], want[3]))
        return ::testing::AssertionFailure() << "super index entry " << i << " of stream " << stream << " points at "
                                             << ix_pos << ", no " << want << " chunk there";
      const int64_t x = ix_pos + 8;
      const uint32_t chunk_id = rd32(f, x + 8);
      // Entries of an 'ix##' chunk store 32-bit distances from this 64-bit base. When data ahead
      // of the base changes length, the base has to move even if no single distance does.
      const auto base = static_cast<int64_t>(rd64(f, x + 12));
      for (uint32_t j = 0; j < rd32(f, x + 4); ++j) {
        // These offsets name the payload, while idx1 offsets name the chunk header, so 8 is
        // subtracted before the lookup and before the position is recorded. That makes both cover
        // sets comparable with Chunk::pos.
        const int64_t data = base + rd32(f, x + 24 + 8 * j);
        // The top bit is a flag and not part of the size, so it is masked off before the
        // comparison with the chunk header.
        const uint32_t size = rd32(f, x + 28 + 8 * j) & 0x7fffffff;
        auto c = l.by_pos.find(data - 8);
        if (c == l.by_pos.end() || c->second.tag != chunk_id || c->second.size != size)
          return ::testing::AssertionFailure() << want << " entry " << j << " points at data " << data << " (no chunk "
                                               << fourcc_text(chunk_id) << " of size " << size << ")";
        odml_cover.insert(data - 8);
      }
    }
  }
  return ::testing::AssertionSuccess();
}

// Size changes per video packet: longer and shorter, keeping and flipping the
// parity of the size.
constexpr int kDeltas[] = {+1, -1, +2, -3, +5, +4, 0, -2};

// `k` is the running number of the video packet. It selects the size change, wrapping after eight,
// and the fill byte for added space. Packet 3 with 300 bytes becomes 297 bytes with byte 148
// altered. The input must be at least three bytes long, because the largest cut is 3.
Bytes edited(const Bytes& old, int k) {
  const int delta = kDeltas[k % std::size(kDeltas)];
  Bytes b(old.begin(), old.end());
  b.resize(static_cast<size_t>(static_cast<int>(old.size()) + delta), static_cast<uint8_t>(0xA0 + k));
  // XOR with a nonzero value always changes the byte, so a packet whose delta is 0 still differs
  // from the original.
  if (!b.empty()) b[b.size() / 2] ^= 0x5A;  // new contents, not only a new length
  return b;
}

// Packets as ffprobe lists them ("stream,pos,size"), or nothing when ffprobe is
// not installed.
std::optional<std::vector<std::string>> ffprobe_packets(const std::string& path) {
  // A nonzero status means the shell did not find the program. The caller then logs a note and
  // skips the cross-check, so the tests do not depend on it being installed.
  if (std::system("command -v ffprobe >/dev/null 2>&1") != 0) return std::nullopt;
  const std::string cmd =
      "ffprobe -v error -show_entries packet=stream_index,pos,size -of csv=p=0 '" + path + "' 2>/dev/null";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return std::nullopt;
  std::vector<std::string> lines;
  char buf[256];
  while (std::fgets(buf, sizeof buf, p)) {
    int st = 0;
    long long size = 0, pos = 0;
    // The printed columns are stream, size, position, in spite of the order named in the command,
    // so size is scanned before pos and the line is rebuilt as "stream,pos,size". A line without
    // three numbers, such as one with no known position, is dropped.
    if (std::sscanf(buf, "%d,%lld,%lld", &st, &size, &pos) == 3)
      lines.push_back(std::to_string(st) + "," + std::to_string(pos) + "," + std::to_string(size));
  }
  pclose(p);
  return lines;
}

// Must give the same text form as ffprobe_packets, since the two lists are compared as strings.
std::vector<std::string> packet_lines(const std::vector<Pkt>& pkts) {
  std::vector<std::string> v;
  for (const auto& p : pkts)
    v.push_back(std::to_string(p.stream) + "," + std::to_string(p.pos) + "," + std::to_string(p.data.size()));
  return v;
}

// ---------------------------------------------------------------------------

class AviRewrite : public ::testing::TestWithParam<const char*> {};

TEST_P(AviRewrite, PacketsAreOneChunkEachAtTheirDataOffset) {
  const std::string in = fixture(GetParam());
  const Bytes f = read_file(in);
  Layout l;
  // The walker's chunk list is the independent reference here: the reader is compared with it and
  // not with its own output.
  ASSERT_TRUE(RiffWalker(f).walk(l));
  const ReadResult r = read_avi(in);
  ASSERT_GE(r.open_ret, 0);
  EXPECT_EQ(r.end_ret, kErrEOF);
  // Fatal on mismatch, because the loop indexes both vectors with the same counter.
  ASSERT_EQ(r.pkts.size(), l.stream_chunks.size());
  for (size_t i = 0; i < r.pkts.size(); ++i) {
    const Chunk& c = l.stream_chunks[i];
    EXPECT_EQ(r.pkts[i].pos, c.pos + 8);
    EXPECT_EQ(r.pkts[i].data.size(), c.size);
    // The two leading characters are a decimal stream number with the tens digit in the low byte:
    // '01wb' gives 0 * 10 + 1 = 1.
    EXPECT_EQ(r.pkts[i].stream, static_cast<int>(((c.tag & 0xff) - '0') * 10 + ((c.tag >> 8) & 0xff) - '0'));
    EXPECT_EQ(0, std::memcmp(r.pkts[i].data.data(), &f[c.pos + 8], c.size));
  }
  ASSERT_EQ(r.pars.size(), 2u);
  EXPECT_EQ(r.pars[0].codec_id, CodecID::MJPEG);
  EXPECT_EQ(r.pars[0].width, 64);
  EXPECT_EQ(r.pars[0].height, 48);
  EXPECT_EQ(r.pars[1].codec_id, CodecID::PCM_S16LE);
  EXPECT_EQ(r.pars[1].sample_rate, 8000);
  EXPECT_EQ(r.time_bases[0].num, 1);
  EXPECT_EQ(r.time_bases[0].den, 25);
  // Video timestamps count pictures; PCM timestamps count samples.
  int64_t v = 0, a = 0;
  for (const auto& p : r.pkts) {
    if (p.stream == 0) {
      EXPECT_EQ(p.dts, v++);
    }
    if (p.stream == 1) {
      // Two bytes make one sample in this mono 16-bit stream, so a 512-byte packet advances the
      // next expected timestamp by 256.
      EXPECT_EQ(p.dts, a);
      a += static_cast<int64_t>(p.data.size()) / 2;
    }
  }
}

TEST_P(AviRewrite, ReplicateAndExportLeaveTheFileAsItIs) {
  const std::string in = fixture(GetParam());
  const std::string out = temp_path(std::string("replicate_") + GetParam());
  // With no edit function no replacement is added, yet the output still goes through the whole
  // finalise, close and commit sequence.
  const ReadResult with = read_avi(in, out);
  ASSERT_GE(with.open_ret, 0);
  // Shows that the reader did register positions with the rewriter. Without this, the byte
  // comparison below would also pass for a plain copy that patches nothing.
  EXPECT_GT(with.fixups, 0u);
  EXPECT_EQ(read_file(out), read_file(in));
  // Without a rewriter (export and check runs) the same packets come out.
  const ReadResult without = read_avi(in);
  EXPECT_EQ(without.pkts, with.pkts);
}

TEST_P(AviRewrite, ChangedPacketLengthsKeepEverySizeAndIndexRight) {
  const std::string in = fixture(GetParam());
  const std::string out = temp_path(std::string("glitch_") + GetParam());
  std::vector<Bytes> expect_video;
  std::vector<Bytes> expect_audio;
  int flips = 0, keeps = 0;
  const ReadResult r = read_avi(in, out, [&](const Pkt& p, const ReadResult&) -> std::optional<Bytes> {
    // Audio stays untouched but is recorded, so the read-back can show that its bytes survived the
    // shifts caused by the video edits around it.
    if (p.stream != 0) {
      expect_audio.push_back(p.data);
      return std::nullopt;
    }
    // The size of `expect_video` before the push is the number of this video packet, which picks
    // its delta.
    Bytes b = edited(p.data, static_cast<int>(expect_video.size()));
    ((b.size() ^ p.data.size()) & 1 ? flips : keeps)++;
    expect_video.push_back(b);
    return b;
  });
  ASSERT_GE(r.open_ret, 0);
  // The flip and keep counts below depend on there being exactly five video packets.
  ASSERT_EQ(expect_video.size(), 5u);
  EXPECT_GE(flips, 2);  // both even to odd and odd to even happen in the fixtures
  EXPECT_GE(keeps, 1);

  const Bytes f = read_file(out);
  Layout l;
  ASSERT_TRUE(RiffWalker(f).walk(l));
  std::set<int64_t> idx1_cover, odml_cover;
  ASSERT_TRUE(check_indexes(f, l, idx1_cover, odml_cover));
  // Every chunk of the first 'movi' list is in the idx1; with OpenDML indexes
  // every stream chunk is in one of them.
  const int64_t first_movi_end = l.by_pos.at(l.movi.front() - 8).pos + 8 + l.by_pos.at(l.movi.front() - 8).size;
  for (const Chunk& c : l.stream_chunks) {
    // The idx1 is held only to the first 'movi' list. Chunks of a later RIFF lie beyond
    // `first_movi_end` and have to be found through the OpenDML indexes instead.
    if (!l.idx1.empty() && c.pos < first_movi_end) {
      EXPECT_TRUE(idx1_cover.count(c.pos)) << c.pos;
    }
    if (!l.indx.empty()) {
      EXPECT_TRUE(odml_cover.count(c.pos)) << c.pos;
    }
  }

  // The output is opened as a new file without a rewriter, so packets are found through the
  // patched sizes and indexes alone.
  const ReadResult back = read_avi(out);
  ASSERT_GE(back.open_ret, 0);
  std::vector<Bytes> got_video, got_audio;
  for (const auto& p : back.pkts) (p.stream == 0 ? got_video : got_audio).push_back(p.data);
  EXPECT_EQ(got_video, expect_video);
  EXPECT_EQ(got_audio, expect_audio);

  if (auto ff = ffprobe_packets(out))
    EXPECT_EQ(*ff, packet_lines(back.pkts));
  else
    GTEST_LOG_(INFO) << "ffprobe not installed; cross-check skipped";
}

// The suffix is cut at the dot because test names may hold only letters, digits and underscores:
// "mjpeg_pcm.avi" becomes "mjpeg_pcm".
INSTANTIATE_TEST_SUITE_P(Fixtures, AviRewrite, ::testing::Values("mjpeg_pcm.avi", "opendml.avi"), [](const auto& info) {
  std::string n = info.param;
  return n.substr(0, n.find('.'));
});

// Packets that shrink before the later RIFF chunk ("AVIX") of an OpenDML
// file move its 'ix##' base offset down; the entries stay relative to it.
TEST(AviRewriteOpenDml, PacketsShrinkingBeforeALaterRiff) {
  const std::string in = fixture("opendml.avi");
  const std::string out = temp_path("odml_shrink.avi");
  std::vector<Bytes> expect;
  const ReadResult r = read_avi(in, out, [&](const Pkt& p, const ReadResult&) -> std::optional<Bytes> {
    if (p.stream != 0) return std::nullopt;
    // Packets lose 40 and 41 bytes in turn, so sizes shrink with the parity kept and with it
    // flipped. Each video packet must have at least 41 bytes for the end iterator to stay in
    // range.
    Bytes b(p.data.begin(), p.data.end() - 40 - static_cast<std::ptrdiff_t>(expect.size() % 2));
    expect.push_back(b);
    return b;
  });
  ASSERT_GE(r.open_ret, 0);
  const Bytes f = read_file(out);
  Layout l;
  ASSERT_TRUE(RiffWalker(f).walk(l));
  // Makes sure the file does have a second RIFF with its own 'movi' list; otherwise the moved base
  // offset would not be exercised.
  ASSERT_EQ(l.movi.size(), 2u);
  std::set<int64_t> idx1_cover, odml_cover;
  ASSERT_TRUE(check_indexes(f, l, idx1_cover, odml_cover));
  // Equal counts mean that the OpenDML indexes reach the chunks of both lists and not just those
  // of the first.
  EXPECT_EQ(odml_cover.size(), l.stream_chunks.size());
  std::vector<Bytes> got;
  for (const auto& p : read_avi(out).pkts)
    if (p.stream == 0) got.push_back(p.data);
  EXPECT_EQ(got, expect);
}

// A file without any index still gets the size fields and pad bytes of the
// chunks it reads patched.
TEST(AviRewriteNoIndex, ChunkSizesFollowTheReplacements) {
  Bytes f = read_file(fixture("mjpeg_pcm.avi"));
  const size_t idx1 = find_tag(f, "idx1");
  ASSERT_NE(idx1, std::string::npos);
  f.resize(idx1);
  // Cutting the index off leaves the old RIFF size pointing past the end. The size excludes its
  // own 8-byte header, hence the subtraction.
  wr32(f, 4, static_cast<uint32_t>(f.size() - 8));
  const std::string in = temp_path("noindex.avi");
  const std::string out = temp_path("noindex_out.avi");
  write_file(in, f);
  std::vector<Bytes> expect;
  const ReadResult r = read_avi(in, out, [&](const Pkt& p, const ReadResult&) -> std::optional<Bytes> {
    if (p.stream != 0) return std::nullopt;
    expect.push_back(edited(p.data, static_cast<int>(expect.size())));
    return expect.back();
  });
  ASSERT_GE(r.open_ret, 0);
  const Bytes g = read_file(out);
  Layout l;
  // With no index left to check, this walk is the test of sizes and pad bytes: one stale size
  // would put the next header in the wrong place.
  ASSERT_TRUE(RiffWalker(g).walk(l));
  std::vector<Bytes> got;
  for (const auto& p : read_avi(out).pkts)
    if (p.stream == 0) got.push_back(p.data);
  EXPECT_EQ(got, expect);
}

// ---------------------------------------------------------------------------
// Probing and header checks.

struct ProbeCase {
  const char* name;
  // Built with an explicit length, since the size field holds zero bytes that would end an
  // ordinary C string.
  std::string head;  // bytes 0..11
  int score;
};

class AviProbe : public ::testing::TestWithParam<ProbeCase> {};

TEST_P(AviProbe, ScoresTheSignatures) {
  const InputFormat* avi = nullptr;
  // The format is looked up by name in the registry, so the test also fails when it is not
  // registered.
  for (const InputFormat* f : all_input_formats())
    if (std::string(f->name) == "avi") avi = f;
  ASSERT_NE(avi, nullptr);
  EXPECT_STREQ(avi->long_name, "AVI (Audio Video Interleaved)");
  EXPECT_EQ(avi->flags, kFormatGlitch);
  EXPECT_STREQ(avi->extensions, "avi");
  Bytes buf(GetParam().head.begin(), GetParam().head.end());
  // The length is taken before the padding is added. The probe is told the true size, while the
  // zero bytes behind it remain readable. In the "short" case that size is 10, two bytes less than
  // a full signature.
  const int size = static_cast<int>(buf.size());
  buf.resize(buf.size() + kProbePadding, 0);
  // The name carries no "avi" extension, so a score of 100 has to come from the bytes.
  const ProbeData pd{"x.bin", buf.data(), size, nullptr};
  EXPECT_EQ(avi->read_probe(pd), GetParam().score);
}

// The negative cases fix the limits: the signature is case-sensitive, "ON2f" counts only behind
// "ON2 " and not behind "RIFF", and another RIFF form such as "WAVE" scores 0.
INSTANTIATE_TEST_SUITE_P(Signatures, AviProbe,
                         ::testing::Values(ProbeCase{"avi", std::string("RIFF\x10\0\0\0AVI ", 12), 100},
                                           ProbeCase{"avix", std::string("RIFF\x10\0\0\0AVIX", 12), 100},
                                           ProbeCase{"broken_muxer", std::string("RIFF\x10\0\0\0AVI\x19", 12), 100},
                                           ProbeCase{"on2", std::string("ON2 \x10\0\0\0ON2f", 12), 100},
                                           ProbeCase{"amv", std::string("RIFF\x10\0\0\0AMV ", 12), 100},
                                           ProbeCase{"wave", std::string("RIFF\x10\0\0\0WAVE", 12), 0},
                                           ProbeCase{"lowercase", std::string("riff\x10\0\0\0avi ", 12), 0},
                                           ProbeCase{"on2_riff", std::string("RIFF\x10\0\0\0ON2f", 12), 0},
                                           ProbeCase{"short", std::string("RIFF\x10\0\0\0AV", 10), 0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(AviHeader, BrokenMuxerSignatureIsAcceptedWithANote) {
  Bytes f = read_file(fixture("mjpeg_pcm.avi"));
  // Byte 11 is the fourth character of the form type, so "AVI " becomes "AVI\x19".
  f[11] = 0x19;
  const std::string in = temp_path("broken_muxer.avi");
  write_file(in, f);
  LogCapture log;
  const ReadResult r = read_avi(in);
  EXPECT_GE(r.open_ret, 0);
  // The same seven packets as in the intact fixture: five of video and two of audio.
  EXPECT_EQ(r.pkts.size(), 7u);
  EXPECT_NE(log.all().find("This file has been generated by a totally broken muxer.\n"), std::string::npos);
}

TEST(AviHeader, OversizedUnknownHeaderChunkEndsTheWalk) {
  Bytes f = read_file(fixture("mjpeg_pcm.avi"));
  // The video stream's reserved index space becomes an unknown 2 MB chunk: the
  // walk stops there, so stream 1 is never declared and its chunks are foreign.
  const size_t junk = find_tag(f, "JUNK", find_tag(f, "strl"));
  ASSERT_NE(junk, std::string::npos);
  std::memcpy(&f[junk], "ABCD", 4);
  // Only the tag and size are altered and the file keeps its length, so the declared size is one
  // the header walk has to judge, not data that is really there.
  wr32(f, junk + 4, 2000000);
  const std::string in = temp_path("unknown_tag.avi");
  write_file(in, f);
  LogCapture log;
  const ReadResult r = read_avi(in);
  ASSERT_GE(r.open_ret, 0);
  EXPECT_NE(log.all().find("Something went wrong during header parsing, tag ABCD has size 2000000, I will ignore it "
                           "and try to continue anyway.\n"),
            std::string::npos);
  EXPECT_NE(log.all().find("Skipping foreign stream 1 packet\n"), std::string::npos);
  const ReadResult good = read_avi(fixture("mjpeg_pcm.avi"));
  std::vector<int64_t> want, got;
  for (const auto& p : good.pkts)
    if (p.stream == 0) want.push_back(p.pos);
  // Packets of all streams are collected here, while `want` has only stream 0. A packet delivered
  // for the undeclared stream would therefore make the comparison fail.
  for (const auto& p : r.pkts) got.push_back(p.pos);
  EXPECT_EQ(got, want);
}

TEST(AviHeader, MustUseIndexWithoutIndexReadsInFileOrder) {
  Bytes f = read_file(fixture("mjpeg_pcm.avi"));
  f.resize(find_tag(f, "idx1"));
  wr32(f, 4, static_cast<uint32_t>(f.size() - 8));
  const size_t avih = find_tag(f, "avih");
  // The flags field lies 12 bytes into the 'avih' data. The bit is OR-ed in so the flags already
  // set are kept.
  wr32(f, avih + 8 + 12, rd32(f, avih + 8 + 12) | 0x20);  // AVIF_MUSTUSEINDEX
  const std::string in = temp_path("must_use_index.avi");
  write_file(in, f);
  LogCapture log;
  const ReadResult r = read_avi(in);
  ASSERT_GE(r.open_ret, 0);
  EXPECT_NE(log.all().find("Non-interleaved AVI without index, switching to interleaved\n"), std::string::npos);
  EXPECT_EQ(r.pkts.size(), 7u);
}

// Codec selection from the bitmap header's compression code and the stream
// header's handler.
struct CodeCase {
  const char* name;
  // Both codes must have four characters: the test copies exactly four bytes of each into the
  // header, spaces included, as in "DVR ".
  const char* compression;
  const char* handler;
  CodecID id;
  const char* tag;  // codec tag the stream keeps
  bool mov_warning;
};

class AviVideoCode : public ::testing::TestWithParam<CodeCase> {};

TEST_P(AviVideoCode, SelectsTheCodec) {
  const CodeCase& c = GetParam();
  Bytes f = read_file(fixture("mjpeg_pcm.avi"));
  // The first 'strh' and 'strf' in the file belong to the video stream, which is stream 0. The
  // handler is 4 bytes into the 'strh' data and the compression code 16 bytes into the 'strf'
  // data; the further 8 skips the chunk header.
  const size_t strh = find_tag(f, "strh");
  const size_t strf = find_tag(f, "strf");
  std::memcpy(&f[strh + 12], c.handler, 4);
  std::memcpy(&f[strf + 8 + 16], c.compression, 4);
  const std::string in = temp_path(std::string("code_") + c.name + ".avi");
  write_file(in, f);
  LogCapture log;
  const ReadResult r = read_avi(in);
  ASSERT_GE(r.open_ret, 0);
  EXPECT_EQ(r.pars[0].codec_id, c.id);
  EXPECT_EQ(r.pars[0].codec_tag, mktag(c.tag[0], c.tag[1], c.tag[2], c.tag[3]));
  const std::string warning = std::string("mov tag found in avi (fourcc ") + c.compression + ")\n";
  // Compared as two booleans, so a warning that appears where none is expected fails as well as
  // one that is absent.
  EXPECT_EQ(log.all().find(warning) != std::string::npos, c.mov_warning);
  EXPECT_NE(log.all().find(std::string("video: tag=") + c.compression + " size=0x28\n"), std::string::npos);
}

// The handler does not win in general: "AVI1" with handler "MJPG" keeps the tag AVI1, whereas
// "FMP4" with handler "XVID" takes XVID. An unknown code still opens and keeps its tag, with
// CodecID::None.
INSTANTIATE_TEST_SUITE_P(Codes, AviVideoCode,
                         ::testing::Values(CodeCase{"mjpg", "MJPG", "MJPG", CodecID::MJPEG, "MJPG", false},
                                           CodeCase{"lower_case", "mjpg", "mjpg", CodecID::MJPEG, "mjpg", false},
                                           CodeCase{"avi1", "AVI1", "MJPG", CodecID::MJPEG, "AVI1", false},
                                           CodeCase{"xvid_handler", "FMP4", "XVID", CodecID::MPEG4, "XVID", false},
                                           CodeCase{"divx", "DIVX", "divx", CodecID::MPEG4, "DIVX", false},
                                           CodeCase{"h263", "H263", "H263", CodecID::H263, "H263", false},
                                           CodeCase{"mpg1", "mpg1", "mpg1", CodecID::MPEG1VIDEO, "mpg1", false},
                                           CodeCase{"mpg2", "mpg2", "mpg2", CodecID::MPEG2VIDEO, "mpg2", false},
                                           CodeCase{"dvr", "DVR ", "DVR ", CodecID::MPEG2VIDEO, "DVR ", false},
                                           CodeCase{"mjls", "MJLS", "MJLS", CodecID::JPEGLS, "MJLS", false},
                                           CodeCase{"div3", "DIV3", "DIV3", CodecID::MSMPEG4V3, "DIV3", false},
                                           CodeCase{"mov_s263", "s263", "s263", CodecID::H263, "s263", true},
                                           CodeCase{"mov_hvc1", "hvc1", "hvc1", CodecID::HEVC, "hvc1", true},
                                           CodeCase{"unknown", "QQQQ", "QQQQ", CodecID::None, "QQQQ", false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(AviCodeTables, NumericCodesAndWaveTags) {
  EXPECT_EQ(codec_id_from_tag(avi_video_tags(), 0x00000004), CodecID::MPEG4);
  EXPECT_EQ(codec_id_from_tag(avi_video_tags(), 0x10000004), CodecID::MPEG4);
  EXPECT_EQ(codec_id_from_tag(avi_video_tags(), 0x10000001), CodecID::MPEG1VIDEO);
  EXPECT_EQ(codec_id_from_tag(avi_video_tags(), 0x10000002), CodecID::MPEG2VIDEO);
  EXPECT_EQ(codec_id_from_tag(avi_video_tags(), mktag('M', 'P', 'E', 'G')), CodecID::MPEG2VIDEO);
  EXPECT_EQ(codec_id_from_tag(avi_video_tags(), mktag('d', 'm', 'b', '1')), CodecID::MJPEG);
  // Characters that cannot be printed are shown as decimal numbers in brackets, starting with the
  // low byte.
  EXPECT_EQ(fourcc_text(1), "[1][0][0][0]");
  // For tags 1 and 3 the sample width decides the codec: tag 1 gives PCM_U8 at 8 bits but
  // PCM_S16LE at 16. The compressed formats from 0x50 on are looked up with a width of 0, and an
  // unknown tag must give None.
  const struct {
    unsigned tag;
    int bits;
    CodecID id;
  } wave[] = {{1, 8, CodecID::PCM_U8},           {1, 16, CodecID::PCM_S16LE}, {1, 24, CodecID::PCM_S24LE},
              {1, 32, CodecID::PCM_S32LE},       {3, 32, CodecID::PCM_F32LE}, {3, 64, CodecID::PCM_F64LE},
              {6, 8, CodecID::PCM_ALAW},         {7, 8, CodecID::PCM_MULAW},  {2, 4, CodecID::ADPCM_MS},
              {0x11, 4, CodecID::ADPCM_IMA_WAV}, {0x50, 0, CodecID::MP2},     {0x55, 0, CodecID::MP3},
              {0x2000, 0, CodecID::AC3},         {0x2001, 0, CodecID::DTS},   {0xFF, 0, CodecID::AAC},
              {0x1610, 0, CodecID::AAC},         {0x161, 0, CodecID::WMAV2},  {0x1234, 0, CodecID::None}};
  for (const auto& w : wave) EXPECT_EQ(wav_codec_id(w.tag, w.bits), w.id) << std::hex << w.tag << " " << w.bits;
}

// ---------------------------------------------------------------------------
// Non-interleaved files: built from the fixture's header, with the video frame
// duration stretched to 10 s where the streams should drift far apart.

Bytes build_avi(const std::vector<std::pair<std::string, Bytes>>& chunks, uint32_t scale, bool rec,
                bool absolute = false) {
  // Takes the fixture's header as it is up to the LIST header in front of 'movi', then appends its
  // own chunks and index. The header therefore goes on declaring MJPEG video and 8000 Hz PCM,
  // whatever bytes the chunks hold. Sizes are written as zero first and patched once the data
  // behind them is complete.
  const Bytes src = read_file(fixture("mjpeg_pcm.avi"));
  const size_t movi = find_tag(src, "movi");
  Bytes hdr(src.begin(), src.begin() + static_cast<std::ptrdiff_t>(movi - 8));  // RIFF header and hdrl
  const size_t strh = find_tag(hdr, "strh");
  // A scale of 1 gives 0.04 s per picture and 250 gives 10 s.
  wr32(hdr, strh + 8 + 20, scale);  // picture duration scale / 25 s
  wr32(hdr, strh + 8 + 24, 25);
  Bytes f = hdr;
  const size_t list = f.size();
  f.insert(f.end(), {'L', 'I', 'S', 'T', 0, 0, 0, 0, 'm', 'o', 'v', 'i'});
  Bytes idx;
  auto add_entry = [&](const char* tag, uint32_t flags, size_t pos, size_t size) {
    const size_t e = idx.size();
    idx.resize(e + 16);
    std::memcpy(&idx[e], tag, 4);
    wr32(idx, e + 4, flags);
    // Relative offsets count from the 'movi' type at list + 8, so a chunk that directly follows it
    // gets 4. Absolute ones are the file position itself.
    wr32(idx, e + 8, static_cast<uint32_t>(absolute ? pos : pos - (list + 8)));
    wr32(idx, e + 12, static_cast<uint32_t>(size));
  };
  for (const auto& [tag, data] : chunks) {
    // With `rec`, every chunk sits in a 'rec ' list of its own.
    const size_t rec_pos = f.size();
    if (rec) f.insert(f.end(), {'L', 'I', 'S', 'T', 0, 0, 0, 0, 'r', 'e', 'c', ' '});
    const size_t pos = f.size();
    f.insert(f.end(), tag.begin(), tag.end());
    f.resize(f.size() + 4);
    wr32(f, pos + 4, static_cast<uint32_t>(data.size()));
    f.insert(f.end(), data.begin(), data.end());
    // The pad byte goes into the file but not into the chunk's size. It does count for the
    // enclosing lists, whose sizes are taken from the file length.
    if (data.size() & 1) f.push_back(0);
    if (rec) {
      // Covers the 'rec ' type, the chunk header, the data and any pad byte: 4 + 8 + 100 = 112 for
      // a 100-byte payload.
      wr32(f, rec_pos + 4, static_cast<uint32_t>(f.size() - rec_pos - 8));
      // The list gets an entry of its own ahead of its chunk's entry, so a `rec` file has two idx1
      // entries per chunk. AviNonInterleaved counts on that.
      add_entry("rec ", 0x01, rec_pos, f.size() - rec_pos - 8);  // AVIIF_LIST
    }
    add_entry(tag.c_str(), 0x10, pos, data.size());
  }
  wr32(f, list + 4, static_cast<uint32_t>(f.size() - list - 8));
  const size_t ix = f.size();
  f.insert(f.end(), {'i', 'd', 'x', '1', 0, 0, 0, 0});
  wr32(f, ix + 4, static_cast<uint32_t>(idx.size()));
  f.insert(f.end(), idx.begin(), idx.end());
  // Patched last, because the outer size has to include the index.
  wr32(f, 4, static_cast<uint32_t>(f.size() - 8));
  return f;
}

struct NiCase {
  const char* name;
  uint32_t scale;     // video strh dwScale over dwRate 25
  bool rec;           // chunks in 'rec ' lists
  const char* order;  // 'v' video chunk, 'a' audio chunk, in file order
  // An empty string means that the log is not checked.
  const char* message;
  const char* read_order;
};

class AviNonInterleaved : public ::testing::TestWithParam<NiCase> {};

TEST_P(AviNonInterleaved, ReadsInTimeOrder) {
  std::vector<std::pair<std::string, Bytes>> chunks;
  int v = 0, a = 0;
  for (const char* c = GetParam().order; *c; ++c) {
    // Sizes 100, 101, 102 and so on alternate in parity, so the files have padded and unpadded
    // video chunks. The fill byte is the chunk's number.
    if (*c == 'v') chunks.push_back({"00dc", Bytes(100 + v, static_cast<uint8_t>(v))}), ++v;
    if (*c == 'a') chunks.push_back({"01wb", Bytes(512, static_cast<uint8_t>(0x80 + a))}), ++a;
  }
  const std::string in = temp_path(std::string("ni_") + GetParam().name + ".avi");
  const std::string out = temp_path(std::string("ni_out_") + GetParam().name + ".avi");
  write_file(in, build_avi(chunks, GetParam().scale, GetParam().rec));
  LogCapture log;
  const ReadResult r = read_avi(in, out, [](const Pkt& p, const ReadResult&) -> std::optional<Bytes> {
    if (p.stream != 0) return std::nullopt;
    // Even sizes grow by 3 and odd ones by 2, so each new size is odd: 100 becomes 103 and 101
    // also becomes 103. Each video chunk in the output thus needs a pad byte, whether or not it
    // had one before.
    return Bytes(p.data.size() + (p.data.size() & 1 ? 2 : 3), 0x11);
  });
  ASSERT_GE(r.open_ret, 0);
  if (*GetParam().message) {
    EXPECT_NE(log.all().find(GetParam().message), std::string::npos) << log.all();
  }
  std::string order;
  for (const auto& p : r.pkts) order += p.stream == 0 ? 'v' : 'a';
  EXPECT_EQ(order, GetParam().read_order);
  // Index order or file order, the output stays well-formed.
  const Bytes g = read_file(out);
  Layout l;
  ASSERT_TRUE(RiffWalker(g).walk(l));
  std::set<int64_t> c1, c2;
  EXPECT_TRUE(check_indexes(g, l, c1, c2));
  // The covered positions are distinct, so this counts the chunks plus, with `rec`, the list
  // around each of them.
  EXPECT_EQ(c1.size(), chunks.size() * (GetParam().rec ? 2 : 1));
}

// An audio chunk of 512 bytes lasts 256 / 8000 s = 32 ms. At scale 250 the second picture is due
// at 10 s, so after the first picture all four audio chunks, 128 ms together, come before it:
// "vaaaavvv". At scale 1 the order in the file is kept.
INSTANTIATE_TEST_SUITE_P(
    Orders, AviNonInterleaved,
    ::testing::Values(NiCase{"interleaved", 1, false, "vavvva", "", "vavvva"},
                      NiCase{"separate", 250, false, "vvvvaaaa", "non-interleaved AVI\n", "vaaaavvv"},
                      NiCase{"separate_rec", 250, true, "vvvvaaaa", "non-interleaved AVI\n", "vaaaavvv"},
                      NiCase{"interleaved_rec", 1, true, "vavvva", "", "vavvva"},
                      NiCase{"poor", 250, false, "vavvvaaa", "Switching to NI mode, due to poor interleaving\n",
                             "vaaaavvv"}),
    [](const auto& info) { return std::string(info.param.name); });

// An idx1 with absolute offsets (some writers) is read and patched as well.
TEST(AviIdx1, AbsoluteOffsets) {
  std::vector<std::pair<std::string, Bytes>> chunks;
  for (int k = 0; k < 6; ++k)
    chunks.push_back({k % 2 ? "01wb" : "00dc", Bytes(static_cast<size_t>(200 + k), static_cast<uint8_t>(k))});
  const std::string in = temp_path("absolute.avi");
  const std::string out = temp_path("absolute_out.avi");
  const Bytes f = build_avi(chunks, 1, false, true);
  write_file(in, f);
  Layout l;
  ASSERT_TRUE(RiffWalker(f).walk(l));
  // Both streams are edited and each packet grows by one byte, so each chunk changes parity and
  // the offsets behind it move.
  const ReadResult r = read_avi(
      in, out, [](const Pkt& p, const ReadResult&) -> std::optional<Bytes> { return Bytes(p.data.size() + 1, 0x22); });
  ASSERT_GE(r.open_ret, 0);
  ASSERT_EQ(r.pkts.size(), chunks.size());
  // Positions are checked against the layout of the input, since the reader reports offsets in the
  // file it reads and not in the output.
  for (size_t k = 0; k < chunks.size(); ++k) EXPECT_EQ(r.pkts[k].pos, l.stream_chunks[k].pos + 8);
  const Bytes g = read_file(out);
  Layout lg;
  ASSERT_TRUE(RiffWalker(g).walk(lg));
  std::set<int64_t> c1, c2;
  EXPECT_TRUE(check_indexes(g, lg, c1, c2));
  EXPECT_EQ(c1.size(), chunks.size());
  EXPECT_EQ(rd32(g, lg.idx1.front().pos + 8 + 8), lg.stream_chunks.front().pos);  // still absolute
}

// An idx1 that leads with an entry the reader skips (a palette change; an
// entry naming a stream the header does not declare) while that entry's
// chunk opens 'movi': the offset base still comes out right, so the sizes
// and offsets patched for the other entries are those of their own chunks.
struct LeadCase {
  const char* name;
  // May differ from `lead_entry`. In the "undeclared" case a '00pc' chunk is indexed as '07dc'.
  const char* lead_chunk;  // tag of the chunk that opens 'movi'
  const char* lead_entry;  // tag its idx1 entry gives
};
class AviIdx1Lead : public ::testing::TestWithParam<LeadCase> {};

TEST_P(AviIdx1Lead, SkippedFirstEntryKeepsTheOffsetBase) {
  const LeadCase& c = GetParam();
  // Six bytes, well below the 300 that the other chunks start from, so a size test is enough to
  // tell this chunk apart later.
  std::vector<std::pair<std::string, Bytes>> chunks = {{c.lead_chunk, Bytes(6, 0x01)}};
  for (int k = 0; k < 6; ++k)
    chunks.push_back({k % 2 ? "01wb" : "00dc", Bytes(static_cast<size_t>(300 + 7 * k), static_cast<uint8_t>(k))});
  Bytes f = build_avi(chunks, 1, false);
  const size_t ix = find_tag(f, "idx1");
  ASSERT_NE(ix, std::string::npos);
  // Overwrites the tag of the first entry, directly behind the idx1 header. The entry's offset and
  // size still describe the leading chunk.
  std::memcpy(&f[ix + 8], c.lead_entry, 4);
  const std::string in = temp_path(std::string("lead_") + c.name + ".avi");
  const std::string out = temp_path(std::string("lead_") + c.name + "_out.avi");
  write_file(in, f);
  std::vector<Bytes> expect;
  const ReadResult r = read_avi(in, out, [&](const Pkt& p, const ReadResult&) -> std::optional<Bytes> {
    // Leaves the leading chunk alone should it be delivered as a stream 0 packet.
    if (p.stream != 0 || p.data.size() < 300) return std::nullopt;
    expect.push_back(edited(p.data, static_cast<int>(expect.size())));
    return expect.back();
  });
  ASSERT_GE(r.open_ret, 0);
  // Video sizes are 300, 314 and 328. With deltas +1, -1 and +2 they become 301, 313 and 330, all
  // still at least 300, so the same filter works on the output.
  ASSERT_EQ(expect.size(), 3u);
  const Bytes g = read_file(out);
  Layout l;
  ASSERT_TRUE(RiffWalker(g).walk(l));
  // Entry 0 is left as it is; every other entry names its chunk.
  ASSERT_EQ(l.idx1.size(), 1u);
  // A copy in which entry 0 is given its chunk's real tag. check_indexes demands matching tags, so
  // without this the "undeclared" case would fail at the entry that is meant to stay as it was.
  Bytes rest = g;
  const int64_t e0 = l.idx1.front().pos + 8;
  std::memcpy(&rest[static_cast<size_t>(e0)], c.lead_chunk, 4);
  Layout lr;
  ASSERT_TRUE(RiffWalker(rest).walk(lr));
  std::set<int64_t> c1, c2;
  EXPECT_TRUE(check_indexes(rest, lr, c1, c2));
  // Seven positions: the leading chunk and the six others.
  EXPECT_EQ(c1.size(), chunks.size());
  std::vector<Bytes> got;
  for (const auto& p : read_avi(out).pkts)
    if (p.stream == 0 && p.data.size() >= 300) got.push_back(p.data);
  EXPECT_EQ(got, expect);
}

INSTANTIATE_TEST_SUITE_P(Cases, AviIdx1Lead,
                         ::testing::Values(LeadCase{"palette", "00pc", "00pc"}, LeadCase{"undeclared", "00pc", "07dc"}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Broken input: every cut, bytes overwritten, sizes past the end. Opening
// either fails cleanly or yields packets inside the file; replicating a file
// that opens reproduces it.

void expect_sane(const std::string& name, const Bytes& f) {
  const std::string in = temp_path(name + ".avi");
  const std::string out = temp_path(name + "_out.avi");
  write_file(in, f);
  // Holds the log for the length of the call, since broken inputs can produce many messages.
  LogCapture quiet;
  const ReadResult r = read_avi(in, out);
  // A refused file is an accepted result, so the checks below apply only to files that open.
  if (r.open_ret < 0) return;
  // Also fails when the packet limit in read_avi ends the loop, so a reader stuck on a broken file
  // is noticed.
  EXPECT_EQ(r.end_ret, kErrEOF) << name;
  for (const auto& p : r.pkts) {
    EXPECT_GE(p.pos, 0) << name;
    // `pos` is the payload offset, so a packet may end exactly at the end of the file but not
    // beyond it.
    EXPECT_LE(p.pos + static_cast<int64_t>(p.data.size()), static_cast<int64_t>(f.size())) << name;
  }
  const Bytes g = read_file(out);
  if (g != f) {
    size_t i = 0;
    while (i < g.size() && i < f.size() && g[i] == f[i]) ++i;
    // Non-fatal, so the calling loop goes on with its remaining inputs.
    ADD_FAILURE() << name << ": replicate differs from byte " << i << " (sizes " << g.size() << ", " << f.size() << ")";
    // Setting AVI_KEEP saves the failing input outside the directory that is removed at exit. The
    // name is fixed, so a later failure overwrites an earlier one.
    if (std::getenv("AVI_KEEP")) write_file(::testing::TempDir() + "zarvo_avi_failed.avi", f);
  }
}

TEST(AviBroken, CutsAnywhere) {
  for (const char* name : {"mjpeg_pcm.avi", "opendml.avi"}) {
    const Bytes f = read_file(fixture(name));
    // Starts with an empty file. The step is odd, so the cuts fall at even and odd offsets and at
    // differing places within four-byte fields.
    for (size_t n = 0; n < f.size(); n += 61)
      expect_sane("cut", Bytes(f.begin(), f.begin() + static_cast<std::ptrdiff_t>(n)));
  }
}

TEST(AviBroken, SizeFieldsAndNoise) {
  for (const char* name : {"mjpeg_pcm.avi", "opendml.avi"}) {
    const Bytes f = read_file(fixture(name));
    Layout l;
    ASSERT_TRUE(RiffWalker(f).walk(l));
    // Covers lists, header chunks, stream chunks and indexes alike, though not the outer RIFF
    // headers, which the walker does not record.
    for (const auto& [pos, c] : l.by_pos) {
      // For a chunk of 100 bytes this tries 0, 1, 1100, 51 and two huge values, one just below the
      // signed 32-bit limit and one at the unsigned maximum.
      for (uint32_t v : {0u, 1u, c.size + 1000, c.size / 2 + 1, 0x7FFFFFF0u, 0xFFFFFFFFu}) {
        // A new copy for each value, so one field is wrong at a time.
        Bytes g = f;
        wr32(g, static_cast<size_t>(pos) + 4, v);
        expect_sane(std::string("size_") + name + "_" + std::to_string(pos) + "_" + std::to_string(v), g);
      }
    }
    // OpenDML base offsets and super index offsets past the end.
    for (size_t at = find_tag(f, "ix0"); at != std::string::npos; at = find_tag(f, "ix0", at + 4)) {
      Bytes g = f;
      wr32(g, at + 8 + 12, 0x00100000);
      wr32(g, at + 8 + 16, 0x00100000);
      expect_sane("base", g);
    }
    // A fixed seed makes the same bytes change on each run, so a failure can be repeated. It
    // carries over between the 150 rounds, which therefore differ from one another.
    uint32_t seed = 12345;
    for (int k = 0; k < 150; ++k) {
      Bytes g = f;
      for (int j = 0; j < 8; ++j) {
        seed = seed * 1103515245 + 12345;
        // Position and value come from different shifts of the same number. The modulo keeps the
        // position in range, and two of the eight writes may hit the same byte.
        g[(seed >> 8) % g.size()] = static_cast<uint8_t>(seed >> 24);
      }
      expect_sane("noise", g);
    }
  }
  expect_sane("empty", {});
  Bytes noise(4096);
  // A fixed formula and not a random source, so this input too is the same on each run.
  for (size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<uint8_t>(i * 2654435761u >> 13);
  expect_sane("noise_only", noise);
}

TEST(AviBroken, NestedSuperIndexesAreRefused) {
  // A super index whose entry points back at its own chunk.
  Bytes f = read_file(fixture("opendml.avi"));
  const size_t indx = find_tag(f, "indx");
  ASSERT_NE(indx, std::string::npos);
  // The first entry begins 24 bytes into the data with a 64-bit offset, low half here and high
  // half below. Pointing it at the 'indx' header makes following the entry lead back to the same
  // super index, which would not end without a depth limit.
  wr32(f, indx + 8 + 24, static_cast<uint32_t>(indx));
  wr32(f, indx + 8 + 28, 0);
  const std::string in = temp_path("nested.avi");
  write_file(in, f);
  LogCapture log;
  const ReadResult r = read_avi(in);
  EXPECT_NE(log.all().find("Too deeply nested ODML indexes\n"), std::string::npos);
  // The bad index is reported, but the file still opens.
  EXPECT_GE(r.open_ret, 0);
}

TEST(AviBroken, BaseOffsetPastTheEnd) {
  // A 64-bit base whose halves are equal is cut to 32 bits; others are refused.
  Bytes f = read_file(fixture("opendml.avi"));
  const size_t ix = find_tag(f, "ix00");
  ASSERT_NE(ix, std::string::npos);
  const uint32_t base = rd32(f, ix + 8 + 12);
  // The base's low half is at 12 and its high half at 16 in the index data. Copying the low half
  // up turns a base of 0x800 into 0x0000080000000800, far beyond the end of the file.
  wr32(f, ix + 8 + 16, base);
  const std::string in = temp_path("base_halves.avi");
  write_file(in, f);
  LogCapture log;
  const ReadResult r = read_avi(in);
  ASSERT_GE(r.open_ret, 0);
  EXPECT_NE(log.all().find("ODML index invalid\n"), std::string::npos);
  // No packet is lost in spite of the altered base.
  EXPECT_EQ(r.pkts.size(), 7u);
}

}  // namespace
}  // namespace zarvo
