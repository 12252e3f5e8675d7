// Byte I/O: files, standard input spooling, standard output spooling.
#include "container/avio.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <thread>

#include "container_test_util.h"
#include "util/error.h"

namespace zarvo {
namespace {

using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;
using Bytes = std::vector<uint8_t>;

// The low byte of i * 131 repeats every 256 positions, so the XOR with i >> 8 tells neighbouring
// blocks apart: byte 0 is 0 while byte 256 is 1. The whole sequence repeats only after 65536
// bytes, which exposes data delivered from a nearby wrong offset.
Bytes pattern(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>((i * 131) ^ (i >> 8));
  return b;
}

TEST(Avio, ReadsIntegersAndSeeks) {
  TempDir dir;
  write_file(dir.file("f"), {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x0D});
  std::unique_ptr<ByteIO> io;
  ASSERT_EQ(ByteIO::open(io, dir.file("f"), kIoRead), 0);
  EXPECT_TRUE(io->seekable());
  EXPECT_EQ(io->size(), 13);
  EXPECT_EQ(io->r8(), 0x01u);
  // One byte is consumed already, so this takes 02 03 low byte first and the next read takes 04 05
  // high byte first, ending at offset 5.
  EXPECT_EQ(io->rl16(), 0x0302u);
  EXPECT_EQ(io->rb16(), 0x0405u);
  EXPECT_EQ(io->tell(), 5);
  EXPECT_EQ(io->seek(0, SEEK_SET), 0);
  EXPECT_EQ(io->rl32(), 0x04030201u);
  EXPECT_EQ(io->rb32(), 0x05060708u);
  EXPECT_EQ(io->seek(-13, SEEK_END), 0);
  EXPECT_EQ(io->rl64(), 0x0807060504030201ULL);
  // The eight-byte read stopped at 8, and skip returns the new position. The three bytes left are
  // taken exactly by rb24, which shows that reaching the end does not set eof; only a read beyond
  // it does.
  EXPECT_EQ(io->skip(2), 10);
  EXPECT_EQ(io->rb24(), 0x0B0C0Du);
  EXPECT_FALSE(io->eof());
  EXPECT_EQ(io->rl32(), 0u);  // past the end
  EXPECT_TRUE(io->eof());
  EXPECT_EQ(io->seek(-1, SEEK_SET), kErrInvalidArgument);
  // With kSeekSize the offset 5 has no effect and the result is the file size.
  EXPECT_EQ(io->seek(5, kSeekSize), 13);
}

TEST(Avio, LargeReadsCrossTheBufferAndPartialReadsStayWithinIt) {
  TempDir dir;
  const Bytes data = pattern(200000);
  write_file(dir.file("f"), data);
  std::unique_ptr<ByteIO> io;
  ASSERT_EQ(ByteIO::open(io, dir.file("f"), kIoRead), 0);
  Bytes got(data.size() + 10);
  EXPECT_EQ(io->read(got.data(), 150000), 150000);
  EXPECT_EQ(io->read(got.data() + 150000, 100000), 50000);
  // Drops the ten spare bytes, since vector equality also compares lengths.
  got.resize(data.size());
  EXPECT_EQ(got, data);
  EXPECT_EQ(io->read(got.data(), 10), 0);
  // Partial reads hand out what is buffered, at most the asked count, and
  // together tile the file.
  ASSERT_EQ(io->seek(0, SEEK_SET), 0);
  Bytes joined;
  uint8_t piece[1024];
  // Zero marks the end of the file. A negative result leaves the test at the assertion, before it
  // could be used as a range length.
  for (;;) {
    const int n = io->read_partial(piece, sizeof piece);
    ASSERT_GE(n, 0);
    ASSERT_LE(n, 1024);
    if (n == 0) break;
    joined.insert(joined.end(), piece, piece + n);
  }
  EXPECT_EQ(joined, data);
}

TEST(Avio, OpenErrors) {
  TempDir dir;
  std::unique_ptr<ByteIO> io;
  EXPECT_EQ(ByteIO::open(io, dir.file("none"), kIoRead), err_from_errno(ENOENT));
  EXPECT_EQ(io, nullptr);
  EXPECT_EQ(ByteIO::open(io, dir.path(), kIoRead), err_from_errno(EISDIR));
  EXPECT_LT(ByteIO::open(io, dir.file("none/x"), kIoWrite), 0);
}

TEST(Avio, WritesAndPatchesBack) {
  TempDir dir;
  const Bytes data = pattern(70000);
  {
    // The inner scope destroys the writer before the file is read back, so buffered bytes have
    // been written out by then.
    std::unique_ptr<ByteIO> io;
    ASSERT_EQ(ByteIO::open(io, dir.file("out"), kIoWrite), 0);
    io->write(data.data(), 100);
    io->write(data.data() + 100, static_cast<int>(data.size()) - 100);
    EXPECT_EQ(io->tell(), 70000);
    // The five bytes written from here replace offsets 4 to 8, with the 32-bit value stored as D4
    // C3 B2 A1. Overwriting leaves the size at 70000; only the later byte at the end extends it.
    EXPECT_EQ(io->seek(4, SEEK_SET), 4);
    io->wl32(0xA1B2C3D4);
    io->w8(0x99);
    EXPECT_EQ(io->size(), 70000);
    EXPECT_EQ(io->seek(0, SEEK_END), 70000);
    io->w8(0x42);
  }
  Bytes expected = data;
  expected[4] = 0xD4;
  expected[5] = 0xC3;
  expected[6] = 0xB2;
  expected[7] = 0xA1;
  expected[8] = 0x99;
  expected.push_back(0x42);
  EXPECT_EQ(read_file(dir.file("out")), expected);
}

// Replaces a standard stream with `fd` for the lifetime of the object.
class StreamRedirect {
 public:
  // Takes ownership of `fd`: after dup2 the stream itself refers to the same open file, so the
  // caller must not use or close `fd` again.
  StreamRedirect(int stream, int fd) : stream_(stream), saved_(::dup(stream)) {
    ::dup2(fd, stream);
    ::close(fd);
  }
  ~StreamRedirect() {
    ::dup2(saved_, stream_);
    ::close(saved_);
  }

