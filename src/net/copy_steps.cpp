#include "net/copy_steps.hpp"

#include <fcntl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <new>

namespace korvel::net {

namespace {

constexpr std::size_t kCopyBuffer = 64 * 1024;

std::error_code lastError() { return std::error_code(errno, std::system_category()); }

}  // namespace

bool PipeLease::acquire() {
  if (!pipe_) pipe_ = PipePool::local().take();
  return static_cast<bool>(pipe_);
}

void PipeLease::giveBack() {
  if (!pipe_) return;
  if (held == 0) {
    PipePool::local().give(pipe_);
  } else {
    PipePool::discard(pipe_);
  }
  pipe_ = {};
  held = 0;
}

Step spliceStep(int in, int out, std::uint64_t limit, PipeLease& lease, CopyResult& result) {
  if (lease.held == 0) {
    if (result.bytes >= limit) return Step::done;
    if (!lease.acquire()) return Step::fallBack;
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
      lease.giveBack();  // idle: hold no pipe while waiting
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

Step bufferStep(int in, int out, std::uint64_t limit, BufferLease& lease, CopyResult& result) {
  if (lease.held == 0) {
    if (result.bytes >= limit) return Step::done;
    if (!lease.buf) {
      // Called from tasks that must not throw: no memory is an error like any other.
      lease.buf.reset(new (std::nothrow) char[kCopyBuffer]);
      if (!lease.buf) {
        result.readError = std::make_error_code(std::errc::not_enough_memory);
        return Step::done;
      }
    }
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(limit - result.bytes, kCopyBuffer));
    ssize_t n = ::recv(in, lease.buf.get(), want, MSG_DONTWAIT);
    if (n > 0) {
      lease.begin = 0;
      lease.held = static_cast<std::size_t>(n);
      return Step::more;
    }
    if (n == 0) {
      result.readError = asio::error::eof;
      return Step::done;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      lease.buf.reset();
      return Step::waitRead;
    }
    if (errno == EINTR) return Step::more;
    result.readError = lastError();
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

Step sendStep(int out, const char*& data, std::size_t& size, CopyResult& result) {
  while (size > 0) {
    ssize_t m = ::send(out, data, size, MSG_DONTWAIT | MSG_NOSIGNAL);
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

}  // namespace korvel::net
