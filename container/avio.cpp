// Buffered byte I/O over POSIX file descriptors.
//
// Reading a file: a read-ahead buffer over pread(). Reading "pipe:" (standard
// input): every byte taken from standard input is appended to an unlinked
// temporary file (the spool) first; reads below the spooled size come from the
// spool, reads at its end pull more from standard input. A seek back (the
// rewriter's final copy) therefore works, and a later read continues with the
// rest of standard input. Writing a file: a write-behind buffer over pwrite().
// Writing "pipe:" (standard output): the output goes to an unlinked temporary
// file that is copied to standard output when the context is closed, so that
// fields can be patched after the data was written.
#include "container/avio.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "container/tempfile.h"
#include "util/error.h"

namespace zarvo {

namespace {
constexpr size_t kReadBufferSize = 1 << 16;
constexpr size_t kWriteBufferSize = 1 << 16;

bool is_pipe_url(const std::string& url) { return url == "pipe:" || url == "pipe:0" || url == "pipe:1"; }

// Full pwrite: retries on short writes and EINTR.
int pwrite_all(int fd, const uint8_t* p, size_t n, int64_t off) {
  while (n > 0) {
    const ssize_t w = ::pwrite(fd, p, n, static_cast<off_t>(off));
    if (w < 0) {
      if (errno == EINTR) continue;
      return err_from_errno(errno);
    }
    p += w;
    n -= static_cast<size_t>(w);
    off += w;
  }
  return 0;
}

int write_all(int fd, const uint8_t* p, size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return err_from_errno(errno);
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return 0;
}

ssize_t read_retry(int fd, uint8_t* p, size_t n) {
  for (;;) {
    const ssize_t r = ::read(fd, p, n);
    if (r < 0 && errno == EINTR) continue;
    return r;
  }
}

ssize_t pread_retry(int fd, uint8_t* p, size_t n, int64_t off) {
  for (;;) {
    const ssize_t r = ::pread(fd, p, n, static_cast<off_t>(off));
    if (r < 0 && errno == EINTR) continue;
    return r;
  }
}
}  // namespace

struct ByteIO::Impl {
  int fd = -1;                 // the file, or the spool / temporary output file
  int src_fd = STDIN_FILENO;   // pipe_in: where spooled bytes come from
  int dst_fd = STDOUT_FILENO;  // pipe_out: where the output is copied at close
  bool own_stream_fd = false;  // src_fd/dst_fd was opened by name and is closed here
  bool pipe_in = false;        // fd spools standard input
  bool pipe_out = false;       // fd is copied to standard output at close
  int64_t spool_size = 0;      // pipe_in: bytes spooled so far
  bool source_eof = false;     // pipe_in: standard input is exhausted

  int64_t pos = 0;  // logical position

  std::vector<uint8_t> rbuf;
  int64_t rbuf_off = 0;  // file offset of rbuf[0]
  size_t rbuf_len = 0;

  std::vector<uint8_t> wbuf;
  int64_t wbuf_off = 0;     // file offset of wbuf[0]
  int64_t written_end = 0;  // largest offset written + 1

  // Pulls up to n bytes from standard input onto the end of the spool.
  // Returns the count, 0 at end of input, or a negative error.
  int pull(uint8_t* p, size_t n) {
    if (source_eof) return 0;
    const ssize_t r = read_retry(src_fd, p, n);
    if (r < 0) return err_from_errno(errno);
    if (r == 0) {
      source_eof = true;
      return 0;
    }
    const int e = pwrite_all(fd, p, static_cast<size_t>(r), spool_size);
    if (e < 0) return e;
    spool_size += r;
    return static_cast<int>(r);
  }

  // Refills the read buffer at `pos`. Returns the bytes now available, 0 at
  // end of input, or a negative error.
  int fill() {
    rbuf_off = pos;
    rbuf_len = 0;
    if (pipe_in) {
      if (pos < spool_size) {
        const size_t want = static_cast<size_t>(std::min<int64_t>(kReadBufferSize, spool_size - pos));
        const ssize_t r = pread_retry(fd, rbuf.data(), want, pos);
        if (r < 0) return err_from_errno(errno);
        rbuf_len = static_cast<size_t>(r);
        return static_cast<int>(r);
      }
      if (pos > spool_size) return 0;  // beyond the end of what standard input gave
      const int r = pull(rbuf.data(), kReadBufferSize);
      if (r > 0) rbuf_len = static_cast<size_t>(r);
      return r;
    }
    const ssize_t r = pread_retry(fd, rbuf.data(), kReadBufferSize, pos);
    if (r < 0) return err_from_errno(errno);
    rbuf_len = static_cast<size_t>(r);
    return static_cast<int>(r);
  }