 private:
  int stream_;
  int saved_;
};

// Standard input: reads spool into a temporary file (removed at once), a
// rewind replays the spooled bytes, and reading goes on with the rest of
// standard input.
TEST(Avio, PipeInputRewindsThroughSpool) {
  TempDir tmp;
  // Copied into a string because setenv may invalidate the pointer getenv returned.
  const std::string saved_tmpdir = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "";
  ::setenv("TMPDIR", tmp.path().c_str(), 1);
  const Bytes data = pattern(300000);
  std::signal(SIGPIPE, SIG_IGN);  // the writer must not die if reading stops early
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // The data exceeds what a pipe normally holds, so write blocks until the main thread reads.
  // Writing it all before reading would deadlock.
  std::thread writer([&] {
    size_t off = 0;
    while (off < data.size()) {
      const ssize_t w = ::write(fds[1], data.data() + off, data.size() - off);
      if (w <= 0) break;
      off += static_cast<size_t>(w);
    }
    ::close(fds[1]);
  });
  Bytes first(1000), all(data.size()), rest(data.size());
  int n_first = 0, n_all = 0, n_rest = 0;
  int64_t size_before = 0, size_after = 0, skipped = 0;
  bool seekable = true;
  bool spool_visible = true;
  int open_ret = -1;
  // Results go into outer variables and are checked after the join. A failing ASSERT in between
  // would return with the thread still joinable, which terminates the program. The lambda permits
  // an early return that still restores standard input.
  [&] {
    StreamRedirect in(STDIN_FILENO, fds[0]);
    std::unique_ptr<ByteIO> io;
    open_ret = ByteIO::open(io, "pipe:", kIoRead);
    if (open_ret != 0) return;
    spool_visible = !std::filesystem::is_empty(tmp.path());
    seekable = io->seekable();
    n_first = io->read(first.data(), 1000);
    skipped = io->seek(150000, SEEK_SET);  // forward: spools what lies between
    n_rest = io->read(rest.data(), 1000);
    size_before = io->size();  // spools the rest of standard input
    // Asks for 299000 bytes but only 149000 remain, bringing n_rest to 150000. This also shows
    // that size() kept the read position while draining the input.
    n_rest += io->read(rest.data() + 1000, static_cast<int>(rest.size()) - 1000);
    (void)io->seek(0, SEEK_SET);
    n_all = io->read(all.data(), static_cast<int>(all.size()));
    size_after = io->size();
    io.reset();
  }();
  writer.join();
  if (saved_tmpdir.empty())
    ::unsetenv("TMPDIR");
  else
    ::setenv("TMPDIR", saved_tmpdir.c_str(), 1);
  ASSERT_EQ(open_ret, 0);
  EXPECT_FALSE(spool_visible);
  EXPECT_TRUE(seekable);
  EXPECT_EQ(n_first, 1000);
  EXPECT_EQ(Bytes(first.begin(), first.end()), Bytes(data.begin(), data.begin() + 1000));
  EXPECT_EQ(size_before, static_cast<int64_t>(data.size()));
  EXPECT_EQ(skipped, 150000);
  ASSERT_EQ(n_rest, 150000);
  EXPECT_EQ(Bytes(rest.begin(), rest.begin() + 150000), Bytes(data.begin() + 150000, data.end()));
  ASSERT_EQ(n_all, static_cast<int>(data.size()));
  EXPECT_EQ(all, data);
  EXPECT_EQ(size_after, static_cast<int64_t>(data.size()));
}

TEST(Avio, PipeOutputIsCopiedAtClose) {
  TempDir dir;
  const Bytes data = pattern(100000);
  const int sink = ::open(dir.file("stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(sink, 0);
  // Empties text already buffered for stdout, which could otherwise land in the sink file once the
  // descriptor is redirected.
  std::fflush(stdout);
  int64_t size_before_close = -1;
  {
    // Declared before `io`, so the writer closes while standard output still points at the sink.
    StreamRedirect out(STDOUT_FILENO, sink);
    std::unique_ptr<ByteIO> io;
    if (ByteIO::open(io, "pipe:", kIoWrite) == 0) {
      io->write(data.data(), static_cast<int>(data.size()));
      (void)io->seek(1, SEEK_SET);
      io->w8(0xEE);
      io->flush();
      size_before_close = static_cast<int64_t>(std::filesystem::file_size(dir.file("stdout")));
    }
  }
  Bytes expected = data;
  expected[1] = 0xEE;
  EXPECT_EQ(size_before_close, 0);  // nothing reaches standard output before the close
  EXPECT_EQ(read_file(dir.file("stdout")), expected);
}

}  // namespace
}  // namespace zarvo
