#include "net/copy.hpp"

#include <algorithm>
#include <memory>

#include "net/one_way.hpp"
#include "net/turns.hpp"

namespace korvel::net {

namespace {

constexpr std::size_t kCopyBuffer = 64 * 1024;

// Through memory, for when either end speaks TLS. A TLS read yields one
// record (at most 16 KiB) at a time, so the buffer is filled from as many as
// are at hand before one write: fewer, larger writes to the other side.
awaitable<void> streamCopy(Stream& from, Stream& to, std::uint64_t limit, CopyResult& result) {
  std::unique_ptr<char[]> buf;
  Turn turn;
  while (result.bytes < limit) {
    if (turn.spent(result.bytes)) {
      co_await giveTurn();
      turn.restart(result.bytes);
    }
    if (!buf) buf = std::make_unique_for_overwrite<char[]>(kCopyBuffer);
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(limit - result.bytes, kCopyBuffer));
    std::size_t got = 0;
    std::error_code ec;
    while (got < want) {
      auto [rec, n] = from.readNow(buf.get() + got, want - got);
      got += n;
      if (n == 0) {
        ec = rec;
        break;
      }
    }
    if (got > 0) {
      if (auto wec = co_await to.writeAll(buf.get(), got)) {
        result.writeError = wec;
        co_return;
      }
      result.bytes += got;
    }
    if (got == want) continue;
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
    turn.restart(result.bytes);
  }
}

// Waits for a direction started on the same loop, for a coroutine that
// needs its result: a bare timer that never expires, cancelled at the end.
class Waiter final : public OneWayDone {
 public:
  explicit Waiter(const asio::any_io_executor& ex) : ended_(ex, Clock::time_point::max()) {}
  void oneWayDone(const CopyResult& result) override {
    result_ = result;
    done_ = true;
    ended_.cancel();
  }
  awaitable<CopyResult> wait() {
    while (!done_) co_await ended_.async_wait(nothrow);
    co_return result_;
  }

 private:
  asio::steady_timer ended_;
  CopyResult result_;
  bool done_ = false;
};

}  // namespace

awaitable<CopyResult> copy(BufferedReader& src, Stream& dst, std::uint64_t limit) {
  auto ex = co_await asio::this_coro::executor;
  if (!src.stream().isTls() && !dst.isTls()) {
    // Between two TCP sockets, the same splicing task as a tunnel's.
    Waiter waiter(ex);
    startOneWay(ex, src, dst, waiter, limit, false);
    co_return co_await waiter.wait();
  }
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
  if (result.bytes < limit) co_await streamCopy(src.stream(), dst, limit, result);
  co_return result;
}

}  // namespace korvel::net