  int flush_write() {
    if (wbuf.empty()) return 0;
    const int e = pwrite_all(fd, wbuf.data(), wbuf.size(), wbuf_off);
    written_end = std::max<int64_t>(written_end, wbuf_off + static_cast<int64_t>(wbuf.size()));
    wbuf.clear();
    return e;
  }
};

int ByteIO::open(std::unique_ptr<ByteIO>& out, const std::string& url, int flags) {
  out.reset();
  std::unique_ptr<ByteIO> c(new ByteIO());
  c->impl_ = std::make_unique<Impl>();
  c->url_ = url;
  c->write_flag_ = (flags & kIoWrite) != 0;
  Impl& im = *c->impl_;
  if (is_pipe_url(url)) {
    const int fd = create_temp_file();
    if (fd < 0) return fd;
    im.fd = fd;
    if (c->write_flag_) {
      im.pipe_out = true;
      c->seekable_ = true;  // the temporary file can be patched
    } else {
      im.pipe_in = true;
      c->seekable_ = true;  // through the spool
    }
  } else {
    const int oflags = c->write_flag_ ? (O_WRONLY | O_CREAT) : O_RDONLY;
    const int fd = ::open(url.c_str(), oflags | O_CLOEXEC, 0666);
    if (fd < 0) return err_from_errno(errno);
    im.fd = fd;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
      ::close(fd);
      im.fd = -1;
      return err_from_errno(EISDIR);
    }
    c->seekable_ = S_ISREG(st.st_mode) || S_ISBLK(st.st_mode);
    if (!c->seekable_ && !c->write_flag_) {
      // A FIFO or character device given by name: read it like standard input
      // would be read, through a spool, so that rewinding still works.
      const int spool = create_temp_file();
      if (spool < 0) {
        ::close(fd);
        im.fd = -1;
        return spool;
      }
      im.src_fd = fd;
      im.own_stream_fd = true;
      im.fd = spool;
      im.pipe_in = true;
      c->seekable_ = true;
    } else if (!c->seekable_ && c->write_flag_) {
      // Writing to a FIFO: spool as for standard output, then copy.
      const int tmp = create_temp_file();
      if (tmp < 0) {
        ::close(fd);
        im.fd = -1;
        return tmp;
      }
      im.dst_fd = fd;
      im.own_stream_fd = true;
      im.fd = tmp;
      im.pipe_out = true;
      c->seekable_ = true;
    }
  }
  if (!c->write_flag_) im.rbuf.resize(kReadBufferSize);
  out = std::move(c);
  return 0;
}

int ByteIO::truncate() {
  if (!write_flag_) return err_from_errno(EBADF);
  Impl& im = *impl_;
  im.wbuf.clear();
  im.wbuf_off = 0;
  im.written_end = 0;
  im.pos = 0;
  struct stat st {};
  if (im.fd < 0 || ::fstat(im.fd, &st) != 0) return err_from_errno(EBADF);
  if (S_ISREG(st.st_mode) && ::ftruncate(im.fd, 0) != 0) return err_from_errno(errno);
  return 0;
}

ByteIO::~ByteIO() { (void)close(); }

int ByteIO::close() {
  if (!impl_) return error_;
  Impl& im = *impl_;
  auto note = [this](int e) {
    if (e < 0 && !error_) error_ = e;
  };
  if (im.fd >= 0) {
    if (write_flag_) {
      note(im.flush_write());
      if (im.pipe_out && !error_) {
        std::vector<uint8_t> tmp(kWriteBufferSize);
        int64_t off = 0;
        for (;;) {
          const ssize_t r = pread_retry(im.fd, tmp.data(), tmp.size(), off);
          if (r < 0) note(err_from_errno(errno));
          if (r <= 0) break;
          const int e = write_all(im.dst_fd, tmp.data(), static_cast<size_t>(r));
          if (e < 0) {
            note(e);
            break;
          }
          off += r;
        }
      }
    }
    // A file's close reports delayed write errors (NFS, quotas).
    if (::close(im.fd) != 0 && write_flag_ && !im.pipe_out) note(err_from_errno(errno));
    im.fd = -1;
  }
  if (im.own_stream_fd) {
    if (::close(write_flag_ ? im.dst_fd : im.src_fd) != 0 && write_flag_) note(err_from_errno(errno));
    im.own_stream_fd = false;
  }
  return error_;
}

