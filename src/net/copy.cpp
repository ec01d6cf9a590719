#include "net/copy.hpp"

#include <fcntl.h>

#include <algorithm>
#include <memory>

#include "net/pipe_pool.hpp"

namespace korvel::net {

namespace {

constexpr std::size_t kCopyBuffer = 64 * 1024;

// A pipe borrowed from this thread's pool; returned when empty, dropped when not.
class PipeLease {
 public:
  ~PipeLease() { giveBack(); }
  bool acquire() {
    if (!pipe_) pipe_ = PipePool::local().take();
    return static_cast<bool>(pipe_);
  }
  void giveBack() {
    if (!pipe_) return;
    if (held == 0) {
      PipePool::local().give(pipe_);
    } else {
      PipePool::discard(pipe_);
    }
    pipe_ = {};
    held = 0;
  }
  const Pipe& pipe() const { return pipe_; }
  std::size_t held = 0;  // bytes in the pipe

 private:
  Pipe pipe_;
};

std::error_code lastError() { return std::error_code(errno, std::system_category()); }

enum class Step { more, waitRead, waitWrite, done, fallBack };

// One step of moving bytes socket to socket through a pipe: fills the pipe or
// drains it, once. Synchronous, so that the loop around it lives in copy's
// own frame rather than in a coroutine of its own (an idle tunnel keeps one
// frame fewer per direction). fallBack, having moved nothing more, when no
// pipe can be had, so the caller copies through memory.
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

awaitable<void> bufferCopy(Stream& from, Stream& to, std::uint64_t limit, CopyResult& result) {
  std::unique_ptr<char[]> buf;
  while (result.bytes < limit) {
    if (!buf) buf = std::make_unique<char[]>(kCopyBuffer);
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(limit - result.bytes, kCopyBuffer));
    auto [ec, n] = from.readNow(buf.get(), want);
    if (n > 0) {
      if (auto wec = co_await to.writeAll(buf.get(), n)) {
        result.writeError = wec;
        co_return;
      }
      result.bytes += n;
      continue;
    }
    if (ec != asio::error::would_block) {
      result.readError = ec ? ec : asio::error::eof;
      co_return;
    }
    // The buffer exists only while data flows, never across an idle wait.
    buf.reset();
    if (auto wec = co_await from.waitReady()) {
      result.readError = wec;
      co_return;
    }
  }
}

}  // namespace

awaitable<CopyResult> copy(BufferedReader& src, Stream& dst, std::uint64_t limit) {
  CopyResult result;
  std::string_view ahead = src.buffered();
  if (!ahead.empty()) {
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(ahead.size(), limit));
    if (auto ec = co_await dst.writeAll(ahead.data(), n)) {
      result.writeError = ec;
      co_return result;
    }
    src.consume(n);
    result.bytes = n;
  }
  src.release();
  if (result.bytes >= limit) co_return result;
  Stream& from = src.stream();
  if (!from.isTls() && !dst.isTls()) {
    tcp::socket& in = from.socket();
    tcp::socket& out = dst.socket();
    makeNonBlocking(in);
    makeNonBlocking(out);
    PipeLease lease;
    for (;;) {
      Step step = spliceStep(in.native_handle(), out.native_handle(), limit, lease, result);
      if (step == Step::done) co_return result;
      if (step == Step::fallBack) break;
      if (step == Step::waitRead) {
        auto [ec] = co_await in.async_wait(tcp::socket::wait_read, nothrow);
        if (ec) {
          result.readError = ec;
          co_return result;
        }
      } else if (step == Step::waitWrite) {
        auto [ec] = co_await out.async_wait(tcp::socket::wait_write, nothrow);
        if (ec) {
          result.writeError = ec;
          co_return result;
        }
      }
    }
  }
  co_await bufferCopy(from, dst, limit, result);
  co_return result;
}

}  // namespace korvel::net
