#include "net/copy_steps.hpp"

#include <fcntl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <new>
#include <utility>

#include "net/asio.hpp"
#include "net/tls_io.hpp"

namespace korvel::net {

namespace {

constexpr std::size_t kCopyBuffer = 64 * 1024;

std::error_code lastError() { return std::error_code(errno, std::system_category()); }

// Reads what in has at hand into data, without blocking: the count, or 0
// with the reason (would_block included) in ec.
std::size_t readNow(End in, char* data, std::size_t size, std::error_code& ec, Step& wait) {
  const TlsIo r = readAtHand(in.fd, in.ssl, data, size);
  wait = r.status == TlsIo::wantWrite ? Step::waitSourceWritable : Step::waitRead;
  ec = r.waits() ? asio::error::would_block : r.error;
  return r.bytes;
}

}  // namespace

bool PipeLease::acquire(PipePool& pool) {
  if (!pipe_) pipe_ = pool.take();
  return static_cast<bool>(pipe_);
}

void PipeLease::giveBack(PipePool& pool) {
  if (!pipe_) return;
  if (held == 0) {
    pool.give(pipe_);
  } else {
    PipePool::discard(pipe_);
  }
  pipe_ = {};
  held = 0;
}

Step spliceStep(PipePool& pool, int in, int out, std::uint64_t limit, PipeLease& lease, CopyResult& result) {
  if (lease.held == 0) {
    if (result.bytes >= limit) return Step::done;
    if (!lease.acquire(pool)) return Step::fallBack;
    std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(limit - result.bytes, PipePool::kPipeBytes));
    ssize_t n = splice(in, nullptr, lease.pipe().write, nullptr, want, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    if (n > 0) {
      lease.held = static_cast<std::size_t>(n);
      return Step::more;
    }
    if (n == 0) {
      result.readError = asio::error::eof;
      return Step::done;
    }
    if (errno == EAGAIN) {
      lease.giveBack(pool);  // idle: hold no pipe while waiting
      return Step::waitRead;
    }
    if (errno == EINTR) return Step::more;
    result.readError = lastError();
    return Step::done;
  }
  ssize_t m = splice(lease.pipe().read, nullptr, out, nullptr, lease.held, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
  if (m > 0) {
    lease.held -= static_cast<std::size_t>(m);
    result.bytes += static_cast<std::uint64_t>(m);
    return Step::more;
  }
  if (m < 0 && errno == EAGAIN) return Step::waitWrite;
  if (m < 0 && errno == EINTR) return Step::more;
  result.writeError = m == 0 ? asio::error::broken_pipe : lastError();
  return Step::done;
}

Step bufferStep(End in, End out, std::uint64_t limit, BufferLease& lease, CopyResult& result) {
  if (lease.held == 0) {
    if (result.bytes >= limit) return Step::done;
    if (lease.dry != Step::more) {
      lease.buf.reset();  // idle: hold no buffer while waiting
      return std::exchange(lease.dry, Step::more);
    }
    // Not zeroed: every byte is written before it is read. (Running out of
    // memory ends the process; there is no failure to report here.)
    if (!lease.buf) lease.buf = std::make_unique_for_overwrite<char[]>(kCopyBuffer);
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(limit - result.bytes, kCopyBuffer));
    std::size_t got = 0;
    std::error_code ec;
    Step wait = Step::waitRead;
    do {
      std::size_t n = readNow(in, lease.buf.get() + got, want - got, ec, wait);
      if (n == 0) break;
      got += n;
    } while (in.ssl && got < want);
    if (got > 0) {
      // What stopped the filling (the end of data, an error) comes back on
      // the next read, after these bytes are written.
      lease.begin = 0;
      lease.held = got;
      if (ec == asio::error::would_block) lease.dry = wait;
      return Step::more;
    }
    if (ec == asio::error::would_block) {
      lease.buf.reset();  // idle: hold no buffer while waiting
      return wait;
    }
    result.readError = ec;
    return Step::done;
  }
  const char* data = lease.buf.get() + lease.begin;
  std::size_t left = lease.held;
  Step step = sendStep(out, data, left, result);
  result.bytes += lease.held - left;
  lease.begin += lease.held - left;
  lease.held = left;
  return step;
}

Step sendStep(End out, const char*& data, std::size_t& size, CopyResult& result) {
  while (size > 0) {
    if (out.ssl) {
      const TlsIo r = tlsWrite(out.ssl, data, size);
      if (r.status == TlsIo::done) {
        data += r.bytes;
        size -= r.bytes;
        continue;
      }
      if (r.status == TlsIo::wantWrite) return Step::waitWrite;
      if (r.status == TlsIo::wantRead) return Step::waitDestinationReadable;
      result.writeError = r.error;
      return Step::done;
    }
    ssize_t m = ::send(out.fd, data, size, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (m > 0) {
      data += m;
      size -= static_cast<std::size_t>(m);
      continue;
    }
    if (m < 0 && errno == EINTR) continue;
    if (m < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Step::waitWrite;
    result.writeError = m == 0 ? asio::error::broken_pipe : lastError();
    return Step::done;
  }
  return Step::more;
}

Step closeNotifyStep(End out) {
  // Once the alert is out this is not called again, so the peer's is never
  // waited for (wantRead included); anything but a full socket ends the
  // attempt.
  return tlsShutdown(out.ssl).status == TlsIo::wantWrite ? Step::waitWrite : Step::more;
}

}  // namespace korvel::net