int ByteIO::open_write_fd(std::unique_ptr<ByteIO>& out, int fd, const std::string& url) {
  out.reset();
  if (fd < 0) return err_from_errno(EBADF);
  std::unique_ptr<ByteIO> c(new ByteIO());
  c->impl_ = std::make_unique<Impl>();
  c->url_ = url;
  c->write_flag_ = true;
  c->impl_->fd = fd;
  struct stat st {};
  c->seekable_ = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  out = std::move(c);
  return 0;
}

int ByteIO::read(uint8_t* buf, int n) {
  if (n <= 0 || write_flag_) return 0;
  Impl& im = *impl_;
  int done = 0;
  while (done < n) {
    const int64_t avail_end = im.rbuf_off + static_cast<int64_t>(im.rbuf_len);
    if (im.pos >= im.rbuf_off && im.pos < avail_end) {
      const size_t k = static_cast<size_t>(std::min<int64_t>(n - done, avail_end - im.pos));
      std::memcpy(buf + done, im.rbuf.data() + (im.pos - im.rbuf_off), k);
      done += static_cast<int>(k);
      im.pos += static_cast<int64_t>(k);
      continue;
    }
    const int r = im.fill();
    if (r < 0) {
      error_ = r;
      eof_reached_ = true;
      return done > 0 ? done : r;
    }
    if (r == 0) {
      eof_reached_ = true;
      break;
    }
  }
  return done;
}

int ByteIO::read_partial(uint8_t* buf, int n) {
  if (n <= 0 || write_flag_) return 0;
  Impl& im = *impl_;
  int64_t avail_end = im.rbuf_off + static_cast<int64_t>(im.rbuf_len);
  if (!(im.pos >= im.rbuf_off && im.pos < avail_end)) {
    const int r = im.fill();
    if (r < 0) {
      error_ = r;
      eof_reached_ = true;
      return r;
    }
    if (r == 0) {
      eof_reached_ = true;
      return 0;
    }
    avail_end = im.rbuf_off + static_cast<int64_t>(im.rbuf_len);
  }
  const size_t k = static_cast<size_t>(std::min<int64_t>(n, avail_end - im.pos));
  std::memcpy(buf, im.rbuf.data() + (im.pos - im.rbuf_off), k);
  im.pos += static_cast<int64_t>(k);
  return static_cast<int>(k);
}

int64_t ByteIO::seek(int64_t offset, int whence) {
  Impl& im = *impl_;
  int64_t target;
  switch (whence) {
    case SEEK_SET:
      target = offset;
      break;
    case SEEK_CUR:
      if ((offset > 0 && im.pos > INT64_MAX - offset)) return kErrInvalidArgument;
      target = im.pos + offset;
      break;
    case SEEK_END: {
      const int64_t sz = size();
      if (sz < 0) return sz;
      target = sz + offset;
      break;
    }
    case kSeekSize:
      return size();
    default:
      return kErrInvalidArgument;
  }
  if (target < 0) return kErrInvalidArgument;
  if (write_flag_) {
    // Keep appending into the buffer when the position does not move.
    if (target != im.pos) {
      const int e = im.flush_write();
      if (e < 0) {
        if (!error_) error_ = e;
        return e;
      }
    }
    im.pos = target;
    return target;
  }
  if (im.pipe_in && target > im.spool_size) {
    // Forward over standard input: spool what lies between.
    std::vector<uint8_t> tmp(kReadBufferSize);
    while (im.spool_size < target && !im.source_eof) {
      const size_t want = static_cast<size_t>(std::min<int64_t>(kReadBufferSize, target - im.spool_size));
      const int r = im.pull(tmp.data(), want);
      if (r < 0) {
        error_ = r;
        return r;
      }
    }
  }
  im.pos = target;
  eof_reached_ = false;
  return target;
}

int64_t ByteIO::tell() const { return impl_->pos; }

