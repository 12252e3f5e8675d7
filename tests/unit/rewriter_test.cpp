// Output rewriter: replacements, alignment records and fixups.
#include "container/rewriter.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>

#include "container/format.h"
#include "container_test_util.h"
#include "log_capture.h"
#include "util/error.h"

namespace zarvo {
namespace {

using testing_support::LogCapture;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;
using Bytes = std::vector<uint8_t>;

Bytes pattern(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(0x40 + i * 7);
  return b;
}

void put_le32(Bytes& b, size_t at, uint32_t v) {
  for (int k = 0; k < 4; ++k) b[at + k] = static_cast<uint8_t>(v >> (8 * k));
}
void put_le64(Bytes& b, size_t at, uint64_t v) {
  for (int k = 0; k < 8; ++k) b[at + k] = static_cast<uint8_t>(v >> (8 * k));
}
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes r;
  for (const Bytes& p : parts) r.insert(r.end(), p.begin(), p.end());
  return r;
}
Bytes slice(const Bytes& b, size_t from, size_t to) { return Bytes(b.begin() + from, b.begin() + to); }

struct RewriteCase {
  const char* name;
  std::function<Bytes()> input;
  std::function<void(Rewriter*, const Bytes& in)> records;
  std::function<Bytes(const Bytes& in)> expected;
};

// Runs the rewriter over `in` with the records and returns the output.
Bytes rewrite(const Bytes& in, const std::function<void(Rewriter*, const Bytes&)>& records) {
  TempDir dir;
  write_file(dir.file("in"), in);
  InputContext ctx;
  EXPECT_EQ(ByteIO::open(ctx.pb, dir.file("in"), kIoRead), 0);
  Rewriter* q = nullptr;
  EXPECT_EQ(output_open(&q, &ctx, dir.file("out")), 0);
  EXPECT_EQ(ctx.rewriter, q);
  records(q, in);
  EXPECT_EQ(output_finalize(q), 0);
  EXPECT_EQ(output_close(q), 0);
  EXPECT_EQ(output_commit(q), 0);
  output_free(&q);
  EXPECT_EQ(q, nullptr);
  return read_file(dir.file("out"));
}

class RewriterCases : public ::testing::TestWithParam<RewriteCase> {};

TEST_P(RewriterCases, ProducesExpectedOutput) {
  const RewriteCase& c = GetParam();
  const Bytes in = c.input();
  EXPECT_EQ(rewrite(in, c.records), c.expected(in));
}

// Chunk header at 100 with size field 104 = 9, data 108..116, pad byte 117,
// next chunk at 118; an offset field at 10 points at the next chunk.
Bytes worked_example_input() {
  Bytes b = pattern(130);
  std::memcpy(&b[100], "abcd", 4);
  put_le32(b, 104, 9);
  b[117] = 0;
  put_le32(b, 10, 118);
  return b;
}

void worked_example_records(Rewriter* q, const Bytes& in, const Bytes& data) {
  output_add_fixup(q, FIXUP_SIZE, 104, 9, 108, 9);
  output_add_fixup(q, FIXUP_OFFSET, 10, 118, 118, 0);
  output_add_padding(q, 117, 1, 0, 2);
  output_add_replacement(q, 108, 9, data.data(), static_cast<int32_t>(data.size()));
}

const RewriteCase kCases[] = {
    {"NoRecordsCopiesInput", [] { return pattern(5000); }, [](Rewriter*, const Bytes&) {},
     [](const Bytes& in) { return in; }},
    {"WorkedExample", worked_example_input,
     [](Rewriter* q, const Bytes& in) { worked_example_records(q, in, Bytes(12, 0xEE)); },
     [](const Bytes& in) {
       Bytes head = slice(in, 0, 108);
       put_le32(head, 10, 120);
       put_le32(head, 104, 12);
       return cat({head, Bytes(12, 0xEE), slice(in, 118, 130)});
     }},
    // Past the memory budget the bytes are spooled to a temporary file and read
    // back when the output is written: the same output.
    {"SpooledReplacementGivesWorkedExample", worked_example_input,
     [](Rewriter* q, const Bytes& in) {
       q->memory_budget = 4;
       worked_example_records(q, in, Bytes(12, 0xEE));
       EXPECT_GE(q->replacements.back().spool_offset, 0);
       EXPECT_TRUE(q->replacements.back().bytes.empty());
       EXPECT_EQ(output_replacement_bytes(q, q->replacements.size() - 1), Bytes(12, 0xEE));
     },
     [](const Bytes& in) {
       Bytes head = slice(in, 0, 108);
       put_le32(head, 10, 120);
       put_le32(head, 104, 12);
       return cat({head, Bytes(12, 0xEE), slice(in, 118, 130)});
     }},
    {"SpooledAndHeldReplacementsMix", [] { return pattern(3000); },
     [](Rewriter* q, const Bytes&) {
       q->memory_budget = 1000;
       const Bytes a(900, 0x11), b(800, 0x22), c(500, 0x33);
       output_add_replacement(q, 100, 100, a.data(), 900);   // held (900 <= 1000)
       output_add_replacement(q, 1200, 300, b.data(), 800);  // spooled
       output_add_replacement(q, 2500, 10, c.data(), 500);   // spooled
       EXPECT_LT(q->replacements[0].spool_offset, 0);
       EXPECT_GE(q->replacements[1].spool_offset, 0);
       EXPECT_GE(q->replacements[2].spool_offset, 0);
     },
     [](const Bytes& in) {
       return cat({slice(in, 0, 100), Bytes(900, 0x11), slice(in, 200, 1200), Bytes(800, 0x22), slice(in, 1500, 2500),
                   Bytes(500, 0x33), slice(in, 2510, 3000)});
     }},
    {"SameSizeReplacementLeavesInputUnchanged", worked_example_input,
     [](Rewriter* q, const Bytes& in) { worked_example_records(q, in, slice(in, 108, 117)); },
     [](const Bytes& in) { return in; }},
    {"ReplacementAtZeroDoesNotMoveFieldAtZero", [] { return pattern(80); },
     [](Rewriter* q, const Bytes&) {
       const Bytes r(6, 0xAB);
       output_add_replacement(q, 0, 4, r.data(), 6);
       output_add_fixup(q, FIXUP_OFFSET, 0, 50, 50, 0);
     },
     [](const Bytes& in) {
       Bytes head(6, 0xAB);
       put_le32(head, 0, 52);
       return cat({head, slice(in, 4, 80)});
     }},
    // Data 20..27 grows to 9 bytes: a pad byte appears at output 29. The
    // chunk's own size (ending before the pad) stays 9, the enclosing size
    // counts the pad, a range starting right at the pad does not grow.
    {"OddSizeGainsPadByte",
     [] {
       Bytes b = pattern(60);
       put_le32(b, 4, 52);
       put_le32(b, 16, 8);
       put_le32(b, 32, 10);
       return b;
     },
     [](Rewriter* q, const Bytes&) {
       output_add_fixup(q, FIXUP_SIZE, 4, 52, 8, 52);
       output_add_fixup(q, FIXUP_SIZE, 16, 8, 20, 8);
       output_add_fixup(q, FIXUP_SIZE, 32, 10, 28, 10);
       output_add_padding(q, 28, 0, 0, 2);
       const Bytes r(9, 0xCD);
       output_add_replacement(q, 20, 8, r.data(), 9);
     },
     [](const Bytes& in) {
       Bytes head = slice(in, 0, 20);
       put_le32(head, 4, 54);
       put_le32(head, 16, 9);
       return cat({head, Bytes(9, 0xCD), Bytes{0}, slice(in, 28, 60)});
     }},
    {"TwoLengthChangesAccumulate", [] { return pattern(100); },
     [](Rewriter* q, const Bytes&) {
       const Bytes r1(2, 0x11), r2(5, 0x22);
       output_add_fixup(q, FIXUP_OFFSET, 60, 20, 20, 0);
       output_add_fixup(q, FIXUP_OFFSET, 64, 40, 40, 0);
       output_add_fixup(q, FIXUP_OFFSET, 68, 5, 5, 0);
       // Registered out of order: the rewriter sorts by position.
       output_add_replacement(q, 30, 2, r2.data(), 5);
       output_add_replacement(q, 10, 4, r1.data(), 2);
     },
     [](const Bytes& in) {
       Bytes out = cat({slice(in, 0, 10), Bytes(2, 0x11), slice(in, 14, 30), Bytes(5, 0x22), slice(in, 32, 100)});
       put_le32(out, 61, 18);
       put_le32(out, 65, 41);
       put_le32(out, 69, 5);
       return out;
     }},
    {"WholeFileReplacementAtUnknownPosition", [] { return pattern(3000); },
     [](Rewriter* q, const Bytes& in) {
       const Bytes r = pattern(3100);
       output_add_replacement(q, -1, static_cast<int32_t>(in.size()), r.data(), 3100);
     },
     [](const Bytes&) { return pattern(3100); }},
    // 64-bit arithmetic: an OpenDML 64-bit offset above 4 GiB, a 32-bit
    // field whose value only fits in 64 bits (its low half is written), a
    // size range longer than 2 GiB; a field past the end is not written.
    {"SixtyFourBitValues", [] { return pattern(80); },
     [](Rewriter* q, const Bytes&) {
       output_add_fixup(q, FIXUP_OFFSET64, 40, 0x100000010LL, 0x100000010LL, 0);
       output_add_fixup(q, FIXUP_OFFSET, 50, 0x200000005LL, 0x200000005LL, 0);
       output_add_fixup(q, FIXUP_SIZE, 20, 0x90000000LL, 0, 0x90000000LL);
       output_add_fixup(q, FIXUP_OFFSET, 10000, 7, 7, 0);
       const Bytes r(7, 0x33);
       output_add_replacement(q, 8, 4, r.data(), 7);
     },
     [](const Bytes& in) {
       Bytes out = cat({slice(in, 0, 8), Bytes(7, 0x33), slice(in, 12, 80)});
       put_le64(out, 43, 0x100000013ULL);
       put_le32(out, 53, 0x00000008);
       put_le32(out, 23, 0x90000003U);
       return out;
     }},
    // An empty chunk's data (at 20) replaced by 3 bytes, its pad record at
    // the same position registered first: the pad goes after the data. (An
    // empty size range has no byte a replacement could start in, so its
    // size field keeps 0.)
    {"EmptyChunkDataBeforeItsPad", [] { return pattern(40); },
     [](Rewriter* q, const Bytes&) {
       output_add_fixup(q, FIXUP_SIZE, 16, 0, 20, 0);
       output_add_padding(q, 20, 0, 0, 2);
       const Bytes r(3, 0x44);
       output_add_replacement(q, 20, 0, r.data(), 3);
     },
     [](const Bytes& in) {
       Bytes head = slice(in, 0, 20);
       put_le32(head, 16, 0);
       return cat({head, Bytes(3, 0x44), Bytes{0}, slice(in, 20, 40)});
     }},
    // Overlapping replacements: the overlapped input bytes are consumed once.
    {"OverlapConsumesInputOnce", [] { return pattern(50); },
     [](Rewriter* q, const Bytes&) {
       const Bytes r1(4, 0x01), r2(2, 0x02);
       output_add_replacement(q, 10, 10, r1.data(), 4);
       output_add_replacement(q, 15, 10, r2.data(), 2);
     },
     [](const Bytes& in) {
       return cat({slice(in, 0, 10), Bytes(4, 0x01), Bytes(2, 0x02), slice(in, 25, 50)});
     }},
    // Two alignment records for one pad byte (a chunk listed by two
    // indexes): the byte is removed once and the sizes shrink by one.
    {"DuplicateAlignmentRecord", [] { return pattern(40); },
     [](Rewriter* q, const Bytes&) {
       output_add_fixup(q, FIXUP_SIZE, 0, 36, 4, 36);
       output_add_fixup(q, FIXUP_OFFSET, 4, 30, 30, 0);
       output_add_padding(q, 21, 1, 0, 2);
       output_add_padding(q, 21, 1, 0, 2);
       const Bytes r(8, 0x55);
       output_add_replacement(q, 12, 9, r.data(), 8);  // odd 9 -> even 8: the pad byte goes
     },
     [](const Bytes& in) {
       Bytes out = cat({slice(in, 0, 12), Bytes(8, 0x55), slice(in, 22, 40)});
       put_le32(out, 0, 34);
       put_le32(out, 4, 28);
       return out;
     }},
    // Packet operations on the worked example's chunk (header 100, data
    // 108..116, pad 117, next chunk at 118). A deletion of the whole chunk
    // takes its re-written data, its pad record and its size field with it;
    // a size over it shrinks and the offset behind it moves back.
    {"DeletionTakesRecordsAndFieldsInside", worked_example_input,
     [](Rewriter* q, const Bytes& in) {
       worked_example_records(q, in, Bytes(12, 0xEE));
       output_add_fixup(q, FIXUP_SIZE, 20, 200, 50, 80);
       EXPECT_EQ(output_add_deletion(q, 100, 18), 0);
     },
     [](const Bytes& in) {
       Bytes out = cat({slice(in, 0, 100), slice(in, 118, 130)});
       put_le32(out, 10, 100);
       put_le32(out, 20, 182);
       return out;
     }},
    // A copy inserted after the chunk and its pad byte: the offset behind it
    // moves on, the chunk's own size does not change, and a field inside the
    // copy takes the final value of the chunk's offset field plus the copy's
    // distance. The re-written data grows by 3 and loses its pad byte first.
    {"InsertionAfterChunkWithLinkedField", worked_example_input,
     [](Rewriter* q, const Bytes& in) {
       worked_example_records(q, in, Bytes(12, 0xEE));
       const size_t own = q->fixups.size();
       output_add_fixup(q, FIXUP_OFFSET, 30, 100, 100, 0);
       const Bytes copy = cat({Bytes{'C', 'O', 'P', 'Y'}, Bytes(4, 0)});
       const int64_t serial = output_add_insertion(q, 118, copy.data(), 8, GlitchRecord::InsertAfter);
       ASSERT_GE(serial, 0);
       EXPECT_EQ(output_add_linked_field(q, static_cast<uint32_t>(serial), 4, own, 20), 0);
     },
     [](const Bytes& in) {
       Bytes head = slice(in, 0, 108);
       put_le32(head, 10, 128);
       put_le32(head, 104, 12);
       put_le32(head, 30, 100);
       Bytes copy = cat({Bytes{'C', 'O', 'P', 'Y'}, Bytes(4, 0)});
       put_le32(copy, 4, 120);
       return cat({head, Bytes(12, 0xEE), copy, slice(in, 118, 130)});
     }},
    // Bytes inserted where a field starts go in front of it: the field (an
    // OpenDML entry's offset, first in its entry) moves with what follows.
    {"InsertionAtAFieldMovesIt", [] { return pattern(64); },
     [](Rewriter* q, const Bytes&) {
       output_add_fixup(q, FIXUP_OFFSET, 40, 60, 60, 0);
       const Bytes ins(8, 0x99);
       EXPECT_GE(output_add_insertion(q, 40, ins.data(), 8, GlitchRecord::InsertAfter), 0);
     },
     [](const Bytes& in) {
       Bytes out = cat({slice(in, 0, 40), Bytes(8, 0x99), slice(in, 40, 64)});
       put_le32(out, 48, 68);
       return out;
     }},
    // Headers carried before a packet's data, and the data re-written: the
    // headers come first and the chunk's size counts both.
    {"InsertBeforeComesAheadOfData", worked_example_input,
     [](Rewriter* q, const Bytes& in) {
       worked_example_records(q, in, Bytes(9, 0xEE));
       const Bytes h(3, 0x77);
       EXPECT_GE(output_add_insertion(q, 108, h.data(), 3, GlitchRecord::InsertBefore), 0);
     },
     [](const Bytes& in) {
       Bytes head = slice(in, 0, 108);
       put_le32(head, 10, 120);
       put_le32(head, 104, 12);
       return cat({head, Bytes(3, 0x77), Bytes(9, 0xEE), slice(in, 118, 130)});
     }},
    // Counts change only by their adjustments (never by byte shifts, never
    // below 0, and not at all when the file left them 0); their fields move.
    // The data replacement is then emptied (a dropped raw packet).
    {"CountersAndEmptiedReplacement", worked_example_input,
     [](Rewriter* q, const Bytes& in) {
       worked_example_records(q, in, Bytes(12, 0xEE));
       const int64_t c = output_add_counter(q, 124, 7);
       const int64_t zero = output_add_counter(q, 30, 0);
       const int64_t low = output_add_counter(q, 40, 2);
       output_adjust_counter(q, c, -2);
       output_adjust_counter(q, c, 5);
       output_adjust_counter(q, zero, 4);
       output_adjust_counter(q, low, -5);
       EXPECT_EQ(output_set_replacement(q, 108, 9, nullptr, 0), 0);
     },
     [](const Bytes& in) {
       Bytes out = cat({slice(in, 0, 108), slice(in, 118, 130)});
       put_le32(out, 10, 108);
       put_le32(out, 104, 0);
       put_le32(out, 114, 10);
       put_le32(out, 30, 0);
       put_le32(out, 40, 0);
       return out;
     }},
};

INSTANTIATE_TEST_SUITE_P(Rewriter, RewriterCases, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<RewriteCase>& i) { return std::string(i.param.name); });

