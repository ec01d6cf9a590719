#include "net/copy.hpp"

#include <algorithm>
#include <memory>

#include "net/copy_steps.hpp"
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
    if (!buf) buf = std::make_unique<char[]>(kCopyBuffer);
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

// Waits as a step asked; false (with the error recorded) when the wait failed.
awaitable<bool> waitFor(Step step, tcp::socket& in, tcp::socket& out, CopyResult& result) {
  const bool reading = step == Step::waitRead;
  auto [ec] = co_await (reading ? in : out)
                  .async_wait(reading ? tcp::socket::wait_read : tcp::socket::wait_write, nothrow);
  if (ec) (reading ? result.readError : result.writeError) = ec;
  co_return !ec;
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
  if (from.isTls() || dst.isTls()) {
    co_await streamCopy(from, dst, limit, result);
    co_return result;
  }
  tcp::socket& in = from.socket();
  tcp::socket& out = dst.socket();
  makeNonBlocking(in);
  makeNonBlocking(out);
  PipeLease pipe;
  BufferLease memory;
  bool spliced = true;
  Turn turn;
  for (;;) {
    if (turn.spent(result.bytes)) {
      co_await giveTurn();
      turn.restart(result.bytes);
    }
    Step step = spliced ? spliceStep(in.native_handle(), out.native_handle(), limit, pipe, result)
                        : bufferStep(in.native_handle(), out.native_handle(), limit, memory, result);
    if (step == Step::done) co_return result;
    if (step == Step::fallBack) {
      spliced = false;
    } else if (step != Step::more) {
      if (!co_await waitFor(step, in, out, result)) co_return result;
      turn.restart(result.bytes);
    }
  }
}

}  // namespace korvel::net