int64_t ByteIO::size() {
  Impl& im = *impl_;
  if (write_flag_) {
    const int64_t buffered_end = im.wbuf_off + static_cast<int64_t>(im.wbuf.size());
    return std::max(im.written_end, im.wbuf.empty() ? 0 : buffered_end);
  }
  if (im.pipe_in) {
    // The whole input is needed for the final copy anyway: spool the rest.
    std::vector<uint8_t> tmp(kReadBufferSize);
    while (!im.source_eof) {
      const int r = im.pull(tmp.data(), tmp.size());
      if (r < 0) {
        error_ = r;
        return r;
      }
    }
    return im.spool_size;
  }
  struct stat st {};
  if (::fstat(im.fd, &st) != 0) return err_from_errno(errno);
  if (!S_ISREG(st.st_mode) && !S_ISBLK(st.st_mode)) return err_from_errno(ENOSYS);
  if (S_ISBLK(st.st_mode)) {
    const off_t end = ::lseek(im.fd, 0, SEEK_END);
    return end < 0 ? err_from_errno(errno) : static_cast<int64_t>(end);
  }
  return static_cast<int64_t>(st.st_size);
}

unsigned ByteIO::r8() {
  uint8_t b = 0;
  return read(&b, 1) == 1 ? b : 0;
}
unsigned ByteIO::rl16() {
  uint8_t b[2] = {0, 0};
  if (read(b, 2) != 2) return 0;
  return b[0] | (b[1] << 8);
}
uint32_t ByteIO::rl32() {
  uint8_t b[4] = {0, 0, 0, 0};
  if (read(b, 4) != 4) return 0;
  return static_cast<uint32_t>(b[0]) | (static_cast<uint32_t>(b[1]) << 8) | (static_cast<uint32_t>(b[2]) << 16) |
         (static_cast<uint32_t>(b[3]) << 24);
}
uint64_t ByteIO::rl64() {
  const uint64_t lo = rl32();
  const uint64_t hi = rl32();
  return lo | (hi << 32);
}
unsigned ByteIO::rb16() {
  uint8_t b[2] = {0, 0};
  if (read(b, 2) != 2) return 0;
  return (b[0] << 8) | b[1];
}
unsigned ByteIO::rb24() {
  uint8_t b[3] = {0, 0, 0};
  if (read(b, 3) != 3) return 0;
  return (b[0] << 16) | (b[1] << 8) | b[2];
}
uint32_t ByteIO::rb32() {
  uint8_t b[4] = {0, 0, 0, 0};
  if (read(b, 4) != 4) return 0;
  return (static_cast<uint32_t>(b[0]) << 24) | (static_cast<uint32_t>(b[1]) << 16) |
         (static_cast<uint32_t>(b[2]) << 8) | static_cast<uint32_t>(b[3]);
}

void ByteIO::write(const uint8_t* buf, int n) {
  if (n <= 0 || !write_flag_) return;
  Impl& im = *impl_;
  if (!im.wbuf.empty() && im.wbuf_off + static_cast<int64_t>(im.wbuf.size()) != im.pos) {
    const int e = im.flush_write();
    if (e < 0 && !error_) error_ = e;
  }
  if (im.wbuf.empty()) im.wbuf_off = im.pos;
  if (im.wbuf.size() + static_cast<size_t>(n) > kWriteBufferSize) {
    const int e = im.flush_write();
    if (e < 0 && !error_) error_ = e;
    if (static_cast<size_t>(n) >= kWriteBufferSize) {
      const int e2 = pwrite_all(im.fd, buf, static_cast<size_t>(n), im.pos);
      if (e2 < 0 && !error_) error_ = e2;
      im.pos += n;
      im.written_end = std::max(im.written_end, im.pos);
      return;
    }
    im.wbuf_off = im.pos;
  }
  im.wbuf.insert(im.wbuf.end(), buf, buf + n);
  im.pos += n;
}

void ByteIO::w8(unsigned b) {
  const uint8_t v = static_cast<uint8_t>(b);
  write(&v, 1);
}

void ByteIO::wl32(uint32_t v) {
  const uint8_t b[4] = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
                        static_cast<uint8_t>(v >> 24)};
  write(b, 4);
}

void ByteIO::flush() {
  if (!write_flag_) return;
  const int e = impl_->flush_write();
  if (e < 0 && !error_) error_ = e;
}

}  // namespace zarvo