TEST(Rewriter, RecordsWithoutRewriterAreIgnored) {
  const uint8_t b[2] = {1, 2};
  EXPECT_EQ(output_add_replacement(nullptr, 0, 2, b, 2), 0);
  EXPECT_EQ(output_add_padding(nullptr, 0, 1, 0, 2), 0);
  EXPECT_EQ(output_add_fixup(nullptr, FIXUP_SIZE, 0, 1, 2, 3), 0);
}

TEST(Rewriter, FixupAndPaddingRecordsKeepTheirFields) {
  TempDir dir;
  InputContext ctx;
  Rewriter* q = nullptr;
  ASSERT_EQ(output_open(&q, &ctx, dir.file("out")), 0);
  output_add_fixup(q, FIXUP_SIZE, 104, 9, 108, 9);
  output_add_fixup(q, FIXUP_OFFSET, 10, 118, 118, 77);
  output_add_padding(q, 117, 1, 0x5A, 2);
  EXPECT_EQ(output_add_padding(q, 117, 1, 0, 3), kErrInvalidArgument);
  ASSERT_EQ(q->fixups.size(), 2u);
  EXPECT_EQ(q->fixups[0].range_end, 116);
  EXPECT_EQ(q->fixups[1].range_end, 0);
  ASSERT_EQ(q->replacements.size(), 1u);
  EXPECT_EQ(q->replacements[0].alignment, 2);
  EXPECT_EQ(q->replacements[0].bytes, Bytes(2, 0x5A));
  output_free(&q);
  // Freed without committing: nothing was created.
  EXPECT_FALSE(std::filesystem::exists(dir.file("out")));
}

// The output is written beside the target and takes its place only on
// commit: until then, and for ever when the run does not commit, the named
// file is as it was, and no temporary file is left behind.
TEST(Rewriter, OutputTakesItsNameOnlyOnCommit) {
  for (const bool commit : {false, true}) {
    TempDir dir;
    const Bytes in = pattern(300);
    write_file(dir.file("in"), in);
    write_file(dir.file("out"), Bytes{'O', 'L', 'D'});
    ASSERT_EQ(::chmod(dir.file("out").c_str(), 0640), 0);
    InputContext ctx;
    ASSERT_EQ(ByteIO::open(ctx.pb, dir.file("in"), kIoRead), 0);
    Rewriter* q = nullptr;
    ASSERT_EQ(output_open(&q, &ctx, dir.file("out")), 0);
    EXPECT_EQ(output_finalize(q), 0);
    EXPECT_EQ(output_close(q), 0);
    EXPECT_EQ(read_file(dir.file("out")), (Bytes{'O', 'L', 'D'}));
    if (commit) {
      EXPECT_EQ(output_commit(q), 0);
    }
    output_free(&q);
    EXPECT_EQ(read_file(dir.file("out")), commit ? in : (Bytes{'O', 'L', 'D'}));
    struct stat st {};
    ASSERT_EQ(::stat(dir.file("out").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    size_t entries = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) entries += e.exists();
    EXPECT_EQ(entries, 2u) << "a temporary file was left behind";
  }
}

// Every write error reaches output_close, named by its cause.
TEST(Rewriter, WriteErrorsAreReportedByClose) {
  if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  TempDir dir;
  write_file(dir.file("in"), pattern(300));
  InputContext ctx;
  ASSERT_EQ(ByteIO::open(ctx.pb, dir.file("in"), kIoRead), 0);
  Rewriter* q = nullptr;
  ASSERT_EQ(output_open(&q, &ctx, "/dev/full"), 0);
  EXPECT_EQ(output_finalize(q), 0);
  EXPECT_EQ(output_close(q), err_from_errno(ENOSPC));
  output_free(&q);
}

TEST(Rewriter, UnopenableOutputIsReportedAndUnlinked) {
  TempDir dir;
  InputContext ctx;
  Rewriter* q = nullptr;
  LogCapture log;
  const std::string name = dir.file("missing/out.avi");
  EXPECT_LT(output_open(&q, &ctx, name), 0);
  EXPECT_EQ(q, nullptr);
  EXPECT_EQ(ctx.rewriter, nullptr);
  EXPECT_NE(log.all().find("Unable to open " + name + ": No such file or directory\n"), std::string::npos);
}

// Standard output with fixups: the output is spooled, patched, then copied.
TEST(Rewriter, PipeOutputGetsFixups) {
  TempDir dir;
  const Bytes in = worked_example_input();
  write_file(dir.file("in"), in);
  const int sink = ::open(dir.file("stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(sink, 0);
  std::fflush(stdout);
  const int saved = ::dup(STDOUT_FILENO);
  ::dup2(sink, STDOUT_FILENO);
  ::close(sink);
  {
    InputContext ctx;
    int r1 = ByteIO::open(ctx.pb, dir.file("in"), kIoRead);
    Rewriter* q = nullptr;
    int r2 = output_open(&q, &ctx, "pipe:");
    if (r1 == 0 && r2 == 0) {
      worked_example_records(q, in, Bytes(12, 0xEE));
      (void)output_finalize(q);
      EXPECT_EQ(output_close(q), 0);
    }
    output_free(&q);
  }
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  Bytes expected = slice(in, 0, 108);
  put_le32(expected, 10, 120);
  put_le32(expected, 104, 12);
  expected = cat({expected, Bytes(12, 0xEE), slice(in, 118, 130)});
  EXPECT_EQ(read_file(dir.file("stdout")), expected);
}

}  // namespace
}  // namespace zarvo
